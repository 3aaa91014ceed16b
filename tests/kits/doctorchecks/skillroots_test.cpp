/*
 * Runs SkillRootsSharedCheck against hand-made candidate lists and real temporary folders, then
 * tests the link and path helpers directly. The check gets its candidates and its store switch
 * from two callbacks, so each test decides both and reads the outcome from status, evidence and
 * details. The link helpers take their file access as a LinkOps value; one test passes the real
 * file system and another an in-memory map, which lets Windows paths be tested on any platform.
 */
#include "kits/doctorchecks/skillroots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace zv::doctorchecks {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;
namespace fs = std::filesystem;

// Both callbacks return fixed values whatever they are asked, so a result depends only on the
// arguments and the disk. A finding is reported through r.Status; the returned error must stay
// unset even when the status is warn or skip.
doctor::CheckResult RunCheck(std::vector<SkillsRootCandidate> candidates, bool store_on = false) {
  SkillRootsSharedCheck c;
  c.Candidates = [candidates] { return candidates; };
  c.StoreOn = [store_on](bool, const std::string&) { return store_on; };
  doctor::CheckResult r;
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Name, "skill_roots_shared");
  EXPECT_TRUE(r.FixCmd.empty());
  return r;
}

// The folder's own path with every link resolved, as the report shows it.
std::string Real(const std::string& p) { return fs::canonical(p).string(); }

// Evidence is compared as a whole string, so this second line must match to the letter. It applies
// only while the store is off.
const std::string kStoreOffLine =
    "with ZOLVANE_SKILL_STORE=1, a divergent skill projection into a shared root fails with "
    "skill.alias_collision; give each runtime its own skills root before enabling it";

TEST(SkillRootsSharedCheck, TwoRuntimesOnOneFolder) {
  TempDir tmp;
  // The temporary folder may itself sit behind a link, as /tmp does on macOS. Resolving it first
  // keeps the expected strings equal to the real paths in the report.
  const std::string dir = Real(tmp.path()) + "/shared/skills";
  fs::create_directories(dir);
  // Cursor is passed first and codex carries a trailing slash, yet the evidence below lists codex
  // first and without the slash: members are sorted and their paths tidied.
  doctor::CheckResult r = RunCheck({{"cursor", "global", dir, ""}, {"codex", "global", dir + "/", ""}});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_TRUE(r.Advisory);
  EXPECT_EQ(r.Evidence, dir + " is shared by codex global " + dir + "; cursor global " + dir + "\n" + kStoreOffLine);
  EXPECT_EQ(json::Encode(r.Details.at("inspected")), "2");
  const json::Array& shared = r.Details.at("shared").as_array();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].Get("root")->as_string(), dir);
  EXPECT_FALSE(shared[0].Get("identity")->as_string().empty());
  const json::Array& members = shared[0].Get("members")->as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].Get("runtime")->as_string(), "codex");
  EXPECT_EQ(members[0].Get("path")->as_string(), dir);
  // A different spelling of the same folder is not a link, so the trailing slash must not set this
  // flag.
  EXPECT_FALSE(members[0].Get("linked")->as_bool());
  EXPECT_FALSE(members[1].Get("linked")->as_bool());

  // With the store on for a member, the warning is no longer a note.
  r = RunCheck({{"cursor", "global", dir, ""}, {"codex", "global", dir, ""}}, true);
  EXPECT_FALSE(r.Advisory);
  EXPECT_TRUE(strutil::HasSuffix(r.Evidence,
                                 "\ngive each runtime its own skills root; a divergent skill projection "
                                 "into a shared root fails with skill.alias_collision"));
}

TEST(SkillRootsSharedCheck, MemberThroughALink) {
  TempDir tmp;
  const std::string base = Real(tmp.path());
  const std::string target = base + "/agents/skills";
  fs::create_directories(target);
  fs::create_directories(base + "/home/.cursor");
  fs::create_directory_symlink(target, base + "/home/.cursor/skills");
  // Three candidates go in but only two are counted as inspected, because the root given for pi
  // does not exist.
  doctor::CheckResult r = RunCheck({{"codex", "global", target, ""},
                               {"cursor", "global", base + "/home/.cursor/skills", ""},
                               {"pi", "global", base + "/missing/skills", ""}});
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(json::Encode(r.Details.at("inspected")), "2");
  EXPECT_EQ(r.Evidence, target + " is shared by codex global " + target + "; cursor global " + base +
                            "/home/.cursor/skills via link\n" + kStoreOffLine);

  // Every member through a link: the root is the first member's real path.
  fs::create_directories(base + "/home/.omp");
  fs::create_directory_symlink(target, base + "/home/.omp/skills");
  r = RunCheck({{"omp", "global", base + "/home/.omp/skills", ""}, {"cursor", "global", base + "/home/.cursor/skills", ""}});
  // The root must be the folder behind the links, not either member's own path. Omp is passed
  // first here, but cursor still comes first in the evidence.
  EXPECT_EQ(r.Details.at("shared").as_array()[0].Get("root")->as_string(), target);
  EXPECT_NE(r.Evidence.find("cursor global " + base + "/home/.cursor/skills via link; omp global " + base +
                            "/home/.omp/skills via link"),
            std::string::npos)
      << r.Evidence;
}

TEST(SkillRootsSharedCheck, SameRuntimeTwiceIsNotShared) {
  TempDir tmp;
  const std::string dir = Real(tmp.path()) + "/codex-skills";
  fs::create_directories(dir);
  // One runtime reaches the folder from two scopes. Both entries count as inspected, but sharing
  // needs two different runtimes, so the status stays ok.
  doctor::CheckResult r = RunCheck({{"codex", "global", dir, ""}, {"codex", "project", dir, "/work/app"}});
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Evidence, "2 skills roots inspected; no root is shared by two runtimes");
  EXPECT_EQ(json::Encode(r.Details.at("shared")), "[]");
}

