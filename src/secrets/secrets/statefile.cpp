/*
 * Seals JSON state documents with an HMAC, checks them when they are read back, and keeps the key
 * record that both steps rest on. Reads go through ReadRecord, which vets the key file before
 * decoding it; changes go through UpdateRecord, which takes a lock, gets or makes the record and
 * rewrites it only when the callback says so. A sealed write has an order to keep:
 * SealStateDocument, then the caller's own write of the file, then NoteSealedWrite.
 * CheckStateDocument is the reading side and compares a file's generation with the recorded one.
 * The ledger head and the namespace ids live in the same record and follow the same read and
 * update paths.
 */
#include "secrets/secrets/statefile.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/hex.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/lockhome/lockhome.h"

namespace zv::secrets {

ZV_DEFINE_SENTINEL(ErrStateTampered, "secrets: state file fails its integrity check")

namespace {

constexpr std::string_view kSealPrefix = "hmac-sha256:";
// Also how ReadRecord tells the two forms apart: a file of exactly this many bytes is the bare
// key. An encoded record cannot be that short, as its key alone takes 64 hex digits.
constexpr size_t kKeyBytes = 32;
constexpr int64_t kRecordVersion = 2;
// The record is small and changed rarely; a writer waits for another one.
constexpr std::chrono::seconds kRecordLockWait{10};

// The seal key and what lives beside it.
struct Record {
  std::string key;
  // When the key was made: an unsealed file changed before it was written
  // by a build before the seal.
  int64_t made_sec = 0, made_nsec = 0;
  // Keyed by the name passed to SealStateDocument and NoteSealedWrite. A name that is not here
  // counts as generation 0.
  std::map<std::string, int64_t> generations;
  std::optional<LedgerHead> ledger;
  std::optional<PIDNamespaceID> pid_namespace;
  std::optional<uint64_t> mount_namespace;  // NOLINT(readability-identifier-naming)
  std::string mount_boot;                   // NOLINT(readability-identifier-naming)
  bool legacy = false;  // 32 raw bytes: the earlier form, rewritten on the first change
  ~Record() {
    if (!key.empty()) sodium_memzero(key.data(), key.size());
  }
  // With the copy operations declared there is no implicit move, so std::move on a Record copies
  // it. Each object then owns its own key bytes and wipes them in its destructor.
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
};

Error Damaged(const std::string& path) {
  return Errorf("{}: the seal key {} is damaged or not private; nothing that depends on it is trusted",
                ErrStateTampered(), path);
}

// The text holds the key in hex, so callers wipe it once it is written. `legacy` is not encoded:
// whatever is written here is in the current form.
std::string EncodeRecord(const Record& r) {
  json::Object o;
  o.Set("version", static_cast<long long>(kRecordVersion));
  o.Set("key", digest::LowerHex(reinterpret_cast<const unsigned char*>(r.key.data()), r.key.size()));
  o.Set("madeAtSec", static_cast<long long>(r.made_sec));
  o.Set("madeAtNsec", static_cast<long long>(r.made_nsec));
  json::Object gens;
  for (const auto& [name, g] : r.generations) gens.Set(name, static_cast<long long>(g));
  o.Set("generations", json::Value(std::move(gens)));
  if (r.ledger) {
    json::Object l;
    l.Set("storeId", r.ledger->store_id);
    l.Set("count", static_cast<long long>(r.ledger->count));
    o.Set("ledgerHead", json::Value(std::move(l)));
  }
  if (r.pid_namespace) {
    json::Object n;
    // Written as decimal strings because a uint64_t can exceed what GetInt64 reads back; ParseU64
    // is the matching reader.
    n.Set("dev", std::to_string(r.pid_namespace->dev));
    n.Set("ino", std::to_string(r.pid_namespace->ino));
    n.Set("initStart", std::to_string(r.pid_namespace->init_start));
    o.Set("pidNamespace", json::Value(std::move(n)));
  }
  if (r.mount_namespace) {
    json::Object n;
    n.Set("ino", std::to_string(*r.mount_namespace));
    n.Set("bootId", r.mount_boot);
    o.Set("mountNamespace", json::Value(std::move(n)));
  }
  std::string text = json::Encode(json::Value(std::move(o))) + "\n";
  return text;
}

// Digits only, since strtoull by itself would take leading spaces and a sign, and would wrap "-1"
// to a huge number. The largest value, 18446744073709551615, has 20 digits; 99999999999999999999
// has 20 as well and is caught by errno, which must be cleared first because strtoull sets it only
// on failure.
bool ParseU64(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// On false the record may be half filled and must be thrown away. The version, the key and the two
// times are required. Generations, ledger head and namespaces may be absent, but one that is
// present in the wrong shape fails the whole record instead of being skipped.
bool DecodeRecord(std::string_view text, Record* r) {
  auto doc = json::Decode(text);
  if (!doc.ok() || !doc->is_object()) return false;
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  if (!v || !v->GetInt64(&version) || version != kRecordVersion) return false;
  std::string hex = doc->GetString("key");
  if (hex.size() != kKeyBytes * 2) return false;
  r->key.assign(kKeyBytes, '\0');
  // With no end pointer, sodium_hex2bin fails on the first character that is not hex, so a key
  // that is only partly readable is not accepted.
  size_t got = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(r->key.data()), kKeyBytes, hex.data(), hex.size(), nullptr,
                     &got, nullptr) != 0 ||
      got != kKeyBytes)
    return false;
  sodium_memzero(hex.data(), hex.size());
  const json::Value* s = doc->Get("madeAtSec");
  const json::Value* ns = doc->Get("madeAtNsec");
  if (!s || !ns || !s->GetInt64(&r->made_sec) || !ns->GetInt64(&r->made_nsec)) return false;
  if (const json::Value* g = doc->Get("generations")) {
    if (!g->is_object()) return false;
    for (const auto& [name, n] : g->as_object()) {
      int64_t gen = 0;
      if (!n.GetInt64(&gen) || gen < 0) return false;
      r->generations[name] = gen;
    }
  }
  if (const json::Value* l = doc->Get("ledgerHead")) {
    LedgerHead h;
    const json::Value* c = l->Get("count");
    if (!l->is_object() || !c || !c->GetInt64(&h.count) || h.count < 0) return false;
    h.store_id = l->GetString("storeId");
    r->ledger = h;
  }
  if (const json::Value* n = doc->Get("pidNamespace")) {
    PIDNamespaceID id;
    if (!n->is_object() || !ParseU64(n->GetString("dev"), &id.dev) || !ParseU64(n->GetString("ino"), &id.ino) ||
        !ParseU64(n->GetString("initStart"), &id.init_start))
      return false;
    r->pid_namespace = id;
  }
  if (const json::Value* n = doc->Get("mountNamespace")) {
    uint64_t ino = 0;
    if (!n->is_object() || !ParseU64(n->GetString("ino"), &ino)) return false;
    r->mount_namespace = ino;
    r->mount_boot = n->GetString("bootId");
  }
  return true;
}

Error CheckLegacyKey(const std::string& secrets_dir, const Record& r);

// The record, or none when the home has no seal key.
Result<std::optional<Record>> ReadRecord(const std::string& secrets_dir) {
  std::string path = StateKeyPath(secrets_dir);
  // O_NOFOLLOW makes a symbolic link at this path an error instead of a key read from elsewhere.
  // Only ENOENT means that there is no key; other failures are reported, so they cannot pass for a
  // home that has yet to make one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Record>();
    return Errorf("secrets: open the seal key: {}", fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  }
  struct stat st {};
  // Asked of the open descriptor, so the answers hold for the same file that is read below. It
  // must be a regular file owned by the effective user, with no group or other permission bits,
  // and at most 64 KiB.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size <= 64 * 1024;
  std::string text;
  if (ok) {
    // One byte more than the size, to notice a file that grew after fstat: with st_size 32 the
    // buffer has 33 bytes, and a read that returns 33 is refused.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    ssize_t n = ::read(fd, text.data(), text.size());
    ok = n >= 0 && static_cast<size_t>(n) <= static_cast<size_t>(st.st_size);
    text.resize(ok ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  std::optional<Record> r(std::in_place);
  if (ok && text.size() == kKeyBytes) {
    // The earlier form: the key alone, made when the file was.
    r->key = text;
    r->made_sec = st.st_ctim.tv_sec;
    r->made_nsec = st.st_ctim.tv_nsec;
    r->legacy = true;
  } else if (!ok || !DecodeRecord(text, &*r)) {
    ok = false;
  }
  sodium_memzero(text.data(), text.size());
  if (!ok) return Damaged(path);
  // Runs on each read while the key file is in the earlier form, as reading does not rewrite it;
  // that happens in UpdateRecord.
  if (r->legacy) ZV_TRY_STATUS(CheckLegacyKey(secrets_dir, *r));
  return r;
}

// The sealed files of a home besides the fingerprint cache, which is only a
// cache: one that no key checks is hashed afresh.
std::vector<std::string> SealedFiles(const std::string& secrets_dir) {
  // No seal is looked for here: a file counts as soon as it holds more than white space, and one
  // that cannot be read is left out. grants.json lies in the secrets folder, trust.json one level
  // above it.
  std::vector<std::string> found;
  for (const std::string& path :
       {pathx::Join({secrets_dir, "grants.json"}), pathx::Join({pathx::Dir(secrets_dir), "trust.json"})}) {
    auto text = fsutil::ReadFile(path);
    if (text.ok() && !strutil::TrimSpace(*text).empty()) found.push_back(path);
  }
  return found;
}

std::string ResealSteps(const std::string& secrets_dir, const std::vector<std::string>& files) {
  return fmt::format(
      "to re-seal as the operator, in a terminal you opened yourself: look through {} (a grant or pin you did not "
      "make is an agent's), remove {}, then grant and pin again with `zv secrets grant` and `zv secrets trust`; zv "
      "makes a new seal key ({}) on the first write",
      strutil::Join(files, " and "), files.size() == 1 ? "it" : "them", StateKeyPath(secrets_dir));
}

// The text starts with what happened, as the operator reads it; it still
// counts as a failed integrity check.
Error KeyGone(const std::string& secrets_dir, const std::vector<std::string>& files) {
  return Error::Wrapping(
      fmt::format("the seal key is gone; {} {} sealed with a key this home no longer has ({} is missing), so "
                  "nothing is released on {}. A key is never made afresh beside sealed files: {}",
                  strutil::Join(files, " and "), files.size() == 1 ? "is" : "are", StateKeyPath(secrets_dir),
                  files.size() == 1 ? "it" : "them", ResealSteps(secrets_dir, files)),
      {ErrStateTampered()});
}

std::string Seal(const Record& key, const json::Value& doc_without);

// A key of the earlier form carries no record of its own, so nothing but
// the files beside it tells it from 32 bytes an agent wrote in place of the
// real key: it is taken only when every one of them is sealed, and sealed by
// it. A home whose key has sealed files never holds one without a seal.
Error CheckLegacyKey(const std::string& secrets_dir, const Record& r) {
  std::vector<std::string> files = SealedFiles(secrets_dir);
  for (const std::string& path : files) {
    auto text = fsutil::ReadFile(path);
    auto doc = text.ok() ? json::Decode(*text) : Result<json::Value>(text.error());
    const json::Value* member = doc.ok() && doc->is_object() ? doc->as_object().Find(kIntegrityMember) : nullptr;
    bool sealed_by_it = false;
    if (member && member->is_string()) {
      // Copied before the Erase, since `member` points into the document. The generation, if there
      // is one, stays in, because the seal covers it.
      std::string want = member->as_string();
      doc->as_object().Erase(kIntegrityMember);
      std::string got = Seal(r, *doc);
      // sodium_memcmp compares in constant time over one given length, so the sizes have to be
      // equal first.
      sealed_by_it = want.size() == got.size() && sodium_memcmp(want.data(), got.data(), got.size()) == 0;
    }
    if (sealed_by_it) continue;
    return Error::Wrapping(
        fmt::format("the seal key {} is of the earlier form and did not seal {} ({}), so it is not the key this "
                    "home's files were sealed with: a key put in place of the real one is refused like a deleted "
                    "one, and nothing is released on {}. {}",
                    StateKeyPath(secrets_dir), path, member ? "its integrity seal does not match" : "it carries no seal",
                    files.size() == 1 ? "it" : "them", ResealSteps(secrets_dir, files)),
        {ErrStateTampered()});
  }
  return {};
}

// Replaces the whole record, so `r` must come from a read under the record lock, or another
// writer's change would be lost. The encoded text is wiped whether or not the write succeeds.
Error WriteRecord(const std::string& secrets_dir, const Record& r) {
  std::string text = EncodeRecord(r);
  Error e = fsutil::WriteFileAtomicDurable(StateKeyPath(secrets_dir), text, 0600);
  sodium_memzero(text.data(), text.size());
  if (e) return Errorf("secrets: write the seal key record: {}", e);
  return {};
}

// Made once per home, exclusively: two first writers end up with one key.
Result<Record> EnsureRecord(const std::string& secrets_dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<Record> have, ReadRecord(secrets_dir));
  if (have) return std::move(*have);
  // Looked at before anything is created: under a new key none of the existing seals would match,
  // and a missing key would then look like edited files.
  if (auto sealed = SealedFiles(secrets_dir); !sealed.empty()) return KeyGone(secrets_dir, sealed);
  if (Error e = fsutil::MkdirAll(secrets_dir, 0700)) return Errorf("secrets: make the seal key: {}", e);
  Record made;
  made.key.assign(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(made.key.data()), kKeyBytes) != 1)
    return Error::New("secrets: make the seal key: random source failed");
  // Stored in the record because CheckStateDocument compares the change time of an unsealed file
  // with it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  made.made_sec = now.tv_sec;
  made.made_nsec = now.tv_nsec;
  auto root = fsutil::Root::Open(secrets_dir);
  if (!root.ok()) return Errorf("secrets: make the seal key: {}", root.error());
  std::string base = pathx::Base(StateKeyPath(secrets_dir));
  // O_EXCL settles a race without the record lock, which SealStateDocument does not take. The
  // loser gets an "exists" error, drops its own key and goes on to the read below.
  auto file = root->OpenFile(base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.ok()) {
    std::string text = EncodeRecord(made);
    Error e = file->Write(text);
    sodium_memzero(text.data(), text.size());
    if (!e) e = file->Sync();
    Error closed = file->Close();
    if (!e) e = closed;
    // A half-written key file is removed, since the next ReadRecord would report it as damaged and
    // no new key could be made.
    if (e) {
      (void)root->Remove(base);
      return Errorf("secrets: make the seal key: {}", e);
    }
  } else if (!fsutil::IsExist(file.error())) {
    return Errorf("secrets: make the seal key: {}", file.error());
  }
  // Read back from disk instead of returning `made`, so the winner and the loser of the race both
  // use the key that is in the file.
  ZV_ASSIGN_OR_RETURN(std::optional<Record> got, ReadRecord(secrets_dir));
  if (!got) return Error::New("secrets: make the seal key: the key vanished after it was made");
  return std::move(*got);
}

// Changes the record under its lock; `change` answers whether to write. A
// home without a key gets one first.
Error UpdateRecord(const std::string& secrets_dir, const std::function<bool(Record&)>& change) {
  if (Error e = fsutil::MkdirAll(secrets_dir, 0700)) return Errorf("secrets: seal key record: {}", e);
  // The lock is a file of its own, state.key.lock, because the key file is itself replaced by
  // WriteRecord.
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), StateKeyPath(secrets_dir) + ".lock", kRecordLockWait);
  if (!lock.ok()) return Errorf("secrets: lock the seal key record: {}", lock.error());
  // Read after the lock is held, so `change` sees what the previous writer left. Values read
  // before the lock may be out of date by now.
  ZV_ASSIGN_OR_RETURN(Record r, EnsureRecord(secrets_dir));
  // Nothing is written when the callback declines, so a key file of the earlier form also stays as
  // it is until a real change.
  if (!change(r)) return lock->Unlock();
  r.legacy = false;
  ZV_TRY_STATUS(WriteRecord(secrets_dir, r));
  return lock->Unlock();
}

