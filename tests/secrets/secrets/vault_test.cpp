/*
 * Exercises the age-encrypted vault backend on real files: its path rules, the sequence kept
 * inside the vault, the host's mark that exposes an older copy, the passphrase cache and the
 * recovery keys. Most tests build a Vault fixture, call Init to create the files and obtain a
 * recovery key, and then work through the backend. The files are also read directly, and the vault
 * is decrypted with a recovery key, so a check does not rest on the backend's own view. Second
 * backends with their own caches play other processes, and the last two tests go through a Store.
 */
#include "secrets/secrets/vault.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// A prompt that answers with the passphrases given, in turn, and counts.
struct Prompt {
  std::vector<std::string> answers;
  int asked = 0;
  PassphrasePrompt Fn() {
    // The returned function keeps a pointer to this object, so the Prompt must stay in place for
    // as long as a cache uses it.
    return [this](const ctx::Context&, PassphrasePurpose) -> Result<age::SecretBytes> {
      // When the answers run out the last one repeats: with two answers and asked at 5, the index
      // is min(5, 1) = 1. With no answers at all the passphrase is empty.
      std::string a = answers.empty() ? "" : answers[std::min<size_t>(asked, answers.size() - 1)];
      ++asked;
      return age::SecretBytes(a);
    };
  }
};

// The scrypt work factor is kept small: the tests are about the vault, not
// the cost of the derivation.
constexpr int kWork = 10;

// Member order matters: cache holds a function that points into prompt, and the backend takes the
// address of cache. The vault files are not made until Init, so a test can also look at a path
// with no vault.
struct Vault {
  TempDir tmp;
  std::string path = tmp.Join("secrets/vault.age");
  Prompt prompt{{"pass-one"}};
  PassphraseCache cache{prompt.Fn()};
  std::shared_ptr<AgeFileBackend> b = *AgeFileBackend::New(path, &cache, std::chrono::seconds(5), kWork);
  std::string recovery;

  void Init() {
    auto r = b->InitVault(Bg(), "laptop");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    // Kept because the key is handed out once, by InitVault; Sequence depends on it.
    recovery = std::string(r.RecoveryKey.View());
  }
  // Another process: its own cache and backend over the same files.
  std::shared_ptr<AgeFileBackend> Other(PassphraseCache& c) {
    return *AgeFileBackend::New(path, &c, std::chrono::seconds(5), kWork);
  }
  // Opens the file with a private key and bypasses the backend, so it asks for no passphrase,
  // leaves the mark alone and also works on a copy the backend would refuse.
  json::Value Document(const std::string& key_text) {
    auto plain = age::Decrypt({age::Identity::X25519(*age::X25519Identity::Parse(key_text))}, ReadFile(path));
    EXPECT_TRUE(plain.ok());
    return *json::Decode(plain->View());
  }
  int64_t Sequence() {
    // Stays -1 if the number cannot be read, which no test expects. Works only while the first
    // recovery key is still a recipient.
    int64_t s = -1;
    Document(recovery).Get("sequence")->GetInt64(&s);
    return s;
  }
};

TEST(FileVault, Paths) {
  PassphraseCache c;
  auto a = *AgeFileBackend::New("  /h/s/vault.age \n", &c, {}, 0);
  // Blanks and the newline around the path are trimmed before the other two names are derived.
  EXPECT_EQ(a->VaultPath(), "/h/s/vault.age");
  // An ".age" ending is replaced for the key file, so vault.age gives vault.key.age, whereas the
  // mark is appended to the full name.
  EXPECT_EQ(a->KeyPath(), "/h/s/vault.key.age");
  EXPECT_EQ(a->MarkPath(), "/h/s/vault.age.hwm");
  auto b = *AgeFileBackend::New("/h/s/v", &c, {}, 0);
  EXPECT_EQ(b->KeyPath(), "/h/s/v.key.age");
  EXPECT_EQ(b->MarkPath(), "/h/s/v.hwm");
  // A blank path, an absent cache and a work factor of 31 are refused at construction, while the 0
  // used above is accepted.
  EXPECT_FALSE(AgeFileBackend::New(" ", &c, {}, 0).ok());
  EXPECT_FALSE(AgeFileBackend::New("/v", nullptr, {}, 0).ok());
  EXPECT_FALSE(AgeFileBackend::New("/v", &c, {}, 31).ok());
}

