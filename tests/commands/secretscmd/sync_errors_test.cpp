/*
 * Checks how ClassifySyncError turns the error that ended a sync command into one that carries an
 * exit code, a reason, a server code and guidance for the user. A table drives most of it: each
 * cause is classified under the command name "secrets sync now", and the result is read back
 * through AsSyncFailure, SyncExitCode, the render functions and the public summary and hint. The
 * shorter tests after it cover what the table leaves out, such as errors that must pass through
 * unchanged and guidance chosen by the server code. The tests share no state, so they can run in
 * any order.
 */
#include "commands/secretscmd/sync_errors.h"

#include <gtest/gtest.h>

#include "cli/render/error_envelope.h"
#include "commands/secretscmd/frame.h"
#include "platform/fsutil/errors.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/resolver.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvvhttp/errors.h"

namespace zv::secretscmd {
namespace {

Error RateLimited() {
  zvvhttp::APIError e;
  e.Status = 429;
  e.Code = "rate_limited";
  return zvvhttp::APIErrorValue(e);
}

// Only the status and the code are set; the other fields keep their defaults, so a row built with
// this carries no retry time.
Error Refusal(int status, const char* code) {
  zvvhttp::APIError e;
  e.Status = status;
  e.Code = code;
  return zvvhttp::APIErrorValue(e);
}

// One cause and everything expected from it. An empty reason has a second effect: the rendered
// envelope must then have no Sync section.
struct Row {
  const char* name;
  Error cause;
  int exit;
  const char* reason;
  const char* server;
  const char* json;
  // The summary's cause text and the hint, empty when no guidance applies.
  const char* summary;
  // Read only when summary is not null. A row with nullptr in both leaves its guidance unchecked
  // here; the unauthorized row does so, and its hint has a test of its own further down.
  const char* hint;
};

TEST(SyncErrors, OneTableFromCauseToExitReasonCodesAndGuidance) {
  // Rows with one exit code can still differ in the JSON code: rate limited, home lock and offline
  // exit with 11 but render as rate_limited, lock_held and network_error. The two alarm rows show
  // the fallback: brand_new gets the plain reason "alarm", while invalid_signature gets
  // bad_signature, both with exit 13.
  const Row rows[] = {
      {"rate limited", RateLimited(), 11, "rate_limited", "rate_limited", "rate_limited",
       "secrets sync now: the server is rate limiting this device (rate_limited).",
       "Wait a moment, then re-run this command."},
      {"home lock", lockhome::ErrLocked(), 11, "busy", "", "lock_held",
       "secrets sync now: the vault server or the registry is busy.",
       "Wait a moment, then re-run this command."},
      {"unknown alarm", secretsync::alarm("brand_new"), 13, "alarm", "", "security_violation", "",
       ""},
      {"known alarm", secretsync::alarm("invalid_signature"), 13, "bad_signature", "",
       "security_violation", "", ""},
      {"no terminal", Errorf("{}; run this from a terminal", secrets::ErrNoTerminal()), 7, "", "",
       // The frame's table would say security_violation for 7: the words decide.
       "unknown", "", ""},
      {"store moved", secretsync::StoreTargetErrorValue("index_path"), 2, "store_target_changed",
       "", "validation_failed",
       "secrets sync now: the secrets store this device syncs has changed.",
       "Run `zv secrets sync status` to see what needs attention."},
      {"not enabled", secretsync::ErrNotEnabled(), 10, "not_enabled", "", "validation_failed",
       "secrets sync now: sync is not set up on this device.",
       "Run `zv secrets sync enable` to set sync up on this device."},
      {"already enabled", secretsync::ErrAlreadyEnabled(), 4, "", "", "conflict", "", ""},
      {"device removed", secretsync::ErrDeviceRemoved(), 14, "device_removed", "", "unknown",
       "secrets sync now: this device was removed from the vault.",
       "Set sync up again on this device: `zv secrets sync disable --purge --yes`, then `zv "
       "secrets sync enable`. Local secrets stay."},
      {"quota", secretsync::ErrOverQuota(), 1, "quota", "", "unknown",
       "secrets sync now: the vault is over its storage quota.",
       "Remove secrets you no longer need, then re-run this command."},
      {"mass delete", secretsync::ErrMassDelete(), 12, "mass_delete_blocked", "", "conflict",
       "secrets sync now: a sync that would delete many secrets was held back.",
       "Run `zv secrets sync status` to see what needs attention."},
      {"no conflict", secretsync::ErrNoConflict(), 3, "", "", "not_found", "", ""},
      {"rotation stopped", secretsync::ErrRotationStopped(), 4, "operation_pending", "", "conflict",
       "secrets sync now: another device operation is still in progress.",
       "Run `zv secrets sync status` to see what needs attention."},
      {"cancelled", errors::ErrCanceled(), 1, "", "", "unknown", "", ""},
      {"path error", fsutil::NewPathError("open", "/x/sync.db", Error::New("permission denied")), 5,
       "", "", "internal_error", "", ""},
      {"offline", Errorf("{}: dial", zvvhttp::ErrServerUnreachable()), 11, "offline", "",
       "network_error",
       "secrets sync now: the vault server or the registry could not be reached.",
       "Check the network connection, then re-run this command."},
      {"unauthorized", Refusal(401, "unauthorized"), 14, "token_refused", "unauthorized",
       "network_error", nullptr, nullptr},
      {"unclassified", Error::New("something odd"), 1, "", "", "unknown", "", ""},
  };
  for (const Row& row : rows) {
    // The rows share the same assertions, so only this trace tells which row failed.
    SCOPED_TRACE(row.name);
    Error got = ClassifySyncError("secrets sync now", row.cause);
    const SyncFailure* f = AsSyncFailure(got);
    // Must be an ASSERT because f is dereferenced next. A failure here ends the whole test, and
    // the rows after it are not checked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, row.exit);
    EXPECT_EQ(SyncExitCode(got), row.exit);
    EXPECT_EQ(f->reason, row.reason);
    EXPECT_EQ(f->serverCode, row.server);
    EXPECT_EQ(render::ClassifyError(got), row.json);
    // The cause's own text is kept behind the command name: "something odd" becomes "secrets sync
    // now: something odd". The public summary is separate from this message.
    EXPECT_EQ(got.Message(), "secrets sync now: " + row.cause.Message());
    if (row.summary) {
      EXPECT_EQ(errors::PublicSummary(got), row.summary);
      EXPECT_EQ(errors::PublicHint(got), row.hint);
    }
    auto envelope = render::NewErrorEnvelope(got);
    // The reason is turned into a std::string so that the comparison looks at the text; two char
    // pointers would compare by address. The quota row must have a Sync section, the cancelled row
    // must not.
    EXPECT_EQ(envelope.Sync.has_value(), std::string(row.reason) != "");
  }
}

// ErrNotLoggedIn lives in the same namespace as the ErrServerUnreachable of the offline row, which
// renders as network_error. This one must render as unknown, with the sign-in exit code 14.
TEST(SyncErrors, ASignInFailureIsNoNetworkErrorForThePackageName) {
  Error got = ClassifySyncError("secrets sync now", zvvhttp::ErrNotLoggedIn());
  EXPECT_EQ(SyncExitCode(got), 14);
  EXPECT_EQ(render::ClassifyError(got), "unknown");
}

TEST(SyncErrors, UnauthorizedTakesItsGuidanceFromTheServerCode) {
  Error got = ClassifySyncError("secrets sync now", Refusal(401, "unauthorized"));
  EXPECT_EQ(errors::PublicHint(got),
            "Wait a minute and re-run this command. If it still fails, check that this "
            "computer's clock is correct, run `zv login`, then re-run it.");
}

// The server code is kept, yet no summary or hint is added, so both must come back as empty text.
TEST(SyncErrors, ADeviceSessionRefusalExplainsItself) {
  zvvhttp::DeviceSessionError d;
  d.Status = 403;
  d.Code = "device_revoked";
  Error got = ClassifySyncError("secrets sync now", zvvhttp::DeviceSessionErrorValue(d));
  EXPECT_EQ(AsSyncFailure(got)->serverCode, "device_revoked");
  EXPECT_EQ(errors::PublicSummary(got), "");
  EXPECT_EQ(errors::PublicHint(got), "");
}

// Two kinds of error must not be classified again: a command error, which keeps its own exit code
// and yields no SyncFailure, and a sync failure, even when another message is wrapped around it.
TEST(SyncErrors, AlreadyClassifiedErrorsPassUnchanged) {
  Error command = CommandError(Error::New("secrets: bad flag"), 2);
  Error got = ClassifySyncError("secrets sync now", command);
  EXPECT_EQ(got.Message(), "secrets: bad flag");
  EXPECT_EQ(SyncExitCode(got), 2);
  EXPECT_EQ(AsSyncFailure(got), nullptr);
  Error sync = SyncErrorText("secrets sync now", 10, "not_enabled", "off");
  // Uses another command name on purpose: a second classification would show up as a "secrets sync
  // settle: " prefix.
  EXPECT_EQ(ClassifySyncError("secrets sync settle", Errorf("wrapped: {}", sync)).Message(),
            "wrapped: secrets sync now: off");
  // An empty Error means success and must stay empty, so a success is never turned into a failure.
  EXPECT_FALSE(ClassifySyncError("x", Error{}));
}

// The cause combines a keystore sentinel with text about a key that is indexed but missing. The
// hint is searched for the purge command only, so its other wording may change without breaking
// this test.
TEST(SyncErrors, KeysIndexedButMissingNamesThePurgeRemedy) {
  Error e = Errorf("{}: vault key epoch 3 is indexed but missing; retry the save that wrote it",
                   Error::Sentinel("keystore: stored keys cannot be read"));
  Error got = ClassifySyncError("secrets sync now", e);
  EXPECT_EQ(SyncExitCode(got), 5);
  EXPECT_NE(errors::PublicHint(got).find("`zv secrets sync disable --purge`"), std::string::npos);
}

TEST(SyncErrors, CommandPartOfAMessage) {
  // The cut is made at the first separator: with "x: y" behind the command, cutting at the last
  // one would give "secrets sync now: x". Text without a separator comes back whole.
  EXPECT_EQ(CommandOfMessage("secrets sync now: x: y"), "secrets sync now");
  EXPECT_EQ(CommandOfMessage("no separator"), "no separator");
}

}  // namespace
}  // namespace zv::secretscmd
