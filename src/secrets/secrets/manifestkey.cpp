/*
 * Turns a 32-byte key file into a shared key object that computes HMAC digests and 16-bit tags of
 * 8-byte prefixes. Loading reads and size-checks the file, then derives an id and two separate
 * subkeys from its bytes; the ensure path adds creation under a file lock. Derived objects sit in
 * a process-wide table guarded by one mutex, so the same bytes yield the same object. The
 * remaining functions convert tags to and from text and compute a tag that needs no key.
 */
#include "secrets/secrets/manifestkey.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"

namespace zv::secrets {
namespace {

// The three derivation labels (32, 38 and 39 bytes). Every build that reads
// the same manifests must use the same texts.
constexpr std::string_view kIdLabel = "zolvane release manifest key: id";
constexpr std::string_view kMacLabel = "zolvane release manifest key: valuemac";
constexpr std::string_view kTagLabel = "zolvane release manifest key: prefixtag";
// The lengths catch an accidental edit to a label; a change that keeps the length still compiles,
// yet gives different ids and subkeys for the same file.
static_assert(kIdLabel.size() == 32 && kMacLabel.size() == 38 && kTagLabel.size() == 39);

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

std::string HmacRaw(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::mutex& InternMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, ManifestKeyRef>& Interned() {
  // Allocated once and not deleted, so the table stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new std::map<std::string, ManifestKeyRef>();
  return *m;
}

}  // namespace

// The raw bytes are the HMAC key and each label is the message, which gives independent subkeys
// from one secret. The raw bytes themselves are not kept in the object.
ManifestKeyRef DeriveManifestKey(std::string_view raw) {
  std::string msg(kIdLabel);
  // The zero byte marks where the label ends and the key bytes begin.
  msg.push_back('\0');
  msg.append(raw);
  unsigned char sha[32];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sha);
  // Eight digest bytes become the 16 hex digits of the id.
  std::string id = Hex(sha, 8);
  // Lookup and insertion share one lock, so two threads deriving the same key cannot create two
  // objects.
  std::lock_guard lock(InternMu());
  auto& table = Interned();
  if (auto it = table.find(id); it != table.end()) return it->second;
  auto k = std::make_shared<ManifestKey>();
  k->id_ = id;
  k->mac_key_ = HmacRaw(raw, kMacLabel);
  // AES-128 takes a 16-byte key, so the 32-byte HMAC is cut in half.
  k->tag_key_ = HmacRaw(raw, kTagLabel).substr(0, 16);
  table[id] = k;
  return k;
}

std::string ManifestKey::MacRaw(std::string_view data) const { return HmacRaw(mac_key_, data); }

std::string ManifestKey::Mac(std::string_view data) const {
  std::string raw = MacRaw(data);
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Each 8-byte window fills the first half of its own block and the rest stays zero. ECB encrypts
// blocks independently, so a window's tag doesn't depend on its position or batch, and PrefixTag
// agrees with a scan. A count of 2500 runs as batches of 1024, 1024 and 452.
void ManifestKey::PrefixTags(const unsigned char* text, size_t count, uint16_t* tags) const {
  constexpr size_t kBatch = 1024;
  unsigned char in[kBatch * 16], out[kBatch * 16 + 16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(tag_key_.data()), nullptr);
  // Input is whole blocks, so no padding or final call is needed.
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::memset(in, 0, sizeof in);
  for (size_t done = 0; done < count;) {
    size_t m = std::min(kBatch, count - done);
    for (size_t j = 0; j < m; ++j) std::memcpy(in + j * 16, text + done + j, 8);
    int len = 0;
    EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(m * 16));
    for (size_t j = 0; j < m; ++j)
      tags[done + j] = static_cast<uint16_t>((out[j * 16] << 8) | out[j * 16 + 1]);
    done += m;
  }
  EVP_CIPHER_CTX_free(c);
}

std::optional<uint16_t> ManifestKey::PrefixTag(std::string_view data) const {
  if (data.size() < 8) return std::nullopt;
  uint16_t t;
  PrefixTags(reinterpret_cast<const unsigned char*>(data.data()), 1, &t);
  return t;
}

uint16_t KeylessPrefixTag(const unsigned char* p) {
  uint64_t k = 0;
  // Starting from p[7] leaves p[0] in the low byte on any host: bytes 01 02 and six zeros give
  // 0x0201.
  for (int i = 7; i >= 0; --i) k = (k << 8) | p[i];
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return static_cast<uint16_t>(k >> 48);
}

// A tag of 0 prints as "0000", which stays distinct from the empty text for no tag.
std::string FormatPrefixTag(std::optional<uint16_t> tag) {
  return tag ? fmt::format("{:04x}", *tag) : std::string();
}

// Either letter case is accepted: "01aF" accumulates 0, 1, 26, 431, which is 0x01af.
std::optional<uint16_t> ParsePrefixTag(std::string_view text, int64_t len) {
  if (text.size() != 4 || len < 8) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<uint16_t>(v);
}

Result<ManifestKeyRef> LoadManifestKey(const std::string& dir) {
  auto data = ReadFileDirect(pathx::Join({dir, kManifestKeyFile}));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return ErrManifestKeyMissing();
    return Errorf("secrets: read release manifest key: {}", data.error());
  }
  // The size must match exactly; even a trailing newline makes the file invalid.
  if (data.value().size() != 32) return ErrManifestKeyInvalid();
  return DeriveManifestKey(data.value());
}

Result<ManifestKeyRef> EnsureManifestKey(const std::string& dir) {
  auto k = LoadManifestKey(dir);
  // Only a missing key leads to creation; a read failure or an invalid file is returned as it is.
  if (k.ok() || !errors::Is(k.error(), ErrManifestKeyMissing())) return k;
  // The directory must exist first, because the lock file lives in it.
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("secrets: create manifest directory: {}", e);
  std::string path = pathx::Join({dir, kManifestKeyFile});
  auto lock = lockhome::AcquirePath(ctx::Context::Background(), path + ".lock", std::chrono::seconds(5));
  // Where locking is unsupported, creation goes ahead without the lock.
  if (!lock.ok() && !errors::Is(lock.error(), lockhome::ErrUnsupported()))
    return Errorf("secrets: lock release manifest key: {}", lock.error());
  // Another process may have written the key while this one waited. Without this second load its
  // key would be overwritten, and digests already made with it would no longer match.
  k = LoadManifestKey(dir);
  if (k.ok() || !errors::Is(k.error(), ErrManifestKeyMissing())) return k;
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Errorf("secrets: generate release manifest key: {}", Error::New("random source failed"));
  std::string_view bytes(reinterpret_cast<char*>(raw), sizeof raw);
  // The key is handed out only after the durable write succeeds, so no digest is made under a key
  // that was not stored.
  if (Error e = fsutil::WriteFileAtomicDurable(path, bytes, 0600))
    return Errorf("secrets: write release manifest key: {}", e);
  return DeriveManifestKey(bytes);
}

}  // namespace zv::secrets
