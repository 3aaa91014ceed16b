// The secret inputs and the recovery kit handle, enable, and disable with
// its purge: the built zv for what needs no vault (exit codes, texts,
// what is left on disk), and the command tree in this process over the
// stand-in vault with the file backend and a passphrase the test feeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/enable_fixture.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_inputs.h"
#include "commands/secretscmd/sync_open.h"
#include "commands/secretscmd/sync_recover.h"
#include "secrets/secrets/vault.h"
#include "secrets/secretsync/config.h"
#include "secrets/zvv1/recoverykey.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "secrets sync enable";

// Uses lstat, so a symbolic link is judged itself and not its target. The mask 07777 drops the
// file type bits, which lets callers compare with plain modes such as 0600.
uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Lists one level without descending. The names are sorted because directory order is unspecified
// and the result is compared with a fixed list; a missing folder gives an empty one.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns "no error" into an empty text, so a comparison with an expected message fails cleanly when
// the call unexpectedly succeeded.
std::string MessageOf(const Error& e) { return e ? e.Message() : std::string(); }

// A pipe whose read end is the console's input, fed with data and closed.
struct FedInput {
  int fds[2] = {-1, -1};
  explicit FedInput(const std::string& data) {
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads while this writes, so the data has to fit the pipe's buffer or the constructor
    // would block. The longest text used here is 16384 + 3 = 16387 bytes.
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
  }
  // Just the read end is left to close. The write end was closed in the constructor, which is why
  // readers get end of input after the data instead of waiting for more.
  ~FedInput() { ::close(fds[0]); }
};

// Leaves the terminal flags at their defaults; a test that needs a terminal sets them on the
// result. The descriptor stays the caller's to close, and -1 is passed where the input must not be
// needed.
Console PipeConsole(int fd, io::Writer* err) {
  Console c;
  c.in = fd;
  c.err = err;
  return c;
}

TEST(SyncSecretInputs, TheLimitsLineEndingsAndMinimumsHoldForEverySource) {
  testing::TempDir dir;
  // Every e-acute takes two bytes, so this is 12 code points in 24 bytes, and substr(2) below
  // leaves 11 in 22. The pair shows that the minimum counts code points: 22 bytes would pass a
  // byte count of 12.
  const std::string twelve = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                             "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 12 x e-acute
  struct Case {
    const char* name;
    std::string content;
    bool newPassword;
    // Holds two kinds of text, told apart by code: with code 0 it is the secret expected back,
    // otherwise the message that follows the label.
    std::string want;  // the secret, or the error text after the label
    int code;
  };
  // The 4096-byte limit includes the line ending: 4096 letters pass, but the same letters with a
  // line feed make 4097 bytes and are refused. One line ending is removed, LF or CRLF, so
  // "hunter2" followed by two line feeds keeps one of them, and spaces are kept as part of the
  // password.
  const Case cases[] = {
      {"4096 bytes", std::string(4096, 'a'), false, std::string(4096, 'a'), 0},
      {"4096 bytes and a line feed", std::string(4096, 'a') + "\n", false,
       "the vault password is too long", 2},
      {"CRLF", "hunter2\r\n", false, "hunter2", 0},
      {"two line feeds keep one", "hunter2\n\n", false, "hunter2\n", 0},
      {"spaces kept", "  pass word  \n", false, "  pass word  ", 0},
      {"only a line ending", "\r\n", false, "the vault password is empty", 2},
      {"11 characters", "abcdefghijk\n", true, "the vault password must be at least 12 characters",
       2},
      {"12 code points in 24 bytes", twelve, true, twelve, 0},
      {"11 code points in 22 bytes", twelve.substr(2), true,
       "the vault password must be at least 12 characters", 2},
  };
  io::StringWriter err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretInputSpec in = c.newPassword ? NewVaultPasswordInput() : CurrentVaultPasswordInput();
    const std::string path = dir.path() + "/pw";
    testing::WriteFile(path, c.content);
    // A fresh pipe for every case, since reading it uses it up. The file is read first and leaves
    // the pipe untouched, so "-" then finds the same bytes.
    FedInput piped(c.content);
    // Runs the same expectation against the file and stdin, so the two sources cannot drift apart
    // in limits, trimming or error texts.
    for (const std::string& source : {path, std::string("-")}) {
      auto got = ReadSecretInput(PipeConsole(piped.fds[0], &err), kLabel, source, in);
      if (c.code == 0) {
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(*got, c.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(SyncExitCode(got.error()), c.code);
        EXPECT_EQ(got.error().Message(), std::string(kLabel) + ": " + c.want);
      }
    }
  }
}

TEST(SyncSecretInputs, SourcesThatCannotBeReadSafelyAreRefused) {
  io::StringWriter err;
  // This one pipe is handed to all three refused reads below, and the read near the end checks
  // that its data is still there.
  FedInput piped("never read\n");
  Console terminal = PipeConsole(piped.fds[0], &err);
  // The console's flag makes it a terminal here, although the descriptor is a pipe. That is what
  // turns "-" into a refusal: typed text would be visible.
  terminal.inTerminal = true;
  auto echo = ReadSecretInput(terminal, kLabel, "-", NewVaultPasswordInput());
  EXPECT_EQ(MessageOf(echo.error()),
            "secrets sync enable: --password-file - would echo the vault password on this "
            "terminal; omit it to get a hidden prompt");
  // An empty source stands for "no file given" and asks for a hidden prompt, which a console
  // without a terminal cannot offer. The message names the flag of this particular input.
  auto noPrompt = ReadSecretInput(PipeConsole(piped.fds[0], &err), kLabel, "",
                                  NewPasswordInput());
  EXPECT_EQ(MessageOf(noPrompt.error()),
            "secrets sync enable: no terminal to prompt for the new vault password; pass "
            "--new-password-file <path> or --new-password-file -");
  auto missing = ReadSecretInput(PipeConsole(piped.fds[0], &err), kLabel, "/nonexistent/pw",
                                 CurrentVaultPasswordInput());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(SyncExitCode(missing.error()), 2);
  // Only the front is compared, because the rest is the system's own wording for the failed open.
  EXPECT_EQ(missing.error().Message().rfind("secrets sync enable: open --password-file: ", 0), 0u)
      << missing.error().Message();
  // Nothing was consumed from the input by the refusals.
  char c;
  // One byte read means the data was left alone. Had a refusal drained the pipe, this would return
  // 0 at end of input and not hang, as the write end is closed.
  EXPECT_EQ(::read(piped.fds[0], &c, 1), 1);

  // Two inputs cannot share stdin, since the first would use up what the second needs. One "-"
  // beside a file is accepted, as the last check shows.
  Error shared = RefuseSharedStdin(kLabel, {{"--password-file", "-"}, {"--recovery-key-file", "-"}});
  EXPECT_EQ(MessageOf(shared),
            "secrets sync enable: only one input can be read from stdin (-); use a file for the "
            "others");
  EXPECT_FALSE(RefuseSharedStdin(kLabel, {{"--password-file", "-"}, {"--recovery-key-file", "k"}}));
}

