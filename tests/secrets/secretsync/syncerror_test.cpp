// The classification of sync failures below the commands: exit code,
// reason and server code, the quiet mark, and what a sync error carries
// while no presenter is installed (this program installs none).
#include "secrets/secretsync/syncerror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fsutil/errors.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretsync {
namespace {

// Only the status and the code are set. In the table below, 401 with "unauthorized" becomes exit
// 14 with the reason token_refused, while the server's own code comes back unchanged in
// serverCode.
Error Refusal(int status, const char* code) {
  zvvhttp::APIError e;
  e.Status = status;
  e.Code = code;
  return zvvhttp::APIErrorValue(e);
}

TEST(SyncErrorClasses, WithoutAPresenterAnErrorCarriesItsClassOnly) {
  // The slot is shared by the whole program. A presenter left in it could fill in the JSON code
  // and hint that each row expects to be empty, so the test stops here instead of failing row by
  // row.
  ASSERT_FALSE(SyncErrorPresenterSlot());
  struct Row {
    const char* name;
    Error cause;
    int exit;
    const char* reason;
    const char* server;
  };
  // The "no terminal" and "offline" causes are wrapped in extra text, so their class has to be
  // found inside the wrapper. The reason need not equal the cause's code: the alarm
  // invalid_signature is reported as bad_signature. An error of no known class still becomes a
  // sync failure, with exit 1 and no reason.
  const Row rows[] = {
      {"alarm", alarm("invalid_signature"), 13, "bad_signature", ""},
      {"store moved", StoreTargetErrorValue("index_path"), 2, "store_target_changed", ""},
      {"not enabled", ErrNotEnabled(), 10, "not_enabled", ""},
      {"device removed", ErrDeviceRemoved(), 14, "device_removed", ""},
      {"no terminal", Errorf("{}; run this from a terminal", secrets::ErrNoTerminal()), 7, "", ""},
      {"path error", fsutil::NewPathError("open", "/x/sync.db", Error::New("permission denied")), 5,
       "", ""},
      {"offline", Errorf("{}: dial", zvvhttp::ErrServerUnreachable()), 11, "offline", ""},
      {"unauthorized", Refusal(401, "unauthorized"), 14, "token_refused", "unauthorized"},
      {"unclassified", Error::New("something odd"), 1, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Error got = ClassifySyncError("secrets sync now", row.cause);
    const SyncFailure* f = AsSyncFailure(got);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, row.exit);
    EXPECT_EQ(SyncExitCode(got), row.exit);
    EXPECT_EQ(f->reason, row.reason);
    EXPECT_EQ(f->serverCode, row.server);
    EXPECT_EQ(got.Message(), "secrets sync now: " + row.cause.Message());
    auto sync = errors::SyncOf(got);
    // The sync part is present even for rows whose reason is empty.
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->reason, row.reason);
    // No code, summary or hint is made up here: the renderer reads the
    // error as it would any other.
    EXPECT_EQ(errors::JSONErrorCode(got), "");
    EXPECT_EQ(errors::PublicSummary(got), "");
    EXPECT_EQ(errors::PublicHint(got), "");
    EXPECT_FALSE(errors::SuppressErrorBox(got));
  }
}

TEST(SyncErrorClasses, AnInstalledPresenterShowsEveryBuiltError) {
  std::vector<int> seen;
  // The hint is the message up to its first colon, which shows below which message the presenter
  // was given.
  SyncErrorPresenterSlot() = [&](const Error& e, const SyncFailure& f, errors::Abilities& a) {
    seen.push_back(f.code);
    a.json_error_code = "shown_" + f.reason;
    a.public_hint = e.Message().substr(0, e.Message().find(':'));
  };
  Error classified = ClassifySyncError("secrets sync now", ErrNotEnabled());
  // Making an error quiet builds it anew and so runs the presenter a second time. That is why 10
  // appears twice in seen, before the 12 of the attention error.
  Error quiet = Quietly(Errorf("outer: {}", classified));
  Error attention = [] {
    Report r;
    r.Attention.push_back({"conflict", "", "", ""});
    return AttentionExit("secrets sync now", r);
  }();
  // The presenter refers to locals of this test and must not outlive it. What it filled in was
  // stored when each error was built, so the checks below still find it.
  SyncErrorPresenterSlot() = {};
  EXPECT_EQ(seen, (std::vector<int>{10, 10, 12}));
  EXPECT_EQ(errors::JSONErrorCode(classified), "shown_not_enabled");
  EXPECT_EQ(errors::JSONErrorCode(quiet), "shown_not_enabled");
  EXPECT_EQ(errors::JSONErrorCode(attention), "shown_conflicts_open");
  // Had the wrapper been kept, the text before the first colon would be "outer".
  EXPECT_EQ(errors::PublicHint(quiet), "secrets sync now");
  EXPECT_TRUE(errors::SuppressErrorBox(quiet));
}

TEST(SyncErrorClasses, AttentionExitRanksTheItems) {
  struct Case {
    std::vector<std::string> codes;
    const char* reason;
  };
  // The order in the report does not decide: rekey_pending wins from the middle of three, and
  // conflict wins from second place. A code without a rank of its own gives the general reason
  // "attention".
  const Case cases[] = {
      {{"item_quarantined", "conflict"}, "conflicts_open"},
      {{"brand_new"}, "attention"},
      {{"mass_delete_blocked", "rekey_pending", "item_quarantined"}, "rekey_pending"},
      {{"alias_shadowed", "mass_delete_blocked"}, "mass_delete_blocked"},
  };
  for (const Case& c : cases) {
    Report r;
    for (const auto& code : c.codes) r.Attention.push_back({code, "", "", ""});
    Error e = AttentionExit("secrets sync now", r);
    ASSERT_TRUE(e);
    EXPECT_EQ(SyncExitCode(e), 12);
    EXPECT_EQ(AsSyncFailure(e)->reason, c.reason);
    EXPECT_TRUE(errors::SuppressErrorBox(e));
    EXPECT_EQ(e.Message(), "secrets sync now: finished with items that need attention");
  }
  // With nothing to attend to there is no error at all, so a clean cycle does not exit with 12.
  EXPECT_FALSE(AttentionExit("secrets sync now", Report{}));
}

TEST(SyncErrorClasses, QuietlyKeepsTheSyncErrorAndDropsItsWrapper) {
  Error inner = SyncError("secrets sync now", 11, "busy", Error::New("held"), "vault_busy");
  Error q = Quietly(Errorf("outer: {}", inner));
  const SyncFailure* f = AsSyncFailure(q);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->quiet);
  EXPECT_EQ(f->code, 11);
  EXPECT_EQ(f->serverCode, "vault_busy");
  // The message before was "outer: secrets sync now: held"; only the sync error's own text is
  // left, along with its exit and server code.
  EXPECT_EQ(q.Message(), "secrets sync now: held");
  EXPECT_TRUE(errors::SuppressErrorBox(q));
  Error plain = Error::New("plain");
  // An error with no sync failure inside keeps its message.
  EXPECT_EQ(Quietly(plain).Message(), "plain");
}

}  // namespace
}  // namespace zv::secretsync
