/*
 * Tests when a settings file that the activation itself created may be deleted again, and that it
 * is kept when in doubt. Activate writes the settings, commits the ownership record and prepares
 * the plan; Start then captures the file as the deactivation finds it, and the test writes what
 * the deactivation leaves. From the plan and that capture, authorization gives a ticket or none,
 * and removal deletes the file only if it still matches the ticket. Where the start does not show
 * whose file it is, a second pair of calls demands that no empty leftover remains at the end.
 */
#include "adapters/claude_code/projectruntime_settings.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/projectruntime_snapshot.h"
#include "base/json/json.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

constexpr const char* kSettingsRel = ".claude/settings.json";
// Has to equal the part after the @ in the plugin's name and the key under extraKnownMarketplaces,
// both written out in Installed().
constexpr const char* kMarketplace = "zolvane-local";

// Asks about the path itself, so a dangling link counts as existing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Lets a test write settings as plain text and pass them through the encoder for its formatting.
// Invalid text is recorded as a failure and gives an empty object.
SettingsObject Doc(const std::string& text) {
  auto d = DecodeClaudeSettingsRaw(text, "test");
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : SettingsObject{};
}

// A test calls Activate, then Start, then writes the remaining content and authorizes. The three
// steps hand their results on through plan and start.
class ProjectRuntimeSettingsTest : public ::testing::Test {
 public:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    project = std::string(buf) + "/proj";
    ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
    settings = project + "/" + kSettingsRel;
    script = project + "/.claude/zv/statusline.js";
    // A single JSON member without outer braces, so it can be added to a document or wrapped into
    // one of its own. Its command runs the script that Authorize lists, which marks the status
    // line as the plugin's.
    statusline = "\"statusLine\":{\"command\":\"node " + script + "\",\"type\":\"command\"}";
    auto b = OpenProjectRuntimeBoundary(project);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    boundary = std::move(b).value();
  }
  void TearDown() override {
    // The plan is closed before the boundary it was prepared with, and may be null.
    Close(plan.get());
    boundary.Close();
  }

  // What the plugin activation writes into a project settings file.
  std::string Installed() const {
    // Gives the same bytes on each call, so a test can use it both for the activation and for an
    // unchanged start.
    return EncodeClaudeSettings(
        Doc("{\"enabledPlugins\":{\"zv-demo@zolvane-local\":true},\"extraKnownMarketplaces\":"
            "{\"zolvane-local\":{\"source\":{\"path\":\".\",\"source\":\"directory\"}}}}"));
  }
  // Adds the plugin's status line, registered after the activation.
  std::string WithStatusline(const std::string& doc) const {
    // Cuts the text at its last closing brace and adds a comma, the member and a new brace:
    // {"a":1} becomes {"a":1,"statusLine":{...}}. The document needs at least one member, since {}
    // would end up with a leading comma.
    return EncodeClaudeSettings(Doc(doc.substr(0, doc.rfind('}')) + "," + statusline + "}"));
  }

  // Activates over the project: settings written with the given bytes, the
  // ownership record committed, and the restore plan prepared.
  void Activate(const std::string& settings_bytes) {
    // Captured before the write, so the record knows whether settings existed earlier. In most
    // tests they did not, which makes the file one that the activation created.
    auto before = CaptureProjectRuntimeSnapshot(project, "", "zv-demo");
    ASSERT_TRUE(before.ok()) << before.error().Message();
    WriteFile(settings, settings_bytes);
    // Sets the mode regardless of the umask. It matters later: the same content with 0600 gets no
    // ticket.
    ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
    auto w = PrepareOwnershipWrite(*before);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    ASSERT_FALSE(CommitOwnershipWrite(*w));
    auto p = PrepareProjectRuntimeRestore(project, w->recordPath, "zv-demo", &boundary);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plan = std::move(p).value();
    ASSERT_NE(plan, nullptr);
  }
  // The deactivation's snapshot of the settings file before its first step,
  // with start_bytes there at that moment.
  void Start(const std::string& start_bytes) {
    // The capture keeps this moment's state, and the test's later writes do not alter it.
    // Authorization needs both, the start to see whose file it was and the disk to see what
    // remains.
    WriteFile(settings, start_bytes);
    ASSERT_FALSE(CaptureActivationFileAt(settings, &start));
  }
  // Has three outcomes: an error, success without a ticket, which means the file has to stay, and
  // a ticket.
  Result<std::optional<ProjectRuntimeSettingsRemovalTicket>> Authorize() {
    return AuthorizeProjectEmptySettingsRemoval(plan.get(), settings, kMarketplace, &start,
                                                {script}, &boundary);
  }
  // An error is recorded as a failure and then looks like a missing ticket, so a test that expects
  // no ticket still fails on an error.
  std::optional<ProjectRuntimeSettingsRemovalTicket> MustAuthorize() {
    auto t = Authorize();
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : std::nullopt;
  }

  ScopedHome home;
  TempDir tmp;
  std::string project, settings, script, statusline;
  ProjectRuntimeBoundary boundary;
  std::unique_ptr<ProjectRuntimeRestorePlan> plan;
  // Filled by Start, or captured directly when the file is to be absent at the start.
  ActivationFileSnapshot start;
};

