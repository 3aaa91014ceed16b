// The commands that take devices out of the vault and rotate its key:
// `devices remove`, `devices rotate` and `members remove`. The built zv for
// the refusals that come before anything opens; the command tree in this
// process over a seeded stand-in vault with a recovery bundle for the
// rest. The engine opening is the seam: the test's opening does what the
// real one does between the pinned keystore and the engine (the repair of
// a stopped rotation), and hands the engine the stop points a test asks
// for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/json/json.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/devices_remove.h"
#include "commands/secretscmd/devices_rotate.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/members_remove.h"
#include "commands/secretscmd/rekey_inputs.h"
#include "commands/secretscmd/stdin_from.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/enroll.h"
#include "secrets/secretsync/enrolment_fixture.h"
#include "secrets/secretsync/members.h"
#include "secrets/secretsync/removal.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/secretsync/rotatestaging.h"
#include "secrets/zvv1/recoverykey.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;
using secretsync::enrolfix::Bg;

// Seals the seeded bundle and, with a newline added, fills pw.txt, so both sides must come from
// this one constant.
const std::string kPassword = "pw for the bundle";
// Thirty-two equal bytes. Start seeds the bundle with them and writes their encoded form to
// rk.txt, so a run given that file presents the same key.
const std::string kRecoveryKey(32, '\x6b');

