// `secrets import-env <path>`: a dotenv file, or every dotenv file of a
// project directory as one plan, into the store. The output holds counts,
// keys, file names, line numbers and reasons; never a value.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/dotenvimport.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

using secrets::EscapeDisplayText;

// Opens the file, then the store, and lets ImportEnv read one into the other. The report is built
// from counts, keys and reasons in the result, so no secret value reaches the output code.
Error RunFileImport(Command& cmd, render::Renderer& r, const flags::UniversalFlags& uf, const std::string& path,
                    bool force, bool no_hint) {
  auto fail = [&](const Error& e) { return Emit(r, uf, e); };
  // O_CLOEXEC keeps the descriptor from passing to a process started later, such as the background
  // push after a successful import.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Opening comes before the store, so an unreadable path is reported as a bad argument with exit
  // code 2 even when the backend is also unavailable.
  if (fd < 0)
    return fail(CommandError(Errorf("secrets import-env: open {}: {}", path,
                                    fsutil::NewPathError("open", path, fsutil::Errno(errno))),
                             2));
  fsutil::File file(fd, path);
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets import-env: {}", store.error()), 5));
  auto res = secrets::ImportEnv(cmd.Context(), *store->store, file, "cli", force, false, no_hint);
  if (!res.ok()) {
    // An oversized file is the caller's to fix, so it exits 2 and names the path; other import
    // failures count as backend or index trouble and exit 5.
    if (errors::Is(res.error(), secrets::ErrImportTooLarge()))
      return fail(CommandError(Errorf("secrets import-env: {}: {}", path, res.error()), 2));
    return fail(CommandError(Errorf("secrets import-env: {}", res.error()), 5));
  }
  secrets::SetUpHomeNamespaces(cmd.Context());  // the store's maker sets the home up
  // Counts come from the full result, not from details, so they are right without --verbose too:
  // twelve skipped keys are reported as skipped 12 even though no row explains them.
  int imported = static_cast<int>(res->Imported.size());
  int skipped = static_cast<int>(res->Skipped.size());
  std::vector<secrets::ImportSkip> details;
  if (uf.Verbose) details = res->Skipped;

  json::Object d;
  d.Set("path", path);
  d.Set("imported", imported);
  d.Set("skipped", skipped);
  if (!details.empty()) {
    json::Array list;
    for (const auto& s : details) {
      json::Object row;
      if (s.Line != 0) row.Set("line", s.Line);
      row.Set("key", s.Key);
      row.Set("reason", s.Reason);
      list.emplace_back(std::move(row));
    }
    d.Set("details", json::Value(std::move(list)));
  }
  // The lambda captures by copy, so the text form owns its path, counts and details and does not
  // depend on the JSON object, which has been moved into the view model.
  TextVM vm("secrets.import-env", json::Value(std::move(d)), [=](const term::Theme* t) {
    std::string out = fmt::format("{} {}: imported {}, skipped {}\n", MarkerOf(t, "ok"),
                                  Styled(t, &term::Theme::Path, path), imported, skipped);
    for (const auto& s : details) {
      if (t)
        out += fmt::format("  {} {} ({}): {}\n", MarkerOf(t, "warn"), Styled(t, &term::Theme::Value, s.Key),
                           s.Line == 0 ? std::string("-") : fmt::format("line {}", s.Line), s.Reason);
      else
        out += fmt::format("  {} line {}: {}\n", s.Key, s.Line, s.Reason);
    }
    return out;
  });
  // With nothing imported the store is unchanged, so there is nothing to push and the result is
  // only rendered.
  if (imported > 0) return RenderThenPush(cmd, r, vm);
  return r.Render(vm);
}

