// The frame the asset groups (skills, agents, slash commands) share: the five
// generic asset commands (list, search, show, install, remove), built once
// per group over that group's service (kits/kitassets) and wording. The service
// does the work; these commands parse, call it once, and render its result
// or its failure with the exit code its sentinel names.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/renderer.h"
#include "kits/kitassets/kitassets.h"
#include "commands/assetframe/views.h"

namespace zv::assetframe {

// One command execution: the normalised flags and the renderer.
struct AssetRun {
  // Not owned; it points at the command being run, so an AssetRun must not outlive that call.
  cmdtree::Command* cmd = nullptr;
  flags::UniversalFlags uf;
  // Sole owner of the renderer, which makes AssetRun movable but not copyable.
  std::unique_ptr<render::Renderer> rdr;
  // The failure as a command error (its own code when it already is one),
  // the JSON envelope written here under --json.
  Error Fail(const Error& err);
  // Needs rdr to be set, so use it on a run that came from NewAssetRun, not on a default-built
  // one.
  Error Render(const render::ViewModel& vm) { return rdr->Render(vm); }
};
// Call it inside the Run handler, not while the command is being built: it reads the flags and
// output streams of the command as they stand at that moment.
AssetRun NewAssetRun(cmdtree::Command& cmd);

// The help every builder stores: its details, examples and effects, and
// exit rows where given.
void ConfigureAssetHelp(cmdtree::Command& cmd, std::string details,
                        std::vector<std::string> examples, std::string effects,
                        std::optional<std::vector<help::ExitCode>> exits);

// The --tag values, each also split at commas, blanks dropped.
std::vector<std::string> SplitTags(const std::vector<std::string>& values);

// The search step: the trimmed query, "search: query is required" (exit 2)
// when empty, else the service's hits.
template <typename T>
Result<std::vector<T>> SearchItems(kitassets::Searcher<T>& service, const ctx::Context& ctx,
                                   std::string_view query) {
  // Trimmed here as well as in the search command, so the empty check holds for any caller.
  const std::string q(strutil::TrimSpace(query));
  // Refused before the service is called, so a blank query never turns into a search that matches
  // everything.
  if (q.empty()) return kitassets::CommandError(2, Error::New("search: query is required"));
  auto hits = service.Search(ctx, q);
  // The exit code is attached here, so AssetRun::Fail finds it and passes the error on without a
  // second wrapping.
  if (!hits.ok()) return kitassets::CommandError(kitassets::ExitCodeForError(hits.error()), hits.error());
  return hits;
}

// Builds the list command: the flags become a Filter, the service applies it, and AssetSliceVM
// draws the items as a table or as JSON. T must offer what that view uses, namely JSONValue and
// either AssetRow or Ref.
template <typename T>
std::unique_ptr<cmdtree::Command> BuildListCmd(std::shared_ptr<kitassets::Lister<T>> service,
                                               const kitassets::CommandSpec& spec) {
  auto cmd = std::make_unique<cmdtree::Command>("list",
                                                fmt::format("List installed {}", spec.AssetPlural));
  // These strings are built now and copied into the handler, because spec is only a reference and
  // may be gone by the time the command runs.
  const std::string empty = fmt::format("No {} installed.", spec.AssetPlural);
  const std::string key = spec.JSONKey;
  cmd->Run = [service, empty, key](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    AssetRun run = NewAssetRun(c);
    kitassets::Filter filter;
    // A flag that can't be read counts as not given, so the filter stays empty instead of failing
    // the command.
    filter.Kit = c.Flags().GetString("kit").value_or("");
    // Repeated and comma-separated tags end up in one flat list: --tag a,b --tag c gives a, b, c.
    // Whether an item must carry all of them is up to the service.
    filter.Tags = SplitTags(c.Flags().GetStringArray("tag").value_or(std::vector<std::string>{}));
    auto items = service->List(c.Context(), filter);
    if (!items.ok()) return run.Fail(items.error());
    // An empty list is a success: the view shows the empty message, or an empty array under the
    // key in JSON.
    return run.Render(AssetSliceVM<T>(std::move(*items), empty, key));
  };
  ConfigureAssetHelp(
      *cmd,
      fmt::format("Enumerate {} installed on this machine, optionally filtered by kit or tag.",
                  spec.AssetPlural),
      {fmt::format("zv {} list", spec.AssetPlural),
       fmt::format("zv {} list --kit torvik", spec.AssetPlural),
       fmt::format("zv {} list --json", spec.AssetPlural)},
      fmt::format("Read-only. Scans local installed {}.", spec.AssetPlural), std::nullopt);
  flags::RegisterUniversal(*cmd);
  // The names kit and tag must match those the handler reads above; with a mismatch its fallbacks
  // would quietly drop the filter.
  cmd->Flags().String("kit", "", "", "Filter by kit name");
  cmd->Flags().StringArray("tag", "", {}, "Filter by tag (repeatable)");
  return cmd;
}

// Builds the search command, which shares its result view with list and differs in the query step
// and the empty message.
template <typename T>
std::unique_ptr<cmdtree::Command> BuildSearchCmd(std::shared_ptr<kitassets::Searcher<T>> service,
                                                 const kitassets::CommandSpec& spec) {
  auto cmd = std::make_unique<cmdtree::Command>("search <query>",
                                                fmt::format("Search {}", spec.AssetPlural));
  // Counts arguments but not their content: a single blank argument gets past this check and is
  // refused with exit 2 in SearchItems.
  cmd->Args = cmdtree::MinimumNArgs(1);
  const std::string plural = spec.AssetPlural, key = spec.JSONKey;
  cmd->Run = [service, plural, key](cmdtree::Command& c,
                                    const std::vector<std::string>& args) -> Error {
    AssetRun run = NewAssetRun(c);
    // All arguments form one query, so search foo bar looks for "foo bar" without shell quotes. It
    // is trimmed here too because the empty message below quotes it.
    const std::string query(strutil::TrimSpace(strutil::Join(args, " ")));
    auto hits = SearchItems<T>(*service, c.Context(), query);
    if (!hits.ok()) return run.Fail(hits.error());
    return run.Render(AssetSliceVM<T>(
        std::move(*hits), fmt::format("No {} match {}.", plural, strutil::Quote(query)), key));
  };
  ConfigureAssetHelp(
      *cmd,
      fmt::format("Search available {} across configured kits by name, description, and tags.",
                  spec.AssetPlural),
      {fmt::format("zv {} search {}", spec.AssetPlural, spec.SearchTerm),
       fmt::format("zv {} search {} --json", spec.AssetPlural, spec.SearchTerm)},
      fmt::format("Read-only. Searches available {} catalogs.", spec.AssetPlural), std::nullopt);
  flags::RegisterUniversal(*cmd);
  return cmd;
}

// Builds the show command. T must offer JSONValue and DetailLines, which DetailVM calls for JSON
// and for text output.
template <typename T>
std::unique_ptr<cmdtree::Command> BuildShowCmd(std::shared_ptr<kitassets::Shower<T>> service,
                                               const kitassets::CommandSpec& spec) {
  auto cmd = std::make_unique<cmdtree::Command>(fmt::format("show <kit>/<{}>", spec.AssetSingular),
                                                fmt::format("Show {} details", spec.AssetSingular));
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [service](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    AssetRun run = NewAssetRun(c);
    auto ref = kitassets::ParseRef(args[0]);
    // A malformed reference ends the run here, before the service is asked for anything.
    if (!ref.ok()) return run.Fail(ref.error());
    auto item = service->Show(c.Context(), *ref);
    if (!item.ok()) return run.Fail(item.error());
    return run.Render(DetailVM<T>(std::move(*item)));
  };
  ConfigureAssetHelp(
      *cmd,
      fmt::format("Print metadata, version, description, and requirements for a single {}.",
                  spec.AssetSingular),
      {fmt::format("zv {} show {}", spec.AssetPlural, spec.ExampleRef),
       fmt::format("zv {} show {} --json", spec.AssetPlural, spec.ExampleRef)},
      fmt::format("Read-only. Reads metadata for the specified {}.", spec.AssetSingular),
      std::vector<help::ExitCode>{{0, "success"},
                                  {1, "command failure"},
                                  {2, "invalid flags or arguments"},
                                  {5, spec.AssetSingular + " not found"}});
  flags::RegisterUniversal(*cmd);
  return cmd;
}

// Builds the install command. Unlike show, it renders the service's report on the copy, not the
// asset itself.
template <typename T>
std::unique_ptr<cmdtree::Command> BuildInstallCmd(std::shared_ptr<kitassets::Installer<T>> service,
                                                  const kitassets::CommandSpec& spec) {
  auto cmd = std::make_unique<cmdtree::Command>(
      fmt::format("install <kit>/<{}>", spec.AssetSingular),
      fmt::format("Install {} {}", spec.AssetArticle, spec.AssetSingular));
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [service](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    AssetRun run = NewAssetRun(c);
    auto ref = kitassets::ParseRef(args[0]);
    if (!ref.ok()) return run.Fail(ref.error());
    kitassets::InstallOptions opts;
    // Falls back to false when the flag can't be read, so an existing install is overwritten only
    // on an explicit --force.
    opts.Force = c.Flags().GetBool("force").value_or(false);
    // Yes is one of the universal flags, so it is taken from the normalised set, while force
    // belongs to this command and is read directly.
    opts.Yes = run.uf.Yes;
    auto installed = service->Install(c.Context(), *ref, opts);
    if (!installed.ok()) return run.Fail(installed.error());
    // The service returns a pair, of which only the second half, the install report, is shown. The
    // reference printed is the one parsed from the argument.
    return run.Render(InstallResultVM(*ref, installed->second));
  };
  ConfigureAssetHelp(
      *cmd,
      fmt::format("Resolve {} {} by <kit>/<{}> and install it into the local environment.",
                  spec.AssetArticle, spec.AssetSingular, spec.AssetSingular),
      {fmt::format("zv {} install {}", spec.AssetPlural, spec.ExampleRef),
       fmt::format("zv {} install {} --force", spec.AssetPlural, spec.ExampleRef)},
      fmt::format("Writes {} files to the local installation directory.", spec.AssetSingular),
      std::vector<help::ExitCode>{{0, "success"},
                                  {1, "command failure"},
                                  {2, "invalid flags or arguments"},
                                  {5, spec.AssetSingular + " not found"},
                                  {6, "already installed (re-run with --force)"}});
  flags::RegisterUniversal(*cmd);
  // Registered under the same name the handler reads; otherwise --force would have no effect
  // there.
  cmd->Flags().Bool("force", "", false, "Overwrite existing install");
  return cmd;
}

// Not a template, since removal needs no asset type: one definition serves every asset group.
std::unique_ptr<cmdtree::Command> BuildRemoveCmd(std::shared_ptr<kitassets::Remover> service,
                                                 const kitassets::CommandSpec& spec);

}  // namespace zv::assetframe
