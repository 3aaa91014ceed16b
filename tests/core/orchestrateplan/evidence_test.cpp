/*
 * Checks how a job's accepted result is turned into evidence for the jobs that depend on it, and
 * how jobs recover when that evidence changes. Small states are built in memory, with no files or
 * engine: a producer named make is accepted, a consumer named use takes one of its artifacts as
 * input, and the digest of the producer's accepted state links the two. The later tests rebuild a
 * job's status from its attempts and undo a pending new acceptance.
 */
#include "core/orchestrateplan/evidence.h"

#include <gtest/gtest.h>

#include <string>

#include "core/orchestrateplan/paths.h"

namespace zv::orchestrateplan {
namespace {

// Stand as two different artifact hashes: 64 lowercase hex characters, the length of a SHA-256
// digest in hex.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');

// The fingerprint is the same on each call and only the artifacts vary, so a difference between
// two evidence digests comes from the artifacts alone.
JobState AcceptedJob(std::vector<Artifact> artifacts) {
  JobState j;
  j.Status = "success";
  j.Accepted = Fingerprint{"rev", Digest(""), {}, {{"out", kA}}};
  j.Artifacts = std::move(artifacts);
  return j;
}

// The input in/lib is tied to the out/lib artifact of make. Its own hash is left empty, so the
// expected value has to come from the producer's accepted artifacts.
Job Consumer() {
  Job j;
  j.ID = "use";
  j.DependsOn = {"make"};
  j.Inputs = {Artifact{"in/lib", "", "make", "out/lib"}};
  return j;
}

TEST(Evidence, DigestFollowsTheAcceptedState) {
  EXPECT_EQ(EvidenceDigest(nullptr), "");
  JobState none;
  // A job that was never accepted gives the same empty evidence as no job at all.
  EXPECT_EQ(EvidenceDigest(&none), "");
  JobState a = AcceptedJob({{"out/lib", kA, "", ""}});
  // The exact document digested: members in order, no white space.
  EXPECT_EQ(EvidenceDigest(&a),
            Digest(R"({"accepted":{"base_revision":"rev","dirty":")" + Digest("") +
                   R"(","inputs":{},"owned":{"out":")" + kA +
                   R"("}},"artifacts":[{"path":"out/lib","sha256":")" + kA + R"("}]})"));
  // Without artifacts the document says null, not []. The digest is taken over the exact text, so
  // changing that spelling would change the evidence for the same state.
  JobState noart = AcceptedJob({});
  EXPECT_EQ(EvidenceDigest(&noart),
            Digest(R"({"accepted":{"base_revision":"rev","dirty":")" + Digest("") +
                   R"(","inputs":{},"owned":{"out":")" + kA + R"("}},"artifacts":null})"));
  JobState other = AcceptedJob({{"out/lib", kB, "", ""}});
  EXPECT_NE(EvidenceDigest(&other), EvidenceDigest(&a));
}

TEST(Evidence, CurrentUnchangedAndHints) {
  State s;
  s.Jobs["make"] = AcceptedJob({{"out/lib", kA, "", ""}});
  Job use = Consumer();
  Job lone;
  lone.ID = "lone";
  // No dependencies gives no evidence at all, which is distinct from an empty map.
  EXPECT_FALSE(DependencyEvidence(s, lone).has_value());
  auto ev = DependencyEvidence(s, use);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->at("make"), EvidenceDigest(&s.Jobs["make"]));

  EXPECT_FALSE(DependencyEvidenceCurrent(s, {{"in/lib", kA}}, use));
  EXPECT_EQ(DependencyEvidenceCurrent(s, {{"in/lib", kB}}, use).Message(),
            "input in/lib no longer matches the accepted out/lib artifact of make; prepare a new "
            "run to redo this job");
  // An input that was not recorded is reported just like one with another hash.
  EXPECT_EQ(DependencyEvidenceCurrent(s, {}, use).Message(),
            "input in/lib no longer matches the accepted out/lib artifact of make; prepare a new "
            "run to redo this job");
  // The input hash still matches here, so the producer's status alone makes the evidence unusable.
  for (const char* status : {"awaiting-accept", "stale"}) {
    State t = s;
    t.Jobs["make"].Status = status;
    EXPECT_EQ(DependencyEvidenceCurrent(t, {{"in/lib", kA}}, use).Message(),
              "dependency no longer accepted: make; recover it first");
    EXPECT_EQ(StaleRecoveryHint(t, use),
              "recover dependency make first; this job then recovers automatically or with accept "
              "--reaccept");
  }

  JobState accepted_use;
  accepted_use.Status = "stale";
  // A job without dependencies has nothing that could change, so it passes even with no evidence
  // stored.
  EXPECT_TRUE(DependencyEvidenceUnchanged(s, accepted_use, lone));
  EXPECT_FALSE(DependencyEvidenceUnchanged(s, accepted_use, use));  // accepted before evidence
  accepted_use.DependencyEvidence = *ev;
  EXPECT_TRUE(DependencyEvidenceUnchanged(s, accepted_use, use));
  State reaccepted = s;
  reaccepted.Jobs["make"].Artifacts[0].SHA256 = kB;  // accepted again with other artifacts
  EXPECT_FALSE(DependencyEvidenceUnchanged(reaccepted, accepted_use, use));

  // The state has no entry for use yet, so there is no accepted attempt to fall back on.
  EXPECT_EQ(StaleRecoveryHint(s, use), "prepare a new run for this job");
  accepted_use.Accepted = Fingerprint{"rev", "", {{"in/lib", kA}}, {}};
  s.Jobs["use"] = accepted_use;
  EXPECT_EQ(StaleRecoveryHint(s, use),
            "rerun accept with --reaccept to accept the settled attempt against the current "
            "workspace");
  // With unchanged evidence but a differing accepted input, the hint names the input and no longer
  // offers --reaccept.
  s.Jobs["use"].Accepted->Inputs["in/lib"] = kB;
  EXPECT_EQ(StaleRecoveryHint(s, use),
            "input in/lib no longer matches the accepted out/lib artifact of make; prepare a new "
            "run to redo this job");
}

