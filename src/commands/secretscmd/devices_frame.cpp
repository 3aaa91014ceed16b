/*
 * Holds the steps the device commands share: bounding the lock wait, confirming, describing a
 * command's contract, running a listing and wording what needs attention. RunListing is the main
 * path: it reads the flags, opens the engine, syncs if asked, builds the view and hands it to
 * FinishListing. An attention outcome of the sync does not stop the listing; it is kept aside and
 * decides the exit only after the view was rendered.
 */
#include "commands/secretscmd/devices_frame.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

using std::chrono::nanoseconds;

// SharingWaitLock looks the flag up by this name, so a command that calls it has to register the
// flag here first.
void RegisterSharingWaitLock(Command& cmd) {
  cmd.Flags().Duration("wait-lock", "", std::chrono::seconds(30),
                       "How long to wait for another sync cycle to finish");
}

// Zero and negative waits are refused, while a wait of exactly kSharingMaxLockWait passes. Both a
// failed read and a value out of range end with code 2.
Result<nanoseconds> SharingWaitLock(Command& cmd, std::string_view command) {
  auto v = cmd.Flags().GetDuration("wait-lock");
  if (!v.ok()) return SyncError(command, 2, "", v.error());
  if (*v <= nanoseconds(0) || *v > kSharingMaxLockWait)
    return SyncErrorText(command, 2, "",
                         fmt::format("--wait-lock must be more than 0 and at most {}",
                                     timefmt::FormatDuration(kSharingMaxLockWait)));
  return v;
}

Result<bool> SharingBool(Command& cmd, std::string_view command, const char* name) {
  auto v = cmd.Flags().GetBool(name);
  if (!v.ok()) return SyncError(command, 2, "", v.error());
  return v;
}

// Mutation, authentication and JSON framing are fixed here, so a command that differs must change
// the returned value. Listings count as mutating too, as their --refresh pushes changes.
help::AgentContract SharingContract(const char* tier, const char* confirmation,
                                    const char* network, const char* input, const char* kind) {
  help::AgentContract a;
  a.Mutates = true;
  a.RiskTier = tier;
  a.Confirmation = confirmation;
  a.Network = network;
  a.Auth = "always";
  a.InputFraming = input;
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {kind};
  return a;
}

Error ConfirmOnTerminal(Command& cmd, std::string_view command, const flags::UniversalFlags& uf,
                        const std::string& question) {
  // A JSON run has no one to answer the question, even at a terminal.
  if (uf.JSON && !uf.Yes) return SyncErrorText(command, 2, "", "confirm on a terminal or pass --yes");
  Console con = ConsoleOf(cmd);
  // Takes the terminal check from Ops(), the same source the approve command asks, before the
  // overload that works on a Console decides.
  con.confirmTerminal = Ops().interactiveTerminal();
  return ConfirmOnTerminal(con, command, uf, question);
}

Result<std::string> ReadCodeArg(Command& cmd, std::string_view command, const std::string& arg) {
  return ReadCodeArg(ConsoleOf(cmd), command, arg);
}

// Runs one sync cycle and fills report, which FinishListing later reads. HoldAttention gets held
// so that an attention outcome can wait there, while other failures return at once and stop the
// listing.
Error RefreshBeforeListing(const ctx::Context& ctx, secretsync::Engine& e, std::string_view command,
                           nanoseconds lock_wait, secretsync::Report& report, Error& held) {
  secretsync::SyncOptions opts;
  opts.LockWait = lock_wait;
  return HoldAttention(ClassifySyncError(command, e.SyncOnce(ctx, opts, report)), held);
}

// The view is rendered first, so the user sees the list even when the exit reports attention. A
// render error wins over held, and held wins over what the report says.
Error FinishListing(render::Renderer& r, const render::ViewModel& vm, std::string_view command,
                    const Error& held, const secretsync::Report& report) {
  if (Error e = r.Render(vm)) return e;
  if (held) return held;
  return AttentionExit(command, report);
}

