/*
 * Turns device secrets, vault keys and epoch lists into stored text and back, and checks key
 * material in both directions. The Validate functions guard keys before they are stored, and
 * DeviceFromObject runs the device check again on what it reads. Decoding goes from ParseObject to
 * the version, then to the exact member set, and only then to the values, so later steps can rely
 * on earlier ones. Trees that hold device key texts are zeroed by a scope guard. Error messages
 * name the item at fault but do not include key bytes.
 */
#include "secrets/keystore/encoding.h"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/readers.h"
#include "secrets/zvv1/sign.h"

namespace zv::keystore {

// ErrNoChange is a signal more than a failure: an edit in the file backend returns it when nothing
// differs, and Mutate then reports success, writing only if the file is in the legacy form.
ZV_DEFINE_SENTINEL(ErrInvalidKeystoreConfig, "keystore: invalid configuration")
ZV_DEFINE_SENTINEL(ErrInvalidKeyMaterial, "keystore: invalid key material")
ZV_DEFINE_SENTINEL(ErrNoChange, "keystore: no change")
ZV_DEFINE_SENTINEL(ErrNoDeviceKeys, "keystore: no device keys")
ZV_DEFINE_SENTINEL(ErrNotKeystoreBackend, "keystore: not a keystore backend")
ZV_DEFINE_SENTINEL(ErrStoredKeysUnreadable, "keystore: stored keys cannot be read")
ZV_DEFINE_SENTINEL(ErrStoredKeysMismatch, "keystore: stored keys do not match the pinned keystore")

bool AllZero(std::string_view key) {
  // An empty key also counts as all zero, so ValidateKey checks the length first to give the more
  // exact message.
  return sodium_is_zero(reinterpret_cast<const unsigned char*>(key.data()), key.size()) == 1;
}

bool SameKey(std::string_view a, std::string_view b) {
  // The lengths must be compared first, because sodium_memcmp reads a.size() bytes from both
  // buffers. Its running time does not depend on where the keys differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error ValidateKey(std::string_view name, std::string_view key) {
  if (key.size() != kKeyBytes)
    return Errorf("{}: {} must be {} bytes", ErrInvalidKeyMaterial(), name, kKeyBytes);
  if (AllZero(key)) return Errorf("{}: {} is all zero", ErrInvalidKeyMaterial(), name);
  return {};
}

Error ValidateDevice(std::string_view sign_seed, std::string_view kx_secret, std::string_view lsk) {
  if (Error e = ValidateKey("sign seed", sign_seed)) return e;
  if (Error e = ValidateKey("key-exchange secret", kx_secret)) return e;
  if (Error e = ValidateKey("local state key", lsk)) return e;
  // The public keys are derived only to see whether that works, and are then dropped. The local
  // state key has no public half, so length and non-zero are its whole check.
  if (!zvv1::SignPublicKey(sign_seed).ok())
    return Errorf("{}: sign seed is not an Ed25519 seed", ErrInvalidKeyMaterial());
  if (!zvv1::KxPublicKey(kx_secret).ok())
    return Errorf("{}: key-exchange secret is not an X25519 secret", ErrInvalidKeyMaterial());
  return {};
}

Error ValidateVaultID(std::string_view vault_id) {
  // ValidateID returns an error, so a true condition means the id was refused.
  if (zvv1::ValidateID(vault_id))
    return Errorf("{}: vault id is not an zvv1 id", ErrInvalidKeyMaterial());
  return {};
}

Error ValidateVaultRef(std::string_view vault_id, int64_t epoch) {
  if (Error e = ValidateVaultID(vault_id)) return e;
  // The tag itself is not used; building it is the test of the epoch, and 0 or -1 is refused.
  if (!zvv1::EpochTag(epoch).ok())
    return Errorf("{}: key epoch must be a positive integer", ErrInvalidKeyMaterial());
  return {};
}

// Walks arrays and objects down to their strings and overwrites them in place, keeping their
// lengths. Member names and numbers are left alone, so key material must sit in string values.
void WipeTexts(zvv1::Value& v) {
  switch (v.kind()) {
    case zvv1::Value::Kind::String: {
      // The tree is ours and not const; only the accessor is.
      auto& text = const_cast<std::string&>(v.as_string());
      // Unlike a plain memset, sodium_memzero is not optimized away when the buffer is not read
      // again.
      sodium_memzero(text.data(), text.size());
      break;
    }
    case zvv1::Value::Kind::Array:
      for (zvv1::Value& e : v.as_array()) WipeTexts(e);
      break;
    case zvv1::Value::Kind::Object:
      for (auto& member : v.as_object()) WipeTexts(member.second);
      break;
    default:
      break;
  }
}

// The result holds key texts, so whoever receives it must wipe it, as EncodeDeviceEntry does with
// a guard.
zvv1::Value DeviceObject(const DeviceSecrets& d) {
  return zvv1::Object{{"sign_seed", zvv1::B64Encode(d.SignSeed)},
                      {"kx_secret", zvv1::B64Encode(d.KxSecret)},
                      {"lsk", zvv1::B64Encode(d.LSK)}};
}

Result<std::string> EncodeDeviceEntry(const DeviceSecrets& d) {
  zvv1::Value v = DeviceObject(d);
  // Declared after v, so it is destroyed first, while the tree still exists. It covers the encoded
  // text's error path too, but not the returned text, which is a separate string.
  WipeTextsOnExit wipe(v);
  v.as_object()["v"] = 1;
  auto text = zvv1::CJSONString(v);
  if (!text.ok()) return Errorf("keystore: encode device entry: {}", text.error());
  return text;
}

Result<std::string> EncodeEpochIndex(std::vector<int64_t> epochs) {
  // Sorts the function's own copy: {3, 1, 2} becomes {"epochs":[1,2,3],"v":1}. Callers must pass
  // distinct epochs, since DecodeEpochIndex refuses a list such as [1,1].
  std::sort(epochs.begin(), epochs.end());
  zvv1::Array list(epochs.begin(), epochs.end());
  auto text = zvv1::CJSONString(zvv1::Object{{"epochs", std::move(list)}, {"v", 1}});
  if (!text.ok()) return Errorf("keystore: encode epoch index: {}", text.error());
  return text;
}

// The caller must wipe the returned tree if it holds keys.
Result<zvv1::Value> ParseObject(std::string_view text, std::string_view what) {
  auto v = zvv1::CJSONParse(text);
  if (!v.ok()) return Errorf("{}: {} is not canonical JSON", ErrStoredKeysUnreadable(), what);
  if (!v->is_object()) return Errorf("{}: {} is not an object", ErrStoredKeysUnreadable(), what);
  return v;
}

Error RequireVersion(const zvv1::Value& object, std::string_view what) {
  const zvv1::Value* v = object.Find("v");
  // A missing version, the string "1" and any integer but 1 fail alike.
  if (v == nullptr || !v->is_int() || v->as_int() != 1)
    return Errorf("{}: {} has an unsupported version", ErrStoredKeysUnreadable(), what);
  return {};
}

Error ExactKeys(const zvv1::Value& object, std::string_view what,
                const std::vector<std::string_view>& names) {
  // Equal counts plus the presence of each name prove the sets equal, provided the names are
  // distinct. For {"v", "epochs"}, an object with a third member fails here, while {"v", "x"}
  // passes the count and fails below for lack of "epochs". The value must already be known to be
  // an object.
  if (object.as_object().size() != names.size())
    return Errorf("{}: {} has unexpected fields", ErrStoredKeysUnreadable(), what);
  for (std::string_view name : names)
    if (object.Find(name) == nullptr)
      return Errorf("{}: {} is missing {}", ErrStoredKeysUnreadable(), what, name);
  return {};
}

Result<std::string> KeyField(const zvv1::Value& object, std::string_view name,
                             std::string_view what) {
  const zvv1::Value* v = object.Find(name);
  if (v == nullptr || !v->is_string())
    return Errorf("{}: {} {} is not a string", ErrStoredKeysUnreadable(), what, name);
  // Decodes to exactly kKeyBytes bytes; a zero key is not refused at this point.
  auto key = zvv1::B64DecodeLength(v->as_string(), kKeyBytes, name);
  if (!key.ok())
    return Errorf("{}: {} {} is not {} base64url bytes", ErrStoredKeysUnreadable(), what, name,
                  kKeyBytes);
  return key;
}

Result<DeviceSecrets> DeviceFromObject(const zvv1::Value& object, std::string_view what,
                                       const std::vector<std::string_view>& extra) {
  // The extra names become required members, but their values are not looked at here. A device
  // entry passes "v" and so needs four members; the device inside a key file passes none and needs
  // three.
  std::vector<std::string_view> names = {"sign_seed", "kx_secret", "lsk"};
  names.insert(names.end(), extra.begin(), extra.end());
  if (Error e = ExactKeys(object, what, names)) return e;
  DeviceSecrets d;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"sign_seed", &d.SignSeed},
                           {"kx_secret", &d.KxSecret},
                           {"lsk", &d.LSK}}) {
    auto key = KeyField(object, name, what);
    if (!key.ok()) return key.error();
    *out = std::move(key).value();
  }
  // A key that is well formed but invalid, such as one of all zeros, is reported as unreadable
  // storage, not as bad input from the caller.
  if (Error e = ValidateDevice(d.SignSeed, d.KxSecret, d.LSK))
    return Errorf("{}: {}: {}", ErrStoredKeysUnreadable(), what, e);
  return d;
}

