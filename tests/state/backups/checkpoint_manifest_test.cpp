/*
 * Checks how a checkpoint manifest is encoded, digested and authenticated, and how the rollback
 * source is chosen from manifests on disk. Most tests start from Sample, change a member and
 * compare the result with the unchanged one. The canonical form feeds the metadata digest, the
 * digest is stored in the manifest, and the MAC is then computed from that stored value together
 * with the file digests, so the order of these steps matters. The executable hash hook is shared
 * state and is put back at the end of its test.
 */
#include "state/backups/checkpoint_manifest.h"

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "state/backups/checkpoint_key.h"
#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// Builds a small manifest with one root, one file and one symlink. MetadataSHA256, MAC, Secrets,
// Label and Extensions stay unset, so a test that needs them fills them in itself. The archive
// digest of 64 'b' characters reappears in the expected MAC input.
CheckpointManifest Sample() {
  CheckpointManifest m;
  m.Format = "zolvane.checkpoint";
  m.FormatVersion = 1;
  m.ID = "20260101T000000Z-0000000a";
  m.CreatedAt = *timefmt::ParseRFC3339("2026-01-01T00:00:00.5Z");
  m.Purpose = "manual";
  m.Scope = "lean";
  m.Platform = {"linux", "amd64"};
  m.Provenance = {"zv", "3.1.0", "", "", "/h"};
  m.Roots.push_back(
      {"zolvane-home", "zolvane-home", "", "/h", "", "exact", {"backups"}, {}, {"auth"}});
  m.Entries.push_back(
      {"zolvane-home", "a.txt", "file", std::string(64, 'a'), 1, 0644, "", false, 0, 0});
  m.Entries.push_back({"zolvane-home", "l", "symlink", "", 0, 0777, "a.txt", false, 0, 0});
  m.Restoration.GOOS = "linux";
  m.Restoration.GOARCH = "amd64";
  m.Stats = {1, 1, 1, 0, 0, 17};
  m.Archive = CheckpointArchiveInfo{"archive.tar.zst", "zstd", std::string(64, 'b'), 99};
  return m;
}

CheckpointKey Key(unsigned char fill) {
  CheckpointKey k;
  k.fill(fill);
  return k;
}

TEST(CheckpointManifestEncoding, CanonicalFormLeavesOutEmptyOptionalMembers) {
  CheckpointManifest m = Sample();
  // Mixes the characters that need special care: HTML signs, a control byte, a quote and 0xff,
  // which is not valid UTF-8.
  m.Label = "a<b>&\x01\"\xff";
  auto canon = CanonicalCheckpointManifest(m);
  ASSERT_TRUE(canon.ok());
  // rfind with position 0 returns 0 only if the text starts with the argument, so this is a prefix
  // test that also fixes the member order.
  EXPECT_EQ(canon->rfind(
                "{\"format\":\"zolvane.checkpoint\",\"format_version\":1,\"id\":\"20260101T000000Z-"
                "0000000a\",\"created_at\":\"2026-01-01T00:00:00.5Z\",\"label\":"
                "\"a\\u003cb\\u003e\\u0026",
                0),
            0u);
  // The invalid byte 0xff comes out as the replacement character U+FFFD, while the control byte
  // and the quote are escaped.
  EXPECT_NE(canon->find("\\u0001\\\"\\ufffd\""), std::string::npos);
  // No skipped, secrets, protected, extensions or mac: they are empty.
  for (const char* absent : {"\"skipped\"", "\"secrets\"", "\"protected\"", "\"extensions\"",
                             "\"mac\"", "\"runtime\"", "\"widened\"", "\"target_version\""})
    EXPECT_EQ(canon->find(absent), std::string::npos) << absent;
  // Unlike the optional members above, the seal is written even when it is empty.
  EXPECT_NE(canon->find("\"metadata_sha256\":\"\""), std::string::npos);
  // Modes are written in decimal: 0777 is 511. The symlink has no "sha256" member because its
  // digest is empty, but its size of 0 is kept.
  EXPECT_NE(canon->find("{\"root\":\"zolvane-home\",\"rel\":\"l\",\"type\":\"symlink\",\"size\":0,"
                        "\"mode\":511,\"target\":\"a.txt\"}"),
            std::string::npos);

  // The file is the same document indented, and reads back to the same.
  // (Invalid UTF-8 does not survive a decode, so names are checked for it
  // before they reach a manifest.)
  m.Label = "a<b>&\x01\"\u00e9\u2028";
  // An accented letter stays as raw UTF-8, while the line separator U+2028 is escaped even though
  // it is valid text.
  canon = CanonicalCheckpointManifest(m);
  EXPECT_NE(canon->find("\\u0001\\\"\u00e9\\u2028\""), std::string::npos);
  auto file = EncodeCheckpointManifest(m);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->rfind("{\n  \"format\": \"zolvane.checkpoint\",\n  \"format_version\": 1,\n", 0),
            0u);
  EXPECT_EQ(file->back(), '\n');
  auto back = DecodeCheckpointManifest(*file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing canonical forms covers the members that are encoded, without needing an equality
  // operator for the manifest.
  EXPECT_EQ(*CanonicalCheckpointManifest(*back), *canon);
}

