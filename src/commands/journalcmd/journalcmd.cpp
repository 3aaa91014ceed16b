/*
 * Builds the journal command group, whose leaves create, list, show and validate markdown journals
 * through the journals library. A leaf's run goes one way: build a frame from the parsed flags,
 * find the product home, settle on a project, call one journals operation, then hand the renderer
 * a view that carries JSON, themed text and plain text together. Failures before rendering leave
 * through the frame, which emits the error and attaches the exit code. The frame comes first
 * because even a missing home has to be reported in the output form the user asked for.
 */
#include "commands/journalcmd/journalcmd.h"

#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "install/configprefs/prefs.h"
#include "platform/env/env.h"
#include "platform/projectregistry/projectregistry.h"
#include "state/journals/journals.h"
#include "state/planstore/gitcontext.h"

namespace zv::journalcmd {
namespace {

using cmdtree::Command;

// A failure with the exit code the process ends with; the box shows the
// cause's own message.
Error Coded(int code, const Error& err) {
  // The cause's message serves as both the wrapped text and the public summary, and the cause
  // itself stays attached.
  return Error::Wrapping(err.Message(), {err}).WithExitCode(code).WithPublicSummary(err.Message());
}

// Per-run output state: the normalized universal flags and the renderer built from them. Fail
// needs both, since the JSON flag is passed along when the error is emitted.
struct Frame {
  flags::UniversalFlags uf;
  std::unique_ptr<render::Renderer> r;
  Error Fail(int code, const Error& err) {
    return render::EmitError(r.get(), uf.JSON, Coded(code, err));
  }
};

// The flags are normalized before the renderer is made, because the renderer is configured from
// them. Call this only from a Run handler, once the command line has been parsed.
Frame FrameOf(Command& c) {
  Frame f;
  f.uf = flags::FromCmd(c).Normalize();
  f.r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.uf);
  return f;
}

// Surrounding whitespace is trimmed, so a home of blanks alone counts as unknown rather than as a
// relative path. Callers turn this error into exit code 1.
Result<std::string> Home() {
  std::string h(strutil::TrimSpace(env::ProductHome()));
  if (h.empty()) return Error::New("user home directory is not known");
  return h;
}

// Looks the directory name up per project. List and show pass this function itself to the journals
// library, while create and validate already know their project and pass its result.
std::string PlansDirOf(const std::string& home, const std::string& project_dir) {
  return configprefs::PlansDirName(home, project_dir);
}

// Compares whole path components, not string prefixes. With parent /w/app, the child /w/app gives
// "." and /w/app/src gives "src", so both match; /w/application gives "../application" and does
// not. A path that cannot be made absolute or relative counts as no match.
bool SameOrChild(const std::string& parent, const std::string& child) {
  auto p = pathx::Abs(parent);
  auto c = pathx::Abs(child);
  if (!p.ok() || !c.ok()) return false;
  auto rel = pathx::Rel(*p, *c);
  return rel.ok() && (*rel == "." || !strutil::HasPrefix(*rel, ".."));
}

using VM = render::FormsView;

// When codes is left out, ExitCodes stays unset; validate passes its own table because it adds
// code 3.
help::HelpSpec Spec(std::string details, std::vector<std::string> examples, std::string effects,
                    std::optional<std::vector<help::ExitCode>> codes = std::nullopt) {
  help::HelpSpec s;
  s.Details = std::move(details);
  s.Examples = std::move(examples);
  s.Effects = std::move(effects);
  s.ExitCodes = std::move(codes);
  return s;
}

using FlagAdder = std::function<void(Command&)>;

// Shared shape of the four leaves; the caller still has to set Run on the result.
std::unique_ptr<Command> Leaf(std::string use, std::string summary, cmdtree::PositionalArgs args,
                              help::HelpSpec help_spec, FlagAdder add_flags) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(summary));
  cmd->Args = std::move(args);
  // Run handlers emit their own errors through Frame::Fail, so the command tree is told not to
  // print them or the usage text as well.
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  // The spec and the flag adder are moved into the closure because the parameters are gone once
  // Leaf returns. Help is configured last, after both the universal and the command's own flags
  // are registered.
  cmd->SetPrepare([help_spec = std::move(help_spec), add_flags = std::move(add_flags)](Command& self) {
    flags::RegisterUniversal(self);
    add_flags(self);
    help::ConfigureHelp(&self, help_spec);
  });
  return cmd;
}

// A lookup error and an unset flag both come back as an empty string, which callers read as "not
// given". A name that does not match a registered string flag therefore raises no error here.
std::string Flag(Command& c, const char* name) {
  auto v = c.Flags().GetString(name);
  return v.ok() ? *v : std::string();
}

// Shared by the help of create and of the group, so both show the same example.
const std::string kCreateExample = "zv journal create \"Fix install race\" --summary \"Root cause and fix\"";