TEST(Evidence, RestoreUnacceptedFromAttempts) {
  // Starts each job as stale with an old reason, so whatever comes back must have been derived
  // from the attempts and the retry time.
  auto with = [](std::vector<Attempt> attempts, bool retry = false) {
    JobState j;
    j.Status = "stale";
    j.Reason = "old";
    j.Attempts = std::move(attempts);
    // Having a value is what counts, even the zero time.
    if (retry) j.NextRetryAt = Time{};
    RestoreUnaccepted(j);
    return j;
  };
  Attempt open;
  open.ID = "a";
  Attempt settled = open;
  settled.Settled = true;
  settled.Status = "completed";
  Attempt timed = settled;
  timed.Status = "timed-out";
  timed.ErrorClass = "timeout";
  Attempt failed = settled;
  failed.Status = "failed";
  Attempt blocked = settled;
  blocked.Status = "blocked";
  blocked.ErrorClass = "unsupported_platform";
  Attempt received = settled;
  received.ReceiptAccepted = true;
  EXPECT_EQ(with({}).Status, "queued");
  EXPECT_EQ(with({}).Reason, "");
  // The pending retry wins: the same attempt without it gives awaiting-accept two lines below.
  EXPECT_EQ(with({settled}, true).Status, "retry-wait");
  EXPECT_EQ(with({open}).Status, "dispatched");
  EXPECT_EQ(with({settled}).Status, "awaiting-accept");
  EXPECT_EQ(with({timed}).Status, "failed");
  EXPECT_EQ(with({failed}).Status, "failed");
  // Completed, but with its receipt already accepted, so it does not go back to awaiting-accept.
  EXPECT_EQ(with({received}).Status, "failed");
  // The last attempt decides: the completed one before it would have given awaiting-accept.
  JobState b = with({settled, blocked});
  EXPECT_EQ(b.Status, "blocked");
  EXPECT_EQ(b.Reason, "attempt blocked (unsupported_platform); prepare a new run for this job");
}

// The attempt holds an accepted verification r0 and a newer one from the pending acceptance.
// Abandoning puts r0 and its checks back and keeps the newer one in a place that depends on
// whether it had finished.
TEST(Evidence, AbandonRecoveryPutsTheAcceptedVerificationBack) {
  Attempt base;
  base.ReacceptPending = true;
  base.ReacceptBasis = "basis";
  base.AcceptedVerification = VerificationState{"r0", "success"};
  base.AcceptedChecks = "pass";
  base.Checks = "fail";

  Attempt running = base;
  // Still running, so it is kept as the abandoned verification and not listed among the prior
  // ones.
  running.Verification = VerificationState{"r1", "running"};
  AbandonRecovery(running);
  ASSERT_TRUE(running.AbandonedVerification.has_value());
  EXPECT_EQ(running.AbandonedVerification->RunID, "r1");
  EXPECT_TRUE(running.PriorVerifications.empty());

  Attempt failed = base;
  // Already finished, so it joins the prior verifications instead.
  failed.Verification = VerificationState{"r2", "failed"};
  AbandonRecovery(failed);
  ASSERT_EQ(failed.PriorVerifications.size(), 1u);
  EXPECT_EQ(failed.PriorVerifications[0].RunID, "r2");
  EXPECT_FALSE(failed.AbandonedVerification.has_value());

  for (const Attempt* a : {&running, &failed}) {
    ASSERT_TRUE(a->Verification.has_value());
    EXPECT_EQ(a->Verification->RunID, "r0");
    EXPECT_EQ(a->Checks, "pass");
    EXPECT_FALSE(a->ReacceptPending);
    EXPECT_EQ(a->ReacceptBasis, "");
    EXPECT_FALSE(a->AcceptedVerification.has_value());
    EXPECT_EQ(a->AcceptedChecks, "");
  }
  // With no new acceptance pending the call must leave the checks alone; restoring the empty
  // accepted value would wipe them.
  Attempt idle;
  idle.Checks = "pass";
  AbandonRecovery(idle);
  EXPECT_EQ(idle.Checks, "pass");
  // No verification counts as settled, while an uncertain or preparing one does not.
  EXPECT_TRUE(VerificationSettled(std::nullopt));
  EXPECT_FALSE(VerificationSettled(VerificationState{"x", "uncertain"}));
  EXPECT_FALSE(VerificationSettled(VerificationState{"x", "preparing"}));
}

}  // namespace
}  // namespace zv::orchestrateplan
