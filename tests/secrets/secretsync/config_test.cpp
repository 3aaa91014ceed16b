/*
 * Checks how the sync configuration is written, read, validated and matched to the secrets store
 * in use. Most tests start from a valid Config or StoreTarget and change one member, so a refusal
 * has one cause. WriteConfig validates before it touches the file; ReadConfig first checks the
 * kind and size of the file, then parses it, then applies the same rules, and each stage has its
 * own message. SetAcceptSealed joins the two, reading the file and writing it back when the switch
 * changes. The file tests share a scoped home directory and the path of config.json below it.
 */
#include "secrets/secretsync/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/errors/error.h"
#include "secrets/secretsync/errors.h"
#include "secrets/zvv1/cjson.h"
#include "support/testenv.h"

namespace zv::secretsync {
namespace {

// Encodes 16 equal bytes, the form that the identifier rule accepts.
std::string ID(char fill) { return zvv1::B64Encode(std::string(16, fill)); }

StoreTarget FileTarget() {
  StoreTarget t;
  t.Backend = "file";
  t.IndexPath = "/home/u/.zolvane/secrets/index.json";
  t.VaultPath = "/home/u/.zolvane/secrets/vault.age";
  t.KeystoreBackend = "file";
  t.IndexGeneration = "gen-1";
  return t;
}

// Passes validation as it stands. Enabled goes together with the "complete" setup state, so a test
// that changes the state must also clear Enabled, unless it wants the refusal.
Config Complete() {
  Config c;
  c.Enabled = true;
  c.InstallID = ID('\x01');
  c.VaultOrigin = "https://vault.zolvane.com";
  c.RegistryURL = "https://registry.zolvane.com";
  c.VaultID = ID('\x02');
  c.DeviceID = ID('\x03');
  c.Account = "ada@example.com";
  c.EnabledAt = "2026-12-31T10:00:00+01:00";
  c.SetupState = "complete";
  c.Target = FileTarget();
  return c;
}

// The leading :: picks the gtest namespace; plain testing in this file reaches the helpers such as
// ScopedHome and TempDir.
class SyncConfig : public ::testing::Test {
 protected:
  testing::ScopedHome home_;
  // Built from home_, which must therefore be declared first, since members are initialised in the
  // order of their declaration.
  std::string dir_ = home_.home() + "/.zolvane/secrets/sync";
  std::string path() const { return dir_ + "/config.json"; }
};

TEST_F(SyncConfig, AWrittenConfigReadsBackAndKeepsItsMemberOrder) {
  Config c = Complete();
  c.AcceptSealed = true;
  ASSERT_FALSE(WriteConfig(dir_, c));

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the file is for its owner alone,
  // and so is the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = testing::ReadFile(path());
  // The whole text is compared, so member order, indentation and the final newline are all fixed.
  // accept_sealed comes last and is there because the test switched it on. The time keeps its
  // +01:00 offset and is not turned into UTC.
  EXPECT_EQ(text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"enabled\": true,\n"
            "  \"install_id\": \"" +
                c.InstallID +
                "\",\n"
                "  \"vault_origin\": \"https://vault.zolvane.com\",\n"
                "  \"registry_url\": \"https://registry.zolvane.com\",\n"
                "  \"vault_id\": \"" +
                c.VaultID +
                "\",\n"
                "  \"device_id\": \"" +
                c.DeviceID +
                "\",\n"
                "  \"account\": \"ada@example.com\",\n"
                "  \"enabled_at\": \"2026-12-31T10:00:00+01:00\",\n"
                "  \"setup_state\": \"complete\",\n"
                "  \"store_target\": {\n"
                "    \"backend\": \"file\",\n"
                "    \"index_path\": \"/home/u/.zolvane/secrets/index.json\",\n"
                "    \"vault_path\": \"/home/u/.zolvane/secrets/vault.age\",\n"
                "    \"keystore_backend\": \"file\",\n"
                "    \"index_generation\": \"gen-1\"\n"
                "  },\n"
                "  \"accept_sealed\": true\n"
                "}\n");

  auto back = ReadConfig(dir_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The result has two layers: an error when reading failed, and an empty optional when there was
  // no file. Both are checked before the double dereference.
  ASSERT_TRUE(back->has_value());
  const Config& r = **back;
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.InstallID, c.InstallID);
  EXPECT_EQ(r.RegistryURL, c.RegistryURL);
  EXPECT_EQ(r.EnabledAt, c.EnabledAt);
  EXPECT_EQ(r.Target.VaultPath, c.Target.VaultPath);
  EXPECT_EQ(r.Target.IndexGeneration, "gen-1");
  EXPECT_TRUE(r.AcceptSealed);
}

TEST_F(SyncConfig, EmptyOptionalMembersAreLeftOutAndReadBackEmpty) {
  Config c = Complete();
  c.EnabledAt.clear();
  c.RegistryURL.clear();
  c.Target.VaultPath.clear();
  c.Target.IndexGeneration.clear();
  ASSERT_FALSE(WriteConfig(dir_, c));
  const std::string text = testing::ReadFile(path());
  // accept_sealed was never set here, so false counts as empty and is left out like the cleared
  // strings.
  for (const char* gone : {"enabled_at", "accept_sealed", "vault_path", "index_generation"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  // An empty registry address is still written.
  EXPECT_NE(text.find("\"registry_url\": \"\""), std::string::npos);
  auto back = ReadConfig(dir_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  EXPECT_FALSE((*back)->AcceptSealed);
  EXPECT_EQ((*back)->EnabledAt, "");
}

TEST_F(SyncConfig, NoFileIsNotFoundAndARelativeDirectoryIsAnInvalidOption) {
  auto missing = ReadConfig(dir_);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  // A missing file is a success without a value, so callers can tell a sync that was never set up
  // from a broken file.
  EXPECT_FALSE(missing->has_value());

  auto rel = ReadConfig("secrets/sync");
  ASSERT_FALSE(rel.ok());
  EXPECT_TRUE(errors::Is(rel.error(), ErrInvalidOptions()));
  EXPECT_EQ(rel.error().Message(),
            "secretsync: invalid options: sync directory must be an absolute path");
  // Writing applies the same rule to the directory as reading, even though the config itself is
  // valid.
  Status w = WriteConfig("secrets/sync", Complete());
  EXPECT_TRUE(errors::Is(w, ErrInvalidOptions()));
}

TEST_F(SyncConfig, OnlyASmallRegularFileIsRead) {
  // A valid file outside the sync directory. It serves as the link's target and later as the text
  // to pad, so a refusal cannot come from the content.
  ASSERT_FALSE(WriteConfig(home_.home() + "/elsewhere", Complete()));
  std::filesystem::create_directories(dir_);
  const std::string want = "secretsync: " + path() + " is not a regular file of a sane size";

  // A link to a valid file.
  ASSERT_EQ(::symlink((home_.home() + "/elsewhere/config.json").c_str(), path().c_str()), 0);
  auto linked = ReadConfig(dir_);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), want);
  ::unlink(path().c_str());

  // A directory.
  ::mkdir(path().c_str(), 0700);
  auto folder = ReadConfig(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), want);
  ::rmdir(path().c_str());

  // One byte over the bound, though valid JSON when padded with blanks.
  std::string text = testing::ReadFile(home_.home() + "/elsewhere/config.json");
  // The padding is blanks, which JSON allows after a value, so the size is the one reason to
  // refuse. At exactly kMaxConfigBytes the same text is read.
  text.resize(kMaxConfigBytes + 1, ' ');
  testing::WriteFile(path(), text);
  auto big = ReadConfig(dir_);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), want);
  text.resize(kMaxConfigBytes);
  testing::WriteFile(path(), text);
  EXPECT_TRUE(ReadConfig(dir_).ok());
}

