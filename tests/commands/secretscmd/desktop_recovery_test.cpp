// The desktop's recovery-path actions: every request refusal the page can
// meet before anything opens, and a recovery onto a fresh home from the kit
// an enable wrote, with the new kit going only to the file the page named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/secretscmd/desktop_sync.h"
#include "commands/secretscmd/enable_fixture.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/config.h"
#include "secrets/zvv1/recoverykey.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;

// The function-local static is built on the first call and lives to the end of the program, so the
// reference stays valid in every lambda that calls this later.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Fails the test unless err is a desktop failure with this code, no
// reason and, when given, this message.
void ExpectRefused(const Error& err, int code, const std::string& message = "") {
  // The ASSERT lines return from this helper alone, so the calling test goes on after a failure.
  // They also guard the dereference of d below, which is null when err is not a desktop failure.
  ASSERT_TRUE(err);
  const DesktopSyncError* d = AsDesktopSyncError(err);
  ASSERT_NE(d, nullptr) << err.Message();
  EXPECT_EQ(d->Code, code) << err.Message();
  if (!message.empty()) {
    EXPECT_EQ(err.Message(), message);
  }
}

// Drops the value type, so actions with different results fit the one std::function<Error()>
// signature of the case table. A success becomes an empty Error, which ExpectRefused then reports
// at its first assertion.
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

