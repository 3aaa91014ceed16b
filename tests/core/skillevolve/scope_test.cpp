/*
 * Checks which session transcripts Collect accepts for a project, and the code and words of its
 * refusals. EvidenceFixture supplies a temporary home, the registered project app and a folder for
 * transcripts; a test writes JSON lines there, spoils one condition and runs the collection. Some
 * tests call single steps instead: ResolveProject picks the project, ConfirmSession checks a
 * transcript, and OpenConfirmed opens it later and must notice a change in between. The owner
 * check is a replaceable function shared by the whole process, so a test that swaps it has to put
 * it back.
 */
#include "core/skillevolve/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/skillevolve/errors.h"
#include "core/skillevolve/fixture.h"

namespace zv::skillevolve {
namespace {

using testing::EvidenceFixture;
using testing::UserLine;

// Sets access and modification time, in seconds since the epoch. The ASSERT needs a void function
// and leaves only this helper, not the calling test.
void SetMtime(const std::string& path, time_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Each selection is refused with its code and words, and the refusal comes
// before any transcript is read for evidence (no redactor was made).
TEST(ScopeTest, SelectionsRefusedBeforeAnyEvidenceIsRead) {
  EvidenceFixture fx;
  // With a real s1 in place, the row that combines it with latest can fail only for the
  // combination.
  fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash")});
  struct Case {
    const char* Name;
    std::vector<std::string> Sessions;
    std::string Code, Message;
  };
  // The six IDs name no transcript, yet the count is what gets reported, so the limit is checked
  // before any lookup. The long ID has 71 characters and is quoted as 63 and an ellipsis. An ID
  // with a separator is refused as malformed and not as missing.
  const std::vector<Case> cases = {
      {"none", {}, "evolve.invalid_request",
       "select a session with --session <id|latest>; no session is read without an explicit selection"},
      {"six", {"a", "b", "c", "d", "e", "f"}, "evolve.invalid_request",
       "at most 5 sessions may be selected in one run (got 6)"},
      {"latest and an id", {"latest", "s1"}, "evolve.invalid_request",
       "--session latest cannot be combined with other sessions"},
      {"latest twice", {"latest", "latest"}, "evolve.invalid_request",
       "--session latest cannot be combined with other sessions"},
      {"id with a dot", {"s1.x"}, "evolve.invalid_request", "session ID \"s1.x\" is not valid"},
      {"id with a separator", {"../s1"}, "evolve.invalid_request", "session ID \"../s1\" is not valid"},
      {"long invalid id", {std::string(70, 'a') + "."}, "evolve.invalid_request",
       "session ID \"" + std::string(63, 'a') + "…\" is not valid"},
      {"other project's id", {"missing"}, "evolve.session_not_found",
       "session missing is not in project app; sessions of other projects are out of scope"},
  };
  for (const Case& c : cases) {
    auto r = Collect(ctx::Context::Background(), fx.Request(c.Sessions));
    ASSERT_FALSE(r.ok()) << c.Name;
    EXPECT_EQ(CodeOf(r.error()), c.Code) << c.Name;
    EXPECT_EQ(r.error().Message(), c.Code + ": " + c.Message) << c.Name;
  }
  EXPECT_EQ(fx.RedactorsMade, 0);
}

TEST(ScopeTest, ProjectResolution) {
  EvidenceFixture fx;
  // The inner folder lies inside the folder of the fixture's own project, so both could claim a
  // path below it. The deeper registration must win.
  std::string inner = fx.ProjectDir + "/sub/inner";
  // These calls return an error value that is true on failure, so ASSERT_FALSE means they worked.
  ASSERT_FALSE(fsutil::MkdirAll(inner, 0755));
  ASSERT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), fx.ZHome, inner));
  // The folder named deep is not created here, so choosing the project must not depend on the
  // working directory existing.
  auto nested = ResolveProject(ctx::Context::Background(), "", inner + "/deep", fx.ZHome);
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_EQ(nested->Entry.Dir, inner);
  EXPECT_EQ(nested->Source, "working-directory");

