// Target lists, the --zip rule, occupied target directories and the update
// runtime filter with its unknown-runtime guidance.
#include "kits/kitengine/targets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/errors/error.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Exercises the functions that turn target text into runtime ids and decide whether an install or
// an update may use them. A fake emitter with fixed flags is handed out by a lookup function in
// place of the registry, so the export checks and the update filter run against a known set of
// ids. The list parser and the zip rule need no lookup, and the directory checks work on real
// files in a temporary directory. An Error that tests false means success; one that tests true
// carries a message, which most cases compare word for word.
class FakeEmitter : public framework::Emitter,
                    public framework::ExportOnlyEmitter,
                    public framework::GlobalExportEmitter {
 public:
  FakeEmitter(std::string id, bool export_only, bool global)
      : id_(std::move(id)), export_only_(export_only), global_(global) {}
  // Emission fails in both forms, so code under test that tried to emit would get an error instead
  // of a report. The checks here need just the id and the two flags.
  Result<framework::EmitReport> Emit(const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("fake");
  }
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("fake");
  }
  std::string Target() const override { return id_; }
  bool ExportOnly() const override { return export_only_; }
  bool GlobalExport() const override { return global_; }

 private:
  std::string id_;
  bool export_only_, global_;
};

// The runtimes of this system as the registry would hold them.
EmitterLookup SystemLookup() {
  // Builds a fresh emitter per call, so two lookups of one id share no object. Ids compare
  // exactly: "Codex" or "claude code" yields null just as "vim" does.
  return [](std::string_view id) -> std::shared_ptr<framework::Emitter> {
    if (id == "portable") return std::make_shared<FakeEmitter>("portable", true, false);
    // Both flags are set here, while portable is export-only without being global. That difference
    // is what keeps agy out of the project exports further down.
    if (id == "agy") return std::make_shared<FakeEmitter>("agy", true, true);
    for (const char* r : {"claude-code", "codex", "cursor", "opencode", "grok", "pi", "omp", "dsh"}) {
      if (id == r) return std::make_shared<FakeEmitter>(r, false, false);
    }
    return nullptr;
  };
}

TEST(ParseTargetList, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Blank text means the default runtime. Entries are trimmed, known aliases are rewritten, and
  // later duplicates are dropped after the rewriting: in "claude code,claude-code,Codex" the first
  // entry becomes claude-code, the second then repeats it and goes, and Codex keeps its capital.
  // An unknown id such as vim passes through, since no registry is consulted at this stage.
  const std::vector<Case> cases = {
      {"", {"claude-code"}},
      {"   ", {"claude-code"}},
      {"codex", {"codex"}},
      {"claude code,claude-code,Codex", {"claude-code", "Codex"}},
      {" codex , claude-code,codex", {"codex", "claude-code"}},
      {"antigravity,agy", {"agy"}},
      {"grok build,oh-my-pi", {"grok", "omp"}},
      {"vim", {"vim"}},
  };
  for (const Case& c : cases) {
    auto got = ParseTargetList(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got.value(), c.want) << c.in;
  }
  // A comma shows that a list was meant, so a list with nothing between its commas is an error and
  // does not fall back to the default.
  for (const char* bad : {",", " , ", ",,"}) {
    auto got = ParseTargetList(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(),
              "init: --target must include at least one target (e.g. --target claude-code or "
              "--target claude-code,codex)");
  }
}

TEST(ValidateZipSkillTargets, OnlyPortableAlone) {
  // The rule binds only when the first argument, the zip flag, is true; the second call passes
  // with two targets because the flag is off.
  EXPECT_FALSE(ValidateZipSkillTargets(true, {"portable"}));
  EXPECT_FALSE(ValidateZipSkillTargets(false, {"portable", "codex"}));
  Error e = ValidateZipSkillTargets(true, {"portable", "codex"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "init: --zip requires exactly --target portable");
  // One target is not enough by itself: it has to be portable.
  EXPECT_TRUE(ValidateZipSkillTargets(true, {"claude-code"}));
}

TEST(AllExportOnlyProjectTargets, Table) {
  struct Case {
    std::vector<std::string> targets;
    bool want;
  };
  // One target that is not a project export makes the answer false. The empty list is false too,
  // although "all of none" could be read as true, and an id the lookup does not know counts
  // against the list.
  const std::vector<Case> cases = {
      {{}, false},
      {{"portable"}, true},
      {{"portable", "codex"}, false},
      {{"agy"}, false},  // a global export is not a project export
      {{"unknown"}, false},
      {{"claude-code"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllExportOnlyProjectTargets(c.targets, SystemLookup()), c.want)
        << ::testing::PrintToString(c.targets);
  }
}

TEST(RejectOccupiedTargets, EmptyMissingAndHiddenFile) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("empty"));
  // The directory's sole entry starts with a dot, which must still count as content; otherwise
  // --force would not be asked for.
  WriteFile(dir.Join("hidden/.keep"), "");
  WriteFile(dir.Join("file-target"), "x");

  EXPECT_FALSE(RejectOccupiedTargets({dir.Join("empty"), dir.Join("missing")}, false));
  // The free directory comes first, so the check has to go on past it, and the message has to name
  // the second path.
  Error e = RejectOccupiedTargets({dir.Join("empty"), dir.Join("hidden")}, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "init: target directory already exists at " + dir.Join("hidden") +
                             "; re-run with --force to overwrite");
  EXPECT_EQ(errors::ExitCodeFor(e), 6);
  EXPECT_FALSE(RejectOccupiedTargets({dir.Join("hidden")}, true));
  // A regular file is a file target and is not checked.
  EXPECT_FALSE(RejectOccupiedInstallTargets({dir.Join("file-target")}, false));
  // A listing that fails for another reason stops the check.
  Error nd = RejectOccupiedTargets({dir.Join("file-target")}, false);
  ASSERT_TRUE(nd);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason after the colon is left open.
  EXPECT_EQ(nd.Message().rfind("init: checking target directory: ", 0), 0u) << nd.Message();
}