// Builds the text report for a directory. The summary is pushed first without condition, so
// lines[0] exists even for an empty plan, and the caller relies on that. File names, project names
// and reasons are escaped because they can come from the directory being read and end up on a
// terminal.
std::vector<std::string> ProjectLines(const secrets::ProjectImport& p, int imported, int replaced, int skipped) {
  std::vector<std::string> lines;
  // The dry-run wording is conditional so that a preview cannot be mistaken for a finished import:
  // "would import 3, replace 1, skip 2" against "imported 3, replaced 1, skipped 2".
  lines.push_back(EscapeDisplayText(p.Root) + ": " +
                  (p.DryRun ? fmt::format("dry run: would import {}, replace {}, skip {}", imported, replaced, skipped)
                            : fmt::format("imported {}, replaced {}, skipped {}", imported, replaced, skipped)));
  if (p.Files.empty()) lines.push_back("  (no importable dotenv files found)");
  for (const auto& f : p.Files) {
    std::string line = fmt::format("  file {} ({} keys)", EscapeDisplayText(f.RelPath), f.Keys);
    // Tags are collected first so that the brackets appear only when there is something in them,
    // for instance " [project api, environment production]", or only one of the two.
    std::vector<std::string> tags;
    if (!f.Project.empty()) tags.push_back("project " + EscapeDisplayText(f.Project));
    if (!f.Environment.empty()) tags.push_back("environment " + EscapeDisplayText(f.Environment));
    if (!tags.empty()) line += " [" + strutil::Join(tags, ", ") + "]";
    lines.push_back(line);
  }
  for (const auto& i : p.Ignored)
    lines.push_back(fmt::format("  ignored {}: {}", EscapeDisplayText(i.RelPath), EscapeDisplayText(i.Reason)));
  for (const auto& it : p.Items) {
    // A line below 1 means the item belongs to the file as a whole, so only the name is shown;
    // otherwise the place reads like .env:12.
    std::string where = it.Line < 1 ? EscapeDisplayText(it.File) : fmt::format("{}:{}", EscapeDisplayText(it.File), it.Line);
    // The action is padded to seven characters, the length of "replace", so "import" gets one
    // extra space and the refs line up. An item without a ref shows "-" to keep its column filled.
    std::string line = fmt::format("  {:<7} {} ({})", it.Action, it.Ref.empty() ? "-" : EscapeDisplayText(it.Ref), where);
    if (!it.Reason.empty()) line += ": " + EscapeDisplayText(it.Reason);
    lines.push_back(line);
  }
  return lines;
}

// The JSON counterpart of ProjectLines. The counts are passed in rather than computed again, so
// both forms give the same numbers. Names are left unescaped, since escaping here is a matter for
// display.
json::Value ProjectJSON(const secrets::ProjectImport& p, int imported, int replaced, int skipped) {
  json::Array files, ignored, items;
  for (const auto& f : p.Files) {
    json::Object o;
    o.Set("path", f.RelPath);
    if (!f.Environment.empty()) o.Set("environment", f.Environment);
    if (!f.Project.empty()) o.Set("project", f.Project);
    o.Set("keys", f.Keys);
    files.emplace_back(std::move(o));
  }
  for (const auto& i : p.Ignored) ignored.emplace_back(json::Object{{"path", i.RelPath}, {"reason", i.Reason}});
  for (const auto& it : p.Items) {
    // Ref, file and action are set for each item, even when empty; line and reason are left out
    // when there is nothing to say.
    json::Object o;
    o.Set("ref", it.Ref);
    o.Set("file", it.File);
    if (it.Line != 0) o.Set("line", it.Line);
    o.Set("action", it.Action);
    if (!it.Reason.empty()) o.Set("reason", it.Reason);
    items.emplace_back(std::move(o));
  }
  // The three arrays are present even when empty. The dryRun key matters to a consumer because the
  // counts have the same names for a preview and for a real import.
  json::Object d;
  d.Set("root", p.Root);
  d.Set("dryRun", p.DryRun);
  d.Set("imported", imported);
  d.Set("replaced", replaced);
  d.Set("skipped", skipped);
  d.Set("files", json::Value(std::move(files)));
  d.Set("ignored", json::Value(std::move(ignored)));
  d.Set("items", json::Value(std::move(items)));
  return json::Value(std::move(d));
}

// Validates the project name, runs the import or preview as one plan, and then reports the whole
// plan. The same code serves both cases; dry_run changes only what is stored, the home setup and
// the push.
Error RunImportEnvProject(Command& cmd, render::Renderer& r, const flags::UniversalFlags& uf, const std::string& root,
                          const std::string& creator, bool force, bool dry_run, const std::string& project,
                          bool no_hint) {
  auto fail = [&](const Error& e) { return Emit(r, uf, e); };
  // Checked before the store is opened, so a bad name costs nothing. An empty name is valid and
  // means that each file's directory supplies the project.
  if (!project.empty())
    if (Error e = secrets::ValidateProjectName(project))
      return fail(CommandError(Errorf("secrets import-env: --project: {}", e), 2));
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets import-env: {}", store.error()), 5));
  auto res =
      secrets::ImportDotenvProject(cmd.Context(), *store->store, root, creator, force, dry_run, project, no_hint);
  if (!res.ok()) return fail(CommandError(Errorf("secrets import-env: {}", res.error()), 2));
  // A preview must leave no trace, so the home setup is skipped along with the storing.
  if (!dry_run) secrets::SetUpHomeNamespaces(cmd.Context());
  // Tallied from the items' actions. Whatever is neither "import" nor "replace" counts as skipped,
  // so the three numbers add up to the number of items: two imports, one replace and one conflict
  // give 2, 1 and 1.
  int imported = 0, replaced = 0, skipped = 0;
  for (const auto& it : res->Items) {
    if (it.Action == "import")
      ++imported;
    else if (it.Action == "replace")
      ++replaced;
    else
      ++skipped;
  }
  // Built once, before the view model; the lambda keeps its own copy and adds only the marker, so
  // the wording is the same with and without a theme.
  std::vector<std::string> lines = ProjectLines(*res, imported, replaced, skipped);
  TextVM vm("secrets.import-env.project", ProjectJSON(*res, imported, replaced, skipped),
            [lines](const term::Theme* t) {
              std::string out = MarkerOf(t, "ok") + " " + lines[0] + "\n";
              for (size_t i = 1; i < lines.size(); ++i) out += lines[i] + "\n";
              return out;
            });
  // A dry run stored nothing, so it must not start a push.
  if (dry_run) return r.Render(vm);
  return RenderThenPush(cmd, r, vm);
}