TEST_F(SyncConfig, ADocumentOfAnotherShapeDoesNotParse) {
  ASSERT_FALSE(WriteConfig(dir_, Complete()));
  const std::string good = testing::ReadFile(path());
  // Swaps one piece of the good document and returns a changed copy. The check that the piece was
  // found guards the cases against a change in the written format, which would otherwise leave
  // them testing nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Parsing is strict: an unknown member is refused at the top and inside store_target, as are a
  // wrong type, a fraction for the version, null for a string and a repeated member. registry_url
  // may be empty but not absent. An array, half a document and an empty file fail with the same
  // message.
  const std::string cases[] = {
      replaced("\"enabled\": true,", "\"enabled\": true, \"color\": \"red\","),
      replaced("\"backend\": \"file\",", "\"backend\": \"file\", \"extra\": 1,"),
      replaced("\"enabled\": true,", "\"enabled\": \"yes\","),
      replaced("\"schema_version\": 1,", "\"schema_version\": 1.5,"),
      replaced("\"registry_url\": \"https://registry.zolvane.com\",", ""),
      replaced("\"account\": \"ada@example.com\",", "\"account\": null,"),
      replaced("\"enabled\": true,", "\"enabled\": true, \"enabled\": false,"),
      "[1, 2]",
      good.substr(0, good.size() / 2),
      "",
  };
  const std::string want = "secretsync: " + path() + " does not parse";
  for (const std::string& text : cases) {
    testing::WriteFile(path(), text);
    auto r = ReadConfig(dir_);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }

  // The first value is the document: what follows it is not read.
  testing::WriteFile(path(), good + "{ trailing");
  // The trailing text would not parse by itself, so success shows that reading stops after the
  // first value.
  EXPECT_TRUE(ReadConfig(dir_).ok());
}

