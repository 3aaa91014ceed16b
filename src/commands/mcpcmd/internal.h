// What the mcp subcommands share: the source options of the group, the
// discovery over them, the file add and remove edit, path display and the
// output of a view model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "install/mcpdiscovery/mcpdiscovery.h"

namespace zv::mcpcmd {

// The group's persistent --claude-home and --cwd; empty keeps the defaults.
struct SourceOptions {
  std::string claudeHome;
  std::string cwd;
};

// A failure the subcommand reports itself, with its exit code.
Error CommandError(int code, const Error& err);

Result<std::vector<mcpdiscovery::Source>> DefaultSources(const SourceOptions& opts);
Result<std::vector<mcpdiscovery::ServerEntry>> Discover(const SourceOptions& opts);

// The file add and remove edit: --source as given, else the project's
// .mcp.json (the last writable Claude JSON default source).
Result<std::string> ResolveWriteSource(const SourceOptions& opts, const std::string& source_flag);

// "~/rel" for a path below the user's home; anything else unchanged.
std::string ShortPath(const std::string& path);

// "[a b c]", "[]" for none.
std::string List(const std::vector<std::string>& items);

// Renders vm in the command's output mode.
Error Render(cmdtree::Command& cmd, const render::ViewModel& vm);

// A view model whose pretty and plain forms are one text drawn with the
// theme's markers (plain: the ASCII markers).
class TextVM : public render::ViewModel {
 public:
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 protected:
  virtual Result<std::string> Text(const term::Theme& theme) const = 0;
};

std::unique_ptr<cmdtree::Command> NewListCmd(std::shared_ptr<SourceOptions> opts);
std::unique_ptr<cmdtree::Command> NewShowCmd(std::shared_ptr<SourceOptions> opts);
std::unique_ptr<cmdtree::Command> NewAddCmd(std::shared_ptr<SourceOptions> opts);
std::unique_ptr<cmdtree::Command> NewRemoveCmd(std::shared_ptr<SourceOptions> opts);
std::unique_ptr<cmdtree::Command> NewLinkCmd(std::shared_ptr<SourceOptions> opts);
std::unique_ptr<cmdtree::Command> NewVerifyCmd(std::shared_ptr<SourceOptions> opts);

}  // namespace zv::mcpcmd
