/*
 * Checks how device keys, epoch lists and vault keys become stored text and are read back, and
 * which input is refused with which message. Encoded entries are canonical JSON, with sorted
 * member names and no spaces. The decoders check in a fixed order, so a bad sample has to pass the
 * earlier checks to fail at the one its message names. The last tests cover the key checks on
 * their own and the wiping of key texts from a JSON tree.
 */
#include "secrets/keystore/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"
#include "secrets/zvv1/cjson.h"

namespace zv::keystore {
namespace {

std::string Key(char fill) { return std::string(kKeyBytes, fill); }

// Each key has its own fill byte, so two fields swapped on the way through the encoder would be
// noticed.
DeviceSecrets Device() {
  DeviceSecrets d;
  d.SignSeed = Key('\x11');
  d.KxSecret = Key('\x22');
  d.LSK = Key('\x33');
  return d;
}

// 32 bytes are 256 bits, which at 6 bits a character takes 43 characters without padding; the
// wiping test relies on that length.
std::string B64(const std::string& k) { return zvv1::B64Encode(k); }

TEST(KeyEncoding, TheDeviceEntryRoundTripsInCanonicalForm) {
  const DeviceSecrets d = Device();
  auto text = EncodeDeviceEntry(d);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"kx_secret":")" + B64(d.KxSecret) + R"(","lsk":")" + B64(d.LSK) +
                       R"(","sign_seed":")" + B64(d.SignSeed) + R"(","v":1})");
  auto back = DecodeDeviceEntry(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->SignSeed, d.SignSeed);
  EXPECT_EQ(back->KxSecret, d.KxSecret);
  EXPECT_EQ(back->LSK, d.LSK);

  // The encoder sorts the epochs, so {5, 1} becomes [1,5]. The decoder keeps the stored order, as
  // the [5,1] case further down shows.
  auto index = EncodeEpochIndex({5, 1});
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(*index, R"({"epochs":[1,5],"v":1})");
}

