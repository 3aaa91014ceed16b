// The skill alias preflight: owners of one alias in one physical skills
// root must agree, and files the adapters' records own that the user
// changed are only overwritten after a typed --force and a snapshot.
#include "kits/kitengine/skill_alias_collision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "install/skillstore/errors.h"
#include "kits/kitengine/errors.h"
#include "platform/digest/sha256.h"
#include "support/testenv.h"

namespace zv::kitengine {
namespace {

namespace fs = std::filesystem;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::string Sum(const std::string& s) {
  digest::Sha256 h;
  h.Update(s);
  return h.HexDigest();
}

framework::SkillProjection Planned(const std::string& root, const std::string& alias,
                                   const std::string& body, const std::string& lifecycle = "") {
  framework::SkillProjection p;
  p.Root = root;
  p.Alias = alias;
  p.ModeClass = "100644";
  p.LifecycleDir = lifecycle;
  p.Files = {framework::NewSkillProjectionFile("SKILL.md", body)};
  return p;
}

SkillProjectionPlan Plan(const std::string& kit, std::vector<framework::SkillProjection> ps) {
  return SkillProjectionPlan{kit, "", std::move(ps)};
}

class SkillAliasPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.home() + "/.claude/skills";
    fs::create_directories(root_);
  }
  ScopedHome home_;
  std::string root_;
};

TEST_F(SkillAliasPreflight, OwnersThatAgreeInstallAndOwnersThatDisagreeAreNamed) {
  SkillAliasRequest req;
  // Identical bytes from two kits: no collision, nothing to overwrite.
  auto same = RunSkillAliasPreflightWithCoPlans(
      {Plan("a", {Planned(root_, "zv-x", "one")}), Plan("b", {Planned(root_, "zv-x", "one")})}, {},
      req);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_TRUE(same->empty());

  // Different bytes: both owners with their tree digests, and the advice to
  // refresh them together; in either order the text is the same.
  std::string first;
  for (bool swap : {false, true}) {
    std::vector<SkillProjectionPlan> plans = {Plan("a", {Planned(root_, "zv-x", "one")}),
                                              Plan("b", {Planned(root_, "zv-x", "two")})};
    if (swap) std::swap(plans[0], plans[1]);
    auto r = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::ExitCodeFor(r.error()), 6);
    const std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with("skill.alias_collision: 1 divergent skill alias projection(s): "
                                "skill alias \"zv-x\" in " +
                                root_ + " from kit:a (planned sha256:"))
        << msg;
    EXPECT_NE(msg.find("), kit:b (planned sha256:"), std::string::npos);
    EXPECT_NE(msg.find("Install order, --force, --fresh and refresh never choose a winner. "
                       "Refresh a, b together from one release"),
              std::string::npos);
    if (swap) {
      EXPECT_EQ(msg, first);
    }
    first = msg;
  }
}

TEST_F(SkillAliasPreflight, OnePhysicalRootWhateverItsSpelling) {
  SkillAliasRequest req;
  // A link to the root and the root itself; one kit through two runtimes.
  const std::string linked = home_.home() + "/codex-skills";
  ASSERT_EQ(::symlink(root_.c_str(), linked.c_str()), 0);
  auto r = RunSkillAliasPreflightWithCoPlans(
      {Plan("a", {Planned(root_, "zv-x", "one"), Planned(linked, "ZV-X", "two")})}, {}, req);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().Message();
  EXPECT_NE(msg.find("skill alias \"zv-x\" in " + root_), std::string::npos) << msg;
  EXPECT_NE(msg.find("Every owner is kit a, projected into one physical skills root"),
            std::string::npos);

  // Two spellings of a root that does not exist yet, differing in case.
  auto missing = RunSkillAliasPreflightWithCoPlans(
      {Plan("a", {Planned(home_.home() + "/New/Skills", "zv-y", "one")}),
       Plan("b", {Planned(home_.home() + "/new/skills", "zv-y", "two")})},
      {}, req);
  EXPECT_FALSE(missing.ok());

  // Nothing planned: nothing read, nothing returned.
  auto none = RunSkillAliasPreflightWithCoPlans({Plan("a", {})}, {}, req);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SkillAliasPreflight, MalformedPlansAreRefused) {
  SkillAliasRequest req;
  framework::SkillProjection flat = Planned(root_, "zv-f.md", "x");
  flat.File = true;
  auto bad = RunSkillAliasPreflightWithCoPlans({Plan("a", {flat})}, {}, req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "skill alias preflight: flat skill " + root_ +
                "/zv-f.md must plan exactly one file with an empty path");
  framework::SkillProjection twice = Planned(root_, "zv-t", "x");
  twice.Files.push_back(framework::NewSkillProjectionFile("SKILL.md", "y"));
  bad = RunSkillAliasPreflightWithCoPlans({Plan("a", {twice})}, {}, req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "skill alias preflight: " + root_ + "/zv-t plans SKILL.md twice");
}

