/*
 * Checks the age code against published key and Bech32 vectors, and its file format and armour
 * against exact sizes and layouts. The format tests seal a message with Encrypt, find positions in
 * the result by searching for the header's last line, then open the file whole or after a change.
 * Keys are random, so they check lengths, markers and round trips, not fixed ciphertext. Failures
 * are told apart with errors::Is, because a wrong key, a damaged file, too much work and too large
 * a plaintext are separate errors to callers.
 */
#include "secrets/secrets/age/age.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors/error.h"

namespace zv::age {
namespace {

// Reads two digits at a time, so "7707" gives the bytes 0x77 and 0x07. An odd last digit is
// dropped, and std::stoi throws on a pair that does not start with a number, so callers pass
// well-formed hex.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Reads the result without checking it, so the caller must have asserted ok() first.
std::string Plain(const Result<SecretBytes>& r) { return std::string(r->View()); }

// RFC 7748 section 6.1: Alice's and Bob's key pairs.
TEST(AgeKeys, X25519PublicKeyAndTextForms) {
  auto alice = X25519Identity::FromScalar(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(alice.PublicKey(), Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  auto bob = X25519Identity::FromScalar(Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(bob.PublicKey(), Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

  std::string secret_text = alice.String();
  // The prefix with its separator takes 16 characters, 32 bytes take 52 at five bits each (260
  // bits for 256), and the checksum takes 6: 16 + 52 + 6 = 74.
  EXPECT_EQ(secret_text.size(), 74u);
  EXPECT_EQ(secret_text.substr(0, 16), "AGE-SECRET-KEY-1");
  for (char c : secret_text) EXPECT_FALSE(c >= 'a' && c <= 'z') << secret_text;
  auto back = X25519Identity::Parse(secret_text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Scalar(), alice.Scalar());

  std::string rec = alice.Recipient();
  // The same sum with the 4 characters of "age1": 4 + 52 + 6 = 62.
  EXPECT_EQ(rec.size(), 62u);
  EXPECT_EQ(rec.substr(0, 4), "age1");
  auto pub = ParseX25519Recipient(rec);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, alice.PublicKey());

  // Only the canonical letter case of each form is that form.
  std::string lower;
  for (char c : secret_text) lower.push_back(static_cast<char>(std::tolower(c)));
  EXPECT_FALSE(X25519Identity::Parse(lower).ok());
  std::string upper;
  for (char c : rec) upper.push_back(static_cast<char>(std::toupper(c)));
  EXPECT_FALSE(ParseX25519Recipient(upper).ok());
  // Each parser also refuses the other form: a secret key given where a recipient belongs is an
  // error, and the reverse.
  EXPECT_FALSE(ParseX25519Recipient(secret_text).ok());
  EXPECT_FALSE(X25519Identity::Parse(rec).ok());
  std::string flipped = rec;
  // Position 10 lies in the data part. The new letter is valid Bech32 and differs from the old
  // one, so it is the checksum that has to catch it.
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  EXPECT_FALSE(ParseX25519Recipient(flipped).ok());
}

// BIP 173's valid and invalid Bech32 strings (those whose data is whole bytes).
TEST(AgeKeys, Bech32Vectors) {
  // Only the prefix and the data go back into Bech32Encode, so the letter case of the whole text
  // must follow the prefix: "A12UEL5L" comes back in capitals and "a12uel5l" in small letters.
  for (const char* ok : {"A12UEL5L", "a12uel5l",
                         "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
                         "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                         "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
                         "?1ezyfcl"}) {
    auto d = Bech32Decode(ok);
    ASSERT_TRUE(d.ok()) << ok << ": " << d.error().Message();
    EXPECT_EQ(Bech32Encode(d->hrp, d->data), ok);
  }
  // The 32 data characters stand for 0 to 31 in order. Packed five bits each they make 160 bits,
  // or 20 bytes: 00000 00001 00010 and so on begins 00 44 32.
  EXPECT_EQ(Bech32Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw")->data,
            Hex("00443214c74254b635cf84653a56d7c675be77df"));
  // The first two strings are split because a hex escape takes in every hex digit that follows:
  // the 1 after \x20 would become part of the escape.
  for (const char* bad : {"\x20"
                          "1nwldj5",
                          "\x7f"
                          "1axkwrx",
                          "pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "10a06t8", "1qzzfhee",
                          "A12uEL5L"}) {
    EXPECT_FALSE(Bech32Decode(bad).ok()) << bad;
  }
}

// Two fresh identities per test: a is a recipient throughout, while b is a second recipient in one
// test and a stranger's key in another.
struct Keys {
  X25519Identity a = *X25519Identity::Generate();
  X25519Identity b = *X25519Identity::Generate();
};

TEST(AgeFormat, RoundTripsAtChunkBoundaries) {
  Keys k;
  std::vector<Recipient> to{Recipient::X25519(k.a.PublicKey()), Recipient::X25519(k.b.PublicKey())};
  const size_t chunk = 64 * 1024;
  // The sizes sit on both sides of each chunk edge, where an empty or missing last chunk would
  // show.
  for (size_t n : {size_t{0}, size_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk, 2 * chunk + 7}) {
    std::string msg(n, '\0');
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<char>(i * 31 + 7);
    auto enc = Encrypt(to, msg);
    ASSERT_TRUE(enc.ok());
    // An empty message still has one chunk, which the rounding up alone would count as none.
    // Otherwise 65,536 bytes make one chunk and 65,537 make two.
    size_t chunks = n == 0 ? 1 : (n + chunk - 1) / chunk;
    size_t header = enc->find("\n--- ");
    ASSERT_NE(header, std::string::npos);
    // Steps over the 5 characters of the marker, the 43 of the MAC (32 bytes in unpadded Base64)
    // and the newline, to the first payload byte.
    header += 5 + 43 + 1;
    // The payload is a 16-byte nonce, the message, and a 16-byte tag per chunk. For n = 65,537
    // that is 16 + 65,537 + 32 = 65,585 bytes after the header.
    EXPECT_EQ(enc->size(), header + 16 + n + 16 * chunks) << n;
    for (const auto& id : {k.a, k.b}) {
      auto dec = Decrypt({Identity::X25519(id)}, *enc);
      ASSERT_TRUE(dec.ok()) << n << ": " << dec.error().Message();
      EXPECT_EQ(Plain(dec), msg);
    }
  }
}

TEST(AgeFormat, HeaderHasTheFormatsLayout) {
  Keys k;
  auto enc = Encrypt({Recipient::X25519(k.a.PublicKey())}, "hello");
  ASSERT_TRUE(enc.ok());
  // This is a view into enc, cut from the front as each line is checked, so every find below
  // counts from the start of the current line.
  std::string_view f = *enc;
  ASSERT_EQ(f.substr(0, 22), "age-encryption.org/v1\n");
  f.remove_prefix(22);
  ASSERT_EQ(f.substr(0, 10), "-> X25519 ");
  size_t nl = f.find('\n');
  EXPECT_EQ(nl, 10u + 43u);  // a 32-byte share, unpadded Base64
  f.remove_prefix(nl + 1);
  nl = f.find('\n');
  EXPECT_EQ(nl, 43u);  // the 32-byte wrapped key on one short line
  f.remove_prefix(nl + 1);
  EXPECT_EQ(f.substr(0, 4), "--- ");
  EXPECT_EQ(f.find('\n'), 4u + 43u);
}

TEST(AgeFormat, WrongKeyIsNoMatchAndDamageIsMalformed) {
  Keys k;
  // 70,000 bytes make a full chunk and one of 4,464, which the truncation case below needs.
  std::string msg(70000, 'x');
  auto enc = Encrypt({Recipient::X25519(k.a.PublicKey())}, msg);
  ASSERT_TRUE(enc.ok());
  auto wrong = Decrypt({Identity::X25519(k.b)}, *enc);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(errors::Is(wrong.error(), ErrNoIdentityMatch()));

  // mac_at is the first character of the MAC and payload_at the first byte of the nonce; the
  // damage below is placed relative to these two.
  size_t mac_at = enc->find("\n--- ") + 5;
  size_t payload_at = enc->find('\n', mac_at) + 1;
  struct Case {
    const char* name;
    std::string file;
  };
  std::vector<Case> cases;
  auto flip = [&](size_t at) {
    std::string f = *enc;
    // Flipping the lowest bit guarantees a different byte at the same length.
    f[at] = static_cast<char>(f[at] ^ 1);
    return f;
  };
  cases.push_back({"intro", flip(3)});
  cases.push_back({"header mac", flip(mac_at + 2)});
  cases.push_back({"payload nonce", flip(payload_at + 3)});
  cases.push_back({"first chunk", flip(payload_at + 16 + 100)});
  cases.push_back({"last byte", flip(enc->size() - 1)});
  // What is left ends exactly after the first chunk and its tag. That chunk is intact but was not
  // sealed as the last one, and this is how the cut must be noticed.
  cases.push_back({"truncated to the full first chunk", enc->substr(0, payload_at + 16 + 65536 + 16)});
  cases.push_back({"cut inside the last chunk", enc->substr(0, enc->size() - 1)});
  cases.push_back({"a trailing byte", *enc + "z"});
  cases.push_back({"no payload", enc->substr(0, payload_at)});
  {
    // A stanza argument changed to another valid Base64 share: the MAC
    // catches what the key exchange does not.
    std::string f = *enc;
    size_t arg = f.find("-> X25519 ") + 10;
    // The sixth character is changed, not the last: the last one carries unused bits, and a change
    // there could be refused as bad Base64 instead.
    f[arg + 5] = f[arg + 5] == 'A' ? 'B' : 'A';
    cases.push_back({"share", f});
  }
  {
    std::string f = *enc;
    // The text goes in before the newline that starts the MAC line, so the new stanza has an empty
    // body line and is well formed. What is wrong is that the MAC was made without it.
    f.insert(f.find("\n--- "), "\n-> grease x\n");
    cases.push_back({"an unknown stanza added", f});
  }
  for (const auto& c : cases) {
    auto r = Decrypt({Identity::X25519(k.a)}, c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the changed share may count as no match, since a key that fails to unwrap looks the
    // same as someone else's file. Other damage must not be reported as a wrong key.
    EXPECT_FALSE(errors::Is(r.error(), ErrNoIdentityMatch()) && std::string(c.name) != "share") << c.name;
  }
}

TEST(AgeFormat, ScryptRecipient) {
  auto enc = Encrypt({Recipient::Scrypt("correct horse", 10)}, "payload");
  ASSERT_TRUE(enc.ok());
  EXPECT_NE(enc->find("\n-> scrypt "), std::string::npos);
  EXPECT_NE(enc->find(" 10\n"), std::string::npos);
  // The 22 is an upper limit, so a file sealed with factor 10 opens.
  auto ok = Decrypt({Identity::Scrypt("correct horse", 22)}, *enc);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Plain(ok), "payload");

  auto wrong = Decrypt({Identity::Scrypt("wrong horse", 22)}, *enc);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(errors::Is(wrong.error(), ErrNoIdentityMatch()));

  // A file asking for more work than allowed is refused before scrypt runs.
  auto costly = Decrypt({Identity::Scrypt("correct horse", 9)}, *enc);
  ASSERT_FALSE(costly.ok());
  // The limit of 9 is below the file's 10. The passphrase is right, so the refusal can only come
  // from the work factor.
  EXPECT_TRUE(errors::Is(costly.error(), ErrWorkFactor()));

  // An X25519 identity does not read a passphrase file.
  Keys k;
  auto other = Decrypt({Identity::X25519(k.a)}, *enc);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(errors::Is(other.error(), ErrNoIdentityMatch()));

  std::string leading_zero = *enc;
  // The factor must be written in one way only: " 010" has the same value but is malformed, even
  // with the right passphrase.
  leading_zero.replace(leading_zero.find(" 10\n"), 4, " 010\n");
  EXPECT_TRUE(errors::Is(Decrypt({Identity::Scrypt("correct horse", 22)}, leading_zero).error(), ErrMalformed()));

  // A passphrase stanza beside another stanza is refused: it would let a
  // holder of the other key forge a file that the passphrase seems to vouch for.
  auto x = Encrypt({Recipient::X25519(k.a.PublicKey())}, "payload");
  std::string mixed = *enc;
  size_t at = x->find("-> X25519");
  // Takes the stanza up to and including the newline before the MAC line, so that it can be put
  // into the other header as whole lines.
  std::string stanza = x->substr(at, x->find("\n---") + 1 - at);
  mixed.insert(mixed.find("---"), stanza);
  EXPECT_TRUE(errors::Is(Decrypt({Identity::Scrypt("correct horse", 22)}, mixed).error(), ErrMalformed()));

  // Encrypt keeps the same rule, so such a file is not made in the first place.
  EXPECT_FALSE(Encrypt({Recipient::Scrypt("p", 10), Recipient::X25519(k.a.PublicKey())}, "x").ok());
}

TEST(AgeFormat, PlaintextLimit) {
  Keys k;
  auto enc = Encrypt({Recipient::X25519(k.a.PublicKey())}, std::string(100, 'v'));
  // The limit is inclusive: 100 bytes pass at 100 and are refused at 99.
  EXPECT_TRUE(Decrypt({Identity::X25519(k.a)}, *enc, 100).ok());
  auto over = Decrypt({Identity::X25519(k.a)}, *enc, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(errors::Is(over.error(), ErrTooLarge()));
}

TEST(AgeArmor, StrictForm) {
  std::string bin(100, '\0');
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i);
  std::string a = Armor(bin);
  EXPECT_EQ(a.substr(0, 35), "-----BEGIN AGE ENCRYPTED FILE-----\n");
  EXPECT_EQ(a.substr(a.size() - 33), "-----END AGE ENCRYPTED FILE-----\n");
  // 100 bytes are 136 Base64 characters: lines of 64, 64 and 8.
  EXPECT_EQ(a.size(), 35u + 65 + 65 + 9 + 33);
  auto back = Dearmor(a);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bin);
  // Whitespace before the first line and after the last is allowed, unlike the other text tried
  // below.
  EXPECT_TRUE(Dearmor("\n  " + a + "\n\n").ok());

  // Changes the first match in a copy of the armour. The searched text must be there, as
  // std::string::replace throws on npos.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = a;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string crlf;
  for (char c : a) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(Dearmor(crlf).ok());
  // The first full line of 64 characters with its newline, after the 35 characters of the opening
  // line.
  std::string body = a.substr(35, 65);
  for (const std::string& bad :
       {replace("BEGIN AGE", "BEGIN PGP"), replace("-----END AGE ENCRYPTED FILE-----\n", ""),
        replace(body, body.substr(0, 32) + "\n" + body.substr(32)),  // a short line before the last
        replace(body, body + "\n"),                                  // an empty line
        replace("==\n", "\n"),                                       // padding left out
        replace("\n-----END", "AAAA\n-----END"), a.substr(0, 35) + "-----END AGE ENCRYPTED FILE-----\n",
        std::string("garbage") + a, a + "garbage"}) {
    EXPECT_TRUE(errors::Is(Dearmor(bad).error(), ErrMalformed())) << bad;
  }
  // Unused bits in the last group must be zero.
  std::string noncanon = a;
  // 100 bytes leave one byte for the last group, so the character before "==" carries 2 data bits
  // and 4 unused ones. The last byte, 99, is encoded as "Yw=="; turning w (48) into x (49) sets an
  // unused bit while the data stays the same.
  size_t pad = noncanon.find("==");
  noncanon[pad - 1] = noncanon[pad - 1] == 'w' ? 'x' : static_cast<char>(noncanon[pad - 1] + 1);
  EXPECT_FALSE(Dearmor(noncanon).ok());
}

}  // namespace
}  // namespace zv::age
