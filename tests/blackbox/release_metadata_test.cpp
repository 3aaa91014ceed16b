// Black-box runs of the release metadata commands: `zv versions`, the
// hidden `zv bootstrap-download` (on the release test build, which carries
// a built-in test key) and `zv changelog`, against the loopback release
// stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/changelog_fixture.h"
#include "support/dirlist.h"
#include "support/embedded_release_key.h"
#include "support/release_standin.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// A text that does not parse fails the test with the text shown, yet the caller gets an empty
// Value back and goes on. That is why the callers assert the exit code first: after a failed run
// there is usually no document to look into.
json::Value Decode(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(Versions, LocalOnlyJSONAsksNothingAndWritesNoCache) {
  ScopedHome home;
  RunResult r = RunZv(home.home(), {"versions", "--local-only", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value doc = Decode(r.out);
  EXPECT_EQ(doc.GetString("kind"), "versions");
  // The envelope and its payload carry separate schema versions, 1 outside and 2 inside data, so a
  // change to one must not be taken for a change to the other.
  EXPECT_EQ(doc.Get("schema_version")->number_text(), "1");
  const json::Value& data = *doc.Get("data");
  EXPECT_EQ(data.Get("schema_version")->number_text(), "2");
  EXPECT_EQ(data.Get("binary")->GetString("check_state"), "not_checked");
  EXPECT_EQ(data.Get("registry")->GetString("check_state"), "not_checked");
  EXPECT_TRUE(data.Get("kits")->is_array());
  EXPECT_TRUE(data.Get("skills")->is_array());
  // The folder is looked for on disk, since a report of not_checked would not by itself show that
  // nothing was stored.
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/cache/registry"));

  RunResult plain = RunZv(home.home(), {"versions", "--local-only"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("1 items resolved - zv version dev - registry not_checked"),
            std::string::npos)
      << plain.out;

  // The default mode of a development build: no release check, no kit to
  // ask about, so nothing fresh and no cache either; and the inventory of
  // every runtime's user-level installs has nothing to warn about.
  RunResult full = RunZv(home.home(), {"versions", "--json"});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.err, "");
  // Get gives a null pointer for a key that is absent, so this demands that the registry object
  // has no reason key at all.
  EXPECT_EQ(Decode(full.out).Get("data")->Get("registry")->Get("reason"), nullptr) << full.out;
  EXPECT_FALSE(fs::exists(home.zolvane_home() + "/cache/registry"));

  RunResult both = RunZv(home.home(), {"versions", "--local-only", "--remote-only"});
  // Code 2 marks a mistake in the arguments, as opposed to 1 for a command that started and
  // failed.
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("versions: --local-only and --remote-only are mutually exclusive"),
            std::string::npos)
      << both.err;
}

class BootstrapDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The output folder stands apart from the copied program, so a listing of it shows just what
    // the command left there.
    fs::create_directories(work_.Join("out"));
    fs::copy_file(ZV_RELEASE_BINARY, exe_);
  }
  RunOptions Options() const {
    RunOptions o;
    o.program = exe_;
    o.env["ZOLVANE_BINARY_UPDATE_KEY_ID"] = host_.key().id;
    o.env["ZOLVANE_BINARY_UPDATE_PUBLIC_KEY"] = host_.key().PublicBase64();
    return o;
  }
  // A release signed with the build's own test key.
  void PublishEmbedded(const std::string& version, const std::string& bytes) {
    // The metadata forms a chain. For 1.2.0, /channels/stable/binary-update.json names
    // /binaries/1.2.0/binary-update.json, whose artifact entry names /artifacts/1.2.0/zv.tar.gz.
    // The parts are built from the far end back, because each one needs the address or the bytes
    // of the next.
    const std::string art = "/artifacts/" + version + "/zv.tar.gz";
    host_.Put(art, bytes);
    binaryupdate::Manifest m = TestManifest(
        version, "stable", {TestArtifact(host_.url() + art, bytes, "tar.gz", "zv.tar.gz")});
    // Signing has to come before Encode: the body served below must hold the signature, and the
    // pointer's hash is taken over that body.
    m = m.Sign(EmbeddedTestSecretKey(), kEmbeddedTestKeyID).value();
    const std::string body = m.Encode();
    const std::string mpath = "/binaries/" + version + "/binary-update.json";
    host_.Put(mpath, body);
    binaryupdate::ChannelPointer p;
    p.SchemaVersion = "binary-update-channel.v1";
    p.Product = "zolvane";
    p.Channel = "stable";
    p.Version = version;
    p.ManifestURL = host_.url() + mpath;
    // The hash covers exactly the bytes put at mpath. Any change to the manifest after this point
    // would need a new body and a new hash.
    p.ManifestSHA256 = binaryupdate::Sha256Hex(body);
    // The pointer borrows the manifest's dates, so both are valid for the same period.
    p.CreatedAt = m.CreatedAt;
    p.ExpiresAt = m.ExpiresAt;
    host_.Put("/channels/stable/binary-update.json",
              p.Sign(EmbeddedTestSecretKey(), kEmbeddedTestKeyID).value().Encode());
  }

  ScopedHome home_;
  ReleaseStandin host_;
  TempDir work_;
  // This initializer uses work_, and members are initialized in the order they are declared, so
  // exe_ must stay below it.
  std::string exe_ = work_.Join("zv");
};

