// `zv skills migrate`: the skills that kit installs wrote into a scope's
// native skills roots, outside the store, adopted into the store as they
// are on disk (skillstore::MigrateLegacySkills). The command parses the
// scope, checks the store is on for an apply, takes the kit lifecycle lock
// and runs the store's recovery first, so a transaction an earlier run left
// open is settled before the plan is made; then it renders the one report
// every store-backed skill transition ends in ("skills.migrate").
#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/report.h"
#include "commands/skillscmd/vendra_run.h"
#include "install/skillstore/migrate.h"
#include "install/skillstore/mode.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/digest/sha256.h"

namespace zv::skillscmd {

namespace {

using cmdtree::Command;

struct MigrateFlags {
  std::string Scope;
  bool DryRun = false;
};

skilltransition::VendraPlanTarget TargetOf(const skillstore::SkillMigrationItem& item,
                                           std::string action) {
  skilltransition::VendraPlanTarget t;
  t.Runtime = item.Runtime;
  t.Root = item.Root;
  t.Alias = item.Alias;
  t.Action = std::move(action);
  t.ProjectionDigest = item.Digest;
  return t;
}

// The migration's report as the shared transition record: each adopted
// skill an "adopt" target, each one already in the store "unchanged", each
// skipped one a warning naming why. The plan digest covers what an apply
// would adopt, so a dry run and the apply after it can be compared.
skilltransition::VendraPlanData PlanDataOf(const skillstore::SkillMigrationReport& rep,
                                           bool applied) {
  skilltransition::VendraPlanData d;
  d.Operation = "migrate";
  d.Scope = rep.Scope;
  d.DryRun = rep.DryRun;
  d.Applied = applied;
  d.Changed = !rep.Changes.empty();
  std::string planned;
  for (const skillstore::SkillMigrationItem& c : rep.Changes) {
    d.Targets.push_back(TargetOf(c, "adopt"));
    planned += c.Runtime + '\0' + c.Root + '\0' + c.Alias + '\0' + c.Digest + '\n';
  }
  for (const skillstore::SkillMigrationItem& u : rep.Unchanged)
    d.Targets.push_back(TargetOf(u, "unchanged"));
  for (const skillstore::SkillMigrationItem& s : rep.Skipped)
    d.Warnings.push_back(fmt::format("{} skill {} of kit {} stays where it is: {}", s.Runtime,
                                     s.Alias, s.Kit, s.Reason));
  d.Warnings = skilltransition::Compact(d.Warnings);
  d.PlanDigest = "sha256:" + digest::Sha256Hex(planned);
  return d;
}

Result<skilltransition::VendraPlanData> RunMigrate(const ctx::Context& ctx, const MigrateFlags& f) {
  ZV_TRY_STATUS(skilltransition::CheckScope(f.Scope));
  const bool global = f.Scope == skilltransition::kScopeGlobal;
  ZV_ASSIGN_OR_RETURN(skilltransition::VendraEnv env, skilltransition::NewVendraEnv());
  const ctx::Context sctx =
      skillstore::WithOperationScope(ctx, global, global ? "" : env.projectDir);
  skillstore::MigrateOptions o;
  o.Home = env.home;
  o.ProjectDir = env.projectDir;
  o.Scope = f.Scope;
  o.DryRun = f.DryRun;
  o.Root = [scope = f.Scope, project = env.projectDir](const std::string& runtime) {
    return skilltransition::SkillsRoot(runtime, scope, project);
  };
  if (f.DryRun) {
    ZV_ASSIGN_OR_RETURN(skillstore::SkillMigrationReport rep,
                        skillstore::MigrateLegacySkills(sctx, o));
    return PlanDataOf(rep, false);
  }
  ZV_TRY_STATUS(skilltransition::RequireSkillStore(sctx));
  ZV_ASSIGN_OR_RETURN(skilltransition::HeldVendraLock lock,
                      skilltransition::AcquireVendraLock(sctx, env.home));
  struct Release {
    skilltransition::HeldVendraLock& Held;
    ~Release() {
      if (Held.release) Held.release();
    }
  } release{lock};
  auto recovered = skilltransition::RecoverVendraStore(lock.ctx, env.home, env.projectDir);
  if (!recovered.ok()) return recovered.error();
  ZV_ASSIGN_OR_RETURN(skillstore::SkillMigrationReport rep,
                      skillstore::MigrateLegacySkills(lock.ctx, o));
  return PlanDataOf(rep, !rep.TxID.empty());
}

}  // namespace

std::unique_ptr<Command> NewSkillMigrateCmd() {
  auto cmd = std::make_unique<Command>("migrate",
                                       "Move legacy kit skill installs into the skill store");
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details =
      "Adopts the skills that kit installs wrote into the scope's native skills roots (Claude "
      "Code and Codex) into the content-addressed skill store of ZOLVANE_HOME, owned by their "
      "kit. It never rewrites, moves or removes a skill file: a skill is recorded as it is on "
      "disk, one that cannot be read as a skill folder or is gone stays a legacy install and is "
      "named with its reason, and one already recorded with the same content is unchanged. "
      "--scope project (the default) takes the kit installs of this directory's project, --scope "
      "global those of the home. --dry-run prints the plan and writes nothing; without it the "
      "plan is applied. This is also the repair that `zv update` names when it could not record "
      "refreshed skills again.";
  spec.Examples = {"zv skills migrate --scope project --dry-run",
                   "zv skills migrate --scope global",
                   "zv skills migrate --scope project --json"};
  spec.Effects =
      "Applies without prompting; --dry-run reads only. Writes the adopted skill trees into the "
      "skill store under ZOLVANE_HOME and its owner record (state/skill-store-owners.json) in one "
      "journaled transaction under the kit lifecycle lock, after settling any store transaction "
      "an earlier run left open. Needs the skill store on for the scope (after `zv update "
      "--ssot`, or ZOLVANE_SKILL_STORE=1 or features.skill_store: true).";
  spec.ExitCodes = {{0, "success, or nothing to move"},
                    {1, "command failure, or recovery required"},
                    {2, "the skill store disabled for the scope, or invalid flags"},
                    {4, "another Zolvane operation holds the kit lifecycle lock"},
                    {7, "a link in a skills root"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  auto f = std::make_shared<MigrateFlags>();
  cmd->Flags().StringVar(&f->Scope, "scope", "", std::string(skilltransition::kScopeProject),
                         "Scope whose kit installs move: project (default) or global");
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", "", false, "Print the plan and write nothing");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [f](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto data = RunMigrate(c.Context(), *f);
    if (!data.ok()) return run.Fail(data.error());
    for (const std::string& w : data->Warnings) run.Warn(w);
    return run.rdr->Render(VendraPlanVM(*data));
  };
  return cmd;
}

}  // namespace zv::skillscmd