// The plain case: created by the activation, unchanged when the deactivation starts, and reduced
// to an empty object by it.
TEST_F(ProjectRuntimeSettingsTest, EmptiedLifecycleSettingsGetATicketAndAreDeletedThroughIt) {
  Activate(Installed());
  Start(Installed());
  WriteFile(settings, "{}\n");  // the deactivation's own settings edit
  auto ticket = MustAuthorize();
  ASSERT_TRUE(ticket.has_value());
  EXPECT_FALSE(ticket->removeStatusline);
  EXPECT_EQ(ticket->rel, kSettingsRel);
  // The ticket carries the exact bytes it was given for, and later checks compare the file with
  // them.
  EXPECT_EQ(ticket->expected.data, "{}\n");
  ASSERT_FALSE(RemoveAuthorizedSettings(*ticket, &boundary, settings));
  EXPECT_FALSE(Exists(settings));
  EXPECT_FALSE(Exists(project + "/.claude/.zolvane-delete-settings.json.tmp"));
}

TEST_F(ProjectRuntimeSettingsTest, StatuslineOnlyRemainderGetsAStatuslineTicket) {
  Activate(Installed());
  // The start holds one member more than the activation wrote. It still counts as the plugin's
  // file, because that member is a status line running the listed script.
  Start(WithStatusline(Installed()));
  const std::string rest = EncodeClaudeSettings(Doc("{" + statusline + "}"));
  WriteFile(settings, rest);
  auto ticket = MustAuthorize();
  ASSERT_TRUE(ticket.has_value());
  // The flag tells the two kinds of ticket apart: here the file is not empty, and the status line
  // is what still has to go.
  EXPECT_TRUE(ticket->removeStatusline);
  EXPECT_EQ(ticket->expected.data, rest);
  EXPECT_FALSE(ValidateSettingsRemovalTicket(&*ticket, &boundary, settings));
}

