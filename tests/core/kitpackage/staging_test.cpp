/*
 * Pins how the exports of several kits are read, merged and staged into one package folder with
 * its kit.yaml. The first tests work on in-memory values alone; the fixture tests then write kits
 * a and b to disk, stage them through a local source and inspect the resulting tree. When both
 * kits hold a path, the one listed last supplies it. Staging can copy files or share them with the
 * kits folder, and both ways must give equal trees and equal errors. As with other Error results,
 * true means failure.
 */
#include "core/kitpackage/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/errors/error.h"
#include "core/kitpackage/fake_services.h"
#include "core/kitpackage/neutral_fixture.h"
#include "core/kitpackage/projection.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using kitloader::Value;
using testing::FakeServices;
using testing::ModeOf;
using testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

using testing::Bg;

// Writes an empty name as an empty string, not as a missing key, so the entry keeps the shape that
// EntryList reads.
Value Entry(const std::string& name, const std::string& path) {
  return Value::MakeMap({{"name", Value::String(name)}, {"path", Value::String(path)}});
}

Value Entries(std::vector<std::pair<std::string, std::string>> items) {
  Value::List list;
  for (auto& [n, p] : items) list.push_back(Entry(n, p));
  return Value::MakeList(std::move(list));
}

// Flattens the map to one line so that order shows in a plain string comparison. A category
// dropped by merging is absent, while an empty one would still print as "rules:;".
std::string Describe(const kitloader::ExportMap& m) {
  std::string out;
  for (const auto& [cat, v] : m) {
    out += cat + ":";
    for (const ExportEntry& e : EntryList(v)) out += " " + e.Name + "=" + e.Path;
    out += ";";
  }
  return out;
}

TEST(EntryListTest, KeepsItemsWithATextPathAsWritten) {
  // Only the first and fourth items survive. The bare string, the map without a path and the blank
  // path are dropped, while a name that is not text becomes empty and its entry stays. Spaces
  // around a usable name or path are kept.
  Value::List items = {Entry(" a ", " skills/a/ "), Value::String("loose"),
                       Value::MakeMap({{"name", Value::String("nopath")}}),
                       Value::MakeMap({{"name", Value::Int(3)}, {"path", Value::String("x.md")}}),
                       Entry("blank", "  ")};
  std::vector<ExportEntry> got = EntryList(Value::MakeList(items));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, " a ");
  EXPECT_EQ(got[0].Path, " skills/a/ ");
  EXPECT_EQ(got[1].Name, "");
  EXPECT_EQ(got[1].Path, "x.md");
  // A value that is not a list counts as having no entries, even if it is itself a path.
  EXPECT_TRUE(EntryList(Value::String("skills/a/")).empty());
}

TEST(MergePackageExportsTest, LaterEntriesReplaceByNameOrPathInPlace) {
  FakeServices svc;
  kitloader::Kit a, b;
  a.Exports["skills"] = Entries({{"x", "skills/x/"}, {"keep", "skills/keep/"}});
  a.Exports["agents"] = Entries({{"a", "p"}, {"b", "q"}});
  // No usable entry is left here, so the whole category disappears from the merged result.
  a.Exports["rules"] = Value::MakeList({Value::MakeMap({{"name", Value::String("nopath")}})});
  b.Exports["skills"] = Entries({{"x", "skills/y/"}});
  b.Exports["agents"] = Entries({{"c", "q"}});
  // The null kit is skipped. Kit b's x matches by name and takes over the first slot with its new
  // path; its agent c matches b=q by path and takes that slot, so neither is appended at the end.
  EXPECT_EQ(Describe(MergePackageExports({&a, nullptr, &b}, svc)),
            "agents: a=p c=q;skills: x=skills/y/ keep=skills/keep/;");
}

TEST(MergePackageExportsTest, HookEntryPointsGetTheManifestEntryFirst) {
  FakeServices svc;
  kitloader::Kit k;
  k.Exports["hooks"] = Entries({{"pre", "hooks/pre.sh"}});
  // The manifest is added in front although the kit never listed it, because the kit exports a
  // hook.
  EXPECT_EQ(Describe(MergePackageExports({&k}, svc)),
            "hooks: hooks-json=hooks/hooks.json pre=hooks/pre.sh;");
  // An entry that already points at hooks/hooks.json, under whatever name, stops the addition, and
  // the kit's own order is kept.
  k.Exports["hooks"] = Entries({{"pre", "hooks/pre.sh"}, {"mine", "hooks/hooks.json"}});
  EXPECT_EQ(Describe(MergePackageExports({&k}, svc)),
            "hooks: pre=hooks/pre.sh mine=hooks/hooks.json;");
}

