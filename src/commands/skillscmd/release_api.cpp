/*
 * Binds the release API opener of skilltransition to the command being run, and holds the help
 * rows and effects text that the publisher commands share. The binding adapts an opener that takes
 * a command into one that takes no arguments. The two help functions only build values and contact
 * nothing.
 */
#include "commands/skillscmd/release_api.h"

#include <fmt/format.h>

namespace zv::skillscmd {

Result<skilltransition::ReleaseAPIPtr> OpenReleaseApi(cmdtree::Command& cmd, const VendraOpener& open) {
  // A missing opener is passed on as nullptr, because a lambda wrapped around it would look like a
  // usable opener.
  if (!open) return skilltransition::OpenReleaseApi(nullptr);
  cmdtree::Command* c = &cmd;
  // The lambda holds a reference to open and a pointer to the command, so both must outlive every
  // call made through it.
  return skilltransition::OpenReleaseApi([&open, c] { return open(*c); });
}

std::vector<help::ExitCode> PublisherExitCodes() {
  return {{0, "success"},
          {1,
           "command failure: Vendra offline, the credential missing or refused, or an untrusted "
           "answer (a change "
           "may have been applied; check with zv skills visibility)"},
          {2,
           "Vendra disabled, invalid flags or arguments, a skill directory that is not a valid "
           "skill tree, or a "
           "request Vendra refused as invalid"},
          {5, "package or release not found, or release publishing not enabled on Vendra"},
          {6,
           "conflict with the package's current state: visibility mismatch, version exists, "
           "publish to a deleted "
           "package, a release that is not published, a concurrent change that left another state, "
           "or the "
           "restore window passed"},
          {7,
           "Vendra refused the change: approval needed on the dashboard, not the package owner, "
           "publisher "
           "suspended, or deleted by an administrator"}};
}

std::string PublisherEffects(std::string_view first) {
  // A space and a new sentence follow first, so callers pass a complete sentence with its full
  // stop.
  return fmt::format(
      "{} Sends the request with the Vendra credential: the {} link (`zv skills link`) while one "
      "exists, otherwise "
      "VENDRA_TOKEN. Writes nothing locally and never prompts. Needs Vendra on (after `zv update "
      "--ssot`, or "
      "ZOLVANE_VENDRA=1 or features.vendra: true).",
      first, skilltransition::AccountServiceName());
}

}  // namespace zv::skillscmd
