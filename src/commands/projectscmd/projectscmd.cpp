/*
 * Builds the `projects` command and its subcommands, which read or change the registry under the
 * user's home and report one result. A Run handler first makes a Frame from the flags, then
 * resolves the home, calls projectregistry with it and passes a view model to the renderer. The
 * view model carries two forms side by side: a JSON object, and a function that produces the human
 * text for a given theme. Failures leave through Fail, which attaches the exit code. The handlers
 * share no state in memory; what one run leaves for the next is in the registry.
 */
#include "commands/projectscmd/projectscmd.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cliui/widgets.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "platform/fsutil/errors.h"
#include "platform/userenv/userenv.h"

namespace zv::projectscmd {
namespace {

using cmdtree::Command;
using projectregistry::Entry;

// The zero instant as RFC 3339 text. It replaces an empty time in the JSON output and in
// FormatProjectTime, and IsZeroTime recognises it.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// A failure with the exit code the process ends with; the box shows the
// cause's own message.
Error ExitErr(int code, const Error& err) {
  // The cause's message is reused as the public summary, so the wrapper adds an exit code without
  // changing the wording.
  return Error::Wrapping(err.Message(), {err}).WithExitCode(code).WithPublicSummary(err.Message());
}

// Decides by comparing text, not by parsing a time. Empty text counts as zero, and so does the
// zero instant written with a UTC suffix.
bool IsZeroTime(const std::string& ts) {
  if (ts.empty()) return true;
  // The zero instant in UTC, with or without a fraction of zeros.
  if (!strutil::HasPrefix(ts, "0001-01-01T00:00:00")) return false;
  // The view is cut from ts itself. ts.substr(19) would create a temporary string and leave the
  // view dangling. The prefix just matched is 19 characters long, so the offset is in range.
  std::string_view rest = std::string_view(ts).substr(19);
  // Strips a fraction made of zeros: ".000Z" is reduced to "Z" and matches below, while ".5Z" is
  // reduced to "5Z" and does not.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '0') rest.remove_prefix(1);
  }
  // A zone is required, so text that ends right after the seconds is not zero. An offset such as
  // +01:00 names a different instant and is rejected too.
  return rest == "Z" || rest == "z" || rest == "+00:00" || rest == "-00:00";
}

// Only empty text is replaced. Fractional seconds and the offset go out unchanged, unlike in the
// human forms, which shorten them.
std::string JsonTime(const std::string& ts) { return ts.empty() ? kZeroTime : ts; }

// Shared by list, add and show, so a member changed here changes the JSON of all three. add
// appends was_update, which still sorts last.
json::Object EntryJson(const Entry& e) {
  json::Object o;  // members in name order
  o.Set("dir", e.Dir);
  o.Set("name", e.Name);
  o.Set("registered_at", JsonTime(e.RegisteredAt));
  o.Set("updated_at", JsonTime(e.UpdatedAt));
  return o;
}

// An empty vector gives an empty array, so a consumer of the prune result can read `removed` as an
// array in both cases.
json::Value StringList(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// A view whose human forms come from one function of the theme.
class VM : public render::ViewModel {
 public:
  // human must be callable unless a subclass overrides both text methods, because calling an empty
  // std::function throws.
  VM(std::string kind, json::Object data, std::function<std::string(const term::Theme&)> human)
      : kind_(std::move(kind)), data_(std::move(data)), human_(std::move(human)) {}
  Result<json::Value> ToJSON() const override {
    // data_ is copied rather than moved, so the view stays intact and can be converted again.
    return render::WrapJSON(kind_, json::Value(data_)).ToValue();
  }
  // Plain and pretty call the same function and differ only in the theme passed, so their wording
  // cannot drift apart.
  Error ToPlain(io::Writer& out) const override { return out.Write(human_(term::NoColorTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(human_(theme));
  }

 protected:
  std::string kind_;
  json::Object data_;
  std::function<std::string(const term::Theme&)> human_;
};

// Prune writes fixed ASCII markers in its plain form rather than the
// no-colour theme's.
class PruneVM final : public VM {
 public:
  // Passes a null function to the base, which works only because ToPlain and ToPretty are both
  // overridden below. ToJSON is inherited and reads the data_ filled in here.
  PruneVM(std::vector<std::string> removed, bool dry_run)
      : VM("projects.prune", json::Object(), nullptr), removed_(std::move(removed)),
        dry_run_(dry_run) {
    // Reads the members, not the parameter: `removed` has already been moved from at this point.
    data_.Set("dry_run", dry_run_);
    data_.Set("removed", StringList(removed_));
    data_.Set("removed_count", static_cast<int64_t>(removed_.size()));
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(RenderPrune(removed_, dry_run_, nullptr));
  }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(RenderPrune(removed_, dry_run_, &theme));
  }

 private:
  std::vector<std::string> removed_;
  bool dry_run_;
};

// What a handler keeps for its whole run: the normalised flags and the renderer built from them.
// The flags stay available because Fail needs the JSON setting.
struct Frame {
  flags::UniversalFlags uf;
  std::unique_ptr<render::Renderer> r;
};

// The flags are normalised before the renderer is chosen, so the renderer and a later Fail see the
// same settings.
Frame FrameOf(Command& c) {
  Frame f;
  f.uf = flags::FromCmd(c).Normalize();
  f.r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.uf);
  return f;
}

// The registry of the product home.
// Formerly `home`.
Result<std::string> ResolveHome() {
  auto h = userenv::Home();
  // Handlers put their own prefix in front, so a failed add reads "projects add: projectregistry:
  // resolve home dir: " followed by the cause.
  if (!h.ok()) return Errorf("projectregistry: resolve home dir: {}", h.error());
  return h;
}

// The frame keeps ownership of the renderer and lends a bare pointer. Handlers return the result
// directly, so a reported failure also ends the command.
Error Fail(Frame& f, int code, const Error& err) {
  return render::EmitError(f.r.get(), f.uf.JSON, ExitErr(code, err));
}

help::HelpSpec Spec(std::string details, std::vector<std::string> examples, std::string effects,
                    std::optional<std::vector<help::ExitCode>> codes) {
  help::HelpSpec s;
  s.Details = std::move(details);
  s.Examples = std::move(examples);
  s.Effects = std::move(effects);
  s.ExitCodes = std::move(codes);
  return s;
}

// Common construction for the subcommands that need no flags beyond the universal ones. prune has
// flags of its own and repeats these steps itself.
std::unique_ptr<Command> Leaf(std::string use, std::string summary, cmdtree::PositionalArgs args,
                              help::HelpSpec help_spec) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(summary));
  cmd->Args = std::move(args);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  // The callback owns the help spec by move, since the parameter is gone once Leaf returns.
  cmd->SetPrepare([help_spec = std::move(help_spec)](Command& self) {
    flags::RegisterUniversal(self);
    help::ConfigureHelp(&self, help_spec);
  });
  return cmd;
}

