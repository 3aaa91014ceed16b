/*
 * Pins how CheckStates decides whether a release may run: by a live answer from the checker or,
 * when that fails as offline, by the record of an earlier online check. Tests either let
 * CheckStates write that record or plant one with Record under the name ReleaseStateName gives,
 * and then call it with a checker that fails. The current time is passed in as kNow, so age limits
 * can be tested to the second.
 */
#include "core/execbroker/releasestate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/core.h>

#include "core/execbroker/execbroker.h"
#include "core/skillsource/errors.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

const std::string kDigest = "sha256:" + std::string(64, 'a');
const Origin kRelease{"vendra", "acme/tool", "1.2.0", "vendra.example"};
const auto kNow = system_clock::from_time_t(1767322800);  // 2026-01-02T03:00:00Z

StateCheck Answer(StateAnswer a) {
  return [a](const ctx::Context&, const std::string&, const Origin&) -> zv::Result<StateAnswer> { return a; };
}
StateCheck Fails(std::string_view code) {
  // The code is copied into the lambda, because a view could dangle once the caller's text is
  // gone.
  return [c = std::string(code)](const ctx::Context&, const std::string&, const Origin&) -> zv::Result<StateAnswer> {
    return skillsource::Errorf(c, "registry said no");
  };
}

// Joins code and detail so that one comparison covers both; the plain message stands in when the
// error carries no broker error.
std::string Detail(const zv::Error& e) { return CodeOf(e) + " | " + (ErrorOf(e) ? ErrorOf(e)->Detail : e.Message()); }

class ReleaseStateTest : public ::testing::Test {
 protected:
  zv::testing::TempDir home_;
  ctx::Context ctx_ = ctx::Context::Background();
  std::string Dir() { return home_.Join("state/exec/release-state"); }
  // The file name comes from kRelease and kDigest whatever o and digest say, so a test can plant a
  // record whose content disagrees with its name. The extra member shows that unknown keys do not
  // spoil a record.
  void Record(const std::string& checkedAt, const Origin& o = kRelease, const std::string& digest = kDigest) {
    fs::create_directories(Dir());
    zv::testing::WriteFile(Dir() + "/" + ReleaseStateName(kRelease, kDigest),
                           fmt::format(R"({{"schema": "zolvane.skill-exec-release-state/v1", "identity": "{}", "version": "{}", "host": "{}", "digest": "{}", "checkedAt": "{}", "declaredScripts": ["bin/run.py"], "extra": 1}})",
                                       o.Identity, o.Version, o.Host, digest, checkedAt));
  }
};

TEST_F(ReleaseStateTest, LocalOriginsAreNotExamined) {
  // The null checker does no harm because a local origin needs no answer; for a release the same
  // null is a refusal, as Refusals shows.
  auto r = CheckStates(ctx_, home_.path(), {{"local", "x", "1", ""}}, kDigest, nullptr, kNow, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Remote);
  EXPECT_FALSE(r->DeclaredScripts.has_value());
  EXPECT_EQ(json::Compact(StateResultJSON(*r)), R"({"remote":false,"online":false})");
}

TEST_F(ReleaseStateTest, AGoodOnlineCheckIsRecordedOnlyForRealRuns) {
  // The last argument turns recording on. With false the answer is used in full, but not even the
  // directory is created. An empty script list is still a present one, unlike the absent list of a
  // local origin.
  auto dry = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Answer({false, false, false, {}}), kNow, false);
  ASSERT_TRUE(dry.ok());
  EXPECT_TRUE(dry->Online);
  ASSERT_TRUE(dry->DeclaredScripts.has_value());
  EXPECT_TRUE(dry->DeclaredScripts->empty());
  EXPECT_FALSE(zv::testing::PathExists(Dir()));
  auto real = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Answer({false, false, false, {"a.py", "b.sh"}}), kNow, true);
  ASSERT_TRUE(real.ok()) << real.error().Message();
  EXPECT_EQ(real->CheckedAt, "2026-01-02T03:00:00Z");
  const std::string path = Dir() + "/" + ReleaseStateName(kRelease, kDigest);
  EXPECT_EQ(zv::testing::ReadFile(path), R"({
  "schema": "zolvane.skill-exec-release-state/v1",
  "identity": "acme/tool",
  "version": "1.2.0",
  "host": "vendra.example",
  "digest": "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "checkedAt": "2026-01-02T03:00:00Z",
  "declaredScripts": [
    "a.py",
    "b.sh"
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The offline fallback then serves the recorded list.
  auto later = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Fails("source.offline"), kNow + hours(1), true);
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_FALSE(later->Online);
  EXPECT_EQ(*later->DeclaredScripts, (std::vector<std::string>{"a.py", "b.sh"}));
  EXPECT_EQ(later->Warnings, std::vector<std::string>{"exec.offline_stale"});
}

TEST_F(ReleaseStateTest, Refusals) {
  const std::string noChecker =
      "exec.state_refused | acme/tool@1.2.0 is a Vendra release and its state cannot be checked: Vendra is disabled "
      "or its source cannot be opened; run `zv update --ssot` (or set ZOLVANE_VENDRA=1 or `zv config prefs set "
      "features.vendra true`) and check the Vendra source configuration";
  struct Case {
    StateCheck check;
    std::string detail;
  };
  // With all three flags set the release is reported as yanked. The third flag alone is treated
  // like a source that cannot be reached, so it ends in the same refusal for want of a record.
  const std::vector<Case> cases = {
      {nullptr, noChecker},
      {Answer({true, true, true, {}}), "exec.state_refused | acme/tool@1.2.0 is yanked; a yanked release cannot run"},
      {Fails("source.revoked"), "exec.state_refused | acme/tool@1.2.0 is quarantined or revoked"},
      {Fails("source.unauthorized"), "exec.state_refused | the state of acme/tool@1.2.0 cannot be verified"},
      {Fails("source.offline"),
       "exec.offline_stale | acme/tool@1.2.0 cannot be checked online and has no usable earlier online check"},
      {Answer({false, false, true, {}}),
       "exec.offline_stale | acme/tool@1.2.0 cannot be checked online and has no usable earlier online check"},
  };
  for (const Case& c : cases) {
    // The local origin in front does not excuse the release behind it.
    auto r = CheckStates(ctx_, home_.path(), {{"local", "x", "1", ""}, kRelease}, kDigest, c.check, kNow, true);
    ASSERT_FALSE(r.ok()) << c.detail;
    EXPECT_EQ(Detail(r.error()), c.detail);
  }
  EXPECT_FALSE(zv::testing::PathExists(Dir()));
}

