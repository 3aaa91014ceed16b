// kit validate: the collection over a kits folder, its order and exit code,
// and the report in text and JSON.
#include "commands/kitcmd/validate.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::kitcmd {
namespace {

using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// The folder name and the manifest name both come from id, and the one exported path has a
// matching SKILL.md. CleanKits relies on such a kit giving no findings, so the other tests get
// theirs by overwriting one of these files or by adding another kit beside it.
void PlainKit(const TempDir& kits, const std::string& id) {
  WriteFile(kits.Join(id + "/kit.yaml"),
            "name: " + id + "\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
            "    - {path: skills/s/, name: s}\n");
  WriteFile(kits.Join(id + "/skills/s/SKILL.md"), "---\nname: s\ndescription: fine\n---\nbody\n");
}

// Fills the view model by hand from a collection result. The folder is a separate argument so that
// a test can expect a short fixed label, such as "k", instead of the path of the temporary folder.
std::string Report(const ValidationResult& r, const std::string& dir) {
  ValidateVM vm;
  vm.Violations = r.violations;
  vm.KitsDir = dir;
  vm.KitCount = r.kit_count;
  vm.HadPanic = r.had_panic;
  io::StringWriter w;
  // WriteReport hands back an error that tests true on failure, so EXPECT_FALSE here means the
  // report was written.
  EXPECT_FALSE(vm.WriteReport(w));
  return w.str();
}

TEST(CollectValidation, MissingFolderIsNothingToValidate) {
  ScopedHome home;
  TempDir tmp;
  // The temporary folder exists but "kits" inside it is never created. A missing folder counts as
  // no kits and exits 0, unlike a path that exists and can't be opened as a folder, which
  // UnopenableFolderShowsItsViolation covers.
  ValidationResult r = CollectValidation(ctx::Context::Background(), tmp.Join("kits"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.kit_count, 0);
  EXPECT_TRUE(r.violations.empty());
  EXPECT_EQ(Report(r, "./kits"),
            "[i] No kit.yaml files found in \"./kits\" - nothing to validate.\n");
}

TEST(CollectValidation, CleanKits) {
  ScopedHome home;
  TempDir kits;
  PlainKit(kits, "alpha");
  PlainKit(kits, "beta");
  ValidationResult r = CollectValidation(ctx::Context::Background(), kits.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.kit_count, 2);
  // The streamed text is evaluated only when the check fails, and then violations has a first
  // element, so index 0 isn't read from an empty list.
  EXPECT_TRUE(r.violations.empty()) << kitengine::ViolationString(r.violations[0]);
  EXPECT_EQ(Report(r, "k"), "[i] Validating 2 kit(s) in \"k\"...\n[OK] All kits valid.\n");
}

TEST(CollectValidation, PerKitFindingsThenFolderLintsInOrder) {
  ScopedHome home;
  TempDir kits;
  PlainKit(kits, "good");
  // The capital letter makes the id invalid. The kit still counts towards kit_count, and it must
  // yield a single schema entry.
  WriteFile(kits.Join("Bad/kit.yaml"), "name: Bad\nversion: \"1\"\ndescription: d\n");
  WriteFile(kits.Join("hooky/kit.yaml"),
            "name: hooky\nversion: \"1.0.0\"\ndescription: d\nexports:\n  hooks:\n"
            "    - {path: hooks/guard.cjs}\n");
  // The hook script exists but holds nothing except a newline. The finding is expected against the
  // kit.yaml that exports it, not against the script's own path.
  WriteFile(kits.Join("hooky/hooks/guard.cjs"), "\n");
  // Each lint's finding in one file of the good kit.
  WriteFile(kits.Join("good/skills/s/SKILL.md"),
            "---\nname: s\ndescription: foo: bar\n---\nUse Bash tool\n$ python3 x.py\n");
  // This skill folder isn't among the exports of the good kit, which lists skills/s/ alone, so its
  // finding shows that the lint reads the folder tree and not just exported paths.
  WriteFile(kits.Join("good/skills/zv-zolvane/references/chaining-patterns.md"), "see zv-nope\n");
  ValidationResult r = CollectValidation(ctx::Context::Background(), kits.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.kit_count, 3);
  std::vector<std::string> got;
  // Joining path and category into one string lets a single comparison pin the order, the number
  // and the place of the findings.
  for (const kitengine::Violation& v : r.violations) got.push_back(v.KitPath + " " + v.Category);
  // The two kit.yaml findings come first, then the lints. The ":3" is the description line of
  // SKILL.md, counting the opening "---" as 1, where the unquoted "foo: bar" stands; the ":1" is
  // the single line of chaining-patterns.md.
  std::vector<std::string> want = {
      "Bad/kit.yaml schema",
      "hooky/kit.yaml hooks",
      "good/skills/s/SKILL.md skill-capability",
      "good/skills/s/SKILL.md kit-python-interpreter",
      "good/skills/s/SKILL.md:3 frontmatter-portability",
      "good/skills/zv-zolvane/references/chaining-patterns.md:1 skill-reference",
  };
  EXPECT_EQ(got, want);
  EXPECT_NE(r.violations[0].Message.find("invalid kit id"), std::string::npos)
      << r.violations[0].Message;
  std::string report = Report(r, "kits");
  EXPECT_NE(report.find("[X] Bad/kit.yaml: schema: "), std::string::npos);
  EXPECT_NE(report.find("\n\n[X] 6 violation(s) found. Fix the above before merging.\n"),
            std::string::npos)
      << report;
}

// The two names differ in case alone, so "skills/same/" and "skills/Same/" would be one folder on
// a file system that ignores case. Every SKILL.md agrees with its export, which leaves the clash
// as the one finding.
TEST(CollectValidation, SkillExportsSharingAFolderAreAFinding) {
  ScopedHome home;
  TempDir kits;
  PlainKit(kits, "good");
  WriteFile(kits.Join("twin/kit.yaml"),
            "name: twin\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n"
            "    - {path: skills/a/, name: same}\n    - {path: skills/b/, name: Same}\n");
  WriteFile(kits.Join("twin/skills/a/SKILL.md"), "---\nname: same\ndescription: a\n---\nA\n");
  WriteFile(kits.Join("twin/skills/b/SKILL.md"), "---\nname: Same\ndescription: b\n---\nB\n");
  ValidationResult r = CollectValidation(ctx::Context::Background(), kits.path());
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.violations.size(), 1u) << kitengine::ViolationString(r.violations[0]);
  EXPECT_EQ(r.violations[0].KitPath, "twin/kit.yaml");
  EXPECT_EQ(r.violations[0].Category, "skills");
  EXPECT_EQ(r.violations[0].Message,
            "skill exports \"skills/a/\" and \"skills/b/\" project to skill folders "
            "\"skills/same/\" and \"skills/Same/\", which are one folder where case, Unicode "
            "normalisation or a portable name is applied; give each its own name");
}

TEST(CollectValidation, UnopenableFolderShowsItsViolation) {
  ScopedHome home;
  TempDir tmp;
  WriteFile(tmp.Join("file"), "x");
  ValidationResult r = CollectValidation(ctx::Context::Background(), tmp.Join("file"));
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0].Category, "directory");
  std::string report = Report(r, tmp.Join("file"));
  // A report worded from the kit count alone could say there was nothing to validate and hide the
  // failure, so that sentence must be absent.
  EXPECT_EQ(report.find("nothing to validate"), std::string::npos) << report;
  EXPECT_NE(report.find(": directory: kitsource: root"), std::string::npos) << report;
  EXPECT_NE(report.find("[X] 1 violation(s) found."), std::string::npos) << report;
}

TEST(ValidateVM, JSONEnvelope) {
  ValidateVM vm;
  vm.KitsDir = "./kits";
  vm.KitCount = 1;
  auto clean = vm.ToJSON();
  ASSERT_TRUE(clean.ok());
  // Comparing compact text pins the key order too, and shows that no findings are written as []
  // and not as null.
  EXPECT_EQ(json::Compact(*clean->Get("data")),
            R"({"kits_dir":"./kits","kit_count":1,"violations":[],"valid":true})");
  EXPECT_EQ(clean->GetString("kind"), "kit.validate");
  // The same view model is used again with one violation added, so the change of "valid" to false
  // can come from the list alone.
  vm.Violations.push_back({"a/kit.yaml", "schema", "bad"});
  auto bad = vm.ToJSON();
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(json::Compact(*bad->Get("data")),
            R"({"kits_dir":"./kits","kit_count":1,"violations":[{"kit_path":"a/kit.yaml","category":"schema","message":"bad"}],"valid":false})");
}

}  // namespace
}  // namespace zv::kitcmd