TEST(CheckpointManifestEncoding, ExtensionsAreKeptAndSortedForTheDigest) {
  CheckpointManifest m = Sample();
  m.Extensions = *json::Decode("{\"z\":1,\"a\":{\"y\":true,\"b\":[1, 2]}}");
  auto canon = CanonicalCheckpointManifest(m);
  ASSERT_TRUE(canon.ok());
  // Object keys are sorted at both levels, a before z and b before y. The array keeps its order
  // and loses the space after its comma.
  EXPECT_NE(canon->find("\"extensions\":{\"a\":{\"b\":[1,2],\"y\":true},\"z\":1}"),
            std::string::npos);
  // The same extensions in another order give the same digest.
  CheckpointManifest other = m;
  other.Extensions = *json::Decode("{\"a\":{\"b\":[1,2],\"y\":true},\"z\":1}");
  EXPECT_EQ(*MetadataDigest(m), *MetadataDigest(other));
  auto back = DecodeCheckpointManifest(*EncodeCheckpointManifest(m));
  ASSERT_TRUE(back.ok());
  // The digest survives a trip through the indented file, so the layout of the file on disk does
  // not affect it.
  EXPECT_EQ(*MetadataDigest(*back), *MetadataDigest(m));
}

TEST(CheckpointManifestEncoding, DigestCoversMetadataButNotLateMembers) {
  const CheckpointManifest base = Sample();
  const std::string digest = *MetadataDigest(base);
  ASSERT_EQ(digest.size(), 64u);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(CheckpointManifest&);
    bool changes;
  };
  // False marks members that may change without touching the digest. The seal holds the digest
  // itself and the MAC is computed from the seal, so covering either would make the digest depend
  // on its own result. The archive and secrets digests are bound by the MAC instead. Of the stats,
  // the duration is left out while a counter such as Files is covered.
  const Case cases[] = {
      {"archive", [](CheckpointManifest& m) { m.Archive->SHA256 = std::string(64, 'c'); }, false},
      {"secrets",
       [](CheckpointManifest& m) {
         m.Secrets = CheckpointSecrets{
             "secrets.bin", "owner-file", "aes-256-gcm-stream", std::string(64, 'd'), 5, 1};
       },
       false},
      {"duration", [](CheckpointManifest& m) { m.Stats.DurationMS = 99999; }, false},
      {"mac", [](CheckpointManifest& m) { m.MAC = std::string(64, 'e'); }, false},
      {"seal", [](CheckpointManifest& m) { m.MetadataSHA256 = std::string(64, 'f'); }, false},
      {"entry size", [](CheckpointManifest& m) { m.Entries[0].Size = 2; }, true},
      {"entry secret", [](CheckpointManifest& m) { m.Entries[0].Secret = true; }, true},
      {"root", [](CheckpointManifest& m) { m.Roots[0].Abs = "/other"; }, true},
      {"skipped",
       [](CheckpointManifest& m) {
         m.Skipped.push_back({"zolvane-home", ".", "root-absent"});
       },
       true},
      {"restoration", [](CheckpointManifest& m) { m.Restoration.Layout = "ssot"; }, true},
      {"extension", [](CheckpointManifest& m) { m.Extensions = *json::Decode("{\"x\":1}"); }, true},
      {"label", [](CheckpointManifest& m) { m.Label = "x"; }, true},
      {"counter", [](CheckpointManifest& m) { m.Stats.Files = 7; }, true},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy each time, so the changes do not add up across cases.
    CheckpointManifest m = base;
    c.change(m);
    EXPECT_EQ(*MetadataDigest(m) != digest, c.changes) << c.name;
  }
}

