/*
 * Tests how VendraReleasesCheck turns a list of installed releases into a status, evidence lines
 * and counts. The list comes from an injected callback, so no test needs real locks or a release
 * service.
 */
#include "kits/doctorchecks/vendrareleases.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace zv::doctorchecks {
namespace {

using skilltransition::InstalledVendraRelease;

// The callback returns the same list, or the same error, on each call. When offline_seen is given,
// it receives the flag that the check passed on, which may differ from the one set on it.
doctor::CheckResult RunVendra(Result<std::vector<InstalledVendraRelease>> list, bool offline,
                              bool* offline_seen = nullptr) {
  VendraReleasesCheck c;
  c.Offline = offline;
  c.List = [list, offline_seen](const ctx::Context&, bool off) {
    if (offline_seen) *offline_seen = off;
    return list;
  };
  doctor::CheckResult r;
  // A failed listing must also end here without an error; it shows up as a warn result instead.
  EXPECT_FALSE(c.Run(ctx::Context::Background(), r));
  EXPECT_EQ(r.Name, "vendra_installed_releases");
  return r;
}

TEST(VendraReleasesCheck, OfflineListsEveryReleaseAndStaysOK) {
  std::vector<InstalledVendraRelease> rels;
  for (const char* id : {"acme/lint", "acme/fmt", "acme/test"})
    rels.push_back({"global", id, "1.0.0", "sha256:x", "unchecked", "offline"});
  bool seen = false;
  doctor::CheckResult r = RunVendra(rels, true, &seen);
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.Status, "ok");
  // Unchecked releases are all listed, in the order given, one per line. Being unchecked does not
  // lower the status.
  EXPECT_EQ(r.Evidence,
            "acme/lint@1.0.0 (global): unchecked offline\nacme/fmt@1.0.0 (global): unchecked "
            "offline\nacme/test@1.0.0 (global): unchecked offline");
  EXPECT_EQ(json::Encode(r.Details.at("counts")), R"({"unchecked":3})");
  EXPECT_EQ(r.Details.at("releases").as_array().size(), 3u);
}

TEST(VendraReleasesCheck, YankedOrUnreadableLockWarns) {
  std::vector<InstalledVendraRelease> rels = {
      {"global", "acme/lint", "1.0.0", "d1", "ok", ""},
      {"project", "acme/fmt", "2.1.0", "d2", "yanked", "a new install refuses it"},
      {"global", "acme/test", "1.0.0", "d3", "ok", ""},
  };
  doctor::CheckResult r = RunVendra(rels, false);
  EXPECT_EQ(r.Status, "warn");
  // Only the yanked release appears in the evidence, while the counts still include the two that
  // are ok.
  EXPECT_EQ(r.Evidence, "acme/fmt@2.1.0 (project): yanked a new install refuses it");
  EXPECT_EQ(json::Encode(r.Details.at("counts")), R"({"ok":2,"yanked":1})");

  // An error entry with no id is reported by its scope, here as the project lock, instead of as
  // id@version.
  r = RunVendra(std::vector<InstalledVendraRelease>{{"project", "", "", "", "error", "lock unreadable"}}, false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "project lock: error lock unreadable");
}

TEST(VendraReleasesCheck, NoneInstalledOrListingFails) {
  doctor::CheckResult r = RunVendra(std::vector<InstalledVendraRelease>{}, false);
  EXPECT_EQ(r.Status, "skip");
  EXPECT_EQ(r.Evidence, "no Vendra skills are installed");
  // An empty list skips, but a listing that fails warns and shows the error's message as evidence.
  r = RunVendra(Error::New("cannot resolve the home"), false);
  EXPECT_EQ(r.Status, "warn");
  EXPECT_EQ(r.Evidence, "cannot resolve the home");
}

}  // namespace
}  // namespace zv::doctorchecks
