// libFuzzer entry over the vault protocol's parsers. Whatever the strict
// parser accepts must encode canonically and read back as the same value
// from its own canonical bytes; base64url text that decodes must encode
// back to the same text; the document parsers may refuse anything but must
// never crash, and a record one of them accepts is written back as the very
// value it was read from; an enrollment code that reads back encodes to a
// code that reads as the same; a recovery key that reads back encodes to the
// same key.
#include <string>

#include "fuzz_entry.h"

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/audit.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/checkpoint.h"
#include "secrets/zvv1/enroll.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/recoverykey.h"

using namespace zv::zvv1;

namespace {

// A record read from v is written back as v: nothing read is dropped,
// renamed or changed on the way through the typed form.
template <typename Parsed>
void WritesBackAsRead(const Parsed& parsed, const Value& v) {
  if (parsed.ok()) ZV_FUZZ_CHECK(parsed->JSONValue() == v);
}

// A code that reads encodes to a code that reads as the same.
template <typename Code, typename Encode, typename Parse>
void CodeRoundTrips(const Code& code, Encode encode, Parse parse) {
  if (!code.ok()) return;
  auto text = encode(*code);
  ZV_FUZZ_CHECK(text.ok());
  auto again = parse(*text);
  ZV_FUZZ_CHECK(again.ok() && again->JSONValue() == code->JSONValue());
}

}  // namespace

ZV_FUZZ_TARGET(zvv1) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The text forms users paste.
  CodeRoundTrips(ParseJoinCode(text), EncodeJoinCode, ParseJoinCode);
  CodeRoundTrips(ParseOfferCode(text), EncodeOfferCode, ParseOfferCode);
  auto rk = DecodeRecoveryKey(text);
  ZV_FUZZ_CHECK(!rk.ok() ||
                (rk->size() == 32 && DecodeRecoveryKey(*EncodeRecoveryKey(*rk)).value() == *rk));
  (void)ValidateVaultOrigin(text);

  auto b = B64Decode(text);
  ZV_FUZZ_CHECK(!b.ok() || B64Encode(*b) == text);

  auto v = ParseJSON(text);
  auto canon = CJSONParse(text);
  if (!v.ok()) {
    ZV_FUZZ_CHECK(!canon.ok());
    return 0;
  }
  auto enc = CJSON(*v);
  ZV_FUZZ_CHECK(enc.ok());
  auto again = CJSONParse(*enc);
  ZV_FUZZ_CHECK(again.ok() && *again == *v);
  ZV_FUZZ_CHECK(canon.ok() == (*enc == text));

  WritesBackAsRead(ParseEnvelope(*v), *v);
  WritesBackAsRead(ParseX25519Wrap(*v), *v);
  WritesBackAsRead(ParseMembershipEvent(*v), *v);
  WritesBackAsRead(ParseDevice(*v), *v);
  WritesBackAsRead(ParseRecord(*v), *v);
  WritesBackAsRead(ParseCheckpoint(*v), *v);
  WritesBackAsRead(ParseAuditCheckpoint(*v), *v);
  WritesBackAsRead(ParseRecoveryBundle(*v), *v);
  WritesBackAsRead(ParseItemPayload(*v, false), *v);
  WritesBackAsRead(ParseItemPayload(*v, true), *v);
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
