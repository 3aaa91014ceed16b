/*
 * Runs a table of errors through FailureReason and compares the reason string for each, with the
 * error's message shown on a mismatch.
 */
#include "runtime/auth/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/httpx/httpx.h"

namespace zv::auth {
namespace {

TEST(FailureReason, ClassifiesSignInFailures) {
  auto http = [](int status, std::string code) {
    return Error::Typed("auth: account service answered", HTTPError{status, std::move(code), ""});
  };
  const Error network = Error::Wrapping("POST x: dial: connection refused", {httpx::ErrNetwork()});
  struct Case {
    Error err;
    bool had_session;
    std::string want;
  };
  // Status alone does not decide: a bare 401 with a session gives session_expired, 401 with
  // refresh_token_expired and no session gives not_logged_in, and 401 with invalid_api_key gives
  // no reason. An HTTP 503 counts as a network failure.
  const std::vector<Case> cases = {
      {Error(), true, ""},
      {Errorf("wrapped: {}", errors::ErrCanceled()), true, ""},
      {Error::New("x").WithAuthReason("vault_locked"), false, "vault_locked"},
      {http(503, ""), true, "network_unavailable"},
      {network, false, "network_unavailable"},
      {http(401, ""), true, "session_expired"},
      {http(401, "refresh_token_expired"), false, "not_logged_in"},
      {http(401, "invalid_api_key"), true, ""},
      {http(403, ""), true, ""},
      {Error::New("something else"), true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureReason(c.err, c.had_session), c.want) << c.err.Message();
  }
}

}  // namespace
}  // namespace zv::auth
