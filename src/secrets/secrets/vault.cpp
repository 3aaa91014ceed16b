/*
 * Keeps secrets in an age-encrypted file that is opened through a second file, the vault key
 * sealed with a passphrase. A third file, the mark, records the highest sequence this host has
 * accepted, so that an older vault put back in place is noticed. An operation on the stored
 * secrets first runs PrepareUnlock, which does the slow scrypt work outside the lock; then, under
 * the lock, VaultIdentity confirms the key and Load decrypts the vault and compares its sequence
 * with the mark. Writers go through Mutate, which adds one to the sequence and calls Save. The
 * vault is also encrypted to recovery recipients, and UnlockWithRecovery uses one of their keys to
 * set a new vault key and passphrase.
 */
#include "secrets/secrets/vault.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/errors.h"

namespace zv::secrets {

ZV_DEFINE_SENTINEL(ErrVaultSequenceMismatch, "secrets: vault is not at the sequence named")
ZV_DEFINE_SENTINEL(ErrPassphraseEmpty, "secrets: passphrase is empty")
ZV_DEFINE_SENTINEL(ErrVaultKeyNotOpened, "secrets: vault key not opened")
ZV_DEFINE_SENTINEL(ErrNotSealedToVault, "secrets: file is not sealed to this vault's key")
ZV_DEFINE_SENTINEL(ErrSealedUndecryptable, "secrets: sealed file cannot be decrypted")
ZV_DEFINE_SENTINEL(ErrVaultExists, "secrets: vault already exists")
ZV_DEFINE_SENTINEL(ErrRecipientExists, "secrets: recovery recipient already present")
ZV_DEFINE_SENTINEL(ErrNotAgeRecipient, "secrets: not an age recipient")
ZV_DEFINE_SENTINEL(ErrRecipientIsPrivateKey,
                   "secrets: that looks like a private key, not a public recipient")
ZV_DEFINE_SENTINEL(ErrRecipientNotFound, "secrets: recovery recipient not found")
ZV_DEFINE_SENTINEL(ErrLastRecipient, "secrets: refusing to remove the last recovery recipient")
ZV_DEFINE_SENTINEL(ErrRecoveryKeyMismatch, "secrets: recovery key does not open this vault")

namespace {

// Used by SealVaultKey when the backend was built with work factor 0. age takes the base-2
// logarithm of the scrypt cost, so 18 means 262144.
constexpr int kDefaultWorkFactor = 18;
constexpr int kMaxUnsealWorkFactor = 22;

// Wraps both errors, so errors::Is can find the general kind and the cause. UnlockWithRecovery
// relies on this to see age::ErrNoIdentityMatch behind ErrVaultUnreadable.
Error Pair(const Error& a, const Error& b) { return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b}); }