// `doc_without` must have its integrity member taken out already. The MAC runs over the compact
// encoding, so indentation in the file does not affect it. The result is the 12-character prefix
// and 64 hex digits, 76 characters in all.
std::string Seal(const Record& key, const json::Value& doc_without) {
  std::string text = json::Compact(doc_without);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.key.data(), static_cast<int>(key.key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return std::string(kSealPrefix) + digest::LowerHex(mac, len);
}

// Strictly earlier: with a key made at 100 s and 5 ns, a file changed at 100 s and 4 ns counts as
// before, one changed at exactly 100 s and 5 ns does not.
bool ChangedBefore(const struct stat& a, int64_t sec, int64_t nsec) {
  return a.st_ctim.tv_sec < sec || (a.st_ctim.tv_sec == sec && a.st_ctim.tv_nsec < nsec);
}

int64_t RecordedGeneration(const Record& r, std::string_view name) {
  auto it = r.generations.find(std::string(name));
  return it == r.generations.end() ? 0 : it->second;
}

}  // namespace

std::string EncodeStateFile(const json::Value& doc, bool trailing_newline) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.trailing_newline = trailing_newline;
  return json::Encode(doc, opts);
}

std::string StateKeyPath(const std::string& secrets_dir) { return pathx::Join({secrets_dir, "state.key"}); }

