#include "commands/skillscmd/improve_errors.h"

#include "kits/skillevolution/skillevolution.h"

#include <gtest/gtest.h>

#include "core/skillevolve/errors.h"

namespace zv::skillscmd {
namespace {

struct Mapped {
  int exit;
  std::string jsonCode, message;
};

Mapped Map(const Error& err) {
  Error e = skillevolution::ImproveError(err);
  return {errors::ExitCodeFor(e), errors::JSONErrorCode(e), e.Message()};
}

TEST(ImproveErrorTest, EveryCodeHasItsExitAndEnvelopeCode) {
  struct Row {
    const char* code;
    int exit;
    const char* json;
  } rows[] = {
      {"evolve.invalid_request", 2, "validation_failed"}, {"evolve.dry_run_required", 2, "validation_failed"},
      {"evolve.approval_required", 2, "validation_failed"}, {"evolve.candidate_invalid", 2, "validation_failed"},
      {"evolve.store_busy", 4, "lock_held"},              {"evolve.slot_conflict", 4, "lock_held"},
      {"evolve.base_unresolved", 5, "not_found"},         {"evolve.session_not_found", 5, "not_found"},
      {"evolve.candidate_not_found", 5, "not_found"},     {"evolve.plan_stale", 6, "conflict"},
      {"evolve.base_changed", 6, "conflict"},             {"evolve.apply_refused", 6, "conflict"},
      {"evolve.apply_conflict", 6, "conflict"},           {"evolve.not_owner", 7, "security_violation"},
      {"evolve.scope_denied", 7, "security_violation"},   {"evolve.redaction_failed", 7, "security_violation"},
      {"evolve.candidate_refused", 7, "security_violation"},
      {"store.corrupt", 1, "conflict"},
      {"evolve.read_failed", 1, "unknown"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    Mapped m = Map(skillevolve::MakeError(r.code, "the detail"));
    EXPECT_EQ(m.exit, r.exit);
    EXPECT_EQ(m.jsonCode, r.json);
    EXPECT_EQ(m.message, std::string(r.code) + ": the detail");
  }
}

TEST(ImproveErrorTest, CancellationWinsOverAnyCode) {
  for (const Error& cause : {errors::ErrCanceled(), errors::ErrDeadlineExceeded()}) {
    Error both = Error::Wrapping("resolving", {skillevolve::MakeError("evolve.base_unresolved", "x"), cause});
    Mapped m = Map(both);
    EXPECT_EQ(m.exit, 1);
    EXPECT_EQ(m.jsonCode, "unknown");
    EXPECT_EQ(m.message, "evolve.read_failed: the run was cancelled; nothing was reported");
  }
}

TEST(ImproveErrorTest, WrappedCodeKeepsTheOuterMessage) {
  Error inner = skillevolve::MakeError("evolve.store_busy", "another Zolvane operation holds the kit lifecycle lock; retry in a few seconds");
  Mapped m = Map(errors::Wrap(inner, "record the candidate"));
  EXPECT_EQ(m.exit, 4);
  EXPECT_EQ(m.jsonCode, "lock_held");
  EXPECT_EQ(m.message,
            "record the candidate: evolve.store_busy: another Zolvane operation holds the kit lifecycle lock; retry in "
            "a few seconds");
}

TEST(ImproveErrorTest, UnknownCodesAndPlainFailuresLoseTheirText) {
  for (const Error& err : {skillevolve::MakeError("evolve.something_new", "secret words"),
                           skillevolve::MakeError("Evolve.store_busy", "secret words"),
                           skillevolve::MakeError("evolve.store_busy ", "secret words"),
                           Error::New("open /home/u/x: secret words")}) {
    Mapped m = Map(err);
    EXPECT_EQ(m.exit, 1);
    EXPECT_EQ(m.jsonCode, "unknown");
    EXPECT_EQ(m.message, "evolve.read_failed: unexpected failure");
  }
}

TEST(ImproveErrorTest, RemediationOnlyWithSteps) {
  auto with = errors::RemediationOf(skillevolution::ImproveError(
      skillevolve::MakeErrorWithSteps("evolve.apply_refused", "refused", {"zv skills evolution evaluate x"})));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->reason, "evolve.apply_refused");
  EXPECT_EQ(with->steps, std::vector<std::string>{"zv skills evolution evaluate x"});
  EXPECT_FALSE(errors::RemediationOf(skillevolution::ImproveError(skillevolve::MakeError("evolve.apply_refused", "refused"))));
  EXPECT_FALSE(errors::RemediationOf(skillevolution::ImproveError(skillevolve::MakeErrorWithSteps("evolve.apply_refused", "r", {}))));
}

}  // namespace
}  // namespace zv::skillscmd