// An empty registry is a success: the JSON has an empty `projects` array with total 0, and the
// human form shows a hint.
std::unique_ptr<Command> NewListCmd() {
  auto cmd = Leaf("list", "List all registered ZV projects", cmdtree::NoArgs(),
                  Spec("Display every project registered in ~/.zolvane/projects.json as a "
                       "tab-aligned table with name, directory, and registration date.",
                       {"zv projects list", "zv projects list --json", "zv projects list --quiet"},
                       "Read-only: ~/.zolvane/projects.json.",
                       std::vector<help::ExitCode>{
                           {0, "success (empty registry is still exit 0)"},
                           {1, "registry file unreadable (permissions, corrupt)"},
                           {2, "invalid flags or arguments"}}));
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    auto h = ResolveHome();
    if (!h.ok()) return Fail(f, 1, Errorf("projectregistry: list: {}", h.error()));
    auto entries = projectregistry::ListFrom(c.Context(), *h);
    if (!entries.ok()) return Fail(f, 1, entries.error());
    json::Array rows;
    for (const Entry& e : *entries) rows.push_back(json::Value(EntryJson(e)));
    json::Object data;
    data.Set("projects", json::Value(std::move(rows)));
    data.Set("total", static_cast<int64_t>(entries->size()));
    // This move must stay after the rows and the total have been taken, because it empties the
    // vector they are read from.
    std::vector<Entry> list = std::move(*entries);
    // The lambda holds its own copy of the list and builds the text only if the renderer asks for
    // a human form.
    VM vm("projects.list", std::move(data),
          [list](const term::Theme& t) { return ProjectsRenderer(t).RenderList(list); });
    return f.r->Render(vm);
  };
  return cmd;
}

