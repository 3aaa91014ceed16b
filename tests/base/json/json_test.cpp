/*
 * Pins down the JSON reader, writer and value type by exact text. Most tests send a table of
 * inputs through Decode and compare either the error message with its position or the value
 * written back by Compact, Encode or Indented. MustDecode and DecodeError are the shared ways in,
 * for texts that should be accepted and refused. The string writer is also held against a plain
 * second implementation, ByteByByteQuote, over thousands of generated strings. Since the wanted
 * texts are literal, a change in wording, escaping, number form or member order shows up here.
 */
#include "base/json/json.h"
#include "base/json/prefix.h"
#include "base/strutil/strutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zv::json {

// Failure messages show values as JSON.
void PrintTo(const Value& v, std::ostream* os) { *os << Compact(v); }

namespace {

// A refused text is recorded as a failure but does not stop the test; the caller goes on with a
// null value.
Value MustDecode(std::string_view text, const DecodeOptions& opts = {}) {
  auto r = Decode(text, opts);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().Message();
  return r.ok() ? r.value() : Value();
}

// When the text decodes after all, the result is a bracketed form of the value, so the comparison
// fails and shows what was read.
std::string DecodeError(std::string_view text, const DecodeOptions& opts = {}) {
  auto r = Decode(text, opts);
  if (r.ok()) return "<decoded: " + Compact(r.value()) + ">";
  return r.error().Message();
}

struct ErrorCase {
  std::string text;
  std::string want;
};

TEST(JsonDecode, ErrorsNameTheCharacterAndPosition) {
  const ErrorCase cases[] = {
      {"", "json: unexpected end of JSON input (line 1, column 1)"},
      {"   ", "json: unexpected end of JSON input (line 1, column 4)"},
      {"x", "json: invalid character 'x' looking for beginning of value (line 1, column 1)"},
      {"+1", "json: invalid character '+' looking for beginning of value (line 1, column 1)"},
      {"'a'", "json: invalid character '\\'' looking for beginning of value (line 1, column 1)"},
      {"\x01", "json: invalid character '\\x01' looking for beginning of value (line 1, column 1)"},
      {"\xff", "json: invalid character '\\xff' looking for beginning of value (line 1, column 1)"},
      {"\xc3\xa9",
       "json: invalid character '\xc3\xa9' looking for beginning of value (line 1, column 1)"},
      {"{} x", "json: invalid character 'x' after top-level value (line 1, column 4)"},
      {"01", "json: invalid character '1' after top-level value (line 1, column 2)"},
      {"truex", "json: invalid character 'x' after top-level value (line 1, column 5)"},
      {"[1,]", "json: invalid character ']' looking for beginning of value (line 1, column 4)"},
      {"[1 2]", "json: invalid character '2' after array element (line 1, column 4)"},
      {"[1", "json: unexpected end of JSON input (line 1, column 3)"},
      {"[", "json: unexpected end of JSON input (line 1, column 2)"},
      {"{1:2}",
       "json: invalid character '1' looking for beginning of object key string (line 1, column 2)"},
      {"{\"a\":1,}",
       "json: invalid character '}' looking for beginning of object key string (line 1, column 8)"},
      {"{\"a\" 1}", "json: invalid character '1' after object key (line 1, column 6)"},
      {"{\"a\":1 \"b\":2}",
       "json: invalid character '\"' after object key:value pair (line 1, column 8)"},
      {"{\"a\":", "json: unexpected end of JSON input (line 1, column 6)"},
      {"{\"a", "json: unexpected end of JSON input (line 1, column 4)"},
      {"tru", "json: unexpected end of JSON input (line 1, column 4)"},
      {"trux", "json: invalid character 'x' in literal true (expecting 'e') (line 1, column 4)"},
      {"fals", "json: unexpected end of JSON input (line 1, column 5)"},
      {"fAlse", "json: invalid character 'A' in literal false (expecting 'a') (line 1, column 2)"},
      {"nulL", "json: invalid character 'L' in literal null (expecting 'l') (line 1, column 4)"},
      {"-", "json: unexpected end of JSON input (line 1, column 2)"},
      {"-x", "json: invalid character 'x' in numeric literal (line 1, column 2)"},
      {"1.", "json: unexpected end of JSON input (line 1, column 3)"},
      {"1.x",
       "json: invalid character 'x' after decimal point in numeric literal (line 1, column 3)"},
      {"1e", "json: unexpected end of JSON input (line 1, column 3)"},
      {"1e+", "json: unexpected end of JSON input (line 1, column 4)"},
      {"1ex", "json: invalid character 'x' in exponent of numeric literal (line 1, column 3)"},
      {".5", "json: invalid character '.' looking for beginning of value (line 1, column 1)"},
      {"\"abc", "json: unexpected end of JSON input (line 1, column 5)"},
      {"\"a\nb\"", "json: invalid character '\\n' in string literal (line 1, column 3)"},
      {"\"a\tb\"", "json: invalid character '\\t' in string literal (line 1, column 3)"},
      {"\"\\x\"", "json: invalid character 'x' in string escape code (line 1, column 3)"},
      {"\"\\", "json: unexpected end of JSON input (line 1, column 3)"},
      {"\"\\u12g4\"",
       "json: invalid character 'g' in \\u hexadecimal character escape (line 1, column 6)"},
      {"\"\\u12", "json: unexpected end of JSON input (line 1, column 6)"},
      // Lines count line feeds; columns count characters, not bytes.
      {"{\n  \"a\": 1,\n  \"b\": ?\n}",
       "json: invalid character '?' looking for beginning of value (line 3, column 8)"},
      {"[\"\xc3\xa9\xc3\xa9\", x]",
       "json: invalid character 'x' looking for beginning of value (line 1, column 8)"},
      {"\xef\xbb\xbf{}",
       "json: invalid character '\\ufeff' looking for beginning of value (line 1, column 1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.text), c.want) << "input: " << c.text;
  }
}

// The end offset is that of the first character after the value that is not blank. For "{} \n {}"
// the value takes 2 bytes and the blanks 3, so a second read could start at 5. What follows is not
// examined, so the x after the array is no error.
TEST(JsonDecodePrefix, StopsAfterTheFirstValueAndItsBlanks) {
  struct Case {
    std::string_view text;
    size_t end;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", 2}, {"{} \n {}", 5}, {"[1, 2]x", 6}, {"\"a\"\t\t", 5}, {"12 34", 3}}) {
    // 99 is no possible answer for these short texts, so it shows whether the call wrote the
    // offset.
    size_t end = 99;
    auto r = DecodePrefix(c.text, &end);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(end, c.end) << c.text;
  }
  size_t end = 99;
  auto bad = DecodePrefix("{\"a\": }", &end);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "json: invalid character '}' looking for beginning of value (line 1, column 7)");
  // On failure the caller's offset is left as it was.
  EXPECT_EQ(end, 99u);
}