std::string B64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium reports includes the terminating NUL, which must not remain in the
  // string.
  out.resize(std::strlen(out.c_str()));
  return out;
}
// Accepts the text only if all of it is Base64; on failure out is wiped and left empty.
bool UnB64(std::string_view text, std::string& out) {
  // Four characters decode to three bytes, and the extra 3 covers the rounding: 10 characters give
  // a buffer of 10 bytes.
  out.assign(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first foreign character and can still report
  // success, so the end has to be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    sodium_memzero(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(len);
  return true;
}

// Vault keys already opened during one context, by backend address, so several operations pay for
// scrypt once. The members are mutable because the context hands the scope out as const; mu guards
// the map.
struct UnlockScope {
  mutable std::mutex mu;
  mutable std::map<const void*, std::shared_ptr<const AgeFileBackend::Unsealed>> keys;
};
// Only the address matters, as the key under which the scope is kept in a context.
const char kUnlockScopeKey = 0;

std::string StampUTC(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Error NoVault(const std::string& path) {
  return Errorf("secrets: no vault at {}; run `zv secrets recovery init` to create one: {}", path,
                ErrVaultNotInitialized());
}

Error RolledBack(const std::string& path, int64_t seq, int64_t mark) {
  return Errorf(
      "secrets: vault {} is at sequence {} but this host recorded {}; restore the newer vault or run `zv secrets "
      "recovery accept-rollback` to accept this one: {}",
      path, seq, mark, ErrVaultRolledBack());
}

// Shows at most the first four characters, since the rejected text may be something the user did
// not mean to print: "abcdefgh" becomes "abcd...".
std::string ShownRecipient(std::string_view text) {
  if (text.empty()) return "(empty)";
  if (text.size() <= 4) return std::string(text) + "...";
  return std::string(text.substr(0, 4)) + "...";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char are required, as std::tolower is undefined for negative values
  // other than EOF.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The decrypted vault. The sequence goes up by one with each write, and the ordered map gives List
// its byte order.
struct AgeFileBackend::Document {
  int64_t sequence = 0;
  std::vector<RecoveryRecipient> recipients;
  std::map<std::string, age::SecretBytes> secrets;
};

// An opened key together with the exact sealed bytes it came from. Comparing those bytes with the
// key file tells whether the identity is still current, without running scrypt again.
struct AgeFileBackend::Unsealed {
  std::string sealed;
  age::X25519Identity identity;
};

// --- passphrase cache ---

Result<age::SecretBytes> PassphraseCache::Value(const ctx::Context& ctx, PassphrasePurpose purpose) {
  // The mutex is held during the prompt, so threads that ask at the same time wait and share one
  // answer. A failed or empty answer is not cached, and the next call prompts again.
  std::lock_guard<std::mutex> g(mu_);
  if (value_.empty()) {
    if (!prompt_) return ErrPassphraseEmpty();
    auto got = prompt_(ctx, purpose);
    if (!got.ok()) return got.error();
    if (got->empty()) return ErrPassphraseEmpty();
    value_ = std::move(*got);
  }
  return value_;
}

void PassphraseCache::Replace(std::string_view passphrase) {
  std::lock_guard<std::mutex> g(mu_);
  value_ = age::SecretBytes(passphrase);
}

void PassphraseCache::Zero() {
  std::lock_guard<std::mutex> g(mu_);
  value_.Wipe();
}

// Wipes only if the cache still holds the passphrase that failed; another thread may have put in a
// different one meanwhile. sodium_memcmp reads the same length from both sides, so the sizes must
// be compared first.
void PassphraseCache::ZeroIf(std::string_view passphrase) {
  std::lock_guard<std::mutex> g(mu_);
  if (value_.size() == passphrase.size() && !value_.empty() &&
      sodium_memcmp(value_.View().data(), passphrase.data(), passphrase.size()) == 0)
    value_.Wipe();
}

// Does not prompt, which lets PrepareUnlock go on quietly when there is no passphrase.
std::optional<age::SecretBytes> PassphraseCache::Peek() const {
  std::lock_guard<std::mutex> g(mu_);
  if (value_.empty()) return std::nullopt;
  return value_;
}

bool PassphraseCache::Cached() const {
  std::lock_guard<std::mutex> g(mu_);
  return !value_.empty();
}

// The first 8 bytes of the SHA-256 digest as 16 lower-case hexadecimal digits; a byte 0xa5 becomes
// "a5". The hash is over the key text exactly as given, so callers trim it first.
std::string RecipientFingerprint(std::string_view public_key) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 15]);
  }
  return out;
}

// A context that already has a scope is returned unchanged, so nested calls share the keys opened
// by the outer one.
ctx::Context WithVaultUnlock(const ctx::Context& ctx) {
  if (ctx.Value<UnlockScope>(&kUnlockScopeKey)) return ctx;
  return ctx.WithValue(&kUnlockScopeKey, std::make_shared<const UnlockScope>());
}

// Returns the new name, or an empty string when there was nothing to move. Lstat looks at the path
// itself, so a symbolic link counts as present even if its target is gone.
Result<std::string> BackupStrayVaultFile(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return std::string();
    return Errorf("secrets: stat {}: {}", path, info.error());
  }
  std::string to = path + ".bak-" + StampUTC(std::chrono::system_clock::now());
  if (Error e = fsutil::RenameReplacing(path, to)) return Errorf("secrets: back up {}: {}", path, e);
  return to;
}

// --- construction ---

Result<std::shared_ptr<AgeFileBackend>> AgeFileBackend::New(std::string_view vault_path, PassphraseCache* passphrase,
                                                            std::chrono::nanoseconds lock_timeout, int work_factor) {
  std::string p(strutil::TrimSpace(vault_path));
  if (p.empty()) return Error::New("secrets: age file backend needs a vault path");
  if (!passphrase) return Error::New("secrets: age file backend needs a passphrase source");
  if (work_factor != 0 && (work_factor < 1 || work_factor > 30))
    return Errorf("secrets: scrypt work factor {} is outside 1..30", work_factor);
  std::shared_ptr<AgeFileBackend> b(new AgeFileBackend());
  b->vault_path_ = p;
  // The key file name replaces the ".age" ending: "team.age" gives "team.key.age", while "team"
  // without the ending also gives "team.key.age". The mark keeps the full name, "team.age.hwm".
  std::string stem = p.size() > 4 && p.compare(p.size() - 4, 4, ".age") == 0 ? p.substr(0, p.size() - 4) : p;
  b->key_path_ = stem + ".key.age";
  b->mark_path_ = p + ".hwm";
  // Only the pointer is kept, so the cache must outlive the backend.
  b->passphrase_ = passphrase;
  // Zero or a negative timeout selects 20 seconds.
  b->lock_timeout_ = lock_timeout <= std::chrono::nanoseconds(0) ? std::chrono::seconds(20) : lock_timeout;
  b->work_factor_ = work_factor;
  return b;
}

// --- unlocking ---