Result<DeviceSecrets> DecodeDeviceEntry(std::string_view text) {
  auto object = ParseObject(text, "device entry");
  if (!object.ok()) return object.error();
  // Placed after the ok check, because a failed result has no tree to refer to.
  WipeTextsOnExit wipe(*object);
  if (Error e = RequireVersion(*object, "device entry")) return e;
  return DeviceFromObject(*object, "device entry", {"v"});
}

// The entry is bare base64url text, not JSON, so it has no version member to check.
Result<std::string> DecodeVaultKeyEntry(std::string_view text) {
  auto key = zvv1::B64DecodeLength(text, kKeyBytes, "vault key");
  if (!key.ok())
    return Errorf("{}: vault key entry is not {} base64url bytes", ErrStoredKeysUnreadable(),
                  kKeyBytes);
  return key;
}

Result<std::vector<int64_t>> DecodeEpochIndex(std::string_view text) {
  constexpr std::string_view what = "epoch index";
  auto object = ParseObject(text, what);
  if (!object.ok()) return object.error();
  // Checked before the member names, so that an index of another version with other fields is
  // reported as an unsupported version.
  if (Error e = RequireVersion(*object, what)) return e;
  if (Error e = ExactKeys(*object, what, {"v", "epochs"})) return e;
  // Cannot be null, since ExactKeys has just found the member.
  const zvv1::Value* list = object->Find("epochs");
  if (!list->is_array())
    return Errorf("{}: {} epochs is not a list", ErrStoredKeysUnreadable(), what);
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const zvv1::Value& e : list->as_array()) {
    if (!e.is_int())
      return Errorf("{}: {} holds a non-integer epoch", ErrStoredKeysUnreadable(), what);
    // insert reports false for a value already seen, so [1,2,2] fails at its third element. Order
    // is not checked: [3,1] is accepted and returned as it stands.
    if (!zvv1::EpochTag(e.as_int()).ok() || !seen.insert(e.as_int()).second)
      return Errorf("{}: {} holds an invalid or repeated epoch", ErrStoredKeysUnreadable(), what);
    out.push_back(e.as_int());
  }
  return out;
}

}  // namespace zv::keystore