TEST_F(BootstrapDownload, WritesTheVerifiedArchiveOnceAndNeverReplaces) {
  PublishEmbedded("1.2.0", "release archive bytes");
  const std::string out = work_.Join("out/zv.tar.gz");
  // The channel is compared without regard to case.
  RunResult r = RunZv(home_.home(),
                      {"bootstrap-download", "--registry-url", host_.url(), "--channel", "STABLE",
                       "--output", out},
                      Options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[OK] verified release archive written to " + out + "\n");
  EXPECT_EQ(ReadFile(out), "release archive bytes");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask keeps the permission bits only; the archive is readable and writable by its owner and
  // by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The environment's key is never announced, since it is never trusted.
  EXPECT_EQ(r.err.find("trusting release signing key"), std::string::npos) << r.err;

  // The same release is still on offer, so the file already in place is the only thing that can
  // make this run fail.
  RunResult again = RunZv(home_.home(),
                          {"bootstrap-download", "--registry-url", host_.url(), "--output", out},
                          Options());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("output already exists (----------)"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(out), "release archive bytes");
  // The listing would also show a temporary file left beside the archive by either run.
  EXPECT_EQ(ListNames(work_.Join("out")), (std::vector<std::string>{"zv.tar.gz"}));
}

TEST_F(BootstrapDownload, RefusesAManifestSignedOnlyByTheEnvironmentKey) {
  // The host signs this release with its own key, the very one Options puts in the environment, so
  // the refusal shows that naming a key there is not enough.
  host_.Publish("1.2.0", "stable", "archive");
  RunResult r = RunZv(home_.home(),
                      {"bootstrap-download", "--registry-url", host_.url(), "--output",
                       work_.Join("out/zv")},
                      Options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bootstrap-download: authenticate release metadata: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("binary update signature verification failed"), std::string::npos)
      << r.err;
  // A refused release must leave no file behind, not even a partial one.
  EXPECT_TRUE(ListNames(work_.Join("out")).empty());
}

TEST_F(BootstrapDownload, TheDefaultBuildHasNoEmbeddedKey) {
  // The release itself is good for the test build, which leaves the missing built-in key as the
  // reason for the failure.
  PublishEmbedded("1.2.0", "archive");
  RunOptions o = Options();
  o.program.clear();  // the normal zv
  RunResult r = RunZv(home_.home(),
                      {"bootstrap-download", "--registry-url", host_.url(), "--output",
                       work_.Join("out/zv")},
                      o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("bootstrap-download: no embedded release public keys are available"),
            std::string::npos)
      << r.err;
  // A lone space counts as no output path. This build has no keys either, yet the answer is code
  // 2, so the arguments are checked before the keys are looked up.
  RunResult blank = RunZv(home_.home(), {"bootstrap-download", "--output", " "}, o);
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_NE(blank.err.find("bootstrap-download: --output is required"), std::string::npos);
}

// Unlike bootstrap-download, changelog accepts the key given in the environment.
TEST(Changelog, ListsTheVerifiedCatalogAndFailsWithoutOne) {
  ScopedHome home;
  ReleaseStandin host;
  PublishChangelog(host, "stable", FourReleases());
  RunOptions o;
  o.env["ZOLVANE_CHANGELOG_CATALOG_URL"] = host.url();
  o.env["ZOLVANE_BINARY_UPDATE_KEY_ID"] = host.key().id;
  o.env["ZOLVANE_BINARY_UPDATE_PUBLIC_KEY"] = host.key().PublicBase64();
  RunResult r = RunZv(home.home(), {"changelog", "--from", "1.0.0", "--to", "1.1.0"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lower end of the range is left out and the newest release comes first: from 1.0.0 to 1.1.0
  // prints 1.1.0 and 1.0.1, but not 1.0.0.
  EXPECT_EQ(r.out,
            "[i] 1.1.0 (2026-12-02)\n  cli: minor\n  kit-torvik: torvik minor\n"
            "[i] 1.0.1 (2026-12-02)\n  cli: patch\n");

  RunResult range = RunZv(home.home(), {"changelog", "--from", "1.0.0"}, o);
  EXPECT_EQ(range.exit_code, 2);
  EXPECT_NE(range.err.find("changelog: --from and --to must be supplied together"),
            std::string::npos);

  // Only the stable channel was published. Even under --json the failure goes to stderr and stdout
  // stays empty.
  RunResult missing = RunZv(home.home(), {"changelog", "--channel", "beta", "--json"}, o);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("changelog_catalog_unavailable"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace zv::testing