// Calls Validate directly, without a file, so the messages are those of the rules alone.
TEST(SyncConfigRules, EachRuleHasItsMessageInOrder) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* message;
  } cases[] = {
      {"schema", [](Config& c) { c.SchemaVersion = 2; },
       "secretsync: config.json has an unsupported schema version"},
      {"install id", [](Config& c) { c.InstallID = "short"; },
       "secretsync: config.json holds a malformed identifier"},
      {"vault id padded", [](Config& c) { c.VaultID += "=="; },
       "secretsync: config.json holds a malformed identifier"},
      {"device id 32 bytes", [](Config& c) { c.DeviceID = zvv1::B64Encode(std::string(32, 'x')); },
       "secretsync: config.json holds a malformed identifier"},
      {"origin", [](Config& c) { c.VaultOrigin.clear(); },
       "secretsync: config.json is missing the vault origin or account"},
      {"account", [](Config& c) { c.Account.clear(); },
       "secretsync: config.json is missing the vault origin or account"},
      {"state", [](Config& c) { c.SetupState = "done"; },
       "secretsync: config.json has an unknown setup state"},
      {"enabled early", [](Config& c) { c.SetupState = "items_uploaded"; },
       "secretsync: config.json is enabled before setup completed"},
      {"target", [](Config& c) { c.Target.Backend.clear(); },
       "secretsync: invalid options: store target has no backend"},
      // The schema is tested before anything else.
      {"schema first",
       [](Config& c) {
         c.SchemaVersion = 0;
         c.Account.clear();
       },
       "secretsync: config.json has an unsupported schema version"},
  };
  // Each case starts from a fresh config. In "schema first" both the version and the account are
  // wrong, and the version's message wins. The "target" case shows that the store target's own
  // error comes through unchanged, without the config.json wording.
  for (const Case& tc : cases) {
    Config c = Complete();
    tc.change(c);
    Status err = c.Validate();
    EXPECT_EQ(err.Message(), tc.message) << tc.name;
  }

  Config partial = Complete();
  partial.Enabled = false;
  // The unfinished setup states are valid as long as sync is off; "items_uploaded" is the same
  // state that is refused above while Enabled is true.
  for (const char* state : {"sealed", "genesis_uploaded", "bundle_uploaded", "items_uploaded"}) {
    partial.SetupState = state;
    EXPECT_FALSE(partial.Validate()) << state;
  }
  EXPECT_FALSE(Complete().Validate());
}

TEST_F(SyncConfig, ARefusedConfigLeavesTheFileAsItWas) {
  ASSERT_FALSE(WriteConfig(dir_, Complete()));
  const std::string before = testing::ReadFile(path());
  Config bad = Complete();
  // Enabled is still true here, which is what makes the unfinished state invalid.
  bad.SetupState = "items_uploaded";
  EXPECT_EQ(WriteConfig(dir_, bad).Message(),
            "secretsync: config.json is enabled before setup completed");
  // Equal content shows that the refusal came before the old file was truncated or replaced.
  EXPECT_EQ(testing::ReadFile(path()), before);

  // A file that no longer validates is refused with the rule's message.
  testing::WriteFile(path(), before.substr(0, before.find("\"setup_state\"")) +
                                 "\"setup_state\": \"items_uploaded\",\n" +
                                 before.substr(before.find("\"store_target\"")));
  // The edited text is well formed and has all its members, so it passes the parser and fails at
  // the rule, with the same message as the write.
  auto r = ReadConfig(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "secretsync: config.json is enabled before setup completed");
}

