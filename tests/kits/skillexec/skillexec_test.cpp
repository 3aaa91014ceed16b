/*
 * Checks which skill references count as pinned and how broker error codes become exit codes. Both
 * tests walk a table; the first sends each reference through SplitPinnedRef and ParseExecRef, so
 * the two must accept and refuse the same strings.
 */
#include "kits/skillexec/skillexec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"

namespace zv::skillexec {
namespace {

// 64 lower-case hex digits, the length of a SHA-256 digest in hex; the cases shorten or lengthen
// it by one.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PinnedRefTest, OnlyAnIdentityPinnedBySha256IsAccepted) {
  struct Case {
    std::string ref;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"@acme/report@sha256:" + kHex, true},
      {"acme/report@sha256:" + kHex, false},              // no leading @
      {"@acme/report@1.2.0", false},                      // a version
      {"@acme/report@latest", false},                     // a tag
      {"@acme/report@sha256:" + kHex.substr(1), false},   // 63 digits
      {"@acme/report@sha256:" + kHex + "0", false},       // 65 digits
      {"@acme/report@sha256:" + std::string(64, 'A'), false},  // upper case
      {"@sha256:" + kHex, false},                         // no identity
      {"@acme/../x@sha256:" + kHex, false},               // not an identity
      {"", false},
  };
  for (const Case& c : cases) {
    const auto split = SplitPinnedRef(c.ref);
    EXPECT_EQ(split.has_value(), c.ok) << c.ref;
    const auto parsed = ParseExecRef(c.ref);
    EXPECT_EQ(parsed.ok(), c.ok) << c.ref;
    if (c.ok) {
      // The split drops the @ between the two parts but keeps the leading @ and the sha256:
      // prefix.
      EXPECT_EQ(split->first, "@acme/report");
      EXPECT_EQ(split->second, "sha256:" + kHex);
      EXPECT_EQ(*parsed, *split);
    } else {
      // value_or(-1) turns an error without an exit code into a plain mismatch.
      EXPECT_EQ(errors::ExitCode(parsed.error()).value_or(-1), 2) << c.ref;
      EXPECT_EQ(errors::JSONErrorCode(parsed.error()), "validation_failed") << c.ref;
    }
  }
}

TEST(ExecClassifyTest, CodesMapToExitCodes) {
  struct Case {
    std::string code;
    int exit;
    std::string json;
  };
  // The wording of a code does not decide its class: exec.grant_not_found gives 1 and unknown, not
  // 5 and not_found.
  const std::vector<Case> cases = {
      {"exec.disabled", 2, "validation_failed"},   {"exec.entrypoint_undeclared", 5, "not_found"},
      {"exec.not_granted", 7, "security_violation"}, {"exec.secret_exposed", 7, "security_violation"},
      {"exec.timeout", 1, "unknown"},                {"exec.grant_not_found", 1, "unknown"},
  };
  for (const Case& c : cases) {
    const Error e = ClassifyExec(execbroker::MakeError(c.code, "x"));
    EXPECT_EQ(errors::ExitCode(e).value_or(-1), c.exit) << c.code;
    EXPECT_EQ(errors::JSONErrorCode(e), c.json) << c.code;
  }
  // An error that carries no broker code also ends at 1.
  EXPECT_EQ(errors::ExitCode(ClassifyExec(Error::New("plain"))).value_or(-1), 1);
}

}  // namespace
}  // namespace zv::skillexec