Result<bool> AgeFileBackend::PrimeFresh(const ctx::Context& ctx, PassphrasePurpose purpose, bool skip_key_check) {
  // No key file: nothing to open, so nothing is asked; the read that
  // follows reports the missing vault.
  if (!skip_key_check && !fsutil::Stat(key_path_).ok()) return false;
  // Has to be read before Value, which fills the cache. The result says whether the passphrase was
  // newly entered, and VaultIdentity uses that to choose between "incorrect" and "stale" when it
  // fails.
  bool had = passphrase_->Cached();
  auto v = passphrase_->Value(ctx, purpose);
  if (!v.ok()) return v.error();
  if (!had) return true;
  // A passphrase entered earlier by PrimePassphrase still counts as fresh for the first unlock
  // after it; the exchange uses the flag up, so later failures are reported as stale.
  return primed_fresh_.exchange(false);
}

// Asks for the passphrase ahead of the real operation. For kCreate the key file check is skipped,
// because no key file is expected to exist yet.
Error AgeFileBackend::PrimePassphrase(const ctx::Context& ctx, PassphrasePurpose purpose) {
  auto fresh = PrimeFresh(ctx, purpose, purpose == PassphrasePurpose::kCreate);
  if (!fresh.ok()) return fresh.error();
  // Set only when true. PrimeFresh may just have taken the flag, and this puts it back for the
  // unlock that follows.
  if (*fresh) primed_fresh_.store(true);
  return {};
}

// A failed decryption gives ErrVaultKeyNotOpened, which VaultIdentity treats as a wrong
// passphrase. A key that decrypts but does not parse gives ErrVaultUnreadable, since another
// passphrase would not help.
Result<age::X25519Identity> AgeFileBackend::Unseal(std::string_view sealed, std::string_view passphrase) {
  if (passphrase.empty()) return Error::New("secrets: scrypt identity: passphrase can't be empty");
  unseals_.fetch_add(1);
  auto plain = age::Decrypt({age::Identity::Scrypt(passphrase, kMaxUnsealWorkFactor)}, sealed);
  if (!plain.ok()) return ErrVaultKeyNotOpened();
  auto id = age::X25519Identity::Parse(strutil::TrimSpace(plain->View()));
  if (!id.ok()) return Errorf("secrets: parse vault key {}: {}", key_path_, Pair(ErrVaultUnreadable(), id.error()));
  return id;
}

Result<AgeFileBackend::Prepared> AgeFileBackend::PrepareUnlock(const ctx::Context& ctx) {
  Prepared p;
  auto fresh = PrimeFresh(ctx, PassphrasePurpose::kUnlock, false);
  if (!fresh.ok()) return fresh.error();
  p.fresh = *fresh;
  // The costly scrypt runs here, before the vault lock, so other processes
  // wait only for the file work. Failures are silent: the locked step
  // repeats the work and reports them.
  auto pass = passphrase_->Peek();
  if (!pass) return p;
  auto sealed = fsutil::ReadFileSharingReplace(key_path_);
  if (!sealed.ok()) return p;
  auto scope = ctx.Value<UnlockScope>(&kUnlockScopeKey);
  if (scope) {
    // The scope's mutex covers only the lookup and not the scrypt work below, so threads using
    // other backends in the same scope are not held up.
    std::lock_guard<std::mutex> g(scope->mu);
    auto it = scope->keys.find(this);
    // A cached key counts only while the key file still has the same bytes; after a key change the
    // new file is opened afresh.
    if (it != scope->keys.end() && it->second->sealed == *sealed) {
      p.early = it->second;
      return p;
    }
  }
  auto id = Unseal(*sealed, pass->View());
  if (!id.ok()) return p;
  auto u = std::make_shared<const Unsealed>(Unsealed{*sealed, std::move(*id)});
  if (scope) {
    std::lock_guard<std::mutex> g(scope->mu);
    scope->keys[this] = u;
  }
  p.early = std::move(u);
  return p;
}

// Reads the key file again, because it may have been replaced since PrepareUnlock ran. Most
// callers hold the vault lock here, but UnlockVault, SealToVault and OpenFromVault do not.
Result<age::X25519Identity> AgeFileBackend::VaultIdentity(const ctx::Context& ctx, const Prepared& p) {
  auto sealed = fsutil::ReadFileSharingReplace(key_path_);
  if (!sealed.ok()) {
    if (fsutil::IsNotExist(sealed.error())) return NoVault(vault_path_);
    return Errorf("secrets: read vault key {}: {}", key_path_, sealed.error());
  }
  // Unchanged bytes mean the early result still stands, and scrypt is not repeated.
  if (p.early && p.early->sealed == *sealed) return p.early->identity;
  auto pass = passphrase_->Value(ctx, PassphrasePurpose::kUnlock);
  if (!pass.ok()) return pass.error();
  auto id = Unseal(*sealed, pass->View());
  if (!id.ok()) {
    // Only a failure to open the key puts the passphrase in doubt. For a damaged key the cached
    // passphrase is kept.
    if (!errors::Is(id.error(), ErrVaultKeyNotOpened())) return id.error();
    // Forgets the rejected passphrase so that it is not tried again on the next call.
    passphrase_->ZeroIf(pass->View());
    return Errorf("secrets: open vault key {}: {}", key_path_,
                  p.fresh ? ErrPassphraseIncorrect() : ErrCachedPassphraseStale());
  }
  if (auto scope = ctx.Value<UnlockScope>(&kUnlockScopeKey)) {
    std::lock_guard<std::mutex> g(scope->mu);
    scope->keys[this] = std::make_shared<const Unsealed>(Unsealed{*sealed, *id});
  }
  return id;
}