TEST(FileVault, NoVaultAsksNothing) {
  Vault v;
  auto r = v.b->Get(Bg(), "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrVaultNotInitialized()));
  EXPECT_NE(r.error().Message().find("run `zv secrets recovery init`"), std::string::npos);
  // The absence of a vault must be noticed before the user is bothered for a passphrase that could
  // open nothing.
  EXPECT_EQ(v.prompt.asked, 0);
  // The lock file is there although the read failed, so the lock is taken before the vault is
  // looked for.
  EXPECT_TRUE(Exists(v.path + ".lock"));
}

TEST(FileVault, ValuesSequenceAndMark) {
  Vault v;
  v.Init();
  EXPECT_EQ(ReadFile(v.path + ".hwm"), "1\n");
  // Masked to the permission bits and compared for equality, so group and others must have no
  // access at all.
  EXPECT_EQ(std::filesystem::status(v.path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The length is given because the value starts with a zero byte, at which a plain C string would
  // end. Values are bytes, not text.
  ASSERT_FALSE(v.b->Set(Bg(), "b", std::string("\0bin\xff", 5)));
  ASSERT_FALSE(v.b->Set(Bg(), "a", "alpha"));
  // Init makes sequence 1 and each of the two writes adds one.
  EXPECT_EQ(ReadFile(v.path + ".hwm"), "3\n");
  EXPECT_EQ(*v.b->Get(Bg(), "b"), std::string("\0bin\xff", 5));
  EXPECT_EQ(*v.b->List(Bg()), (std::vector<std::string>{"a", "b"}));
  // A ref that is not there is left out of the map, while Get reports it as an error.
  auto many = v.b->GetMany(Bg(), {"a", "zzz"});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 1u);
  EXPECT_TRUE(errors::Is(v.b->Get(Bg(), "zzz").error(), ErrRefNotFound()));
  EXPECT_EQ(v.prompt.asked, 1);  // the passphrase was asked once, at init

  // The vault file is an ordinary age file that the recovery key opens,
  // values as Base64 text.
  json::Value doc = v.Document(v.recovery);
  EXPECT_EQ(doc.Get("schema_version")->number_text(), "1");
  EXPECT_EQ(doc.Get("secrets")->GetString("a"), "YWxwaGE=");
  EXPECT_EQ(doc.Get("recipients")->At(0)->GetString("label"), "laptop");
  EXPECT_EQ(ReadFile(v.path).find("alpha"), std::string::npos);

  std::string before = ReadFile(v.path);
  auto del = v.b->Delete(Bg(), "missing");
  EXPECT_TRUE(errors::Is(del, ErrRefNotFound()));
  // Encryption uses fresh random keys, so even a save of the same contents would change the bytes;
  // equality shows that nothing was saved.
  EXPECT_EQ(ReadFile(v.path), before);
  // The three changes make one save, from sequence 3 to 4. Deleting a ref that is not there is
  // tolerated in this call, unlike in Delete.
  ASSERT_FALSE(v.b->ApplyChanges(Bg(), {{"missing", "", true}, {"c", "gamma", false}, {"a", "", true}}));
  EXPECT_EQ(v.Sequence(), 4);
  EXPECT_EQ(*v.b->List(Bg()), (std::vector<std::string>{"b", "c"}));
}

TEST(FileVault, RollbackIsRefusedUntilAccepted) {
  Vault v;
  v.Init();
  ASSERT_FALSE(v.b->Set(Bg(), "a", "one"));
  std::string old = ReadFile(v.path);  // sequence 2
  ASSERT_FALSE(v.b->Set(Bg(), "a", "two"));
  ASSERT_FALSE(v.b->Set(Bg(), "a", "three"));
  // Brings back the vault file alone. The mark beside it still says 4, and that difference is what
  // gives the old copy away.
  WriteFile(v.path, old);

  auto r = v.b->Get(Bg(), "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrVaultRolledBack()));
  EXPECT_NE(r.error().Message().find("is at sequence 2 but this host recorded 4"), std::string::npos)
      << r.error().Message();
  // Writes are refused as well, since a save would otherwise build on the older values.
  EXPECT_TRUE(errors::Is(v.b->Set(Bg(), "b", "x"), ErrVaultRolledBack()));

  // The second argument is the sequence the caller believes the file to have. The file is at 2, so
  // 3 is refused and the mark stays put.
  auto wrong = v.b->AcceptRollback(Bg(), 3);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrVaultSequenceMismatch()));
  EXPECT_EQ(ReadFile(v.path + ".hwm"), "4\n");

  // Zero accepts whatever sequence the file has. The mark is lowered to 2, after which the older
  // copy is the valid one and the later values are given up.
  auto ok = v.b->AcceptRollback(Bg(), 0);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, 2);
  EXPECT_EQ(ReadFile(v.path + ".hwm"), "2\n");
  EXPECT_EQ(*v.b->Get(Bg(), "a"), "one");
}