  auto outside = ResolveProject(ctx::Context::Background(), "", "/elsewhere", fx.ZHome);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(CodeOf(outside.error()), "evolve.scope_denied");
  auto unknown = ResolveProject(ctx::Context::Background(), "nope", "", fx.ZHome);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(),
            "evolve.scope_denied: project \"nope\" is not a single registered Zolvane project; register it with zv "
            "projects add");
  // Without a Zolvane home even a name that is registered elsewhere in the fixture gives an
  // invalid request, a different code from an unknown project.
  auto no_home = ResolveProject(ctx::Context::Background(), "app", "", "");
  EXPECT_EQ(CodeOf(no_home.error()), "evolve.invalid_request");
}

TEST(ScopeTest, NameRegisteredTwiceIsNotASingleProject) {
  EvidenceFixture fx;
  std::string other = fx.Home.home() + "/elsewhere/app";
  ASSERT_FALSE(fsutil::MkdirAll(other, 0755));
  {
    // The registry is written by hand to hold the same name twice with different folders. The
    // inner block closes the stream, so the text is on disk before Collect reads it.
    std::ofstream f(projectregistry::RegistryPath(fx.ZHome), std::ios::trunc);
    f << R"({"version":1,"projects":[{"name":"app","dir":")" << fx.ProjectDir
      << R"(","registered_at":"2027-01-01T00:00:00Z","updated_at":"2027-01-01T00:00:00Z"},{"name":"app","dir":")"
      << other << R"(","registered_at":"2027-01-01T00:00:00Z","updated_at":"2027-01-01T00:00:00Z"}]})";
  }
  // No transcript s1 exists here, yet the error is about the project: the project is settled
  // before the sessions are looked up.
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "evolve.scope_denied: project \"app\" is not a single registered Zolvane project; register it with zv "
            "projects add");
}

TEST(ScopeTest, CancelledContextEndsTheRunWithItsOwnError) {
  EvidenceFixture fx;
  fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash")});
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  auto r = Collect(c.ctx, fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled())) << r.error().Message();
  // Cancellation keeps its own identity and gets no evolve code, so a caller can tell it from a
  // refusal.
  EXPECT_EQ(CodeOf(r.error()), "");
}

TEST(ScopeTest, SecondHardLinkIsRefusedWhenOpened) {
  EvidenceFixture fx;
  std::string path = fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash")});
  // The second name raises the link count of the same file to 2. Neither the path nor the content
  // of the transcript changes, so the count alone causes the refusal.
  ASSERT_EQ(::link(path.c_str(), (fx.Home.home() + "/copy.jsonl").c_str()), 0);
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "evolve.scope_denied: session s1 has more than one hard link; a linked session file is refused");
}

TEST(ScopeTest, OwnedByAnotherUserIsRefused) {
  EvidenceFixture fx;
  fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash")});
  OwnerCheck saved = OwnedByCurrentUserFn();
  OwnedByCurrentUserFn() = [](int, uint32_t) { return OwnerVerdict{false, "another account"}; };
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  // Restored before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // fake owner check in place for later tests.
  OwnedByCurrentUserFn() = saved;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "evolve.not_owner");
  EXPECT_EQ(r.error().Message(),
            "evolve.not_owner: session s1 is not owned by the current user (owner: another account); it was not read");
}

TEST(ScopeTest, FileSwappedAfterConfirmationIsRefused) {
  EvidenceFixture fx;
  std::string path = fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash")});
  auto project = projectregistry::GetByNameFrom(ctx::Context::Background(), fx.ZHome, "app");
  ASSERT_TRUE(project.ok());
  // Confirming and opening are called separately here so that the file can be swapped between
  // them.
  auto s = ConfirmSession(fx.ClaudeHome, "s1", *project);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The replacement is an ordinary file with one link and a line from the same project, so the
  // other scope checks would let it through. Renaming it within the folder puts a different file
  // under the confirmed path.
  std::string other = fx.SessionDir + "/other.tmp";
  { std::ofstream(other) << UserLine(fx.ProjectDir, "other") << "\n"; }
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  auto f = OpenConfirmed(*s);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "evolve.scope_denied: session s1 changed after it was checked; it was not read");
}

TEST(ScopeTest, SymbolicLinkTranscriptIsRefused) {
  EvidenceFixture fx;
  // The link target is an acceptable transcript in the same folder, so s1 can be refused only for
  // being a link.
  std::string real = fx.Write("real", {UserLine(fx.ProjectDir, "fix")});
  ASSERT_EQ(::symlink(real.c_str(), (fx.SessionDir + "/s1.jsonl").c_str()), 0);
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "evolve.scope_denied");
}

