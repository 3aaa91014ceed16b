#include "adapters/opencode/hookbridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "adapters/framework/marker.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/plan.h"
#include "adapters/opencode/writepolicy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::opencode {
namespace {

constexpr std::string_view kPrefix = "opencode emitter: ";

struct Manifest {
  hookrefs::DocumentPtr document;
  std::vector<std::string> owners;
};

Result<Manifest> LoadManifest(const ctx::Context& ctx, const framework::EmitRequest& req) {
  Manifest m;
  if (req.HooksPrepared) {
    m.document = req.HookManifest;
    for (const kitsource::KitID& o : req.HookOwners) m.owners.push_back(o.str());
    return m;
  }
  auto eff = hookrefs::LoadEffectiveForKit(ctx, *req.Source, *req.Kit);
  if (!eff.ok()) return Errorf("{}prepare hooks: {}", kPrefix, eff.error());
  m.document = eff->Document;
  m.owners = eff->Owners;
  return m;
}

}  // namespace

const std::vector<std::string>& BridgedHookEvents() {
  static const std::vector<std::string> kEvents = {
      "PreToolUse",   "PostToolUse", "SessionStart", "UserPromptSubmit", "SubagentStart",
      "SubagentStop", "Stop",        "PreCompact",   "SessionEnd"};
  return kEvents;
}

bool BridgesHookHandler(const std::string& event, const hookrefs::Group&,
                        const hookrefs::Handler& handler) {
  const auto& events = BridgedHookEvents();
  return handler.Type == "command" && std::find(events.begin(), events.end(), event) != events.end();
}

std::string HookBridgeDir(const std::string& kit) { return "plugins/zolvane-" + kit; }

std::string HookBridgeEntry(const std::string& kit) { return HookBridgeDir(kit) + ".js"; }

std::vector<UnbridgedEvent> UnbridgedHookSummaries(const hookrefs::Document& manifest) {
  std::vector<UnbridgedEvent> out;
  const auto& events = BridgedHookEvents();
  for (const auto& [event, groups] : manifest.Events()) {
    if (std::find(events.begin(), events.end(), event) != events.end()) continue;
    const int n = static_cast<int>(groups.size());
    out.push_back({event, n,
                   fmt::format("opencode: {} {} hook group(s) not bridged: OpenCode has no "
                               "equivalent plugin hook, so they never run",
                               n, event)});
  }
  return out;
}

std::vector<std::string> UnbridgedHandlerWarnings(const hookrefs::Document& manifest) {
  std::vector<std::string> out;
  const auto& events = BridgedHookEvents();
  for (const auto& [event, groups] : manifest.EventsInPlace()) {
    if (std::find(events.begin(), events.end(), event) == events.end()) continue;
    std::map<std::string, int> byType;
    for (const hookrefs::Group& g : groups)
      for (const hookrefs::Handler& h : g.Handlers)
        if (h.Type != "command") ++byType[h.Type];
    for (const auto& [type, n] : byType)
      out.push_back(fmt::format("opencode: {} {} hook handler(s) of type {} not bridged: the "
                                "Zolvane plugin runs command handlers only",
                                n, event, strutil::Quote(type)));
  }
  return out;
}

Result<bool> EmitHookBridge(writefamily::Emission& em) {
  const ctx::Context& ctx = *em.ctx;
  const framework::EmitRequest& req = em.req;
  auto manifest = LoadManifest(ctx, req);
  if (!manifest.ok()) return manifest.error();
  if (!manifest->document) return false;
  auto ref = hookrefs::KitRefFromKit(*req.Kit);
  if (!ref.ok()) return Errorf("{}prepare hooks: {}", kPrefix, ref.error());
  auto view = hookrefs::AdaptKitSource(*req.Source);
  auto plan = hookrefs::BuildPlan(ctx, *view, manifest->owners, manifest->document,
                                  BridgesHookHandler, ref->HooksExport);
  if (!plan.ok()) return Errorf("{}prepare hooks: {}", kPrefix, plan.error());
  if (Error e = framework::ValidateReservedRuntimeMarkerSource(ctx, "opencode", req)) return e;
  auto marker = framework::RuntimeMarkerData("opencode");
  if (!marker.ok()) return marker.error();

  const std::string dir = HookBridgeDir(req.Kit->Name);
  const writefamily::Roots& roots = em.roots;
  auto write = [&](const std::string& rel, const char* kind, std::string_view data,
                   uint32_t mode) -> Error {
    return WriteOwned(ctx, em.policy, roots.base, roots.nativeRoot, dir + "/" + rel, kind,
                      writefamily::kClassNative, data, mode);
  };
  // OpenCode loads only the files directly in its plugins folder: the
  // script lies there, the kit's hook files in the folder of its name.
  if (Error e = WriteOwned(ctx, em.policy, roots.base, roots.nativeRoot,
                           HookBridgeEntry(req.Kit->Name), "hook_bridge", writefamily::kClassNative,
                           HookBridgePluginScript(), writefamily::kFileMode))
    return e;
  if (Error e =
          write("hooks.json", "hook_manifest", plan->Document->Bytes(), writefamily::kFileMode))
    return e;
  for (const hookrefs::File& f : plan->Files) {
    const std::string p = strutil::ReplaceAll(pathx::Clean(f.Path), "\\", "/");
    if (!strutil::HasPrefix(p, "hooks/"))
      return Error::New(std::string(kPrefix) + "hook support path " + strutil::Quote(f.Path) +
                        " escapes hooks root");
    if (Error e = write(p, "hook_script", f.Data, writefamily::kScriptMode)) return e;
  }
  if (Error e = write(std::string(framework::kRuntimeMarkerRelPath), "runtime_marker", *marker,
                      writefamily::kFileMode))
    return e;

  for (UnbridgedEvent& u : UnbridgedHookSummaries(*plan->Document)) {
    em.report.DroppedHookSummaries.push_back(u.summary);
    em.warnings.push_back(std::move(u.summary));
    em.report.HookGroupsDropped += u.groups;
  }
  for (std::string& w : UnbridgedHandlerWarnings(*plan->Document)) em.warnings.push_back(std::move(w));
  em.notices.push_back(
      "opencode: kit hooks bridged through the Zolvane plugin " + HookBridgeEntry(req.Kit->Name) +
      " (PreToolUse, PostToolUse, SessionStart, UserPromptSubmit, SubagentStart, SubagentStop, "
      "Stop, PreCompact, SessionEnd); hooks fail open except an explicit block");
  return true;
}

}  // namespace zv::opencode