TEST(KeyEncoding, UnreadableDeviceEntriesSayWhy) {
  const DeviceSecrets d = Device();
  const std::string kx = B64(d.KxSecret), lsk = B64(d.LSK), seed = B64(d.SignSeed);
  // Starts the entries written in canonical order. What follows it must keep lsk before sign_seed
  // before v, or the case would stop at the canonical check and not reach the one it is for.
  const std::string head = R"({"kx_secret":")" + kx + R"(",)";
  // The version is looked at before the field set: an entry without v is reported as an
  // unsupported version. Then the number of fields counts, then their names. Leaving lsk out gives
  // unexpected fields, while putting other in its place keeps four fields and gives a missing lsk.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"lsk":")" + lsk + R"(","kx_secret":")" + kx + R"(","sign_seed":")" + seed +
           R"(","v":1})",
       "keystore: stored keys cannot be read: device entry is not canonical JSON"},
      {head + R"( "lsk":")" + lsk + R"(","sign_seed":")" + seed + R"(","v":1})",
       "keystore: stored keys cannot be read: device entry is not canonical JSON"},
      {"[1]", "keystore: stored keys cannot be read: device entry is not an object"},
      {head + R"("lsk":")" + lsk + R"(","sign_seed":")" + seed + R"(","v":2})",
       "keystore: stored keys cannot be read: device entry has an unsupported version"},
      {head + R"("lsk":")" + lsk + R"(","sign_seed":")" + seed + R"("})",
       "keystore: stored keys cannot be read: device entry has an unsupported version"},
      {head + R"("sign_seed":")" + seed + R"(","v":1})",
       "keystore: stored keys cannot be read: device entry has unexpected fields"},
      {head + R"("other":"x","sign_seed":")" + seed + R"(","v":1})",
       "keystore: stored keys cannot be read: device entry is missing lsk"},
      {head + R"("lsk":")" + lsk + R"(","sign_seed":")" + seed + R"(=","v":1})",
       "keystore: stored keys cannot be read: device entry sign_seed is not 32 base64url bytes"},
      {head + R"("lsk":7,"sign_seed":")" + seed + R"(","v":1})",
       "keystore: stored keys cannot be read: device entry lsk is not a string"},
      {head + R"("lsk":")" + lsk + R"(","sign_seed":")" + B64(Key('\0')) + R"(","v":1})",
       "keystore: stored keys cannot be read: device entry: keystore: invalid key material: sign "
       "seed is all "
       "zero"},
  };
  for (const Case& c : cases) {
    auto got = DecodeDeviceEntry(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(errors::Is(got.error(), ErrStoredKeysUnreadable())) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
  // The all-zero seed is unreadable and invalid key material at once.
  auto zero = DecodeDeviceEntry(cases[std::size(cases) - 1].text);
  // zero was decoded from the end of the table by position, so the all-zero seed has to stay the
  // last case.
  EXPECT_TRUE(errors::Is(zero.error(), ErrInvalidKeyMaterial()));
}

TEST(KeyEncoding, EpochIndexesAndVaultKeyEntries) {
  // Stored order is free, but an epoch must be positive and occur once. 9007199254740991, still
  // read here, is 2^53 - 1, the end of the range in which a double holds each integer exactly. The
  // field count is checked before the names: {"v":1} has too few fields, {"epoch":[1],"v":1} has
  // two but lacks epochs.
  struct Case {
    const char* text;
    std::vector<int64_t> want;
    const char* message;  // nullptr: read
  } cases[] = {
      {R"({"epochs":[],"v":1})", {}, nullptr},
      {R"({"epochs":[5,1],"v":1})", {5, 1}, nullptr},
      {R"({"epochs":[9007199254740991],"v":1})", {9007199254740991}, nullptr},
      {R"({"epochs":[0],"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index holds an invalid or repeated epoch"},
      {R"({"epochs":[2,2],"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index holds an invalid or repeated epoch"},
      {R"({"epochs":["1"],"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index holds a non-integer epoch"},
      {R"({"epochs":1,"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index epochs is not a list"},
      {R"({"epochs":[1],"more":1,"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index has unexpected fields"},
      {R"({"v":1})", {}, "keystore: stored keys cannot be read: epoch index has unexpected fields"},
      {R"({"epoch":[1],"v":1})",
       {},
       "keystore: stored keys cannot be read: epoch index is missing epochs"},
      {R"({"epochs":[1],"v":3})",
       {},
       "keystore: stored keys cannot be read: epoch index has an unsupported version"},
  };
  for (const Case& c : cases) {
    auto got = DecodeEpochIndex(c.text);
    if (c.message == nullptr) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.message) << c.text;
    }
  }
  // A vault key entry is the bare key text; a zero key read back is kept.
  auto key = DecodeVaultKeyEntry(B64(Key('\0')));
  // Reading is more lenient than ValidateKey, which refuses a zero key in the next test: the
  // decoder looks at the form of the text and the length of the key.
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, Key('\0'));
  for (const std::string& bad :
       {B64(Key('\x44')) + "=", B64(std::string(31, 'k')), std::string("not base64!")}) {
    auto got = DecodeVaultKeyEntry(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message(),
              "keystore: stored keys cannot be read: vault key entry is not 32 base64url bytes");
  }
}

TEST(KeyChecks, KeysDevicesAndVaultReferences) {
  // Device keys are checked in argument order and the first fault is reported: with the second and
  // third both zero, the message names the key-exchange secret.
  struct Case {
    Error err;
    const char* message;  // "" for none
  } cases[] = {
      {ValidateKey("vault key", Key('\x55')), ""},
      {ValidateKey("vault key", std::string(31, 'k')),
       "keystore: invalid key material: vault key must be 32 bytes"},
      {ValidateKey("vault key", Key('\0')),
       "keystore: invalid key material: vault key is all zero"},
      {ValidateDevice(Key('\x11'), Key('\x22'), Key('\x33')), ""},
      {ValidateDevice(Key('\x11'), Key('\0'), Key('\0')),
       "keystore: invalid key material: key-exchange secret is all zero"},
      {ValidateDevice(Key('\x11'), Key('\x22'), ""),
       "keystore: invalid key material: local state key must be 32 bytes"},
      {ValidateVaultID("AAAAAAAAAAAAAAAAAAAAAA"), ""},
      {ValidateVaultID("too-short"), "keystore: invalid key material: vault id is not an zvv1 id"},
      {ValidateVaultRef("AAAAAAAAAAAAAAAAAAAAAA", 1), ""},
      {ValidateVaultRef("AAAAAAAAAAAAAAAAAAAAAA", 9007199254740991), ""},
      {ValidateVaultRef("AAAAAAAAAAAAAAAAAAAAAA", 0),
       "keystore: invalid key material: key epoch must be a positive integer"},
      {ValidateVaultRef("AAAAAAAAAAAAAAAAAAAAAA", 9007199254740992),
       "keystore: invalid key material: key epoch must be a positive integer"},
      {ValidateVaultRef("bad", 1), "keystore: invalid key material: vault id is not an zvv1 id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    if (c.err) {
      EXPECT_TRUE(errors::Is(c.err, ErrInvalidKeyMaterial())) << c.message;
    }
  }
  EXPECT_TRUE(AllZero(Key('\0')));
  EXPECT_FALSE(AllZero(std::string(kKeyBytes - 1, '\0') + "\x01"));
  EXPECT_TRUE(SameKey(Key('\x66'), Key('\x66')));
  // Dropping the first byte and adding another value at the end keeps the length at 32 and leaves
  // the difference in the last byte. Without the addition the lengths differ, 31 against 32.
  EXPECT_FALSE(SameKey(Key('\x66'), Key('\x66').substr(1) + "\x67"));
  EXPECT_FALSE(SameKey(Key('\x66'), Key('\x66').substr(1)));
}

TEST(KeyEncoding, WipingATreeZeroesEveryTextInIt) {
  zvv1::Value tree = DeviceObject(Device());
  // Puts a key text in an object inside a list, so the wipe has to descend through both, and
  // beside it a number that must survive.
  tree.as_object()["list"] = zvv1::Array{zvv1::Object{{"vk", B64(Key('\x44'))}}, 7};
  { WipeTextsOnExit wipe(tree); }
  for (const char* name : {"kx_secret", "lsk", "sign_seed"})
    EXPECT_EQ(tree.Find(name)->as_string(), std::string(43, '\0')) << name;
  const zvv1::Array& list = tree.Find("list")->as_array();
  // Wiping keeps the length of the text, 43, and turns its characters into zero bytes.
  EXPECT_EQ(list[0].Find("vk")->as_string(), std::string(43, '\0'));
  EXPECT_EQ(list[1].as_int(), 7);
}

}  // namespace
}  // namespace zv::keystore