// In each case one condition for a ticket is missing. Authorizing must then succeed without a
// ticket and leave the file as it was.
TEST_F(ProjectRuntimeSettingsTest, NoTicketUnlessTheFileIsStillOursAndNothingElseRemains) {
  struct Case {
    const char* name;
    std::function<void(ProjectRuntimeSettingsTest&)> setup;  // after Activate
  };
  const std::vector<Case> cases = {
      {"a member was added",
       [](ProjectRuntimeSettingsTest& t) {
         t.Start(t.Installed());
         WriteFile(t.settings, "{\"theme\":\"dark\"}\n");
       }},
      {"the user changed it before the deactivation",
       [](ProjectRuntimeSettingsTest& t) {
         // Adds a "model" member to the installed text in the way WithStatusline does. The {}
         // written next looks like a file the plugin emptied, and only the start shows that a user
         // had changed it.
         t.Start(EncodeClaudeSettings(
             Doc(t.Installed().substr(0, t.Installed().rfind('}')) + ",\"model\":\"opus\"}")));
         WriteFile(t.settings, "{}\n");
       }},
      {"other permission bits",
       [](ProjectRuntimeSettingsTest& t) {
         t.Start(t.Installed());
         WriteFile(t.settings, "{}\n");
         // The content would earn a ticket; 0600 in place of the 0644 set by Activate is the one
         // difference.
         ASSERT_EQ(::chmod(t.settings.c_str(), 0600), 0);
       }},
      {"gone before the ticket",
       [](ProjectRuntimeSettingsTest& t) {
         t.Start(t.Installed());
         // A file that is already gone is not an error, there is just nothing left to authorize.
         ASSERT_EQ(::unlink(t.settings.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::system(("rm -rf '" + project + "/.claude' '" + home.zolvane_home() + "'").c_str()),
              0);
    Close(plan.get());
    Activate(Installed());
    c.setup(*this);
    // Remembers absence as well as content, because in the last case the file must not come back.
    const bool existed = Exists(settings);
    const std::string bytes = existed ? ReadFile(settings) : "";
    EXPECT_FALSE(MustAuthorize().has_value());
    EXPECT_EQ(Exists(settings), existed);
    if (existed) {
      EXPECT_EQ(ReadFile(settings), bytes);
    }
  }
}

TEST_F(ProjectRuntimeSettingsTest, SettingsThatExistedBeforeNeverGetATicket) {
  // Written before Activate, so the record holds earlier content for this path. The rest matches
  // the case that gets a ticket, which leaves the file's origin as the deciding point.
  WriteFile(settings, "{}\n");
  Activate(Installed());
  Start(Installed());
  WriteFile(settings, "{}\n");
  EXPECT_FALSE(MustAuthorize().has_value());
  auto started =
      StartedWithAmbiguousLifecycleCreatedSettings(plan.get(), settings, &start, {script});
  ASSERT_TRUE(started.ok());
  // Settings from before the activation do not count as ambiguous either, as the record shows that
  // they are not the plugin's creation.
  EXPECT_FALSE(*started);
}

TEST_F(ProjectRuntimeSettingsTest, FileReplacedAfterTheTicketIsNotDeleted) {
  Activate(Installed());
  Start(Installed());
  WriteFile(settings, "{}\n");
  auto ticket = MustAuthorize();
  ASSERT_TRUE(ticket.has_value());
  // Builds a file with the same bytes and the same mode and renames it into place, so that its
  // identity is all that differs from the ticket.
  WriteFile(settings + ".new", "{}\n");
  ASSERT_EQ(::chmod((settings + ".new").c_str(), 0644), 0);
  ASSERT_EQ(::rename((settings + ".new").c_str(), settings.c_str()), 0);

  Error err = RemoveAuthorizedSettings(*ticket, &boundary, settings);
  ASSERT_TRUE(err);
  EXPECT_NE(errors::As<ProjectRuntimeLeafConflictError>(err), nullptr);
  EXPECT_EQ(err.Message(), "project runtime ownership: settings ticket target changed");
  EXPECT_EQ(ReadFile(settings), "{}\n");

  WriteFile(settings, "{\"x\":1}\n");
  // Takes over the identity of the file now in place, so that check passes and the comparison of
  // the content is reached.
  ticket->identity = *fsutil::Lstat(settings);
  err = ValidateSettingsRemovalTicket(&*ticket, &boundary, settings);
  EXPECT_EQ(err.Message(), "project runtime ownership: settings ticket content changed");
  EXPECT_EQ(ValidateSettingsRemovalTicket(&*ticket, nullptr, settings).Message(),
            "project runtime ownership: settings ticket boundary is unavailable");
  // Without a ticket there is nothing to validate, which is success; a ticket without a boundary,
  // as just above, is an error.
  EXPECT_FALSE(ValidateSettingsRemovalTicket(nullptr, &boundary, settings));
}

// A start is ambiguous when it no longer shows the installed content but nothing of a user's
// either: absent, an empty object, or the status line alone. An empty object left at the end is
// then an error, so the ownership record is not given up while the file remains.
TEST_F(ProjectRuntimeSettingsTest, AmbiguousStartMustEndWithTheFileGone) {
  const std::string retained =
      "project runtime ownership: retained authority for lifecycle-created settings at ";
  struct Case {
    const char* name;
    std::function<std::string(ProjectRuntimeSettingsTest&)> start;  // "" for absent
    std::function<void(ProjectRuntimeSettingsTest&)> end;
    // The expected answer of the first call, made before the end state is written; retains tells
    // whether the second call returns an error.
    bool ambiguous;
    bool retains;
  };
  auto remove = [](ProjectRuntimeSettingsTest& t) { ASSERT_EQ(::unlink(t.settings.c_str()), 0); };
  auto empty = [](ProjectRuntimeSettingsTest& t) { WriteFile(t.settings, "{}\n"); };
  auto member = [](ProjectRuntimeSettingsTest& t) { WriteFile(t.settings, "{\"x\":1}\n"); };
  const std::vector<Case> cases = {
      {"only the status line, left empty",
       [](auto& t) { return EncodeClaudeSettings(Doc("{" + t.statusline + "}")); }, empty, true,
       true},
      {"only the status line, deleted",
       [](auto& t) { return EncodeClaudeSettings(Doc("{" + t.statusline + "}")); }, remove, true,
       false},
      {"an empty object, now with a member", [](auto&) { return std::string("{}\n"); }, member,
       true, false},
      {"absent at the start, left empty", [](auto&) { return std::string(); }, empty, true, true},
      {"the installed content, left empty", [](auto& t) { return t.Installed(); }, empty, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::system(("rm -rf '" + project + "/.claude' '" + home.zolvane_home() + "'").c_str()),
              0);
    Close(plan.get());
    Activate(Installed());
    std::string bytes = c.start(*this);
    // An empty string stands for an absent file. Start would write one, so the file is deleted and
    // its absence is captured instead.
    if (bytes.empty()) {
      ASSERT_EQ(::unlink(settings.c_str()), 0);
      ASSERT_FALSE(CaptureActivationFileAt(settings, &start));
    } else {
      Start(bytes);
    }
    auto started =
        StartedWithAmbiguousLifecycleCreatedSettings(plan.get(), settings, &start, {script});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    EXPECT_EQ(*started, c.ambiguous);
    c.end(*this);
    // Both answers count. Absent at the start with {} left gives true and an error; {} at the
    // start with {"x":1} now gives true but no error, as the file has content of its own; the
    // installed content with {} left gives false and no error.
    Error err = RequireAmbiguousLifecycleCreatedSettingsDeleted(plan.get(), settings, *started);
    EXPECT_EQ(static_cast<bool>(err), c.retains) << err.Message();
    if (c.retains) {
      EXPECT_EQ(err.Message(), retained + settings);
    }
  }
}

TEST_F(ProjectRuntimeSettingsTest, LeftoverSettingsTombstoneRetainsTheAuthority) {
  Activate(Installed());
  WriteFile(project + "/.claude/.zolvane-delete-settings.json.tmp", "{}\n");
  // Passing false says that the start was clear, so the tombstone alone brings about the error.
  Error err = RequireAmbiguousLifecycleCreatedSettingsDeleted(plan.get(), settings, false);
  ASSERT_TRUE(err);
  // Unlike the message in the previous test, this one goes on after the path with a colon and the
  // cause, so only its beginning is compared.
  EXPECT_EQ(err.Message().rfind("project runtime ownership: retained authority for "
                                "lifecycle-created settings at " +
                                    settings + ": ",
                                0),
            0u)
      << err.Message();
}

TEST_F(ProjectRuntimeSettingsTest, TwoSettingsEntriesAreRefused) {
  Activate(Installed());
  Start(Installed());
  WriteFile(settings, "{}\n");
  // Walks a copy, because adding to the vector while looping over it could invalidate the loop's
  // iterators. The plan in memory is changed, not the record on disk.
  auto copy = plan->record.record.entries;
  for (const auto& e : copy)
    if (e.path == kSettingsRel) plan->record.record.entries.push_back(e);
  auto t = Authorize();
  // Two entries for the settings contradict each other about who owns the file, so this is an
  // error and not just a missing ticket.
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "project runtime ownership: expected exactly one settings ownership entry");
}

}  // namespace
}  // namespace zv::claude_code