TEST(RejectOccupiedInstallTargetsOfRun, GlobalPiAloneSkipsTheCheck) {
  TempDir dir;
  // The directory is occupied on purpose: the pass below then comes from the exemption and not
  // from an empty target.
  WriteFile(dir.Join("profile/settings.json"), "{}");
  const std::vector<std::string> dirs = {dir.Join("profile")};
  EXPECT_FALSE(RejectOccupiedInstallTargetsOfRun(dirs, false, true, {"pi"}));
  // The exemption needs a global run and pi as the sole target. Adding codex, or turning the
  // global flag off, brings the refusal back.
  EXPECT_TRUE(RejectOccupiedInstallTargetsOfRun(dirs, false, true, {"pi", "codex"}));
  EXPECT_TRUE(RejectOccupiedInstallTargetsOfRun(dirs, false, false, {"pi"}));
}

TEST(ParseTargetFilter, AcceptsValidIdsInOrder) {
  auto got = ParseTargetFilter("claude-code, codex,claude-code", SystemLookup());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got.value(), (std::vector<std::string>{"claude-code", "codex"}));

  auto empty = ParseTargetFilter(" , ", SystemLookup());
  ASSERT_FALSE(empty.ok());
  // The ids in the message are in alphabetical order and leave out portable and agy, the two whose
  // emitters are export-only.
  EXPECT_EQ(empty.error().Message(),
            "--target must include at least one runtime; valid targets are [claude-code, codex, "
            "cursor, dsh, grok, omp, opencode, pi] (e.g. --target claude-code or --target "
            "claude-code,codex)");
}

TEST(ParseTargetFilter, UnknownEntriesAndGuidance) {
  const std::string valid = "valid targets are [claude-code, codex, cursor, dsh, grok, omp, "
                            "opencode, pi]";
  struct Case {
    std::string filter;
    std::vector<std::string> installed_agy;
    std::string message;
    std::vector<std::string> steps;
  };
  // Unlike the list parser, the filter refuses an alias and shows the id it stands for in
  // brackets: "Claude Code" is reported with (claude-code). For agy the advice depends on the
  // installed kits: with none it is an install command, while velcana, torvik, velcana becomes two
  // refresh commands, sorted and without the repeat.
  const std::vector<Case> cases = {
      {"vim", {}, "unknown runtime target(s) \"vim\"; " + valid, {}},
      {"Claude Code", {}, "unknown runtime target(s) \"Claude Code\" (claude-code); " + valid, {}},
      {"portable",
       {},
       "unknown runtime target(s) \"portable\"; " + valid +
           "; portable is an export projection written to an --out directory that zv update does "
           "not refresh; install it with: zv kit init <kit> --target portable --out <dir> --force",
       {"zv kit init <kit> --target portable --out <dir> --force"}},
      {"antigravity",
       {},
       "unknown runtime target(s) \"antigravity\" (agy); " + valid +
           "; agy is a global-only export projection that zv update does not refresh; install it "
           "with: zv kit init <kit> --target agy --global",
       {"zv kit init <kit> --target agy --global"}},
      {"antigravity",
       {"velcana", "torvik", "velcana"},
       "unknown runtime target(s) \"antigravity\" (agy); " + valid +
           "; agy is a global-only export projection that zv update does not refresh; refresh it "
           "with: zv kit refresh torvik --global --target agy --yes ; zv kit refresh velcana "
           "--global --target agy --yes",
       {"zv kit refresh torvik --global --target agy --yes",
        "zv kit refresh velcana --global --target agy --yes"}},
  };
  for (const Case& c : cases) {
    auto installs = [&](const std::string& t) {
      return t == "agy" ? c.installed_agy : std::vector<std::string>{};
    };
    // The valid codex in front shows that one good entry does not rescue the filter, and that
    // Inputs lists just the refused entry, spelled as typed.
    auto got = ParseTargetFilter("codex," + c.filter, SystemLookup(), installs);
    ASSERT_FALSE(got.ok()) << c.filter;
    EXPECT_EQ(got.error().Message(), c.message);
    const UnknownRuntimeTargetError* typed = errors::As<UnknownRuntimeTargetError>(got.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Inputs, std::vector<std::string>{c.filter});
    auto rem = errors::RemediationOf(got.error());
    // A plain unknown name has no command to offer, so no remediation is attached; for the export
    // targets the steps repeat the commands given in the message.
    if (c.steps.empty()) {
      EXPECT_FALSE(rem.has_value()) << c.filter;
    } else {
      ASSERT_TRUE(rem.has_value()) << c.filter;
      EXPECT_EQ(rem->reason, "update.projection_target");
      EXPECT_EQ(rem->steps, c.steps);
    }
  }
}

}  // namespace
}  // namespace zv::kitengine
