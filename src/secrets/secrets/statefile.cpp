#include "secrets/secrets/statefile.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/digest/hex.h"

namespace zv::secrets {

ZV_DEFINE_SENTINEL(ErrStateTampered, "secrets: state file fails its integrity check")

namespace {

constexpr std::string_view kSealPrefix = "hmac-sha256:";
constexpr size_t kKeyBytes = 32;

struct Key {
  std::string bytes;
  struct stat st {};
  ~Key() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// The key, or none when the home has not made one.
Result<std::optional<Key>> ReadKey(const std::string& secrets_dir) {
  std::string path = StateKeyPath(secrets_dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return Errorf("secrets: open state key: {}", fsutil::NewPathError("open", path, fsutil::Errno(errno)));
  }
  std::optional<Key> key(std::in_place);
  char buf[kKeyBytes + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  bool ok = n == static_cast<ssize_t>(kKeyBytes) && ::fstat(fd, &key->st) == 0;
  ::close(fd);
  if (!ok || !S_ISREG(key->st.st_mode) || key->st.st_uid != ::geteuid() || (key->st.st_mode & 077) != 0) {
    sodium_memzero(buf, sizeof buf);
    return Errorf("{}: the state key {} is damaged or not private; nothing that depends on it is trusted",
                  ErrStateTampered(), path);
  }
  key->bytes.assign(buf, kKeyBytes);
  sodium_memzero(buf, sizeof buf);
  return key;
}

// Made once per home, exclusively: two first writers end up with one key.
Result<Key> EnsureKey(const std::string& secrets_dir) {
  ZV_ASSIGN_OR_RETURN(std::optional<Key> have, ReadKey(secrets_dir));
  if (have) return std::move(*have);
  if (Error e = fsutil::MkdirAll(secrets_dir, 0700)) return Errorf("secrets: make state key: {}", e);
  unsigned char b[kKeyBytes];
  if (RAND_bytes(b, sizeof b) != 1) return Error::New("secrets: make state key: random source failed");
  auto root = fsutil::Root::Open(secrets_dir);
  if (!root.ok()) return Errorf("secrets: make state key: {}", root.error());
  std::string base = pathx::Base(StateKeyPath(secrets_dir));
  auto file = root->OpenFile(base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.ok()) {
    Error e = file->Write(std::string_view(reinterpret_cast<char*>(b), sizeof b));
    if (!e) e = file->Sync();
    Error closed = file->Close();
    if (!e) e = closed;
    sodium_memzero(b, sizeof b);
    if (e) {
      (void)root->Remove(base);
      return Errorf("secrets: make state key: {}", e);
    }
  } else {
    sodium_memzero(b, sizeof b);
    if (!fsutil::IsExist(file.error())) return Errorf("secrets: make state key: {}", file.error());
  }
  ZV_ASSIGN_OR_RETURN(std::optional<Key> made, ReadKey(secrets_dir));
  if (!made) return Error::New("secrets: make state key: the key vanished after it was made");
  return std::move(*made);
}

std::string Seal(const Key& key, const json::Value& doc_without) {
  std::string text = json::Compact(doc_without);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return std::string(kSealPrefix) + digest::LowerHex(mac, len);
}

bool ChangedBefore(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec < b.st_ctim.tv_sec ||
         (a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec < b.st_ctim.tv_nsec);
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

Result<json::Value> SealStateDocument(const std::string& secrets_dir, json::Value doc) {
  if (!doc.is_object()) return Error::New("secrets: seal state file: the document is not an object");
  ZV_ASSIGN_OR_RETURN(Key key, EnsureKey(secrets_dir));
  doc.as_object().Erase(kIntegrityMember);
  std::string seal = Seal(key, doc);
  doc.as_object().Set(std::string(kIntegrityMember), seal);
  return doc;
}

Error CheckStateDocument(const std::string& secrets_dir, json::Value& doc, const std::string& path,
                         std::string_view what) {
  if (!doc.is_object()) return {};  // the reader refuses its shape itself
  auto refuse = [&](std::string_view why) {
    return Errorf("{}: {} ({}) {}; nothing is released on it. Remove the file and set up {} again with zv, or put "
                  "back a copy zv wrote",
                  ErrStateTampered(), path, what, why, what);
  };
  ZV_ASSIGN_OR_RETURN(std::optional<Key> key, ReadKey(secrets_dir));
  const json::Value* member = doc.as_object().Find(kIntegrityMember);
  if (!member) {
    if (!key) return {};  // a home that has never sealed a file
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0 && ChangedBefore(st, key->st))
      return {};  // written by a build before the seal, untouched since
    return refuse("carries no integrity seal and was changed after this home began sealing its state");
  }
  if (!member->is_string() || !strutil::HasPrefix(member->as_string(), kSealPrefix))
    return refuse("carries an integrity member zv did not write");
  if (!key)
    return refuse(fmt::format("is sealed, but the state key {} is missing", StateKeyPath(secrets_dir)));
  std::string want = member->as_string();
  doc.as_object().Erase(kIntegrityMember);
  std::string got = Seal(*key, doc);
  if (want.size() != got.size() || sodium_memcmp(want.data(), got.data(), got.size()) != 0)
    return refuse("was changed outside zv: its integrity seal does not match");
  return {};
}

}  // namespace zv::secrets