std::unique_ptr<Command> NewCreateCmd() {
  auto cmd = Leaf(
      "create <title>", "Create a journal in configured plan storage", cmdtree::ExactArgs(1),
      Spec("Create a collision-safe markdown journal under <project>/<configured "
           "paths.plans>/journals/.",
           {kCreateExample, "zv journal create \"Notes\" --stdin --date 2026-07-27"},
           "Writes one new .md file under the configured paths.plans journal directory."),
      [](Command& c) {
        c.Flags().String("summary", "", "", "Short summary stored in frontmatter");
        c.Flags().String("date", "", "", "Entry date YYYY-MM-DD (default: today UTC)");
        c.Flags().String("project", "", "", "Registered project name (default: cwd match)");
        c.Flags().Bool("stdin", "", false, "Read journal body from stdin");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto home = Home();
    if (!home.ok()) return f.Fail(1, home.error());
    // Resolved before standard input is read, so an unknown project name fails at once with code
    // 2.
    auto project = ResolveProjectDir(c.Context(), *home, Flag(c, "project"));
    if (!project.ok()) return f.Fail(2, project.error());
    std::string body;
    auto from_stdin = c.Flags().GetBool("stdin");
    // Without --stdin the body stays empty and standard input is left untouched.
    if (from_stdin.ok() && *from_stdin) {
      std::istream& in = io::Stdin();
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) return f.Fail(1, Error::New("read standard input failed"));
    }
    auto created = journals::Create(project->Dir, args[0], Flag(c, "summary"), body,
                                    Flag(c, "date"), PlansDirOf(*home, project->Dir));
    // An entry rejected as invalid is the user's input error and exits with 2; other failures,
    // such as a failed write, exit with 1.
    if (!created.ok())
      return f.Fail(errors::Is(created.error(), journals::ErrInvalidEntry()) ? 2 : 1,
                    created.error());
    journals::CreateResult r = *created;
    // The view takes the kind, the JSON value, the themed text and the plain text. The closures
    // capture the result by value, so they do not depend on this function's locals.
    VM vm(
        "journal.create", json::Value(r.ToJSON()),
        [r](const term::Theme& t) {
          return fmt::format("{} created {}\n", t.Marker("ok"), t.Path.Render(r.Path));
        },
        [r] { return r.Path + "\n"; });
    return f.r->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewListCmd() {
  auto cmd = Leaf(
      "list", "List journal entries (newest first)", cmdtree::NoArgs(),
      Spec("List journal summaries newest-first with optional date and query filters.",
           {"zv journal list", "zv journal list --query install --json"},
           "Read-only. Reads journal files from plan storage."),
      [](Command& c) {
        c.Flags().String("from", "", "", "Include entries on/after YYYY-MM-DD");
        c.Flags().String("to", "", "", "Include entries on/before YYYY-MM-DD");
        c.Flags().String("query", "", "", "Filter title/summary/slug text");
        c.Flags().String("project", "", "", "Limit to one registered project");
      });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    auto home = Home();
    if (!home.ok()) return f.Fail(1, home.error());
    std::string filter = Flag(c, "project");
    // With no --project, the listing is narrowed to the project of the current directory. A failed
    // resolution is not an error here: the filter just stays empty.
    if (filter.empty()) {
      auto project = ResolveProjectDir(c.Context(), *home, "");
      if (project.ok()) filter = project->Name;
    }
    // The call returns rows rather than a Result, so an empty listing is a success: themed text
    // says so, plain text prints nothing and JSON gets an empty array.
    std::vector<journals::Summary> rows = journals::List(
        c.Context(), *home, filter, Flag(c, "from"), Flag(c, "to"), Flag(c, "query"), PlansDirOf);
    json::Array data;
    for (const journals::Summary& s : rows) data.emplace_back(s.ToJSON());
    VM vm(
        "journal.list", json::Value(std::move(data)),
        [rows](const term::Theme& t) {
          if (rows.empty()) return t.Faint.Render("no journals found") + "\n";
          std::string out;
          // Malformed entries stay in the listing and get a warning marker after the title.
          for (const journals::Summary& s : rows)
            out += fmt::format("{}  {}  {}{}\n", t.Bold.Render(s.Date), t.Info.Render(s.Slug),
                               s.Title, s.Malformed ? " " + t.Marker("warn") + " (malformed)" : "");
          return out;
        },
        [rows] {
          // Plain rows are tab-separated for scripts and carry the project ID, which the themed
          // rows leave out.
          std::string out;
          for (const journals::Summary& s : rows)
            out += s.Date + "\t" + s.ProjectID + "\t" + s.Slug + "\t" + s.Title + "\n";
          return out;
        });
    return f.r->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewShowCmd() {
  auto cmd = Leaf(
      "show <id-or-slug>", "Show one journal entry", cmdtree::ExactArgs(1),
      Spec("Print one journal entry by slug, filename stem, or .md name.",
           {"zv journal show 2026-07-27-fix-install-race",
            "zv journal show 2026-07-27-fix-install-race --json"},
           "Read-only. Reads journal entry."),
      [](Command& c) { c.Flags().String("project", "", "", "Registered project name"); });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto home = Home();
    if (!home.ok()) return f.Fail(1, home.error());
    auto project = ResolveProjectDir(c.Context(), *home, Flag(c, "project"));
    if (!project.ok()) return f.Fail(2, project.error());
    auto got = journals::Get(c.Context(), *home, project->Name, args[0], PlansDirOf);
    // A missing entry exits with 1 and other lookup errors with 2, so here the named sentinel
    // selects the lower code, the reverse of create.
    if (!got.ok())
      return f.Fail(errors::Is(got.error(), journals::ErrEntryNotFound()) ? 1 : 2, got.error());
    journals::Detail d = *got;
    VM vm(
        "journal.show", json::Value(d.ToJSON()),
        [d](const term::Theme& t) {
          return t.Bold.Render(d.Title) + "\n" + t.Faint.Render(d.Date + " - " + d.Filename) +
                 "\n\n" + d.Body + "\n";
        },
        [d] { return d.Body; });
    return f.r->Render(vm);
  };
  return cmd;
}

std::unique_ptr<Command> NewValidateCmd() {
  auto cmd = Leaf(
      "validate [path-or-id]", "Validate journal frontmatter/title/date", cmdtree::MaximumNArgs(1),
      Spec("Validate title and date presence for a journal path or ID.",
           {"zv journal validate 2026-07-27-fix-install-race", "zv journal validate --project myproj"},
           "Read-only. Validates journal frontmatter and structure.",
           std::vector<help::ExitCode>{{0, "success"},
                                       {1, "command failure or I/O error"},
                                       {2, "invalid flags or arguments"},
                                       {3, "validation failed"}}),
      [](Command& c) { c.Flags().String("project", "", "", "Registered project name"); });
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto home = Home();
    if (!home.ok()) return f.Fail(1, home.error());
    auto project = ResolveProjectDir(c.Context(), *home, Flag(c, "project"));
    if (!project.ok()) return f.Fail(2, project.error());
    if (args.empty()) return f.Fail(2, Error::New("journal validate: path or id required"));
    auto checked =
        journals::ValidatePathOrID(project->Dir, args[0], PlansDirOf(*home, project->Dir));
    // This covers a check that could not be carried out. A check that ran and found problems is
    // still a result, which is rendered below and exits with 3.
    if (!checked.ok()) return f.Fail(1, checked.error());
    journals::ValidateResult v = *checked;
    VM vm(
        "journal.validate", json::Value(v.ToJSON()),
        [v](const term::Theme& t) {
          if (v.OK) return t.Marker("ok") + " " + v.Path + "\n";
          std::string out = t.Marker("fail") + " " + v.Path + "\n";
          for (const std::string& e : v.Errors) out += "  error: " + e + "\n";
          for (const std::string& w : v.Warnings) out += "  warn: " + w + "\n";
          return out;
        },
        [v] { return std::string(v.OK ? "ok" : "fail") + "\t" + v.Path + "\n"; });
    // A rendering failure takes precedence over the validation outcome. The invalid case then uses
    // Coded instead of Fail, so no second error is emitted after the printed result.
    if (Error err = f.r->Render(vm)) return err;
    // The result has been printed; the exit code says it was invalid.
    if (!v.OK) return Coded(3, Error::New("journal validate: failed"));
    return {};
  };
  return cmd;
}

}  // namespace

