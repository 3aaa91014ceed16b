// The integrity seal of the access-control state files as their readers
// see it: hand edits of the trust pins and of the fingerprint cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/statefile.h"
#include "secrets/secrets/trust.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;

// Two well-formed fingerprints, the prefix and 64 hex digits, that differ in each digit. Pinning
// the second over the first is therefore a real change.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

// A cache entry that maps another binary's identity to a granted
// fingerprint, written by hand, is never used.
TEST(FingerprintCache, AnEntryWrittenOutsideZvIsNotUsed) {
  // The home is replaced before the first hash, because HashExecutable writes the fingerprint
  // cache as a side effect and the test then forges that file.
  testing::ScopedHome home;
  TempDir tmp;
  std::string granted = tmp.Join("granted"), other = tmp.Join("other");
  testing::WriteFile(granted, std::string(4096, 'g'));
  auto granted_fp = HashExecutable(granted);
  ASSERT_TRUE(granted_fp.ok());
  json::Value cache = json::Decode(testing::ReadFile(FingerprintCachePath())).value();
  ASSERT_NE(cache.Get("integrity"), nullptr) << "zv seals the cache it writes";

  // One round leaves the old seal in place, which does not cover the added entry, and the other
  // removes the seal. Each round has its own target file, so the second cannot be answered by an
  // entry cached in the first.
  for (bool keep_seal : {true, false}) {
    std::string target = other + (keep_seal ? "-a" : "-b");
    testing::WriteFile(target, std::string(4096, keep_seal ? 'a' : 'b'));
    struct stat st {};
    // The identity is read after the target's last write. Touching the file later would change its
    // times, and the forged entry would then be missed for the wrong reason.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    json::Value forged = cache;
    json::Object e;
    e.Set("dev", static_cast<long long>(st.st_dev));
    e.Set("ino", static_cast<long long>(st.st_ino));
    e.Set("size", static_cast<long long>(st.st_size));
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The LL
    // factor keeps the product in 64 bits.
    e.Set("mtimeNs", static_cast<long long>(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec));
    e.Set("ctimeNs", static_cast<long long>(st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec));
    e.Set("fingerprint", *granted_fp);
    forged.as_object().Find("entries")->as_array().push_back(json::Value(std::move(e)));
    if (!keep_seal) forged.as_object().Erase("integrity");
    testing::WriteFile(FingerprintCachePath(), json::Compact(forged));
    auto got = HashExecutable(target);
    ASSERT_TRUE(got.ok());
    // The expected value is computed from the file's content, without the cache.
    EXPECT_EQ(*got, "sha256:" + digest::Sha256File(target).value()) << "seal kept: " << keep_seal;
    EXPECT_NE(*got, *granted_fp);
  }
}

// A path appended to a pin by hand makes the whole trust file refused.
TEST(TrustFile, APinEditedOutsideZvIsRefused) {
  TempDir tmp;
  std::string trust = tmp.Join("trust.json");
  auto al = AdapterAllowlist::Load(trust);
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("claude", {{"/opt/claude", kFpA, "1.0", {}}}));
  json::Value doc = json::Decode(testing::ReadFile(trust)).value();
  ASSERT_NE(doc.Get("integrity"), nullptr);
  // Only the list of paths changes; the pinned fingerprint and the seal stay as Pin wrote them.
  doc.as_object().Find("adapters")->as_object().Find("claude")->as_object().Find("paths")->as_array().push_back(
      json::Value("/tmp/evil/claude"));
  std::string edited = EncodeStateFile(doc);
  testing::WriteFile(trust, edited);
  auto again = AdapterAllowlist::Load(trust);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrStateTampered())) << again.error().Message();
  EXPECT_NE(again.error().Message().find(trust + " (the trusted agent binaries) was changed outside zv"),
            std::string::npos)
      << again.error().Message();
  // The allowlist al was loaded before the edit, so Pin can notice it only by looking at the file
  // again before it writes.
  EXPECT_TRUE(errors::Is(al->Pin("claude", {{"/opt/claude", kFpB, "1.1", {}}}), ErrStateTampered()))
      << "a writer refuses it too";
  // Neither refusal repairs or replaces the file, so the edit remains there to be examined.
  EXPECT_EQ(testing::ReadFile(trust), edited);
}

}  // namespace
}  // namespace zv::secrets
