/*
 * Creates a personal kit by writing one manifest that extends one kit version. The run builds the
 * manifest text, parses it again and resolves it against the foundation kits, so a kit that cannot
 * resolve is refused before anything is written. A dry run stops at that point; otherwise the file
 * is committed through the kit engine. Whether the name is free is asked twice, once early and
 * once more from the commit. The outcome travels as plain data to a view model, which renders it
 * as JSON or as one line of text.
 */
#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "core/personalkit/edit.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Filled only after the plan has resolved, and the same for a dry run and a real one apart from
// dryRun. The skills field counts the packages of the resolved plan.
struct KitInitData {
  bool dryRun = false;
  std::string personalKit, kit, version, path, manifest;
  int64_t skills = 0;
};

// The pretty form is the same line as the plain one and ignores the theme. The manifest text
// appears only in the JSON form.
class KitInitVM : public render::ViewModel {
 public:
  explicit KitInitVM(KitInitData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Object o{{"dryRun", d_.dryRun},   {"personalKit", d_.personalKit}, {"kit", d_.kit},
                   {"version", d_.version}, {"path", d_.path},               {"manifest", d_.manifest},
                   {"skills", d_.skills}};
    return render::WrapJSON("skills.kit.init", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    return fmt::format("{} {} extending {}@{} ({} skills): {}\n",
                       d_.dryRun ? "would create" : "created", d_.personalKit, d_.kit, d_.version,
                       d_.skills, d_.path);
  }

 private:
  KitInitData d_;
};

// Each failure returns at once, and nothing is written before the commit near the end. Errors of
// the manifest and of the resolve step go through MapKitError, those of the commit through
// ClassifyLifecycleError.
Result<KitInitData> InitKit(const KitEnv& env, const std::string& name, const std::string& extends,
                            const std::string& from, bool dryRun) {
  ZV_TRY_STATUS(personalkitengine::CheckKitName(name));
  ZV_ASSIGN_OR_RETURN(auto parsed, env.ParseExtends(extends));
  const auto& [kit, version] = parsed;
  // Asked only when something will be written, so a dry run also works while the skill store is
  // off.
  if (!dryRun) ZV_TRY_STATUS(personalkitengine::RequireKitStore(env.ctx));
  auto text = personalkit::InitManifest(name, kit, version);
  if (!text.ok()) return personalkitengine::MapKitError(text.error());
  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  // An early answer, before the foundations are loaded. It does not hold the name, which is why
  // the commit below asks again.
  ZV_TRY_STATUS(RefuseTakenKitName(root, name));
  // Resolves the text itself, not the values it was made from, so the manifest that is checked is
  // the one that gets written.
  personalkit::Parsed p = personalkit::Parse(*text);
  if (p.error) return personalkitengine::MapKitError(p.error);
  // Failures to load or resolve the foundations also tell the user which kits directory was
  // searched and where that choice came from.
  auto hinted = [&](const Error& e) {
    return personalkitengine::MapKitError(
        personalkitengine::WithInitHint(e, env.kitsDir, from, env.kitsDirDefault, kit, version));
  };
  auto f = env.LoadFoundations(env.kitsDir, p.manifest);
  if (!f.ok()) return hinted(f.error());
  auto plan = personalkit::Resolve(env.ctx, nullptr, *f->source, p.manifest,
                                   personalkitengine::OverridesFor(p.manifest));
  if (!plan.ok()) return hinted(plan.error());
  KitInitData d{
      dryRun,
      "local/" + name,
      kit,
      version,
      std::string(personalkitengine::kPersonalRootLabel) + "/" + name + "/personal-kit.yaml",
      *text,
      static_cast<int64_t>(plan->Packages.size())};
  // The dry run has passed the same name check and resolve step as a real run; only the store
  // check and the commit differ.
  if (dryRun) return d;
  skillstore::Change c;
  c.Path = "personal-kit.yaml";
  c.Content = *text;
  c.Perm = 0644;
  // The commit must find no file at this path, so an existing manifest is never replaced.
  c.ExpectAbsent = true;
  auto committed = personalkitengine::CommitKitFiles(
      env.ctx, name, pathx::Join({root, name}), {c},
      [&env](const std::string& m) { env.run->Warn(m); },
      [&] { return RefuseTakenKitName(root, name); });
  if (!committed.ok()) return skilltransition::ClassifyLifecycleError(committed.error());
  return d;
}

}  // namespace