// Makes p absolute against the current directory. It does not check that the path exists; add does
// that with stat afterwards.
Result<std::string> AbsoluteClean(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[PATH_MAX];
  // getcwd returns null when the directory cannot be determined or its path does not fit the
  // buffer; errno then tells which.
  if (::getcwd(buf, sizeof buf) == nullptr)
    return fsutil::NewPathError("getwd", "", fsutil::Errno(errno));
  return pathx::Join({buf, p});
}

// Checks the path on disk before touching the registry, so a missing path or a plain file never
// reaches AddFrom.
std::unique_ptr<Command> NewAddCmd() {
  auto cmd = Leaf(
      "add <path>", "Register a project directory in the global registry", cmdtree::ExactArgs(1),
      Spec("Add <path> to ~/.zolvane/projects.json. If the directory is already registered, its "
           "entry is refreshed (UpdatedAt). This command is called automatically by `zv new` and "
           "`zv init`.",
           {"zv projects add ./myproj", "zv projects add $HOME/projects/myproj",
            "zv projects add . --json"},
           "Writes ~/.zolvane/projects.json atomically.",
           std::vector<help::ExitCode>{{0, "success (new or updated entry)"},
                                       {1, "path does not exist or is not a directory"},
                                       {2, "invalid arguments"}}));
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const ctx::Context ctx = c.Context();
    auto abs = AbsoluteClean(args[0]);
    if (!abs.ok()) return Fail(f, 2, Errorf("projects add: resolve path: {}", abs.error()));
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a directory passes the check below.
    if (::stat(abs->c_str(), &st) != 0) {
      // errno is saved at once, because the calls that build the error message may overwrite it.
      const int e = errno;
      if (e == ENOENT)
        return Fail(f, 1, Error::New(fmt::format("projects add: path does not exist: {}", *abs)));
      return Fail(f, 1,
                  Errorf("projects add: stat: {}", fsutil::NewPathError("stat", *abs, fsutil::Errno(e))));
    }
    if (!S_ISDIR(st.st_mode))
      return Fail(f, 1, Error::New(fmt::format("projects add: {} is not a directory", *abs)));
    auto h = ResolveHome();
    if (!h.ok()) return Fail(f, 1, Errorf("projects add: {}", h.error()));
    // This lookup has to come before AddFrom; afterwards the entry exists in either case and an
    // update could not be told from a new entry.
    auto before = projectregistry::GetFrom(ctx, *h, *abs);
    // GetFrom can also match by name, so the directory is compared to make sure it is this
    // project's entry. A failed lookup counts as not registered.
    const bool was_update = before.ok() && before->Dir == *abs;
    if (Error err = projectregistry::AddFrom(ctx, *h, *abs))
      return Fail(f, 1, Errorf("projects add: {}", err));
    // The add has succeeded; a read-back that fails (the registry changed in
    // between) is still reported rather than shown as an empty entry.
    auto entry = projectregistry::GetFrom(ctx, *h, *abs);
    if (!entry.ok()) return Fail(f, 1, Errorf("projects add: read back: {}", entry.error()));
    // The data comes from the entry read back, so the output shows the name and times as the
    // registry now holds them.
    json::Object data = EntryJson(*entry);
    data.Set("was_update", was_update);
    Entry e = *entry;
    VM vm("projects.add", std::move(data), [e, was_update](const term::Theme& t) {
      return ProjectsRenderer(t).RenderAdded(e, was_update);
    });
    return f.r->Render(vm);
  };
  return cmd;
}