TEST(SameSkillProjections, ReportsTheFirstChangedKeyThenAddedOnes) {
  auto plan = [](std::vector<framework::SkillProjection> ps) { return Plan("k", std::move(ps)); };
  const auto a = Planned("/r", "zv-a", "1"), b = Planned("/r", "zv-b", "1"),
             c = Planned("/r", "zv-c", "1");
  auto b2 = Planned("/r", "zv-b", "2");
  auto c_mode = c;
  c_mode.ModeClass = "";
  struct Case {
    SkillProjectionPlan x, y;
    std::string want;
  };
  const Case cases[] = {
      {plan({a, b}), plan({b, a}), ""},
      {plan({a, b}), plan({a}), "skill alias /r zv-b changed"},
      {plan({a}), plan({a, c}), "skill alias /r zv-c was added"},
      {plan({a, b, c}), plan({a, b2, c_mode}), "skill alias /r zv-b changed"},
      {plan({c}), plan({c_mode}), "skill alias /r zv-c changed"},
      {plan({a, c}), plan({a, b2, c_mode}), "skill alias /r zv-c changed"},
  };
  for (const Case& k : cases) {
    Error e = SameSkillProjections(k.x, k.y);
    EXPECT_EQ(e ? e.Message() : "", k.want);
  }
}

TEST(SkillAliasForceCommand, RepeatsTheInstallAsTypedWithForce) {
  const std::pair<const char*, const char*> args[] = {
      {"claude-code,codex", "claude-code,codex"}, {"with space", "\"with space\""},
      {"", "\"\""},                               {"say \"hi\"", "\"say \"\"hi\"\"\""},
  };
  for (const auto& [in, want] : args) EXPECT_EQ(CommandArg(in), want);

  InstallRequest p;
  p.kitName = "torvik";
  p.targets = {"claude-code", "codex"};
  p.kitsDir = "/my kits";
  p.force = true;
  p.noBackup = true;
  p.yes = true;
  p.skillSelection.Include = {"zv-a", "zv-b"};
  EXPECT_EQ(SkillAliasForceCommand(p),
            "zv kit init torvik --target claude-code,codex --local --kits-dir \"/my kits\" "
            "--skills zv-a,zv-b --force");
  p.kitsDir = "./kits";
  p.kitsDirAutoResolved = true;
  p.global = true;
  p.skillSelection = {};
  p.skillSelection.Exclude = {"zv-c"};
  EXPECT_EQ(SkillAliasForceCommand(p),
            "zv kit init torvik --target claude-code,codex --global --local --exclude-skills zv-c "
            "--force");
  InstallRequest remote;
  remote.kitName = "torvik";
  remote.remote = true;
  remote.registryURL = "https://user:secret@registry.example/api?token=x#frag";
  EXPECT_EQ(SkillAliasForceCommand(remote),
            "zv kit init torvik --registry-url https://registry.example/api --force");
}

// An emitter whose prepared emission cannot list its skill folders.
class NoPlanEmitter : public framework::Emitter, public framework::ExportOnlyEmitter {
 public:
  explicit NoPlanEmitter(bool export_only) : export_only_(export_only) {}
  Result<framework::EmitReport> Emit(const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("not used");
  }
  Result<std::unique_ptr<framework::PreparedEmission>> Prepare(
      const ctx::Context&, const framework::EmitRequest&) override {
    return Error::New("not used");
  }
  std::string Target() const override { return "x"; }
  bool ExportOnly() const override { return export_only_; }

 private:
  bool export_only_;
};

