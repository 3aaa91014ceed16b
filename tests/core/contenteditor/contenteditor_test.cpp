/*
 * Checks that saving user content writes exactly the given bytes and cannot be led out of the
 * folder of the requested kind. Tests of Save start from a fresh Home, place files, folders or
 * links in it, call Save, and then look at both the returned message and the disk. Looking at the
 * disk matters because a refusal must also leave no new folder, temporary file or changed target.
 * The last test covers IsWithin, which works on path text and needs no home.
 */
#include "core/contenteditor/contenteditor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::contenteditor {
namespace {

namespace fs = std::filesystem;

const ctx::Context kBg = ctx::Context::Background();

// A private home with an "outside" folder beside it: the place links try
// to lead saves to.
struct Home {
  // Must stay the first member: members are initialised in declaration order, and both paths below
  // are built from it.
  testing::ScopedHome scoped;
  std::string zv = scoped.zolvane_home();
  std::string outside = scoped.home() + "/outside";
  Home() {
    // Only this kind's folder is made in advance. The refusal test relies on that when it expects
    // "agents" to be the whole tree.
    fs::create_directories(zv + "/agents");
    fs::create_directories(outside);
  }
};

// Every name under dir, recursively, relative to it.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  // A missing folder and an empty one both give an empty list, so callers that care about the
  // difference check existence themselves.
  if (!fs::exists(dir)) return out;
  // The iterator does not descend into linked folders by default, so a link shows up as a single
  // name and nothing behind it is listed.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration has no fixed order; sorting lets callers compare the whole list with an
  // expected one.
  std::sort(out.begin(), out.end());
  return out;
}

// Tests the last component of each path against the prefix, so a leftover is found at any depth,
// not just beside the saved file.
bool HasTemp(const std::string& dir) {
  for (const std::string& n : Tree(dir))
    if (fs::path(n).filename().string().starts_with(kTempPrefix)) return true;
  return false;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ContentEditor, RefusesBadRequestsBeforeTouchingAnything) {
  struct Case {
    std::string source, kind, rel, want;
  };
  // The messages also fix the order of the checks. A "kit" source with "../../x.md" gets the
  // source message, so the source is judged before the traversal. "sub/../../x.md" reduces to
  // "../x.md" and is refused as not relative, while "sub/.." reduces to "." and gets the traversal
  // message.
  const std::vector<Case> cases = {
      {"kit", "agents", "../../x.md", "content editor: saves are limited to user-owned content"},
      {"", "agents", "a.md", "content editor: saves are limited to user-owned content"},
      {"user", "workflows", "a.md", R"(content editor: unsupported content kind "workflows")"},
      {"user", "Agents", "a.md", R"(content editor: unsupported content kind "Agents")"},
      {"user", "agents", "", "content editor: relative path is required"},
      {"user", "agents", "/etc/a.md", "content editor: relative path is required"},
      {"user", "agents", "\\a.md", "content editor: relative path is required"},
      {"user", "agents", "C:a.md", "content editor: relative path is required"},
      {"user", "agents", "a.md:stream", "content editor: relative path is required"},
      {"user", "agents", "sub/../../x.md", "content editor: relative path is required"},
      {"user", "agents", "..", "content editor: relative path is required"},
      {"user", "agents", "NUL.md", "content editor: relative path is required"},
      {"user", "agents", "dir/com1 .md", "content editor: relative path is required"},
      {"user", "agents", "lpt\xc2\xb9.md", "content editor: relative path is required"},
      {"user", "agents", "conout$/a.md", "content editor: relative path is required"},
      {"user", "agents", ".", "content editor: path traversal is not allowed"},
      {"user", "agents", "sub/..", "content editor: path traversal is not allowed"},
      {"user", "agents", "notes.txt", "content editor: only markdown files are editable"},
      {"user", "agents", "a.MD", "content editor: only markdown files are editable"},
      {"user", "agents", "a.md/notes.txt", "content editor: only markdown files are editable"},
      // A NUL would end the name at "a": refused before the source is even looked at.
      {"kit", "agents", std::string("a\0.md", 5), "content editor: path holds a control character"},
      {"user", "agents", std::string("a\0.md", 5), "content editor: path holds a control character"},
      {"user", "agents", "sub\n/a.md", "content editor: path holds a control character"},
      {"user", "agents", "a\x1b[2J.md", "content editor: path holds a control character"},
      {"user", "agents", "a\x7f.md", "content editor: path holds a control character"},
  };
  for (const Case& c : cases) {
    // A new home for each case, so that anything one case wrote could not be blamed on the next.
    Home h;
    Error err = Save(kBg, h.zv, c.source, c.kind, c.rel, "x");
    EXPECT_EQ(err.Message(), c.want) << c.source << " " << c.kind << " " << c.rel;
    // Comparing the full list also catches a folder created for a refused kind, such as
    // "workflows", or a stray temporary file.
    EXPECT_EQ(Tree(h.zv), std::vector<std::string>{"agents"}) << c.rel;
    EXPECT_TRUE(Tree(h.outside).empty());
  }
}