// Treats an entry that is already absent as a success, so scripts can repeat the command. The
// argument goes to RemoveFrom exactly as typed.
std::unique_ptr<Command> NewRemoveCmd() {
  auto cmd = Leaf(
      "remove <name|path>", "Deregister a project from the global registry", cmdtree::ExactArgs(1),
      Spec("Remove a project entry from ~/.zolvane/projects.json by name or absolute path. The "
           "project directory and its files are NOT touched; only the registry entry is "
           "deleted. This command is called automatically by `zv uninstall` unless "
           "--keep-registry is passed.",
           {"zv projects remove myproj", "zv projects remove $HOME/projects/myproj",
            "zv projects remove ./myproj --json"},
           "Writes ~/.zolvane/projects.json atomically (removes one entry).",
           std::vector<help::ExitCode>{{0, "success, or entry was already absent (idempotent)"},
                                       {1, "registry read/write error"},
                                       {2, "invalid arguments"}}));
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    const std::string& arg = args[0];
    auto h = ResolveHome();
    if (!h.ok()) return Fail(f, 1, Errorf("projects remove: {}", h.error()));
    Error err = projectregistry::RemoveFrom(c.Context(), *h, arg);
    bool not_found = false;
    if (err) {
      // Only the not-found error is turned into a result; other errors, such as a failed write,
      // exit with 1.
      if (!errors::Is(err, projectregistry::ErrProjectNotFound()))
        return Fail(f, 1, Errorf("projects remove: {}", err));
      not_found = true;
    }
    json::Object data;
    // `removed` and `not_found` are opposites by construction, so a consumer may test either one.
    data.Set("name_or_dir", arg);
    data.Set("not_found", not_found);
    data.Set("removed", !not_found);
    VM vm("projects.remove", std::move(data), [arg, not_found](const term::Theme& t) {
      return ProjectsRenderer(t).RenderRemoved(arg, not_found);
    });
    return f.r->Render(vm);
  };
  return cmd;
}

// Unlike remove, a missing entry is a failure here, because there is nothing to show.
std::unique_ptr<Command> NewShowCmd() {
  auto cmd = Leaf(
      "show <name|path>", "Show details for a registered project", cmdtree::ExactArgs(1),
      Spec("Display full detail for one project registered in ~/.zolvane/projects.json. Lookup "
           "is first by exact directory path, then by name.",
           {"zv projects show myproj", "zv projects show $HOME/projects/myproj",
            "zv projects show myproj --json"},
           "Read-only: ~/.zolvane/projects.json.",
           std::vector<help::ExitCode>{{0, "project found"},
                                       {2, "invalid arguments"},
                                       {5, "project not found in registry"}}));
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Frame f = FrameOf(c);
    auto h = ResolveHome();
    if (!h.ok()) return Fail(f, 1, Errorf("projects show: {}", h.error()));
    auto entry = projectregistry::GetFrom(c.Context(), *h, args[0]);
    if (!entry.ok()) {
      // Not found gets its own exit code, 5, so that a script can tell it from a registry that
      // could not be read, which exits with 1.
      if (errors::Is(entry.error(), projectregistry::ErrProjectNotFound()))
        return Fail(f, 5,
                    Error::Wrapping(fmt::format("project {} not found in registry",
                                                strutil::Quote(args[0])),
                                    {entry.error()}));
      return Fail(f, 1, Errorf("projects show: {}", entry.error()));
    }
    Entry e = *entry;
    VM vm("projects.show", EntryJson(e),
          [e](const term::Theme& t) { return ProjectsRenderer(t).RenderShow(e); });
    return f.r->Render(vm);
  };
  return cmd;
}