TEST(CollectSkillProjectionPlan, ATargetThatWritesSkillsUnplannedIsRefused) {
  NoPlanEmitter runtime(false), exporter(true);
  const ctx::Context ctx = ctx::Context::Background();
  auto refused = CollectSkillProjectionPlan(ctx, "k", {"zv-a"}, "", {{"x", &runtime, nullptr}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::ExitCodeFor(refused.error()), 6);
  EXPECT_EQ(refused.error().Message(),
            "skill.alias_collision: the skill aliases kit k writes for runtime x cannot be "
            "checked: the runtime does not plan its skill projections. Install order, --force, "
            "--fresh and refresh never choose a winner. Install the kit for another runtime, or "
            "report this runtime as missing skill projections");
  // An export folder is no runtime's skills root, and a kit without skills
  // writes none.
  EXPECT_TRUE(CollectSkillProjectionPlan(ctx, "k", {"zv-a"}, "", {{"x", &exporter, nullptr}}).ok());
  EXPECT_TRUE(CollectSkillProjectionPlan(ctx, "k", {}, "", {{"x", &runtime, nullptr}}).ok());
}

// ---- The adapters' records -------------------------------------------------

TEST(LegacyRecords, HashesOfSeveralRecordsAreIntersected) {
  ScopedHome home;
  const std::string dir = home.home() + "/records/zolvane-hooks-torvik";
  const std::string h1 = std::string(64, '1'), h2 = std::string(64, '2'), h3 = std::string(64, '3');
  WriteFile(dir + "/cursor-ownership.json",
            fmt::format("{{\"paths\":[\"/s/a/x\",\"/s/b/x\",\"relative/y\"],"
                        "\"path_hashes\":{{\"/s/a/x\":\"{}\",\"/s/b/x\":\"{}\"}},"
                        "\"claims\":[{{\"path\":\"/s/c/x\",\"sha256\":\"{}\",\"pending\":true,"
                        "\"previous_owned\":true,\"previous_sha256\":\"{}\"}}]}}",
                        h1, h1, h2, h3));
  WriteFile(dir + "/dsh-ownership.json",
            fmt::format("{{\"paths\":[\"/s/a/x\",\"/s/b/x\"],\"path_hashes\":{{\"/s/a/x\":\"{}\","
                        "\"/s/b/x\":\"{}\"}}}}",
                        h2, h1));
  // The native index names the claimed path as well; the claim wins.
  WriteFile(dir + "/.zolvane/native-skill-hashes.json",
            fmt::format("{{\"/s/c/x\":\"{}\",\"/s/d/x\":\"{}\"}}", h1, h1));
  WriteFile(dir + "/.zolvane/native-skill-paths.json", "[\"/s/e/x\"]");
  WriteFile(dir + "/.zolvane/install-manifest.json",
            fmt::format("{{\"files\":[{{\"rel_path\":\"skills/f/x\",\"sha256\":\"{}\"}},"
                        "{{\"rel_path\":\"/abs\",\"sha256\":\"{}\"}},{{\"rel_path\":\"../up\"}},"
                        "{{\"rel_path\":\"\"}}],\"kit\":\"torvik\"}}",
                        h1, h1));
  auto got = ReadLegacyRecords(dir);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::map<std::string, LegacyListing> by;
  for (const LegacyListing& l : *got) by[l.path] = l;
  EXPECT_EQ(by.size(), 6u);
  EXPECT_TRUE(by["/s/a/x"].conflict);  // h1 against h2
  EXPECT_FALSE(by["/s/b/x"].conflict);
  EXPECT_EQ(by["/s/b/x"].records.size(), 2u);
  EXPECT_EQ(by["/s/c/x"].sha256, h2);
  EXPECT_EQ(by["/s/c/x"].also, std::vector<std::string>{h3});
  EXPECT_EQ(by["/s/d/x"].sha256, h1);
  EXPECT_EQ(by["/s/e/x"].sha256, "");
  EXPECT_EQ(by[dir + "/skills/f/x"].sha256, h1);
  EXPECT_EQ(LegacyRecordKit(dir), "torvik");
}

TEST(LegacyRecords, UnusableRecordsNameTheRepair) {
  ScopedHome home;
  const std::string dir = home.home() + "/records/torvik";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string cause;
  };
  const Case cases[] = {
      {"not JSON", [&] { WriteFile(dir + "/omp-ownership.json", "{"); }, ""},
      {"a link",
       [&] {
         WriteFile(home.home() + "/elsewhere.json", "{}");
         fs::create_directories(dir);
         fs::create_symlink(home.home() + "/elsewhere.json", dir + "/omp-ownership.json");
       },
       "not a regular file"},
      {"too large",
       [&] {
         WriteFile(dir + "/omp-ownership.json", "");
         fs::resize_file(dir + "/omp-ownership.json", kMaxLegacyRecordBytes + 1);
       },
       "exceeds 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.home() + "/records");
    c.make();
    auto got = ReadLegacyRecords(dir);
    ASSERT_FALSE(got.ok());
    const std::string msg = got.error().Message();
    EXPECT_TRUE(msg.starts_with("skill alias preflight: legacy ownership record " + dir +
                                "/omp-ownership.json of kit torvik is unusable ("))
        << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with("); repair it by refreshing kit torvik (zv kit init torvik --force) "
                              "or uninstalling it (zv kit uninstall torvik)"));
  }
  // Exactly the limit is still read (and here is not JSON).
  fs::remove_all(home.home() + "/records");
  WriteFile(dir + "/omp-ownership.json", "");
  fs::resize_file(dir + "/omp-ownership.json", kMaxLegacyRecordBytes);
  auto at_limit = ReadLegacyRecords(dir);
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().Message().find("exceeds"), std::string::npos);
}

