// libFuzzer entry over the vault protocol's parsers. Whatever the strict
// parser accepts must encode canonically and read back as the same value
// from its own canonical bytes; base64url text that decodes must encode
// back to the same text; the document parsers may refuse anything but must
// never crash; a recovery key that reads back encodes to the same key.
// Built and run by scripts/fuzz-zvv1.sh (clang, -fsanitize=fuzzer).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/zvv1/cjson.h"
#include "runtime/zvv1/chain.h"
#include "runtime/zvv1/devicekeys.h"
#include "runtime/zvv1/envelope.h"
#include "runtime/zvv1/audit.h"
#include "runtime/zvv1/bundle.h"
#include "runtime/zvv1/checkpoint.h"
#include "runtime/zvv1/enroll.h"
#include "runtime/zvv1/items.h"
#include "runtime/zvv1/membership.h"
#include "runtime/zvv1/recoverykey.h"

using namespace zv::zvv1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The text forms users paste.
  (void)ParseJoinCode(text);
  (void)ParseOfferCode(text);
  auto rk = DecodeRecoveryKey(text);
  if (rk.ok() && (rk->size() != 32 || DecodeRecoveryKey(*EncodeRecoveryKey(*rk)).value() != *rk)) std::abort();
  (void)ValidateVaultOrigin(text);

  auto b = B64Decode(text);
  if (b.ok() && B64Encode(*b) != text) std::abort();

  auto v = ParseJSON(text);
  auto canon = CJSONParse(text);
  if (!v.ok()) {
    if (canon.ok()) std::abort();
    return 0;
  }
  auto enc = CJSON(*v);
  if (!enc.ok()) std::abort();
  auto again = CJSONParse(*enc);
  if (!again.ok() || !(*again == *v)) std::abort();
  if (canon.ok() != (*enc == text)) std::abort();

  (void)ParseEnvelope(*v);
  (void)ParseX25519Wrap(*v);
  (void)ParseMembershipEvent(*v);
  (void)ParseDevice(*v);
  (void)ParseRecord(*v);
  (void)ParseCheckpoint(*v);
  (void)ParseAuditCheckpoint(*v);
  (void)ParseRecoveryBundle(*v);
  (void)ParseItemPayload(*v, false);
  (void)ParseItemPayload(*v, true);
  if (v->is_array()) {
    (void)ParseDeviceList(*v, "devices");
    (void)VerifyMembershipChain(v->as_array(), "", std::nullopt, "");
  }
  if (v->is_object()) {
    auto e = ParseMembershipEvent(*v);
    if (e.ok()) {
      (void)AddedDevices(*e);
      (void)VerifyDeviceWraps(*v, Array{});
      (void)VerifyRekeyWraps(*v, Array{}, nullptr);
    }
  }
  return 0;
}