// Text that doesn't decode marks the test failed without stopping it and yields a default value;
// the failure message carries the text itself.
json::Value JSONOf(const std::string& text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Success gives an empty string, so a test can compare the message directly whether or not the
// command failed.
std::string MessageOf(const Error& e) { return e ? e.Message() : std::string(); }

// lstat reports a symlink itself rather than its target, so a link at the path would not pass for
// a private file. The mask keeps setuid, setgid and sticky along with the nine permission bits, so
// a match with 0600 also shows those three are clear.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// --- refusals of the built zv ---

TEST(RekeyCommands, RefusalsComeBeforeAnythingIsOpened) {
  // A bare home with no vault in it. A command line that passes the argument checks therefore
  // still ends, with code 10, which is how the last cases prove that their arguments were
  // accepted.
  testing::TempDir home;
  // Named by several refused commands; the end of the test checks that none of them created it.
  const std::string kit = home.path() + "/kit.txt";
  // Both ends of the range are tried: 0s and 11m are refused with this text, while 10m gets
  // through in a later case.
  const std::string kRange = "--wait-lock must be more than 0 and at most 10m0s";
  // Expected after the flag parser's own errors and after the missing-device error of `devices
  // remove`. A device ID can begin with a dash, and then the parser takes it for flags.
  const std::string kDash =
      "a device ID prefix that starts with '-' goes after --, as in `zv secrets devices remove "
      "--reason lost -- -a2b3c4d`";
  struct Case {
    std::vector<std::string> args;  // after "zv secrets"
    int code;
    std::string error;  // the envelope's error; empty: only the code
  };
  // These prefixes stand only before errors of the commands' own checks. An unknown flag or a
  // surplus argument is reported without one, so those cases spell out the bare text.
  const std::string dr = "secrets devices remove: ";
  const std::string ro = "secrets devices rotate: ";
  const std::string mr = "secrets members remove: ";
  // Each args list must begin with the group and the subcommand, since the loop reads args[0] and
  // args[1] without checking the size.
  const std::vector<Case> cases = {
      {{"devices", "remove", "-a2b3c4d", "--reason", "lost"}, 2,
       "unknown shorthand flag: 'a' in -a2b3c4d; " + kDash},
      {{"devices", "remove", "1a2b", "--reason", "lost", "--bogus"}, 2,
       "unknown flag: --bogus; " + kDash},
      {{"devices", "remove", "--resume", "--reason", "lost"}, 2,
       dr + "--resume takes no device or --reason"},
      {{"devices", "remove", "--resume", "1a2b"}, 2, dr + "--resume takes no device or --reason"},
      {{"devices", "remove", "--reason", "lost"}, 2,
       dr + "name the device to remove by its ID prefix; " + kDash},
      {{"devices", "remove", "1a2b", "--reason", "Lost"}, 2,
       dr + "--reason must be lost, stolen, retired or compromised"},
      {{"devices", "remove", "1a2b"}, 2, dr + "--reason must be lost, stolen, retired or compromised"},
      {{"devices", "remove", "1a2b", "5e6f", "--reason", "lost"}, 2,
       "accepts at most 1 arg(s), received 2"},
      {{"devices", "remove", "1a2b", "--reason", "lost", "--wait-lock", "0s"}, 2, dr + kRange},
      {{"devices", "remove", "1a2b", "--reason", "lost", "--recovery-kit-out", kit}, 2,
       dr + "--recovery-kit-out needs --new-recovery-key"},
      {{"devices", "remove", "1a2b", "--reason", "lost", "--new-recovery-key",
        "--recovery-key-file", "rk.txt"},
       2, dr + "--recovery-key-file and --new-recovery-key cannot be combined"},
      {{"devices", "remove", "1a2b", "--reason", "lost", "--password-file", "-",
        "--recovery-key-file", "-"},
       2, dr + "only one input can be read from stdin (-); use a file for the others"},
      {{"devices", "rotate", "--wait-lock", "11m"}, 2, ro + kRange},
      {{"devices", "rotate", "--recovery-kit-out", kit}, 2,
       ro + "--recovery-kit-out needs --new-recovery-key"},
      {{"devices", "rotate", "extra"}, 2, ""},
      {{"members", "remove"}, 2, mr + "name the member account to remove"},
      {{"members", "remove", "--resume", "bob@example.com"}, 2, mr + "--resume takes no account"},
      {{"members", "remove", "a@example.com", "b@example.com"}, 2,
       "accepts at most 1 arg(s), received 2"},
      {{"members", "remove", "bob@example.com", "--wait-lock", "0s"}, 2, mr + kRange},
      {{"members", "remove", "bob@example.com", "--recovery-kit-out", kit}, 2,
       mr + "--recovery-kit-out needs --new-recovery-key"},
      // Past the checks, the home's state stops them: a prefix after --
      // is a device, not a flag; exactly ten minutes is accepted.
      {{"devices", "remove", "--reason", "lost", "--", "-a2b3c4d"}, 10, ""},
      {{"devices", "remove", "--resume", "--wait-lock", "10m"}, 10, ""},
      {{"devices", "rotate", "--resume"}, 10, ""},
      {{"members", "remove", "bob@example.com"}, 10, ""},
      {{"members", "remove", "--resume"}, 10, ""},
  };
  for (const Case& c : cases) {
    // --json right after the command: what follows -- is all positional.
    std::vector<std::string> args = {"secrets", c.args[0], c.args[1], "--json"};
    // Skips the two words already placed before --json. Appending --json at the end instead would
    // turn it into a second device in the case that uses --.
    args.insert(args.end(), c.args.begin() + 2, c.args.end());
    // args[3] is --json, so the first argument of the case itself is args[4]; `members remove`
    // alone has none, hence the size check.
    SCOPED_TRACE(args[1] + " " + args[2] + " " + (args.size() > 4 ? args[4] : ""));
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // A failure leaves stdout empty even with --json; the error envelope is read from stderr
    // below.
    EXPECT_EQ(r.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(JSONOf(r.err).as_object().Find("error")->as_string(), c.error);
    }
  }
  // Checked once after all the cases, so a single command that created sync state anywhere in the
  // list fails the test.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync"));
  EXPECT_FALSE(fs::exists(kit));
}

// --- views ---

TEST(RekeyViews, RemovalRotationAndMemberLines) {
  // The view is filled by hand, with no engine behind it. The count of 5 comes from the result but
  // only three names are known here, so the last line must report 5 - 3 = 2 secrets not stored on
  // this device. The escape byte in the second name must be printed as visible text, or a secret's
  // name could drive the terminal.
  DevicesRemoveVM removed;
  removed.result.deviceID = "1a2b3c4dXXXXXXXXXXXXXX";
  removed.result.keyEpoch = 3;
  removed.result.needsRotateCount = 5;
  removed.result.bundleSeq = 4;
  removed.refs = {"API_KEY", "DB\x1b[0m", "TOKEN"};
  EXPECT_EQ(removed.Lines(),
            (std::vector<std::string>{
                "removed device 1a2b3c4d; vault key rotated to epoch 3",
                "rotate these 5 secret(s) at their provider; the removed device could read them:",
                "  API_KEY", "  DB\\x1b[0m", "  TOKEN", "  and 2 not stored on this device"}));
  // JSON carries the count, never the names.
  EXPECT_EQ(json::Encode(removed.Data()),
            R"({"device_id":"1a2b3c4dXXXXXXXXXXXXXX","key_epoch":3,"needs_rotate_count":5,)"
            R"("bundle_seq":4})");
  // The same view with an account in place of a device ID. The control byte in the account is
  // escaped like one in a secret name, and the count left at zero gives the line saying that
  // nothing needs rotating.
  DevicesRemoveVM member;
  member.result.account = "bob\x07@example.com";
  member.result.keyEpoch = 2;
  member.result.recoveryKitPath = "/k/kit.txt";
  EXPECT_EQ(member.Lines(), (std::vector<std::string>{
                                "removed account bob\\x07@example.com; vault key rotated to epoch 2",
                                "no synced secret needs rotating at its provider",
                                "new recovery kit: /k/kit.txt; the old kit no longer works"}));
  // With neither a device nor an account set, the view reports that only the bundle was resealed.
  DevicesRemoveVM none;
  none.result.keyEpoch = 2;
  EXPECT_EQ(none.Lines()[0], "no removal was stopped; recovery bundle resealed at vault key epoch 2");

  // Both IDs are cut to eight characters in the text, while the JSON below keeps them whole.
  DevicesRotateVM rotated;
  rotated.result.oldDeviceID = "1a2b3c4dXXXXXXXXXXXXXX";
  rotated.result.deviceID = "9c0d1e2fZZZZZZZZZZZZZZ";
  rotated.result.keyEpoch = 2;
  EXPECT_EQ(rotated.Lines(),
            (std::vector<std::string>{"this device's keys were replaced: device 1a2b3c4d is now "
                                      "9c0d1e2f; vault key rotated to epoch 2",
                                      "no synced secret needs rotating at its provider"}));
  // A zero count is still written, so a script can read the field without testing for it; the kit
  // path, being empty, is left out.
  EXPECT_EQ(json::Encode(rotated.Data()),
            R"({"old_device_id":"1a2b3c4dXXXXXXXXXXXXXX","device_id":"9c0d1e2fZZZZZZZZZZZZZZ",)"
            R"("key_epoch":2,"needs_rotate_count":0})");

  // Two secrets counted and one name known leave 1 not stored here. The closing warning about
  // provider keys belongs to the member view; the device view above has no such line.
  MembersRemoveVM gone;
  gone.result.account = "bob@example.com";
  gone.result.deviceIDs = {"5e6f7a8b", "9c0d1e2f"};
  gone.result.keyEpoch = 2;
  gone.result.needsRotateCount = 2;
  gone.refs = {"API_KEY"};
  EXPECT_EQ(gone.Lines(),
            (std::vector<std::string>{
                "removed account bob@example.com and its 2 device(s); vault key rotated to epoch 2",
                "rotate these 2 secret(s) at their provider; the removed device could read them:",
                "  API_KEY", "  and 1 not stored on this device",
                "rotating the vault key does not revoke a provider key the removed member already "
                "read; only rotating it at the provider does"}));
  // With no account set, the count of 3 stays out of the text but is still in the JSON, where
  // device_ids is an empty array rather than absent.
  MembersRemoveVM resealed;
  resealed.result.keyEpoch = 4;
  resealed.result.needsRotateCount = 3;  // not shown: nothing was removed
  resealed.result.recoveryKitPath = "/k/kit.txt";
  EXPECT_EQ(resealed.Lines(),
            (std::vector<std::string>{
                "no removal was stopped; recovery bundle resealed at vault key epoch 4",
                "new recovery kit: /k/kit.txt; the old kit no longer works"}));
  EXPECT_EQ(json::Encode(resealed.Data()),
            R"({"device_ids":[],"key_epoch":4,"needs_rotate_count":3,"bundle_seq":0,)"
            R"("recovery_kit_path":"/k/kit.txt"})");
}

// --- the secrets handed to the engine ---

TEST(RekeySecrets, EveryCopyIsZeroedAndAnUnwrittenKitIsRemoved) {
  testing::TempDir dir;
  BundleSecrets current;
  current.password = "a password";
  current.recoveryKey = kRecoveryKey;
  secretsync::RemoveOptions o;
  {
    // The holder fills the engine's options on construction and wipes them on destruction, so the
    // inner braces decide when the secrets vanish. The options outlive it, which lets the test
    // look at them afterwards.
    RekeySecretsIn<secretsync::RemoveOptions> held(o, current, Console{});
    EXPECT_EQ(o.Password, "a password");
    ASSERT_TRUE(o.RecoveryKey.has_value());
    EXPECT_EQ(*o.RecoveryKey, kRecoveryKey);
    EXPECT_FALSE(o.NewRecoveryKey);
    EXPECT_FALSE(o.WriteKit) << "no kit without a new key";
  }
  // The holder has gone out of scope. The key's optional still holds a value, so it can be
  // dereferenced below, but the string inside has been emptied.
  EXPECT_EQ(o.Password, "");
  EXPECT_EQ(*o.RecoveryKey, "");

  const std::string kit = dir.path() + "/kit.txt";
  BundleSecrets fresh;
  fresh.password = "a password";
  fresh.newKey = true;
  // Claiming creates the file at once, before there is any kit to put in it; the existence check
  // further down relies on that.
  auto claimed = ClaimKitFile("test", kit);
  ASSERT_TRUE(claimed.ok()) << claimed.error().Message();
  fresh.kit = std::move(claimed).value();
  secretsync::RotateDeviceOptions r;
  {
    RekeySecretsIn<secretsync::RotateDeviceOptions> held(r, fresh, Console{});
    EXPECT_TRUE(r.NewRecoveryKey);
    // Asking for a new key leaves the current one unset, matching the command line, where the two
    // flags exclude each other.
    EXPECT_FALSE(r.RecoveryKey.has_value());
    EXPECT_TRUE(r.WriteKit);
  }
  EXPECT_EQ(r.Password, "");
  EXPECT_TRUE(fs::exists(kit)) << "claimed";
  // The file exists, but WriteKit was never called, so no path may be reported as a finished kit.
  EXPECT_EQ(WrittenKitPath(fresh), "");
  // Done drops the claim and clears the password. Without it a failed run would leave an empty
  // file that looks like a recovery kit.
  fresh.Done();
  EXPECT_FALSE(fs::exists(kit)) << "claimed and never written";
  EXPECT_EQ(fresh.password, "");
}

// --- on the stand-in vault ---

Error StopAt(std::string_view want, std::string_view point) {
  // Only an exact match stops the engine. At other points the empty Error lets it go on, so one
  // hook can be asked at each step it passes.
  return point == want ? Error::New("stopped at " + std::string(point)) : Error();
}

// Runs commands in this process with the operations behind Ops() replaced. The replacements
// capture this fixture and read its fields when they are called, so a test can change terminal_ or
// crashAt_ between two commands without calling Start again. Start may run several times in one
// test; each call builds a new vault and new staging keys.
class RekeyOnStandin : public ::testing::Test {
 protected:
  // Ops() outlives a single test, so the original operations are kept before Start replaces them.
  void SetUp() override { saved_ = Ops(); }
  // Has to run before the fixture is destroyed, because the installed lambdas hold a pointer to
  // it.
  void TearDown() override { Ops() = saved_; }
  // A vault with a recovery bundle and two synced secrets whose membership
  // this device verified; root is this home's ZOLVANE_HOME.
  void Start(const std::string& root, const std::string& kind = "shared") {
    vault_ = std::make_unique<testing::SeededVault>(root, kind);
    vault_->SeedRecoveryBundle(kPassword, kRecoveryKey);
    vault_->SeedItems(2);
    // One in-memory keystore handed to each command of the test, so keys staged by a stopped
    // rotation are still there when a later command resumes it.
    staging_ = std::make_shared<testing::MemoryKeys>();
    // A stop point left over from an earlier Start would otherwise break the first listing below.
    crashAt_ = nullptr;
    // A sibling of the vault's home, not a folder inside it: for a root of /tmp/h/.zolvane the
    // files go to /tmp/h/work.
    work_ = fs::path(root).parent_path().string() + "/work";
    // The newline is not part of the password the bundle was sealed with; runs given this file
    // succeed only if it is dropped on reading.
    testing::WriteFile(pwFile(), kPassword + "\n");
    testing::WriteFile(rkFile(), *zvv1::EncodeRecoveryKey(kRecoveryKey) + "\n");
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest& req,
                              SyncEnv& env) -> Result<OpenedSync> {
      // Counted before anything can fail, so opened_ counts attempts to open and not successful
      // openings.
      ++opened_;
      const std::string_view command = req.Command;
      OpenedSync o;
      ZV_ASSIGN_OR_RETURN(o.cfg, ReadSyncConfig(command, env));
      // Must come before the engine is opened. If the keystore already holds the new keys while
      // config.json still names the old device, an engine opened now would pair the wrong ID with
      // them.
      if (Error e = secretsync::RepairStoppedRotation(c, req, *vault_->keys, o.cfg, env))
        return ClassifySyncError(command, e);
      // Read again because the repair may have rewritten config.json with the new device ID; the
      // copy read above would then be stale.
      ZV_ASSIGN_OR_RETURN(o.cfg, ReadSyncConfig(command, env));
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      // Looks at crashAt_ each time the engine reaches a point. An empty function would throw if
      // called, so that case is answered with no error.
      o.engine->crashAt = [this](std::string_view p) {
        return crashAt_ ? crashAt_(p) : Error();
      };
      return o;
    };
    // The only keystore the commands open themselves is the staging one.
    Ops().openKeystore = [this](const keystore::Config& kc)
        -> Result<std::shared_ptr<keystore::Keystore>> {
      // A command that opened any other keystore by itself, such as the live one, would get this
      // error and fail its test.
      if (kc.Dir != vault_->syncDir + "/rotate-staging") return Error::New("unexpected keystore");
      return std::shared_ptr<keystore::Keystore>(staging_);
    };
    // Succeeds without signing in and records the registry it was asked for, so tests can tell how
    // often a command got that far.
    Ops().ensureRecoverySignIn = [this](const ctx::Context&, const SignInRequest&, const std::string& registry) -> Error {
      recoverySignIns_.push_back(registry);
      return {};
    };
    // Copied into the lambda by value, so the link does not reach back into vault_ when it is
    // used.
    const std::string url = vault_->vault->url();
    Ops().vaultLink = [url](const std::string&, const std::string&) {
      VaultLink l;
      l.factory = testing::StandinTransport(url);
      return l;
    };
    Ops().interactiveTerminal = [this] { return terminal_; };
    // The first refresh lets this device verify the seeded membership before a test changes it.
    // The assertion below leaves only Start, not the test that called it.
    Ran first = RunCmd({"devices", "list", "--refresh"});
    ASSERT_EQ(first.code(), 0) << first.err_text;
    // From here on the list holds only the sign-ins of the test's own commands.
    recoverySignIns_.clear();
  }
  std::string pwFile() const { return work_ + "/pw.txt"; }
  std::string rkFile() const { return work_ + "/rk.txt"; }
  // Appends the file flags at the end, so it suits argument lists without --, after which they
  // would be taken as positional.
  std::vector<std::string> WithSecrets(std::vector<std::string> args) const {
    for (const std::string& a : {std::string("--password-file"), pwFile(),
                                 std::string("--recovery-key-file"), rkFile()})
      args.push_back(a);
    return args;
  }
  size_t Posted(const std::string& type) const {
    size_t n = 0;
    // Adds one for each event of the wanted type, since the comparison converts to 0 or 1. It
    // counts what the vault received, not what a command claims to have done.
    for (const auto& ev : vault_->vault->membershipEvents()) n += ev.Type == type;
    return n;
  }
  std::string ConfiguredID() const {
    auto cfg = secretsync::ReadConfig(vault_->syncDir);
    // A read error and a missing config both give an empty ID, which equals no real one, so a
    // comparison with an expected ID fails in either case.
    return cfg.ok() && *cfg ? (*cfg)->DeviceID : "";
  }
  std::string StagingDir() const { return vault_->syncDir + "/rotate-staging"; }
  // The device ids `devices list` shows, and which one is this device.
  std::vector<std::string> Listed(std::string* self = nullptr) {
    Ran r = RunCmd({"devices", "list", "--json"});
    EXPECT_EQ(r.code(), 0) << r.err_text;
    const json::Value doc = JSONOf(r.out);
    std::vector<std::string> ids;
    // A failed listing has no data to walk; the failure is already recorded above.
    if (r.code() != 0) return ids;
    for (const json::Value& row : doc.as_object().Find("data")->as_array()) {
      const json::Object& o = row.as_object();
      ids.push_back(o.Find("device_id")->as_string());
      // Left untouched if no row is marked as this device, so callers pass an empty string and
      // notice when it stays empty.
      if (self != nullptr && o.Find("this_device")->as_bool()) *self = ids.back();
    }
    return ids;
  }
  // Builds the names as the text output prints them, indented by two spaces. They are sorted
  // because tests compare which secrets are listed, not their order.
  std::vector<std::string> SeededNames() const {
    std::vector<std::string> names;
    for (const auto& [id, rev] : vault_->revisions)
      names.push_back("  " + testing::SeededVault::SeedName(id));
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;
  std::shared_ptr<testing::MemoryKeys> staging_;
  std::function<Error(std::string_view)> crashAt_;
  std::vector<std::string> recoverySignIns_;
  std::string work_;
  // False unless a test sets it, so a command that has to ask is refused unless it carries --yes.
  bool terminal_ = false;
  // Not reset by Start, whose own listing also adds to it; compare it with a value taken after
  // Start.
  int opened_ = 0;
  secretsync::enrolfix::RecordedWaits waits_;

 private:
  SyncOps saved_;
};

TEST_F(RekeyOnStandin, RemovingAPeerRotatesTheKeyAndNamesWhatItCouldRead) {
  Start(home_.zolvane_home());
  const std::string peer = vault_->peer.Record.DeviceID;
  Ran r = RunCmd(WithSecrets({"devices", "remove", peer.substr(0, 8), "--reason", "lost", "--yes"}));
  ASSERT_EQ(r.code(), 0) << r.err_text << MessageOf(r.err);
  std::vector<std::string> lines = testing::OutputLines(r.out);
  // Four lines: the headline, the count, and one name for each of the two seeded secrets. None is
  // missing on this device, so there is no closing line for the rest.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "removed device " + peer.substr(0, 8) + "; vault key rotated to epoch 2");
  EXPECT_EQ(lines[1],
            "rotate these 2 secret(s) at their provider; the removed device could read them:");
  std::vector<std::string> names(lines.begin() + 2, lines.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, SeededNames());
  // The hint goes to stderr, so stdout holds only the result.
  EXPECT_EQ(r.err_text, "Also sign that device out of zv-web, so it cannot mint new vault tokens.\n");
  auto cfg = secretsync::ReadConfig(vault_->syncDir);
  ASSERT_TRUE(cfg.ok() && cfg->has_value());
  // Exactly one sign-in, and to the registry named in this device's config.
  EXPECT_EQ(recoverySignIns_, std::vector<std::string>{(*cfg)->RegistryURL});
  const auto events = vault_->vault->membershipEvents();
  auto removal = std::find_if(events.begin(), events.end(),
                              [](const auto& ev) { return ev.Type == "device_remove"; });
  ASSERT_NE(removal, events.end());
  // The reason given on the command line travels in the posted event's body.
  EXPECT_EQ(removal->Body.at("reason").as_string(), "lost");
  const std::vector<std::string> ids = Listed();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), peer), 0);

  // JSON: no hint, and the count without the names.
  const std::string reader = vault_->reader.Record.DeviceID;
  // A second removal from the same vault: the first took the key from epoch 1 to 2, so this one
  // must report 3. The count is again 2, since the removed reader could read both secrets too.
  Ran js = RunCmd(
      WithSecrets({"devices", "remove", reader.substr(0, 8), "--reason", "stolen", "--yes", "--json"}));
  ASSERT_EQ(js.code(), 0) << js.err_text;
  EXPECT_EQ(js.err_text, "");
  const json::Value doc = JSONOf(js.out);
  const json::Object& d = doc.as_object().Find("data")->as_object();
  EXPECT_EQ(d.Find("device_id")->as_string(), reader);
  int64_t epoch = 0, count = 0;
  ASSERT_TRUE(d.Find("key_epoch")->GetInt64(&epoch));
  ASSERT_TRUE(d.Find("needs_rotate_count")->GetInt64(&count));
  EXPECT_EQ(epoch, 3);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(d.Find("account"), nullptr);
  EXPECT_EQ(d.Find("recovery_kit_path"), nullptr);
  for (const auto& [id, rev] : vault_->revisions)
    EXPECT_EQ(js.out.find(testing::SeededVault::SeedName(id)), std::string::npos);

  // Both removals finished, so --resume has nothing to pick up and ends with code 3.
  Ran nothing = RunCmd(WithSecrets({"devices", "remove", "--resume", "--yes", "--json"}));
  EXPECT_EQ(nothing.code(), 3) << nothing.err_text;
  EXPECT_EQ(MessageOf(nothing.err),
            "secrets devices remove: secretsync: there is no stopped operation to resume");
}