// A kit's install record under the home, claiming files in the skills root.
class LegacyOwned : public SkillAliasPreflight {
 protected:
  void SetUp() override {
    SkillAliasPreflight::SetUp();
    records_ = home_.zolvane_home() + "/adapters/claude-code/old";
    WriteFile(root_ + "/zv-x/SKILL.md", "recorded\n");
    Record({{root_ + "/zv-x/SKILL.md", Sum("recorded\n")}});
  }
  void Record(const std::map<std::string, std::string>& hashes) {
    std::string body = "{";
    for (const auto& [p, h] : hashes) {
      if (body.size() > 1) body += ",";
      body += fmt::format("\"{}\":\"{}\"", p, h);
    }
    WriteFile(records_ + "/.zolvane/native-skill-hashes.json", body + "}");
  }
  std::string records_;
};

TEST_F(LegacyOwned, ARecordOfAnotherKitIsAnOwnerThatMustAgree) {
  SkillAliasRequest req;
  // The new kit plans the recorded bytes: they agree.
  EXPECT_TRUE(RunSkillAliasPreflightWithCoPlans(
                  {Plan("new", {Planned(root_, "zv-x", "recorded\n")})}, {}, req)
                  .ok());
  auto r = RunSkillAliasPreflightWithCoPlans({Plan("new", {Planned(root_, "zv-x", "mine\n")})},
                                             {}, req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(
                "kit:old (legacy record " + records_ + "/.zolvane/native-skill-hashes.json)"),
            std::string::npos)
      << r.error().Message();
  // The record's own kit, installing from that very folder, adopts it.
  EXPECT_TRUE(RunSkillAliasPreflightWithCoPlans(
                  {Plan("old", {Planned(root_, "zv-x", "new release\n", records_)})}, {}, req)
                  .ok());
}

TEST_F(LegacyOwned, AChangedFileIsKeptUnlessTheUserTypedForce) {
  WriteFile(root_ + "/zv-x/SKILL.md", "edited by the user\n");
  const auto plans = std::vector<SkillProjectionPlan>{
      Plan("old", {Planned(root_, "zv-x", "new release\n", records_)})};
  SkillAliasRequest req;
  req.forceCommand = "zv kit init old --force";
  auto refused = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::ExitCodeFor(refused.error()), 6);
  EXPECT_EQ(skillstore::CodeOf(refused.error()), skillstore::kCodeModified);
  const std::string file = root_ + "/zv-x/SKILL.md";
  EXPECT_EQ(refused.error().Message(),
            fmt::format("ownership.modified: \"{}\": 1 legacy-owned skill file(s) do not match "
                        "their ownership record and are preserved: {} (kit:old legacy record "
                        "{}/.zolvane/native-skill-hashes.json: bytes differ from the record); to "
                        "overwrite them after a snapshot, rerun as `zv kit init old --force` "
                        "(without --fresh); a force that --fresh, `zv kit refresh`, `zv update` "
                        "or a migration sets never overwrites them",
                        file, file, records_));

  req.mode = SkillAliasMode::ExplicitForce;
  auto forced = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
  ASSERT_TRUE(forced.ok()) << forced.error().Message();
  EXPECT_EQ(*forced, std::vector<std::string>{root_ + "/zv-x"});
  req.noBackup = true;
  auto no_backup = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
  ASSERT_FALSE(no_backup.ok());
  EXPECT_EQ(errors::ExitCodeFor(no_backup.error()), 1);
  EXPECT_EQ(no_backup.error().Message(),
            "init: --no-backup cannot overwrite modified skill file " + file +
                "; omit --no-backup or drop --force");

  // A fresh reset may overwrite what the kit owns alone, never what it
  // shares, and a handed-over skill is not the kit's business at all.
  req = {};
  req.mode = SkillAliasMode::Fresh;
  auto fresh = RunSkillAliasPreflightWithCoPlans(plans, {}, req);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(*fresh, std::vector<std::string>{root_ + "/zv-x"});
  auto shared = RunSkillAliasPreflightWithCoPlans(
      {plans[0], Plan("other", {Planned(root_, "zv-x", "new release\n")})}, {}, req);
  ASSERT_FALSE(shared.ok());
  EXPECT_NE(shared.error().Message().find("--fresh resets only skill aliases the selected kit "
                                          "owns alone"),
            std::string::npos);
  EXPECT_NE(shared.error().Message().find("`zv kit init old --force`"), std::string::npos);
  req = {};
  req.handedOverSkills = {root_ + "/zv-x"};
  EXPECT_TRUE(RunSkillAliasPreflightWithCoPlans(plans, {}, req).ok());
}