Result<json::Value> SealStateDocument(const std::string& secrets_dir, json::Value doc, std::string_view name) {
  if (!doc.is_object()) return Error::New("secrets: seal state file: the document is not an object");
  ZV_ASSIGN_OR_RETURN(Record key, EnsureRecord(secrets_dir));
  // A document that was sealed before may still carry both members; left in, the old seal would
  // become part of the text being sealed.
  doc.as_object().Erase(kIntegrityMember);
  doc.as_object().Erase(kGenerationMember);
  // Set before Seal runs, so the MAC covers the number and it cannot be edited by itself. With
  // generation 4 recorded the document gets 5; the record stays at 4 until NoteSealedWrite.
  if (!name.empty()) doc.as_object().Set(std::string(kGenerationMember), static_cast<long long>(RecordedGeneration(key, name) + 1));
  std::string seal = Seal(key, doc);
  doc.as_object().Set(std::string(kIntegrityMember), seal);
  return doc;
}

Error NoteSealedWrite(const std::string& secrets_dir, std::string_view name, const json::Value& sealed) {
  int64_t gen = 0;
  const json::Value* g = sealed.is_object() ? sealed.Get(kGenerationMember) : nullptr;
  // The number is taken from the sealed document, not worked out again, so the record gets what
  // the file really carries. A document sealed without a name has no generation, and there is
  // nothing to note.
  if (name.empty() || !g || !g->GetInt64(&gen)) return {};
  return UpdateRecord(secrets_dir, [&](Record& r) {
    // The record only moves up: a late note of generation 5 after 6 was recorded changes nothing.
    if (RecordedGeneration(r, name) >= gen) return false;
    r.generations[std::string(name)] = gen;
    return true;
  });
}