TEST(FileVault, DamagedMark) {
  // The text has to be a number as a whole, so "12x" is not read as 12, and an empty file is not
  // treated like an absent one.
  for (const char* mark : {"abc\n", "", "12x"}) {
    Vault v;
    v.Init();
    WriteFile(v.path + ".hwm", mark);
    auto r = v.b->Get(Bg(), "a");
    ASSERT_FALSE(r.ok()) << mark;
    EXPECT_TRUE(errors::Is(r.error(), ErrVaultUnreadable())) << mark;
    EXPECT_NE(r.error().Message().find("secrets: parse vault sequence"), std::string::npos);
  }
  Vault v;
  v.Init();
  std::filesystem::remove(v.path + ".hwm");
  // Without a mark the vault opens as normal, and the lookup gets as far as finding no such ref.
  EXPECT_TRUE(errors::Is(v.b->Get(Bg(), "a").error(), ErrRefNotFound()));
  EXPECT_EQ(ReadFile(v.path + ".hwm"), "1\n");  // reads raise the mark too
}

TEST(FileVault, WrongAndStalePassphrases) {
  Vault v;
  v.Init();
  ASSERT_FALSE(v.b->Set(Bg(), "a", "one"));

  Prompt typo{{"pass-wrong", "pass-one"}};
  PassphraseCache c2(typo.Fn());
  auto other = v.Other(c2);
  auto r = other->Get(Bg(), "a");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrPassphraseIncorrect())) << r.error().Message();
  // The failed passphrase must leave the cache, or the next call would fail with it again without
  // asking.
  EXPECT_FALSE(c2.Cached());
  EXPECT_EQ(*other->Get(Bg(), "a"), "one");  // asked again, answered right
  EXPECT_EQ(typo.asked, 2);

  // Another process re-keys the vault under a new passphrase: the cached
  // one has gone stale, is dropped, and the next operation asks again.
  ASSERT_FALSE(v.b->UnlockWithRecovery(Bg(), v.recovery, "pass-two"));
  auto stale = other->Get(Bg(), "a");
  ASSERT_FALSE(stale.ok());
  // Told apart from a wrong answer: this passphrase had opened the vault before, so the user did
  // not mistype it.
  EXPECT_TRUE(errors::Is(stale.error(), ErrCachedPassphraseStale())) << stale.error().Message();
  EXPECT_FALSE(c2.Cached());

  PassphraseCache c3;
  c3.Replace("secret");
  // Drops the cached passphrase only if it equals the one given, so a caller whose passphrase
  // failed does not wipe a newer one put in meanwhile. Case counts.
  c3.ZeroIf("secreT");
  EXPECT_TRUE(c3.Cached());
  c3.ZeroIf("secret");
  EXPECT_FALSE(c3.Cached());
  // With nothing cached and no prompt to ask, the result is an error and not an empty passphrase.
  EXPECT_TRUE(errors::Is(c3.Value(Bg(), PassphrasePurpose::kUnlock).error(), ErrPassphraseEmpty()));
}

TEST(FileVault, OneUnlockScopeUnsealsOnce) {
  Vault v;
  v.Init();
  ASSERT_FALSE(v.b->Set(Bg(), "a", "one"));
  // Taken after the write above, so unseals spent on the preparation do not count.
  uint64_t base = v.b->Unseals();
  (void)v.b->Get(Bg(), "a");
  (void)v.b->Get(Bg(), "a");
  EXPECT_EQ(v.b->Unseals(), base + 2);  // once per call without a scope

  ctx::Context scoped = WithVaultUnlock(Bg());
  base = v.b->Unseals();
  EXPECT_EQ(*v.b->Get(scoped, "a"), "one");
  EXPECT_EQ(*v.b->Get(scoped, "a"), "one");
  ASSERT_FALSE(v.b->Set(scoped, "b", "two"));
  // Two reads and a write under the same scoped context share one unseal.
  EXPECT_EQ(v.b->Unseals(), base + 1);

  // A re-keyed vault has a new key file: the scope unseals it again.
  ASSERT_FALSE(v.b->UnlockWithRecovery(Bg(), v.recovery, "pass-two"));
  EXPECT_EQ(*v.b->Get(scoped, "b"), "two");
  EXPECT_EQ(v.b->Unseals(), base + 2);
}