TEST(SyncSecretInputs, ARecoveryKeyDecodesAsTypedAndAMalformedOneIsRefused) {
  testing::TempDir dir;
  const std::string key(32, '\x5a');
  auto text = zvv1::EncodeRecoveryKey(key);
  ASSERT_TRUE(text.ok());
  io::StringWriter err;
  const std::string path = dir.path() + "/key";
  // The spaces and the CRLF around the key stand for a careless copy; the decoded result must
  // still be the 32 key bytes.
  testing::WriteFile(path, "  " + *text + "  \r\n");
  auto got = ReadRecoveryKey(PipeConsole(-1, &err), kLabel, path);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, key);
  // Two ways to be malformed: the first text lacks its last character, the second keeps its length
  // but has a changed first character, so a length check alone would not refuse it.
  for (const std::string& bad : {text->substr(0, text->size() - 1), "U" + text->substr(1)}) {
    testing::WriteFile(path, bad);
    auto refused = ReadRecoveryKey(PipeConsole(-1, &err), kLabel, path);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(SyncExitCode(refused.error()), 2);
    EXPECT_EQ(refused.error().Message(),
              "secrets sync enable: the recovery key is malformed; copy it exactly as the "
              "recovery kit shows it");
  }
}

// DeviceID and Account are filled in as well, although the written kit holds just the title, the
// origin, the vault id and the key. The exact file comparison below would fail if they leaked into
// it.
secretsync::RecoveryKit SampleKit() {
  secretsync::RecoveryKit k;
  k.VaultID = "vault-1";
  k.DeviceID = "device-1";
  k.Account = "ada@example.com";
  k.VaultOrigin = "https://vault.example.com";
  k.RecoveryKey = "ABCD-EFGH";
  return k;
}

TEST(SyncRecoveryKit, AClaimedFileGetsTheFourLinesPrivatelyAndIsNeverOverwritten) {
  testing::TempDir dir;
  // Neither parent folder exists yet. Claiming the file has to create both, readable by the owner
  // alone, before the kit itself is written.
  const std::string path = dir.path() + "/new/deeper/kit.txt";
  io::StringWriter err;
  {
    auto kit = ClaimKitFile(kLabel, path);
    ASSERT_TRUE(kit.ok()) << kit.error().Message();
    EXPECT_EQ(ModeOf(dir.path() + "/new"), 0700u);
    EXPECT_EQ(ModeOf(dir.path() + "/new/deeper"), 0700u);
    // The console has no input, since a kit that goes to a file needs no acknowledgement.
    ASSERT_FALSE(kit->Deliver(PipeConsole(-1, &err), false, false, SampleKit()));
    EXPECT_TRUE(kit->Written());
  }
  // Read after the claim went out of scope, which shows that a written kit outlives its handle.
  // The next test checks the opposite for an unwritten one.
  EXPECT_EQ(testing::ReadFile(path),
            "Zolvane vault recovery kit\nvault origin: https://vault.example.com\nvault id: "
            "vault-1\nrecovery key: ABCD-EFGH\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(err.str(), "recovery kit written to " + path + " (mode 0600); keep it offline\n");

  auto again = ClaimKitFile(kLabel, path);
  ASSERT_FALSE(again.ok());
  // An existing file is refused with 4 and not with the 2 of a wrong flag. The older kit may be
  // the sole copy of a recovery key, so replacing it would lose that key.
  EXPECT_EQ(SyncExitCode(again.error()), 4);
  EXPECT_EQ(again.error().Message(),
            "secrets sync enable: --recovery-kit-out " + path +
                " already exists; name a new file so a saved kit is never overwritten");
  EXPECT_NE(testing::ReadFile(path).find("vault-1"), std::string::npos);
}

TEST(SyncRecoveryKit, AnUnwrittenClaimLeavesNoFileAndAShownKitNeedsAnAcknowledgement) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/kit.txt";
  {
    auto kit = ClaimKitFile(kLabel, path);
    ASSERT_TRUE(kit.ok());
    // The claim creates the file at once, before there is a key to put in it. A path that cannot
    // be written is thus found out early, while stopping still costs nothing.
    EXPECT_TRUE(fs::exists(path));
  }  // dropped unwritten: removed
  EXPECT_FALSE(fs::exists(path));

  io::StringWriter err;
  // An empty pipe that is already closed: the wait for Enter meets end of input, which must not
  // count as an acknowledgement.
  FedInput eof("");
  auto shownOnly = ClaimKitFile(kLabel, "");
  ASSERT_TRUE(shownOnly.ok());
  Error unacked = shownOnly->Deliver(PipeConsole(eof.fds[0], &err), true, false, SampleKit());
  EXPECT_EQ(SyncExitCode(unacked), 2);
  EXPECT_EQ(MessageOf(unacked),
            "secrets sync enable: the recovery kit was not acknowledged; nothing was uploaded");
  // The kit had already been printed when the run was refused, so the refusal is about the missing
  // answer and not about showing it.
  EXPECT_NE(err.str().find("\nZolvane vault recovery kit\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Press Enter once you have saved it: "), std::string::npos);

  // A bare line feed is the Enter that the prompt asks for, and with it the same delivery
  // succeeds.
  FedInput enter("\n");
  auto shown = ClaimKitFile(kLabel, "");
  ASSERT_FALSE(shown->Deliver(PipeConsole(enter.fds[0], &err), true, false, SampleKit()));
  EXPECT_TRUE(shown->Shown());
}

TEST(SyncRecoveryKit, TheDestinationRulesRefuseARunWithNowhereToShowTheKit) {
  io::StringWriter err;
  Console tty = PipeConsole(-1, &err);
  // The console can both show and confirm, so in the next two checks it is the flags that cause
  // the refusal.
  tty.promptTerminal = tty.confirmTerminal = true;
  flags::UniversalFlags plain, yes, json;
  yes.Yes = true;
  json.JSON = json.NoInteractive = true;
  const std::string noPlace =
      "secrets sync enable: the new recovery kit is shown once and stored nowhere, so it needs a "
      "terminal to show it on (without --json) or --recovery-kit-out <path>; this run has neither";
  // Three runs get the same refusal: --yes and --json despite a terminal, and a plain run without
  // one.
  EXPECT_EQ(MessageOf(NewKitDestination(tty, kLabel, yes, "", false).error()), noPlace);
  EXPECT_EQ(MessageOf(NewKitDestination(tty, kLabel, json, "", false).error()), noPlace);
  EXPECT_EQ(MessageOf(NewKitDestination(PipeConsole(-1, &err), kLabel, plain, "", false).error()),
            noPlace);
  // The last argument says that another input takes stdin. The terminal could show the kit, but
  // Enter could not be read from it, so a kit file is needed.
  EXPECT_EQ(MessageOf(NewKitDestination(tty, kLabel, plain, "", true).error()),
            "secrets sync enable: an input read from stdin (-) leaves nothing to acknowledge the "
            "recovery kit with; add --recovery-kit-out <path>");
  auto shown = NewKitDestination(tty, kLabel, plain, "", false);
  ASSERT_TRUE(shown.ok());
  EXPECT_TRUE(shown->show);

  BundleSecretFlags both;
  // A recovery key that is given and one that is newly made exclude each other. In the same way a
  // kit file makes sense just when a new key is made, which the second pair of flags checks.
  both.newRecoveryKey = true;
  both.recoveryKeyFile = "k";
  EXPECT_EQ(MessageOf(CheckBundleSecretFlags("secrets sync rotate-recovery", both)),
            "secrets sync rotate-recovery: --recovery-key-file and --new-recovery-key cannot be "
            "combined");
  BundleSecretFlags kitOnly;
  kitOnly.kitOut = "kit.txt";
  EXPECT_EQ(MessageOf(CheckBundleSecretFlags("x", kitOnly)),
            "x: --recovery-kit-out needs --new-recovery-key");
}

