/*
 * Pins the canonical JSON encoder, the strict parser, the base64url codec and the typed field
 * readers to exact outputs and exact error texts. Most tests walk a table of inputs, so a reworded
 * message fails here as surely as a changed rule. Encoder and parser are held to the same limits
 * from both sides: the last accepted value appears in one test and the first refused one in
 * another. Parsing tolerates several spellings of a value, while CJSONParse accepts just the one
 * that CJSON writes. The tests share helpers but no state, so their order does not matter.
 */
#include "secrets/zvv1/cjson.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

// Gives n opening brackets followed by n closing ones, so Nested(2) is "[[]]".
std::string Nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Value counterpart of Nested: it starts from one empty array, so the loop adds n - 1 wrappers.
// NestedValue(3) is [[[]]], and n below 2 still gives a single array.
Value NestedValue(int n) {
  Value v = Array{};
  for (int i = 1; i < n; ++i) v = Array{v};
  return v;
}

// Folds success and refusal into one string for table comparisons. Canonical JSON cannot begin
// with "E", so a refusal never matches an expected encoding.
std::string Enc(const Value& v) {
  auto r = CJSON(v);
  return r.ok() ? *r : "ERR " + MessageOf(r.error());
}

// Keys sort by byte value: "a" precedes its own extensions, then '1' (0x31), '_' (0x5f) and 'b'
// (0x62) decide, giving a, a1, a_b, ab. Control characters below 0x20 are escaped, with lower-case
// hex where there is no short form, while 0x7f, '/' and non-ASCII text pass through raw. Strings
// holding a NUL need an explicit length, or the constructor would stop at it.
TEST(CanonicalJSON, EncodesSortedWithoutWhitespace) {
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {Object{{"b", 1}, {"a", Array{true, nullptr, "x"}}}, R"({"a":[true,null,"x"],"b":1})"},
      {Object{}, "{}"},
      {Array{}, "[]"},
      {Object{{"ab", 1}, {"a_b", 2}, {"a", 3}, {"a1", 4}}, R"({"a":3,"a1":4,"a_b":2,"ab":1})"},
      {int64_t{9007199254740991}, "9007199254740991"},
      {0, "0"},
      {std::string("\x1f"), R"("\u001f")"},
      {std::string("\x7f/\xc3\xa9"), "\"\x7f/\xc3\xa9\""},
      {std::string("\b\t\n\f\r\"\\", 7), R"("\b\t\n\f\r\"\\")"},
      {std::string("\0", 1), R"("\u0000")"},
      {std::string("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\""},
      {NestedValue(65), Nested(65)},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in), c.want);
}