// Runs work under a lock file beside the vault and returns its error after unlocking. The
// directory is made first because the lock file lives in it. The scrypt work belongs before this
// call, as other processes wait here for at most their lock timeout.
template <typename F>
Error AgeFileBackend::WithLock(const ctx::Context& ctx, F&& work) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(vault_path_), 0700)) return Errorf("secrets: mkdir vault dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, vault_path_ + ".lock", lock_timeout_);
  if (!lock.ok()) return Errorf("secrets: acquire vault lock: {}", lock.error());
  Error err = work();
  (void)lock.value().Unlock();
  return err;
}

// --- the vault file ---

Result<AgeFileBackend::Document> AgeFileBackend::DecryptWith(const age::X25519Identity& id) {
  // Decrypts and parses without looking at the mark. Load adds that check; AcceptRollback and
  // UnlockWithRecovery call this directly because they deal with the mark themselves.
  auto data = fsutil::ReadFileSharingReplace(vault_path_);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return NoVault(vault_path_);
    return Errorf("secrets: read vault {}: {}", vault_path_, data.error());
  }
  auto plain = age::Decrypt({age::Identity::X25519(id)}, *data);
  if (!plain.ok()) return Errorf("secrets: decrypt vault {}: {}", vault_path_, Pair(ErrVaultUnreadable(), plain.error()));
  auto v = json::Decode(plain->View());
  if (v.ok() && !v->is_object()) v = Error::New("the vault document is not a JSON object");
  if (!v.ok()) return Errorf("secrets: parse vault {}: {}", vault_path_, Pair(ErrVaultUnreadable(), v.error()));
  Document doc;
  auto bad = [&](std::string what) {
    return Errorf("secrets: parse vault {}: {}", vault_path_, Pair(ErrVaultUnreadable(), Error::New(std::move(what))));
  };
  // A missing or null sequence leaves 0, while any other value that is not an integer fails the
  // read.
  if (const json::Value* s = v->Get("sequence"); s && !s->is_null() && !s->GetInt64(&doc.sequence))
    return bad("\"sequence\" is not an integer");
  if (const json::Value* rs = v->Get("recipients"); rs && rs->is_array()) {
    for (const auto& r : rs->as_array()) {
      RecoveryRecipient rec;
      rec.Label = r.GetString("label");
      rec.PublicKey = r.GetString("public_key");
      rec.Fingerprint = r.GetString("fingerprint");
      // A date that does not parse leaves AddedAt at its default, since it is only descriptive.
      if (auto t = timefmt::ParseRFC3339(r.GetString("added_at")); t.ok()) rec.AddedAt = *t;
      doc.recipients.push_back(std::move(rec));
    }
  }
  if (const json::Value* ss = v->Get("secrets"); ss && ss->is_object()) {
    for (const auto& [ref, val] : ss->as_object().members()) {
      age::SecretBytes bytes;
      // One bad value fails the whole read. If it were skipped, the next Save would write the
      // vault without it and the secret would be lost.
      if (!val.is_string() || !UnB64(val.as_string(), bytes.raw())) return bad("a secret is not Base64 text");
      doc.secrets[ref] = std::move(bytes);
    }
  }
  return doc;
}

// A missing file reads as 0, so the first Load on a host accepts any vault with a sequence of 0 or
// more and records it.
Result<int64_t> AgeFileBackend::ReadMark() {
  auto data = fsutil::ReadFileSharingReplace(mark_path_);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return int64_t{0};
    return Errorf("secrets: read vault sequence {}: {}", mark_path_, data.error());
  }
  std::string_view t = strutil::TrimSpace(*data);
  int64_t v = 0;
  bool neg = !t.empty() && t[0] == '-';
  std::string_view digits = neg ? t.substr(1) : t;
  // The largest int64_t, 9223372036854775807, has 19 digits, so longer text is rejected at once.
  bool ok = !digits.empty() && digits.size() <= 19;
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    errno = 0;
    long long parsed = std::strtoll(std::string(t).c_str(), nullptr, 10);
    // Some 19-digit numbers still overflow, such as 9999999999999999999; strtoll reports those
    // through errno, which is why it was cleared first.
    ok = errno == 0;
    v = parsed;
  }
  if (!ok)
    return Errorf("secrets: parse vault sequence {}: {}", mark_path_,
                  Pair(ErrVaultUnreadable(), Errorf("invalid integer {}", strutil::Quote(t))));
  return v;
}