// Checking a text gives the verdict reading it gives, error for error,
// under each option that changes what is refused.
TEST(JsonValidate, AgreesWithDecodeErrorForError) {
  DecodeOptions strict;
  strict.reject_duplicate_keys = true;
  strict.reject_invalid_utf8 = true;
  // Two levels let [[1]] through and refuse [[[1]]], so the list below has texts on both sides of
  // this limit.
  DecodeOptions shallow;
  shallow.max_depth = 2;
  const std::string texts[] = {
      "{}",
      " [ ] ",
      R"({"a":[1,{"b":null}],"c":"x\u00e9"})",
      "12 34",
      "[1,]",
      "{\"a\" 1}",
      R"({"a":1,"a":2})",
      "\"\xff\"",
      "[[[1]]]",
      "[[1]]",
      "{\"a\":{\"b\":{}}}",
      "tru",
      "",
      "{\"a\":1,}",
      "[1 2]",
      "\"\\q\"",
      R"({"k":[true,false,null,-0.5e3]} x)",
      "{\"a\":",
      R"({"a":{"a":1,"a":2}})",
  };
  for (const DecodeOptions& opts : {DecodeOptions{}, strict, shallow}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      auto read = Decode(text, opts);
      zv::Error checked = Validate(text, opts);
      // The two results have opposite senses: ok() is true on success, while an Error is true on
      // failure.
      EXPECT_EQ(read.ok(), !checked);
      // If only one side refuses, the check above has already reported it; messages can be
      // compared only when both do.
      if (!read.ok() && checked) {
        EXPECT_EQ(checked.Message(), read.error().Message());
      }
    }
  }
  // Agreement alone would also hold if both functions ignored the options, so these fix the
  // verdicts themselves. A true Error here means the text was refused.
  EXPECT_TRUE(Validate("[[[1]]]", shallow));
  EXPECT_TRUE(Validate(R"({"a":1,"a":2})", strict));
  EXPECT_FALSE(Validate(R"({"a":1,"a":2})"));
}

TEST(JsonDecode, ScalarsAndWhiteSpace) {
  EXPECT_TRUE(MustDecode(" null ").is_null());
  EXPECT_EQ(MustDecode("\t\r\ntrue\n"), Value(true));
  EXPECT_EQ(MustDecode("false"), Value(false));
  EXPECT_EQ(MustDecode("\"hi\""), Value("hi"));
  Value n = MustDecode(" -12.5e+3 ");
  ASSERT_TRUE(n.is_number());
  // A number is held as its text, without the blanks around it, so the plus sign and the exponent
  // form survive.
  EXPECT_EQ(n.number_text(), "-12.5e+3");
}

TEST(JsonDecode, RoundTripKeepsMemberOrderAndNumberText) {
  const std::string docs[] = {
      R"({"zeta":1.0,"alpha":[1e2,-0,12345678901234567890123,1E+2,0.5e-10],"mid":{"b":null,"a":true}})",
      R"([])",
      R"({})",
      R"([{},[],"",0])",
      R"("\u003c\u0026\u003e")",
      R"(-0.0)",
      R"(123456789012345678901234567890.000000000000000000001)",
  };
  for (const auto& d : docs) {
    EXPECT_EQ(Compact(MustDecode(d)), d);
  }
  Value v = MustDecode(docs[0]);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.first);
  // The keys are in neither ascending nor descending order, so a sorting container would fail
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(JsonDecode, StringEscapes) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u2028")", "\xe2\x80\xa8"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; what follows is read on its own.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Value v = MustDecode(c.text);
    EXPECT_EQ(v.as_string(), c.want) << c.text;
  }
}

TEST(JsonDecode, InvalidUTF8BecomesReplacementPerByte) {
  struct Case {
    std::string text, want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  // Each invalid byte gives one replacement, not each broken sequence: the truncated e2 82 gives
  // two and the four bytes past U+10FFFF give four. The last row is valid throughout and passes
  // unchanged.
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},                        // truncated sequence
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},             // encoded surrogate
      {"\"\xc0\xaf\"", fffd + fffd},                        // overlong
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustDecode(c.text).as_string(), c.want) << c.text;
  }
  // Keys are strings too.
  Value o = MustDecode("{\"k\xff\":1}");
  // The replacement happens before the key is stored, so a lookup must use the replaced spelling.
  EXPECT_TRUE(o.as_object().Has("k" + fffd));
}