TEST(FileVault, SealerForOtherFiles) {
  Vault v;
  v.Init();
  auto sealed = v.b->SealToVault(Bg(), "sync key");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(std::string(v.b->OpenFromVault(Bg(), *sealed)->View()), "sync key");
  // Sealed to the vault key alone, not to the recovery recipients.
  EXPECT_FALSE(age::Decrypt({age::Identity::X25519(*age::X25519Identity::Parse(v.recovery))}, *sealed).ok());

  auto stranger = *age::X25519Identity::Generate();
  // A well-formed age file for another key, so the failure is about who it is sealed to. The
  // random bytes below are no age file and get a different error.
  auto foreign = age::Encrypt({age::Recipient::X25519(stranger.PublicKey())}, "x");
  EXPECT_TRUE(errors::Is(v.b->OpenFromVault(Bg(), *foreign).error(), ErrNotSealedToVault()));
  EXPECT_TRUE(errors::Is(v.b->OpenFromVault(Bg(), "random bytes, not age").error(), ErrSealedUndecryptable()));
  EXPECT_FALSE(v.b->UnlockVault(Bg()));
}

TEST(VaultRecovery, InitMovesStrayFilesAside) {
  for (const char* mark : {"7\n", "0\n"}) {
    Vault v;
    // The stray files are written before InitVault has had a chance to make the directory.
    std::filesystem::create_directories(v.tmp.Join("secrets"));
    WriteFile(v.b->KeyPath(), "stale key");
    WriteFile(v.b->MarkPath(), mark);
    auto r = v.b->InitVault(Bg(), "  laptop ");
    ASSERT_FALSE(r.Err) << r.Err.Message();
    // The key file is moved aside in both rounds. A mark of 7 is kept as a backup too, while a
    // mark of 0 is just replaced; either way the new vault starts at 1.
    size_t want = std::string(mark) == "7\n" ? 2 : 1;
    ASSERT_EQ(r.Moved.size(), want) << mark;
    EXPECT_EQ(r.Moved[0].rfind(v.b->KeyPath() + ".bak-", 0), 0u) << r.Moved[0];
    // The name grows by 5 characters for ".bak-" and 15 for the suffix after it.
    EXPECT_EQ(r.Moved[0].size(), v.b->KeyPath().size() + 5 + 15);
    EXPECT_EQ(ReadFile(r.Moved[0]), "stale key");
    if (want == 2) {
      EXPECT_EQ(r.Moved[1].rfind(v.b->MarkPath() + ".bak-", 0), 0u);
    }
    EXPECT_EQ(ReadFile(v.b->MarkPath()), "1\n");
    EXPECT_EQ(r.Recipient.Label, "laptop");
    EXPECT_EQ(r.Recipient.Fingerprint, RecipientFingerprint(r.Recipient.PublicKey));
    EXPECT_EQ(r.Recipient.Fingerprint.size(), 16u);
    EXPECT_EQ(std::string(r.RecoveryKey.View()).substr(0, 16), "AGE-SECRET-KEY-1");
  }

  Vault v;
  v.Init();
  // Both files are compared, because a new key file beside the old vault would leave it unopenable
  // by passphrase.
  std::string before = ReadFile(v.path), key = ReadFile(v.b->KeyPath());
  auto again = v.b->InitVault(Bg(), "second");
  EXPECT_TRUE(errors::Is(again.Err, ErrVaultExists()));
  EXPECT_EQ(ReadFile(v.path), before);
  EXPECT_EQ(ReadFile(v.b->KeyPath()), key);

  Vault blank;
  // Read the double negative as "an error is returned": a label of blanks is refused, and before
  // the prompt is used.
  EXPECT_FALSE(!blank.b->InitVault(Bg(), "  \t").Err);
  EXPECT_EQ(blank.prompt.asked, 0);
}

