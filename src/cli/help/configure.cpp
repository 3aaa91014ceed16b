#include "cli/help/configure.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/strutil/strutil.h"

namespace zv::help {

namespace {

[[noreturn]] void Stop(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

namespace {

void ApplyHelp(cmdtree::Command* cmd, HelpSpec spec) {
  const bool runnable = cmd->Runnable();
  if (runnable && !spec.ExitCodes.has_value()) spec.ExitCodes = DefaultExitCodes();
  cmd->Annotations[std::string(kSpecAnnotation)] = json::Compact(ToJSON(spec));
  cmd->Long = LongDescription(spec, runnable);
  cmd->Example = ExampleText(spec);
}

}  // namespace

void ConfigureHelp(cmdtree::Command* cmd, HelpSpec spec) {
  if (cmd == nullptr) return;
  // A contradictory contract is a programming fault: stop at declaration,
  // not when someone first asks for help.
  if (spec.Agent) {
    if (Error err = spec.Agent->Validate()) {
      Stop(fmt::format("cliui.ConfigureHelp: {}: {}", cmd->CommandPath(), err.Message()));
    }
  }
  // Encoding the help record and laying out the long text is most of what building
  // a command costs; a run looks at the help of one command at most, so the
  // work waits until something asks for it.
  cmd->SetPrepare([spec = std::move(spec)](cmdtree::Command& self) mutable {
    ApplyHelp(&self, std::move(spec));
  });
}

SpecLookup HelpSpecFor(const cmdtree::Command* cmd) {
  SpecLookup out;
  if (cmd == nullptr) return out;
  cmd->EnsurePrepared();
  auto it = cmd->Annotations.find(std::string(kSpecAnnotation));
  if (it == cmd->Annotations.end() || it->second.empty()) return out;
  Result<HelpSpec> decoded = HelpSpecFromJSON(it->second);
  if (!decoded.ok()) {
    out.err = Errorf("malformed help spec annotation for command {}: {}",
                     strutil::Quote(cmd->CommandPath()), decoded.error());
    return out;
  }
  out.spec = std::move(decoded).value();
  out.found = true;
  return out;
}

}  // namespace zv::help