TEST_F(ReleaseStateTest, OfflineAllowanceEdges) {
  struct Case {
    system_clock::time_point recorded;
    std::string detail;  // empty: accepted
  };
  // The allowance is inclusive: 604800 seconds, or 168 hours, pass and one second more fails. Ages
  // are printed in whole hours, so 604801 seconds read 168h0m0s and 200 hours 59 minutes read
  // 200h0m0s. A time in the future passes at four minutes ahead and is refused at six, which
  // leaves room for clocks that differ a little.
  const std::vector<Case> cases = {
      {kNow - seconds(604800), ""},
      {kNow - seconds(604801),
       "exec.offline_stale | acme/tool@1.2.0 was last checked online 168h0m0s ago; offline runs are allowed for 168h0m0s"},
      {kNow - hours(200) - minutes(59),
       "exec.offline_stale | acme/tool@1.2.0 was last checked online 200h0m0s ago; offline runs are allowed for 168h0m0s"},
      {kNow + minutes(4), ""},
      {kNow + minutes(6), "exec.offline_stale | the recorded online check of acme/tool@1.2.0 is not trustworthy"},
  };
  for (const Case& c : cases) {
    const std::time_t t = system_clock::to_time_t(c.recorded);
    std::tm tm{};
    // The format ends in a literal Z, so the fields must be UTC; local time would shift the age by
    // the zone offset.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    Record(buf);
    auto r = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Fails("source.offline"), kNow, true);
    if (c.detail.empty()) {
      ASSERT_TRUE(r.ok()) << buf << ": " << r.error().Message();
      // An accepted record reports its own time, not that of the run.
      EXPECT_EQ(r->CheckedAt, buf);
    } else {
      ASSERT_FALSE(r.ok()) << buf;
      EXPECT_EQ(Detail(r.error()), c.detail);
    }
  }
  Record("yesterday");
  auto bad = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Fails("source.offline"), kNow, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Detail(bad.error()), "exec.offline_stale | the recorded online check of acme/tool@1.2.0 is not trustworthy");
  // An offset time is read too.
  Record("2026-01-02T05:00:00+02:00");
  // 05:00 at +02:00 is 03:00 UTC, exactly kNow. Were the offset ignored, the record would lie two
  // hours ahead and be refused.
  EXPECT_TRUE(CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Fails("source.offline"), kNow, true).ok());
}

TEST_F(ReleaseStateTest, ARecordOfAnotherReleaseIsNotUsed) {
  // The name fits kRelease but the identity inside does not, and at one hour old the record is
  // fresh enough. So the refusal comes from comparing the content.
  Record("2026-01-02T02:00:00Z", {"vendra", "acme/other", "1.2.0", "vendra.example"});
  auto r = CheckStates(ctx_, home_.path(), {kRelease}, kDigest, Fails("source.offline"), kNow, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "exec.offline_stale");
  EXPECT_NE(r.error().Causes().size(), 0u);
  bool named = false;
  // The mismatch sits among the causes beneath the general stale refusal, so the walk has to look
  // for it; named keeps a hit once found.
  errors::Walk(r.error(), [&](const zv::Error& e) {
    named = named || e.Message() == "the release state record names another release";
    return named;
  });
  EXPECT_TRUE(named);
}

TEST_F(ReleaseStateTest, OriginsMergeToTheWeakestAnswer) {
  const Origin second{"vendra", "acme/tool", "1.2.0", "mirror.example"};
  fs::create_directories(Dir());
  zv::testing::WriteFile(Dir() + "/" + ReleaseStateName(second, kDigest),
                         fmt::format(R"({{"schema": "zolvane.skill-exec-release-state/v1", "identity": "acme/tool", "version": "1.2.0", "host": "mirror.example", "digest": "{}", "checkedAt": "2026-01-01T00:00:00Z", "declaredScripts": ["b.sh", "c.sh"]}})",
                                     kDigest));
  // The first host answers now, while the mirror is offline and falls back to the record planted
  // above.
  StateCheck check = [](const ctx::Context&, const std::string&, const Origin& o) -> zv::Result<StateAnswer> {
    if (o.Host == "mirror.example") return skillsource::Errorf("source.offline", "down");
    return StateAnswer{false, false, false, {"a.sh", "b.sh"}};
  };
  auto r = CheckStates(ctx_, home_.path(), {kRelease, second, second}, kDigest, check, kNow, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // One offline origin makes the whole result offline, and the oldest check time wins over kNow.
  // The script lists are intersected: a.sh, b.sh and b.sh, c.sh leave b.sh. Listing the mirror
  // twice still gives one warning.
  EXPECT_TRUE(r->Remote);
  EXPECT_FALSE(r->Online);
  EXPECT_EQ(r->CheckedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(*r->DeclaredScripts, std::vector<std::string>{"b.sh"});
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"exec.offline_stale"});
}

}  // namespace
}  // namespace zv::execbroker