Error RefuseTakenKitName(const std::string& root, const std::string& name) {
  // Lstat does not follow links, so a symbolic link at this path counts as taken even when its
  // target is gone.
  auto st = fsutil::Lstat(pathx::Join({root, name}));
  if (st.ok())
    return skilltransition::NewVendraError(
        6, "conflict",
        Errorf("{}/{} already exists; init never overwrites a personal kit",
               personalkitengine::kPersonalRootLabel, name));
  // Only a clear "does not exist" means the name is free. Any other failure, such as a denied
  // permission, is returned and stops the init.
  if (!fsutil::IsNotExist(st.error())) return st.error();
  return {};
}

std::unique_ptr<Command> NewKitInitCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("init <name> --extends <kit>[@<version>]",
                                       "Create a personal kit that extends one kit version");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flag values live in shared pointers, because the registrations hold raw pointers to them
  // and the Run closure reads them after this function has returned.
  auto kitsDir = std::make_shared<std::string>();
  auto extends = std::make_shared<std::string>();
  auto dryRun = std::make_shared<bool>(false);
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(extends.get(), "extends", "", "",
                         "Kit to extend as <kit>, <kit>@installed or <kit>@<version>");
  cmd->Flags().BoolVar(dryRun.get(), "dry-run", "", false, "Print the manifest; write nothing");
  help::HelpSpec spec;
  spec.Details =
      "Creates the personal kit local/<name> under ZOLVANE_HOME/kits/personal/<name> with a "
      "personal-kit.yaml that extends exactly one kit version and declares no overlay or fork. "
      "The kit version must resolve offline from the kits directory or the cached installed "
      "build. An existing directory of that name is refused, whatever it holds; nothing is "
      "overwritten. --extends <kit> picks the kit.yaml version the kits directory holds, else the "
      "one installed with `zv kit init <kit> --global`; <kit>@installed prefers the installed "
      "one; <kit>@<version> pins one exactly. Add overlays and forks by editing the manifest, "
      "then preview with `zv skills kit inspect <name>`.";
  spec.Examples = {"zv skills kit init mine --extends torvik --dry-run",
                   "zv skills kit init mine --extends torvik@installed",
                   "zv skills kit init mine --extends torvik@<version> --kits-dir ./kits --json"};
  spec.Effects =
      "With --dry-run, read-only. Otherwise, under the kit lifecycle lock and after store "
      "recovery, writes ZOLVANE_HOME/kits/personal/<name>/personal-kit.yaml in one journaled "
      "transaction that requires it to be absent. Never projects or applies. Requires the skill "
      "store on (after `zv update --ssot`, or ZOLVANE_SKILL_STORE=1 or features.skill_store: "
      "true).";
  spec.ExitCodes = KitChangingExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kitsDir, extends, dryRun](Command& c,
                                                const std::vector<std::string>& args) -> Error {
    // Declared first so that the scope and the environment last through the render; the previous
    // scope comes back when Run returns.
    KitRunFrame frame(c, *kitsDir, opener);
    KitEnv& env = frame.env;
    // Words for the hint only. The order has to match the one in NewKitEnv, flag first, then
    // variable, then default, or the hint would name the wrong source.
    const std::string from = !kitsDir->empty()                  ? "from --kits-dir"
                             : !env::Get("ZOLVANE_KITS_DIR").empty() ? "from ZOLVANE_KITS_DIR"
                                 : "the default; neither --kits-dir nor ZOLVANE_KITS_DIR is set";
    auto d = InitKit(env, args[0], *extends, from, *dryRun);
    if (!d.ok()) return env.Fail(d.error());
    return env.run->rdr->Render(KitInitVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd
