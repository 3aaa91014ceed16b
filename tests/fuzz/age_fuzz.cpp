// The age reader and the CI bundle opener, given hostile files. Whatever the
// bytes: nothing crashes; a file that opens with the harness's key gives a
// plaintext that seals and opens again to itself; armour that is read back
// armours to text that reads back the same; a bundle that opens is valid.
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/cibundle/cibundle.h"

namespace {

// The seed corpus was sealed to this test-only scalar (and the scrypt seeds
// to the passphrase "fuzz" at work factor 2).
const zv::age::X25519Identity& Key() {
  static const auto id = zv::age::X25519Identity::FromScalar(std::string(32, '\x5a'));
  return id;
}

}  // namespace

ZV_FUZZ_TARGET(age) {
  using namespace zv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<age::Identity> ids{age::Identity::X25519(Key()), age::Identity::Scrypt("fuzz", 4)};
  auto plain = age::Decrypt(ids, in, 1 << 20);
  if (plain.ok()) {
    auto again = age::Encrypt({age::Recipient::X25519(Key().PublicKey())}, plain->View());
    ZV_FUZZ_CHECK(again.ok());
    auto back = age::Decrypt(ids, *again);
    ZV_FUZZ_CHECK(back.ok() && back->View() == plain->View());
  }
  auto bin = age::Dearmor(in);
  if (bin.ok()) {
    auto re = age::Dearmor(age::Armor(*bin));
    ZV_FUZZ_CHECK(re.ok() && *re == *bin);
    (void)age::Decrypt(ids, *bin, 1 << 20);
  }
  auto p = cibundle::Open(cibundle::BytesReader(in), Key().String(), "ci", nullptr);
  if (p.ok()) ZV_FUZZ_CHECK(!cibundle::Validate(*p, nullptr) && p->Profile == "ci");
  return 0;
}