TEST(SyncRecoveryKit, BundleSecretsReadFromStdinWithTheKitInAFileAndDropAClaimOnAFailedRead) {
  testing::TempDir dir;
  io::StringWriter err;
  flags::UniversalFlags json;
  json.JSON = json.NoInteractive = true;
  BundleSecretFlags f;
  f.newRecoveryKey = true;
  // The password can come from stdin even without a terminal, because the kit goes to a file and
  // needs no Enter.
  f.passwordFile = "-";
  f.kitOut = dir.path() + "/kit.txt";
  {
    FedInput pw("current password\n");
    // The claim belongs to the result, so it lives until the end of this block. Nothing was
    // delivered, and leaving the block must therefore remove the file.
    auto s = ReadBundleSecrets(PipeConsole(pw.fds[0], &err), "x", json, f);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->password, "current password");
    EXPECT_TRUE(s->kit && s->kit->Claimed());
  }
  EXPECT_FALSE(fs::exists(f.kitOut)) << "an unwritten kit claim stays behind";
  // Now the password read fails on empty input. The failed call has no result to hand back, yet it
  // must not leave a kit file behind either.
  FedInput empty("");
  auto failed = ReadBundleSecrets(PipeConsole(empty.fds[0], &err), "x", json, f);
  EXPECT_EQ(MessageOf(failed.error()), "x: the vault password is empty");
  EXPECT_FALSE(fs::exists(f.kitOut));
}

TEST(SyncRecoveryKit, ACodeFromStdinStopsAtItsLineAndAtTheLimit) {
  io::StringWriter err;
  // The code is followed by further input on the next line. Spaces around it are dropped, but
  // "rest" must stay in the pipe for a later reader, so the code may not be read ahead past its
  // line feed.
  FedInput two("  123456  \nrest");
  auto first = ReadCodeArg(PipeConsole(two.fds[0], &err), "x", "-");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "123456");
  // Five zeroed bytes for a read of four, so the text is still terminated when it is made into a
  // string.
  char rest[5] = {};
  EXPECT_EQ(::read(two.fds[0], rest, 4), 4);
  EXPECT_EQ(std::string(rest), "rest");
  // 16384 letters are the limit and "dd" lies beyond it. The code comes back cut at the limit,
  // whereas a password that is too long is refused.
  FedInput longLine(std::string(16384, 'c') + "dd\n");
  auto capped = ReadCodeArg(PipeConsole(longLine.fds[0], &err), "x", "-");
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, std::string(16384, 'c'));
  FedInput blank("   \n");
  EXPECT_EQ(MessageOf(ReadCodeArg(PipeConsole(blank.fds[0], &err), "x", "-").error()),
            "x: no code on stdin");
}

// --- the built zv ---

