/*
 * Announces an install, asks for consent where that is possible, and reports completion. The
 * destination shown comes from InstallPreviewDestination, which runs the install's own route
 * resolution without writing. Text or JSON is chosen by the flags, and the preview and completion
 * lines share one JSON shape.
 */
#include "commands/kitcmd/preview.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "install/installtxn/routes.h"
#include "kits/kitengine/kitengine.h"

namespace zv::kitcmd {

namespace {

std::string PreviewLine(const std::string& kit, const std::string& destination,
                        const char* status, const std::string& skill_summary) {
  json::Object o;
  o.Set("action", "install");
  o.Set("kit", kit);
  o.Set("destination", destination);
  o.Set("status", status);
  // The key is left out, not set to an empty string, when there is no summary.
  if (!skill_summary.empty()) o.Set("skillSelection", skill_summary);
  return render::EncodeCompact(json::Value(std::move(o)));
}

}  // namespace

// No error means the install may go on; a refusal comes back as ErrInstallAborted.
Error RunInstallPreview(const std::string& kit, const std::string& destination, io::Writer& w,
                        std::istream& in, const PreviewFlags& flags,
                        const std::string& skill_summary) {
  if (flags.JSON && !flags.Quiet) {
    if (Error e = w.Write(PreviewLine(kit, destination, "preview", skill_summary))) return e;
  } else if (!flags.JSON && !flags.Quiet) {
    std::string text = fmt::format("[i] Installing {} to {} ...\n", kit, destination);
    if (!skill_summary.empty()) {
      text += fmt::format("[i] Skills: {} (skill folder companion files included)\n",
                          skill_summary);
    }
    if (Error e = w.Write(text)) return e;
  }
  // Any one of these skips the question and counts as consent. Quiet is not among them, so a quiet
  // run at a terminal still asks.
  if (flags.Yes || flags.NoInteractive || flags.JSON || !flags.ReaderIsTerminal) return {};
  if (Error e = w.Write("Continue? [y/N]: ")) return e;
  std::string line;
  // Only a broken stream is a read error. End of input leaves the line empty, which counts as a no
  // below.
  if (!std::getline(in, line) && in.bad()) {
    return Errorf("preview: read confirmation: {}", Error::New("input stream failed"));
  }
  // Trimmed and lowercased, " YES " is accepted; a bare Enter is not, in keeping with the capital
  // N of the prompt.
  std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  if (answer == "y" || answer == "yes") return {};
  (void)w.Write("[!] aborted by user\n");
  return kitengine::ErrInstallAborted();
}

Result<std::string> InstallPreviewDestination(const std::string& kit,
                                              const std::vector<std::string>& targets, bool global,
                                              bool plugin_mode, const std::string& base,
                                              const kitengine::EmitterLookup& lookup) {
  auto destination = kitengine::ResolveInstallDestination(targets, global, false, plugin_mode);
  if (!destination.ok()) return Errorf("init: {}", destination.error());
  auto path = kitengine::ResolveInstallPathWithBase(kit, targets, global, base);
  if (!path.ok()) return Errorf("init: resolve install path: {}", path.error());
  installtxn::RouteRequest rr;
  rr.kit = kit;
  rr.targets = targets;
  rr.destination = *destination;
  rr.global = global;
  // Only the parent of the resolved path goes into the request; the routes settle the final
  // folder.
  rr.build_parent = pathx::Dir(*path);
  auto routes = installtxn::ResolveInstallTargetRoutes(rr, kitengine::InstallRouteServices(lookup));
  if (!routes.ok()) return routes.error();
  auto primary = installtxn::PrimaryInstallRoute(*routes);
  if (!primary.ok()) return primary.error();
  // With several targets, the primary route alone supplies the folder shown.
  return primary->EffectiveDir;
}

void EmitInstallCompleteJSON(const std::string& kit, const std::string& destination,
                             io::Writer& w, const PreviewFlags& flags,
                             const std::string& skill_summary) {
  // Text mode prints nothing here. A failed write below is dropped, as the function has no way to
  // report it.
  if (!flags.JSON || flags.Quiet) return;
  (void)w.Write(PreviewLine(kit, destination, "complete", skill_summary));
}

}  // namespace zv::kitcmd