// Reads the flags once and sends the path to one of two importers, depending on whether it is a
// directory.
Error RunImportEnv(Command& cmd, const std::string& path) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  bool force = cmd.Flags().GetBool("force").value_or(false);
  bool dry_run = cmd.Flags().GetBool("dry-run").value_or(false);
  bool no_hint = cmd.Flags().GetBool("no-hint").value_or(false);
  std::string project = cmd.Flags().GetString("project").value_or("");
  // A path that cannot be examined is refused as a bad argument before either importer runs or the
  // store is opened.
  auto info = fsutil::Stat(path);
  if (!info.ok()) return fail(CommandError(Errorf("secrets import-env: open {}: {}", path, info.error()), 2));
  if (info->IsDir()) return RunImportEnvProject(cmd, *r, uf, path, "cli", force, dry_run, project, no_hint);
  // Refused instead of ignored: a file import has no preview, so dropping --dry-run silently would
  // store values the operator only wanted to look at, and dropping --project would lose the name
  // without a word.
  if (dry_run || !project.empty())
    return fail(CommandError(
        Error::New(fmt::format("secrets import-env: --dry-run and --project apply to a directory; {} is a file", path)),
        2));
  return RunFileImport(cmd, *r, uf, path, force, no_hint);
}

}  // namespace

std::unique_ptr<Command> NewImportEnvCmd() {
  auto cmd = NewLeaf("import-env <path>", "Bulk-import secrets from a dotenv file or a project directory");
  // RunImportEnv gets a[0] without a length check, so exactly one argument is required here.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& a) { return RunImportEnv(c, a[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Given a file, parses it as a minimal dotenv file (KEY=value lines, double- or single-quoted values, \"#\" "
        "comment lines, blank lines) of at most 1 MiB and stores one secret per key. Values are never printed, "
        "logged or put in --json output: only counts and, with --verbose, a reason per skipped line. Without "
        "--force a key that already has a stored value is skipped; with --force it is overwritten.\n\nGiven a "
        "directory, finds the .env and .env.* files up to three levels down, in path order, and imports them as one "
        "plan. Example, template and backup files, dotenv-vault files, symbolic links, and hidden and dependency "
        "directories are skipped and listed. A key defined in more than one file is a conflict that is skipped "
        "everywhere, with every place named. A replace keeps an environment or project set with `zv secrets "
        "annotate`. The whole plan is printed; --dry-run prints it without storing. Each imported key records its "
        "file as its source, the environment from the file name (.env.production gives production) and the "
        "directory as its project (--project names the project instead); directory and file names are stored as "
        "text only.";
    h.Examples = {"zv secrets import-env ${PATH}                    # skip keys that already exist",
                  "zv secrets import-env ${PATH} --force             # overwrite existing keys too",
                  "zv secrets import-env ${PATH} --verbose --json    # machine-readable per-line detail",
                  "zv secrets import-env ${DIR} --dry-run           # preview a project directory import"};
    h.Effects =
        "Writes one value per imported key to the active backend and each key's metadata (with its value hint "
        "unless --no-hint) to ~/.zolvane/secrets/index.json; <path> and every file under it are never modified; "
        "--dry-run writes nothing. With sync on, a background `zv secrets sync now` push starts without being "
        "waited for, switched off by --no-push or ZOLVANE_SECRETS_AUTO_PUSH=0; the file backend is never pushed in "
        "the background.";
    h.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags or arguments, an unreadable path, a file over the 1 MiB import limit, or a directory with "
            "too many dotenv files"},
        {5, "backend or index failure"}};
    // RunImportEnv looks these flags up by name, with false or empty as the fallback, so the names
    // here and there have to change together.
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterNoPushFlag(c);
    c.Flags().Bool("force", "", false, "Overwrite keys that already have a stored value");
    c.Flags().Bool("dry-run", "", false, "Directory import: print the plan without storing anything");
    c.Flags().Bool("no-hint", "", false, "Record no value hint for any imported key");
    // The empty default is what tells the importer to use each file's directory, and it is also
    // how RunImportEnv notices that the flag was given along with a plain file.
    c.Flags().String("project", "", "",
                     "Directory import: record this project for every key instead of each file's directory");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

}  // namespace zv::secretscmd