Error RunListing(Command& cmd, std::string_view command, const ListingView& view) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  // Declared outside the lambda because FinishListing needs both after it has returned. Without
  // --refresh they stay as constructed.
  secretsync::Report report;
  Error held;  // the quiet attention outcome of the refresh
  // The lambda gives the early returns of the macros a single exit, so every failure inside it
  // reaches EmitSyncError below.
  auto shown = [&]() -> Result<std::unique_ptr<render::ViewModel>> {
    ZV_ASSIGN_OR_RETURN(bool refresh, SharingBool(cmd, command, "refresh"));
    ZV_ASSIGN_OR_RETURN(auto wait, SharingWaitLock(cmd, command));
    ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
    // The opened engine is destroyed when the lambda returns, so the view model must not keep
    // references into it.
    ZV_ASSIGN_OR_RETURN(OpenedSync opened, Ops().openEngine(cmd.Context(), SyncRequest(cmd, command), env));
    if (refresh)
      ZV_TRY_STATUS(RefreshBeforeListing(cmd.Context(), *opened.engine, command, wait, report,
                                         held));
    auto vm = view(cmd.Context(), *opened.engine);
    if (!vm.ok()) return ClassifySyncError(command, vm.error());
    return vm;
  }();
  if (!shown.ok()) return EmitSyncError(*r, uf, command, shown.error());
  return FinishListing(*r, **shown, command, held, report);
}

// Overwrites the effects, exit codes and agent contract of the spec passed in; details and
// examples set by the caller survive. The word in what lands in the text for exit code 0, so
// "devices" gives "devices listed".
void PrepareListingCmd(Command& cmd, help::HelpSpec spec, const char* what, const char* kind) {
  spec.Effects =
      "Read-only without --refresh. With --refresh, runs one sync cycle: pulls and pushes "
      "changes and records a signed checkpoint.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, fmt::format("{} listed", what)},
      {2, "invalid invocation, or the store moved since enable"},
      {3, "this device has not verified the membership yet; run with --refresh"},
      {5, "local storage failure"},
      {10, "sync is not enabled on this device"},
      {11, "the vault server is unavailable or busy; retry"},
      {12, "listed, but the refresh left something that needs attention"},
      {13, "integrity alarm; sync halted"},
      {14, "not logged in, or this device was removed"}};
  spec.Agent = SharingContract("reversible", "none", "conditional", "args", kind);
  flags::RegisterUniversal(cmd);
  RegisterBackendFlag(cmd);
  cmd.Flags().Bool("refresh", "", false, "Run one sync cycle before listing");
  RegisterSharingWaitLock(cmd);
  help::ConfigureHelp(&cmd, spec);
}

// Gives one line per item, in order. Code c, label l and reason r become "needs attention: c l
// (r)"; an empty reason drops the brackets.
std::vector<std::string> AttentionLines(const std::vector<SyncItem>& items) {
  std::vector<std::string> out;
  for (const SyncItem& it : items) {
    std::string line = "needs attention: " + it.code + " " + it.Label();
    if (!it.reason.empty()) line += " (" + secrets::EscapeDisplayText(it.reason) + ")";
    out.push_back(std::move(line));
  }
  return out;
}

// The count may exceed the refs, because some secrets are not stored here. With count 5 and 3
// refs, the heading says 5, three indented lines follow and the last says "and 2 not stored on
// this device". A count of zero or less ignores the refs.
std::vector<std::string> NeedsRotateLines(int64_t count, const std::vector<std::string>& refs) {
  if (count <= 0) return {"no synced secret needs rotating at its provider"};
  std::vector<std::string> out;
  out.push_back(fmt::format(
      "rotate these {} secret(s) at their provider; the removed device could read them:", count));
  for (const std::string& ref : refs) out.push_back("  " + secrets::EscapeDisplayText(ref));
  // Made signed so that the comparison and subtraction with count stay in one signed type.
  auto stored = static_cast<int64_t>(refs.size());
  if (count > stored) out.push_back(fmt::format("  and {} not stored on this device", count - stored));
  return out;
}

}  // namespace zv::secretscmd
