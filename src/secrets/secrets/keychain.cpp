/*
 * Stores secret values as Base64 text in the system keyring, under a service name that belongs to
 * one index file. ForIndex settles that name without writing anything; the first Set records it in
 * a small JSON file beside the index, and from then on the recorded name is the one in use. Set,
 * Get and Delete validate the ref, ask CurrentService for the name, then call the KeyRing and turn
 * its errors into the store's own. The name and its recorded flag are guarded by one mutex, which
 * is not held during the keyring call.
 */
#include "secrets/secrets/keychain.h"

#include <sodium.h>

#include <cstring>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/index.h"

namespace zv::secrets {

namespace {

constexpr std::string_view kShared = "zolvane";

std::string B64(std::string_view bin) {
  // The length libsodium gives counts the closing NUL: two bytes such as "hi" need 5, for "aGk="
  // and its NUL. The resize below cuts the NUL off.
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void Wipe(std::string& s) {
  // Overwritten first, since clear() only sets the length to zero and leaves the bytes in memory.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

bool ValidKeychainService(std::string_view s) {
  if (s == kShared) return true;
  if (s.size() != 8 + 16 || s.substr(0, 8) != "zolvane/") return false;
  for (char c : s.substr(8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string KeychainNamespacePath(const std::string& index_path) {
  std::string stem = index_path;
  // "/h/index.json" gives "/h/index.keychain.json", while "/h/idx", with no ending to cut, gives
  // "/h/idx.keychain.json".
  if (stem.size() >= 5 && stem.compare(stem.size() - 5, 5, ".json") == 0) stem.resize(stem.size() - 5);
  return stem + ".keychain.json";
}

Result<std::optional<std::string>> ReadKeychainNamespace(const std::string& index_path) {
  std::string path = KeychainNamespacePath(index_path);
  auto data = fsutil::ReadFileSharingReplace(path);
  if (!data.ok()) {
    // Any other read failure must stop the caller, which would otherwise choose a new name and
    // lose sight of the values kept under the recorded one.
    if (fsutil::IsNotExist(data.error())) return std::optional<std::string>();
    return Errorf("secrets: read keychain namespace {}: {}", path, data.error());
  }
  auto parse_error = [&](const Error& cause) {
    return Errorf("secrets: parse keychain namespace {}: {}", path,
                  Error::Wrapping(ErrIndexCorrupt().Message() + "\n" + cause.Message(), {ErrIndexCorrupt(), cause}));
  };
  auto v = json::Decode(*data);
  if (!v.ok()) return parse_error(v.error());
  if (!v->is_object()) return parse_error(Error::New("not a JSON object"));
  // An absent member leaves its 0 or empty string here, and the check after the loop refuses both,
  // so the file must hold the two members.
  int64_t version = 0;
  std::string service;
  for (const auto& [k, val] : v->as_object().members()) {
    if (k == "version") {
      if (!val.GetInt64(&version)) return parse_error(Error::New("\"version\" is not an integer"));
    } else if (k == "service") {
      if (!val.is_string()) return parse_error(Error::New("\"service\" is not a string"));
      service = val.as_string();
    } else {
      return parse_error(Errorf("unknown member {}", strutil::Quote(k)));
    }
  }
  if (version != 1 || !ValidKeychainService(service))
    return Errorf("secrets: keychain namespace {}: {}: unsupported version {} or service {}", path, ErrIndexCorrupt(),
                  version, strutil::Quote(service));
  return std::optional<std::string>(service);
}

Error WriteKeychainNamespace(const std::string& index_path, const std::string& service) {
  std::string path = KeychainNamespacePath(index_path);
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700)) return Errorf("secrets: mkdir keychain namespace dir: {}", e);
  std::string text = json::Encode(json::Value(json::Object{{"version", 1}, {"service", service}})) + "\n";
  if (Error e = fsutil::WriteFileAtomic(path, text, 0600)) return Errorf("secrets: write keychain namespace {}: {}", path, e);
  return {};
}

Result<KeychainService> KeychainServiceForIndex(const std::string& index_path) {
  auto recorded = ReadKeychainNamespace(index_path);
  if (!recorded.ok()) return recorded.error();
  if (*recorded) return KeychainService{**recorded, true};
  auto doc = LoadIndex(index_path);
  // An index that cannot be read is treated like one with entries: the shared name is chosen,
  // because under a fresh random name nothing stored earlier would be found.
  if (!doc.ok() || !doc->refs.empty()) return KeychainService{std::string(kShared), false};
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  std::string name = "zolvane/";
  for (unsigned char c : raw) name += fmt::format("{:02x}", c);
  return KeychainService{name, false};
}

Result<std::shared_ptr<Keychain>> Keychain::ForIndex(const std::string& index_path, std::shared_ptr<KeyRing> ring) {
  auto svc = KeychainServiceForIndex(index_path);
  if (!svc.ok()) return svc.error();
  std::shared_ptr<Keychain> k(new Keychain());
  k->index_path_ = index_path;
  k->service_ = svc->service;
  k->recorded_ = svc->recorded;
  k->ring_ = std::move(ring);
  return k;
}

std::string Keychain::Service() {
  std::lock_guard<std::mutex> g(mu_);
  return service_;
}

// Until a name is recorded, each call reads the file again, as another process may have written it
// since. With record false an unrecorded name is returned as it is, so Get and Delete leave no
// file behind.
Result<std::string> Keychain::CurrentService(bool record) {
  std::lock_guard<std::mutex> g(mu_);
  if (recorded_) return service_;
  auto got = ReadKeychainNamespace(index_path_);
  if (!got.ok()) return got.error();
  if (*got) {
    // Another process recorded a name first: that one holds for the home.
    service_ = **got;
    recorded_ = true;
    return service_;
  }
  if (record) {
    if (Error e = WriteKeychainNamespace(index_path_, service_)) return e;
    recorded_ = true;
  }
  return service_;
}

Error Keychain::Set(const ctx::Context&, const std::string& in, std::string_view value) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  // The name must be on disk before the value enters the keyring. In the other order, a stop
  // between the two would leave the value under a random name that no later run knows.
  auto svc = CurrentService(true);
  if (!svc.ok()) return Errorf("secrets: keychain set: {}", svc.error());
  std::string text = B64(value);
  Error e = ring_->Set(*svc, ref, text);
  Wipe(text);
  if (errors::Is(e, ErrKeyRingTooBig())) e = Error::Wrapping(ErrValueTooLarge().Message() + "\n" + e.Message(), {ErrValueTooLarge(), e});
  if (e) return Errorf("secrets: keychain set: {}", e);
  return {};
}

Result<std::string> Keychain::Get(const ctx::Context&, const std::string& in) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  auto svc = CurrentService(false);
  if (!svc.ok()) return Errorf("secrets: keychain get: {}", svc.error());
  auto text = ring_->Get(*svc, ref);
  if (!text.ok()) {
    // The keyring's own error is replaced by the one that callers such as GetInternal test for to
    // tell an absent value from a failure.
    if (errors::Is(text.error(), ErrKeyRingNotFound())) return Errorf("secrets: keychain get: {}", ErrRefNotFound());
    return Errorf("secrets: keychain get: {}", text.error());
  }
  std::string out(text->size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text->data(), text->size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, libsodium reports success even when it stopped at a character it could
  // not read. Without comparing the end too, a value cut short by a stray character would be
  // returned as whole.
  bool whole = rc == 0 && end == text->data() + text->size();
  Wipe(*text);
  if (!whole) {
    Wipe(out);
    return Errorf("secrets: keychain decode: {}", Error::New("the stored text is not Base64"));
  }
  out.resize(len);
  return out;
}

Error Keychain::Delete(const ctx::Context&, const std::string& in) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  auto svc = CurrentService(false);
  if (!svc.ok()) return Errorf("secrets: keychain delete: {}", svc.error());
  Error e = ring_->Delete(*svc, ref);
  if (errors::Is(e, ErrKeyRingNotFound())) return Errorf("secrets: keychain delete: {}", ErrRefNotFound());
  if (e) return Errorf("secrets: keychain delete: {}", e);
  return {};
}

Result<std::vector<std::string>> Keychain::List(const ctx::Context&) {
  return Errorf("{}: keychain; use Store.List, which reads the index file", ErrListUnsupported());
}

}  // namespace zv::secrets