// Holds the first values past each limit: 2^53 is one above the largest integer, and 66 arrays are
// one more than the 65 accepted above. The byte 0xff is no surrogate, yet it is refused under the
// same message.
TEST(CanonicalJSON, EncoderRefusesOutsideTheValueSet) {
  struct Case {
    Value in;
    std::string msg;
  } cases[] = {
      {int64_t{9007199254740992}, "cjson: numbers must be integers in [0, 2^53-1]"},
      {-1, "cjson: numbers must be integers in [0, 2^53-1]"},
      {Object{{"A", 1}}, "cjson: object key must match [a-z0-9_]+"},
      {Object{{"a-b", 1}}, "cjson: object key must match [a-z0-9_]+"},
      {Object{{"", 1}}, "cjson: object key must match [a-z0-9_]+"},
      {std::string("\xed\xa0\xbd"), "cjson: lone surrogate"},  // UTF-8 encoded surrogate
      {std::string("\xff"), "cjson: lone surrogate"},
      {NestedValue(66), "cjson: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = CJSON(c.in);
    // ASSERT ends the test here, because the next lines read an error that a successful result
    // would not hold.
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(CodeOf(r.error()), "bad_request");
    EXPECT_EQ(MessageOf(r.error()), c.msg);
  }
}

TEST(CanonicalJSON, ErrorTextNamesCodeAndMessage) {
  auto r = ParseJSON("{\"a\":1,\"a\":2}");
  ASSERT_FALSE(r.ok());
  // Message() puts the library name and the code in front, while MessageOf returns the bare text.
  EXPECT_EQ(r.error().Message(), "zvv1 bad_request: invalid JSON: duplicate object key");
  // The protocol error is found again through a wrapping error.
  zv::Error wrapped = zv::Errorf("sync: pull: {}", r.error());
  EXPECT_EQ(CodeOf(wrapped), "bad_request");
  // An error without a protocol code yields an empty string.
  EXPECT_EQ(CodeOf(zv::Error::New("plain")), "");
}

TEST(StrictParser, RefusesWithTheDetail) {
  struct Case {
    std::string in;
    std::string detail;
  } cases[] = {
      {"", "unexpected character"},
      {"-1", "unexpected character"},
      {"[1,]", "unexpected character"},
      {"{\"a\":1,}", "expected object key"},
      {"[1 2]", "expected , or ]"},
      {"{\"a\":1 \"b\":2}", "expected , or }"},
      {"{\"a\" 1}", "expected :"},
      {"truex", "trailing data"},
      {"tru", "expected true"},
      {"fals", "expected false"},
      {"nul", "expected null"},
      {"9007199254740992", "integer exceeds 2^53-1"},
      {"00", "only non-negative integers without leading zeros, fractions or exponents are allowed"},
      {"01", "only non-negative integers without leading zeros, fractions or exponents are allowed"},
      {"1.0", "only non-negative integers without leading zeros, fractions or exponents are allowed"},
      {"1e3", "only non-negative integers without leading zeros, fractions or exponents are allowed"},
      {"\"abc", "unterminated string"},
      {"\"a\x01\"", "unescaped control character"},
      {"\"\\x\"", "bad escape"},
      {"\"\\", "bad escape"},
      {"\"\\u12\"", "bad \\u escape"},
      {"\"\\u12g4\"", "bad \\u escape"},
      {"\"\\ud83d\"", "lone surrogate"},
      {"\"\\ud83dx\"", "lone surrogate"},
      {"\"\\ude00\"", "lone surrogate"},
      {"\"\\ud83d\\u0041\"", "lone surrogate"},
      {"\"\\ud83d\\ude\"", "bad \\u escape"},
      {"{\"A\":1}", "object key must match [a-z0-9_]+"},
      {"{\"a-b\":1}", "object key must match [a-z0-9_]+"},
      {"{\"\":1}", "object key must match [a-z0-9_]+"},
      {"{\"a\":1,\"a\":2}", "duplicate object key"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate object key"},
      {Nested(66), "nesting too deep"},
      {"{\"a\":1}\x0b", "trailing data"},  // vertical tab is no whitespace
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(MessageOf(r.error()), "invalid JSON: " + c.detail) << c.in;
  }
  // Kept out of the table because this message lacks the "invalid JSON: " prefix. The lead byte
  // 0xc3 needs a continuation byte in 0x80..0xbf, and 0x28 is not one.
  auto bad = ParseJSON("\"\xc3\x28\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(MessageOf(bad.error()), "invalid UTF-8");
}

TEST(StrictParser, ReadsValues) {
  // The pair combines as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which takes four bytes in
  // UTF-8.
  auto pair = ParseJSON("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->as_string(), "\xf0\x9f\x98\x80");
  auto zero = ParseJSON("\"a\\u0000b\"");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->as_string(), std::string("a\0b", 3));
  auto spaced = ParseJSON(" \t\r\n{ \"a\" : [ 1 , 0 , 9007199254740991 ] }\n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(Enc(*spaced), R"({"a":[1,0,9007199254740991]})");
  EXPECT_TRUE(ParseJSON(Nested(65)).ok());
}

// Each refused input is valid JSON that CJSON would spell differently: added spaces, unsorted
// keys, a needless escape or upper-case hex.
TEST(StrictParser, CanonicalParseAcceptsOnlyTheCanonicalForm) {
  for (std::string in : {"{\"a\" : 1}", "{\"b\":1,\"a\":2}", "\"\\u00e9\"", "\"\\/\"", "\"\\u001F\"", "[1, 2]"}) {
    auto r = CJSONParse(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(MessageOf(r.error()), "cjson: input is not canonical") << in;
  }
  EXPECT_TRUE(CJSONParse("{\"a\":[true,null,\"\\u001f\"],\"b\":1}").ok());
  EXPECT_TRUE(CJSONParse("\"\xc3\xa9\"").ok());
}

// Two characters carry 12 bits, of which 8 form the byte and the last 4 must be zero. "aQ" is
// 011010 010000, so 0x69 with 0000 left over; "aR" leaves 0001 and is refused. A lone character
// holds just 6 bits, too few for a byte.
TEST(Base64url, DecodesStrictly) {
  struct Case {
    std::string in;
    std::string want;  // "ERR message" for a refusal
  } cases[] = {
      {"", ""},
      {"aQ", "i"},
      {"aR", "ERR non-canonical base64url trailing bits"},
      {"a", "ERR invalid base64url length"},
      {"aQ==", "ERR invalid base64url character"},
      {"aQ\n", "ERR invalid base64url character"},
      {"a+Q", "ERR invalid base64url character"},
      {"-_8", "\xfb\xff"},
      {"AAECAwQFBgcICQoLDA0ODw", std::string("\0\1\2\3\4\5\6\7\x8\x9\xa\xb\xc\xd\xe\xf", 16)},
  };
  for (const auto& c : cases) {
    auto r = B64Decode(c.in);
    EXPECT_EQ(r.ok() ? *r : "ERR " + MessageOf(r.error()), c.want) << c.in;
  }
  // Lengths 0 to 39 cover each remainder modulo 3, and so each possible tail. The byte pattern
  // wraps at 256: i = 7 gives 270, stored as 14.
  for (size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    auto back = B64Decode(B64Encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    EXPECT_EQ(B64Encode(bytes).find('='), std::string::npos);
  }
  // Well-formed input that decodes to one byte, so the length check alone refuses it, using the
  // given label.
  auto len = B64DecodeLength("aQ", 2, "key");
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(MessageOf(len.error()), "key must be 2 bytes");
  EXPECT_EQ(SHA256B64("").size(), 43u);
  EXPECT_EQ(SHA256B64(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(FieldReaders, GiveThePathInTheirMessages) {
  // The literal is split before "a" because a hex escape takes in every hex digit that follows,
  // and "\x80a" would be read as one escape.
  Object o{{"v", 2}, {"s", "\xf0\x9f\x98\x80" "a"}, {"n", 5}, {"b", "aQ"}, {"ids", Array{"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA"}}};
  auto msg = [](const zv::Error& e) { return CodeOf(e) + " " + MessageOf(e); };
  EXPECT_EQ(msg(CheckVersion(o, "doc")), "unsupported_version doc: unsupported version");
  // A missing version is reported like a wrong one, not as a missing field.
  EXPECT_EQ(msg(CheckVersion(Object{}, "doc")), "unsupported_version doc: unsupported version");
  EXPECT_TRUE(CheckVersion(Object{{"v", 1}}, "doc").ok());
  EXPECT_EQ(msg(ExactKeys(Object{}, {"v", "alg"}, "doc")), "bad_request doc.v is required");
  EXPECT_EQ(msg(ExactKeys(o, {"v"}, "doc", {"s", "n", "b"})), "bad_request doc has an unknown field");
  // Names in the optional list may be absent, as "x" is here.
  EXPECT_TRUE(ExactKeys(o, {"v", "s"}, "doc", {"n", "b", "ids", "x"}).ok());
  EXPECT_EQ(msg(AsInt(Field(o, "n"), "doc.n", 1, 4).error()), "bad_request doc.n must be an integer in [1, 4]");
  EXPECT_EQ(msg(AsInt(Field(o, "s"), "doc.s", 1, 4).error()), "bad_request doc.s must be an integer in [1, 4]");
  // One astral character counts two UTF-16 units: three in all.
  EXPECT_TRUE(AsString(Field(o, "s"), "doc.s", 3, 3).ok());
  // The maximum comes before the minimum in this call, while AsInt and AsUTF8Bytes take the
  // minimum first.
  EXPECT_EQ(msg(AsString(Field(o, "s"), "doc.s", 2, 1).error()), "bad_request doc.s must be a string of length 1..2");
  EXPECT_EQ(msg(AsEnum(Field(o, "s"), {"x"}, "doc.s").error()), "bad_request doc.s has an unsupported value");
  EXPECT_EQ(msg(AsArray(Field(o, "n"), "doc.n", 3).error()), "bad_request doc.n must be an array of at most 3 entries");
  EXPECT_EQ(msg(AsB64(Field(o, "n"), "doc.n", 1).error()), "bad_request doc.n must be base64url");
  EXPECT_EQ(msg(AsB64(Field(o, "b"), "doc.b", 2).error()), "bad_request doc.b must be 2 bytes");
  // A decoding error passes through without the path, unlike the type and length errors above.
  EXPECT_EQ(msg(AsB64(Value("aR"), "doc.b", 1).error()), "bad_request non-canonical base64url trailing bits");
  EXPECT_EQ(msg(AsIDList(Field(o, "ids"), "doc.ids", 5).error()), "bad_request doc.ids contains duplicates");
  EXPECT_EQ(msg(AsIDList(Array{"aQ"}, "doc.ids", 5).error()), "bad_request doc.ids[] must be 16 bytes");
  EXPECT_EQ(msg(AsObject(Value(1), "doc").error()), "bad_request doc must be an object");
  EXPECT_EQ(msg(AsBool(Value(1), "doc.f").error()), "bad_request doc.f must be a boolean");
  EXPECT_EQ(msg(OptionalInt(o, "n", "doc", 0, 4)), "bad_request doc.n must be an integer in [0, 4]");
  EXPECT_TRUE(OptionalInt(o, "absent", "doc", 0, 4).ok());
  EXPECT_TRUE(ValidateID("AAAAAAAAAAAAAAAAAAAAAA").ok());
  EXPECT_EQ(msg(ValidateID("aQ")), "bad_request id must be 16 bytes");
  EXPECT_EQ(msg(AsWellFormedString(Value("\xff"), "doc.t", 5, 0).error()), "bad_request doc.t is not well-formed text");
  // The limit counts bytes: this single character takes two, so a maximum of 1 refuses it.
  EXPECT_EQ(msg(AsUTF8Bytes(Value("\xc3\xa9"), "doc.t", 0, 1).error()), "bad_request doc.t must be 0..1 bytes of text");
}

TEST(FieldReaders, PrintableASCIIRefusesWithOneMessage) {
  const std::string want = "doc.p must be 0..64 bytes of printable ASCII";
  EXPECT_TRUE(AsPrintableASCII(Value(""), "doc.p", 0, 64).ok());
  // Space (0x20) and '~' (0x7e) are the two ends of the accepted range.
  EXPECT_TRUE(AsPrintableASCII(Value(" ~azAZ09"), "doc.p", 0, 64).ok());
  for (Value v : {Value("a\tb"), Value("\x7f"), Value("\xc3\xa9"), Value(7), Value(std::string(65, 'a'))}) {
    auto r = AsPrintableASCII(v, "doc.p", 0, 64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(MessageOf(r.error()), want);
  }
}

// A record stands wherever a tree does: the encoder and the readers take
// its JSONValue.
struct Pair : Valuer {
  int64_t A = 0;
  std::string B;
  // Lists "b" before "a" so that the expected output also shows the encoder sorting a record's
  // keys.
  Value JSONValue() const override { return Object{{"b", B}, {"a", A}}; }
};

TEST(CanonicalJSON, RecordsEncodeAsTheirTree) {
  Pair p;
  p.A = 7;
  p.B = "x";
  EXPECT_EQ(Enc(Value::Of(p)), R"({"a":7,"b":"x"})");
  EXPECT_EQ(Enc(Array{Value::Of(p)}), R"([{"a":7,"b":"x"}])");
  // The reader yields the record's tree as an ordinary object, so Field works on it unchanged.
  auto o = AsObject(Value::Of(p), "pair");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Field(*o, "a").as_int(), 7);
}

}  // namespace
}  // namespace zv::zvv1