json::Value JSONOf(const std::string& text) {
  // Behaves like the helper of the same name in sync_cmd_test.cpp; both sit in unnamed namespaces,
  // so they do not clash when linked together. Bad JSON fails the test and yields a default Value.
  auto v = json::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Leaves a home as a finished enable would record it, with the sync keys in a file keystore. No
// keys, sync state or vault file are written, so a test that uses it covers what works from the
// config alone.
void WriteFileKeystoreConfig(const std::string& zv_home, bool enabled) {
  secretsync::Config cfg;
  cfg.Enabled = enabled;
  cfg.InstallID = testing::StandinID(2);
  cfg.VaultOrigin = testing::kStandinVaultOrigin;
  cfg.VaultID = testing::StandinID(1);
  cfg.DeviceID = testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = "complete";
  cfg.Target.Backend = "keychain";
  cfg.Target.IndexPath = zv_home + "/secrets/index.json";
  cfg.Target.KeystoreBackend = "file";
  ASSERT_FALSE(secretsync::WriteConfig(zv_home + "/secrets/sync", cfg));
}

TEST(SyncEnableCommand, RefusalsComeBeforeTheSignInAndLeaveNothingBehind) {
  testing::TempDir home;
  const std::string zvHome = home.path() + "/.zolvane";
  // With --json and no --recovery-kit-out there is nowhere to show the kit, so this run stops with
  // exit 2. The same arguments are used again below on a home that has a config.
  auto noKit = testing::RunZv(home.path(), {"secrets", "sync", "enable", "--json"});
  EXPECT_EQ(noKit.exit_code, 2) << noKit.err;
  EXPECT_EQ(JSONOf(noKit.err).as_object().Find("error")->as_string(),
            "secrets sync enable: the recovery kit is shown once and stored nowhere, so it needs a "
            "terminal to show it on (without --json) or --recovery-kit-out <path>; this run has "
            "neither");
  auto resume = testing::RunZv(home.path(), {"secrets", "sync", "enable", "--resume", "--json"});
  EXPECT_EQ(resume.exit_code, 10) << resume.err;
  EXPECT_EQ(JSONOf(resume.err).as_object().Find("error")->as_string(),
            "secrets sync enable: there is no enable to resume on this device; run `zv secrets "
            "sync enable`");
  EXPECT_FALSE(fs::exists(zvHome + "/secrets/sync"));

  WriteFileKeystoreConfig(zvHome, false);
  // Same arguments as the first run, but now 4 instead of 2: the device's existing setup is judged
  // before the missing place for a kit.
  auto partial = testing::RunZv(home.path(), {"secrets", "sync", "enable", "--json"});
  EXPECT_EQ(partial.exit_code, 4) << partial.err;
  WriteFileKeystoreConfig(zvHome, true);
  // Even --resume together with --accept-sealed does not get past an enabled device, where
  // --accept-sealed alone is taken as a change of setting, as the next test shows.
  auto twice = testing::RunZv(home.path(), {"secrets", "sync", "enable", "--resume",
                                            "--accept-sealed", "--json"});
  EXPECT_EQ(twice.exit_code, 4) << twice.err;
  EXPECT_EQ(JSONOf(twice.err).as_object().Find("error")->as_string(),
            "secrets sync enable: sync is already enabled on this device");
}

TEST(SyncEnableCommand, AcceptSealedOnAnEnabledDeviceChangesOnlyTheSetting) {
  testing::TempDir home;
  const std::string zvHome = home.path() + "/.zolvane";
  WriteFileKeystoreConfig(zvHome, true);
  auto before = secretsync::ReadConfig(zvHome + "/secrets/sync");
  // No password or kit option is given. On an enabled device this is a change of setting and not a
  // setup, so neither is needed.
  auto r = testing::RunZv(home.path(), {"secrets", "sync", "enable", "--accept-sealed", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value data = *JSONOf(r.out).as_object().Find("data");
  EXPECT_TRUE(data.as_object().Find("setting_only")->as_bool()) << r.out;
  EXPECT_TRUE(data.as_object().Find("accept_sealed")->as_bool());
  EXPECT_FALSE(data.as_object().Find("resumed")->as_bool());
  // Find returns a null pointer for a key that is not there. No kit was made, so its path must be
  // absent and not empty.
  EXPECT_EQ(data.as_object().Find("recovery_kit_path"), nullptr);
  auto after = secretsync::ReadConfig(zvHome + "/secrets/sync");
  // Two checks in one: the read has to succeed and a config has to exist. Without both, the
  // accesses through *after below would be invalid.
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_TRUE((*after)->AcceptSealed);
  (*after)->AcceptSealed = false;
  EXPECT_EQ((*after)->VaultID, (**before).VaultID);
  EXPECT_TRUE((*after)->Enabled);
}

TEST(SyncEnableCommand, AnAgentMayTurnAcceptSealedOffButNotOn) {
  // The commands run in this process, so the home has to be switched for the process itself; a
  // folder passed to RunZv would not do.
  testing::ScopedHome home;
  WriteFileKeystoreConfig(home.zolvane_home(), true);
  CallerIdentifier saved = CallerHook();
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  // The direction decides and not the flag: an agent is refused with 6 when it would loosen the
  // setting and is allowed when it tightens it.
  Ran on = RunCmd({"sync", "enable", "--accept-sealed", "--json"});
  Ran off = RunCmd({"sync", "enable", "--accept-sealed=false", "--json"});
  CallerHook() = saved;
  EXPECT_EQ(on.code(), 6) << on.err_text;
  EXPECT_EQ(off.code(), 0) << off.err_text;
}

TEST(SyncDisableCommand, PlainDisableAndPurgeLeaveWhatTheySay) {
  testing::TempDir home;
  const std::string zvHome = home.path() + "/.zolvane";
  const std::string dir = zvHome + "/secrets/sync";
  WriteFileKeystoreConfig(zvHome, true);
  auto plain = testing::RunZv(home.path(), {"secrets", "sync", "disable", "--quiet"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The line about the membership is printed in spite of --quiet, because turning sync off does
  // not remove the device from the vault.
  EXPECT_NE(plain.err.find("This device is still a vault member."), std::string::npos);
  auto cfg = secretsync::ReadConfig(dir);
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_FALSE((*cfg)->Enabled);
  // SetupState stays complete when Enabled goes to false. The config and the keys are kept, so a
  // later enable can resume instead of starting over.
  EXPECT_EQ((*cfg)->SetupState, "complete");

  // With --json there is no terminal to confirm on and --yes is missing, so the purge is refused
  // and must not have deleted a thing.
  auto noYes = testing::RunZv(home.path(), {"secrets", "sync", "disable", "--purge", "--json"});
  EXPECT_EQ(noYes.exit_code, 2) << noYes.err;
  EXPECT_EQ(JSONOf(noYes.err).as_object().Find("error")->as_string(),
            "secrets sync disable: --purge deletes this device's sync keys; confirm on a terminal "
            "or pass --yes");
  EXPECT_TRUE(fs::exists(dir + "/config.json"));

  // State of every kind, a link to a file outside that must survive.
  testing::WriteFile(dir + "/sync.db", "state");
  testing::WriteFile(dir + "/keys/keys.age", "k");
  testing::WriteFile(dir + "/sub/deeper/x", "x");
  testing::WriteFile(home.path() + "/outside/keep.txt", "keep");
  // A link to a folder outside the sync directory. The purge has to remove the link itself;
  // following it would delete keep.txt, which is checked below.
  fs::create_symlink(home.path() + "/outside", dir + "/link");
  testing::WriteFile(dir + "/keystore.lock", "");
  auto purged = testing::RunZv(home.path(), {"secrets", "sync", "disable", "--purge", "--yes",
                                             "--json"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  json::Value data = *JSONOf(purged.out).as_object().Find("data");
  EXPECT_TRUE(data.as_object().Find("purged")->as_bool());
  EXPECT_EQ(data.as_object().Find("vault_id")->as_string(), testing::StandinID(1));
  EXPECT_EQ(purged.err, "");  // the membership line is not printed with --json
  // State, keys, nested folders, the link and the config are gone. The two lock files remain:
  // keystore.lock was written above, while sync.lock comes from the commands.
  EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"keystore.lock", "sync.lock"}));
  EXPECT_EQ(testing::ReadFile(home.path() + "/outside/keep.txt"), "keep");

  auto second = testing::RunZv(home.path(), {"secrets", "sync", "disable", "--purge", "--yes"});
  // The first purge deleted the config, so this one meets a home that does not sync and ends with
  // 10.
  EXPECT_EQ(second.exit_code, 10) << second.err;
}

// --- enable on the stand-in vault ---

TEST_F(EnableOnStandin, AFreshEnableWritesTheKitThenUploadsAndResumesAfterDisable) {
  // The kits folder does not exist before the run, so the command also has to create the kit's
  // parent.
  const std::string kit = home_.home() + "/kits/kit.txt";
  Ran r = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit}));
  ASSERT_EQ(r.code(), 0) << r.err_text << r.out;
  json::Value data = *JSONOf(r.out).as_object().Find("data");
  EXPECT_EQ(data.as_object().Find("recovery_kit_path")->as_string(), kit);
  EXPECT_EQ(ModeOf(kit), 0600u);
  const std::string text = testing::ReadFile(kit);
  // The comparison ends just before the key, which is made anew on each enable and cannot be known
  // in advance.
  EXPECT_EQ(text.rfind("Zolvane vault recovery kit\nvault origin: https://vault.example.com\n"
                       "vault id: " + vault_->vaultID() + "\nrecovery key: ",
                       0),
            0u)
      << text;
  EXPECT_TRUE(vault_->recoveryBundle().has_value());
  auto cfg = secretsync::ReadConfig(dir());
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_TRUE((*cfg)->Enabled);
  EXPECT_EQ((*cfg)->SetupState, "complete");

  // A second enable is refused with 4. It names a new kit file, so the refusal must also leave no
  // empty claim at that path.
  Ran again = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit + ".2"}));
  EXPECT_EQ(again.code(), 4) << again.err_text;
  EXPECT_FALSE(fs::exists(kit + ".2"));

  ASSERT_EQ(RunCmd({"sync", "disable", "--json"}).code(), 0);
  // A copy of the number of requests so far. If it has not grown after the resume, the config was
  // merely switched back on and no cycle reached the vault.
  const size_t requests = vault_->requests().size();
  // Needs neither a password nor a kit file: the vault and its recovery bundle are already in
  // place from the first enable.
  Ran resumed = RunCmd(Enable({"--resume"}));
  ASSERT_EQ(resumed.code(), 0) << resumed.err_text;
  EXPECT_TRUE(JSONOf(resumed.out).as_object().Find("data")->as_object().Find("resumed")->as_bool());
  EXPECT_GT(vault_->requests().size(), requests) << "the re-enable ran no cycle";
  cfg = secretsync::ReadConfig(dir());
  EXPECT_TRUE(cfg.ok() && *cfg && (*cfg)->Enabled);
}

