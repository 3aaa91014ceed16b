// The failure guidance of the update command: the file-system class of an
// error value or text, the ordered text rules (order decides, not
// specificity), the snapshot tests, the back-filling of rows, the closing
// message of a global batch and the exit-code error.
#include "kits/kitupdate/guidance.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::kitupdate {
namespace {

using zv::testing::ScopedHome;

// Used where just part of a message is fixed. The checks of the form rfind(text, 0) == 0 are
// stricter: they look at position 0 alone, so the message must start with the text.
bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

// The class comes from the platform code carried by the error, found through wrappers and joined
// causes, and not from the wording.
TEST(UpdateFSClass, ErrorValuesAreClassedByTheirPlatformCode) {
  struct Case {
    const char* name;
    Error err;
    FsErrorClass want;
  };
  // The operation is written "Open" here, while the first case expects "open", so the name is
  // lowered on the way out.
  const Error open32 = fsutil::NewPathError("Open", "/x", fsutil::WinErr(32));
  // An unlisted code such as 1234 falls to os_error but keeps its number as WIN32_1234. A bare
  // code has no operation, so that field stays empty. "no space left on device" without a code
  // gives an empty class, because reading the text is the task of ClassifyFSErrorText.
  const Case cases[] = {
      {"path error around a sharing violation", Errorf("snapshot: {}", open32),
       {"sharing_violation", "open", "ERROR_SHARING_VIOLATION"}},
      {"unknown Windows code", fsutil::NewPathError("open", "/x", fsutil::WinErr(1234)),
       {"os_error", "open", "WIN32_1234"}},
      {"only the second joined cause is a link error",
       Error::Wrapping("two", {Error::New("plain"),
                               fsutil::NewLinkError("rename", "/a", "/b", fsutil::WinErr(112))}),
       {"disk_full", "rename", "ERROR_DISK_FULL"}},
      {"bare code, no wrapper", fsutil::WinErr(5), {"access_denied", "", "ERROR_ACCESS_DENIED"}},
      {"errno through a path error", fsutil::NewPathError("mkdir", "/x", fsutil::Errno(ENOSPC)),
       {"disk_full", "mkdir", "ENOSPC"}},
      {"read-only file system", fsutil::Errno(EROFS), {"read_only_filesystem", "", "EROFS"}},
      {"an error with no code", Error::New("no space left on device"), {}},
      {"no error", Error{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyFSError(c.err), c.want);
  }
}

// Covers the fallback for errors that arrive as text, and the form in which a class is printed
// inside messages.
TEST(UpdateFSClass, TextMarkersAndPrintableForm) {
  EXPECT_EQ(ClassifyFSErrorText("access is denied.").Class, "access_denied");
  // The disk rows come first in the table.
  EXPECT_EQ(ClassifyFSErrorText("permission denied; no space left on device").Class, "disk_full");
  EXPECT_EQ(ClassifyFSErrorText("nothing here").Class, "");
  // Printing leaves out what is empty: no operation drops "op:", and with neither operation nor
  // code the parentheses go as well.
  EXPECT_EQ((FsErrorClass{"access_denied", "open", "ERROR_ACCESS_DENIED"}).String(),
            "access_denied (op: open, code: ERROR_ACCESS_DENIED)");
  EXPECT_EQ((FsErrorClass{"access_denied", "", "ERROR_ACCESS_DENIED"}).String(),
            "access_denied (code: ERROR_ACCESS_DENIED)");
  EXPECT_EQ((FsErrorClass{"os_error", "", ""}).String(), "os_error");
  // os_error says little by itself, so its guidance quotes the printed form with the operation and
  // the code.
  auto g = SnapshotFailureGuidance({"os_error", "open", "WIN32_1234"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Why.rfind("the operating system reported os_error (op: open, code: WIN32_1234), ", 0), 0u)
      << g->Why;
  // An empty class yields no guidance at all, so callers must test the optional before they read
  // it.
  EXPECT_FALSE(SnapshotFailureGuidance({"", "", ""}));
}

// Several texts below match more than one rule. Moving a rule up or down can therefore change the
// advice even when its own condition stays the same.
TEST(UpdateGuidance, TheFirstMatchingRuleWins) {
  ScopedHome home;
  struct Case {
    const char* text;
    FsErrorClass cls;
    std::string snapshot;
    // Why is compared by its start and Next by a part, so the table holds the telling words and
    // not whole messages.
    const char* why_start;
    const char* next_part;
  };
  // Watch the pairs. "login required; access is denied" gets the login advice, not the one about
  // permissions. The binaryupdate text gets the zv.exe advice before the general one for blocked
  // writes. "channel mismatch" is tested ahead of the plain version_not_available. A text naming
  // "post-snapshot" is no creation failure and ends in the fallback, as does blank text. The
  // lookup failure adds its cause in parentheses, while "offline" has none to add.
  const Case cases[] = {
      {"login required; access is denied", {}, "", "Zolvane needs you signed in", "zv login"},
      {"registry said not_authenticated", {}, "", "the saved Zolvane session is no longer",
       "zv login"},
      {"binaryupdate: rename: Access is denied", {}, "", "Windows prevented replacing zv.exe",
       "install.ps1"},
      {"write settings.json: access is denied", {}, "", "the OS blocked a file write", "permissions"},
      // A snapshot creation failure skips rule 13 and takes the class of
      // its text.
      {"pre-update snapshot: access is denied", {}, "",
       "the operating system denied access to a file or folder the snapshot needed",
       "make sure your user account owns it"},
      // The class the caller gave wins over the text.
      {"pre-update snapshot: access is denied", {"disk_full", "", ""}, "",
       "the drive holding the Zolvane backup store", "zv backups prune"},
      {"pre-update snapshot failed; post-snapshot cleanup", {}, "snap-1", "pre-update snapshot",
       "partial write"},
      {"exact snapshot path is not a regular file", {}, "", "a path the update would change",
       "move the path"},
      {"kit package host is temporarily unavailable", {}, "", "the kit package host was reachable",
       "in a few minutes"},
      {"dial tcp: lookup registry.example: no such host", {}, "",
       "the registry or release service could not be reached from this network (DNS lookup "
       "failed).",
       "zv doctor"},
      {"we are offline", {}, "", "the registry or release service could not be reached.",
       "HTTPS_PROXY"},
      {"registry: version_not_available: channel mismatch", {}, "", "the registry has no package on "
       "the requested channel", "--beta"},
      {"registry: version_not_available", {}, "", "the remote registry has no package", "--beta"},
      {"kit foo is not a remote kit", {}, "", "`torvik` is not a remote installable user kit.",
       "docs"},
      {"  ", {}, "", "the update step failed", "re-run with `-y` after fixing the cause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The kit name in the message comes from this first argument: the case about "kit foo" still
    // expects `torvik`. The class is passed last and is empty in nearly all cases, which leaves
    // the decision to the text.
    ErrorGuidance g = GuidanceForKitErrorClass("torvik", c.text, c.snapshot, true, "", c.cls);
    EXPECT_EQ(g.Why.rfind(c.why_start, 0), 0u) << g.Why;
    EXPECT_TRUE(Has(g.Next, c.next_part)) << g.Next;
  }
}

// "boom" matches no specific rule, so the advice depends on the snapshot alone: a restore command
// if the snapshot can be restored, else its data directory if known, else just its id.
TEST(UpdateGuidance, TheFallbackNextFollowsTheSnapshotFacts) {
  EXPECT_EQ(GuidanceForKitErrorClass("k", "boom", "s1", true, "", {}).Next,
            "partial write \u2014 restore with `zv backups restore s1`");
  EXPECT_EQ(GuidanceForKitErrorClass("k", "boom", "s1", false, "/d", {}).Next,
            "partial write \u2014 copy files from snapshot data dir /d (outside `zv backups "
            "restore`)");
  // Neither restorable nor with a directory: the text gives the id as a fact and offers no command
  // that could not work.
  EXPECT_EQ(GuidanceForKitErrorClass("k", "boom", "s1", false, "", {}).Next,
            "partial write \u2014 snapshot id s1 was captured before failure");
  // With an empty kit name the command shows the placeholder <kit>, so it never prints with a gap.
  ErrorGuidance g = GuidanceForKitErrorClass("", "refusing foreign-home takeover", "", false, "", {});
  EXPECT_TRUE(Has(g.Next, "zv kit init <kit> --global")) << g.Next;
}

// The words "snapshot" and "failed" do not decide on their own. "post-snapshot" rules out a
// creation failure even beside "pre-update snapshot", and a text about a recovery snapshot that
// could not be created is not a snapshot failure here.
TEST(UpdateGuidance, SnapshotTests) {
  EXPECT_TRUE(IsSnapshotCreationFailure("kit init: snapshot failed"));
  EXPECT_FALSE(IsSnapshotCreationFailure("pre-update snapshot ... post-snapshot"));
  EXPECT_FALSE(IsSnapshotFailure("failed to create a recovery snapshot"));
  EXPECT_TRUE(IsSnapshotFailure("snapshot dir failed"));
}

TEST(UpdateGuidance, TheAllowListNamesAHostOnce) {
  ScopedHome home;
  zv::testing::ScopedEnv env;
  // Both variables name the same host, one with a user, a password and a path. The list must
  // reduce each address to its host before comparing, or the host would appear twice.
  env.Set("ZOLVANE_BINARY_UPDATE_URL", "https://user:pw@same.example.org/releases");
  env.Set("ZOLVANE_REGISTRY_URL", "https://same.example.org");
  std::vector<std::string> hosts = UpdateAllowlistHosts();
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "same.example.org"), 1);
  // The whole list is checked, since the login part of an address must not reach text that is
  // shown to users.
  for (const std::string& h : hosts) EXPECT_FALSE(Has(h, "user")) << h;
}

// a succeeded, b failed with an error but no guidance, and c failed with guidance already written.
// That is enough to show what the back-filling may touch.
TEST(UpdateGuidance, RowsAndTheClosingMessage) {
  std::vector<GlobalKitUpdateResult> rows(3);
  rows[0] = {.Kit = "a", .Status = "updated"};
  rows[1] = {.Kit = "b", .Status = "failed", .Error = "disk on fire"};
  rows[2] = {.Kit = "c", .Status = "failed", .Why = "kept", .Next = "kept next"};
  // Both failures are counted, but just b is quoted, since c has an empty Error.
  EXPECT_EQ(GlobalBatchFailureMessage(rows),
            "update --global: b: disk on fire; finished with 2 failure(s), 1 updated; see rows "
            "above");
  // Works on the rows in place and fills gaps only: b gets Why from its Error and Next from the
  // fallback rule, c keeps its own texts, and the updated row a stays empty.
  EnrichFailedKitGuidance(rows);
  EXPECT_EQ(rows[1].Why, "disk on fire");
  EXPECT_EQ(rows[1].Next, "re-run with `-y` after fixing the cause, or report with the support bundle");
  EXPECT_EQ(rows[2].Why, "kept");
  EXPECT_EQ(rows[0].Why, "");
  // Without a failure there is nothing to quote, so the sentence starts directly with the counts.
  EXPECT_EQ(GlobalBatchFailureMessage({rows[0]}),
            "update --global: finished with 0 failure(s), 1 updated; see rows above");

  // OnlyLoginFailures holds if at least one failure exists and all of them are about signing in.
  // One full disk among the rows turns it off, and an empty batch without an error does not count.
  std::vector<GlobalKitUpdateResult> login = {{.Kit = "a", .Status = "failed", .Error = "session cannot be renewed"}};
  EXPECT_TRUE(OnlyLoginFailures(login, {}));
  login.push_back({.Kit = "b", .Status = "failed", .Error = "no space left on device"});
  EXPECT_FALSE(OnlyLoginFailures(login, {}));
  EXPECT_FALSE(OnlyLoginFailures({}, {}));
  // The separate error counts like a row, so a run that failed before it had rows can still
  // qualify.
  EXPECT_TRUE(OnlyLoginFailures({}, Error::New("run 'zv login' again")));
}

// A command error carries its exit code and a public summary as values that callers look up with
// FirstOffered, so they need not parse the message.
TEST(UpdateGuidance, TheCommandErrorCarriesItsCodeAndARedactedSummary) {
  // With no cause there is no text to show, so the message is made from the code.
  Error bare = CommandError(3, Error{});
  EXPECT_EQ(bare.Message(), "exit 3");
  const std::optional<int>* code = errors::FirstOffered(bare, &errors::Abilities::exit_code);
  // The lookup returns a pointer that may be null, so this has to stop the test before the value
  // is read.
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->value_or(0), 3);
  Error e = CommandError(1, "fetch https://h.example/x?token=abc failed");
  EXPECT_EQ(errors::FirstOffered(e, &errors::Abilities::exit_code)->value(), 1);
  // The summary is what may be shown in public, so the token in the address must be gone from it.
  const std::string summary = errors::FirstOffered(e, &errors::Abilities::public_summary)->value();
  EXPECT_FALSE(Has(summary, "token=abc")) << summary;
}

// ---- typed refusals --------------------------------------------------------------

kitengine::RefreshInstalledKitParams Params(bool global, std::string project = "") {
  // The kit is fixed as torvik, which the expected commands below repeat. Channel stays at its
  // default, and a test that needs another sets it afterwards.
  kitengine::RefreshInstalledKitParams p;
  p.KitName = "torvik";
  p.Global = global;
  p.ProjectDir = std::move(project);
  return p;
}

// Builds the arguments that make a recovery command use the same source as the failed run. The
// channel is trimmed and lowered and falls back to stable, so it is present in both results.
// Version and registry address appear when given, and the login part of the address is removed.
TEST(UpdateTypedGuidance, SourceArguments) {
  EXPECT_EQ(HookRuntimeRecoverySourceArgs(" Beta ", "", ""),
            (std::vector<std::string>{"--channel", "beta"}));
  EXPECT_EQ(HookRuntimeRecoverySourceArgs("", " 1.2.0 ", "https://u:p@reg.example.org"),
            (std::vector<std::string>{"--channel", "stable", "--version", "1.2.0",
                                      "--registry-url", "https://reg.example.org"}));
}

TEST(UpdateTypedGuidance, AMarkerErrorNamesTheRecoveryWithTheSameSource) {
  for (const std::string target : {"codex", "claude-code"}) {
    SCOPED_TRACE(target);
    framework::RuntimeMarkerOwnershipError m{target, "torvik", "hooks/.zolvane-runtime.json",
                                             false, true, true};
    // The typed error is wrapped in "refresh: ..." to show that it is found inside another error
    // and not just at the top.
    Error err = Errorf("refresh: {}", framework::NewRuntimeMarkerOwnershipError(m));
    kitengine::RefreshInstalledKitParams p = Params(false, "/work/proj");
    // The channel is set on the refresh parameters and must come back in the recovery command.
    // Otherwise a beta install would be recovered from stable.
    p.Channel = "beta";
    GlobalKitUpdateResult row;
    ASSERT_TRUE(ApplyTypedRefreshGuidance(row, err, {}, p));
    EXPECT_TRUE(Has(row.Why, "has foreign or modified content")) << row.Why;
    EXPECT_TRUE(Has(row.Why, target == "codex" ? "`.codex/** text=auto eol=lf`"
                                               : "`.claude/** text=auto eol=lf`"))
        << row.Why;
    // The install belongs to a project, so the advice first names the directory from which the
    // command has to be run.
    EXPECT_EQ(row.Next.rfind("from the project directory /work/proj: if this install is yours, "
                             "run `zv kit init torvik --target " + target,
                             0),
              0u)
        << row.Next;
    EXPECT_TRUE(Has(row.Next, "--channel beta --force --yes")) << row.Next;
    EXPECT_TRUE(Has(row.Error, "--channel beta")) << row.Error;
  }
}

// The parameters describe a project install in both halves, and just the error's Global flag
// changes. The prefix must therefore follow the error, not the parameters.
TEST(UpdateTypedGuidance, TheProjectPrefixFollowsTheInstallScope) {
  framework::StatuslineOwnershipError s{"claude-code", "torvik", "statusline.sh", true, false};
  GlobalKitUpdateResult global_row;
  ASSERT_TRUE(ApplyTypedRefreshGuidance(global_row, framework::NewStatuslineOwnershipError(s), {},
                                        Params(false, "/work/proj")));
  EXPECT_EQ(global_row.Next.rfind("if this statusline is yours to replace, run `zv kit init", 0), 0u)
      << global_row.Next;
  // The same error with the flag turned off: the advice now starts with the project directory.
  s.Global = false;
  GlobalKitUpdateResult project_row;
  ASSERT_TRUE(ApplyTypedRefreshGuidance(project_row, framework::NewStatuslineOwnershipError(s), {},
                                        Params(false, "/work/proj")));
  EXPECT_EQ(project_row.Next.rfind("from the project directory ", 0), 0u) << project_row.Next;
  // An error that is none of the typed refusals returns false, which tells the caller that this
  // function had no guidance for it.
  EXPECT_FALSE(ApplyTypedRefreshGuidance(project_row, Error::New("plain"), {}, Params(false)));
}

}  // namespace
}  // namespace zv::kitupdate