TEST(ScopeTest, RecordedOutsideTheProjectIsRefused) {
  EvidenceFixture fx;
  // One line from outside is enough to refuse s1, although its first line belongs to the project.
  // The s2 transcript has no cwd at all and gets a message of its own.
  fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash"), UserLine("/somewhere/else", "more")});
  fx.Write("s2", {"{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"no folder\"}}"});
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "evolve.scope_denied: session s1 was recorded outside the selected project; it is out of scope");
  auto none = Collect(ctx::Context::Background(), fx.Request({"s2"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "evolve.scope_denied: session s2 records no working directory, so it cannot be confirmed as the "
            "selected project's; it is out of scope");
}

TEST(ScopeTest, SideChainLineRecordedOutsideStillRefuses) {
  EvidenceFixture fx;
  // Lines marked as side chain still count for the folder check, so a foreign folder cannot go
  // unnoticed there.
  fx.Write("s1", {UserLine(fx.ProjectDir, "fix the crash"),
                  R"({"type":"user","isSidechain":true,"cwd":"/other/place","message":{"role":"user","content":"x"}})"});
  auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "evolve.scope_denied");
}

TEST(ScopeTest, LatestSkipsSessionsRecordedElsewhere) {
  EvidenceFixture fx;
  // Explicit times make the order certain; two files written in quick succession could carry
  // nearly equal stamps. The newer file is looked at first, fails the folder check, and the older
  // one is taken.
  SetMtime(fx.Write("older", {UserLine(fx.ProjectDir, "fix the old crash")}), 1000);
  SetMtime(fx.Write("newer", {UserLine("/other/project", "not ours")}), 2000);
  auto r = Collect(ctx::Context::Background(), fx.Request({"latest"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Sessions.size(), 1u);
  EXPECT_EQ(r->Sessions[0].Session, "older");
  EXPECT_EQ(r->Selection, "latest-in-project");

  // Writing the file again renews its time, so it is set back to 1000. Now both transcripts are
  // foreign, which gives the 2 in the message.
  SetMtime(fx.Write("older", {UserLine("/other/project", "now elsewhere too")}), 1000);
  auto none = Collect(ctx::Context::Background(), fx.Request({"latest"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "evolve.session_not_found: the selected project has no session that passes the consent checks (2 "
            "skipped: recorded in another project, not owned by the current user, or not readable)");
}

TEST(ScopeTest, LatestWithoutSessionsAndRunningSession) {
  EvidenceFixture fx;
  auto none = Collect(ctx::Context::Background(), fx.Request({"latest"}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "evolve.session_not_found: the selected project has no sessions");

  CollectRequest req = fx.Request({"latest"});
  // With a running session set, the refusal names that session instead of saying that the project
  // has none. Its 70 characters are shortened to 63 and an ellipsis.
  req.RunningSession = std::string(70, 'r');
  auto running = Collect(ctx::Context::Background(), req);
  ASSERT_FALSE(running.ok());
  EXPECT_EQ(CodeOf(running.error()), "evolve.session_not_found");
  EXPECT_NE(running.error().Message().find("the running Claude Code session " + std::string(63, 'r') +
                                           "… has no transcript in project app"),
            std::string::npos);

  fx.Write("run1", {UserLine(fx.ProjectDir, "fix it")});
  req.RunningSession = "run1";
  auto ok = Collect(ctx::Context::Background(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The one transcript would also be the newest, so Selection is what shows that the running
  // session decided.
  EXPECT_EQ(ok->Selection, "running-session");
}

TEST(ScopeTest, WithinProjectTakesAbsolutePathsOnly) {
  // The paths are compared by whole components after ".." is resolved. So /w/app/sub/../src counts
  // as /w/app/src and is inside, /w/app/../other becomes /w/other and is outside, and app2 is no
  // match for app. A relative path is refused outright.
  EXPECT_TRUE(WithinProject("/w/app", "/w/app"));
  EXPECT_TRUE(WithinProject("/w/app", "/w/app/sub/../src"));
  EXPECT_FALSE(WithinProject("/w/app", "/w/app2"));
  EXPECT_FALSE(WithinProject("/w/app", "app/src"));
  EXPECT_FALSE(WithinProject("/w/app", "/w/app/../other"));
}

}  // namespace
}  // namespace zv::skillevolve
