/*
 * Adds a new skill to a personal kit: it builds the file tree in memory, edits the manifest text,
 * proves that the kit still resolves with both, and then commits manifest and files together.
 * NewSkill does the work and fills a KitNewSkillData, which KitNewSkillVM renders. All checks come
 * before the commit, so a dry run goes through the same ones, apart from the store requirement,
 * and reports the same fields. What was checked early is checked again at commit time through
 * expected hashes, expected absence and a callback.
 */
#include <algorithm>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "core/personalkit/edit.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/scan.h"
#include "core/personalkit/source.h"
#include "install/skillstate/document.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// The report of a run. A dry run fills it just as a real one does, with dryRun as the sole
// difference; manifest holds the full new text of personal-kit.yaml, not a path.
struct KitNewSkillData {
  bool dryRun = false;
  std::string personalKit, identity, alias, dir, source;
  std::vector<std::string> files;
  std::string compositionDigest, exposure;
  std::vector<std::string> scripts;
  bool renamed = false;
  std::string manifest, next;
};

// Formerly `stringList`.
json::Value StringListValue(const std::vector<std::string>& list) {
  // An empty list becomes [] and not null, so readers of the JSON can iterate without a test.
  json::Array a;
  for (const std::string& s : list) a.push_back(s);
  return json::Value(std::move(a));
}