// lstat does not follow a symbolic link, so a link put in place of the file would show its own
// mode. The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// a regular file of mode 0600 compares as exactly 0600. If lstat fails, the zeroed struct gives 0.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DesktopRecoveryRequests, RefusalsComeBeforeAnyEngineOrFolderIsTouched) {
  testing::ScopedHome home;
  const std::string zvHome = home.zolvane_home();
  // Ops() is state shared by the whole process. The copy is put back on the last line, because the
  // replacement below refers to the local counter opened.
  SyncOps saved = Ops();
  int opened = 0;
  Ops().openEngine = [&](const ctx::Context&, const OpenRequest&,
                         SyncEnv&) -> Result<OpenedSync> {
    // A request that slipped past the checks would raise the counter and come back with this plain
    // error instead of the expected code 2.
    ++opened;
    return Error::New("no engine in this test");
  };
  DesktopSync d(
      zvHome,
      [&] {
        secrets::Config c;
        c.Backend = "keychain";
        c.IndexPath = zvHome + "/secrets/index.json";
        return Result<secrets::Config>(c);
      },
      [](const ctx::Context&) { return Error(); }, nullptr);
  // A well-formed key from 32 equal bytes, so a case that passes it is refused for another field
  // and not for the key's form.
  auto key = zvv1::EncodeRecoveryKey(std::string(32, 'k'));
  ASSERT_TRUE(key.ok());
  const std::string id = testing::StandinID(4);
  // Twelve code points in 25 bytes: long enough; eleven ASCII ones are not.
  const std::string twelve = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                             "\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac";
  // Eleven two-byte characters and one three-byte character: 22 + 3 = 25 bytes, 12 code points.
  // The check guards the literal itself, since a miscounted one would be refused for its length in
  // the cases below.
  ASSERT_EQ(CodePoints(twelve), 12u);

  // The call is stored and not yet run, so each request is made inside the loop under its own
  // trace name. The message is compared as a whole.
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string message;
  };
  // The request is captured by value because the parameter is gone by the time the case runs. The
  // DesktopSync is captured by reference and outlives the table.
  auto remove = [&](DesktopRemoveRequest r) {
    return [&d, r] { return ErrorOf(d.RemoveDevice(Bg(), r)); };
  };
  auto rotate = [&](DesktopRotateDeviceRequest r) {
    return [&d, r] { return ErrorOf(d.RotateDeviceKeys(Bg(), r)); };
  };
  auto recover = [&](DesktopRecoverRequest r) {
    return [&d, r] { return ErrorOf(d.Recover(Bg(), r)); };
  };
  const std::string rm = "secrets devices remove: ";
  const std::string rot = "secrets devices rotate: ";
  const std::string rec = "secrets sync recover: ";
  // The requests are filled by position, so a field added or moved in a request struct shifts
  // these values. A password recovery may leave the new password empty, but one that is given must
  // be long enough, as the eleven-character row shows. The last row passes the password, key and
  // keep-list checks, so the relative kit path is what gets it refused.
  const std::vector<Case> cases = {
      {"no device", remove({" \t", "lost", "pw", *key}), rm + "choose the device to remove"},
      {"unknown reason", remove({"abc", "misplaced", "pw", *key}),
       rm + "reason must be lost, stolen, retired or compromised"},
      {"reason in capitals", remove({"abc", "LOST", "pw", *key}),
       rm + "reason must be lost, stolen, retired or compromised"},
      {"no password", remove({"abc", "lost", "", *key}),
       rm + "removing a device reseals the recovery bundle: enter the recovery password and "
            "recovery key"},
      {"blank key", remove({"abc", "lost", "pw", " \n"}),
       rm + "removing a device reseals the recovery bundle: enter the recovery password and "
            "recovery key"},
      {"malformed key", remove({"abc", "lost", "pw", "not a recovery key"}),
       rm + "the recovery key is not in the form the recovery kit prints"},

      {"no password, resuming", rotate({"", *key, false, "", true}),
       rot + "rotating reseals the recovery bundle: enter the vault password"},
      {"a key beside a new one", rotate({"pw", *key, true, "/tmp/kit.txt", false}),
       rot + "a new recovery key replaces the current one; leave the current key empty"},
      {"no key", rotate({"pw", "  ", false, "", false}),
       rot + "enter the current recovery key, or choose a new one"},
      {"a kit without a new key", rotate({"pw", *key, false, "/tmp/kit.txt", false}),
       rot + "a kit file is written only with a new recovery key"},
      {"malformed current key", rotate({"pw", "0000", false, "", false}),
       rot + "the recovery key is malformed; copy it exactly as the recovery kit shows it"},

      {"use named otherwise", recover({"", id, "Password", "pw", "", "", "/k", false, {}}),
       rec + "open the vault with the password or the recovery key"},
      {"no password", recover({"", id, "password", "", "", "", "/k", false, {}}),
       rec + "enter the vault password"},
      {"a key with the password", recover({"", id, "password", "pw", *key, "", "/k", false, {}}),
       rec + "a password recovery takes no recovery key"},
      {"a password with the key",
       recover({"", id, "recovery-key", "pw", "", twelve, "/k", false, {}}),
       rec + "a recovery-key recovery takes no current password"},
      {"keep without remove others",
       recover({"", id, "password", "pw", "", "", "/k", false, {id}}),
       rec + "devices to keep need remove others"},
      {"the key's recovery needs a new password",
       recover({"", id, "recovery-key", "", "", "", "/k", false, {}}),
       rec + "the new vault password is too short"},
      {"eleven characters", recover({"", id, "password", "pw", "", "elevenchars", "/k", false, {}}),
       rec + "the new vault password is too short"},
      {"a kept prefix", recover({"", id, "password", "pw", "", "", "/k", true, {id.substr(0, 8)}}),
       rec + "devices to keep take full device IDs"},
      {"twelve multi-byte characters pass, a relative kit does not",
       recover({"kit.txt", id, "recovery-key", "", "", twelve, "/k", true, {id}}),
       rec + "give the recovery kit file as a full path"},
  };
  // Every row expects code 2, the code for a request that is wrong in itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.call(), 2, c.message);
  }
  ExpectRefused(d.SubmitSignInCode(Bg(), " \t\n"), 2,
                "secrets sync sign-in: enter the code from the email");
  // Both checks cover all the calls above together: no engine was asked for, and no refusal left a
  // sync folder behind.
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(fs::exists(zvHome + "/secrets/sync"));

  // The window's own agent check runs before the folder or a service is
  // reached, for every action of the recovery path.
  DesktopSync agent(
      zvHome, [] { return Result<secrets::Config>(Error::New("not reached")); },
      [](const ctx::Context&) { return Error::New("an AI agent drives this window"); }, nullptr);
  // The initializer list is built first, so all four actions have run before the first assertion.
  // The configuration callback fails with its own text, so an action that asked for the
  // configuration before the agent check would not end in code 6.
  for (const Error& e :
       {ErrorOf(agent.RequestSignInCode(Bg())),
        ErrorOf(agent.RemoveDevice(Bg(), {"abc", "lost", "pw", *key})),
        ErrorOf(agent.RotateDeviceKeys(Bg(), {"pw", "", true, "/tmp/kit.txt", false})),
        ErrorOf(agent.Recover(Bg(), {"", id, "password", "pw", "", "", "/k", false, {}}))}) {
    ASSERT_TRUE(e);
    const DesktopSyncError* ds = AsDesktopSyncError(e);
    ASSERT_NE(ds, nullptr) << e.Message();
    EXPECT_EQ(ds->Code, 6) << e.Message();
    EXPECT_EQ(ds->Reason, "agent_refused");
  }
  Ops() = saved;
}

// --- a recovery onto a fresh home ---

class DesktopRecover : public EnableOnStandin {
 protected:
  void SetUp() override {
    EnableOnStandin::SetUp();
    ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit()})).code(), 0);
    freshHome_ = fresh_.path() + "/.zolvane";
    InitFileVault(freshHome_);
    // The configuration callback reads freshHome_ through this whenever it is called, so the path
    // must be set first. The agent check returns an empty Error, which lets every action through.
    desk_ = std::make_unique<DesktopSync>(
        freshHome_, [this] { return Result<secrets::Config>(FileStore(freshHome_)); },
        [](const ctx::Context&) { return Error(); }, nullptr);
  }
  std::string kit() const { return home_.home() + "/kit.txt"; }
  // The fixture makes no kits folder itself, so a recovery into this path also covers a folder
  // that is not there yet.
  std::string newKit() const { return fresh_.path() + "/kits/new-kit.txt"; }
  // A request that should succeed as it stands; tests copy it and spoil one field. The spaces
  // around the kit path show that the action trims it.
  DesktopRecoverRequest ByPassword() const {
    DesktopRecoverRequest r;
    r.RecoveryKitFile = " " + kit() + " ";
    r.Use = "password";
    r.Password = "correct horse battery staple";
    r.KitPath = newKit();
    return r;
  }
  // An empty result means that the fresh home has no sync configuration. A read error also returns
  // empty, but marks the test as failed.
  std::optional<secretsync::Config> FreshConfig() const {
    auto cfg = secretsync::ReadConfig(freshHome_ + "/secrets/sync");
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? *cfg : std::nullopt;
  }

  // Members are destroyed in reverse order, so desk_ goes before the path and the folder that it
  // uses.
  testing::TempDir fresh_;
  std::string freshHome_;
  std::unique_ptr<DesktopSync> desk_;
};

