/*
 * Builds the render command and its validate, build and mcp subcommands, which hand their
 * arguments to a pinned npm package started through npx. Flag parsing is off for the subcommands,
 * so RunSubcommand first has SplitUniversalFlags sort the raw arguments, then checks for a page,
 * looks up npx, lets ResolveLauncher choose the program and starts it through PassthroughRunner. A
 * failure before the child has a status is emitted through the renderer with exit code 1, 2 or
 * 127; a nonzero child status comes back as an error with that same code. The lookup and the
 * runner are process-wide replaceable functions.
 */
#include "commands/rendercmd/rendercmd.h"

#include <fmt/core.h>

#include <set>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/renderer.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/procx/foreground.h"
#include "platform/procx/procx.h"

namespace zv::rendercmd {

namespace {

// zv's own flags, never the compiler's; --json is handled apart.
const std::set<std::string>& UniversalSpellings() {
  static const std::set<std::string> s = {"--yes",   "-y", "--no-interactive", "--quiet",
                                          "-q",      "--verbose", "-V"};
  return s;
}

// Matches the whole string against fixed spellings, so `yes`, `tRUE` and an empty value all give
// nullopt. Callers must keep that apart from false. The sets hold views of string literals, which
// live as long as the program.
std::optional<bool> ParseBool(std::string_view v) {
  static const std::set<std::string_view> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(v)) return true;
  if (no.count(v)) return false;
  return std::nullopt;
}

// NewCmd fills this aggregate by position, so reordering or inserting a field silently shifts the
// values there. `child` is the compiler's own subcommand and can differ from the name zv shows:
// build runs compile.
struct PassthroughCmd {
  std::string use, short_text, child, details, effects;
  std::vector<std::string> examples;
  std::vector<help::ExitCode> exit_codes;
  bool need_page = false;  // NOLINT(readability-identifier-naming): the struct's style
};

// Wraps the cause instead of replacing it, so the message stays the same and the original error
// remains in the chain while the exit code is set.
Error CommandError(int code, const Error& cause) {
  return Error::Wrapping(cause.Message(), {cause}).WithExitCode(code);
}

// The child's output has already been relayed by the time this is built, so the box is suppressed
// and in effect only the status is left to carry.
Error ChildExitError(int code) {
  return Error::New(fmt::format("zv-render exited with status {}", code))
      .WithExitCode(code)
      .WithSuppressBox();
}

// A failing Stat counts as absent, whatever the reason, and so does a directory.
bool FileExists(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && !info->IsDir();
}

Error RunSubcommand(cmdtree::Command& c, const std::vector<std::string>& args,
                    const PassthroughCmd& def) {
  SplitArgs split = SplitUniversalFlags(args);
  if (split.help) {
    c.Help();
    return Error();
  }
  flags::UniversalFlags uf;
  // Only the JSON choice is carried from the arguments into uf. The other universal flags are
  // dropped by the split and do not reach the renderer from here.
  uf.JSON = split.json;
  uf = uf.Normalize();
  auto rdr = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  // For failures that leave zv without a child status. Once the child has ended with a status, the
  // error must come from ChildExitError instead, or zv would print a second report over the
  // compiler's own.
  auto fail = [&](int code, const Error& cause) {
    return render::EmitError(rdr.get(), uf.JSON, CommandError(code, cause));
  };
  const std::string name = c.Name();
  // Arguments after `--` count as a page without a look at them, since there even a name with a
  // leading dash is positional. Otherwise one argument that is `-` or does not start with a dash
  // is enough; `validate --json` alone fails with 2.
  if (def.need_page && !split.separator_with_args) {
    bool found = false;
    for (const std::string& a : split.child)
      if (a == "-" || !strutil::HasPrefix(a, "-")) found = true;
    if (!found)
      return fail(2, Error::New(fmt::format("render {}: a page file path (or - for stdin) is required",
                                            name)));
  }
  // NpxLookup() returns the stored function and the second pair of parentheses calls it.
  // PassthroughRunner is used the same way below.
  auto npx = NpxLookup()("npx");
  if (!npx.ok())
    return fail(127, Error::New(fmt::format("render {}: npx not found on PATH; install Node.js "
                                            ">= 20.11 (which ships npx) and retry",
                                            name)));
#ifdef _WIN32
  constexpr std::string_view kOS = "windows";
#else
  constexpr std::string_view kOS = "linux";
#endif
  auto launcher = ResolveLauncher(*npx, kOS, FileExists);
  if (!launcher.ok()) return fail(127, Errorf("render {}: {}", name, launcher.error()));
  // Order matters: npx reads options only before the package name and hands what follows to the
  // package. `zv render build p.yaml --quiet` thus becomes `npx -y`, the package, `compile
  // p.yaml`. When node is the program, `leading` puts the path of npx-cli.js first. This `-y` is
  // npx's own; a user's `-y` was removed by the split.
  std::vector<std::string> child = launcher->leading;
  child.push_back("-y");
  child.push_back(kPackage);
  child.push_back(def.child);
  child.insert(child.end(), split.child.begin(), split.child.end());
  // Three outcomes: an error means no status was obtained and gives exit 1, zero gives an empty
  // Error, and any other status is passed on as it is.
  auto status = PassthroughRunner()(launcher->program, child, c.OutOrStdout(), c.ErrOrStderr());
  if (!status.ok()) return fail(1, Errorf("render {}: {}", name, status.error()));
  if (*status == 0) return Error();
  return ChildExitError(*status);
}

std::unique_ptr<cmdtree::Command> NewPassthroughCmd(PassthroughCmd def) {
  auto cmd = std::make_unique<cmdtree::Command>(def.use, def.short_text);
  // With parsing off, Run receives the raw arguments, including `-h` and `--`. That is why
  // RunSubcommand has to handle help itself.
  cmd->DisableFlagParsing = true;
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Args = cmdtree::ArbitraryArgs();
  flags::RegisterUniversal(*cmd);
  help::HelpSpec hs;
  hs.Details = def.details;
  hs.Examples = def.examples;
  hs.Effects = def.effects;
  hs.Output =
      "Output, --json envelopes and exit status are the ZV Render compiler's own, passed through "
      "unchanged.";
  hs.ExitCodes = def.exit_codes;
  help::ConfigureHelp(cmd.get(), std::move(hs));
  // def is captured by copy, because the command outlives this function's parameter.
  cmd->Run = [def](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    return RunSubcommand(c, args, def);
  };
  return cmd;
}

}  // namespace

