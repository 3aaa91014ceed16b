/*
 * Tests the removal of a plugin's status line from a project's settings file. A test writes the
 * settings, which also captures the caller's rollback snapshot, may then build a ticket for the
 * file as it stands, and calls the removal. Without a ticket only an exact registration is taken
 * out and the file stays; with one, an extended registration may go too, and a file left without
 * members is deleted. Afterwards the snapshot must tell whether a rollback is pending and what the
 * removal left behind.
 */
#include "adapters/claude_code/statusline_dereg.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat, so a link with a missing target counts as existing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class StatuslineDeregTest : public ::testing::Test {
 public:
  void SetUp() override {
    char buf[PATH_MAX];
    // The path is resolved before anything is derived from it, so settings, script and boundary
    // all spell the project the same way.
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    project = std::string(buf) + "/proj";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    settings = project + "/.claude/settings.json";
    script = project + "/zv-demo/zv-demo-statusline.cjs";
    // The two spellings a registration may use: the absolute path and the one with the project
    // token.
    candidates = {script, "${CLAUDE_PROJECT_DIR}/zv-demo/zv-demo-statusline.cjs"};
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    boundary = std::move(b).value();
  }
  void TearDown() override { boundary.Close(); }

  std::string Registration(const std::string& command) const {
    return "\"statusLine\":{\"type\":\"command\",\"command\":\"" + command + "\"}";
  }
  // The snapshot is taken after the write, so it holds the state the removal starts from. A test
  // that wants a later change calls WriteFile directly.
  void Write(const std::string& bytes) {
    WriteFile(settings, bytes);
    ASSERT_FALSE(CaptureActivationFileAt(settings, &caller));
  }
  // A ticket for the file as it is now.
  ProjectRuntimeSettingsRemovalTicket Ticket(bool statusline) {
    // Binds the removal to one file by identity, exact bytes and mode. It has to be built after
    // Write, or it describes an older file.
    ProjectRuntimeSettingsRemovalTicket t;
    t.rel = ".claude/settings.json";
    auto id = fsutil::Lstat(settings);
    EXPECT_TRUE(id.ok());
    if (id.ok()) t.identity = *id;
    t.expected = ActivationFileImage{ReadFile(settings), id.ok() ? id->Perm() : 0, true};
    t.removeStatusline = statusline;
    return t;
  }
  Status Remove(const ProjectRuntimeSettingsRemovalTicket* ticket) {
    return RemovePluginStatuslineRegistrationAt(settings, candidates, ticket, &boundary, &caller);
  }

  ScopedHome home;
  TempDir tmp;
  std::string project, settings, script;
  std::vector<std::string> candidates;
  ProjectRuntimeBoundary boundary;
  ActivationFileSnapshot caller;
};