TEST_F(DesktopRecover, TheKitsOwnKeyRecoversTheVaultAndTheNewKitGoesOnlyToTheNamedFile) {
  DesktopRecoverRequest noKit = ByPassword();
  // Blank text counts as no path, and the request is refused before the same home is used for the
  // real recovery below.
  noKit.KitPath = "   ";
  ExpectRefused(ErrorOf(desk_->Recover(Bg(), noKit)), 2,
                "secrets sync recover: the new recovery kit is stored nowhere else: choose a new "
                "file to save it to");
  auto original = secretsync::ReadConfig(dir());
  ASSERT_TRUE(original.ok() && *original);
  DesktopRecoverRequest req;
  req.RecoveryKitFile = kit();
  req.Use = "recovery-key";  // no key given: the kit file's is used
  req.NewPassword = "a brand new vault password";
  req.KitPath = newKit();
  auto r = desk_->Recover(Bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->VaultID, vault_->vaultID());
  EXPECT_FALSE(r->DeviceID.empty());
  // The request did not ask to remove the other devices, so the list stays empty.
  EXPECT_TRUE(r->RemovedDevices.empty());
  EXPECT_EQ(r->KitPath, newKit());
  EXPECT_TRUE(r->ChangesSent);
  EXPECT_EQ(ModeOf(newKit()), 0600u);
  const std::string written = testing::ReadFile(newKit());
  EXPECT_NE(written.find("vault id: " + vault_->vaultID()), std::string::npos) << written;
  // The two kits must differ: the recovery made a new one and did not copy the file it was given.
  EXPECT_NE(written, testing::ReadFile(kit()));
  auto cfg = FreshConfig();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->DeviceID, r->DeviceID);
  auto untouched = secretsync::ReadConfig(dir());
  ASSERT_TRUE(untouched.ok() && *untouched);
  EXPECT_EQ((*untouched)->DeviceID, (*original)->DeviceID) << "the recovery left its own home";

  // A home that syncs now is no place for another recovery.
  DesktopRecoverRequest again = ByPassword();
  // A new path keeps the two causes of code 4 apart: with the earlier kit's path, the refusal
  // could come from the existing file and not from the home that already syncs.
  again.KitPath = fresh_.path() + "/another-kit.txt";
  ExpectRefused(ErrorOf(desk_->Recover(Bg(), again)), 4);
  EXPECT_FALSE(fs::exists(again.KitPath));
}

TEST_F(DesktopRecover, AWrongPasswordOrAnExistingKitFileLeaveNoKitAndNoSync) {
  testing::WriteFile(newKit(), "a kit kept earlier");
  ExpectRefused(ErrorOf(desk_->Recover(Bg(), ByPassword())), 4);
  EXPECT_EQ(testing::ReadFile(newKit()), "a kit kept earlier");
  // Without this removal the next request would again stop at the existing file and would not
  // reach the password.
  fs::remove(newKit());

  DesktopRecoverRequest wrong = ByPassword();
  wrong.Password = "not the vault password";
  // The code tells the causes apart: 4 for a kit file that exists, 1 for a password that does not
  // open the vault.
  ExpectRefused(ErrorOf(desk_->Recover(Bg(), wrong)), 1);
  EXPECT_FALSE(fs::exists(newKit())) << "the claimed kit file stayed behind";
  EXPECT_FALSE(FreshConfig()) << "a failed fresh recovery leaves sync off";
}

TEST_F(DesktopRecover, ACompletedRecoveryWhoseChangesWereNotAllSentStillSucceeds) {
  SetLocalSecret(freshHome_, "ONLY_HERE", "local value");
  // The next two puts are both answered with 409, so a single repeat of the refused send does not
  // get through either. The secret set above gives the recovery something to send.
  vault_->RefuseNextPuts({{409, "rekey_required", ""}, {409, "rekey_required", ""}});
  auto r = desk_->Recover(Bg(), ByPassword());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Unsent changes are reported as a flag on a successful result. As an error they would hide that
  // the home now syncs and that the new kit was written.
  EXPECT_FALSE(r->ChangesSent);
  EXPECT_EQ(r->KitPath, newKit());
  auto cfg = FreshConfig();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Enabled);
}

}  // namespace
}  // namespace zv::secretscmd