TEST(ContentEditor, AnEmptyHomeAndAnEndedContextAreRefused) {
  Home h;
  EXPECT_EQ(Save(kBg, "", "user", "agents", "a.md", "x").Message(),
            "content editor: zolvane home is required");
  ctx::Cancellable c = ctx::WithCancel(kBg);
  // Cancelled before Save is called, so this covers the check on entry and not an interruption
  // halfway through.
  c.cancel();
  EXPECT_TRUE(errors::Is(Save(c.ctx, h.zv, "user", "agents", "a.md", "x"), errors::ErrCanceled()));
  EXPECT_FALSE(fs::exists(h.zv + "/agents/a.md"));
}

TEST(ContentEditor, WritesTheBytesWithTheirModesAndReplacesAnOldFile) {
  Home h;
  ::umask(022);
  // The explicit length is needed because the text holds a NUL: 5 + 1 + 6 + 1 + 2 = 15 bytes.
  // Without it the string would stop at "front". The 0xff byte and the CRLF show that no decoding
  // or newline conversion takes place.
  const std::string bytes("front\0matter\xff\r\n", 15);
  for (const char* kind : {"agents", "commands", "hooks", "rules", "skills"}) {
    ASSERT_TRUE(Save(kBg, h.zv, "user", kind, "team/deep/a.md", bytes).ok()) << kind;
    const std::string dir = h.zv + "/" + kind;
    EXPECT_EQ(testing::ReadFile(dir + "/team/deep/a.md"), bytes);
    EXPECT_EQ(ModeOf(dir + "/team/deep/a.md"), 0600u);
    // Neither folder existed before, so this is the mode Save creates them with. 0750 has no bits
    // in common with the umask 022, so the umask leaves it unchanged.
    EXPECT_EQ(ModeOf(dir + "/team"), 0750u);
    EXPECT_EQ(ModeOf(dir + "/team/deep"), 0750u);
    EXPECT_FALSE(HasTemp(dir));
  }
  // The kinds' folders need not exist, nor the home itself.
  fs::remove_all(h.zv);
  ASSERT_TRUE(Save(kBg, h.zv, "user", "rules", "r.md", "one").ok());
  ASSERT_TRUE(fs::exists(h.zv + "/rules/r.md"));
  ::chmod((h.zv + "/rules/r.md").c_str(), 0644);
  // The path reduces to "r.md", and the listing below shows that "x" is not created on the way.
  // Empty content is a valid save that empties the file, and the mode returns from 0644 to 0600
  // instead of being inherited from the old file.
  ASSERT_TRUE(Save(kBg, h.zv, "user", "rules", "./x/../r.md", "").ok());
  EXPECT_EQ(testing::ReadFile(h.zv + "/rules/r.md"), "");
  EXPECT_EQ(ModeOf(h.zv + "/rules/r.md"), 0600u);
  EXPECT_EQ(Tree(h.zv + "/rules"), std::vector<std::string>{"r.md"});
}

TEST(ContentEditor, ATargetLinkToOutsideIsRefusedAndTheOutsideFileKept) {
  Home h;
  testing::WriteFile(h.outside + "/victim.md", "keep");
  fs::create_symlink(h.outside + "/victim.md", h.zv + "/agents/a.md");
  EXPECT_EQ(Save(kBg, h.zv, "user", "agents", "a.md", "new").Message(),
            "content editor: symlink target escapes user content root");
  EXPECT_EQ(testing::ReadFile(h.outside + "/victim.md"), "keep");
  EXPECT_TRUE(fs::is_symlink(h.zv + "/agents/a.md"));
  // A link that leads nowhere cannot be judged, so it is not written either.
  fs::create_symlink(h.outside + "/missing.md", h.zv + "/agents/b.md");
  // Only the start is compared, so the test does not depend on the wording of the underlying error
  // that follows it.
  EXPECT_TRUE(Save(kBg, h.zv, "user", "agents", "b.md", "new")
                  .Message()
                  .starts_with("content editor: eval target symlink: "));
  // Opening the dangling link for writing would have created this file.
  EXPECT_FALSE(fs::exists(h.outside + "/missing.md"));
  EXPECT_FALSE(HasTemp(h.zv));
}