TEST_F(EnableOnStandin, AnUnwritableKitUploadsNothingAndAnExistingOneIsUntouched) {
  const std::string existing = home_.home() + "/kit.txt";
  testing::WriteFile(existing, "my old kit");
  Ran exists = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", existing}));
  EXPECT_EQ(exists.code(), 4) << exists.err_text;
  EXPECT_EQ(testing::ReadFile(existing), "my old kit");
  // The kit's file is claimed before the first request, so a path that cannot be used costs
  // nothing: the vault has seen no request and no config marks the device as partly set up.
  EXPECT_TRUE(vault_->requests().empty());
  EXPECT_FALSE(fs::exists(dir() + "/config.json"));

  // A folder where the kit's parent should be cannot hold it.
  testing::WriteFile(home_.home() + "/blocker", "file");
  Ran blocked = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out",
                               home_.home() + "/blocker/kit.txt"}));
  // Exit 5 tells a folder that cannot be made from the 4 of a kit that already exists.
  EXPECT_EQ(blocked.code(), 5) << blocked.err_text;
  EXPECT_TRUE(vault_->requests().empty());
}

TEST_F(EnableOnStandin, AStoppedEnableIsPartialAndResumesWithoutAPasswordOrKit) {
  // One refusal is queued for the upload of the recovery bundle, which stops the first enable
  // halfway. The later resume finds the queue empty and can finish.
  vault_->QueueRecoveryRefusals({"quota_exceeded"});
  const std::string kit = home_.home() + "/kit.txt";
  Ran first = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit}));
  ASSERT_NE(first.code(), 0) << first.out;
  EXPECT_NE(first.err_text.find("setup is incomplete, continue it with `zv secrets sync enable "
                                "--resume`"),
            std::string::npos)
      << first.err_text;
  EXPECT_TRUE(fs::exists(kit)) << "the kit was handed out before the uploads";
  // A plain enable on a half-finished setup is refused with 4, since a fresh start would make a
  // second key beside the one already handed out.
  Ran plain = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit + ".2"}));
  EXPECT_EQ(plain.code(), 4) << plain.err_text;
  // Continues from what the first run prepared, so no password is asked for and the kit already
  // handed out stays the valid one.
  Ran resumed = RunCmd(Enable({"--resume"}));
  ASSERT_EQ(resumed.code(), 0) << resumed.err_text;
  EXPECT_FALSE(fs::exists(kit + ".2"));
  EXPECT_TRUE(vault_->recoveryBundle().has_value());
  auto cfg = secretsync::ReadConfig(dir());
  EXPECT_TRUE(cfg.ok() && *cfg && (*cfg)->Enabled);
}

// --- rotate-recovery ---

TEST(SyncRotateRecoveryCommand, FlagRefusalsComeBeforeAnythingIsOpened) {
  testing::TempDir home;
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The first three cases share a text because --resume sends a rotation whose password and kit
  // were fixed earlier. In the case with two "-", --change-password is given so that the shared
  // stdin is the sole thing wrong.
  const Case cases[] = {
      {{"--resume", "--change-password"},
       "--resume sends the rotation already prepared; it takes no password or kit options"},
      {{"--resume", "--password-file", "pw.txt"},
       "--resume sends the rotation already prepared; it takes no password or kit options"},
      {{"--resume", "--recovery-kit-out", "kit.txt"},
       "--resume sends the rotation already prepared; it takes no password or kit options"},
      {{"--new-password-file", "pw.txt"}, "--new-password-file needs --change-password"},
      {{"--password-file", "-", "--new-password-file", "-", "--change-password"},
       "only one input can be read from stdin (-); use a file for the others"},
      {{"--wait-lock", "11m"}, "--wait-lock must be more than 0 and at most 10m0s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"secrets", "sync", "rotate-recovery", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.text);
    auto r = testing::RunZv(home.path(), args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(JSONOf(r.err).as_object().Find("error")->as_string(),
              std::string("secrets sync rotate-recovery: ") + c.text);
  }
  // Every case above was refused before the store was touched, so not even the secrets folder
  // exists.
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets"));
}

class RotateOnStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the hooks are replaced; TearDown restores the whole table, so the lambdas that
    // capture this do not outlive the fixture.
    saved_ = Ops();
    vault_ = std::make_unique<testing::SeededVault>(home_.zolvane_home());
    Ops().openEngine = [this](const ctx::Context& c, const OpenRequest&,
                              SyncEnv&) -> Result<OpenedSync> {
      OpenedSync o;
      // The rotation also works from the sync config, so the one on disk is handed over with the
      // engine. If it is missing or unreadable, o.cfg keeps its defaults.
      auto cfg = secretsync::ReadConfig(home_.zolvane_home() + "/secrets/sync");
      if (cfg.ok() && *cfg) o.cfg = **cfg;
      ZV_ASSIGN_OR_RETURN(o.engine, vault_->Open(c));
      return o;
    };
    // Reports a sign-in as done without asking for one, so the rotation tests need no sign-in
    // service.
    Ops().ensureRecoverySignIn = [](const ctx::Context&, const SignInRequest&, const std::string&) -> Error { return {}; };
  }
  void TearDown() override { Ops() = saved_; }

  // Declared before vault_ and so destroyed after it, as the vault keeps its files in this home.
  testing::ScopedHome home_;
  std::unique_ptr<testing::SeededVault> vault_;

 private:
  SyncOps saved_;
};

TEST_F(RotateOnStandin, AFirstBundleNeedsAChosenPasswordAndTheKitGoesToTheClaimedFile) {
  const std::string kit = home_.home() + "/kit.txt";
  const std::string pw = home_.home() + "/pw.txt";
  // "elevenchars" is 6 + 5 = 11 characters, one short of the minimum. "twelve chars", used further
  // down, is 6 + 1 + 5 = 12, since the space counts.
  testing::WriteFile(pw, "elevenchars\n");
  // With no bundle in the vault yet, the password given is a newly chosen one, and so the minimum
  // length applies to it.
  ASSERT_FALSE(vault_->vault->recoveryBundle().has_value());
  Ran shortPw = RunCmd({"sync", "rotate-recovery", "--yes", "--json", "--password-file", pw,
                        "--recovery-kit-out", kit});
  EXPECT_EQ(shortPw.code(), 2) << shortPw.err_text;
  EXPECT_EQ(MessageOf(shortPw.err),
            "secrets sync rotate-recovery: the vault password must be at least 12 characters");
  EXPECT_FALSE(fs::exists(kit)) << "the claimed kit file stayed behind";

  testing::WriteFile(pw, "twelve chars\n");
  // Names the same kit path as the refused run. That works just because the refused run removed
  // its claim; a leftover file would be refused as an existing kit.
  Ran sealed = RunCmd({"sync", "rotate-recovery", "--yes", "--password-file", pw,
                       "--recovery-kit-out", kit});
  ASSERT_EQ(sealed.code(), 0) << sealed.err_text << sealed.out;
  EXPECT_NE(sealed.out.find("recovery bundle sealed for the first time (bundle "),
            std::string::npos)
      << sealed.out;
  EXPECT_NE(sealed.out.find("new recovery kit: " + kit), std::string::npos) << sealed.out;
  EXPECT_EQ(ModeOf(kit), 0600u);
  EXPECT_NE(testing::ReadFile(kit).find("vault id: " + vault_->vaultID), std::string::npos);
  EXPECT_TRUE(vault_->vault->recoveryBundle().has_value());
}