TEST(JsonDecode, RejectInvalidUTF8Option) {
  DecodeOptions opts;
  opts.reject_invalid_utf8 = true;
  // The column is that of the first invalid byte. In the second text the accented letter in the
  // key counts as one column, so the bad value starts at 7 and not 8.
  EXPECT_EQ(DecodeError("\"a\xff\"", opts), "json: invalid UTF-8 in string (line 1, column 3)");
  EXPECT_EQ(DecodeError("{\"\xc3\xa9\":\"\xed\xa0\x80\"}", opts),
            "json: invalid UTF-8 in string (line 1, column 7)");
  EXPECT_EQ(MustDecode("\"\xc3\xa9\"", opts).as_string(), "\xc3\xa9");
}

// A document decoded and encoded with keep_invalid_utf8 gives its text back
// as it was: invalid bytes as they were, lone surrogates as their escapes,
// valid pairs as the character they make.
TEST(JsonDecode, KeepInvalidUTF8RoundTrips) {
  // The option exists on both sides, and the round trip needs both: decoding must hold the bytes
  // and encoding must not replace them.
  DecodeOptions dopts;
  dopts.keep_invalid_utf8 = true;
  EncodeOptions eopts;
  eopts.keep_invalid_utf8 = true;
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"\"a\xff\xfe b\"", "\"a\xff\xfe b\""},
           {"\"\\ud800\"", "\"\\ud800\""},
           {"\"x\\udfffy\"", "\"x\\udfffy\""},
           {"\"\\ud800\\u0041\"", "\"\\ud800A\""},
           {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
           {"{\"\\udbff\":\"\xc3\"}", "{\"\\udbff\":\"\xc3\"}"},
       }) {
    auto v = Decode(c.in, dopts);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(Encode(*v, eopts), c.out) << c.in;
  }
  // Without the options the old replacement stands.
  EXPECT_EQ(Encode(MustDecode("\"\\ud800\"")), "\"\xef\xbf\xbd\"");
}

// A kept high surrogate next to a kept low one, however each came (raw bytes
// or an escape), reads back as the same two kept surrogates and not as the
// character the pair would make, and writes back the same text again.
TEST(JsonDecode, KeptSurrogatePairStaysTwoSurrogates) {
  DecodeOptions dopts;
  dopts.keep_invalid_utf8 = true;
  EncodeOptions eopts;
  eopts.keep_invalid_utf8 = true;
  // Decoding holds a lone surrogate as these three bytes whether it came raw or as an escape, so
  // the writer cannot tell the two apart and decides by what stands next to it.
  const std::string hi = "\xed\xa0\x80", lo = "\xed\xb2\xb2";  // U+D800, U+DCB2 as bytes
  struct Case {
    std::string in;    // a document's string
    std::string held;  // what decoding holds
    std::string out;   // how it is written back
  };
  // A high surrogate directly before a low one is written as bytes, since two escapes side by side
  // would be read back as one character. Other kept surrogates become escapes. With a high one
  // before such a pair, held as hi hi lo, the first is followed by another high one and is
  // escaped, and the last two stay bytes.
  for (const Case& c : std::vector<Case>{
           // Raw bytes, both: written as they came.
           {"\"" + hi + lo + "\"", hi + lo, "\"" + hi + lo + "\""},
           {"\"\\ud800" + lo + "\"", hi + lo, "\"" + hi + lo + "\""},
           {"\"" + hi + "\\udcb2\"", hi + lo, "\"" + hi + lo + "\""},
           // A lone escape before a raw pair stays an escape.
           {"\"\\ud800" + hi + lo + "\"", hi + hi + lo, "\"\\ud800" + hi + lo + "\""},
           // After a pair, a second low surrogate is lone again.
           {"\"" + hi + lo + "\\udcb2\"", hi + lo + lo, "\"" + hi + lo + "\\udcb2\""},
           // Low before high never joins: both stay escapes.
           {"\"" + lo + hi + "\"", lo + hi, "\"\\udcb2\\ud800\""},
           {"\"x" + hi + lo + "y" + hi + lo + "\"", "x" + hi + lo + "y" + hi + lo,
            "\"x" + hi + lo + "y" + hi + lo + "\""},
           // Escaped on both sides the pair is one character, as before.
           {"\"\\ud800\\udcb2\"", "\xf0\x90\x82\xb2", "\"\xf0\x90\x82\xb2\""},
       }) {
    auto v = Decode(c.in, dopts);
    ASSERT_TRUE(v.ok()) << testing::PrintToString(c.in);
    EXPECT_EQ(v->as_string(), c.held) << testing::PrintToString(c.in);
    const std::string out = Encode(*v, eopts);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    // The written text is read and written once more: it must hold the same bytes and give the
    // same text, so repeated rewriting does not change a document.
    auto back = Decode(out, dopts);
    ASSERT_TRUE(back.ok()) << testing::PrintToString(out);
    EXPECT_EQ(back->as_string(), c.held) << testing::PrintToString(out);
    EXPECT_EQ(Encode(*back, eopts), out) << testing::PrintToString(out);
    // As a key the same.
    auto key = Decode("{" + c.in + ":1}", dopts);
    ASSERT_TRUE(key.ok());
    // Keys go through the same rule, so a wrong pairing would change a member's name.
    EXPECT_EQ(Encode(*key, eopts), "{" + c.out + ":1}") << testing::PrintToString(c.in);
  }
  // Without keeping, each invalid byte is still a replacement character.
  EXPECT_EQ(Encode(Value(hi + lo)), R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")");
}