TEST(VaultRecovery, RecipientsAreGuarded) {
  Vault v;
  v.Init();
  auto second = *age::X25519Identity::Generate();
  std::string secret_text = second.String();
  std::string lower;
  // A private key pasted in lower case must be recognised as one too, and not be reported as mere
  // nonsense.
  for (char c : secret_text) lower.push_back(static_cast<char>(std::tolower(c)));
  struct Case {
    std::string key;
    const Error* want;
    // Start of the expected message, or empty if the wording is not checked. Refused text is
    // quoted by four characters at most: "hello" becomes "hell...".
    std::string shown;
  };
  const std::vector<Case> cases = {
      {secret_text, &ErrRecipientIsPrivateKey(), ""},
      {lower, &ErrRecipientIsPrivateKey(), ""},
      {"hello", &ErrNotAgeRecipient(), "secrets: hell... is not an age recipient"},
      {"abc", &ErrNotAgeRecipient(), "secrets: abc... is not an age recipient"},
      {"  ", &ErrNotAgeRecipient(), "secrets: (empty) is not an age recipient"},
  };
  for (const auto& c : cases) {
    auto r = v.b->AddRecoveryRecipient(Bg(), "x", c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.key;
    if (!c.shown.empty()) {
      EXPECT_EQ(r.error().Message().rfind(c.shown, 0), 0u) << r.error().Message();
    }
    // Skips the 16-character prefix and four more, so the search is for the part of the key that
    // is its own.
    EXPECT_EQ(r.error().Message().find(secret_text.substr(20)), std::string::npos);
  }
  // None of the refused keys led to a save.
  EXPECT_EQ(v.Sequence(), 1);

  auto added = v.b->AddRecoveryRecipient(Bg(), "backup", " " + second.Recipient() + " ");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(v.Sequence(), 2);
  auto dup = v.b->AddRecoveryRecipient(Bg(), "again", second.Recipient());
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(errors::Is(dup.error(), ErrRecipientExists()));
  EXPECT_NE(dup.error().Message().find(added->Fingerprint + " is already labelled \"backup\""), std::string::npos);
  EXPECT_EQ(v.Sequence(), 2);
  // The new recipient opens the vault file from now on.
  EXPECT_TRUE(v.Document(secret_text).is_object());

  auto list = v.b->RecoveryRecipients(Bg());
  ASSERT_EQ(list->size(), 2u);
  std::string first_fp = (*list)[0].Fingerprint;
  std::string upper;
  for (char c : first_fp) upper.push_back(static_cast<char>(std::toupper(c)));
  // The fingerprint must be given in full, so its first 8 characters match nothing. Blanks around
  // it and upper case are forgiven in the next call.
  EXPECT_TRUE(errors::Is(v.b->RemoveRecoveryRecipient(Bg(), first_fp.substr(0, 8)), ErrRecipientNotFound()));
  ASSERT_FALSE(v.b->RemoveRecoveryRecipient(Bg(), "  " + upper + " "));
  EXPECT_EQ(v.b->RecoveryRecipients(Bg())->size(), 1u);
  auto last = v.b->RemoveRecoveryRecipient(Bg(), added->Fingerprint);
  // Without this recipient no recovery key could open the vault, so the last one cannot be
  // removed.
  EXPECT_TRUE(errors::Is(last, ErrLastRecipient()));
  // Read with the second key, as the first was removed and Sequence would fail. The add made 2 and
  // the removal 3; the refused calls saved nothing.
  EXPECT_EQ(v.Document(secret_text).Get("sequence")->number_text(), "3");

  // The removed key no longer opens the vault.
  auto gone = v.b->UnlockWithRecovery(Bg(), v.recovery, "new");
  EXPECT_TRUE(errors::Is(gone, ErrRecoveryKeyMismatch()));
  EXPECT_NE(gone.Message().find("has no recipient block for that key"), std::string::npos);
  // A malformed key gets the same kind of error as a well-formed one that does not fit.
  EXPECT_TRUE(errors::Is(v.b->UnlockWithRecovery(Bg(), "AGE-SECRET-KEY-1XYZ", "new"), ErrRecoveryKeyMismatch()));
  EXPECT_TRUE(errors::Is(v.b->UnlockWithRecovery(Bg(), secret_text, ""), ErrPassphraseEmpty()));
}

TEST(VaultRecovery, UnlockWithRecoveryRekeys) {
  Vault v;
  v.Init();
  ASSERT_FALSE(v.b->Set(Bg(), "a", "one"));
  std::string old = ReadFile(v.path);
  ASSERT_FALSE(v.b->Set(Bg(), "a", "two"));

  // Never onto an older copy.
  WriteFile(v.path, old);
  std::string key = ReadFile(v.b->KeyPath());
  EXPECT_TRUE(errors::Is(v.b->UnlockWithRecovery(Bg(), v.recovery, "pass-two"), ErrVaultRolledBack()));
  // The key file must be untouched after the refusal, or the current passphrase would stop
  // working.
  EXPECT_EQ(ReadFile(v.b->KeyPath()), key);
  ASSERT_TRUE(v.b->AcceptRollback(Bg(), 2).ok());

  ASSERT_FALSE(v.b->UnlockWithRecovery(Bg(), "\n" + v.recovery + "\n", "pass-two"));
  // Re-keying is a save like any other and takes the accepted copy from 2 to 3.
  EXPECT_EQ(v.Sequence(), 3);
  EXPECT_EQ(*v.b->Get(Bg(), "a"), "one");  // the same process goes on without a prompt
  // The one question dates from Init: the cache took over the new passphrase from the recovery
  // call.
  EXPECT_EQ(v.prompt.asked, 1);

  Prompt old_pass{{"pass-one"}};
  PassphraseCache c_old(old_pass.Fn());
  // This cache has never opened the vault, so the old passphrase counts as incorrect and not as
  // stale.
  EXPECT_TRUE(errors::Is(v.Other(c_old)->Get(Bg(), "a").error(), ErrPassphraseIncorrect()));
  Prompt new_pass{{"pass-two"}};
  PassphraseCache c_new(new_pass.Fn());
  EXPECT_EQ(*v.Other(c_new)->Get(Bg(), "a"), "one");
}

// Through the store: a wrong passphrase writes nothing and leaves the entry.
TEST(FileVault, StoreKeepsTheEntryOnAWrongPassphrase) {
  testing::ScopedHome home;
  Vault v;
  v.Init();
  Config cfg;
  cfg.IndexPath = v.tmp.Join("secrets/index.json");
  cfg.ManifestsDir = v.tmp.Join("manifests");
  cfg.Custom = v.b;
  cfg.CustomKind = "file";
  auto s = Store::Open(cfg);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Set(Bg(), "api", "value-one-1234", "me"));
  ASSERT_NE((*s)->Sealer(), nullptr);
  // Reads the entry from the file each time it is called. Index 0 will do, as "api" is the single
  // ref here.
  auto entry_of = [&] {
    json::Value idx = *json::Decode(ReadFile(cfg.IndexPath));
    return json::Encode(*idx.Get("refs")->At(0));
  };
  std::string before = entry_of();

  Prompt wrong{{"not-it"}};
  PassphraseCache c2(wrong.Fn());
  Config cfg2 = cfg;
  // Same vault files and same index, but a cache of its own that knows the wrong passphrase, as
  // another process would have.
  cfg2.Custom = v.Other(c2);
  auto s2 = Store::Open(cfg2);
  Error err = (*s2)->Set(Bg(), "api", "value-two-5678", "me");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPassphraseIncorrect())) << err.Message();
  EXPECT_FALSE(c2.Cached());
  // Compared as a whole, so a pending mark left by the failed write would show up too.
  EXPECT_EQ(entry_of(), before);
  EXPECT_EQ((*s)->Get(Bg(), "api")->first, "value-one-1234");
}

TEST(FileVault, StoreOpensTheFileBackendByName) {
  testing::ScopedHome home;
  TempDir tmp;
  Config cfg;
  cfg.Backend = "file";
  cfg.IndexPath = tmp.Join("secrets/index.json");
  EXPECT_TRUE(errors::Is(Store::Open(cfg).error(), ErrNoPassphraseSource()));
  PassphraseCache c;
  cfg.Passphrase = &c;
  // Succeeds although no vault was created and the cache has no prompt, so opening the store
  // unlocks nothing.
  auto s = Store::Open(cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Kind(), "file");
  auto* sealer = dynamic_cast<AgeFileBackend*>((*s)->Sealer());
  ASSERT_NE(sealer, nullptr);
  // The vault's place comes from the index path: it lies in the same directory.
  EXPECT_EQ(sealer->VaultPath(), tmp.Join("secrets/vault.age"));
}

}  // namespace
}  // namespace zv::secrets