TEST_F(RotateOnStandin, TheConfirmationNeedsATerminalOrYes) {
  // A kit file is named, so the missing confirmation is the sole reason to refuse. Without --yes
  // and without a terminal the run ends before it leaves a file.
  Ran r = RunCmd({"sync", "rotate-recovery", "--json", "--recovery-kit-out",
                  home_.home() + "/kit.txt"});
  EXPECT_EQ(r.code(), 2);
  EXPECT_EQ(MessageOf(r.err), "secrets sync rotate-recovery: confirm on a terminal or pass --yes");
  EXPECT_FALSE(fs::exists(home_.home() + "/kit.txt"));
}

// --- recover ---

TEST(SyncRecoverCommand, TargetAndFlagRefusalsComeBeforeTheSignIn) {
  testing::TempDir home;
  const std::string kit = home.path() + "/kit.txt";
  const std::string id = testing::StandinID(1);
  // A kit that is valid in spite of its form: another title, blank and extra lines, and spaces
  // around the vault id. Its origin differs from the one passed later, which the last case relies
  // on.
  testing::WriteFile(kit, "Some other title\n\n  vault id: " + id +
                              "  \nvault origin: https://elsewhere.example.com\nextra line\n");
  testing::WriteFile(home.path() + "/nokit.txt", "Zolvane vault recovery kit\nvault id: short\n");
  const std::string device = testing::StandinDevice(1, "ada@example.com", "owner").Record.DeviceID;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The cases run from flags alone to the contents of a kit file. In the last one the vault id
  // agrees with the kit, so the different origin is what stops the run.
  const std::vector<Case> cases = {
      {{}, "name the vault with --recovery-kit <file> or --vault-id <id>"},
      {{"--use", "key"}, "--use must be password or recovery-key"},
      {{"--vault-id", id, "--recovery-key-file", "k"}, "--recovery-key-file needs --use recovery-key"},
      {{"--vault-id", id, "--use", "recovery-key", "--password-file", "p"},
       "--password-file needs --use password"},
      {{"--vault-id", id, "--keep", device, "--remove-others=false"}, "--keep needs --remove-others"},
      {{"--vault-id", id, "--keep", device.substr(0, 8)}, "--keep takes full device IDs"},
      {{"--vault-id", id, "--use", "recovery-key", "--recovery-key-file", "-",
        "--new-password-file", "-"},
       "only one input can be read from stdin (-); use a file for the others"},
      {{"--recovery-kit", home.path() + "/nokit.txt"},
       "the recovery kit file names no valid vault id"},
      {{"--recovery-kit", kit, "--vault-id", testing::StandinID(3)},
       "--vault-id differs from the vault the recovery kit names"},
      {{"--recovery-kit", kit, "--vault-id", id, "--vault-origin", testing::kStandinVaultOrigin},
       "the recovery kit names another vault origin than this environment's; run from the "
       "environment it was made in"},
  };
  testing::RunOptions opts;
  // Points the registry at a port on this machine, so a run that got as far as signing in would
  // not reach a real service.
  opts.env["ZOLVANE_REGISTRY_URL"] = "http://127.0.0.1:9";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"secrets", "sync", "recover", "--json", "--yes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.text);
    auto r = testing::RunZv(home.path(), args, opts);
    // The arguments include --yes, so a 2 here cannot come from a missing confirmation.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(JSONOf(r.err).as_object().Find("error")->as_string(),
              "secrets sync recover: " + c.text);
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.zolvane/secrets/sync"));

  // A home that already syncs, with no recovery pending, is refused.
  WriteFileKeystoreConfig(home.path() + "/.zolvane", true);
  // With valid flags it is now the existing setup that refuses, with 4. Recovering over it would
  // replace the identity this device already has in a vault.
  auto synced = testing::RunZv(home.path(), {"secrets", "sync", "recover", "--json", "--yes",
                                             "--vault-id", id}, opts);
  EXPECT_EQ(synced.exit_code, 4) << synced.err;
}

TEST(SyncRecoverKit, TheLabelledLinesAreReadWhateverSurroundsThem) {
  const std::string id = testing::StandinID(1);
  // Mixes line endings, padding and a repeated label. Spaces around a value are dropped, but the
  // one inside "AB CD" is kept for the key's own decoding.
  auto k = ParseRecoveryKit("x", "title\r\n\nvault id: " + testing::StandinID(2) +
                                     "\n  vault id:   " + id +
                                     "\nrecovery key: AB CD\nVault origin: ignored\n");
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(k->vaultID, id);  // a later line wins
  EXPECT_EQ(k->key, "AB CD");
  EXPECT_EQ(k->origin, "");  // labels are case-sensitive
  // A key alone is not enough, because without a vault id it is unknown which vault it opens.
  EXPECT_EQ(MessageOf(ParseRecoveryKit("x", "recovery key: AB\n").error()),
            "x: the recovery kit file names no valid vault id");
  // Three secrets are affected and one is named, so 3 - 1 = 2 are reported as not stored here. The
  // escape byte in the name is printed as the four characters \x1b, so it cannot act on the
  // terminal.
  EXPECT_EQ(NeedsRotateLines(3, {"A\x1b"}),
            (std::vector<std::string>{
                "rotate these 3 secret(s) at their provider; the removed device could read them:",
                "  A\\x1b", "  and 2 not stored on this device"}));
}

TEST_F(EnableOnStandin, AVaultEnabledHereIsRecoveredOntoAFreshHomeFromItsKit) {
  const std::string kit = home_.home() + "/kit.txt";
  ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit})).code(), 0);
  // A second home on this machine: a fresh device with its own file vault.
  testing::TempDir fresh;
  const std::string freshHome = fresh.path() + "/.zolvane";
  ::setenv("ZOLVANE_HOME", freshHome.c_str(), 1);
  // Uses the passphrase source of the fixture, so the commands run below can open this file again
  // with the same passphrase.
  auto backend = secrets::AgeFileBackend::New(freshHome + "/secrets/vault.age",
                                              Ops().passphrase.get(), std::chrono::seconds(5), 10);
  ASSERT_TRUE(backend.ok());
  // Recover does its work on an existing store, so the second home gets its file vault before the
  // command runs.
  ASSERT_FALSE((*backend)->InitVault(ctx::Context::Background(), "card").Err);
  const std::string newKit = fresh.path() + "/new-kit.txt";
  // Reads the old kit and names a separate file for the new one. The other device stays a member
  // because of --remove-others=false, which is why removed_devices is empty below.
  Ran r = RunCmd({"sync", "recover", "--backend", "file", "--json", "--yes", "--recovery-kit", kit,
                  "--password-file", pwFile(), "--remove-others=false", "--recovery-kit-out",
                  newKit, "--vault-origin", testing::kStandinVaultOrigin});
  ::setenv("ZOLVANE_HOME", home_.zolvane_home().c_str(), 1);
  // Checked after ZOLVANE_HOME points back to the fixture's home, so a failure that ends the test
  // here does not leave the variable on a folder about to be deleted.
  ASSERT_EQ(r.code(), 0) << r.err_text << r.out;
  json::Value data = *JSONOf(r.out).as_object().Find("data");
  EXPECT_EQ(data.as_object().Find("vault_id")->as_string(), vault_->vaultID());
  EXPECT_EQ(data.as_object().Find("removed_devices")->as_array().size(), 0u);
  EXPECT_EQ(data.as_object().Find("recovery_kit_path")->as_string(), newKit);
  EXPECT_TRUE(data.as_object().Find("changes_sent")->as_bool());
  EXPECT_EQ(data.as_object().Find("attention"), nullptr);
  EXPECT_EQ(ModeOf(newKit), 0600u);
  // The recovery seals the bundle under a new key, so the two kits must differ.
  EXPECT_NE(testing::ReadFile(newKit), testing::ReadFile(kit));
  auto cfg = secretsync::ReadConfig(freshHome + "/secrets/sync");
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_TRUE((*cfg)->Enabled);
  EXPECT_EQ((*cfg)->VaultID, vault_->vaultID());
}

