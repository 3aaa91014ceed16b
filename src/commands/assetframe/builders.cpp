/*
 * Prepares, fails and documents a run of an asset command, and builds the remove command, where
 * the asset's type plays no part. A Run handler starts with NewAssetRun, then ends in Fail for an
 * error or Render for a result view, both through the renderer made at the start. The remove
 * command follows that path: parse the reference, call the service once, render what it returns.
 */
#include "commands/assetframe/builders.h"

#include "base/io/writer.h"

namespace zv::assetframe {

AssetRun NewAssetRun(cmdtree::Command& cmd) {
  AssetRun run;
  run.cmd = &cmd;
  run.uf = flags::FromCmd(cmd).Normalize();
  run.rdr =
      render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), run.uf);
  return run;
}

// An error that carries its own exit code passes through as it is; wrapping it again could replace
// a code chosen earlier, such as the 2 for an empty search query.
Error AssetRun::Fail(const Error& err) {
  if (cmd != nullptr) cmd->SilenceUsage = true;
  // The search step already made its command error; others get theirs here.
  Error out = err.Own().exit_code ? err : kitassets::CommandError(kitassets::ExitCodeForError(err), err);
  return render::EmitError(rdr.get(), uf.JSON, out);
}

void ConfigureAssetHelp(cmdtree::Command& cmd, std::string details,
                        std::vector<std::string> examples, std::string effects,
                        std::optional<std::vector<help::ExitCode>> exits) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects = std::move(effects);
  spec.ExitCodes = std::move(exits);
  help::ConfigureHelp(&cmd, std::move(spec));
}

std::vector<std::string> SplitTags(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values)
    for (const std::string& part : strutil::Split(v, ",")) {
      // Order and duplicates are kept: {"a, b", ",c"} gives a, b, c.
      std::string tag(strutil::TrimSpace(part));
      if (!tag.empty()) out.push_back(std::move(tag));
    }
  return out;
}

std::unique_ptr<cmdtree::Command> BuildRemoveCmd(std::shared_ptr<kitassets::Remover> service,
                                                 const kitassets::CommandSpec& spec) {
  auto cmd =
      std::make_unique<cmdtree::Command>(fmt::format("remove <kit>/<{}>", spec.AssetSingular),
                                         fmt::format("Remove an installed {}", spec.AssetSingular));
  cmd->Args = cmdtree::ExactArgs(1);
  // Copying the shared pointer into the handler keeps the service alive for as long as the command
  // exists.
  cmd->Run = [service](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    AssetRun run = NewAssetRun(c);
    auto ref = kitassets::ParseRef(args[0]);
    if (!ref.ok()) return run.Fail(ref.error());
    // An absent asset is expected as a successful result with NotInstalled set, which the view
    // words as nothing to remove, so it never reaches Fail.
    auto removed = service->Remove(c.Context(), *ref);
    if (!removed.ok()) return run.Fail(removed.error());
    return run.Render(RemoveResultVM(std::move(*removed)));
  };
  ConfigureAssetHelp(
      *cmd,
      fmt::format(
          "Delete an installed {} from the local environment. Idempotent: removing an absent "
          "{} exits 0.",
          spec.AssetSingular, spec.AssetSingular),
      {fmt::format("zv {} remove {}", spec.AssetPlural, spec.ExampleRef),
       fmt::format("zv {} remove {} --json", spec.AssetPlural, spec.ExampleRef)},
      fmt::format("Removes {} files from the local installation directory.", spec.AssetSingular),
      std::nullopt);
  flags::RegisterUniversal(*cmd);
  return cmd;
}

}  // namespace zv::assetframe
