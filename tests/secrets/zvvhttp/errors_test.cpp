/*
 * Tests how answers and failures from the vault server and the registry are reduced to typed
 * errors, and those to one short reason word. The parsing tests come first: the error envelope,
 * the Retry-After header, then ParseAPIError, which takes both. The ReasonOf table then covers the
 * typed errors and sentinels, bare and wrapped. The remaining tests pin message texts, which
 * sentinel counts as which, the size cap and the handling of transport failures. Nothing is sent,
 * and kNow is passed in wherever time matters.
 */
#include "secrets/zvvhttp/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"

namespace zv::zvvhttp {
namespace {

using std::chrono::seconds;

const Clock::time_point kNow =
    Clock::time_point(seconds(1767225600));  // Thu, 01 Jan 2026 00:00:00 GMT

// The shape is strict: a single top-level "error" object with a string code, and members whose
// names are lower case and whose values are strings, numbers or booleans. A null, list, object or
// second top-level member rejects the whole envelope, and code and message come back empty. A
// message with a control character, such as the decoded tab, is milder: the envelope stands and
// only the message is dropped.
TEST(DecodeErrorEnvelope, AcceptsOnlyTheEnvelopesShape) {
  struct Case {
    const char* body;
    bool accepted;
    const char* code;
    const char* message;
  } cases[] = {
      {R"({"error":{"code":"conflict","message":"item moved"}})", true, "conflict", "item moved"},
      {R"({"error":{"code":"conflict","head":"abc","seq":12,"retry":true}})", true, "conflict", ""},
      {R"({"error":{"code":"conflict","message":"tab\there"}})", true, "conflict", ""},
      {R"({"error":{"code":"conflict"},"other":1})", false, "", ""},
      {R"({"error":{"code":"conflict","detail":{"a":1}}})", false, "", ""},
      {R"({"error":{"code":"conflict","list":[1]}})", false, "", ""},
      {R"({"error":{"code":"conflict","gone":null}})", false, "", ""},
      {R"({"error":{"code":"conflict","Upper":"x"}})", false, "", ""},
      {R"({"error":{"code":7}})", false, "", ""},
      {R"({"error":{"code":"conflict","message":7}})", false, "", ""},
      {R"({"error":null})", false, "", ""},
      {R"({"code":"conflict"})", false, "", ""},
      {"not json", false, "", ""},
  };
  for (const Case& c : cases) {
    ErrorEnvelope e = DecodeErrorEnvelope(c.body);
    EXPECT_EQ(e.accepted, c.accepted) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  // A message over 256 bytes is dropped, the code kept.
  ErrorEnvelope long_message = DecodeErrorEnvelope(R"({"error":{"code":"conflict","message":")" +
                                                   std::string(300, 'm') + "\"}}");
  EXPECT_TRUE(long_message.accepted);
  EXPECT_EQ(long_message.code, "conflict");
  EXPECT_EQ(long_message.message, "");
  ErrorEnvelope extra =
      DecodeErrorEnvelope(R"({"error":{"code":"conflict","seq":12,"head":"abc"}})");
  // code is kept out of the extra members, which leaves seq and head. Numbers keep their source
  // text, so "12" is compared as text.
  ASSERT_EQ(extra.extra.size(), 2u);
  EXPECT_EQ(extra.extra.at("seq").number_text(), "12");
  EXPECT_EQ(extra.extra.at("head").as_string(), "abc");
}

// Usable values are clamped to between 1 and 300 seconds: 0 becomes 1, 1000 becomes 300, and a
// date an hour before kNow becomes 1. Dates are read in the three HTTP forms and measured from
// kNow, so 00:00:20 gives 20. Blanks around the number are ignored, while a sign or a word makes
// the value unusable.
TEST(ParseRetryAfter, SecondsDatesAndTheirBounds) {
  struct Case {
    const char* value;
    bool usable;
    int64_t secs;
  } cases[] = {
      {"7", true, 7},
      {" 7 ", true, 7},
      {"0", true, 1},
      {"1000", true, 300},
      {"1234567890", true, 300},  // more than 9 digits
      {"Thu, 01 Jan 2026 00:00:20 GMT", true, 20},
      {"Thursday, 01-Jan-26 00:00:20 GMT", true, 20},
      {"Thu Jan  1 00:00:20 2026", true, 20},
      {"Wed, 31 Dec 2025 23:00:00 GMT", true, 1},  // in the past
      {"soon", false, 0},
      {"-5", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::chrono::milliseconds d{0};
    EXPECT_EQ(ParseRetryAfter(c.value, kNow, &d), c.usable) << c.value;
    // The output is meaningful only when the call returns true, so a rejected row does not look at
    // it.
    if (c.usable) {
      EXPECT_EQ(d, seconds(c.secs)) << c.value;
    }
  }
}

TEST(ParseAPIError, KnownCodesMessagesAndBackOff) {
  APIError conflict =
      ParseAPIError(409, "", R"({"error":{"code":"conflict","message":"item moved"}})", kNow);
  EXPECT_EQ(conflict.Status, 409);
  EXPECT_EQ(conflict.Code, "conflict");
  EXPECT_EQ(conflict.Message, "item moved");
  EXPECT_EQ(conflict.RetryAfter, seconds(0));
  // The server's own words, "item moved", stay in the Message field and are left out of the error
  // text.
  EXPECT_EQ(APIErrorValue(conflict).Message(),
            "zvvhttp: vault server refused the request: HTTP 409 conflict");

  // A code outside the known list is replaced by "unrecognized" and its message thrown away, so
  // callers never branch on or show text tied to a code they do not know.
  for (const char* code : {"teapot", "decrypt_failed"}) {
    APIError other = ParseAPIError(
        418, "", std::string(R"({"error":{"code":")") + code + R"(","message":"m"}})", kNow);
    EXPECT_EQ(other.Code, "unrecognized") << code;
    EXPECT_EQ(other.Message, "") << code;
  }
  // A 429 with an unusable header still waits one second. A 503 in the same position gives zero,
  // which is also what a missing header gives, but it does follow a usable value even when the
  // body is empty.
  EXPECT_EQ(ParseAPIError(429, "soon", R"({"error":{"code":"rate_limited"}})", kNow).RetryAfter,
            seconds(1));
  EXPECT_EQ(ParseAPIError(429, "9", R"({"error":{"code":"rate_limited"}})", kNow).RetryAfter,
            seconds(9));
  EXPECT_EQ(ParseAPIError(503, "soon", "", kNow).RetryAfter, seconds(0));
  EXPECT_EQ(ParseAPIError(503, "4", "", kNow).RetryAfter, seconds(4));
  EXPECT_TRUE(IsKnownVaultErrorCode("internal"));
  EXPECT_TRUE(IsKnownVaultErrorCode("sealed_queue_full"));
  EXPECT_FALSE(IsKnownVaultErrorCode("decrypt_failed"));
}

// An empty reason means that the error maps to no special state. Status and code both count, and
// which one leads depends on the pair: "unauthorized" is token_refused at 401 but busy at 503, and
// a token refusal with "device_limit" at 429 is rate_limited.
TEST(ReasonOf, EachFormReducesToItsReason) {
  // Builds a vault API error. MemberRead changes the meaning of a 403 "forbidden": with it the
  // reason is device_removed, without it there is none.
  auto api = [](int status, std::string code, bool member_read = false) {
    APIError e;
    e.Status = status;
    e.Code = std::move(code);
    e.MemberRead = member_read;
    // Found through wrapping too.
    return Errorf("secretsync: pull: {}", APIErrorValue(std::move(e)));
  };
  // Builds a refusal from the token route. These go by other rules than vault errors: a 404
  // "not_found" here means that the server has sync disabled.
  auto tok = [](int status, std::string code) {
    return TokenErrorValue(TokenError{status, std::move(code)});
  };
  // Rows built with two errors in one Errorf rely on both staying in the chain, so that the reason
  // can be found behind ErrNotSent.
  struct Case {
    Error err;
    const char* reason;
  } cases[] = {
      {Error(), ""},
      {ErrNotLoggedIn(), "not_logged_in"},
      {ErrSessionEndedAfterEnrolment(), "not_logged_in"},
      {ErrRecoveryNeedsEmailSignIn(), "recovery_needs_email_sign_in"},
      {ErrSyncSignInNeeded(), "session_without_sid"},
      {ErrIdentityMismatch(), "token_refused"},
      {Errorf("{}: vault meta: connection refused", ErrServerUnreachable()), "offline"},
      {Errorf("{}: {}", ErrNotSent(), Errorf("{}: token", ErrServerUnreachable())), "offline"},
      {Errorf("{}: vault meta", ErrMalformedResponse()), "protocol_unsupported"},
      {ErrUnsupportedProtocol(), "protocol_unsupported"},
      {ErrWrongVaultOrigin(), ""},
      {ErrInvalidOrigin(), ""},
      {api(500, "internal"), "busy"},
      {api(403, "forbidden", true), "device_removed"},
      {api(403, "forbidden"), ""},
      {api(429, "rate_limited"), "rate_limited"},
      {api(401, "unauthorized"), "token_refused"},
      {api(503, "unauthorized"), "busy"},
      {api(502, "unrecognized"), "busy"},
      {api(418, "unrecognized"), "protocol_unsupported"},
      {api(403, "sync_disabled"), "server_disabled"},
      {api(413, "quota_exceeded"), "quota"},
      {api(401, "invalid_signature"), "token_refused"},
      {api(400, "invalid_signature"), ""},
      {api(400, "unsupported_version"), "protocol_unsupported"},
      {api(409, "conflict"), ""},
      {Error::New("something else"), ""},
      {ErrForeignDeviceSession(), "session_without_sid"},
      {tok(401, "device_revoked"), "device_removed"},
      {tok(401, "not_authenticated"), "not_logged_in"},
      {tok(503, "vault_unavailable"), "busy"},
      {tok(404, "not_found"), "server_disabled"},
      {tok(429, "unrecognized"), "rate_limited"},
      {tok(502, "unrecognized"), "busy"},
      {tok(400, "invalid_scope"), "token_refused"},
      {Errorf("{}: {}", ErrNotSent(), tok(429, "device_limit")), "rate_limited"},
      // The sign-in rows come first, whatever else the chain holds.
      {Errorf("{}: {}", ErrNotLoggedIn(), tok(401, "device_revoked")), "not_logged_in"},
      {DeviceSessionErrorValue({401, "invalid_api_key"}), "not_logged_in"},
      {DeviceSessionErrorValue({429, "rate_limited"}), "rate_limited"},
      {DeviceSessionErrorValue({500, "internal_error"}), "busy"},
      {DeviceSessionErrorValue({409, "device_conflict"}), "token_refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonOf(c.err), c.reason) << c.err.Message();
}

TEST(TokenAndSessionErrors, TextsAndIdentities) {
  const Error refused = TokenErrorValue({401, "not_authenticated"});
  EXPECT_EQ(refused.Message(),
            "zvvhttp: registry refused a vault token: HTTP 401 not_authenticated");
  ASSERT_NE(AsTokenError(Errorf("mint: {}", refused)), nullptr);
  // The sign-in layer renews a session by this code.
  EXPECT_EQ(errors::AuthCode(Errorf("mint: {}", refused)).value_or(""), "not_authenticated");

  // The foreign session error is a narrower form of the sign-in error: it matches itself and its
  // parent, through wrapping, and extends the parent's text. The match must not run the other way,
  // or every missing sign-in would look like a session of another device.
  EXPECT_EQ(
      ErrForeignDeviceSession().Message(),
      ErrSyncSignInNeeded().Message() + " (the stored sync session belongs to another device key)");
  const Error foreign = Errorf("mint: {}", ErrForeignDeviceSession());
  EXPECT_TRUE(errors::Is(foreign, ErrForeignDeviceSession()));
  EXPECT_TRUE(errors::Is(foreign, ErrSyncSignInNeeded()));
  EXPECT_EQ(ReasonOf(foreign), "session_without_sid");
  EXPECT_FALSE(errors::Is(ErrSyncSignInNeeded(), ErrForeignDeviceSession()));
  EXPECT_EQ(ReasonOf(ErrForeignDeviceSession()), "session_without_sid");

  DeviceSessionError twice{401, "stale_request"};
  // Both errors carry status 401, so the decision rests on the code. A bad signature would stay
  // bad with a new nonce, so it asks for none.
  EXPECT_TRUE(twice.WantsNewChallenge());
  EXPECT_FALSE(DeviceSessionError({401, "invalid_signature"}).WantsNewChallenge());
}

TEST(AnswerHelpers, CapsAndTransportFailures) {
  // The cap is inclusive: 16 bytes pass with a limit of 16, and 17 do not.
  EXPECT_FALSE(CheckCapped(std::string(16, 'x'), 16));
  Error big = CheckCapped(std::string(17, 'x'), 16);
  EXPECT_TRUE(errors::Is(big, ErrMalformedResponse()));
  EXPECT_EQ(big.Message(), "zvvhttp: malformed server response: response larger than 16 bytes");

  Error cause = Error::New("connection refused");
  Error down = TransportFailure(ctx::Context::Background(), "vault meta", cause);
  EXPECT_TRUE(errors::Is(down, ErrServerUnreachable()));
  EXPECT_EQ(down.Message(), "zvvhttp: server unreachable: vault meta: connection refused");
  // When the context has already ended, its own error comes back and the transport cause is
  // dropped. A cancelled call would otherwise be reported as an unreachable server, and so as
  // offline.
  ctx::Cancellable ended = ctx::WithCancel(ctx::Context::Background());
  ended.cancel();
  Error cancelled = TransportFailure(ended.ctx, "vault meta", cause);
  EXPECT_FALSE(errors::Is(cancelled, ErrServerUnreachable()));
  EXPECT_EQ(cancelled.Message(), ended.ctx.Err().Message());
}

}  // namespace
}  // namespace zv::zvvhttp