TEST_F(RekeyOnStandin, ThisDeviceAnUnknownPrefixOrNoConfirmationChangesNothing) {
  Start(home_.zolvane_home());
  const std::string self = vault_->self.Record.DeviceID;
  const std::string peer8 = vault_->peer.Record.DeviceID.substr(0, 8);
  struct Case {
    // Used as the trace label, as several cases differ only in the terminal or the answer.
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::string answer;
    int code;
    std::string text;
  };
  // None of these pass the bundle's password or key, so each refusal has to come before those are
  // needed. Two cases feed a y and must still fail: with --json the question is not asked even on
  // a terminal, and without a terminal a piped y does not count as consent.
  const std::vector<Case> cases = {
      {"this device", {self.substr(0, 6), "--reason", "retired", "--yes"}, false, "", 2,
       "secrets devices remove: secretsync: this device cannot remove itself; remove it from "
       "another device"},
      {"no match", {"zzzzzzzz", "--reason", "lost", "--yes"}, false, "", 3,
       "secrets devices remove: secretsync: no current device matches that id"},
      {"blank prefix", {"  ", "--reason", "lost", "--yes"}, false, "", 3,
       "secrets devices remove: secretsync: no current device matches that id"},
      {"after --", {"--reason", "lost", "--yes", "--", "-a2b3c4d"}, false, "", 3,
       "secrets devices remove: secretsync: no current device matches that id"},
      {"JSON without --yes", {peer8, "--reason", "lost", "--json"}, true, "y\n", 2,
       "secrets devices remove: confirm on a terminal or pass --yes"},
      {"no terminal", {peer8, "--reason", "lost"}, false, "y\n", 2,
       "secrets devices remove: confirm on a terminal or pass --yes"},
      {"declined", {peer8, "--reason", "lost"}, true, "n\n", 2, "secrets devices remove: declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminal_ = c.terminal;
    // Lives for one pass of the loop, so an answer left unread by one case cannot reach the next.
    StdinFrom in(c.answer);
    std::vector<std::string> args = {"devices", "remove"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = RunCmd(args);
    EXPECT_EQ(r.code(), c.code) << r.err_text;
    EXPECT_EQ(MessageOf(r.err), c.text);
  }
  terminal_ = true;
  StdinFrom in("n\n");
  Ran asked = RunCmd({"devices", "remove", peer8, "--reason", "compromised"});
  // The question appears on stderr and shows the reason and the full vault ID; the text of the
  // refusal is in the returned error and not here.
  EXPECT_EQ(asked.err_text, "Remove device " + peer8 + " (compromised) from vault " +
                                vault_->vaultID + " and rotate the vault key? [y/N] ");
  EXPECT_EQ(Posted("device_remove"), 0u);
  EXPECT_TRUE(recoverySignIns_.empty()) << "nothing got as far as the sign-in";
}

TEST_F(RekeyOnStandin, AStoppedRemovalResumesAndTheRemovedDeviceCannotJoinAgain) {
  Start(home_.zolvane_home());
  const std::string peer = vault_->peer.Record.DeviceID;
  // Stops between the two halves of a removal: the device is out of the membership, but the vault
  // key has not been rotated.
  crashAt_ = [](std::string_view p) { return StopAt("after_remove_posted", p); };
  Ran stopped = RunCmd(WithSecrets({"devices", "remove", peer.substr(0, 8), "--reason", "lost",
                                    "--yes", "--json"}));
  ASSERT_NE(stopped.code(), 0);
  EXPECT_EQ(Posted("device_remove"), 1u);
  EXPECT_EQ(Posted("rekey"), 0u);
  crashAt_ = nullptr;
  // Names no device and no reason. The headline below still shows the peer's ID, so it comes from
  // the stopped removal.
  Ran resumed = RunCmd(WithSecrets({"devices", "remove", "--resume", "--yes"}));
  ASSERT_EQ(resumed.code(), 0) << resumed.err_text << MessageOf(resumed.err);
  EXPECT_EQ(testing::OutputLines(resumed.out)[0],
            "removed device " + peer.substr(0, 8) + "; vault key rotated to epoch 2");
  // Still one: resuming adds the missing rekey and does not post the removal again.
  EXPECT_EQ(Posted("device_remove"), 1u);
  EXPECT_EQ(Posted("rekey"), 1u);

  // A join code of the device that was a member is refused by the approver.
  secretsync::JoinRequest was;
  was.Account = "ada@example.com";
  // Reuses the removed device's own record, so the request carries the same ID and keys it had as
  // a member.
  was.Device = vault_->peer.Record;
  was.NonceJ = testing::StandinID(5);
  // A terminal and a y are supplied so that the refusal cannot come from a missing confirmation.
  terminal_ = true;
  StdinFrom in("y\n");
  Ran approve = RunCmd({"devices", "approve", *was.Encode()});
  EXPECT_EQ(approve.code(), 4) << approve.err_text;
  EXPECT_EQ(Posted("device_add"), 0u);
}

TEST_F(RekeyOnStandin, ANewRecoveryKitGoesToItsFileOrLeavesNone) {
  Start(home_.zolvane_home());
  const std::string peer8 = vault_->peer.Record.DeviceID.substr(0, 8);
  // The test never makes the kits folder itself, so the second run also shows that claiming a kit
  // can create it.
  const std::string kit = work_ + "/kits/kit.txt";
  const std::string wrong = work_ + "/wrong.txt";
  testing::WriteFile(wrong, "not the password\n");
  // Gives only the password, as --new-recovery-key cannot be combined with a recovery key file.
  Ran refused = RunCmd({"devices", "remove", peer8, "--reason", "lost", "--yes", "--json",
                        "--password-file", wrong, "--new-recovery-key", "--recovery-kit-out", kit});
  EXPECT_EQ(refused.code(), 1) << refused.err_text;
  EXPECT_EQ(MessageOf(refused.err),
            "secrets devices remove: secretsync: the recovery password or recovery key is wrong");
  EXPECT_FALSE(fs::exists(kit)) << "a kit claimed and not written is removed";
  EXPECT_EQ(Posted("rekey"), 0u);

  // The same device is named again at the same kit path; the refused run must have blocked
  // neither.
  Ran done = RunCmd({"devices", "remove", peer8, "--reason", "lost", "--yes", "--password-file",
                     pwFile(), "--new-recovery-key", "--recovery-kit-out", kit});
  ASSERT_EQ(done.code(), 0) << done.err_text << MessageOf(done.err);
  EXPECT_EQ(testing::OutputLines(done.out).back(),
            "new recovery kit: " + kit + "; the old kit no longer works");
  EXPECT_EQ(ModeOf(kit), 0600u);
  EXPECT_NE(testing::ReadFile(kit).find("vault id: " + vault_->vaultID), std::string::npos);
  EXPECT_NE(done.err_text.find("Also sign that device out of zv-web"), std::string::npos);
}

TEST_F(RekeyOnStandin, RotationGivesThisDeviceANewIdentity) {
  Start(home_.zolvane_home());
  // Taken before any rotation, while the seeded identity is still the current one.
  const std::string old_id = vault_->self.Record.DeviceID;
  terminal_ = true;
  {
    // The braces end the fed stdin before the runs that pass --yes.
    StdinFrom in("n\n");
    Ran declined = RunCmd(WithSecrets({"devices", "rotate"}));
    EXPECT_EQ(declined.code(), 2);
    EXPECT_EQ(declined.err_text, "Replace this device's keys (device " + old_id.substr(0, 8) +
                                     ") and rotate the vault key? [y/N] ");
  }
  terminal_ = false;
  Ran r = RunCmd(WithSecrets({"devices", "rotate", "--yes"}));
  ASSERT_EQ(r.code(), 0) << r.err_text << MessageOf(r.err);
  // Read from config.json and then compared with the output, so the command's report is checked
  // against what was stored.
  const std::string new_id = ConfiguredID();
  ASSERT_NE(new_id, old_id);
  EXPECT_EQ(testing::OutputLines(r.out),
            (std::vector<std::string>{"this device's keys were replaced: device " +
                                          old_id.substr(0, 8) + " is now " + new_id.substr(0, 8) +
                                          "; vault key rotated to epoch 2",
                                      "no synced secret needs rotating at its provider"}));
  EXPECT_FALSE(fs::exists(StagingDir())) << "emptied by the run, then removed";
  // One sign-in for both runs so far, so the declined one stopped before reaching it.
  EXPECT_EQ(recoverySignIns_.size(), 1u);
  std::string self;
  const std::vector<std::string> ids = Listed(&self);
  EXPECT_EQ(self, new_id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), old_id), 0);

  // Rotates once more. The old ID it reports must be the one the first rotation produced, which
  // shows that the command now works under the new identity.
  Ran js = RunCmd(WithSecrets({"devices", "rotate", "--yes", "--json"}));
  ASSERT_EQ(js.code(), 0) << js.err_text;
  const json::Value doc = JSONOf(js.out);
  const json::Object& d = doc.as_object().Find("data")->as_object();
  EXPECT_EQ(d.Find("old_device_id")->as_string(), new_id);
  EXPECT_EQ(d.Find("device_id")->as_string(), ConfiguredID());
  EXPECT_EQ(d.Find("recovery_kit_path"), nullptr);
}