TEST_F(EnableOnStandin, ARecoveryStoppedAfterEnrolmentResumesOnTheSameDevice) {
  const std::string kit = home_.home() + "/kit.txt";
  ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit})).code(), 0);
  testing::TempDir fresh;
  const std::string freshHome = fresh.path() + "/.zolvane";
  ::setenv("ZOLVANE_HOME", freshHome.c_str(), 1);
  auto backend = secrets::AgeFileBackend::New(freshHome + "/secrets/vault.age",
                                              Ops().passphrase.get(), std::chrono::seconds(5), 10);
  ASSERT_TRUE(backend.ok());
  ASSERT_FALSE((*backend)->InitVault(ctx::Context::Background(), "card").Err);
  // The enrolment lands; the next membership post is refused.
  vault_->QueueMembershipRefusals({"", "quota_exceeded"});
  const std::string newKit = fresh.path() + "/new-kit.txt";
  // Run again with the same flags, the new kit's file included.
  std::vector<std::string> args = {"sync", "recover", "--backend", "file", "--json", "--yes",
                                   "--recovery-kit", kit, "--password-file", pwFile(),
                                   "--remove-others=false", "--vault-origin",
                                   testing::kStandinVaultOrigin, "--recovery-kit-out", newKit};
  // The empty entry in the queue lets the enrolment through and the one after it is refused, so
  // this run stops with the device already a member of the vault.
  Ran stopped = RunCmd(args);
  // Read before the second run, so that the last check can tell whether the resume replaced the
  // kit.
  const std::string handedOut = testing::ReadFile(newKit);
  // Also read between the two runs: this record holds the device and install ids that the resumed
  // run has to carry on with.
  auto pending = secretsync::ReadPendingRecovery(ctx::Context::Background(),
                                                 freshHome + "/secrets/sync",
                                                 std::chrono::system_clock::now());
  // The same command without --json, since the checks below look for lines of the plain output. It
  // still names the new kit's path, which the first run has already filled; the resume must accept
  // that and not refuse it as an existing file.
  std::vector<std::string> plain = args;
  plain.erase(std::find(plain.begin(), plain.end(), "--json"));
  Ran resumed = RunCmd(plain);
  ::setenv("ZOLVANE_HOME", home_.zolvane_home().c_str(), 1);
  ASSERT_NE(stopped.code(), 0) << stopped.out;
  ASSERT_TRUE(pending.ok() && pending->has_value()) << stopped.err_text;
  ASSERT_EQ(resumed.code(), 0) << resumed.err_text << resumed.out;
  // The resumed run names the device by the first 8 characters of its id. A match with the pending
  // record shows that it did not enrol a second device.
  EXPECT_NE(resumed.out.find("as device " + (*pending)->DeviceID.substr(0, 8)), std::string::npos)
      << resumed.out;
  EXPECT_NE(resumed.out.find("the old recovery kit no longer works; keep the new one an earlier "
                             "run handed out"),
            std::string::npos)
      << resumed.out;
  auto cfg = secretsync::ReadConfig(freshHome + "/secrets/sync");
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_EQ((*cfg)->InstallID, (*pending)->InstallID);
  EXPECT_EQ(testing::ReadFile(newKit), handedOut) << "the kit of the first run was replaced";
}

TEST_F(EnableOnStandin, ARecoveryWhoseFirstPushLeftARekeyPendingSaysSoAndExitsTwelve) {
  const std::string kit = home_.home() + "/kit.txt";
  ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit})).code(), 0);
  testing::TempDir fresh;
  const std::string freshHome = fresh.path() + "/.zolvane";
  InitFileVault(freshHome);
  // The fresh device holds a secret of its own, which the recovery's sync
  // pushes; the vault answers that the key is being rotated.
  SetLocalSecret(freshHome, "ONLY_HERE", "local value");
  // Two refusals are queued, so a single retry within the run would not get the change through and
  // the rekey is still pending at the end.
  vault_->RefuseNextPuts({{409, "rekey_required", ""}, {409, "rekey_required", ""}});
  ::setenv("ZOLVANE_HOME", freshHome.c_str(), 1);
  Ran r = RunCmd({"sync", "recover", "--backend", "file", "--yes", "--recovery-kit", kit,
                  "--password-file", pwFile(), "--remove-others=false", "--recovery-kit-out",
                  fresh.path() + "/new-kit.txt", "--vault-origin", testing::kStandinVaultOrigin});
  ::setenv("ZOLVANE_HOME", home_.zolvane_home().c_str(), 1);
  // The same 12 that open conflicts give: the command did its work, but something is left for the
  // user to resolve. The config check at the end shows that the device is enabled all the same.
  EXPECT_EQ(r.code(), 12) << r.err_text << r.out;
  EXPECT_NE(r.err_text.find("The recovery finished, but this device's own changes were not all "
                            "sent; resolve what is listed below, then run `zv secrets sync now`."),
            std::string::npos)
      << r.err_text;
  EXPECT_NE(r.out.find("needs attention: rekey_pending"), std::string::npos) << r.out;
  EXPECT_EQ(r.err_text.find("Sign out every other zv-web session"), std::string::npos)
      << "no other device was removed";
  auto cfg = secretsync::ReadConfig(freshHome + "/secrets/sync");
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_TRUE((*cfg)->Enabled) << "the recovery itself completed";
}

// A fresh home of its own (a second device on this machine) that the
// commands below run in, with its file vault made.
std::string FreshDevice(const testing::TempDir& fresh) {
  // Prepares the folder but leaves ZOLVANE_HOME alone; the caller has to set it before running
  // commands there and reset it afterwards. The TempDir stays the caller's and must outlive the
  // returned path.
  const std::string freshHome = fresh.path() + "/.zolvane";
  auto backend = secrets::AgeFileBackend::New(freshHome + "/secrets/vault.age",
                                              Ops().passphrase.get(), std::chrono::seconds(5), 10);
  EXPECT_TRUE(backend.ok());
  // EXPECT does not return on failure, so this guard keeps a backend that could not be made from
  // being dereferenced.
  if (backend.ok()) {
    EXPECT_FALSE((*backend)->InitVault(ctx::Context::Background(), "card").Err);
  }
  return freshHome;
}