Error CheckStateDocument(const std::string& secrets_dir, json::Value& doc, const std::string& path,
                         std::string_view what, std::string_view name) {
  if (!doc.is_object()) return {};  // the reader refuses its shape itself
  auto refuse = [&](std::string_view why) {
    return Errorf("{}: {} ({}) {}; nothing is released on it. Remove the file and set up {} again with zv, or put "
                  "back the copy zv wrote last",
                  ErrStateTampered(), path, what, why, what);
  };
  ZV_ASSIGN_OR_RETURN(std::optional<Record> key, ReadRecord(secrets_dir));
  // Without the key nothing can be told about the file: a seal cannot be
  // checked, and a file without one may have had it taken off.
  if (!key) return KeyGone(secrets_dir, {path});
  const json::Value* member = doc.as_object().Find(kIntegrityMember);
  if (!member) {
    struct stat st {};
    // An unsealed file passes only if it is a regular file of the effective user, not writable by
    // group or others, and last changed before the key was made. The change time is used because,
    // unlike the modification time, utimensat cannot set it to a chosen value; lstat keeps a link
    // from answering for its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0 && ChangedBefore(st, key->made_sec, key->made_nsec))
      return {};  // written by a build before the seal, untouched since
    return refuse("carries no integrity seal and was changed after this home began sealing its state");
  }
  if (!member->is_string() || !strutil::HasPrefix(member->as_string(), kSealPrefix))
    return refuse("carries an integrity member zv did not write");
  std::string want = member->as_string();
  // Taken out of the caller's document, which therefore lacks the member even when the seal turns
  // out not to match. The generation has to stay until the seal is computed, as it was sealed with
  // it.
  doc.as_object().Erase(kIntegrityMember);
  std::string got = Seal(*key, doc);
  if (want.size() != got.size() || sodium_memcmp(want.data(), got.data(), got.size()) != 0)
    return refuse("was changed outside zv: its integrity seal does not match");
  int64_t gen = 0;  // a file sealed before generations counts as the first
  if (const json::Value* g = doc.as_object().Find(kGenerationMember); g && (!g->GetInt64(&gen) || gen < 0))
    return refuse("carries a generation zv did not write");
  doc.as_object().Erase(kGenerationMember);
  if (!name.empty()) {
    int64_t recorded = RecordedGeneration(*key, name);
    // With 5 recorded, generation 4 is refused while 5 and 6 pass; 6 is what a crash between the
    // file's write and NoteSealedWrite leaves behind. A file with no generation counts as 0 and
    // passes only while nothing is recorded under its name.
    if (gen < recorded)
      return refuse(fmt::format("is an older copy: it is generation {}, and zv last sealed generation {} of it", gen,
                                recorded));
  }
  return {};
}