TEST(JsonDecode, DepthLimit) {
  DecodeOptions opts;
  // Arrays and objects count alike, and a value that is not a container adds no level: [[[1]]] is
  // three deep.
  opts.max_depth = 3;
  EXPECT_EQ(Compact(MustDecode("[[[1]]]", opts)), "[[[1]]]");
  EXPECT_EQ(Compact(MustDecode(R"({"a":[{}]})", opts)), R"({"a":[{}]})");
  // The error points at the bracket that opens the level too many, here the fourth. In the mixed
  // text below that is the brace at column 12.
  EXPECT_EQ(DecodeError("[[[[1]]]]", opts), "json: exceeded max depth (line 1, column 4)");
  EXPECT_EQ(DecodeError(R"({"a":{"b":[{}]}})", opts),
            "json: exceeded max depth (line 1, column 12)");

  // The default accepts 512 levels and refuses 513.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Brackets alone, without a value inside, are enough to count as levels.
  EXPECT_TRUE(Decode(nested(512)).ok());
  EXPECT_EQ(DecodeError(nested(513)), "json: exceeded max depth (line 1, column 513)");
  // Deeply nested input well past the limit fails cleanly.
  EXPECT_FALSE(Decode(std::string(200000, '[')).ok());
}

TEST(JsonDecode, DuplicateKeysLastWinsInFirstPosition) {
  Value v = MustDecode(R"({"a":1,"b":2,"a":{"x":3}})");
  // The later value replaces the earlier one where it stands, so a stays before b although its
  // value was read last.
  EXPECT_EQ(Compact(v), R"({"a":{"x":3},"b":2})");
  EXPECT_EQ(v.as_object().size(), 2u);

  DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  // The position is the opening quote of the repeated key, column 14 here. The message quotes the
  // key as JSON, so a quote inside it appears escaped.
  EXPECT_EQ(DecodeError(R"({"a":1,"b":2,"a":3})", opts),
            "json: duplicate key \"a\" (line 1, column 14)");
  EXPECT_EQ(DecodeError(R"({"x":{"q\"":1,"q\"":2}})", opts),
            "json: duplicate key \"q\\\"\" (line 1, column 15)");
  // Keys are compared within one object only; the same name one level down is no repeat.
  EXPECT_TRUE(Decode(R"({"a":1,"b":{"a":2}})", opts).ok());
}

TEST(JsonDecode, DuplicateKeysInLargeObjects) {
  // Large objects use an index for the duplicate check; both paths must agree.
  std::string text = "{";
  // Writes k0 to k99, each with its own number as value. The tail then repeats k5 and k99 and adds
  // one new key, so 103 members are read and 101 remain.
  for (int i = 0; i < 100; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"again\",\"k99\":null,\"new\":1}";
  Value v = MustDecode(text);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 101u);
  // The index must lead to the original place: k5 stays at 5 with its new value, and the new key
  // follows at 100.
  EXPECT_EQ(o.members()[5].first, "k5");
  EXPECT_EQ(o.members()[5].second, Value("again"));
  EXPECT_TRUE(o.members()[99].second.is_null());
  EXPECT_EQ(o.members()[100].first, "new");

  DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  auto r = Decode(text, opts);
  ASSERT_FALSE(r.ok());
  // Of the two repeats, the one that comes first in the text is reported.
  EXPECT_NE(r.error().Message().find("duplicate key \"k5\""), std::string::npos);
}

TEST(JsonDecode, LargeDocumentsRoundTrip) {
  // 200k members in one object: enough that a quadratic key check or copy
  // shows up as a test time-out; speed itself is not asserted here.
  constexpr int kN = 200000;
  std::string text = "{";
  for (int i = 0; i < kN; i++) {
    if (i) text += ",";
    text += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"v\"]";
  }
  text += "}";
  Value v = MustDecode(text);
  EXPECT_EQ(v.as_object().size(), static_cast<size_t>(kN));
  // The text was built without blanks, as Compact writes, so the whole document can be compared.
  EXPECT_EQ(Compact(v), text);
}