SplitArgs SplitUniversalFlags(const std::vector<std::string>& args) {
  SplitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first `--` ends the sorting: it is dropped and the rest is copied untouched, so `a --
    // --quiet` gives the child `a --quiet`. A trailing `--` with nothing after it leaves
    // separator_with_args false, so it cannot stand in for a page.
    if (a == "--") {
      out.child.insert(out.child.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      out.separator_with_args = i + 1 < args.size();
      break;
    }
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    // Without an equals sign eq is npos, and substr(0, npos) yields the whole argument.
    const size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // The test is on the name alone, so `--quiet=false` is dropped just like `--quiet`.
    if (UniversalSpellings().count(name)) continue;
    if (name == "--json") {
      if (eq == std::string::npos) {
        out.child.push_back("--json");
        out.json = true;
        continue;
      }
      // A readable value is reduced to the bare flag or to nothing: `--json=1` reaches the child
      // as `--json`, `--json=false` not at all. An unreadable one such as `--json=maybe` goes
      // through unchanged for the compiler to judge, and zv's own JSON mode is not turned on by
      // it.
      std::optional<bool> v = ParseBool(std::string_view(a).substr(eq + 1));
      if (!v) {
        out.child.push_back(a);
      } else if (*v) {
        out.child.push_back("--json");
        out.json = true;
      }
      continue;
    }
    out.child.push_back(a);
  }
  return out;
}

Result<Launcher> ResolveLauncher(const std::string& npx, std::string_view os,
                                 const std::function<bool(const std::string&)>& file_exists) {
  if (os != "windows") return Launcher{npx, {}};
  // Windows ignores trailing dots and spaces in a file name, so `npx.cmd.` still names the batch
  // file. The trimmed copy serves only the extension test; the paths below are built from npx
  // itself.
  std::string trimmed = npx;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.pop_back();
  const size_t sep = trimmed.find_last_of("/\\");
  const size_t dot = trimmed.find_last_of('.');
  std::string ext;
  // The dot must come after the last separator; otherwise `C:\tools.cmd\npx` would be taken for a
  // batch file.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    ext = strutil::ToLower(trimmed.substr(dot));
  if (ext != ".cmd" && ext != ".bat") return Launcher{npx, {}};
  // Starting node on npm's script directly keeps the arguments away from cmd.exe, which would
  // parse them again. `C:\nodejs\npx.cmd` becomes `C:\nodejs\node.exe` with
  // `C:\nodejs\node_modules\npm\bin\npx-cli.js` as first argument. A bare name without a separator
  // is resolved against the current directory.
  const size_t npx_sep = npx.find_last_of("/\\");
  const std::string dir = npx_sep == std::string::npos ? "." : npx.substr(0, npx_sep);
  const std::string node = dir + "\\node.exe";
  const std::string cli = dir + "\\node_modules\\npm\\bin\\npx-cli.js";
  if (file_exists(node) && file_exists(cli)) return Launcher{node, {cli}};
  return Error::New(fmt::format(
      "npx at {} is a batch shim without node.exe and npm's npx-cli.js beside it; zv will not "
      "pass arguments through cmd.exe. Run `npx -y {}` directly",
      npx, kPackage));
}

// The reference is to the one stored function, so whoever assigns a substitute must also put the
// old one back.
LookupFunc& NpxLookup() {
  static LookupFunc f = [](const std::string& name) { return procx::LookPath(name); };
  return f;
}