// A flag whose lookup fails counts as off, so for prune a lookup error on `all` or `force` can
// never widen what is removed.
bool FlagOn(Command& c, std::string_view name) {
  auto v = c.Flags().GetBool(name);
  return v.ok() && *v;
}

// Has two paths: a removal, taken only with --yes and without --dry-run, and a preview in the
// remaining cases. Both render a PruneVM, whose dry_run member tells them apart.
std::unique_ptr<Command> NewPruneCmd() {
  auto cmd = std::make_unique<Command>("prune", "Remove stale project registry entries");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& self) {
    flags::RegisterUniversal(self);
    cmdtree::FlagSet& fs = self.Flags();
    fs.Bool("orphans", "", false,
            "Remove entries whose project directory no longer exists on disk");
    fs.Bool("dry-run", "", false, "Preview what would be removed without modifying the registry");
    fs.Bool("all", "", false, "Remove every registry entry (requires --force and --yes)");
    fs.Bool("force", "", false, "Required safety gate when using --all");
    help::ConfigureHelp(
        &self,
        Spec("Remove entries from ~/.zolvane/projects.json that no longer correspond to a "
             "directory on disk (orphans). Default is dry-run - pass --yes to actually prune. "
             "Use --all --force --yes to wipe the entire registry.",
             {"zv projects prune --orphans", "zv projects prune --orphans --yes",
              "zv projects prune --orphans --yes --json", "zv projects prune --all --force --yes"},
             "Writes ~/.zolvane/projects.json atomically (removes matched entries). No-op in "
             "dry-run mode.",
             std::vector<help::ExitCode>{
                 {0, "success"},
                 {1, "command failure"},
                 {2, "invalid flags or arguments"},
                 {3, "dry-run complete; re-run with --yes to remove the listed entries"}}));
  });
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    Frame f = FrameOf(c);
    const ctx::Context ctx = c.Context();
    const bool orphans = FlagOn(c, "orphans"), all = FlagOn(c, "all"),
               force = FlagOn(c, "force"), dry_run = FlagOn(c, "dry-run");
    // The flag checks come before the registry is opened, so a wrong combination exits with 2
    // whatever state the registry is in.
    if (!orphans && !all)
      return Fail(f, 2,
                  Error::New("projects prune: requires --orphans (or --all --force --yes)"));
    // Applies to previews as well: `--all --dry-run` without --force is refused here.
    if (all && !force) return Fail(f, 2, Error::New("projects prune: --all requires --force"));
    auto h = ResolveHome();
    if (!h.ok()) return Fail(f, 1, Errorf("projects prune: {}", h.error()));
    // An explicit --dry-run wins over --yes.
    if (f.uf.Yes && !dry_run) {
      std::vector<std::string> removed;
      // --all takes precedence when --orphans is given as well.
      if (all) {
        auto entries = projectregistry::ListFrom(ctx, *h);
        if (!entries.ok()) return Fail(f, 1, Errorf("projects prune: {}", entries.error()));
        for (const Entry& e : *entries) {
          // Removes by directory rather than by name, as two projects may have folders of the same
          // name.
          Error err = projectregistry::RemoveFrom(ctx, *h, e.Dir);
          // An entry that disappeared after the listing is skipped and not reported as removed.
          // This test must precede the general one, which would treat it as a failure.
          if (errors::Is(err, projectregistry::ErrProjectNotFound())) continue;
          if (err) return Fail(f, 1, Errorf("projects prune: {}", err));
          removed.push_back(e.Dir);
        }
      } else {
        auto pruned = projectregistry::PruneOrphansFrom(ctx, *h);
        if (!pruned.ok()) return Fail(f, 1, Errorf("projects prune: {}", pruned.error()));
        removed = std::move(*pruned);
      }
      return f.r->Render(PruneVM(std::move(removed), false));
    }
    // The preview takes no lock and writes nothing.
    auto entries = projectregistry::ListFrom(ctx, *h);
    if (!entries.ok())
      return Fail(f, 1, Errorf("projects prune: list registry: {}", entries.error()));
    // With --all each entry is a candidate; otherwise only those whose directory IsOrphanDir
    // reports as gone.
    std::vector<std::string> candidates;
    for (const Entry& e : *entries)
      if (all || projectregistry::IsOrphanDir(e.Dir)) candidates.push_back(e.Dir);
    // A failed render is returned in place of exit code 3. When rendering succeeds the code is 3
    // even if the list of candidates is empty.
    if (Error err = f.r->Render(PruneVM(std::move(candidates), true))) return err;
    // Not handed to the renderer: with --json the preview envelope stays the
    // only document.
    return ExitErr(3, Error::New("dry-run complete; re-run with --yes to execute"));
  };
  return cmd;
}