Error AgeFileBackend::WriteMark(int64_t seq) {
  if (Error e = fsutil::WriteFileAtomicDurable(mark_path_, std::to_string(seq) + "\n", 0600))
    return Errorf("secrets: write vault sequence {}: {}", mark_path_, e);
  return {};
}

// The vault may be ahead of the mark but not behind it. With the mark at 7, a vault at 5 is
// refused as rolled back, and a vault at 9 is accepted and the mark raised to 9.
Result<AgeFileBackend::Document> AgeFileBackend::Load(const age::X25519Identity& id) {
  auto doc = DecryptWith(id);
  if (!doc.ok()) return doc.error();
  auto mark = ReadMark();
  if (!mark.ok()) return mark.error();
  if (doc->sequence < *mark)
    return RolledBack(vault_path_, doc->sequence, *mark);
  // The vault is ahead after it was written elsewhere, or when Save stopped between its two files.
  // Raising the mark here makes up for both.
  if (*mark < doc->sequence)
    if (Error e = WriteMark(doc->sequence)) return e;
  return doc;
}

// Encrypts to the vault's own key and to every recovery recipient, then replaces the vault file
// and updates the mark. The caller must hold the lock and have raised the sequence already.
Error AgeFileBackend::Save(const age::X25519Identity& id, Document& doc) {
  std::vector<age::Recipient> to{age::Recipient::X25519(id.PublicKey())};
  for (const auto& r : doc.recipients) {
    auto pub = age::ParseX25519Recipient(r.PublicKey);
    // A recipient that does not parse stops the save before anything is written; leaving it out
    // would silently take away its access.
    if (!pub.ok()) return Errorf("secrets: vault recipient {}: {}", r.Fingerprint, Pair(ErrVaultUnreadable(), pub.error()));
    to.push_back(age::Recipient::X25519(*pub));
  }
  json::Array recipients;
  for (const auto& r : doc.recipients)
    recipients.push_back(json::Value(json::Object{{"label", r.Label},
                                                  {"public_key", r.PublicKey},
                                                  {"fingerprint", r.Fingerprint},
                                                  {"added_at", timefmt::FormatRFC3339Nano(r.AddedAt)}}));
  std::string head = json::Encode(
      json::Value(json::Object{{"schema_version", 1}, {"sequence", doc.sequence}, {"recipients", json::Value(std::move(recipients))}}));
  // The values are written into a buffer that is wiped afterwards, not
  // through a document tree whose copies would linger.
  age::SecretBytes text;
  std::string& t = text.raw();
  // Drops the closing brace of the encoded head so that the secrets member can be appended; the
  // "}}" at the end closes both objects.
  t = head.substr(0, head.size() - 1);
  t += ",\"secrets\":{";
  bool first = true;
  for (const auto& [ref, value] : doc.secrets) {
    if (!first) t += ",";
    first = false;
    // The ref goes through the JSON encoder because it may need escaping. The Base64 text below it
    // contains no character that does.
    t += json::Encode(json::Value(ref));
    t += ":\"";
    auto enc = age::SecretBytes::Adopt(B64(value.View()));
    t += enc.View();
    t += "\"";
  }
  t += "}}";
  auto sealed = age::Encrypt(to, text.View());
  if (!sealed.ok()) return Errorf("secrets: encrypt: {}", sealed.error());
  if (Error e = fsutil::WriteFileAtomicDurable(vault_path_, *sealed, 0600))
    return Errorf("secrets: write vault {}: {}", vault_path_, e);
  // The mark must follow the vault. In the other order, a stop between the two writes would leave
  // the mark ahead, and the next Load would refuse the vault as rolled back.
  return WriteMark(doc.sequence);
}

// Writes only the key file. The vault must be saved with the same identity, or the passphrase will
// open a key that does not decrypt it.
Error AgeFileBackend::SealVaultKey(const age::X25519Identity& key, std::string_view passphrase) {
  if (passphrase.empty()) return Error::New("secrets: scrypt recipient: passphrase can't be empty");
  auto text = age::SecretBytes::Adopt(key.String());
  auto sealed =
      age::Encrypt({age::Recipient::Scrypt(passphrase, work_factor_ ? work_factor_ : kDefaultWorkFactor)}, text.View());
  if (!sealed.ok()) return Errorf("secrets: encrypt: {}", sealed.error());
  if (Error e = fsutil::WriteFileAtomicDurable(key_path_, *sealed, 0600))
    return Errorf("secrets: write vault key {}: {}", key_path_, e);
  return {};
}

// The path for changes to an existing vault. The document is loaded again under the lock, so the
// change builds on what other processes wrote last. If change returns an error nothing is saved
// and the sequence stays as it was.
Error AgeFileBackend::Mutate(const ctx::Context& ctx, const std::function<Error(Document&)>& change) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return prep.error();
  return WithLock(ctx, [&]() -> Error {
    auto id = VaultIdentity(ctx, *prep);
    if (!id.ok()) return id.error();
    auto doc = Load(*id);
    if (!doc.ok()) return doc.error();
    if (Error e = change(*doc)) return e;
    // One step for each call, however many entries changed: a vault at 4 is saved as 5.
    doc->sequence++;
    return Save(*id, *doc);
  });
}