// The link points at a file with known content. Writing through the link would overwrite that
// file, so its content is checked whatever the write returned.
TEST_F(SyncConfig, AWriteReplacesALinkInsteadOfWritingThroughIt) {
  std::filesystem::create_directories(dir_);
  const std::string target = home_.home() + "/victim";
  testing::WriteFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  Status err = WriteConfig(dir_, Complete());
  EXPECT_EQ(testing::ReadFile(target), "keep");
  // Either refused, or the link itself replaced by the new file.
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link that was left in place and report the
  // target as a regular file.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  if (!err) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
  } else {
    EXPECT_EQ(err.Message().rfind("secretsync: write config.json: ", 0), 0u) << err.Message();
  }
}

// Checks the text and the kind of the error: callers can test for ErrInvalidOptions whichever
// member was at fault.
TEST(StoreTargetRules, EachRefusalWrapsInvalidOptions) {
  struct Case {
    void (*change)(StoreTarget&);
    const char* message;
  } cases[] = {
      {[](StoreTarget& t) { t.Backend.clear(); },
       "secretsync: invalid options: store target has no backend"},
      {[](StoreTarget& t) { t.IndexPath.clear(); },
       "secretsync: invalid options: store target index path must be absolute"},
      {[](StoreTarget& t) { t.IndexPath = "secrets/index.json"; },
       "secretsync: invalid options: store target index path must be absolute"},
      {[](StoreTarget& t) { t.VaultPath = "vault.age"; },
       "secretsync: invalid options: store target vault path must be absolute"},
      {[](StoreTarget& t) { t.KeystoreBackend.clear(); },
       "secretsync: invalid options: store target has no keystore backend"},
  };
  // An index path must be given and be absolute, while a vault path is refused here for being
  // relative. Left empty it is allowed, as the keychain target below shows.
  for (const Case& tc : cases) {
    StoreTarget t = FileTarget();
    tc.change(t);
    Status err = t.Validate();
    EXPECT_EQ(err.Message(), tc.message);
    EXPECT_TRUE(errors::Is(err, ErrInvalidOptions())) << tc.message;
  }
  StoreTarget keychain = FileTarget();
  keychain.Backend = "keychain";
  keychain.VaultPath.clear();
  EXPECT_FALSE(keychain.Validate());
}