TEST(JsonEncode, IndentedLayout) {
  Value v = MustDecode(R"({"a":[],"b":{},"c":[1,{"d":"<x>"}],"e":null})");
  // Empty containers stay on one line. Indented leaves angle brackets as they are and ends with a
  // line feed, while Compact at the end of this test escapes them and adds none.
  EXPECT_EQ(Indented(v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"<x>\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}\n");
  EncodeOptions o;
  o.indent = "\t";
  // The prefix follows each line break and comes before the indentation, so the first line has
  // none. An empty array has no line break and shows neither.
  o.prefix = ">";
  EXPECT_EQ(Encode(MustDecode(R"({"a":[1]})"), o), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
  EXPECT_EQ(Encode(Value::MakeArray(), o), "[]");
  EXPECT_EQ(Indented(Value(3)), "3\n");
  EXPECT_EQ(Compact(v), R"({"a":[],"b":{},"c":[1,{"d":"\u003cx\u003e"}],"e":null})");
}

// The canonical form: keys in byte order (a key given twice once, with its
// last value), numbers as their double's shortest text, at every depth,
// compact and indented; without the option nothing moves.
TEST(JsonEncode, CanonicalForm) {
  EncodeOptions canon;
  canon.canonical = true;
  // Append adds without looking for the key, which is how this object comes to hold k twice.
  Object dup;
  dup.Append("k", Value(1LL));
  dup.Append("a", Value("x"));
  dup.Append("k", Value(2LL));
  struct Case {
    Value in;
    std::string want;
  };
  // Byte order puts the empty key first, then capitals, small letters and the accented letter,
  // whose first byte is 0xc3. 1e400 is too large for a double and keeps its text, negative zero
  // keeps its sign, and the string "1.0" is not touched because only numbers are rewritten.
  const std::vector<Case> cases = {
      {MustDecode(R"({"b":1,"a":2,"B":3,"é":4,"":5})"), R"({"":5,"B":3,"a":2,"b":1,"é":4})"},
      {Value(dup), R"({"a":"x","k":2})"},
      {MustDecode(R"([1.0,1e2,-0,-0.0,1e400,0.1,12345678901234567890,7,"1.0"])"),
       R"([1,100,-0,-0,1e400,0.1,12345678901234567000,7,"1.0"])"},
      {MustDecode(R"({"z":[{"y":1.50,"x":{"b":null,"a":true}}],"a":{}})"),
       R"({"a":{},"z":[{"x":{"a":true,"b":null},"y":1.5}]})"},
      {MustDecode(R"({"<":"<"})"), R"({"\u003c":"\u003c"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.in, canon), c.want) << Compact(c.in);
    // The text reads back as a value that is its own canonical form.
    EXPECT_EQ(Encode(MustDecode(c.want), canon), c.want);
  }
  // Without the option both the member order and the text 1.0 stay.
  EXPECT_EQ(Compact(MustDecode(R"({"b":1.0,"a":2})")), R"({"b":1.0,"a":2})");
  EncodeOptions indented = canon;
  indented.indent = "  ";
  EXPECT_EQ(Encode(MustDecode(R"({"b":[1.0],"a":{"d":1,"c":2}})"), indented),
            "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;          // default options
    std::string want_relaxed;  // no HTML, no line-separator escaping
  };
  const Case cases[] = {
      {"plain /", R"("plain /")", R"("plain /")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"a\xff"
       "b\xc0\xaf",
       R"("a\ufffdb\ufffd\ufffd")", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\xef\xbf\xbd\"",
       "\"\xc3\xa9\xe2\x98\xba\xf0\x9f\x98\x80\xef\xbf\xbd\""},
  };
  // Only the two optional kinds of escaping are switched off; quotes, control characters and
  // invalid bytes are treated as before.
  EncodeOptions relaxed;
  relaxed.escape_html = false;
  relaxed.escape_line_separators = false;
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(Value(c.in)), c.want) << c.in;
    EXPECT_EQ(Encode(Value(c.in), relaxed), c.want_relaxed) << c.in;
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
    // Every encoding decodes back to the valid-UTF-8 form of the input.
    EXPECT_EQ(MustDecode(c.want).as_string(), MustDecode(c.want_relaxed).as_string());
  }
  // The second argument switches the escaping of angle brackets and ampersands, which is on by
  // default.
  EXPECT_EQ(Quote("<&>", false), R"("<&>")");
  // Keys are escaped the same way.
  EXPECT_EQ(Compact(Value(Object{{"<k>\n", 1}})), R"({"\u003ck\u003e\n":1})");
  EncodeOptions nl;
  nl.trailing_newline = true;
  EXPECT_EQ(Encode(Value("x"), nl), "\"x\"\n");
}

// The string writer as it was before it copied whole runs at once: byte by
// byte, each checked on its own (with the rule that a kept surrogate pair
// stays bytes). The writer must give exactly its output.
std::string ByteByByteQuote(std::string_view s, bool escape_html, bool escape_ls,
                            bool keep_invalid) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII is decided without decoding: bytes from 0x20 up are copied unless they are a quote,
      // a backslash or, when asked, one of the three HTML characters.
      bool plain = c >= 0x20 && c != '"' && c != '\\' &&
                   !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        out.push_back(static_cast<char>(c));
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
      i++;
      continue;
    }
    char32_t cp;
    // A length of 0 means that no valid character starts here. Otherwise len is the number of
    // bytes to copy and skip.
    size_t len = strutil::DecodeRune(s.substr(i), &cp);
    if (len == 0) {
      if (keep_invalid) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        // Tells whether a surrogate encoded as three bytes starts k bytes further on: 0xED, then
        // 0xA0 to 0xBF, then a continuation byte. The length test comes first, so the bytes are
        // not read past the end.
        auto kept = [&](size_t k) {
          return i + k + 3 <= n && b(k) == 0xED && b(k + 1) >= 0xA0 && b(k + 1) <= 0xBF &&
                 (b(k + 2) & 0xC0) == 0x80;
        };
        // The second byte separates the halves: below 0xB0 it is a high surrogate, from 0xB0 a low
        // one. The order matters, so a low one before a high one does not match.
        if (kept(0) && b(1) < 0xB0 && kept(3) && b(4) >= 0xB0) {
          // A high surrogate before a low one: both stay bytes.
          out.append(s.substr(i, 6));
          i += 6;
        } else if (kept(0)) {
          // Rebuilds the code unit from the low six bits of the last two bytes: ED B2 B2 gives
          // 0xD000, 0xC80 and 0x32 together, which is 0xDCB2. The loop below writes its four hex
          // digits from the top.
          long u = 0xD000 | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 0xF]);
          i += 3;
        } else {
          // Another invalid byte is kept alone, and the scan goes on with the next byte, which may
          // start a valid character.
          out.push_back(static_cast<char>(c));
          i++;
        }
        continue;
      }
      out += "\\ufffd";
      // Moving on by one byte gives one replacement for each invalid byte, the same count the
      // reader gives.
      i++;
      continue;
    }
    if (escape_ls && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Checks one string under every combination of the string options, as a
// value, as a key and through Quote.
void ExpectQuotedAsByteByByte(const std::string& in) {
  // The three low bits stand for the three options, so 0 to 7 covers each combination. The bits
  // are named in the failure text.
  for (int bits = 0; bits < 8; bits++) {
    EncodeOptions o;
    o.escape_html = bits & 1;
    o.escape_line_separators = bits & 2;
    o.keep_invalid_utf8 = bits & 4;
    std::string want = ByteByByteQuote(in, o.escape_html, o.escape_line_separators,
                                       o.keep_invalid_utf8);
    ASSERT_EQ(Encode(Value(in), o), want)
        << testing::PrintToString(in) << " html=" << o.escape_html
        << " ls=" << o.escape_line_separators << " keep=" << o.keep_invalid_utf8;
    // Append puts the string in as a key, which shows that keys and values are written by the same
    // rules.
    Object obj;
    obj.Append(in, Value(nullptr));
    ASSERT_EQ(Encode(Value(std::move(obj)), o), "{" + want + ":null}")
        << testing::PrintToString(in);
  }
  // Quote offers only the HTML choice, so it is compared with line separators escaped and invalid
  // bytes replaced.
  for (bool html : {false, true}) {
    ASSERT_EQ(Quote(in, html), ByteByByteQuote(in, html, true, false))
        << testing::PrintToString(in);
  }
}

TEST(JsonEncode, StringWriterMatchesByteByByteForm) {
  std::vector<std::string> cases;
  // Every byte alone, in a run, and at each offset of a plain text, so a
  // stop is met at every position of a block scanned at once, and at its end.
  for (int b = 0; b < 256; b++) {
    const char c = static_cast<char>(b);
    cases.emplace_back(1, c);
    // A run of 17 is one longer than a block of 16 and so goes on past its end.
    cases.emplace_back(17, c);
    for (size_t at = 0; at <= 16; at++) {
      std::string t = "abcdefghijklmnop";
      t.insert(at, 1, c);
      cases.push_back(t);
    }
  }
  // These stand close to the limits. E2 80 A7, E2 80 AA and E2 81 A8 share bytes with the line
  // separators but must not be escaped, and ED 9F BF is the last valid character before the
  // surrogates. Others are cut short, overlong or past the last code point, or place surrogates in
  // pairs, in reverse order and doubled.
  const std::string tricky[] = {
      "\xe2",
      "\xe2\x80",
      "a\xe2",
      "a\xe2\x80",
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xe2\x80\xaa",
      "\xe2\x80\xa7",
      "\xe2\x81\xa8",
      "\xe2\xe2\x80\xa8",
      "\xe2\x80\xe2\x80\xa9",
      "x\xe2\x80\xa8y\xe2\x80\xa9z",
      "\xe2\x80\xa8\xe2\x80\xa8\xe2\x80\xa8\xe2\x80\xa9",
      "\xc0\x80",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xed\xa0",
      "\xed\x9f\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98\x80",
      "\xf5\x80\x80\x80",
      "\x80\xbf",
      "\xc3",
      "\xc3\xa9\xc3",
      "<>&",
      "a<b>c&d",
      "<<<<>>>>&&&&",
      "\"\\\"\\",
      "\xed\xa0\x80\xed\xb0\x80",
      "ab\xed\xa0\x80<\xe2\x80\xa8\x01\xff",
      "\xed\xa0\x80\xed\xb2\xb2",
      "\xed\xa0\x80\xed\xa0\x80\xed\xb2\xb2\xed\xb2\xb2",
      "\xed\xb2\xb2\xed\xa0\x80",
      "\xed\xa0\x80\xed\xb2",
  };
  cases.insert(cases.end(), std::begin(tricky), std::end(tricky));
  // Mixed strings from the same pieces, in a fixed pseudo-random order.
  const std::string pieces[] = {"a", "bcdefgh", "<", ">", "&", "\"", "\\", "\n", "\x01", "\x7f",
                                "\xc3\xa9", "\xe2", "\xe2\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                "\xe2\x98\xba", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xff",
                                "\x80", "\xc0\xaf", "\xf0\x9f", "\xed\xb2\xb2"};
  // A fixed start makes each run build the same strings, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  unsigned x = 12345;
  for (int k = 0; k < 3000; k++) {
    std::string t;
    // Gives 0 to 11 pieces, so the empty string is among the cases.
    int parts = k % 12;
    for (int j = 0; j < parts; j++) {
      x = x * 1103515245 + 12345;
      // Takes the upper bits because the low bits of such a generator repeat after a short cycle.
      // Pieces may join into new sequences, such as e2 80 followed by a stray 80.
      t += pieces[(x >> 16) % std::size(pieces)];
    }
    cases.push_back(t);
  }
  for (const auto& in : cases) ExpectQuotedAsByteByByte(in);
}

TEST(JsonValue, DoubleShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain digits are used from 1e-6 up to just below 1e21 and an exponent outside that range, so
  // both sides of each limit are listed. An exponent has a sign in either direction but no leading
  // zeros: 1e-7, 1e+21.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.0, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.14159, "3.14159"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      // Past 2^53 the shortest digits are padded with zeros, not the
      // double's exact integer value.
      {18446744073709551616.0, "18446744073709552000"},
      {12345678901234567890.0, "12345678901234567000"},
      {-9007199254740993.0, "-9007199254740992"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e22, "1.2345e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Value v(c.in);
    ASSERT_TRUE(v.is_number()) << c.want;
    EXPECT_EQ(v.number_text(), c.want);
    double back = 0;
    ASSERT_TRUE(v.GetDouble(&back));
    // The text must lead back to the same double. The sign of zero is checked only by the text,
    // since -0.0 and 0.0 compare equal.
    EXPECT_EQ(back, c.in) << c.want;
  }
  // JSON has no text for these, so the value becomes null instead of a number.
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(-std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonValue, IntegersAndConversions) {
  EXPECT_EQ(Value(0).number_text(), "0");
  EXPECT_EQ(Value(-42).number_text(), "-42");
  EXPECT_EQ(Value(std::numeric_limits<int64_t>::min()).number_text(), "-9223372036854775808");
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).number_text(), "18446744073709551615");
  EXPECT_EQ(Value(7u).number_text(), "7");

  struct Case {
    std::string text;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  // What counts is the number's value, not its spelling: 1e2 and 1.0 convert, 1.5 does not.
  // 9223372036854775808 is one above the signed maximum and fits only the unsigned type, and
  // 18446744073709551616 is 2^64 and fits neither. Negative zero converts to 0 in both.
  const Case cases[] = {
      {"12", true, 12, true, 12},
      {"-12", true, -12, false, 0},
      {"-0", true, 0, true, 0},
      {"1e2", true, 100, true, 100},
      {"1.0", true, 1, true, 1},
      {"1.5", false, 0, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807u},
      {"9223372036854775808", false, 0, true, 9223372036854775808u},
      {"18446744073709551616", false, 0, false, 0},
      {"12345678901234567890123", false, 0, false, 0},
      {"1e300", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    Value v = Value::NumberLiteral(c.text);
    // The starting values differ from the 0 wanted for "-0", so a conversion that reports success
    // without writing is caught.
    int64_t i = -1;
    uint64_t u = 1;
    EXPECT_EQ(v.GetInt64(&i), c.int_ok) << c.text;
    if (c.int_ok) {
      EXPECT_EQ(i, c.i) << c.text;
    }
    EXPECT_EQ(v.GetUint64(&u), c.uint_ok) << c.text;
    if (c.uint_ok) {
      EXPECT_EQ(u, c.u) << c.text;
    }
  }
  double d;
  // Conversion fails when the number lies outside the double's range, and it does not parse
  // strings: "12" in quotes is no number.
  EXPECT_FALSE(Value::NumberLiteral("1e400").GetDouble(&d));
  EXPECT_FALSE(Value("12").GetDouble(&d));
  int64_t i;
  EXPECT_FALSE(Value(true).GetInt64(&i));
}

TEST(JsonValue, NumberLiteralValidation) {
  for (const char* ok : {"0", "-0", "1.0", "1e2", "1E-2", "-0.5e+10", "123"}) {
    EXPECT_TRUE(Value::IsNumberText(ok)) << ok;
    EXPECT_EQ(Value::NumberLiteral(ok).number_text(), ok);
  }
  // The text must be one whole JSON number, so even the trailing blank in "1 " is refused.
  // NumberLiteral reports a bad text by giving null, so a caller has to check the result.
  for (const char* bad : {"", "-", "01", "1.", ".5", "+1", "1e", "0x10", "1 ", "NaN", "Infinity"}) {
    EXPECT_FALSE(Value::IsNumberText(bad)) << bad;
    EXPECT_TRUE(Value::NumberLiteral(bad).is_null()) << bad;
  }
}

TEST(JsonValue, CopiesAreIndependent) {
  Value a(Object{{"list", Array{1, 2}}, {"name", "x"}});
  Value b = a;
  // Changes the copy both inside a nested array and at the top, so a copy that shared either level
  // would show in a.
  b.as_object().Find("list")->as_array().push_back(3);
  b.as_object().Set("name", "y");
  EXPECT_EQ(Compact(a), R"({"list":[1,2],"name":"x"})");
  EXPECT_EQ(Compact(b), R"({"list":[1,2,3],"name":"y"})");

  // A reference taken before the copy must not reach into the copy.
  Value c(Array{1});
  // The reference is still in use after the copy is made. A copy that shared storage until the
  // next accessor call would let this later write reach d.
  Array& ref = c.as_array();
  Value d = c;
  ref.push_back(2);
  EXPECT_EQ(Compact(c), "[1,2]");
  EXPECT_EQ(Compact(d), "[1]");

  // Same for a reference into a nested container.
  Value e(Array{Value(Array{1})});
  // Here the reference points one level down, so separating only the outer array would not be
  // enough.
  Array& inner = e.as_array()[0].as_array();
  Value f = e;
  inner.push_back(2);
  EXPECT_EQ(Compact(e), "[[1,2]]");
  EXPECT_EQ(Compact(f), "[[1]]");

  // Copy assignment and copies of decoded documents.
  Value g = MustDecode(R"({"k":{"n":[1]}})");
  Value h;
  h = g;
  h.as_object().Find("k")->as_object().Set("n", "changed");
  EXPECT_EQ(Compact(g), R"({"k":{"n":[1]}})");
  EXPECT_EQ(Compact(h), R"({"k":{"n":"changed"}})");

  // Copies of Objects and Arrays holding values.
  Object o1{{"a", Array{1}}};
  Object o2 = o1;
  o2.Find("a")->as_array().clear();
  EXPECT_EQ(Compact(Value(o1)), R"({"a":[1]})");
  EXPECT_EQ(Compact(Value(o2)), R"({"a":[]})");
}

TEST(JsonValue, AssignFromOwnElement) {
  Value v = MustDecode(R"([[1,[2]],3])");
  // The source lies inside the value being replaced, so it has to be secured before the old
  // contents are released. The lines below repeat this with a move of a nested object and of an
  // element.
  v = v.as_array()[0];
  EXPECT_EQ(Compact(v), "[1,[2]]");
  Value w = MustDecode(R"({"a":{"b":{"c":1}}})");
  w = std::move(w.as_object().Find("a")->as_object().Find("b")->as_object());
  EXPECT_EQ(Compact(w), R"({"c":1})");
  Value x = MustDecode(R"([[5]])");
  x = std::move(x.as_array()[0]);
  EXPECT_EQ(Compact(x), "[5]");
}

TEST(JsonValue, MutableAccessorsConvertOtherTypes) {
  Value v;
  v.as_object().Set("a", 1);
  EXPECT_EQ(Compact(v), R"({"a":1})");
  Value s("text");
  // Asking a changeable value for another container type discards what it held: the text is gone
  // and an empty array takes its place.
  s.as_array().push_back(true);
  EXPECT_EQ(Compact(s), "[true]");
  // A const value cannot be converted, so the accessors give empty containers and the lookups give
  // a null pointer.
  const Value n;
  EXPECT_TRUE(n.as_array().empty());
  EXPECT_TRUE(n.as_object().empty());
  EXPECT_EQ(n.Get("a"), nullptr);
  EXPECT_EQ(n.At(0), nullptr);
}

TEST(JsonValue, ObjectOperations) {
  Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // repeated key replaces
  EXPECT_EQ(Compact(Value(o)), R"({"b":3,"a":2})");
  o.Set("c", "x").Set("a", Value::MakeArray());
  EXPECT_EQ(Compact(Value(o)), R"({"b":3,"a":[],"c":"x"})");
  // Unlike Set, this leaves the first b alone and adds another, so the object now holds b, a, c,
  // b.
  o.Append("b", false);
  EXPECT_EQ(o.size(), 4u);
  EXPECT_EQ(*o.Find("b"), Value(3));  // Find gives the first
  // Removes the first match only; the appended b then becomes the one Find sees.
  EXPECT_TRUE(o.Erase("b"));
  EXPECT_EQ(*o.Find("b"), Value(false));
  EXPECT_FALSE(o.Erase("zz"));
  o.Set("B", 0).Set("_", 0);
  o.SortKeys();
  // Keys are sorted by byte value: B is 0x42, the underscore 0x5f and a 0x61.
  EXPECT_EQ(Compact(Value(o)), R"({"B":0,"_":0,"a":[],"b":false,"c":"x"})");

  Value v(o);
  EXPECT_EQ(v.GetString("c"), "x");
  // A member of another type and a missing one both give an empty string, so GetString cannot tell
  // them apart from a member that is empty; Get can.
  EXPECT_EQ(v.GetString("a"), "");
  EXPECT_EQ(v.GetString("none"), "");
  ASSERT_NE(v.Get("b"), nullptr);
  Value arr = MustDecode("[10,20]");
  ASSERT_NE(arr.At(1), nullptr);
  EXPECT_EQ(*arr.At(1), Value(20));
  EXPECT_EQ(arr.At(2), nullptr);
}

TEST(JsonValue, Equality) {
  // Member order does not count for objects, while element order does for arrays. Numbers compare
  // by text, so 1 and 1.0 differ.
  EXPECT_EQ(MustDecode(R"({"a":1,"b":[true,null]})"), MustDecode(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(MustDecode(R"({"a":1})"), MustDecode(R"({"a":1.0})"));  // numbers by text
  EXPECT_NE(MustDecode(R"({"a":1})"), MustDecode(R"({"a":1,"b":1})"));
  EXPECT_NE(MustDecode(R"({"a":1})"), MustDecode(R"({"b":1})"));
  EXPECT_NE(MustDecode("[1,2]"), MustDecode("[2,1]"));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(false), Value());
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_EQ(Value(Array{}), Value::MakeArray());
  EXPECT_NE(Value::MakeArray(), Value::MakeObject());
}

}  // namespace
}  // namespace zv::json

// A reader that names repeated keys gets every member as written, in order,
// nested objects too; the default still keeps one member per key.
TEST(JsonDecode, KeepDuplicateKeysKeepsEveryMemberInOrder) {
  using zv::json::Decode;
  using zv::json::DecodeOptions;
  DecodeOptions keep;
  // Storing repeats is a choice of its own, apart from refusing them.
  keep.keep_duplicate_keys = true;
  auto v = Decode(R"({"a":1,"b":{"c":true,"c":false},"a":2})", keep);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const auto& ms = v->as_object().members();
  // Three members stay at the top, and the nested object keeps both of its c members as well.
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].first, "a");
  EXPECT_EQ(ms[0].second.number_text(), "1");
  EXPECT_EQ(ms[2].first, "a");
  EXPECT_EQ(ms[2].second.number_text(), "2");
  EXPECT_EQ(ms[1].second.as_object().size(), 2u);
  auto plain = Decode(R"({"a":1,"a":2})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->as_object().size(), 1u);
  EXPECT_EQ(plain->Get("a")->number_text(), "2");
  // With both options set, refusing wins over keeping.
  keep.reject_duplicate_keys = true;
  EXPECT_FALSE(Decode(R"({"a":1,"a":2})", keep).ok());
}