// --- backend contract ---

Result<std::string> AgeFileBackend::Get(const ctx::Context& ctx, const std::string& ref) {
  auto got = GetMany(ctx, {ref});
  if (!got.ok()) return got.error();
  auto it = got->find(ref);
  if (it == got->end()) return Errorf("secrets: age file get: {}", ErrRefNotFound());
  return std::move(it->second);
}

// Refs that are not in the vault are left out of the result without an error, and Get turns that
// absence into ErrRefNotFound. Reading many refs costs one unlock and one decryption.
Result<std::map<std::string, std::string>> AgeFileBackend::GetMany(const ctx::Context& ctx,
                                                                   const std::vector<std::string>& refs) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return prep.error();
  std::map<std::string, std::string> out;
  Error err = WithLock(ctx, [&]() -> Error {
    auto id = VaultIdentity(ctx, *prep);
    if (!id.ok()) return id.error();
    auto doc = Load(*id);
    if (!doc.ok()) return doc.error();
    for (const auto& r : refs)
      if (auto it = doc->secrets.find(r); it != doc->secrets.end()) out[r] = std::string(it->second.View());
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::vector<std::string>> AgeFileBackend::List(const ctx::Context& ctx) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return prep.error();
  std::vector<std::string> out;
  Error err = WithLock(ctx, [&]() -> Error {
    auto id = VaultIdentity(ctx, *prep);
    if (!id.ok()) return id.error();
    auto doc = Load(*id);
    if (!doc.ok()) return doc.error();
    for (const auto& [ref, v] : doc->secrets) out.push_back(ref);  // a std::map: byte order
    return {};
  });
  if (err) return err;
  return out;
}

// Creates the ref or overwrites its value; the two cases are not told apart.
Error AgeFileBackend::Set(const ctx::Context& ctx, const std::string& ref, std::string_view value) {
  return Mutate(ctx, [&](Document& d) -> Error {
    d.secrets[ref] = age::SecretBytes(value);
    return {};
  });
}

Error AgeFileBackend::Delete(const ctx::Context& ctx, const std::string& ref) {
  return Mutate(ctx, [&](Document& d) -> Error {
    // The error makes Mutate stop before Save, so deleting an unknown ref does not rewrite the
    // vault.
    if (!d.secrets.erase(ref)) return Errorf("secrets: age file delete: {}", ErrRefNotFound());
    return {};
  });
}

// Applies the changes in order in one write, so either all of them reach the file or none do. For
// a ref named twice the later change wins, and deleting an absent ref is no error here, unlike in
// Delete.
Error AgeFileBackend::ApplyChanges(const ctx::Context& ctx, const std::vector<BackendChange>& changes) {
  return Mutate(ctx, [&](Document& d) -> Error {
    for (const auto& c : changes) {
      if (c.del)
        d.secrets.erase(c.ref);
      else
        d.secrets[c.ref] = age::SecretBytes(c.value);
    }
    return {};
  });
}

// Makes the vault's present sequence the new mark, even when that lowers it. A sequence of 0
// accepts whatever is there; any other number must match. With the vault at 5 and the mark at 7,
// passing 5 or 0 writes 5, and passing 6 is refused.
Result<int64_t> AgeFileBackend::AcceptRollback(const ctx::Context& ctx, int64_t sequence) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return prep.error();
  int64_t got = 0;
  Error err = WithLock(ctx, [&]() -> Error {
    auto id = VaultIdentity(ctx, *prep);
    if (!id.ok()) return id.error();
    // Load would refuse the very vault that is to be accepted, so the mark check is left out.
    auto doc = DecryptWith(*id);
    if (!doc.ok()) return doc.error();
    if (sequence != 0 && sequence != doc->sequence)
      return Errorf("secrets: vault {} is at sequence {}, not {}: {}", vault_path_, doc->sequence, sequence,
                    ErrVaultSequenceMismatch());
    got = doc->sequence;
    return WriteMark(doc->sequence);
  });
  if (err) return err;
  return got;
}

// --- sealing for others ---

Error AgeFileBackend::UnlockVault(const ctx::Context& ctx) {
  // Opens the key file only, without the vault lock and without reading the vault, so success
  // shows that the passphrase is right and not that the vault can be read.
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, prep.error());
  auto id = VaultIdentity(ctx, *prep);
  if (!id.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, id.error());
  return {};
}

// Encrypts to the vault's own key alone, so a recovery key cannot open the result directly. The
// vault file is neither read nor changed.
Result<std::string> AgeFileBackend::SealToVault(const ctx::Context& ctx, std::string_view plaintext) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, prep.error());
  auto id = VaultIdentity(ctx, *prep);
  if (!id.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, id.error());
  auto sealed = age::Encrypt({age::Recipient::X25519(id->PublicKey())}, plaintext);
  if (!sealed.ok()) return Errorf("secrets: encrypt: {}", sealed.error());
  return sealed;
}