TEST(BuildResolvedKitYAMLTest, ExactFormat) {
  kitloader::Kit k;
  k.Name = "review";
  k.Version = "1.2.0";
  // Mixes the cases the quoting must tell apart: quotes, newline and tab get short escapes, the
  // control byte and the stray 0xff become \x escapes, and the valid two-byte é passes through
  // unchanged.
  k.Description = "Says \"hi\"\nthen\t\x01 é \xff";
  k.Extends = "base";
  k.Exports["skills"] = Entries({{"", "skills/zv-a/"}});
  k.Exports["agents"] = Entries({{"critic", "agents/critic.md"}});
  k.Exports["rules"] = Value::MakeList({});
  // Extends is not written and the empty rules category is left out. Agents come before skills
  // although they were added later, and an empty name is still printed.
  EXPECT_EQ(BuildResolvedKitYAML(k),
            "name: \"review\"\n"
            "version: \"1.2.0\"\n"
            "description: \"Says \\\"hi\\\"\\nthen\\t\\x01 é \\xff\"\n"
            "exports:\n"
            "  agents:\n"
            "    - name: \"critic\"\n"
            "      path: \"agents/critic.md\"\n"
            "  skills:\n"
            "    - name: \"\"\n"
            "      path: \"skills/zv-a/\"\n");
  // A kit with nothing set still gets all four keys, with exports left bare.
  kitloader::Kit empty;
  empty.Name = "e";
  EXPECT_EQ(BuildResolvedKitYAML(empty),
            "name: \"e\"\nversion: \"\"\ndescription: \"\"\nexports:\n");
}

// Holds a kits folder with one subfolder per kit and, beside it, the package root. Everything
// lives under one temporary folder, and googletest builds a new fixture for each test, so staged
// trees do not carry over.
class PackageStageTest : public ::testing::Test {
 protected:
  std::string Kits() const { return dir_.Join("kits"); }
  std::string Root() const { return dir_.Join("pkg"); }
  void Write(const std::string& rel, const std::string& content) {
    WriteFile(Kits() + "/" + rel, content);
  }
  // Stages a kit named pkg that has only the given exports, so its files must come from the
  // dependencies. Their order matters: with the default {"a", "b"}, b wins. An empty root means
  // Root().
  Error Stage(const kitloader::ExportMap& exports, std::vector<std::string> deps = {"a", "b"},
              StageFiles files = StageFiles::kCopy, const std::string& root = "") {
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = "pkg";
    kit->Version = "2.0.0";
    kit->Description = "d";
    kit->Exports = exports;
    ResolvedSourceKit spec;
    spec.KitID = "pkg";
    spec.Kit = kit;
    for (const std::string& d : deps) spec.Dependencies.push_back({d, "1", ""});
    spec.Chains = {{"a"}, {"b"}};
    auto src = kitsource::NewLocalFS(Kits());
    EXPECT_TRUE(src.ok());
    return StageResolvedSourceKit(Bg(), Kits(), **src, root.empty() ? Root() : root, "kestrune",
                                  spec, svc_, files);
  }
  // Staged files sit in a folder named after the kit id, below the package root.
  std::string Staged(const std::string& rel) const { return Root() + "/pkg/" + rel; }

  TempDir dir_;
  FakeServices svc_;
};