TEST_F(RekeyOnStandin, ARotationStoppedBeforeOrAfterTheSwitchResumesWithTheSameKeys) {
  struct Case {
    const char* point;
    bool switched;  // the live keystore holds the new keys when it stops
  };
  // The first point lies after the new device was added but before the live keystore changed; the
  // second lies after the change but before config.json was written.
  const Case cases[] = {{"after_rotate_add", false}, {"after_rotate_switch", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Each case gets a home of its own. With a shared one, the second case would begin from the
    // rotated device of the first.
    testing::ScopedHome home;
    Start(home.zolvane_home());
    const std::string old_id = vault_->self.Record.DeviceID;
    crashAt_ = [point = c.point](std::string_view p) { return StopAt(point, p); };
    Ran stopped = RunCmd(WithSecrets({"devices", "rotate", "--yes", "--json"}));
    ASSERT_NE(stopped.code(), 0);
    crashAt_ = nullptr;
    ASSERT_TRUE(staging_->device.has_value());
    // Derived from the staged keys themselves; it is the ID that the rest of the case expects the
    // rotation to end with.
    const std::string staged = *secretsync::DeviceIdOf(*staging_->device);
    EXPECT_TRUE(fs::exists(StagingDir())) << "kept for --resume";
    EXPECT_EQ(ConfiguredID(), old_id) << "config.json is written after the keystore";

    // The next command that opens the engine mends a stop after the switch
    // first, and works as the new device.
    std::string self;
    // Listing opens the engine and so triggers the repair. After a stop at after_rotate_add the
    // live keys are still the old ones, so the ID stays old_id; after after_rotate_switch it
    // becomes the staged one.
    Listed(&self);
    EXPECT_EQ(self, c.switched ? staged : old_id);
    EXPECT_EQ(ConfiguredID(), c.switched ? staged : old_id);

    // A new rotation is refused even where the repair already moved this device to its new ID,
    // because the old device has not been taken out yet.
    Ran plain = RunCmd(WithSecrets({"devices", "rotate", "--yes", "--json"}));
    EXPECT_EQ(plain.code(), 4) << plain.err_text;
    EXPECT_EQ(MessageOf(plain.err),
              "secrets devices rotate: secretsync: a device key rotation was stopped; resume it "
              "first");
    Ran resumed = RunCmd(WithSecrets({"devices", "rotate", "--resume", "--yes", "--json"}));
    ASSERT_EQ(resumed.code(), 0) << resumed.err_text << MessageOf(resumed.err);
    const json::Value doc = JSONOf(resumed.out);
    const json::Object& d = doc.as_object().Find("data")->as_object();
    // In the switched case config.json already names the new device, yet the result must still
    // report the original ID as the old one.
    EXPECT_EQ(d.Find("old_device_id")->as_string(), old_id);
    EXPECT_EQ(d.Find("device_id")->as_string(), staged) << "the keys staged before the stop";
    EXPECT_EQ(ConfiguredID(), staged);
    EXPECT_FALSE(staging_->device.has_value());
    EXPECT_FALSE(fs::exists(StagingDir()));
    // One add and one removal over the stopped and the resumed run together, so resuming repeated
    // neither.
    EXPECT_EQ(Posted("device_add"), 1u);
    EXPECT_EQ(Posted("device_remove"), 1u);

    // Nothing left to resume; the folder this run made stays.
    Ran nothing = RunCmd(WithSecrets({"devices", "rotate", "--resume", "--yes", "--json"}));
    EXPECT_EQ(nothing.code(), 3) << nothing.err_text;
    EXPECT_TRUE(fs::exists(StagingDir()));
  }
}

TEST_F(RekeyOnStandin, MemberRemovalRefusalsComeBeforeAnythingIsSigned) {
  struct Case {
    std::string kind, account;
    int code;
    std::string text;
  };
  // The vault kind matters only for the first case: bob can be removed from a shared vault but a
  // personal one has no member accounts. ada is refused as this device's own account, and eve
  // belongs to no member.
  const std::vector<Case> cases = {
      {"personal", "bob@example.com", 2,
       "secrets members remove: secretsync: member accounts exist only in shared vaults; this "
       "vault is not shared"},
      {"shared", "ada@example.com", 2,
       "secrets members remove: secretsync: this device cannot remove its own account; remove it "
       "from a device of another owner account"},
      {"shared", "eve@example.com", 3,
       "secrets members remove: secretsync: that account is not a member of this vault; if a "
       "removal of it stopped, finish it with `zv secrets members remove --resume`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.account);
    testing::ScopedHome home;
    Start(home.zolvane_home(), c.kind);
    Ran r = RunCmd(WithSecrets({"members", "remove", c.account, "--yes", "--json"}));
    EXPECT_EQ(r.code(), c.code) << r.err_text;
    EXPECT_EQ(MessageOf(r.err), c.text);
    EXPECT_EQ(Posted("member_remove"), 0u);
    // Valid bundle secrets were supplied, so a command that got past the account check would have
    // left a sign-in here.
    EXPECT_TRUE(recoverySignIns_.empty());
  }
}

TEST_F(RekeyOnStandin, RemovingAMemberTakesItsDevicesAfterAskingWithTheirCount) {
  Start(home_.zolvane_home());
  terminal_ = true;
  StdinFrom in("y\n");
  // No --yes, so the answer above is what lets the command go on.
  Ran r = RunCmd(WithSecrets({"members", "remove", "bob@example.com"}));
  ASSERT_EQ(r.code(), 0) << r.err_text << MessageOf(r.err);
  // The role and the device count are shown before consent, because removing the account takes its
  // devices as well.
  EXPECT_EQ(r.err_text, "Remove account bob@example.com (reader, 1 device(s)) from vault " +
                            vault_->vaultID + " and rotate the vault key? [y/N] ");
  std::vector<std::string> lines = testing::OutputLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0],
            "removed account bob@example.com and its 1 device(s); vault key rotated to epoch 2");
  EXPECT_EQ(lines[1],
            "rotate these 2 secret(s) at their provider; the removed device could read them:");
  std::vector<std::string> names(lines.begin() + 2, lines.begin() + 4);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, SeededNames());
  EXPECT_EQ(lines[4],
            "rotating the vault key does not revoke a provider key the removed member already "
            "read; only rotating it at the provider does");
  EXPECT_EQ(Posted("member_remove"), 1u);
  const std::vector<std::string> ids = Listed();
  // The account was named, not its device, so this shows that the device left along with it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), vault_->reader.Record.DeviceID), 0);
}

