#include "kits/doctorchecks/skillenvs.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillenv/skillenv.h"
#include "kits/kitengine/kitengine.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::doctorchecks {

namespace {

bool Declares(const skillloader::Runtime& rt) { return rt.Python.has_value() || rt.Node.has_value(); }

// A quiet logger: a doctor run does not print a kit's decoding warnings.
class NoWarnings final : public skillloader::Logger {
 public:
  void Warn(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {}
};

std::optional<skillloader::Runtime> FromKit(const std::string& kits_dir, const std::string& kit,
                                            const std::string& skill) {
  NoWarnings quiet;
  const std::string dir = pathx::Join({kits_dir, kit, "skills", skill});
  const std::string yaml = pathx::Join({dir, "skill.yaml"});
  if (auto loaded = skillloader::ParseFile(yaml, yaml, &quiet, false); loaded.ok() && Declares(loaded->Runtime))
    return loaded->Runtime;
  const std::string md = pathx::Join({dir, "SKILL.md"});
  if (auto text = fsutil::ReadFile(md); text.ok())
    if (auto loaded = skillloader::ParseMarkdownFrontmatter(*text, md, &quiet);
        loaded.ok() && Declares(loaded->Runtime))
      return loaded->Runtime;
  return std::nullopt;
}

std::optional<skillloader::Runtime> FromRecord(const std::string& record_dir) {
  auto m = skillenv::ReadManifest(record_dir);
  if (!m.ok()) return std::nullopt;
  skillloader::Runtime rt;
  if (m->EnvKind == "python" || m->EnvKind == "both")
    rt.Python = skillloader::LanguageRuntime{m->PythonVersion, m->PythonPkgs};
  if (m->EnvKind == "node" || m->EnvKind == "both")
    rt.Node = skillloader::LanguageRuntime{m->NodeVersion, m->NodePkgs};
  if (!Declares(rt)) return std::nullopt;
  return rt;
}

// A skill folder neither its kit nor its record can speak for.
skillenv::Status Undeclared(const std::string& record_dir) {
  auto m = skillenv::ReadManifest(record_dir);
  if (m.ok()) return skillenv::Status::Unknown;  // a record of a skill without a runtime
  return fsutil::IsNotExist(m.error()) ? skillenv::Status::Missing : skillenv::Status::Corrupt;
}

}  // namespace

std::optional<skillloader::Runtime> DeclaredSkillRuntime(const std::string& kits_dir,
                                                         const std::string& kit,
                                                         const std::string& skill,
                                                         const std::string& record_dir) {
  if (auto rt = FromKit(kits_dir, kit, skill)) return rt;
  return FromRecord(record_dir);
}

Error SkillEnvsCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  if (!skillenv::IsEnabled()) {
    out.Status = doctor::kSkip;
    out.Evidence =
        "skill runtime disabled (ZOLVANE_SKILL_RUNTIME=0 or features.skill_runtime: false; see `zv "
        "features list`)";
    return {};
  }
  auto root = skillenv::EnvRoot();
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = root.error().Message();
    return {};
  }
  fsutil::ListOptions by_name;
  by_name.by_name = true;
  by_name.typed = true;
  auto kits = fsutil::ListDirFolders(*root, by_name);
  if (!kits.ok()) {
    if (fsutil::IsNotExist(kits.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = "no skill envs recorded (skill runtime never used)";
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "read skill env root: " + kits.error().Message();
    }
    return {};
  }
  const std::string kits_dir = kitengine::LocalKitsDir(KitsDir);
  int counted = 0, verified_ok = 0;
  std::vector<std::pair<std::string, std::string>> issues;  // <kit>/<skill>, status
  for (const std::string& kit : *kits) {
    if (ctx.Done()) break;
    auto skills = fsutil::ListDirFolders(pathx::Join({*root, kit}), by_name);
    if (!skills.ok()) continue;
    for (const std::string& skill : *skills) {
      if (ctx.Done()) break;
      ++counted;
      const std::string record_dir = pathx::Join({*root, kit, skill});
      skillenv::Status status = skillenv::Status::Unknown;
      if (auto rt = DeclaredSkillRuntime(kits_dir, kit, skill, record_dir)) {
        skillloader::Skill loaded;
        loaded.Name = skill;
        loaded.Runtime = *rt;
        skillenv::Skill s{kit, loaded};
        // The record the verifier reads must be this folder; a name the
        // record layout would spell otherwise cannot be verified here.
        auto where = skillenv::RecordPath(s);
        if (where.ok() && pathx::Clean(*where) == pathx::Clean(record_dir)) {
          auto verified = skillenv::Verify(ctx, s);
          status = verified.ok() ? *verified : skillenv::Status::Corrupt;
        } else {
          status = skillenv::Status::Corrupt;
        }
      } else {
        status = Undeclared(record_dir);
      }
      if (status == skillenv::Status::Ok) ++verified_ok;
      if (status == skillenv::Status::Missing || status == skillenv::Status::Corrupt)
        issues.emplace_back(kit + "/" + skill, skillenv::StatusName(status));
    }
  }
  if (counted == 0) {
    out.Status = doctor::kSkip;
    out.Evidence = "no skill envs recorded";
    return {};
  }
  if (!issues.empty()) {
    std::vector<std::string> parts;
    for (const auto& [ref, status] : issues) parts.push_back(fmt::format("{} ({})", ref, status));
    out.Status = doctor::kFail;
    out.Evidence = "skill env issues: " + strutil::Join(parts, ", ");
    out.FixCmd = (issues[0].second == "corrupt" ? "zv skill repair " : "zv skill install ") + issues[0].first;
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("{} skill env(s) verified", verified_ok);
  // Only what the verifier confirmed is called verified.
  if (verified_ok < counted)
    out.Evidence += fmt::format(", {} without a declared runtime", counted - verified_ok);
  return {};
}

}  // namespace zv::doctorchecks