class KitNewSkillVM : public render::ViewModel {
 public:
  explicit KitNewSkillVM(KitNewSkillData d) : d_(std::move(d)) {}
  // Carries each field of the data, including source, compositionDigest, exposure, manifest and
  // the file names, which the text form leaves out or just counts. A new field has to be added
  // here by hand.
  Result<json::Value> ToJSON() const override {
    json::Object o{{"dryRun", d_.dryRun},
                   {"personalKit", d_.personalKit},
                   {"identity", d_.identity},
                   {"alias", d_.alias},
                   {"dir", d_.dir},
                   {"source", d_.source},
                   {"files", StringListValue(d_.files)},
                   {"compositionDigest", d_.compositionDigest},
                   {"exposure", d_.exposure},
                   {"scripts", StringListValue(d_.scripts)},
                   {"renamed", d_.renamed},
                   {"manifest", d_.manifest},
                   {"next", d_.next}};
    return render::WrapJSON("skills.kit.new-skill", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    std::string s = fmt::format("{} {} (alias {}) in {}, {} files: {}\n",
                                d_.dryRun ? "would create" : "created", d_.identity, d_.alias,
                                d_.personalKit, d_.files.size(), d_.dir);
    if (d_.renamed) s += fmt::format("SKILL.md name set to {}\n", d_.alias);
    if (!d_.scripts.empty()) s += fmt::format("scripts: {}\n", strutil::Join(d_.scripts, ", "));
    s += fmt::format("next: {}\n", d_.next);
    return s;
  }

 private:
  KitNewSkillData d_;
};

// Nothing may stand at the skill's folder, whatever it is.
Error RefuseExisting(const std::string& kitDir, const std::string& name, const std::string& dir) {
  // Lstat does not follow links, so even a link that points nowhere counts as existing and blocks
  // the new skill.
  auto st = fsutil::Lstat(pathx::Join({kitDir, dir}));
  if (st.ok())
    return skilltransition::NewVendraError(
        6, "conflict",
        Errorf("{}/{}/{} already exists; new-skill never overwrites a skill "
               "directory",
               personalkitengine::kPersonalRootLabel, name, dir));
  // Just "does not exist" means the place is free. A failure such as a denied permission is
  // returned, because it says nothing about what is there.
  if (!fsutil::IsNotExist(st.error())) return st.error();
  return {};
}

// Paths are relative to the kit's folder, which CommitKitFiles is given separately. The first two
// arguments are both strings, the old manifest and then the new one; swapping them would write the
// old text back and expect the new text's hash.
std::vector<skillstore::Change> NewSkillChanges(const std::string& rawManifest,
                                                const std::string& manifest,
                                                const std::string& dir,
                                                const skilloverlay::Tree& tree) {
  std::vector<skillstore::Change> out;
  skillstore::Change m;
  m.Path = "personal-kit.yaml";
  m.Content = manifest;
  m.Perm = 0644;
  // Hash of the bytes the edit started from, so a manifest changed in the meantime is not
  // overwritten with text based on the older one.
  m.ExpectSha256 = skillstate::SHA256Hex(rawManifest);
  out.push_back(std::move(m));
  for (const skilltree::Entry& e : tree.entries()) {
    skillstore::Change c;
    c.Path = dir + "/" + e.Path;
    // The path comes from this tree's own entries, so the lookup has data to return.
    c.Content = *tree.DataRef(e.Path);
    // 100755 is the mode git uses for an executable file; such an entry becomes 0755 and any other
    // mode 0644.
    c.Perm = e.Mode == "100755" ? 0755 : 0644;
    c.ExpectAbsent = true;
    out.push_back(std::move(c));
  }
  return out;
}

// Runs in two halves: up to the dryRun return nothing is written, and after it there is just the
// commit. A new check belongs in the first half, so that a dry run reports it too.
Result<KitNewSkillData> NewSkill(const KitEnv& env, const std::string& name, const std::string& slug,
                                 const std::string& description, const std::string& fromDir,
                                 bool dryRun) {
  // The slug my-tool gives the identity @local/my-tool, the alias my-tool and the folder
  // skills/my-tool. They are checked below, before the folder is used on disk.
  const std::string identity = "@local/" + slug;
  const std::string dir = "skills/" + slug;
  ZV_TRY_STATUS(personalkitengine::CheckKitName(name));
  if (Error e = personalkit::ValidateLocalSkill(identity, slug, dir))
    return skilltransition::ValidationError(e);
  // A dry run writes nothing, so it works with the store off.
  if (!dryRun) ZV_TRY_STATUS(personalkitengine::RequireKitStore(env.ctx));
  auto opened = personalkitengine::OpenPersonalKit(name);
  if (!opened.ok()) {
    const skilltransition::VendraError* v = skilltransition::AsVendraError(opened.error());
    // Code 5 is reworded to tell the user how to create the kit; other failures to open it are
    // returned as they are.
    if (v != nullptr && v->code == 5)
      return skilltransition::NewVendraError(
          5, "not_found",
          Errorf("personal kit local/{} not found under {}; create it with `zv "
                 "skills kit init {} --extends <kit>`",
                 name, personalkitengine::kPersonalRootLabel, name));
    return opened.error();
  }
  // raw.bytes is used twice, as the text to edit and as the old content whose hash the commit
  // expects, so both must come from this one read.
  personalkit::Loaded raw = personalkit::Load(*opened->root);
  if (raw.error) return personalkitengine::MapKitError(raw.error);
  // The tree exists in memory alone at this point, whether scaffolded from the description or
  // copied from fromDir.
  ZV_ASSIGN_OR_RETURN(personalkitengine::NewSkillTreeResult made, personalkitengine::NewSkillTree(identity, slug, fromDir, description));
  // The scan covers the finished tree, so a scaffolded description is looked at as well as copied
  // files. Each hit is named in the error, so they can be cured in one go.
  std::vector<std::string> found =
      personalkit::ScanLocalSkill(identity, personalkitengine::MachineStrings(env.kitsDir), true, made.tree);
  if (!found.empty())
    return personalkitengine::MapKitError(personalkit::Refusef(
        personalkit::kCodePayloadRefused,
        "the tree of {} would carry a secret or a local path, so nothing was written: {}", identity,
        strutil::Join(found, ", ")));
  auto text = personalkit::AddLocalSkill(raw.bytes, personalkit::LocalSkill{identity, slug, dir});
  if (!text.ok()) return personalkitengine::KitMutateError(text.error());
  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  const std::string kitDir = pathx::Join({root, name});
  // An early answer, which also lets a dry run report the conflict; the commit asks again.
  ZV_TRY_STATUS(RefuseExisting(kitDir, name, dir));
  // Parses the edited text and not the loaded manifest, so the resolve below works on exactly what
  // would be written.
  personalkit::Parsed parsed = personalkit::Parse(*text);
  if (parsed.error) return personalkitengine::MapKitError(parsed.error);
  auto f = env.LoadFoundations(env.kitsDir, parsed.manifest);
  if (!f.ok()) return personalkitengine::MapKitError(f.error());
  // The skill's files are not on disk yet, so Resolve gets the tree from this map under the new
  // identity.
  const std::map<std::string, skilloverlay::Tree> local{{identity, made.tree}};
  // Resolving the whole kit with the new skill in it brings out a clash or a broken composition
  // while nothing has been written.
  auto plan =
      personalkit::Resolve(env.ctx, opened->root.get(), *f->source, parsed.manifest,
                           personalkitengine::OverridesFor(parsed.manifest), std::nullopt, &local);
  if (!plan.ok()) return personalkitengine::KitMutateError(plan.error());
  KitNewSkillData d;
  d.dryRun = dryRun;
  d.personalKit = "local/" + name;
  d.identity = identity;
  d.alias = slug;
  d.dir = std::string(personalkitengine::kPersonalRootLabel) + "/" + name + "/" + dir;
  d.source = made.source;
  d.files = made.tree.Paths();
  // Takes digest, exposure and scripts from the new skill's own package; the kit's other packages
  // are skipped.
  for (const personalkit::Package& p : plan->Packages) {
    if (p.Identity != identity) continue;
    d.compositionDigest = p.CompositionDigest;
    d.exposure = p.Exposure;
    d.scripts = p.Scripts;
  }
  d.renamed = made.renamed;
  d.manifest = *text;
  d.next = "zv skills kit apply " + name;
  if (dryRun) return d;
  // The folder test is passed along as a callback, since something may have appeared there after
  // the check above. ExpectAbsent on the files would not notice an existing folder that holds
  // other names.
  auto committed = personalkitengine::CommitKitFiles(
      env.ctx, name, kitDir, NewSkillChanges(raw.bytes, *text, dir, made.tree),
      [&env](const std::string& m) { env.run->Warn(m); },
      [&] { return RefuseExisting(kitDir, name, dir); });
  if (!committed.ok()) return skilltransition::ClassifyLifecycleError(committed.error());
  return d;
}

}  // namespace