Result<RecordedLedger> ReadRecordedLedger(const std::string& secrets_dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<Record> r, ReadRecord(secrets_dir));
  RecordedLedger out;
  if (!r) return out;
  out.head = r->ledger;
  // The label is the message and the seal key the HMAC key, so the checkpoint key is the same on
  // each call and does not reveal the seal key. Changing the label changes the derived key, and
  // checkpoints sealed under the old one would no longer verify.
  constexpr std::string_view kLabel = "zolvane secrets ledger checkpoint key v1";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), r->key.data(), static_cast<int>(r->key.size()), reinterpret_cast<const unsigned char*>(kLabel.data()),
       kLabel.size(), mac, &len);
  out.checkpoint_key.assign(reinterpret_cast<const char*>(mac), len);
  sodium_memzero(mac, sizeof mac);
  return out;
}

Error RecordLedgerHead(const std::string& secrets_dir, const LedgerHead& head, bool replace) {
  ZV_ASSIGN_OR_RETURN(std::optional<Record> have, ReadRecord(secrets_dir));
  // A first look without the lock, to spare the common case of an unchanged head both the lock and
  // a rewrite. The decision that counts is made again inside the callback.
  if (have && have->ledger && have->ledger->store_id == head.store_id && have->ledger->count == head.count) return {};
  if (!have && head.count == 0) return {};
  return UpdateRecord(secrets_dir, [&](Record& r) {
    // For the same store, with 10 rows recorded, a head of 8 is ignored, but with `replace` it is
    // written. A head of another store is written either way.
    if (r.ledger && r.ledger->store_id == head.store_id &&
        (replace ? r.ledger->count == head.count : r.ledger->count >= head.count))
      return false;
    r.ledger = head;
    return true;
  });
}