// Opens text made by SealToVault under the same vault key. Since UnlockWithRecovery replaces that
// key, text sealed before it gives ErrNotSealedToVault afterwards. Any other decryption failure
// gives ErrSealedUndecryptable.
Result<age::SecretBytes> AgeFileBackend::OpenFromVault(const ctx::Context& ctx, std::string_view sealed) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, prep.error());
  auto id = VaultIdentity(ctx, *prep);
  if (!id.ok()) return Errorf("secrets: unlock vault {}: {}", vault_path_, id.error());
  auto plain = age::Decrypt({age::Identity::X25519(*id)}, sealed);
  if (!plain.ok()) {
    if (errors::Is(plain.error(), age::ErrNoIdentityMatch())) return ErrNotSealedToVault();
    return ErrSealedUndecryptable();
  }
  return plain;
}

// --- recovery ---

Result<std::vector<std::string>> AgeFileBackend::BackupStrayInitFiles() {
  // Called by InitVault under the lock, once it is known that no vault file exists, so a key file
  // found here belongs to no present vault. It is renamed and not deleted, and the new names are
  // returned for the caller to report.
  std::vector<std::string> moved;
  auto k = BackupStrayVaultFile(key_path_);
  if (!k.ok()) return k.error();
  if (!k->empty()) moved.push_back(*k);
  auto info = fsutil::Lstat(mark_path_);
  if (!info.ok() && !fsutil::IsNotExist(info.error())) return Errorf("secrets: stat {}: {}", mark_path_, info.error());
  if (info.ok()) {
    // A mark of 0 says nothing was ever opened here; any other mark, or one
    // that cannot be read, would refuse the new vault at sequence 1.
    auto mark = ReadMark();
    if (!mark.ok() || *mark != 0) {
      auto m = BackupStrayVaultFile(mark_path_);
      if (!m.ok()) return m.error();
      if (!m->empty()) moved.push_back(*m);
    }
  }
  return moved;
}

// Creates the vault, its key file and one recovery recipient. Errors are returned inside the
// result so that the names of moved files can still be reported when a later step fails.
InitResult AgeFileBackend::InitVault(const ctx::Context& ctx, std::string_view label_in) {
  InitResult res;
  std::string label(strutil::TrimSpace(label_in));
  if (label.empty()) {
    res.Err = Error::New("secrets: recovery recipient needs a label");
    return res;
  }
  // Asked before the lock is taken, so other processes do not wait while someone types.
  auto pass = passphrase_->Value(ctx, PassphrasePurpose::kCreate);
  if (!pass.ok()) {
    res.Err = pass.error();
    return res;
  }
  res.Err = WithLock(ctx, [&]() -> Error {
    // Tested under the lock, so of two processes creating a vault at the same time the second sees
    // the first one's file and gives up.
    auto info = fsutil::Lstat(vault_path_);
    if (info.ok()) return Errorf("secrets: a vault already exists at {}: {}", vault_path_, ErrVaultExists());
    if (!fsutil::IsNotExist(info.error())) return Errorf("secrets: stat vault {}: {}", vault_path_, info.error());
    auto moved = BackupStrayInitFiles();
    if (!moved.ok()) return moved.error();
    res.Moved = std::move(*moved);
    auto vault_key = age::X25519Identity::Generate();
    if (!vault_key.ok()) return Errorf("secrets: generate vault key: {}", vault_key.error());
    auto recovery = age::X25519Identity::Generate();
    if (!recovery.ok()) return Errorf("secrets: generate recovery key: {}", recovery.error());
    RecoveryRecipient rec;
    rec.Label = label;
    rec.PublicKey = recovery->Recipient();
    rec.Fingerprint = RecipientFingerprint(rec.PublicKey);
    rec.AddedAt = std::chrono::system_clock::now();
    // The key file is written before the vault. If the run stops in between, no vault exists, and
    // the next InitVault moves the stray key file aside and starts again.
    if (Error e = SealVaultKey(*vault_key, pass->View())) return e;
    Document doc;
    doc.sequence = 1;
    doc.recipients.push_back(rec);
    if (Error e = Save(*vault_key, doc)) return e;
    // The private recovery key is handed out only after both files are written. It is not stored
    // in the vault, so the caller has to pass it on to the user.
    res.RecoveryKey = age::SecretBytes::Adopt(recovery->String());
    res.Recipient = std::move(rec);
    return {};
  });
  return res;
}

Result<std::vector<RecoveryRecipient>> AgeFileBackend::RecoveryRecipients(const ctx::Context& ctx) {
  auto prep = PrepareUnlock(ctx);
  if (!prep.ok()) return prep.error();
  std::vector<RecoveryRecipient> out;
  Error err = WithLock(ctx, [&]() -> Error {
    auto id = VaultIdentity(ctx, *prep);
    if (!id.ok()) return id.error();
    auto doc = Load(*id);
    if (!doc.ok()) return doc.error();
    out = doc->recipients;
    return {};
  });
  if (err) return err;
  return out;
}