TEST(ContentEditor, AFolderLinkToOutsideGetsNothingCreatedThroughIt) {
  Home h;
  fs::create_directory_symlink(h.outside, h.zv + "/agents/evil");
  // In the first path the link is the direct parent. In the second it lies higher up and the
  // folders below it do not exist yet, so the link has to be judged before any folder is created.
  for (const char* rel : {"evil/a.md", "evil/new/deeper/a.md"}) {
    EXPECT_EQ(Save(kBg, h.zv, "user", "agents", rel, "x").Message(),
              "content editor: parent symlink escapes user content root")
        << rel;
    EXPECT_TRUE(Tree(h.outside).empty()) << rel;
  }
  // Another kind's folder is outside this kind's root too.
  fs::create_directories(h.zv + "/rules");
  fs::create_directory_symlink(h.zv + "/rules", h.zv + "/agents/torules");
  EXPECT_EQ(Save(kBg, h.zv, "user", "agents", "torules/a.md", "x").Message(),
            "content editor: parent symlink escapes user content root");
  EXPECT_TRUE(Tree(h.zv + "/rules").empty());
}

TEST(ContentEditor, LinksThatStayInsideTheRootAreAccepted) {
  Home h;
  testing::WriteFile(h.zv + "/agents/real.md", "old");
  fs::create_symlink(h.zv + "/agents/real.md", h.zv + "/agents/alias.md");
  // Compare with the refused link to outside: here the target resolves to a file under agents, so
  // the save goes ahead.
  ASSERT_TRUE(Save(kBg, h.zv, "user", "agents", "alias.md", "new").ok());
  // The link itself is replaced by the file; what it pointed at stays.
  EXPECT_FALSE(fs::is_symlink(h.zv + "/agents/alias.md"));
  EXPECT_EQ(testing::ReadFile(h.zv + "/agents/alias.md"), "new");
  EXPECT_EQ(testing::ReadFile(h.zv + "/agents/real.md"), "old");

  fs::create_directories(h.zv + "/agents/team");
  // A relative target is resolved from the folder holding the link, so "crew" leads to
  // agents/team.
  fs::create_directory_symlink("team", h.zv + "/agents/crew");
  ASSERT_TRUE(Save(kBg, h.zv, "user", "agents", "crew/sub/b.md", "b").ok());
  EXPECT_EQ(testing::ReadFile(h.zv + "/agents/team/sub/b.md"), "b");

  // A kind's folder that is itself a link is where that kind's content lives.
  fs::create_directories(h.outside + "/mycommands");
  fs::create_directory_symlink(h.outside + "/mycommands", h.zv + "/commands");
  // Accepted although the real location lies beside the home. The limit is the kind's folder after
  // its own link has been followed, not the home.
  ASSERT_TRUE(Save(kBg, h.zv, "user", "commands", "c/d.md", "d").ok());
  EXPECT_EQ(testing::ReadFile(h.outside + "/mycommands/c/d.md"), "d");
}

TEST(ContentEditor, AFailureAfterTheTemporaryFileLeavesNoneBehind) {
  Home h;
  // A folder by the target's name: the last rename cannot replace it.
  fs::create_directories(h.zv + "/agents/team/a.md/inside");
  EXPECT_TRUE(Save(kBg, h.zv, "user", "agents", "team/a.md", "x")
                  .Message()
                  .starts_with("content editor: replace target: "));
  EXPECT_FALSE(HasTemp(h.zv + "/agents"));
  EXPECT_TRUE(fs::is_directory(h.zv + "/agents/team/a.md/inside"));
  // A file where a folder is needed fails before any temporary file.
  testing::WriteFile(h.zv + "/agents/file.md", "keep");
  EXPECT_FALSE(Save(kBg, h.zv, "user", "agents", "file.md/b.md", "x").ok());
  EXPECT_EQ(testing::ReadFile(h.zv + "/agents/file.md"), "keep");
  EXPECT_FALSE(HasTemp(h.zv + "/agents"));
}

TEST(ContentEditor, WithinIsLexicalAndIncludesTheRootItself) {
  struct Case {
    std::string root, path;
    bool within;
  };
  // "/h/agentsx" shares the leading text but not the component, so a plain prefix test would
  // wrongly accept it. "/h/agents/../rules" reduces to "/h/rules" and is outside, while "..a.md"
  // is an ordinary name that merely begins with two dots.
  for (const Case& c : std::vector<Case>{{"/h/agents", "/h/agents", true},
                                         {"/h/agents", "/h/agents/a/b.md", true},
                                         {"/h/agents/", "/h/agents/x/../y.md", true},
                                         {"/h/agents", "/h/agentsx/a.md", false},
                                         {"/h/agents", "/h/agents/../rules", false},
                                         {"/h/agents", "/h", false},
                                         {"/h/agents", "relative/a.md", false},
                                         {"/h/agents", "/h/agents/..a.md", true}}) {
    EXPECT_EQ(IsWithin(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

}  // namespace
}  // namespace zv::contenteditor