RunnerFunc& PassthroughRunner() {
  static RunnerFunc f = RunPassthrough;
  return f;
}

Result<int> RunPassthrough(const std::string& program, const std::vector<std::string>& args,
                           io::Writer& out, io::Writer& err) {
  procx::ForegroundSpec spec;
  spec.program = program;
  // argv carries the program name as its first element by convention, so the real arguments start
  // at the second.
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = env::Environ();
  spec.env.push_back("npm_config_update_notifier=false");
  // Write returns an Error that tests true on failure, so the negation reports success. out and
  // err are captured by reference, which holds because the run ends before this function returns.
  spec.on_output = [&](procx::OutputStream s, std::string_view chunk) {
    io::Writer& w = s == procx::OutputStream::Stdout ? out : err;
    return !w.Write(chunk);
  };
  // The foreground run passes terminate and hang-up on to the child and
  // absorbs the interrupt the child got from the terminal itself.
  auto ran = procx::RunForeground(spec);
  if (!ran.ok()) return Errorf("start npx: {}", ran.error());
  // A child ended by a signal, or one with a negative code, has no status to pass on and is
  // reported as 1.
  if (ran->signal != 0 || ran->exit_code < 0) return 1;
  return ran->exit_code;
}

std::unique_ptr<cmdtree::Command> NewCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("render", "Run the pinned ZV Render page compiler");
  help::HelpSpec hs;
  hs.Details = fmt::format(
      "Runs the ZV Render compiler pinned by this zv release ({}) through npx, the same version "
      "the kits released with it invoke. If an installed skill names a different "
      "@corvanthelix/render version, run that skill's npx command instead. Requires Node.js >= "
      "20.11 with npx on PATH; the first run downloads the package into the npm cache. When the "
      "project's node_modules holds the package at exactly this version, npx runs that copy "
      "instead.",
      kPackage);
  hs.Examples = {"zv render validate page.page.yaml --json",
                 "zv render build page.page.yaml --out page.html", "zv render mcp"};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  flags::RegisterUniversal(*cmd);
  // Shared by the three subcommands, while fail1 below serves only validate and build; mcp reads
  // no page file and words its code 1 differently.
  const help::ExitCode npx127{127,
                              "npx not found (install Node.js >= 20.11), or on Windows an npx "
                              "shim zv cannot run without cmd.exe"};
  const help::ExitCode fail1{1,
                             "the page file has validation errors (diagnostics name each $.path), or "
                             "npx/npm failed (no diagnostics; see stderr)"};
  cmd->AddCommand(NewPassthroughCmd(
      {"validate <page.yaml|page.json|-> [zv-render flags]",
       "Validate a page file with the pinned ZV Render compiler", "validate",
       fmt::format("Runs `npx -y {} validate` with every argument passed through. Use --json for "
                   "machine-readable diagnostics; each one names the $.path to fix.",
                   kPackage),
       "Read-only for the page file. npx may download the pinned package into the npm cache on first "
       "run.",
       {"zv render validate page.page.yaml", "zv render validate page.page.yaml --json"},
       {{0, "the page file is valid"}, fail1, {2, "usage or input error (missing or unreadable page file)"},
        npx127},
       true}));
  cmd->AddCommand(NewPassthroughCmd(
      {"build <page.yaml|page.json|-> [--out file.html] [zv-render flags]",
       "Compile a page file to standalone HTML with the pinned ZV Render compiler", "compile",
       fmt::format("Runs `npx -y {} compile` with every argument passed through (--out, --theme, "
                   "--json). Without --out the HTML is written to stdout.",
                   kPackage),
       "Writes the HTML file named by --out (or stdout). npx may download the pinned package "
       "into the npm cache on first run.",
       {"zv render build page.page.yaml --out page.html",
        "zv render build page.page.yaml --out page.html --theme editorial --json"},
       {{0, "the page compiled"}, fail1, {2, "usage, input or output error"}, npx127},
       true}));
  // need_page is false here: the server takes its requests over standard input, so a missing file
  // argument is no error.
  cmd->AddCommand(NewPassthroughCmd(
      {"mcp", "Serve the pinned ZV Render compiler as an MCP server over stdio", "mcp",
       fmt::format("Runs `npx -y {} mcp`: catalog, search-catalog, describe, recipes, recipe, "
                   "validate, render and themes as MCP tools over stdio. Register it with an MCP "
                   "client as the command `zv render mcp`.",
                   kPackage),
       "Long-running stdio server until the client closes stdin. Render tools write the files "
       "their callers name. npx may download the pinned package into the npm cache on first run.",
       {"zv render mcp", "zv mcp add zv-render --command zv --arg render --arg mcp"},
       {{0, "the server exited cleanly"},
        {1, "the server or npx/npm failed (see stderr)"},
        {2, "usage error"},
        npx127},
       false}));
  return cmd;
}

}  // namespace zv::rendercmd