TEST_F(RekeyOnStandin, AStoppedMemberRemovalIsFinishedByNamingTheAccountAgain) {
  Start(home_.zolvane_home());
  // The member is already out when the run stops, so the second attempt names an account that is
  // no longer in the membership.
  crashAt_ = [](std::string_view p) { return StopAt("after_remove_posted", p); };
  Ran stopped = RunCmd(WithSecrets({"members", "remove", "bob@example.com", "--yes", "--json"}));
  ASSERT_NE(stopped.code(), 0);
  crashAt_ = nullptr;
  ASSERT_EQ(Posted("member_remove"), 1u);
  // The refreshed list must tell the user about the unfinished removal; the notice is its second
  // line.
  Ran list = RunCmd({"members", "list", "--refresh"});
  ASSERT_EQ(list.code(), 0) << list.err_text;
  EXPECT_EQ(testing::OutputLines(list.out)[1],
            "a removal is waiting for its key rotation; finish it with `zv secrets members remove "
            "--resume`");

  const std::string kit = work_ + "/kit.txt";
  terminal_ = true;
  StdinFrom in("y\n");
  // Names the account without --resume and still finishes the stopped removal. It also asks for a
  // new kit, which the first attempt did not, so the choice of recovery key can change between the
  // two.
  Ran finished = RunCmd({"members", "remove", "bob@example.com", "--json", "--yes",
                         "--password-file", pwFile(), "--new-recovery-key", "--recovery-kit-out",
                         kit});
  ASSERT_EQ(finished.code(), 0) << finished.err_text << MessageOf(finished.err);
  const json::Value doc = JSONOf(finished.out);
  const json::Object& d = doc.as_object().Find("data")->as_object();
  EXPECT_EQ(d.Find("account")->as_string(), "bob@example.com");
  ASSERT_EQ(d.Find("device_ids")->as_array().size(), 1u);
  // The member result carries device IDs cut to eight characters, unlike device_id of `devices
  // remove`, which is the full ID.
  EXPECT_EQ(d.Find("device_ids")->as_array()[0].as_string(),
            vault_->reader.Record.DeviceID.substr(0, 8));
  EXPECT_EQ(d.Find("recovery_kit_path")->as_string(), kit);
  EXPECT_EQ(ModeOf(kit), 0600u);
  // Still one removal after two runs, joined by the single rekey that was outstanding.
  EXPECT_EQ(Posted("member_remove"), 1u);
  EXPECT_EQ(Posted("rekey"), 1u);

  // Now nothing waits: the account is simply not a member.
  Ran again = RunCmd(WithSecrets({"members", "remove", "bob@example.com", "--yes", "--json"}));
  EXPECT_EQ(again.code(), 3) << again.err_text;
  EXPECT_NE(MessageOf(again.err).find("finish it with `zv secrets members remove --resume`"),
            std::string::npos);
}