// Gives nullopt both when no recovery is pending and when the record cannot be read, but the
// second case also marks the test failed, so the two are not confused.
std::optional<secretsync::PendingRecovery> PendingRecoveryIn(const std::string& zv_home) {
  auto pending = secretsync::ReadPendingRecovery(ctx::Context::Background(), zv_home + "/secrets/sync",
                                                 std::chrono::system_clock::now());
  EXPECT_TRUE(pending.ok());
  return pending.ok() ? *pending : std::nullopt;
}

// A mistyped vault id used to leave a recovery pending for 30 days, which
// every later recovery, enable and join refused to pass.
TEST_F(EnableOnStandin, AMistypedVaultIdLeavesNothingPendingAndTheRightOneRecovers) {
  const std::string kit = home_.home() + "/kit.txt";
  ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit})).code(), 0);
  testing::TempDir fresh;
  const std::string freshHome = FreshDevice(fresh);
  ::setenv("ZOLVANE_HOME", freshHome.c_str(), 1);
  Ran typo = RunCmd({"sync", "recover", "--backend", "file", "--json", "--yes", "--vault-id",
                     testing::StandinID(77), "--password-file", pwFile(), "--recovery-kit-out",
                     fresh.path() + "/typo-kit.txt", "--vault-origin", testing::kStandinVaultOrigin});
  // This and the check for sync.db have to come before the next run, which succeeds and creates
  // sync state of its own.
  auto left = PendingRecoveryIn(freshHome);
  const bool syncDB = fs::exists(freshHome + "/secrets/sync/sync.db");
  // Runs in the same home without a cancel in between. It would be refused if the mistyped attempt
  // had left a record behind.
  Ran right = RunCmd({"sync", "recover", "--backend", "file", "--json", "--yes", "--recovery-kit", kit,
                      "--password-file", pwFile(), "--remove-others=false", "--recovery-kit-out",
                      fresh.path() + "/new-kit.txt", "--vault-origin", testing::kStandinVaultOrigin});
  ::setenv("ZOLVANE_HOME", home_.zolvane_home().c_str(), 1);
  EXPECT_EQ(typo.code(), 3) << typo.err_text;
  EXPECT_EQ(MessageOf(typo.err), "secrets sync recover: secretsync: the vault server holds no recovery bundle");
  EXPECT_FALSE(left.has_value());
  EXPECT_FALSE(syncDB);
  EXPECT_EQ(right.code(), 0) << right.err_text << right.out;
}

// A recovery that stopped after it posted this device is left for the same
// call to resume; every refusal it causes names the command that cancels
// it, and the cancel clears the home for the next.
TEST_F(EnableOnStandin, ARecoveryLeftPendingIsNamedByEveryRefusalAndCancels) {
  const std::string kit = home_.home() + "/kit.txt";
  ASSERT_EQ(RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", kit})).code(), 0);
  const std::string id = vault_->vaultID();
  testing::TempDir fresh;
  const std::string freshHome = FreshDevice(fresh);
  ::setenv("ZOLVANE_HOME", freshHome.c_str(), 1);
  // Kept as a value because the same call is made twice: first to be stopped, and at the end to
  // show that the cancel made room for a full recovery.
  const std::vector<std::string> recover = {
      "sync", "recover", "--backend", "file", "--json", "--yes", "--recovery-kit", kit, "--password-file",
      pwFile(), "--remove-others=false", "--recovery-kit-out", fresh.path() + "/new-kit.txt", "--vault-origin",
      testing::kStandinVaultOrigin};
  // The device's addition is refused: it was sent, so the attempt stays.
  vault_->QueueMembershipRefusals({"quota_exceeded"});
  Ran stopped = RunCmd(recover);
  // Taken while the recovery is pending; the later checks need its vault and device ids after the
  // cancel has removed the record.
  auto pending = PendingRecoveryIn(freshHome);
  // Names a different vault, so it cannot count as a resume. It must be refused without disturbing
  // the pending record, which the cancel below still has to find.
  Ran other = RunCmd({"sync", "recover", "--backend", "file", "--json", "--yes", "--vault-id",
                      testing::StandinID(77), "--password-file", pwFile(), "--vault-origin",
                      testing::kStandinVaultOrigin});
  Ran enable = RunCmd(Enable({"--password-file", pwFile(), "--recovery-kit-out", fresh.path() + "/kit2.txt"}));
  // A join and a recovery are cancelled by separate commands. This one finds no join, so it ends
  // with 3 and points to the other command instead of cancelling the recovery.
  Ran joinCancel = RunCmd({"devices", "add", "--cancel", "--backend", "file", "--json"});
  Ran cancelled = RunCmd({"sync", "recover", "--cancel", "--backend", "file", "--json"});
  // Read right after the cancel and before the last recovery, which writes sync state again.
  auto after = PendingRecoveryIn(freshHome);
  const bool syncDB = fs::exists(freshHome + "/secrets/sync/sync.db");
  // A second cancel is not a silent success: with nothing left to cancel it ends with 3.
  Ran again = RunCmd({"sync", "recover", "--cancel", "--backend", "file", "--json"});
  Ran right = RunCmd(recover);
  ::setenv("ZOLVANE_HOME", home_.zolvane_home().c_str(), 1);

  EXPECT_NE(stopped.code(), 0) << stopped.out;
  // ASSERT, because the checks below read the ids through pending.
  ASSERT_TRUE(pending.has_value()) << stopped.err_text;
  EXPECT_EQ(pending->VaultID, id);
  EXPECT_EQ(other.code(), 2) << other.err_text;
  EXPECT_EQ(MessageOf(other.err),
            "secrets sync recover: a recovery of vault " + id +
                " is in progress on this device; finish it with `zv secrets sync recover --vault-id " + id +
                "`, or cancel it with `zv secrets sync recover --cancel`");
  EXPECT_NE(enable.code(), 0);
  EXPECT_NE(MessageOf(enable.err).find(
                "another recovery is in progress here; cancel it first with `zv secrets sync recover --cancel`"),
            std::string::npos)
      << MessageOf(enable.err);
  EXPECT_EQ(joinCancel.code(), 3) << joinCancel.err_text;
  EXPECT_EQ(MessageOf(joinCancel.err),
            "secrets devices add: there is no join in progress on this device; a recovery is, and `zv secrets "
            "sync recover --cancel` cancels it");
  ASSERT_EQ(cancelled.code(), 0) << cancelled.err_text;
  json::Value data = *JSONOf(cancelled.out).as_object().Find("data");
  EXPECT_EQ(data.as_object().Find("status")->as_string(), "cancelled");
  EXPECT_EQ(data.as_object().Find("vault_id")->as_string(), id);
  // The cancel reports the device it gave up, which must be the one from the stopped run.
  EXPECT_EQ(data.as_object().Find("device_id")->as_string(), pending->DeviceID);
  EXPECT_FALSE(after.has_value());
  EXPECT_FALSE(syncDB);
  EXPECT_EQ(again.code(), 3) << again.err_text;
  EXPECT_EQ(MessageOf(again.err), "secrets sync recover: there is no recovery in progress on this device");
  EXPECT_EQ(right.code(), 0) << right.err_text << right.out;
}

}  // namespace
}  // namespace zv::secretscmd