Result<std::optional<HomeNamespaces>> RecordedNamespaces(const std::string& secrets_dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<Record> r, ReadRecord(secrets_dir));
  if (!r) return std::optional<HomeNamespaces>();
  // A home with a key but no namespaces recorded gives a present value with empty members, which
  // is different from the nullopt of a home without a key.
  return std::optional<HomeNamespaces>(HomeNamespaces{r->pid_namespace, r->mount_namespace, r->mount_boot});
}

Result<bool> RecordNamespaces(const std::string& secrets_dir, const HomeNamespaces& here) {
  bool wrote = false;
  ZV_TRY_STATUS(UpdateRecord(secrets_dir, [&](Record& r) {
    // The PID namespace is written once and then kept. The mount namespace is replaced when the
    // boot differs, since its inode number means something only within one boot. `wrote` serves
    // both as the callback's answer and as the result, and a failed write returns the error
    // instead.
    if (!r.pid_namespace && here.Pid) {
      r.pid_namespace = here.Pid;
      wrote = true;
    }
    if (here.Mount && (!r.mount_namespace || r.mount_boot != here.Boot)) {
      r.mount_namespace = here.Mount;
      r.mount_boot = here.Boot;
      wrote = true;
    }
    return wrote;
  }));
  return wrote;
}

}  // namespace zv::secrets