std::string PluralEntry(size_t n) { return n == 1 ? "entry" : "entries"; }

}  // namespace

// Takes the first ten characters without converting the zone: "2024-05-01T23:30:00-05:00" gives
// "2024-05-01", although the UTC date is already the next day. Shorter text is returned whole.
std::string FormatProjectUpdated(const std::string& ts) {
  if (IsZeroTime(ts)) return "-";
  return ts.substr(0, 10);
}

// Works on positions, expecting the seconds to end at index 19. Text without a dot there is
// returned unchanged.
std::string FormatProjectTime(const std::string& ts) {
  if (ts.empty()) return kZeroTime;
  if (ts.size() > 19 && ts[19] == '.') {
    // Skips the digits after the dot and keeps the zone: "2024-05-01T10:20:30.123Z" becomes
    // "2024-05-01T10:20:30Z". If the digits run to the end, the second substr yields an empty
    // string.
    size_t end = 20;
    while (end < ts.size() && ts[end] >= '0' && ts[end] <= '9') ++end;
    return ts.substr(0, 19) + ts.substr(end);
  }
  return ts;
}

std::string ProjectsRenderer::RenderList(const std::vector<Entry>& entries) const {
  if (entries.empty())
    return cliui::RenderEmptyState("No projects registered yet.",
                                   {"Add a project with:", "zv projects add <path>"}, theme_) +
           "\n";
  // The cells of each row below must follow this column order.
  std::vector<cliui::Column> cols = {{"NAME", cliui::ValueAccent, false},
                                     {"DIR", cliui::ValuePath, true},
                                     {"REGISTERED", cliui::ValueTimestamp, false},
                                     {"UPDATED", cliui::ValueTimestamp, false}};
  // The two dates treat a missing value differently: an empty registration time shows as
  // 0001-01-01, an empty update time as a dash.
  std::vector<std::vector<std::string>> rows;
  for (const Entry& e : entries)
    rows.push_back({e.Name, e.Dir, FormatProjectTime(e.RegisteredAt).substr(0, 10),
                    FormatProjectUpdated(e.UpdatedAt)});
  std::string out = cliui::Header(fmt::format("Registered Projects ({})", entries.size()), theme_);
  out += cliui::Table(cols, rows, theme_);
  // Adds a line end only if the table did not supply one. The empty test guards back(), which is
  // undefined on an empty string.
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

// Shows both times in full apart from the fraction, so a zero update time appears as the zero
// instant here and not as the dash used in the list.
std::string ProjectsRenderer::RenderShow(const Entry& e) const {
  std::string out = cliui::Header("Project", theme_);
  out += cliui::KeyValueBlock({{"Name:", e.Name, cliui::ValueAccent},
                               {"Path:", e.Dir, cliui::ValuePath},
                               {"Registered:", FormatProjectTime(e.RegisteredAt),
                                cliui::ValueTimestamp},
                               {"Updated:", FormatProjectTime(e.UpdatedAt), cliui::ValueTimestamp}},
                              theme_);
  if (out.empty() || out.back() != '\n') out += "\n";
  return out;
}

// The JSON member was_update and the word chosen here come from the same flag, so both forms
// agree.
std::string ProjectsRenderer::RenderAdded(const Entry& e, bool was_update) const {
  const std::string message =
      std::string(was_update ? "updated" : "registered") + " " + theme_.Accent.Render(e.Name);
  return cliui::StatusLine("ok", message, "(" + e.Dir + ")", cliui::ValuePath, theme_) + "\n";
}

// An absent entry is shown as "info" and not as an error, matching the handler's successful exit.
std::string ProjectsRenderer::RenderRemoved(const std::string& name_or_dir, bool not_found) const {
  if (!not_found)
    return cliui::StatusLine("ok",
                             "removed " + theme_.Accent.Render(name_or_dir) + " from registry", "",
                             cliui::ValuePlain, theme_) +
           "\n";
  return cliui::StatusLine("info",
                           theme_.Accent.Render(name_or_dir) + " " +
                               theme_.Muted.Render("not found in registry (nothing to remove)"),
                           "", cliui::ValuePlain, theme_) +
         "\n";
}

// A null `pretty` selects the plain form. Three helpers hide that choice, so the sentences below
// are written once for both forms.
std::string RenderPrune(const std::vector<std::string>& removed, bool dry_run,
                        const term::Theme* pretty) {
  // Kinds other than "ok" and "warn" fall back to the info marker in the plain form.
  auto marker = [&](std::string_view kind) -> std::string {
    if (pretty != nullptr) return pretty->Marker(kind);
    const term::MarkerSet& m = term::ASCIIMarkers();
    return kind == "ok" ? m.OK : kind == "warn" ? m.Warn : m.Info;
  };
  auto count = [&](size_t n) {
    std::string s = std::to_string(n);
    return pretty != nullptr ? pretty->Bold.Render(s) : s;
  };
  auto dir = [&](const std::string& d) { return pretty != nullptr ? pretty->Faint.Render(d) : d; };
  std::string out;
  if (!dry_run) {
    if (removed.empty()) return marker("ok") + " registry clean - no orphans found\n";
    return fmt::format("{} pruned {} orphaned {}\n", marker("ok"), count(removed.size()),
                       PluralEntry(removed.size()));
  }
  if (removed.empty()) return marker("info") + " dry-run: registry clean - no orphans found\n";
  // Two candidates give "dry-run: would prune 2 orphaned entries:" after the marker, then one
  // indented line per directory and the hint to use --yes.
  out = fmt::format("{} dry-run: would prune {} orphaned {}:\n", marker("info"),
                    count(removed.size()), PluralEntry(removed.size()));
  for (const std::string& d : removed) out += "  " + dir(d) + "\n";
  out += marker("warn") + " re-run with --yes to execute\n";
  return out;
}

// The parent has no Run of its own and only groups the subcommands.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("projects", "Manage the global ZV project registry");
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->AddCommand(NewListCmd());
  cmd->AddCommand(NewAddCmd());
  cmd->AddCommand(NewRemoveCmd());
  cmd->AddCommand(NewShowCmd());
  cmd->AddCommand(NewPruneCmd());
  help::ConfigureHelp(
      cmd.get(),
      Spec("The project registry (~/.zolvane/projects.json) tracks every directory that `zv new` "
           "or `zv init` has bootstrapped. Use these subcommands to inspect and maintain the "
           "registry.",
           {"zv projects list", "zv projects list --json", "zv projects add ./myproj",
            "zv projects remove myproj"},
           "", std::vector<help::ExitCode>{}));
  return cmd;
}

}  // namespace zv::projectscmd