TEST_F(LegacyOwned, EveryWayAListedFileCanBeWrong) {
  const std::string planned_body = "new release\n";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;  // "" = accepted
  };
  const std::string file = root_ + "/zv-x/SKILL.md";
  const Case cases[] = {
      {"the bytes the plan writes anyway", [&] { WriteFile(file, planned_body); }, ""},
      {"gone", [&] { fs::remove(file); }, ""},
      {"a folder", [&] {
         fs::remove(file);
         fs::create_directories(file);
       },
       "not a regular file"},
      {"too large", [&] {
         WriteFile(file, "");
         fs::resize_file(file, kMaxSkillFileBytes + 1);
       },
       "exceeds the skill file size limit"},
      {"no hash", [&] { Record({}); WriteFile(records_ + "/.zolvane/native-skill-paths.json",
                                              "[\"" + file + "\"]"); },
       "no recorded hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/zv-x");
    fs::remove(records_ + "/.zolvane/native-skill-paths.json");
    WriteFile(file, "recorded\n");
    Record({{file, Sum("recorded\n")}});
    c.make();
    auto r = RunSkillAliasPreflightWithCoPlans(
        {Plan("old", {Planned(root_, "zv-x", planned_body, records_)})}, {}, SkillAliasRequest{});
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(": " + c.reason + ")"), std::string::npos)
        << r.error().Message();
  }
}

TEST_F(LegacyOwned, LinksBelowTheSkillsRootAreRefusedAndTheRootItselfIsFollowed) {
  const std::string file = root_ + "/zv-x/SKILL.md";
  WriteFile(home_.home() + "/outside/SKILL.md", "recorded\n");
  fs::remove(file);
  fs::create_symlink(home_.home() + "/outside/SKILL.md", file);
  auto r = RunSkillAliasPreflightWithCoPlans(
      {Plan("old", {Planned(root_, "zv-x", "new\n", records_)})}, {}, SkillAliasRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::ExitCodeFor(r.error()), 6);
  EXPECT_EQ(r.error().Message(),
            "target.link_refused: \"" + file +
                "\": skill alias preflight: a link below the skills root is refused");

  // A linked folder inside the alias.
  fs::remove_all(root_ + "/zv-x");
  fs::create_directories(root_ + "/zv-x");
  fs::create_symlink(home_.home() + "/outside", root_ + "/zv-x/refs");
  Record({{root_ + "/zv-x/refs/SKILL.md", Sum("recorded\n")}});
  r = RunSkillAliasPreflightWithCoPlans(
      {Plan("old", {Planned(root_, "zv-x", "new\n", records_)})}, {}, SkillAliasRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(skillstore::CodeOf(r.error()), skillstore::kCodeLinkRefused);

  // The skills root reached through a link is the planned root.
  const std::string real = home_.home() + "/real-skills";
  fs::remove_all(root_);
  WriteFile(real + "/zv-x/SKILL.md", "edited\n");
  fs::create_symlink(real, root_);
  Record({{root_ + "/zv-x/SKILL.md", Sum("recorded\n")}});
  r = RunSkillAliasPreflightWithCoPlans(
      {Plan("old", {Planned(root_, "zv-x", "new\n", records_)})}, {}, SkillAliasRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(skillstore::CodeOf(r.error()), skillstore::kCodeModified) << r.error().Message();
}

TEST_F(LegacyOwned, ForceSnapshotHoldsTheUserBytesAndSkipsWhatIsGone) {
  WriteFile(root_ + "/zv-x/SKILL.md", "edited by the user\n");
  auto entries = SkillAliasSnapshotEntriesOf({root_ + "/zv-x", root_ + "/zv-gone"});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->dirs, std::vector<std::string>{root_ + "/zv-x"});
  EXPECT_TRUE(entries->files.empty());
  auto none = SnapshotSkillAliasOverwrites(ctx::Context::Background(), "old", {root_ + "/zv-gone"},
                                           {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->ID.empty());
  EXPECT_FALSE(fs::exists(home_.zolvane_home() + "/backups"));
}

}  // namespace
}  // namespace zv::kitengine