TEST_F(PackageStageTest, FilesComeFromTheKitListedLast) {
  Write("a/agents/x.md", "from a");
  Write("b/agents/x.md", "from b");
  Write("a/agents/only-a.md", "a");
  Write("a/skills/s/SKILL.md", "a skill");
  Write("a/skills/s/extra.md", "only in a");
  Write("b/skills/s/SKILL.md", "b skill");
  Write("b/skills/s/scripts/run.sh", "#!/bin/sh\n");
  // 0750 is not a mode staging hands out, so the 0755 expected below proves that modes are
  // normalized and not carried over.
  ASSERT_EQ(::chmod((Kits() + "/b/skills/s/scripts/run.sh").c_str(), 0750), 0);
  Write("b/skills/s/__pycache__/m.pyc", "noise");
  Write("b/skills/s/helper.pyc", "noise");
  kitloader::ExportMap ex;
  ex["agents"] = Entries({{"x", "agents/x.md"}, {"", "agents/only-a.md"}});
  ex["skills"] = Entries({{"s", "skills/s/"}});
  // x.md exists in both kits and comes from b, while only-a.md falls back to a. A folder is taken
  // whole from the winning kit, so a's extra.md is not mixed into b's skill. Python caches are
  // left out.
  ASSERT_FALSE(Stage(ex));
  EXPECT_EQ(ReadFile(Staged("agents/x.md")), "from b");
  EXPECT_EQ(ReadFile(Staged("agents/only-a.md")), "a");
  EXPECT_EQ(ReadFile(Staged("skills/s/SKILL.md")), "b skill");
  EXPECT_FALSE(PathExists(Staged("skills/s/extra.md")));
  EXPECT_FALSE(PathExists(Staged("skills/s/__pycache__")));
  EXPECT_FALSE(PathExists(Staged("skills/s/helper.pyc")));
  EXPECT_EQ(ModeOf(Staged("skills/s/scripts/run.sh")), 0755u);
  // Plain files are staged as 0644, unlike the 0600 that projection gives them; the written
  // kit.yaml is 0600.
  EXPECT_EQ(ModeOf(Staged("agents/x.md")), 0644u);
  EXPECT_EQ(ModeOf(Staged("kit.yaml")), 0600u);
  EXPECT_EQ(ReadFile(Staged("kit.yaml")),
            "name: \"pkg\"\nversion: \"2.0.0\"\ndescription: \"d\"\nexports:\n"
            "  agents:\n    - name: \"x\"\n      path: \"agents/x.md\"\n"
            "    - name: \"\"\n      path: \"agents/only-a.md\"\n"
            "  skills:\n    - name: \"s\"\n      path: \"skills/s/\"\n");
  // With no hooks exported, no manifest is made up.
  EXPECT_FALSE(PathExists(Staged("hooks/hooks.json")));
}

TEST_F(PackageStageTest, Refusals) {
  Write("a/agents/real.md", "x");
  Write("a/.keep", "");
  // Makes kit b a real folder that holds none of the wanted files, so the search has to go through
  // both kits before it reports a miss.
  Write("b/.keep", "");
  // The link leads to a regular file in the same kit and is refused all the same, because the link
  // itself is judged and not its target.
  ASSERT_EQ(
      ::symlink((Kits() + "/a/agents/real.md").c_str(), (Kits() + "/a/agents/link.md").c_str()), 0);
  struct Case {
    std::string category, path, want;
  } cases[] = {
      {"agents", "agents/missing.md",
       "copy export agents:agents/missing.md: file \"agents/missing.md\" not found in resolved "
       "source closure"},
      {"skills", "skills/none/",
       "copy export skills:skills/none/: directory \"skills/none/\" not found in resolved source "
       "closure"},
      {"agents", "agents/link.md",
       "copy export agents:agents/link.md: kit source file a/agents/link.md is not regular"},
  };
  // Sharing files must not loosen a check or change its wording, so each case runs in both modes.
  for (StageFiles files : {StageFiles::kCopy, StageFiles::kLinkFromKitsDir}) {
    SCOPED_TRACE(files == StageFiles::kCopy ? "copy" : "link");
    for (const Case& c : cases) {
      kitloader::ExportMap ex;
      ex[c.category] = Entries({{"", c.path}});
      EXPECT_EQ(Stage(ex, {"a", "b"}, files).Message(), c.want);
    }
    kitloader::ExportMap climbing;
    // From kit a this path would reach into kit b. The error is matched by kind, which leaves the
    // wrapping text free to change.
    climbing["agents"] = Entries({{"", "../b/x.md"}});
    Error e = Stage(climbing, {"a", "b"}, files);
    ASSERT_TRUE(e);
    EXPECT_TRUE(errors::Is(e, kitsource::ErrInvalidRelPath())) << e.Message();
    // Joined to the staged kit folder, Root()/pkg, the climbing path would land here.
    EXPECT_FALSE(PathExists(Root() + "/b/x.md"));
  }
}

// Every file below root: path → "<mode> <bytes>".
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  // Folders are listed too, with their mode and no bytes, so a difference in folder permissions
  // also shows.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", ModeOf(e.path().string()));
    out[rel] = std::string(mode) + " " + (e.is_directory() ? "" : ReadFile(e.path().string()));
  }
  return out;
}