TEST(SkillRootsSharedCheck, NothingOnDiskSkips) {
  TempDir tmp;
  WriteFile(tmp.Join("file"), "x");
  // Three ways to have no usable root: a missing path, a regular file where a folder is expected,
  // and an empty path.
  doctor::CheckResult r = RunCheck({{"codex", "global", tmp.Join("none"), ""}, {"pi", "global", tmp.Join("file"), ""},
                               {"cursor", "global", "", ""}});
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no runtime skills roots exist");
  EXPECT_TRUE(r.Details.empty());
}

TEST(ResolveLinks, CycleEndsAndKeepsTheLink) {
  TempDir tmp;
  const std::string base = Real(tmp.path());
  // The targets are relative to the folder holding the link, so a leads to b and b leads back to a
  // without end.
  fs::create_directory_symlink("b", base + "/a");
  fs::create_directory_symlink("a", base + "/b");
  fs::create_directories(base + "/real/x");
  fs::create_directory_symlink("real", base + "/rel");
  const LinkOps ops = FileSystemLinks();
  int reads = 0;
  LinkOps counting = ops;
  // Counts each read and passes it on to the real one. The lambda holds references, so ops and
  // reads must outlive the call below.
  counting.ReadLink = [&](const std::string& p) {
    ++reads;
    return ops.ReadLink(p);
  };
  const std::string out = ResolveLinks(base + "/a/x", false, counting);
  // Only the hop limit can end a cycle, so the reads must equal it exactly.
  EXPECT_EQ(reads, kMaxLinkHops);
  // Each hop swaps a for b, so which name is left depends on whether the limit is odd or even. The
  // x after the link must survive in both cases.
  EXPECT_TRUE(out == base + "/a/x" || out == base + "/b/x") << out;
  // The link is in the middle of the path: rel becomes real, and x is put back behind it.
  EXPECT_EQ(ResolveLinks(base + "/rel/x", false, ops), base + "/real/x");
  EXPECT_TRUE(LinkBelow(base + "/rel/x", base, false, ops));
  EXPECT_FALSE(LinkBelow(base + "/real/x", base, false, ops));
  // A link at or above the ancestor does not count.
  EXPECT_FALSE(LinkBelow(base + "/rel/x", base + "/rel", false, ops));
}

TEST(WindowsPaths, SplitAndCommonAncestor) {
  // The first component is the root and keeps its closing backslash; for a network path it covers
  // server and share together. Doubled and trailing backslashes add no empty components.
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Users\\me\\skills", {"C:\\", "Users", "me", "skills"}},
      {"C:\\", {"C:\\"}},
      {"\\\\srv\\share\\team\\skills", {"\\\\srv\\share\\", "team", "skills"}},
      {"\\rooted\\dir", {"\\", "rooted", "dir"}},
      {"C:\\a\\\\b\\", {"C:\\", "a", "b"}},
      // Forward slashes are not separators here.
      {"C:\\a/b", {"C:\\", "a/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWindowsPath(c.path), c.want) << c.path;
  EXPECT_EQ(JoinPathComponents({"C:\\", "Users", "me"}, true), "C:\\Users\\me");

  // Windows components match without regard to case, and the answer keeps the spelling of the
  // first path.
  EXPECT_EQ(CommonAncestor({"C:\\Users\\Me\\.codex\\skills", "c:\\users\\me\\.cursor\\skills"}, true),
            "C:\\Users\\Me");
  // Different drives have no common root, which gives an empty string rather than an error.
  EXPECT_EQ(CommonAncestor({"C:\\a\\b", "D:\\a\\b"}, true), "");
  EXPECT_EQ(CommonAncestor({"\\\\srv\\share\\a", "\\\\SRV\\Share\\b"}, true), "\\\\srv\\share\\");
  // POSIX components keep their case.
  EXPECT_EQ(CommonAncestor({"/home/Me/a", "/home/me/b"}, false), "/home");
  EXPECT_EQ(SplitPosixPath("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
}

TEST(WindowsPaths, LinksWithPrefixesAndVolumeMounts) {
  std::map<std::string, std::string> links = {
      {"C:\\Users\\me\\.cursor\\skills", "\\??\\D:\\shared\\skills"},
      {"C:\\Users\\me\\.omp\\skills", "\\\\?\\Volume{1234-abcd}\\"},
      {"C:\\Users\\me\\.pi\\skills", "..\\.codex\\skills"},
  };
  LinkOps ops;
  ops.IsLink = [&](const std::string& p) {
    for (const auto& [k, v] : links)
      if (k == p) return true;
    return false;
  };
  // The map's at() throws for an unknown path, so a caller must ask IsLink first and read only
  // what it confirms.
  ops.ReadLink = [&](const std::string& p) -> Result<std::string> { return links.at(p); };
  EXPECT_EQ(ResolveLinks("C:\\Users\\me\\.cursor\\skills\\one", true, ops), "D:\\shared\\skills\\one");
  // A volume name gives no drive path to continue with, so the link's own path is kept.
  EXPECT_EQ(ResolveLinks("C:\\Users\\me\\.omp\\skills", true, ops), "C:\\Users\\me\\.omp\\skills");
  // The target counts from the link's folder: .pi is left through the two dots, then .codex\skills
  // is entered.
  EXPECT_EQ(ResolveLinks("C:\\Users\\me\\.pi\\skills", true, ops), "C:\\Users\\me\\.codex\\skills");
  EXPECT_TRUE(LinkBelow("C:\\Users\\me\\.cursor\\skills", "C:\\Users\\me", true, ops));
}

}  // namespace
}  // namespace zv::doctorchecks
