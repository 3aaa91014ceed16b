// The help and usage text of every zv command, built from the command
// record and its HelpSpec.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/help/layout.h"

namespace zv::io {
class Writer;
}
namespace zv::term {
struct Theme;
}

namespace zv::help {

// The addresses of the footer that ends the root's help.
inline constexpr const char* kDocsAddress = "https://docs.zolvane.dev";
inline constexpr const char* kFeedbackAddress = "https://github.com/zolvane/zv/issues";

// Installs the help and usage functions on every command of the tree (each
// holding a copy of the theme's styles) and sorts every command's children by
// name. Call once, after the whole tree is built.
void ApplyHelp(cmdtree::Command& root, const term::Theme& theme);
void ApplyHelp(cmdtree::Command& root, const HelpStyles& styles);

// The help's styles of a terminal theme: its width, whether colour is off,
// and its muted, heading and accent styles.
HelpStyles StylesFromTheme(const term::Theme& theme);

// The styles a help rendering uses: the captured ones, or the same without
// colour when the command registered all five universal flags and JSON,
// quiet or non-interactive output is in force (environment included).
HelpStyles ResolveHelpStyles(cmdtree::Command& cmd, const HelpStyles& captured);

// The full help of the command, or an "internal help error" when the command
// has no usable HelpSpec.
Result<std::string> RenderHelpString(cmdtree::Command& cmd, const HelpStyles& styles);

// The usage text the usage function prints: usage line, commands, options.
std::string RenderUsageString(cmdtree::Command& cmd, const HelpStyles& styles);

// The renderer behind the installed help function: chooses the help text to
// show for a request and writes it in one piece: the full help, or on a
// terminal the compact help (compact.h) when the full one is longer than 50
// lines and nothing asked for the full form.
Error RenderDefaultHelp(cmdtree::Command& cmd, io::Writer& out, const HelpStyles& styles);

}  // namespace zv::help