TEST(CheckpointManifestEncoding, MacBindsTheFileDigestsAndTheKey) {
  CheckpointManifest m = Sample();
  // The seal must be set before the MAC is computed, because MacInput reads the stored value.
  m.MetadataSHA256 = *MetadataDigest(m);
  const std::string mac = ComputeCheckpointMAC(Key(1), m);
  ASSERT_EQ(mac.size(), 64u);
  // The input is the domain label, the id, the seal and the archive digest, each ended by a line
  // feed. With no secrets in the manifest, nothing follows the archive digest.
  EXPECT_EQ(MacInput(m), std::string(kMACDomainLabel) + "\n" + m.ID + "\n" + m.MetadataSHA256 +
                             "\n" + std::string(64, 'b') + "\n");
  EXPECT_EQ(ComputeCheckpointMAC(Key(1), m), mac);
  EXPECT_NE(ComputeCheckpointMAC(Key(2), m), mac);

  CheckpointManifest archive = m;
  archive.Archive->SHA256 = std::string(64, 'c');
  // The seal stays the same when the archive digest changes, so the different MAC below comes from
  // the archive digest in its input.
  EXPECT_EQ(*MetadataDigest(archive), m.MetadataSHA256);
  EXPECT_NE(ComputeCheckpointMAC(Key(1), archive), mac);

  CheckpointManifest secrets = m;
  secrets.Secrets = CheckpointSecrets{
      "secrets.bin", "owner-file", "aes-256-gcm-stream", std::string(64, 'd'), 5, 1};
  EXPECT_NE(ComputeCheckpointMAC(Key(1), secrets), mac);

  EXPECT_TRUE(ConstantTimeEqual(mac, mac));
  // Inputs of different length, here 64 and 63 characters, compare as unequal.
  EXPECT_FALSE(ConstantTimeEqual(mac, mac.substr(1)));
  std::string flipped = mac;
  // Picks a replacement that is sure to differ from the last digit, whatever the MAC happens to
  // be.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(ConstantTimeEqual(mac, flipped));
}

TEST(CheckpointManifestEncoding, RestorationPinsVersionsAndInstallCommands) {
  // A fixed hash in place of the real executable's makes the expected artifact digest known in
  // advance.
  auto prev = SwapExecutableHash([] { return std::string(64, '9'); });
  // The leading "v" is dropped, so the state version "v2.9.1" and the running version "2.9.1"
  // count as equal. That match is what lets the running program's hash be recorded as the artifact
  // digest.
  CheckpointRestoration r = NewCheckpointRestoration("v2.9.1", "2.9.1", "1.4.0");
  EXPECT_EQ(r.CLIVersion, "2.9.1");
  EXPECT_EQ(r.DesktopVersion, "1.4.0");
  EXPECT_EQ(r.GOOS, std::string(CheckpointGOOS()));
  EXPECT_NE(r.InstallCommand.find("ZV_VERSION=2.9.1"), std::string::npos) << r.InstallCommand;
  EXPECT_NE(r.ReleaseManifestURL.find("/binaries/2.9.1/binary-update.json"), std::string::npos);
  EXPECT_EQ(r.CLIArtifactSHA256, std::string(64, '9'));
  // Another running version leaves the artifact digest empty.
  EXPECT_EQ(NewCheckpointRestoration("2.9.1", "3.0.0", "").CLIArtifactSHA256, "");
  // No state version: nothing is pinned.
  CheckpointRestoration bare = NewCheckpointRestoration("  ", "3.0.0", "");
  EXPECT_EQ(bare.InstallCommand, "");
  // Spaces and the leading "v" are both stripped: " v2.1.0 " is pinned as 2.1.0.
  EXPECT_EQ(InstallerCommand("windows", " v2.1.0 ").rfind("$env:ZV_VERSION = \"2.1.0\"; irm ", 0),
            0u);

  CheckpointManifest m = Sample();
  m.Restoration = NewCheckpointRestoration("3.1.0", "3.1.0", "");
  m.Restoration.Layout = "ssot";
  // The layout decides the rollback target, not the recorded version. Here the record says 3.1.0,
  // yet "ssot" gives no version at all and "legacy" below gives 2.19.0, without the artifact
  // digest recorded for 3.1.0.
  CheckpointRestoration rb = RollbackRestoration(m);
  EXPECT_EQ(rb.CLIVersion, "");
  EXPECT_EQ(rb.InstallCommand, "");
  m.Restoration.Layout = "legacy";
  rb = RollbackRestoration(m);
  EXPECT_EQ(rb.CLIVersion, "2.19.0");
  EXPECT_EQ(rb.CLIArtifactSHA256, "");
  SwapExecutableHash(prev);
}

TEST(CheckpointManifestEncoding, ReceiptSummarisesTheManifest) {
  CheckpointManifest m = Sample();
  m.Roots[0].Widened = {"logs"};
  m.Skipped.push_back({"rt-codex", ".", "root-absent"});
  json::Value r = Receipt(m, "/h/backups/checkpoints/" + m.ID, {"w1"});
  EXPECT_EQ(r.GetString("archive_path"), "/h/backups/checkpoints/" + m.ID + "/archive.tar.zst");
  // Excluded and widened names are relative to their root, so "backups" under "/h" is reported as
  // "/h/backups".
  EXPECT_EQ(json::Compact(*r.Get("excluded_paths")), "[\"/h/backups\"]");
  EXPECT_EQ(json::Compact(*r.Get("widened_paths")), "[\"/h/logs\"]");
  // Skipped paths are reported as a count, not as a list like the two members above.
  EXPECT_EQ(json::Compact(*r.Get("skipped_paths")), "1");
  EXPECT_EQ(json::Compact(*r.Get("protected")), "false");
  EXPECT_EQ(r.GetString("verify_command"), "zv backups verify " + m.ID);
  EXPECT_EQ(r.GetString("rollback_command"), "zv rollback --to v2 --checkpoint " + m.ID);
  EXPECT_EQ(json::Compact(*r.Get("warnings")), "[\"w1\"]");
  // Get returns null for an absent member, so the receipt leaves this one out when the manifest
  // has no secrets.
  EXPECT_EQ(r.Get("secrets_protection"), nullptr);
}

TEST(CheckpointRollbackSource, NewerNonLegacyStateRefusesTheOlderSource) {
  Home home;
  // Writes just a manifest into the checkpoint's folder, with no archive or key, which is enough
  // for the source search. A failed ASSERT in here leaves the lambda but not the test.
  auto put = [&](const std::string& id, const std::string& purpose, const std::string& created,
                 const std::string& layout, const std::string& version) {
    CheckpointManifest m = Sample();
    m.ID = id;
    m.Purpose = purpose;
    m.CreatedAt = *timefmt::ParseRFC3339(created);
    m.Restoration.Layout = layout;
    m.Restoration.CLIVersion = version;
    std::string dir = home.backups() + "/checkpoints/" + id;
    ASSERT_FALSE(fsutil::MkdirAll(dir, 0700));
    ASSERT_FALSE(WriteCheckpointManifestFile(dir, m));
  };
  auto code_of = [](const Error& e) {
    const CheckpointError* ce = AsCheckpointError(e);
    return ce ? ce->Code : std::string();
  };
  auto none = LatestPreUpgradeCheckpoint();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(code_of(none.error()), "checkpoint.not_found");
  EXPECT_EQ(none.error().Message(),
            "backups: snapshot not found: no pre-upgrade checkpoint of a legacy (v2) state");

  const std::string legacy = "20260101T000000Z-0000000a",
                    undetermined = "20260102T000000Z-0000000b",
                    manual = "20260103T000000Z-0000000c", ssot = "20260104T000000Z-0000000d";
  // No layout is recorded, but the version v2.9.1 is enough to make this a legacy state.
  put(legacy, "pre-upgrade", "2026-01-01T00:00:00Z", "", "v2.9.1");
  // With neither layout nor version the state cannot be determined. Although newer, this
  // checkpoint is not chosen and does not block the older one.
  put(undetermined, "pre-upgrade", "2026-01-02T00:00:00Z", "", "");
  // Newer still and of legacy layout, but its purpose is not pre-upgrade, so it is passed over.
  put(manual, "manual", "2026-01-03T00:00:00Z", "legacy", "");
  auto source = LatestPreUpgradeCheckpoint();
  ASSERT_TRUE(source.ok()) << source.error().Message();
  EXPECT_EQ(source->ID, legacy);

  // A pre-upgrade checkpoint known to be non-legacy and newer than the legacy one turns the
  // earlier success into a refusal.
  put(ssot, "pre-upgrade", "2026-01-04T10:20:30Z", "ssot", "3.1.0");
  auto refused = LatestPreUpgradeCheckpoint();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(code_of(refused.error()), "rollback.source_not_v2");
  // The message names both checkpoints and cuts the capture time to minutes: 10:20:30 is shown as
  // 10:20.
  EXPECT_EQ(refused.error().Message(),
            "backups: newer pre-upgrade checkpoint(s) captured a non-legacy state: " + ssot +
                " (layout ssot, captured 2026-01-04 10:20 UTC); the newest legacy (v2) "
                "checkpoint " +
                legacy + " is older");
  EXPECT_EQ(AsCheckpointError(refused.error())->Remediation.size(), 2u);
}

TEST(CheckpointManifestEncoding, ManifestFileIsPrivate) {
  Home home;
  CheckpointManifest m = Sample();
  std::string dir = home.path() + "/stage";
  ASSERT_FALSE(fsutil::MkdirAll(dir, 0700));
  ASSERT_FALSE(WriteCheckpointManifestFile(dir, m));
  EXPECT_EQ(ModeOf(dir + "/checkpoint.json"), 0600u);
  // The file holds exactly the encoder's output, so the indented form checked above is what lands
  // on disk.
  EXPECT_EQ(ReadFile(dir + "/checkpoint.json"), *EncodeCheckpointManifest(m));
}

}  // namespace
}  // namespace zv::backups