TEST_F(StatuslineDeregTest, RegistrationBesideOtherMembersIsRemovedAndRecorded) {
  // The escaped quotes put the path in double quotes inside the command, so the match has to work
  // on tokens and not on raw text.
  Write("{\"model\":\"x\"," + Registration("node \\\"" + script + "\\\"") + "}");
  ASSERT_FALSE(Remove(nullptr));
  EXPECT_EQ(ReadFile(settings), "{\n  \"model\": \"x\"\n}\n");
  EXPECT_TRUE(caller.restorePending);
  ASSERT_TRUE(caller.postimageSet);
  EXPECT_EQ(caller.postimage.data, "{\n  \"model\": \"x\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The rewritten file is readable and writable for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StatuslineDeregTest, OnlyRegistrationBecomesEmptyObjectWithoutTicket) {
  Write("{" + Registration("node ${CLAUDE_PROJECT_DIR}/zv-demo/zv-demo-statusline.cjs") + "}");
  ASSERT_FALSE(Remove(nullptr));
  // Without a ticket the file is kept even when no member is left.
  EXPECT_EQ(ReadFile(settings), "{}\n");
}

TEST_F(StatuslineDeregTest, OnlyRegistrationIsDeletedWithTicketAndFolderGoes) {
  Write("{" + Registration("node " + script) + "}");
  auto t = Ticket(true);
  ASSERT_FALSE(Remove(&t));
  EXPECT_FALSE(Exists(settings));
  // The folder goes as well, since the settings file was all it held.
  EXPECT_FALSE(Exists(project + "/.claude"));
  EXPECT_TRUE(caller.restorePending);
  ASSERT_TRUE(caller.postimageSet);
  // A postimage that is set but does not exist records the deletion, so a rollback can tell it
  // from a removal that never happened.
  EXPECT_FALSE(caller.postimage.exists);
}

TEST_F(StatuslineDeregTest, ForeignOrExtendedStatuslineStaysWithoutTicket) {
  // Each row misses the exact form in one way: another folder, an extra member, a flag before the
  // script, and a ./ inside the token path, which is compared as text.
  const std::string cases[] = {
      "{" + Registration("node /elsewhere/zv-demo-statusline.cjs") + "}",
      "{\"statusLine\":{\"type\":\"command\",\"command\":\"node " + script +
          "\",\"padding\":1}}",
      "{" + Registration("node --flag " + script) + "}",
      "{" + Registration("node ${CLAUDE_PROJECT_DIR}/./zv-demo/zv-demo-statusline.cjs") + "}",
  };
  for (const std::string& doc : cases) {
    Write(doc);
    ASSERT_FALSE(Remove(nullptr)) << doc;
    EXPECT_EQ(ReadFile(settings), doc);
    // An untouched file must not leave a rollback pending.
    EXPECT_FALSE(caller.restorePending) << doc;
  }
}

TEST_F(StatuslineDeregTest, TicketAuthorisesRemovingAnExtendedStatusline) {
  Write("{\"statusLine\":{\"type\":\"command\",\"command\":\"node " + script +
        "\",\"padding\":1}}");
  auto t = Ticket(true);
  ASSERT_FALSE(Remove(&t));
  EXPECT_FALSE(Exists(settings));
}

TEST_F(StatuslineDeregTest, TicketRefusesUnexpectedKeys) {
  // Unlike the padded registration above, this one has a second top-level member beside it, and
  // the ticket does not extend to that.
  Write("{\"model\":\"x\",\"statusLine\":{\"type\":\"command\",\"command\":\"x\",\"p\":1}}");
  auto t = Ticket(true);
  Status s = Remove(&t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Message(),
            "plugin deactivation: authorized statusLine settings contain unexpected keys");
  EXPECT_TRUE(Exists(settings));
}

TEST_F(StatuslineDeregTest, ChangedFileUnderTicketReleasesTheRollback) {
  Write("{" + Registration("node " + script) + "}");
  auto t = Ticket(true);
  // Set by hand so the test can see it released: the file now holds someone else's bytes, and a
  // rollback would overwrite them.
  caller.restorePending = true;
  // One blank before the last brace is enough, since the ticket compares bytes and not members.
  const std::string changed = "{" + Registration("node " + script) + " }";
  WriteFile(settings, changed);  // same members, other bytes
  Status s = Remove(&t);
  ASSERT_TRUE(s);
  EXPECT_NE(s.Message().find("plugin deactivation: remove restored statusLine settings"),
            std::string::npos)
      << s.Message();
  EXPECT_EQ(ReadFile(settings), changed);
  EXPECT_FALSE(caller.restorePending);
}

TEST_F(StatuslineDeregTest, LeftoverTombstoneStopsBeforeReading) {
  Write("{" + Registration("node " + script) + "}");
  WriteFile(project + "/.claude/.zolvane-delete-settings.json.tmp", "{}");
  Status s = Remove(nullptr);
  ASSERT_TRUE(s);
  EXPECT_NE(s.Message().find("plugin deactivation: recover restored statusLine settings tombstone"),
            std::string::npos)
      << s.Message();
  // This registration would normally be removed, so its survival shows that the leftover stopped
  // the run first.
  EXPECT_EQ(ReadFile(settings), "{" + Registration("node " + script) + "}");
}

TEST_F(StatuslineDeregTest, MissingFileIsNothingToDo) {
  EXPECT_FALSE(Remove(nullptr));
  // The call must not create the folder on its way to finding nothing.
  EXPECT_FALSE(Exists(project + "/.claude"));
}

TEST_F(StatuslineDeregTest, WithoutBoundaryWorksOnThePlainPath) {
  Write("{\"a\":1," + Registration("node " + script) + "}");
  ASSERT_FALSE(
      RemovePluginStatuslineRegistrationAt(settings, {script}, nullptr, nullptr, &caller));
  EXPECT_EQ(ReadFile(settings), "{\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace zv::claude_code