// Two names with one inode on the same file system are one file. lstat keeps a symlink from
// passing as shared, because the link has an inode of its own.
ino_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Staging from an extracted package shares its files instead of writing a
// second copy, with the very tree a copy gives; a file whose mode staging
// changes is copied, and a later write in the package gives that name its
// own file, so the source keeps its bytes and mode.
TEST_F(PackageStageTest, LinkedStagingMatchesCopyAndNeverWritesThrough) {
  Write("a/agents/x.md", "from a");
  Write("b/agents/x.md", "from b");
  Write("b/skills/s/SKILL.md", "b skill");
  Write("b/skills/s/scripts/run.sh", "#!/bin/sh\n");
  Write("b/skills/s/scripts/odd.sh", "odd");
  Write("b/skills/s/refs/r.md", "ref");
  // 0755 is already the staged mode for scripts, so run.sh can be shared. odd.sh at 0700 has to
  // become 0755, and doing that on a shared file would alter the source, so it needs a copy.
  ASSERT_EQ(::chmod((Kits() + "/b/skills/s/scripts/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((Kits() + "/b/skills/s/scripts/odd.sh").c_str(), 0700), 0);
  kitloader::ExportMap ex;
  ex["agents"] = Entries({{"x", "agents/x.md"}});
  // The same file twice: the second placement meets the first.
  ex["commands"] = Entries({{"r", "skills/s/refs/r.md"}});
  ex["skills"] = Entries({{"s", "skills/s/"}});
  const std::string copied = dir_.Join("copied"), linked = dir_.Join("linked");
  ASSERT_FALSE(Stage(ex, {"a", "b"}, StageFiles::kCopy, copied));
  ASSERT_FALSE(Stage(ex, {"a", "b"}, StageFiles::kLinkFromKitsDir, linked));
  EXPECT_EQ(TreeOf(linked), TreeOf(copied));
  // Equal trees could both lack the script, so its presence is checked separately.
  EXPECT_EQ(TreeOf(linked).count("pkg/skills/s/scripts/odd.sh"), 1u);

  const std::string staged = linked + "/pkg/skills/s/SKILL.md";
  const std::string source = Kits() + "/b/skills/s/SKILL.md";
  // Shared files have the source's inode; only odd.sh, whose mode changed, has its own.
  EXPECT_EQ(InodeOf(staged), InodeOf(source));
  EXPECT_EQ(InodeOf(linked + "/pkg/skills/s/scripts/run.sh"),
            InodeOf(Kits() + "/b/skills/s/scripts/run.sh"));
  EXPECT_NE(InodeOf(linked + "/pkg/skills/s/scripts/odd.sh"),
            InodeOf(Kits() + "/b/skills/s/scripts/odd.sh"));
  EXPECT_EQ(ModeOf(Kits() + "/b/skills/s/scripts/odd.sh"), 0700u);

  // With false as the last argument the file keeps its 0644 despite the 0600 passed in; with true,
  // as for run.sh below, 0600 is applied.
  ASSERT_FALSE(WriteInPlace(staged, "rewritten", 0600, false));
  EXPECT_EQ(ReadFile(staged), "rewritten");
  EXPECT_EQ(ModeOf(staged), 0644u);
  EXPECT_EQ(ReadFile(source), "b skill");
  // The package's name now leads to a new file, which is why the source still reads "b skill".
  EXPECT_NE(InodeOf(staged), InodeOf(source));
  const std::string run = linked + "/pkg/skills/s/scripts/run.sh";
  ASSERT_FALSE(WriteInPlace(run, "#!/bin/sh\nexit 1\n", 0600, true));
  EXPECT_EQ(ModeOf(run), 0600u);
  EXPECT_EQ(ReadFile(Kits() + "/b/skills/s/scripts/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(Kits() + "/b/skills/s/scripts/run.sh"), 0755u);
}

TEST_F(PackageStageTest, SourceWithoutWalkIsRefused) {
  // Offers only the basic source calls, and each of them succeeds, so the refusal can only come
  // from the missing walk.
  class NoWalk : public kitsource::Source {
   public:
    Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                        std::string_view) const override {
      return true;
    }
    Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
      return std::vector<kitsource::KitID>{};
    }
    Result<std::string> Read(const ctx::Context&, const kitsource::KitID&,
                             std::string_view) const override {
      return std::string();
    }
  } src;
  ResolvedSourceKit spec;
  spec.KitID = "pkg";
  // The kit exports nothing, so the refusal does not wait for a folder that would need walking.
  spec.Kit = std::make_shared<kitloader::Kit>();
  EXPECT_EQ(StageResolvedSourceKit(Bg(), Kits(), src, Root(), "pi", spec, svc_).Message(),
            "kit source does not support recursive walk");
}

}  // namespace
}  // namespace zv::kitpackage