// Tries the explicit name, then a registered project containing the current directory, then the
// enclosing git worktree, then the current directory itself. With an empty name, only failing to
// determine the current directory is an error.
Result<Project> ResolveProjectDir(const ctx::Context& ctx, const std::string& home,
                                  const std::string& name) {
  if (!name.empty()) {
    auto e = projectregistry::GetByNameFrom(ctx, home, name);
    // An explicit name never falls back to the current directory, so a typo cannot send a journal
    // to another project.
    if (!e.ok()) return Error::New(fmt::format("project {} not found", strutil::Quote(name)));
    return Project{e->Name, e->Dir};
  }
  auto cwd = pathx::Abs(".");
  if (!cwd.ok()) return cwd.error();
  // An unreadable registry is skipped, not reported. Among entries that contain the current
  // directory, the first in registry order wins.
  if (auto entries = projectregistry::ListFrom(ctx, home); entries.ok()) {
    for (const projectregistry::Entry& e : *entries)
      if (SameOrChild(e.Dir, *cwd)) return Project{e.Name, e.Dir};
  }
  // In an unregistered worktree /w/app, running from /w/app/src yields the name app and the
  // directory /w/app.
  if (auto git = planstore::GatherGitContext(*cwd); git.ok() && !git->Worktree.empty())
    return Project{pathx::Base(git->Worktree), git->Worktree};
  return Project{pathx::Base(*cwd), *cwd};
}

std::unique_ptr<Command> NewCmd() {
  // The group has no Run of its own; it holds the leaves, the universal flags and the help text.
  auto cmd = std::make_unique<Command>("journal", "Manage journals in configured plan storage");
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->AddCommand(NewCreateCmd());
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewShowCmd());
  cmd->AddCommand(NewValidateCmd());
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    help::ConfigureHelp(
        &self, Spec("Create, list, show, and validate chronological work journals in configured "
                    "plan storage.",
                    {kCreateExample, "zv journal list", "zv journal show 2026-07-27-fix-install-race"},
                    ""));
  });
  return cmd;
}

}  // namespace zv::journalcmd