TEST_F(RekeyOnStandin, AnAgentIsRefusedBeforeTheEngineOpens) {
  Start(home_.zolvane_home());
  // Start has already opened the engine for its listing, so only the difference from this value
  // says anything about the runs below.
  const int before = opened_;
  CallerIdentifier saved = CallerHook();
  // Presents this process as a recognised agent, so each command that asks who is calling gets the
  // same identity.
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  // None has --yes and there is no terminal, which would otherwise end in code 2. Getting code 6
  // shows that the agent check comes before the confirmation.
  const std::vector<std::vector<std::string>> runs = {
      {"devices", "remove", vault_->peer.Record.DeviceID.substr(0, 8), "--reason", "lost"},
      {"devices", "rotate"},
      {"members", "remove", "bob@example.com"},
  };
  std::vector<Ran> got;
  for (const auto& args : runs) got.push_back(RunCmd(WithSecrets(args)));
  // This hook is separate from Ops(), so TearDown would not restore it. It is put back before the
  // results are examined, so later tests do not run as an agent.
  CallerHook() = saved;
  for (const Ran& r : got) {
    EXPECT_EQ(r.code(), 6) << r.err_text;
    // The code alone could come from another failure of the same class; the reason pins down which
    // refusal it was.
    EXPECT_EQ(AsSyncFailure(r.err)->reason, "agent_refused");
  }
  EXPECT_EQ(opened_, before);
}

}  // namespace
}  // namespace zv::secretscmd