// The label and key are checked before Mutate, so bad input is refused without a passphrase
// prompt. The Save inside Mutate then encrypts the whole vault to the new recipient as well.
Result<RecoveryRecipient> AgeFileBackend::AddRecoveryRecipient(const ctx::Context& ctx, std::string_view label_in,
                                                               std::string_view public_key) {
  std::string label(strutil::TrimSpace(label_in));
  if (label.empty()) return Error::New("secrets: recovery recipient needs a label");
  std::string key(strutil::TrimSpace(public_key));
  // Tested before the general parse so that a pasted private key gets its own advice, and the
  // message repeats no part of it.
  if (key.size() >= 15 && EqualFoldASCII(key.substr(0, 15), age::kSecretKeyPrefix))
    return Errorf("secrets: {}; pass its public half instead (run `age-keygen -y` on the key file to print it)",
                  ErrRecipientIsPrivateKey());
  if (!age::ParseX25519Recipient(key).ok())
    return Errorf("secrets: {} is not an age recipient: {}", ShownRecipient(key), ErrNotAgeRecipient());
  RecoveryRecipient rec;
  rec.Label = label;
  rec.PublicKey = key;
  rec.Fingerprint = RecipientFingerprint(key);
  rec.AddedAt = std::chrono::system_clock::now();
  Error err = Mutate(ctx, [&](Document& d) -> Error {
    // Compared by the exact key text and not by label, so two recipients may share a label.
    for (const auto& r : d.recipients)
      if (r.PublicKey == key)
        return Errorf("secrets: recipient {} is already labelled {}: {}", r.Fingerprint, strutil::Quote(r.Label),
                      ErrRecipientExists());
    d.recipients.push_back(rec);
    return {};
  });
  if (err) return err;
  return rec;
}

// Both sides are lower-cased, so a fingerprint typed in capitals still matches. The vault is saved
// again without the recipient, which therefore cannot open the new file.
Error AgeFileBackend::RemoveRecoveryRecipient(const ctx::Context& ctx, std::string_view fingerprint) {
  std::string want(strutil::TrimSpace(fingerprint));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Mutate(ctx, [&](Document& d) -> Error {
    auto it = std::find_if(d.recipients.begin(), d.recipients.end(), [&](const RecoveryRecipient& r) {
      std::string fp = r.Fingerprint;
      for (char& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return fp == want;
    });
    if (it == d.recipients.end())
      return Errorf("secrets: fingerprint {}: {}", strutil::Quote(fingerprint), ErrRecipientNotFound());
    // At least one recipient has to stay, as otherwise a lost passphrase would leave no way into
    // the vault.
    if (d.recipients.size() == 1)
      return Errorf("secrets: {} is the only recovery recipient left: {}", it->Fingerprint, ErrLastRecipient());
    d.recipients.erase(it);
    return {};
  });
}

// Opens the vault with a recovery key alone, without the key file or the old passphrase, and then
// sets a new vault key sealed with the new passphrase. The recovery recipients are kept.
Error AgeFileBackend::UnlockWithRecovery(const ctx::Context& ctx, std::string_view recovery_key,
                                         std::string_view new_passphrase) {
  auto rid = age::X25519Identity::Parse(strutil::TrimSpace(recovery_key));
  if (!rid.ok())
    return Errorf("secrets: the recovery private key could not be parsed; check it was pasted in full: {}",
                  ErrRecoveryKeyMismatch());
  if (new_passphrase.empty()) return ErrPassphraseEmpty();
  return WithLock(ctx, [&]() -> Error {
    auto doc = DecryptWith(*rid);
    if (!doc.ok()) {
      if (errors::Is(doc.error(), age::ErrNoIdentityMatch()))
        return Errorf("secrets: vault {} has no recipient block for that key: {}", vault_path_,
                      ErrRecoveryKeyMismatch());
      return doc.error();
    }
    auto mark = ReadMark();
    if (!mark.ok()) return mark.error();
    // The same test as in Load, repeated because DecryptWith leaves it out; a recovery key does
    // not get round the rollback check.
    if (doc->sequence < *mark)
      return RolledBack(vault_path_, doc->sequence, *mark);
    // A new key is needed because the old one is sealed with a passphrase that is not known here.
    // Old copies of the key file do not open the vault saved below.
    auto vault_key = age::X25519Identity::Generate();
    if (!vault_key.ok()) return Errorf("secrets: generate vault key: {}", vault_key.error());
    if (Error e = SealVaultKey(*vault_key, new_passphrase)) return e;
    doc->sequence++;
    if (Error e = Save(*vault_key, *doc)) return e;
    // Replaced only after both files are written, so a failed recovery leaves the cached
    // passphrase as it was.
    passphrase_->Replace(new_passphrase);
    return {};
  });
}

}  // namespace zv::secrets