// FileTarget stands for the recorded store and the changed copy for the one in use. An empty field
// in the table means that the two must match.
TEST(StoreTargetCheck, PathsCompareCleanedAndOtherMembersExactly) {
  struct Case {
    const char* name;
    void (*change)(StoreTarget&);
    const char* field;  // "" for a match
  } cases[] = {
      {"trailing separator",
       [](StoreTarget& t) { t.IndexPath = "/home/u/.zolvane/secrets/index.json/"; }, ""},
      {"dot element",
       [](StoreTarget& t) { t.IndexPath = "/home/u/./.zolvane//secrets/index.json"; }, ""},
      {"dot-dot element",
       [](StoreTarget& t) { t.VaultPath = "/home/u/.zolvane/x/../secrets/vault.age"; }, ""},
      {"generation", [](StoreTarget& t) { t.IndexGeneration = "gen-9"; }, ""},
      {"backend", [](StoreTarget& t) { t.Backend = "keychain"; }, "backend"},
      {"backend case", [](StoreTarget& t) { t.Backend = "File"; }, "backend"},
      {"index case", [](StoreTarget& t) { t.IndexPath = "/home/u/.zolvane/secrets/Index.json"; },
       "index_path"},
      {"vault gone", [](StoreTarget& t) { t.VaultPath.clear(); }, "vault_path"},
      {"keystore", [](StoreTarget& t) { t.KeystoreBackend = "keychain"; }, "keystore_backend"},
      // The first difference is the one named.
      {"two differ",
       [](StoreTarget& t) {
         t.VaultPath = "/other/vault.age";
         t.KeystoreBackend = "keychain";
       },
       "vault_path"},
  };
  // Paths are compared after cleaning, so "x/../secrets" equals "secrets" and a doubled or
  // trailing slash is ignored, but letter case counts. A changed index generation is no difference
  // at all. With both vault path and keystore changed, "vault_path" is reported, as it is compared
  // first.
  for (const Case& tc : cases) {
    StoreTarget in_use = FileTarget();
    tc.change(in_use);
    Status err = CheckStoreTarget(FileTarget(), in_use);
    if (std::string(tc.field).empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
      continue;
    }
    // The typed error carries the member's name in Field, so a caller need not take it from the
    // message.
    const StoreTargetError* ste = errors::As<StoreTargetError>(err);
    ASSERT_NE(ste, nullptr) << tc.name;
    EXPECT_EQ(ste->Field, tc.field) << tc.name;
    EXPECT_EQ(err.Message(),
              std::string("secretsync: the secrets store differs from the one sync was enabled "
                          "with (") +
                  tc.field + ")")
        << tc.name;
  }

  // Two empty vault paths match, while an empty one against a set one is a difference, as in the
  // case "vault gone".
  StoreTarget both_keychain = FileTarget();
  both_keychain.VaultPath.clear();
  EXPECT_FALSE(CheckStoreTarget(both_keychain, both_keychain));

  // The target in use is checked before anything is compared.
  StoreTarget relative = FileTarget();
  // This path also differs from the recorded one, so without the earlier check it would be
  // reported as a difference in index_path.
  relative.IndexPath = "index.json";
  Status err = CheckStoreTarget(FileTarget(), relative);
  EXPECT_TRUE(errors::Is(err, ErrInvalidOptions()));
  EXPECT_EQ(errors::As<StoreTargetError>(err), nullptr);
}

// The returned bool says whether the file was changed, not what the switch now holds: turning it
// on gives true, turning it on again false, turning it off true.
TEST_F(SyncConfig, TheSealedSwitchRewritesOnlyOnAChange) {
  // No file exists yet. ReadConfig reports that as an empty success, but here it becomes an error,
  // as there is nothing to switch.
  auto none = SetAcceptSealed(ctx::Context::Background(), dir_, true);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNotEnabled()));
  EXPECT_EQ(none.error().Message(), "secretsync: sync is not enabled");

  // Only the file's presence matters, not whether sync is enabled.
  Config c = Complete();
  c.Enabled = false;
  c.SetupState = "bundle_uploaded";
  ASSERT_FALSE(WriteConfig(dir_, c));

  auto on = SetAcceptSealed(ctx::Context::Background(), dir_, true);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_TRUE(*on);
  auto read = ReadConfig(dir_);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_TRUE((*read)->AcceptSealed);
  // The setup state survives the rewrite, so the switch can be moved in the middle of a setup.
  EXPECT_EQ((*read)->SetupState, "bundle_uploaded");

  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  auto again = SetAcceptSealed(ctx::Context::Background(), dir_, true);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(*again);
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // The same inode shows that the second call did not put a new file in place of the old one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  auto off = SetAcceptSealed(ctx::Context::Background(), dir_, false);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_TRUE(*off);
  // Switched off, the member disappears from the file instead of being written as false.
  EXPECT_EQ(testing::ReadFile(path()).find("accept_sealed"), std::string::npos);

  // A file that does not validate is refused as it reads.
  testing::WriteFile(path(), "{}");
  auto broken = SetAcceptSealed(ctx::Context::Background(), dir_, true);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "secretsync: " + path() + " does not parse");
}

// The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. A file over the
// limit gives an error, never its first bytes, so a caller cannot mistake a cut text for the
// whole. A missing file is an error here too, unlike in ReadConfig.
TEST(SmallFile, MoreThanTheLimitIsTooLarge) {
  testing::TempDir dir;
  const std::string p = dir.Join("f");
  testing::WriteFile(p, "12345");
  auto exact = ReadSmallFile(p, 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "12345");
  auto over = ReadSmallFile(p, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "file too large");
  EXPECT_FALSE(ReadSmallFile(dir.Join("missing"), 4).ok());
}

}  // namespace
}  // namespace zv::secretsync