std::unique_ptr<Command> NewKitNewSkillCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("new-skill <kit> <slug>",
                                       "Add a brand-new skill, authored in a personal kit");
  cmd->Args = cmdtree::ExactArgs(2);
  flags::RegisterUniversal(*cmd);
  // The flags write through these pointers and Run reads them later, so the closure shares
  // ownership of each value.
  auto kitsDir = std::make_shared<std::string>();
  auto fromDir = std::make_shared<std::string>();
  auto description = std::make_shared<std::string>();
  auto dryRun = std::make_shared<bool>(false);
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(fromDir.get(), "from-dir", "", "",
                         "Copy an existing skill directory instead of scaffolding one");
  cmd->Flags().StringVar(description.get(), "description", "", "",
                         "Description of the scaffolded SKILL.md (ignored with --from-dir)");
  cmd->Flags().BoolVar(dryRun.get(), "dry-run", "", false, "Print what would be written; write nothing");
  help::HelpSpec spec;
  spec.Details =
      "Adds the skill @local/<slug> with alias <slug> to the personal kit local/<kit>: a package "
      "of the personal kit itself, with no foundation base, which a rebase never touches and "
      "`zv skills improve <slug>` evolves in place. The skill is declared in the skills: list of "
      "personal-kit.yaml and its files are written to ZOLVANE_HOME/kits/personal/<kit>/skills/"
      "<slug>/. Without --from-dir a minimal SKILL.md is scaffolded; with --from-dir the "
      "directory is copied after the same checks as a personal kit tree (no links or special "
      "files, the skill tree limits, SKILL.md required) and its SKILL.md name is set to the "
      "slug. A tree that carries a secret or an absolute local path is refused. The slug must be "
      "kit id characters without the reserved \"zv-\" prefix and must not collide with an "
      "identity or alias the kit already provides. The personal kit must exist (`zv skills kit "
      "init`). Nothing is projected: `zv skills kit apply <kit>` comes next. Vendra cannot "
      "publish such a skill yet (`zv skills kit publish` refuses with "
      "\"kit.local_skill_unsupported\").";
  spec.Examples = {"zv skills kit new-skill mine my-tool",
                   "zv skills kit new-skill mine my-tool --description \"Use when ...\" --dry-run --json",
                   "zv skills kit new-skill mine my-tool --from-dir ./drafts/my-tool"};
  spec.Effects =
      "With --dry-run, read-only. Otherwise, under the kit lifecycle lock and after store "
      "recovery, ZOLVANE_HOME/kits/personal/<kit>/personal-kit.yaml and the new skill directory "
      "are written in one journaled transaction that requires the skill directory to be absent "
      "and the manifest unchanged since it was read. Never projects or applies. Requires the "
      "skill store on.";
  std::vector<help::ExitCode> codes = KitChangingExitCodes();
  // Gives code 7 a meaning that fits this command; the other codes keep the text shared by the
  // commands that change a kit.
  for (help::ExitCode& c : codes)
    if (c.Code == 7)
      c.Meaning = "the new tree carries a secret or an absolute local path "
                  "(personal_kit.payload_refused), or a link in a target path";
  spec.ExitCodes = codes;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kitsDir, fromDir, description, dryRun](
                 Command& c, const std::vector<std::string>& args) -> Error {
    // KitMutateStart is not used here, since this command projects nothing and has no scope or
    // runtimes; NewSkill makes the name and store checks itself. env refers into frame, so frame
    // has to stay alive until the result is rendered.
    KitRunFrame frame(c, *kitsDir, opener);
    KitEnv& env = frame.env;
    auto d = NewSkill(env, args[0], args[1], *description, *fromDir, *dryRun);
    if (!d.ok()) return env.Fail(d.error());
    return env.run->rdr->Render(KitNewSkillVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd
