/*
 * Runs updates against a local release host, from resolving a release to replacing the executable
 * on disk. A client reads the signed channel pointer, then the manifest it names; Check turns that
 * into a status, and Apply also fetches the artifact and replaces the target or stages it for a
 * helper. CompletePending finishes a staged update from disk. The tests share a Fixture that
 * isolates home, temporary directory and target, and they judge results by bytes on disk,
 * directory listings and the number of requests the host saw.
 */
#include "state/binaryupdate/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "platform/fsutil/file.h"
#include "state/binaryupdate/check.h"
#include "state/binaryupdate/client.h"
#include "state/binaryupdate/pending.h"
#include "support/dirlist.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// Static, so the returned reference stays valid for calls that keep it.
const ctx::Context& Ctx() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// An empty manager means that no package manager owns the file. Using this in place of real
// detection keeps the machine's own setup from deciding the outcome.
InstallManagerDetector Unmanaged() {
  return [](const ctx::Context&, const std::string&) { return Result<InstallManager>(InstallManager{}); };
}

// A home, a release host and a copy of an executable named zv to update.
struct Fixture {
  ScopedHome home;
  ReleaseStandin host;
  TempDir bin;
  // Built from bin, which therefore has to stay declared above it.
  std::string target = bin.Join("zv");
  ScopedEnv env;
  TempDir tmp;
  Fixture() {
    zv::testing::WriteFile(target, "#!/bin/sh\necho zv 1.0.0\n");
    ::chmod(target.c_str(), 0755);
    // Temporary files land in a directory of the fixture's own, so a test can list it to see what
    // an update left behind.
    env.Set("TMPDIR", tmp.path());
    // A value exported on the machine running the tests would otherwise switch the updater off
    // here.
    env.Unset("ZV_UPDATER_DISABLED");
  }
  // Returns a new record per call, so a test can change one field without affecting its other
  // runs. Version 1.0.0 lies below the published 1.1.0, which makes an update due.
  ApplyOptions Options() const {
    ApplyOptions o;
    o.CurrentVersion = "1.0.0";
    o.Channel = "stable";
    o.ZolvaneHome = home.zolvane_home();
    o.ExecutablePath = target;
    o.ManagerDetector = Unmanaged();
    return o;
  }
};

// Differs from the fixture's program in one digit, so comparing the whole content tells old from
// new.
const std::string kNewProgram = "#!/bin/sh\necho zv 1.1.0\n";

// A channel is resolved in two steps: the pointer names a manifest together with its digest, and
// the manifest carries its own signature. The test breaks one link at a time.
TEST(ReleaseClient, ResolvesThroughThePointerAndChecksItsPins) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  Client c = NewClient("");
  c.CurrentVersion = "1.0.0";
  auto m = c.Resolve(Ctx(), "stable", "");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Version, "1.1.0");

  // The manifest re-indented after the pointer was made: its signature
  // still holds, the pointer's digest does not.
  const std::string mpath = "/binaries/1.1.0/binary-update.json";
  f.host.Put(mpath, json::Indented(json::Decode(f.host.Get(mpath)).value()));
  auto moved = c.Resolve(Ctx(), "stable", "");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "invalid binary update manifest: immutable manifest digest mismatch");
  // A pinned version reads the manifest itself, without the pointer.
  EXPECT_TRUE(c.Resolve(Ctx(), "stable", "v1.1.0").ok());

  // A pointer of another channel is refused before its manifest is read.
  const size_t before = f.host.RequestCount();
  // The stable pointer is served unchanged under the beta path, so its signature still holds and
  // its own channel member is what gives it away.
  f.host.Put("/channels/beta/binary-update.json", f.host.Get("/channels/stable/binary-update.json"));
  auto other = c.Resolve(Ctx(), "beta", "");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("channel pointer \"stable\" does not match requested channel \"beta\""),
            std::string::npos);
  // The one additional request is for the pointer; a second would be the manifest.
  EXPECT_EQ(f.host.RequestCount(), before + 1);
}

// Falling back offline is meant for a host that cannot be reached. A host that answers, even with
// 404, or a document that fails its signature has to surface as an error instead.
TEST(ReleaseClient, OfflineFallbackByFailure) {
  Fixture f;
  Client c = NewClient("");
  c.CurrentVersion = "1.0.0";
  auto missing = c.Resolve(Ctx(), "stable", "");
  ASSERT_FALSE(missing.ok());
  // The typed error is taken out of the general one, so the status and the resource can be checked
  // without parsing text.
  const ReleaseError* re = errors::As<ReleaseError>(missing.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->StatusCode, 404);
  EXPECT_EQ(re->Resource, "channel pointer");
  EXPECT_FALSE(AllowsOfflineFallback(missing.error()));

  // A host that does not answer at all.
  Client gone = NewClient("http://127.0.0.1:1");
  auto refused = gone.Resolve(Ctx(), "stable", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(AllowsOfflineFallback(refused.error())) << refused.error().Message();

  // A document signed by a key zv does not trust is never a network failure.
  f.host.Publish("1.1.0", "stable", kNewProgram);
  // The id is the one the host signs with, but the key bytes differ. The lookup therefore succeeds
  // and the failure comes from the verification itself.
  c.Keys = {{"test-2027-01", std::string(32, 'k')}};
  auto forged = c.Resolve(Ctx(), "stable", "");
  ASSERT_FALSE(forged.ok());
  EXPECT_TRUE(errors::Is(forged.error(), ErrSignatureVerification()));
  EXPECT_FALSE(AllowsOfflineFallback(forged.error()));
  // Plain http to a host that is not loopback is never fetched.
  Client remote = NewClient("http://releases.example");
  auto plain = remote.Resolve(Ctx(), "stable", "");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().Message().find("https"), std::string::npos) << plain.error().Message();
}

// One options record is changed step by step, so a field that would disturb a later step is set
// back first.
TEST(UpdateCheck, StatusByRelease) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  CheckOptions o;
  o.Channel = "stable";
  o.CurrentVersion = "1.0.0";
  CheckResult newer = Check(Ctx(), o);
  EXPECT_EQ(newer.Status, "update-available");
  EXPECT_TRUE(newer.Available);
  EXPECT_TRUE(newer.CanApply);
  EXPECT_EQ(newer.LatestVersion, "1.1.0");

  o.CurrentVersion = "1.1.0";
  CheckResult equal = Check(Ctx(), o);
  EXPECT_EQ(equal.Status, "current");
  EXPECT_FALSE(equal.Available);
  // The artifacts are listed even when there is nothing to update.
  EXPECT_EQ(equal.Artifacts.size(), 1u);

  o.CurrentVersion = "1.0.0";
  // The installed 1.2.0 is newer than the published 1.1.0, so nothing is offered although
  // CurrentVersion is older.
  o.InstalledCLIVersion = "1.2.0";
  EXPECT_EQ(Check(Ctx(), o).Status, "current");
  o.InstalledCLIVersion.clear();

  const size_t before = f.host.RequestCount();
  {
    // The inner scope removes the variable again before the checks that follow. The value 1
    // disables the updater and the word true does not.
    ScopedEnv off;
    off.Set("ZV_UPDATER_DISABLED", "1");
    EXPECT_EQ(Check(Ctx(), o).Status, "current");
    off.Set("ZV_UPDATER_DISABLED", "true");
    EXPECT_EQ(Check(Ctx(), o).Status, "update-available");
  }
  const size_t after_true = f.host.RequestCount();
  // A build without a release version is answered without asking the host.
  o.CurrentVersion = "dev";
  EXPECT_EQ(Check(Ctx(), o).Status, "current");
  EXPECT_EQ(f.host.RequestCount(), after_true);
  // A full check costs two requests, the pointer and the manifest, so a fetch by one of the quiet
  // runs would push the count higher.
  EXPECT_EQ(after_true, before + 2);  // only the "true" run fetched

  o.CurrentVersion = "1.0.0";
  // The published release has no gui artifact. The result names what is missing instead of
  // offering an incomplete update.
  o.RequiredKinds = {"gui"};
  CheckResult missing = Check(Ctx(), o);
  EXPECT_EQ(missing.Status, "unknown");
  EXPECT_EQ(missing.Reason, "missing_required_artifact");
  EXPECT_EQ(missing.MissingKinds, std::vector<std::string>{"gui"});
}

// The environment variable replaces the trusted key with one that did not sign the release. Check
// has no error return, so the failure arrives as status unknown with a reason and a detail text.
TEST(UpdateCheck, ForgedReleaseIsASignatureFailure) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  ScopedEnv key;
  key.Set("ZOLVANE_BINARY_UPDATE_PUBLIC_KEY", zv::testing::ReleaseKey().PublicBase64());
  CheckOptions o;
  o.Channel = "stable";
  o.CurrentVersion = "1.0.0";
  CheckResult r = Check(Ctx(), o);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.Reason, "release_signature_invalid");
  EXPECT_NE(r.Detail.find("channel pointer signed with key \"test-2027-01\" does not verify"),
            std::string::npos)
      << r.Detail;
}

// The update has to put a new file at the path and not write into the old one, because a running
// program or an open reader still uses the old bytes.
TEST(ApplyUpdate, ReplacesInPlaceWhileAReaderKeepsTheOldFile) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", zv::testing::TarGz({{"zv-1.1.0/bin/zv", kNewProgram}}),
                 "tar.gz", "zv.tar.gz");
  const std::string old_bytes = zv::testing::ReadFile(f.target);
  struct stat before {};
  ::stat(f.target.c_str(), &before);
  // Opened and partly read before the update, so the replacement happens while the reader is in
  // the middle of the file.
  int reader = ::open(f.target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char first[4];
  ASSERT_EQ(::read(reader, first, sizeof first), 4);

  auto r = Apply(Ctx(), f.Options());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(r->Status, "update-available");
  EXPECT_EQ(r->UpdatedPaths, std::vector<std::string>{f.target});
  EXPECT_EQ(zv::testing::ReadFile(f.target), kNewProgram);
  struct stat after {};
  ::stat(f.target.c_str(), &after);
  // The open reader keeps the old inode in use, so its number cannot be handed out again, and a
  // different number proves that the file is a new one.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0755u);

  // The reader that opened the old file reads it to the end, unchanged.
  std::string rest(4096, '\0');
  // The buffer is far larger than the old script, so one read returns the rest. With the four
  // bytes read earlier, it has to add up to the old content.
  ssize_t n = ::read(reader, rest.data(), rest.size());
  ::close(reader);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(first, 4) + rest.substr(0, static_cast<size_t>(n)), old_bytes);
  // Only the executable, its lock file and nothing else beside it.
  EXPECT_EQ(zv::testing::ListNames(f.bin.path()), (std::vector<std::string>{"zv", "zv.zv-update.lock"}));

  ApplyOptions again = f.Options();
  again.CurrentVersion = "1.1.0";
  auto second = Apply(Ctx(), again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Status, "current");
  EXPECT_EQ(second->Message, "already current");
}

// Archive entries that are symlinks or that climb out through .. are not accepted as the program,
// so such an archive counts as holding no zv. The failures share one error class and leave the
// target's directory as it was.
TEST(ApplyUpdate, BadArtifactsLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    std::string artifact;
    const char* format;
    // Set when the bytes served differ from those published. The other cases are published with a
    // digest that fits them, so they pass that check and fail at extraction.
    bool flip;
    const char* message;
  } cases[] = {
      {"flipped byte", kNewProgram, "binary", true, "invalid binary update artifact: sha256 mismatch"},
      {"symlink entry", zv::testing::TarGz({{"zv", "", '2', 0777, "/bin/sh"}}), "tar.gz", false,
       "archive does not contain zv"},
      {"zip symlink entry", zv::testing::Zip({{"zv", "/bin/sh", 0120777}}), "zip", false,
       "archive does not contain zv"},
      {"zip entry climbing out", zv::testing::Zip({{"../zv", kNewProgram}}), "zip", false,
       "archive does not contain zv"},
      {"tar entry climbing out", zv::testing::TarGz({{"a/../../zv", kNewProgram}}), "tar.gz", false,
       "archive does not contain zv"},
  };
  for (const Case& c : cases) {
    // A new home, host and target per case, so nothing carries over from the one before.
    Fixture f;
    const std::string old_bytes = zv::testing::ReadFile(f.target);
    Manifest m = f.host.Publish("1.1.0", "stable", c.artifact, c.format, "zv.artifact");
    if (c.flip) {
      std::string served = c.artifact;
      // Flips the lowest bit of the fourth byte: in "#!/b" the b (0x62) becomes c (0x63). The
      // length stays the same, so the digest has to catch it.
      served[3] ^= 1;
      f.host.Put("/artifacts/1.1.0/zv.artifact", served);
    }
    auto r = Apply(Ctx(), f.Options());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidArtifact())) << c.name;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_EQ(zv::testing::ReadFile(f.target), old_bytes) << c.name;
    // The lock file that a successful update leaves beside the target is absent here.
    EXPECT_EQ(zv::testing::ListNames(f.bin.path()), std::vector<std::string>{"zv"}) << c.name;
  }
}

// A dry run does the whole download and verification, then removes its work: the temporary
// directory is empty, the home has no cache and no staging directory is reported.
TEST(ApplyUpdate, DryRunVerifiesAndLeavesNothing) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  ApplyOptions o = f.Options();
  o.DryRun = true;
  auto r = Apply(Ctx(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, "update-available");
  EXPECT_EQ(r->Message, "update verified; dry-run did not mutate disk");
  EXPECT_TRUE(r->StagingDir.empty());
  EXPECT_TRUE(zv::testing::ListNames(f.tmp.path()).empty());
  EXPECT_FALSE(fsutil::Lstat(f.home.zolvane_home() + "/cache").ok());
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.0.0\n");

  // A digest failure leaves nothing either.
  f.host.Put("/artifacts/1.1.0/zv", kNewProgram + "x");
  EXPECT_FALSE(Apply(Ctx(), o).ok());
  EXPECT_TRUE(zv::testing::ListNames(f.tmp.path()).empty());
}

// A refusal is an ordinary outcome, returned as a good result with a message for the user.
// Contradictory options, the last case, give an error.
TEST(ApplyUpdate, RefusalsAreResults) {
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  {
    ScopedEnv off;
    off.Set("ZV_UPDATER_DISABLED", "1");
    // Empty options still get the disabled message, so the switch is decided before the options
    // matter.
    ApplyOptions o;
    auto r = Apply(Ctx(), o);  // not even a home
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Message, "updater disabled");
  }
  ApplyOptions dev = f.Options();
  dev.CurrentVersion = "dev";
  EXPECT_EQ(Apply(Ctx(), dev)->Message, "builds without a release version do not self-update");

  ApplyOptions shown = f.Options();
  // ExpectedVersion is the release the user was shown. The channel now offers 1.1.0, so the update
  // stops and asks for a new check instead of installing something the user did not see.
  shown.ExpectedVersion = "v1.0.5";
  auto changed = Apply(Ctx(), shown);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Status, "unknown");
  EXPECT_EQ(changed->Message,
            "the release changed since the last check (v1.0.5 was shown, the stable channel now "
            "offers v1.1.0); check again");

  ApplyOptions managed = f.Options();
  // The message below is built from the second and third members, the display name and the command
  // to run.
  managed.ManagerDetector = [](const ctx::Context&, const std::string&) {
    return Result<InstallManager>(InstallManager{"homebrew", "Homebrew", "brew upgrade zv", "x"});
  };
  const size_t before = f.host.RequestCount();
  auto m = Apply(Ctx(), managed);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Status, "managed-install");
  EXPECT_EQ(m->Message, "This zv binary is managed by Homebrew; run `brew upgrade zv` instead.");
  // The manager is asked before the network, so a managed install costs no request.
  EXPECT_EQ(f.host.RequestCount(), before);

  // The two fields are refused together even when they name the same version.
  ApplyOptions both = f.Options();
  both.ExpectedVersion = "1.1.0";
  both.Version = "1.1.0";
  EXPECT_EQ(Apply(Ctx(), both).error().Message(),
            "binaryupdate: ExpectedVersion and Version are mutually exclusive");
}

// Completion works from disk alone: the document lists the artifacts with their digests, and the
// staged files are hashed again before the target is touched.
TEST(PendingUpdate, CompletesFromVerifiedStagedDownloads) {
  Fixture f;
  const std::string home = f.home.zolvane_home();
  // An empty path selects the default document, and finding none there is the normal case. A
  // document named explicitly has to exist.
  Result<CompletedUpdate> none = CompletePending(Ctx(), home, "/x/zv-gui", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->completed);
  EXPECT_EQ(CompletePending(Ctx(), home, "/x", home + "/updater/nope.json").error().Message(),
            "binaryupdate: pending update transaction is missing");

  const std::string staging = home + "/cache/binaries/1.1.0";
  // The download is looked up by artifact name below the downloads directory of the staging
  // directory.
  zv::testing::WriteFile(staging + "/downloads/zv", kNewProgram);
  PendingState s;
  s.Version = "1.1.0";
  s.Channel = "stable";
  s.CreatedAt = TimePoint::Now();
  // The digest comes from the program's bytes. The URL is just part of the record; completion does
  // not fetch it.
  s.Artifacts = {zv::testing::TestArtifact("https://h/zv", kNewProgram, "binary", "zv")};
  s.StagingDir = staging;
  s.CurrentBinary = f.target;
  const std::string doc = DefaultPendingPath(home);
  ASSERT_TRUE(WritePendingStatePath(doc, s).ok());
  const std::string written = zv::testing::ReadFile(doc);
  // The document is indented by two spaces and ends without a newline.
  EXPECT_EQ(written.substr(0, 4), "{\n  ");
  EXPECT_NE(written.back(), '\n');

  // One changed byte in the staged download: refused, nothing changes.
  zv::testing::WriteFile(staging + "/downloads/zv", "#!/bin/sh\necho zv 1.1.1\n");
  auto tampered = CompletePending(Ctx(), home, "/x/zv-gui", "");
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().Message(), "invalid binary update artifact: staged sha256 mismatch for zv");
  // The document survives the refusal, which is why the run below succeeds once the right bytes
  // are back.
  EXPECT_TRUE(fsutil::Lstat(doc).ok());
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.0.0\n");

  zv::testing::WriteFile(staging + "/downloads/zv", kNewProgram);
  auto done = CompletePending(Ctx(), home, "/x/zv-gui", "");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(done->completed);
  EXPECT_EQ(done->replaced, std::vector<std::string>{f.target});
  EXPECT_EQ(zv::testing::ReadFile(f.target), kNewProgram);
  // Removed on completion, so a later start does not apply the same update twice.
  EXPECT_FALSE(fsutil::Lstat(doc).ok());

  zv::testing::WriteFile(doc, "not json");
  EXPECT_NE(CompletePending(Ctx(), home, "/x", "").error().Message().find("parse pending state"),
            std::string::npos);
  // An unreadable document is reported and kept, not silently dropped.
  EXPECT_TRUE(fsutil::Lstat(doc).ok());
}

}  // namespace
}  // namespace zv::binaryupdate

namespace zv::binaryupdate {
namespace {

// The staged hand-off selected on this platform: candidates and a pending
// state instead of a replacement, and the helper launched with the bytes'
// digest; the installed executable is untouched.
TEST(ApplyUpdate, StagedHandoffStagesInsteadOfReplacing) {
  // The fixture's target stays at 1.0.0 throughout, since the replacement is left to the helper.
  Fixture f;
  f.host.Publish("1.1.0", "stable", kNewProgram);
  ApplyOptions o = f.Options();
  o.StagedHandoff = true;
  std::string digest, id;
  // Stands in for starting a real helper. Its expectations run inside Apply, and it keeps the
  // digest so that it can be compared once Apply has returned.
  o.HandoffLauncher = [&](const std::string& home, const std::string& source, int64_t,
                          const std::string& i, const std::string& d) -> Result<std::string> {
    EXPECT_EQ(home, f.home.zolvane_home());
    EXPECT_EQ(source, f.target);
    id = i, digest = d;
    return std::string("/helper");
  };
  auto r = Apply(Ctx(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Applied);
  EXPECT_TRUE(r->RestartRequired);
  EXPECT_EQ(r->Version, "1.1.0");
  EXPECT_EQ(zv::testing::ReadFile(f.target), "#!/bin/sh\necho zv 1.0.0\n");
  auto state = fsutil::ReadFile(r->PendingPath);
  ASSERT_TRUE(state.ok());
  // The digest handed to the helper is that of the pending document, not of the program, and so
  // ties the launch to exactly these bytes.
  EXPECT_EQ(Sha256Hex(*state), digest);
  auto read = ReadPendingStatePath(r->PendingPath);
  ASSERT_TRUE(read.ok());
  // The candidate named in the document already holds the complete new program.
  EXPECT_EQ(zv::testing::ReadFile(read->state.CandidatePath), kNewProgram);
  EXPECT_EQ(read->state.Version, "1.1.0");
  EXPECT_EQ(read->state.Artifacts.size(), 1u);
}

}  // namespace
}  // namespace zv::binaryupdate
