/*
 * Checks how a sandbox's lease states are kept on disk, one JSON file per lease id in a private
 * folder. States built by the fixture are saved, read back, damaged on purpose and swept. The
 * first two tests cover the exact text and permissions of a saved file and the errors for bad
 * content or bad ids. The last builds a folder of mixed entries and checks which ones the sweep
 * removes. Lease deadlines there are computed from the real clock, because file ages are real too.
 */
#include "secrets/secretsync/leasestate.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvv1lease/lease.h"
#include "secrets/secretsync/leasestate_fixture.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

namespace zl = zvv1lease;
using namespace leasefixture;
using Clock = std::chrono::system_clock;

// Keeps just the nine permission bits. If stat fails, the zeroed struct gives 0, which matches
// none of the expected modes.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// read. It does not create the folder.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Sets both access and modification time back by the given span, split into whole seconds and the
// remaining microseconds as utimes wants them.
void age(const std::string& path, std::chrono::seconds by) {
  const auto t = Clock::now() - by;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = us / 1'000'000;
  tv[0].tv_usec = tv[1].tv_usec = us % 1'000'000;
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class LeaseStateTest : public ::testing::Test {
 protected:
  // Not created by the fixture: the first save has to make it, with mode 0700.
  std::string dir() const { return home_.home() + "/leases"; }
  zv::testing::ScopedHome home_;
};

TEST_F(LeaseStateTest, SavesACompactPrivateFileAndReadsItBack) {
  const std::string id = leaseID(3);
  const zl::LeaseRequest req = requestFor(id);
  // SaveLeaseState returns an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(SaveLeaseState(dir(), stateFor(id, req)));
  const std::string path = dir() + "/" + id + ".json";
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Anchored at position 0, so this also fixes the order of the first three fields.
  EXPECT_EQ(text.rfind(R"({"v":1,"lease_id":")" + id + R"(","vault_id":")", 0), 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("request":)" + zvv1::CJSONString(req.JSONValue()).value() + ","), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find("approvers"), std::string::npos);  // none pinned
  EXPECT_EQ(text.find("session"), std::string::npos);    // no token

  auto back = LoadLeaseState(dir(), id);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->V, 1);
  EXPECT_EQ(back->Vars, std::vector<std::string>{"API_KEY"});
  auto keys = back->Keys();
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->first, std::string(32, '\x12'));
  EXPECT_EQ(back->Wire()->LeaseID, id);
  // The deadline is the request's expiry plus its lifetime: TTLS is 600, so 600'000 ms are added
  // to kExpires. A grant given at the last moment can still run its full time.
  EXPECT_EQ(*back->Deadline(), Clock::time_point(std::chrono::milliseconds(kExpires + 600'000)));

  LeaseState pinned = stateFor(id);
  pinned.Approvers = {leaseID(9)};
  // Saving again under the same id replaces the earlier state.
  ASSERT_FALSE(SaveLeaseState(dir(), pinned));
  EXPECT_EQ(LoadLeaseState(dir(), id)->Approvers, std::vector<std::string>{leaseID(9)});
}

TEST_F(LeaseStateTest, DamagedMissingAndForeignNames) {
  const std::string id = leaseID(4);
  ASSERT_FALSE(SaveLeaseState(dir(), stateFor(id)));
  const std::string path = dir() + "/" + id + ".json";
  std::ifstream in(path);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Works on a copy of the good text. The searched text must be present, or std::string::replace
  // throws out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version 2", replaced(R"("v":1)", R"("v":2)")},
      {"another lease id", replaced(R"("lease_id":")" + id, R"("lease_id":")" + leaseID(5))},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) {
    write(path, c.text);
    auto got = LoadLeaseState(dir(), id);
    EXPECT_EQ(got.ok() ? "<ok>" : got.error().Message(), "secretsync: the lease state is damaged") << c.name;
  }
  // Two extra base64 characters mean the secret no longer decodes to 32 bytes. Loading still
  // succeeds, and the damage shows when Keys() decodes it.
  write(path, replaced(R"("lease_secret":")", R"("lease_secret":"AA)"));
  EXPECT_EQ(LoadLeaseState(dir(), id)->Keys().error().Message(), "secretsync: the lease state is damaged");

  EXPECT_EQ(LoadLeaseState(dir(), leaseID(6)).error().Message(),
            "secretsync: no lease with that id was requested on this machine (or it was already used or expired)");
  EXPECT_EQ(LoadLeaseState(dir(), "../x").error().Message(), "secretsync: \"../x\" is not a lease id");
  // Deleting a state that isn't there is no error, while a name that is not a lease id is.
  EXPECT_FALSE(DeleteLeaseState(dir(), leaseID(6)));
  EXPECT_FALSE(DeleteLeaseState(dir(), id));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(DeleteLeaseState(dir(), "x"));
}

TEST_F(LeaseStateTest, SweepDeletesOnlyExpiredValidStatesAndOldDamagedOnes) {
  // Starts at -1 so that the 0 below proves the sweep sets the count even without a folder.
  int deleted = -1;
  EXPECT_FALSE(SweepLeaseStates(dir(), Clock::now(), deleted));
  EXPECT_EQ(deleted, 0);  // no folder yet

  // File times are real, so the sweep runs at the real time; "over" ended
  // a millisecond ago, "live" ends in a minute.
  const Clock::time_point now = Clock::now();
  const int64_t nowMS = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  struct Entry {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool gone;
  };
  const std::string over = leaseID(10), live = leaseID(11), fresh = leaseID(12), old = leaseID(13);
  const std::vector<Entry> entries = {
      {over + ".json",
       [&](const std::string&) {
         // Expiry at now - 600'001 plus the 600'000 ms lifetime gives a deadline of now - 1. The
         // file itself is new, so it goes because of its deadline and not its age.
         ASSERT_FALSE(SaveLeaseState(dir(), stateFor(over, requestFor(over, nowMS - 700'000, nowMS - 600'001))));
       },
       true},
      {live + ".json", [](const std::string&) {}, false},  // saved below
      {fresh + ".json", [](const std::string& p) { write(p, "{damaged"); }, false},
      {old + ".json",
       [](const std::string& p) {
         // The same damaged text as the fresh entry, which stays; age alone makes the difference.
         // A recent damaged file is left in place.
         write(p, "{damaged");
         age(p, std::chrono::hours(24 * 8));
       },
       true},
      {"x.json",
       [](const std::string& p) {
         // Far older than the damaged file that goes, yet kept, because "x" is not a lease id and
         // the sweep leaves foreign names alone.
         write(p, "{}");
         age(p, std::chrono::hours(24 * 30));
       },
       false},
      {".json", [](const std::string& p) { write(p, "{}"); }, false},
      {leaseID(14) + ".json", [](const std::string& p) { std::filesystem::create_directories(p); }, false},
      {leaseID(15), [](const std::string& p) { write(p, "{}"); }, false},
  };
  // Needed before the loop, since write() can't create the folder.
  std::filesystem::create_directories(dir());
  for (const Entry& en : entries) en.make(dir() + "/" + en.name);
  // Expiry at now - 539'999 plus 600'000 ms puts the deadline 60'001 ms ahead. The approval window
  // is long closed, so this shows that the sweep goes by the deadline and not by the request's
  // expiry.
  ASSERT_FALSE(SaveLeaseState(dir(), stateFor(live, requestFor(live, nowMS - 540'000, nowMS - 540'000 + 1))));
  ASSERT_FALSE(SweepLeaseStates(dir(), now, deleted));
  // The ended lease and the old damaged file.
  EXPECT_EQ(deleted, 2);
  for (const Entry& en : entries) {
    EXPECT_EQ(!std::filesystem::exists(dir() + "/" + en.name), en.gone) << en.name;
  }
}

}  // namespace
}  // namespace zv::secretsync
