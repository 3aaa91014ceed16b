/*
 * Turns the engine's device records into the output of zv secrets devices list. RunListing does
 * the shared work of flags, engine and refresh, then calls the lambda from RunListCmd, which
 * copies the records into a DevicesListVM. The view gives JSON through Data and text through
 * Lines; both walk the same DeviceRow vector, so the order secretsync::Devices returns holds in
 * both.
 */
#include "commands/secretscmd/devices_list.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/devices_frame.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

constexpr const char* kListName = "secrets devices list";

Error RunListCmd(Command& cmd) {
  return RunListing(cmd, kListName,
                    [](const ctx::Context& ctx, secretsync::Engine& e)
                        -> Result<std::unique_ptr<render::ViewModel>> {
                      // A failure here leaves the lambda at once, and RunListing classifies it
                      // under kListName.
                      ZV_ASSIGN_OR_RETURN(auto devices, secretsync::Devices(ctx, e));
                      auto vm = std::make_unique<DevicesListVM>();
                      for (const secretsync::DeviceInfo& d : devices)
                        vm->devices.push_back(DeviceRow::From(d));
                      return std::unique_ptr<render::ViewModel>(std::move(vm));
                    });
}

}  // namespace

DeviceRow DeviceRow::From(const secretsync::DeviceInfo& d) {
  DeviceRow row;
  row.deviceID = d.DeviceID;
  row.shortID = d.ShortID;
  // An empty label stays nullopt, which ToJSON writes as null and Line leaves out; copying it
  // would show an empty name instead.
  if (!d.Label.empty()) row.label = d.Label;
  row.role = d.Role;
  row.kind = d.Kind;
  row.saysBrowser = d.SaysBrowser;
  row.thisDevice = d.ThisDevice;
  row.addedSeq = d.AddedSeq;
  row.addedByRecovery = d.AddedByRecovery;
  return row;
}

json::Value DeviceRow::ToJSON() const {
  json::Object o;
  o.Set("device_id", deviceID);
  o.Set("short_id", shortID);
  // The label goes into the JSON unescaped; escaping for display is done in Line.
  o.Set("label", label ? json::Value(*label) : json::Value());
  o.Set("role", role);
  o.Set("kind", kind);
  o.Set("says_browser", saysBrowser);
  o.Set("this_device", thisDevice);
  o.Set("added_seq", addedSeq);
  o.Set("added_by_recovery", addedByRecovery);
  return o;
}

// ID 1a2b3c4d, label laptop and sequence 7 give "1a2b3c4d  laptop  ROLE/KIND, added at membership
// 7", with the row's own role and kind, then the recovery and this-device marks where they apply.
std::string DeviceRow::Line() const {
  std::string line = shortID;
  if (label) line += "  " + secrets::EscapeDisplayText(*label);
  line += fmt::format("  {}/{}{}, added at membership {}", role, kind,
                      saysBrowser ? " (says it is a web browser)" : "", addedSeq);
  if (addedByRecovery) line += " by recovery";
  if (thisDevice) line += "  (this device)";
  return line;
}

json::Value DevicesListVM::Data() const {
  json::Array rows;
  for (const DeviceRow& d : devices) rows.push_back(d.ToJSON());
  return rows;
}

std::vector<std::string> DevicesListVM::Lines() const {
  std::vector<std::string> out;
  for (const DeviceRow& d : devices) out.push_back(d.Line());
  return out;
}

std::unique_ptr<Command> NewDevicesListCmd() {
  auto cmd = NewLeaf("list", "List the devices that sync this vault");
  cmd->Args = cmdtree::UsageError(cmdtree::NoArgs());
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunListCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "List the vault's current devices from the membership this device last verified. "
        "--refresh runs one sync cycle first. Each device shows its short ID, which `zv secrets "
        "devices remove` accepts.";
    spec.Examples = {"zv secrets devices list", "zv secrets devices list --refresh --json"};
    // The kind given to the help contract has to stay equal to DevicesListVM::Kind, or the help
    // would announce another output than the command renders.
    PrepareListingCmd(c, std::move(spec), "devices", "secrets.devices.list");
  });
  return cmd;
}

}  // namespace zv::secretscmd
