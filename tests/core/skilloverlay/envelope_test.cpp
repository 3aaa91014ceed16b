/*
 * Pins down the byte-exact side of overlays: canonical JSON and its digest, strict decoding and
 * validation of envelopes, size limits, and the rules for building trees. Decode parses the text,
 * fills the caller's overlay and then validates it, while Encode writes the canonical form that
 * Digest hashes. Decode and Validate return a status that is false on success, so EXPECT_FALSE on
 * them means the input was accepted; calls returning a Result are checked with ok() instead. Many
 * cases break a single rule, and those that break several show which check comes first.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/testtrees.h"
#include "install/skilltree/errors.h"

namespace zv::skilloverlay {
namespace {

using testing::Coded;
using testing::F;
using testing::MustTree;

// Has the right form but is not taken from a tree. That is enough here, since decoding and
// validation check the form and have no base to compare with.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kHex = std::string(64, 'b');

// Both arguments are pasted in as raw JSON, so malformed input can be built. Extra follows the ops
// and must bring its own leading comma, as in ,"ops":[] for a repeated key.
std::string Env(const std::string& ops, const std::string& extra = "") {
  return R"({"schema":"zolvane.skill-overlay/v1","baseTreeDigest":")" + kDigest +
         R"(","ops":)" + ops + extra + "}";
}

TEST(CanonicalJSONTest, OrderEscapesAndNumbers) {
  // Keys sort by UTF-16 code units. U+1F600 starts with the unit D83D, which is below E000, so it
  // comes first, although its UTF-8 bytes (F0 against EE) would sort the other way.
  json::Object o;
  o.Append("\xEE\x80\x80", 1);          // U+E000
  o.Append("\xF0\x9F\x98\x80", 2);      // U+1F600: a surrogate pair sorts first
  o.Append("b", "</\xE2\x80\xA8\x7F\x1F\"\\\n\t\b\f\r");
  o.Append("a", json::Array{true, false, nullptr, -7});
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD instead of failing the call.
  o.Append("ab", "bad\xFFutf8");
  Result<std::string> c = CanonicalJSON(json::Value(o));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c,
            "{\"a\":[true,false,null,-7],\"ab\":\"bad\xEF\xBF\xBDutf8\",\"b\":\"</\xE2\x80\xA8\x7F"
            "\\u001f\\\"\\\\\\n\\t\\b\\f\\r\",\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}");
  // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but are refused as well.
  for (const char* num : {"1.5", "1e3", "2E1", "1.0"}) {
    Result<std::string> bad = CanonicalJSON(json::Value(json::Array{json::Value::NumberLiteral(num)}));
    ASSERT_FALSE(bad.ok()) << num;
    EXPECT_EQ(bad.error().Message(),
              std::string("skilloverlay: canonical JSON allows integers only, got ") + num);
  }
}

TEST(CanonicalJSONTest, DigestIgnoresMemberOrder) {
  json::Object a{{"x", 1}, {"y", "z"}};
  json::Object b{{"y", "z"}, {"x", 1}};
  Result<std::string> da = CanonicalDigest(json::Value(a)), db = CanonicalDigest(json::Value(b));
  ASSERT_TRUE(da.ok() && db.ok());
  EXPECT_EQ(*da, *db);
  // A canonical digest has the same sha256: form as a tree digest.
  EXPECT_TRUE(IsTreeDigest(*da));
}

TEST(EnvelopeTest, EmptyOpsEncodeAsListAndNullOrMissingDecodeAlike) {
  Overlay o{std::string(kOverlaySchema), kDigest, {}};
  Result<std::string> enc = Encode(o);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, R"({"baseTreeDigest":")" + kDigest +
                      R"(","ops":[],"schema":"zolvane.skill-overlay/v1"})");
  // A null list, an absent one and an empty one all decode to no ops. They therefore encode to the
  // same bytes, and so have the same digest.
  for (const std::string& in :
       {Env("null"), R"({"schema":"zolvane.skill-overlay/v1","baseTreeDigest":")" + kDigest + "\"}",
        Env("[]")}) {
    Overlay d;
    ASSERT_FALSE(Decode(in, &d)) << in;
    EXPECT_EQ(d, o);
    EXPECT_EQ(*Encode(d), *enc);
  }
  Result<std::string> dg = Digest(o);
  ASSERT_TRUE(dg.ok());
  // The digest is taken over the canonical bytes, not over the text that was received.
  EXPECT_EQ(*dg, PrefixedSha256(*enc));
}

TEST(EnvelopeTest, CanonicalOpMemberOrderRoundTrips) {
  // "eA==" is the base64 of "x". The last field, the patch, is empty.
  Overlay o{std::string(kOverlaySchema), kDigest,
            {Op{"replace", "a.md", kHex, "eA==", "100755", ""}}};
  Result<std::string> enc = Encode(o);
  ASSERT_TRUE(enc.ok());
  // Members come out in key order and empty fields are dropped: "patch" would stand between "op"
  // and "path", and it is absent.
  EXPECT_NE(enc->find(R"({"contentBase64":"eA==","expectSha256":")" + kHex +
                      R"(","mode":"100755","op":"replace","path":"a.md"})"),
            std::string::npos);
  Overlay d;
  ASSERT_FALSE(Decode(*enc, &d));
  EXPECT_EQ(d, o);
}

struct DecodeCase {
  std::string name;
  std::string input;
  // The @path part is left out when the error has no path. With an empty detail the slash remains.
  std::string coded;    // code/detail@path
  std::string message;  // a part of the message, or empty
};

TEST(EnvelopeTest, StrictDecodingRefusals) {
  // Valid when used once, so the duplicate_path row fails purely because it appears twice.
  const std::string op = R"({"op":"add","path":"a.md"})";
  // Several rows show the order of checks. The v2 row has no digest or ops, yet the version is
  // reported, so a newer schema is recognised before its fields are judged. An op with both a bad
  // mode and an unknown kind reports the mode. Equal neighbouring paths are duplicates, and a
  // smaller path after a larger one is unsorted and names the later op. "eB==" decodes to the same
  // byte as "eA==" but has a nonzero bit in the unused tail, so it is refused.
  const std::vector<DecodeCase> cases = {
      {"dup path in op", Env(R"([{"op":"add","path":"a","path":"a"}])"), "overlay.invalid/malformed",
       "duplicate JSON key \"path\""},
      {"dup top", Env("[]", R"(,"ops":[])"), "overlay.invalid/malformed", "duplicate JSON key \"ops\""},
      {"unknown member", Env("[]", R"(,"comment":"x")"), "overlay.invalid/malformed",
       "envelope does not match the schema"},
      {"unknown op member", Env(R"([{"op":"add","path":"a.md","comment":""}])"),
       "overlay.invalid/malformed", "envelope does not match the schema"},
      {"wrong case member", Env(R"([{"Op":"add","path":"a.md"}])"), "overlay.invalid/malformed",
       "unknown member \"Op\""},
      {"wrong case top", Env("[]", R"(,"Schema":"x")"), "overlay.invalid/malformed",
       "unknown member \"Schema\""},
      {"wrong type", Env("{}"), "overlay.invalid/malformed", "envelope does not match the schema"},
      {"trailing", Env("[]") + "x", "overlay.invalid/malformed", "envelope is not JSON"},
      {"top array", "[]", "overlay.invalid/malformed", "envelope is not JSON"},
      {"schema not text", R"({"schema":1})", "overlay.invalid/malformed", "envelope is not JSON"},
      {"null", "null", "overlay.invalid/bad_field", "schema \"\" is not zolvane.skill-overlay/v1"},
      {"v2", R"({"schema":"zolvane.skill-overlay/v2"})", "schema.unsupported_version/",
       "overlay schema \"zolvane.skill-overlay/v2\" is not supported"},
      {"v1.1", R"({"schema":"zolvane.skill-overlay/v1.1"})", "schema.unsupported_version/", ""},
      {"bare prefix", R"({"schema":"zolvane.skill-overlay/v"})", "overlay.invalid/bad_field", ""},
      {"empty schema", R"({"schema":""})", "overlay.invalid/bad_field", ""},
      {"bad digest", R"({"schema":"zolvane.skill-overlay/v1","baseTreeDigest":"sha256:AB"})",
       "overlay.invalid/bad_field", "baseTreeDigest is not sha256:<64 lowercase hex>"},
      {"duplicate path", Env("[" + op + "," + op + "]"), "overlay.invalid/duplicate_path@a.md",
       "two ops name one path"},
      {"unsorted", Env(R"([{"op":"add","path":"b"},{"op":"add","path":"a"}])"),
       "overlay.invalid/unsorted_ops@a", "ops are not sorted by raw path bytes"},
      {"noise", Env(R"([{"op":"add","path":".git/config"}])"), "overlay.invalid/noise_path@.git/config",
       ""},
      {"unsafe path", Env(R"([{"op":"add","path":"../x"}])"), "tree.unsafe_path/", ""},
      {"mode before kind", Env(R"([{"op":"move","path":"a","mode":"644"}])"),
       "overlay.invalid/bad_field@a", "mode \"644\" is not 100644 or 100755"},
      {"unknown kind", Env(R"([{"op":"move","path":"a"}])"), "overlay.invalid/unknown_op@a",
       "op \"move\" is not add, delete, patch or replace"},
      {"add with expect", Env(R"([{"op":"add","path":"a","expectSha256":")" + kHex + "\"}]"),
       "overlay.invalid/bad_field@a", "op add carries the wrong fields"},
      {"delete with mode",
       Env(R"([{"op":"delete","path":"a","mode":"100644","expectSha256":")" + kHex + "\"}]"),
       "overlay.invalid/bad_field@a", "op delete carries the wrong fields"},
      {"patch empty", Env(R"([{"op":"patch","path":"a","patch":"","expectSha256":")" + kHex + "\"}]"),
       "overlay.invalid/bad_field@a", "op patch carries the wrong fields"},
      {"bad expect", Env(R"([{"op":"delete","path":"a","expectSha256":"ABC"}])"),
       "overlay.invalid/bad_field@a", "expectSha256 is not 64 lowercase hex characters"},
      {"no padding", Env(R"([{"op":"add","path":"a","contentBase64":"eA"}])"),
       "overlay.invalid/bad_base64@a", "contentBase64 is not strict standard base64"},
      {"unused bits", Env(R"([{"op":"add","path":"a","contentBase64":"eB=="}])"),
       "overlay.invalid/bad_base64@a", ""},
      {"url alphabet", Env(R"([{"op":"add","path":"a","contentBase64":"-_-_"}])"),
       "overlay.invalid/bad_base64@a", ""},
      {"binary patch",
       Env(R"([{"op":"patch","path":"a","patch":"GIT binary patch\n","expectSha256":")" + kHex + "\"}]"),
       "overlay.invalid/binary_patch@a", ""},
      {"malformed patch",
       Env(R"([{"op":"patch","path":"a","patch":"@@ -1 +1 @@x\n","expectSha256":")" + kHex + "\"}]"),
       "overlay.invalid/bad_patch@a", "malformed hunk header"},
  };
  for (const DecodeCase& c : cases) {
    Overlay out;
    Status err = Decode(c.input, &out);
    // EXPECT lets the remaining rows run after a mismatch. An input accepted by mistake has no
    // error to read, so the message check below also tests err.
    EXPECT_EQ(Coded(err), c.coded) << c.name;
    if (!c.message.empty() && err) {
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
    }
  }
}

// The overlay is filled before validation, so the caller can inspect it after a refusal. A filled
// overlay is therefore no sign of success; the status must be checked.
TEST(EnvelopeTest, ValidationFailureHandsBackTheDecodedEnvelope) {
  Overlay out;
  Status err = Decode(Env(R"([{"op":"add","path":"b"},{"op":"add","path":"a"}])"), &out);
  ASSERT_TRUE(err);
  ASSERT_EQ(out.Ops.size(), 2u);
  // The ops keep their input order b, a; decoding does not sort them into a valid one.
  EXPECT_EQ(out.Ops[1].Path, "a");
}

TEST(EnvelopeTest, ErrorTextNamesCodeDetailPathAndMessage) {
  zv::Error e = MakeError(kCodeConflict, kDetailPathExists, "scripts/run.sh",
                          "add names a path the base already has");
  EXPECT_EQ(e.Message(),
            "skilloverlay: overlay.conflict (path_exists) \"scripts/run.sh\": add names a path the "
            "base already has");
  // Empty parts vanish along with their parentheses, quotes and colon.
  EXPECT_EQ(MakeError(kCodeInvalid, "", "", "").Message(), "skilloverlay: overlay.invalid");
}

TEST(EnvelopeTest, PathOrderIsRawBytes) {
  // "B" before "a", "z" before "é" (0x7A against 0xC3).
  Overlay o{std::string(kOverlaySchema), kDigest,
            {Op{"add", "B", "", "", "", ""}, Op{"add", "a", "", "", "", ""},
             Op{"add", "z", "", "", "", ""}, Op{"add", "\xC3\xA9", "", "", "", ""}}};
  // Bytes must compare as unsigned. As a signed char, 0xC3 would be negative and sort before "z",
  // and this list would be refused.
  EXPECT_FALSE(Validate(o));
}

TEST(EnvelopeTest, SizeAndCountCaps) {
  // Blanks are not JSON either, so the limit code shows that size is checked before parsing.
  std::string big(kMaxEnvelopeBytes + 1, ' ');
  Overlay out;
  EXPECT_EQ(Coded(Decode(big, &out)), "tree.limit_exceeded/");
  // Exactly at the cap passes the size step and fails later as not JSON.
  big.pop_back();
  EXPECT_EQ(Coded(Decode(big, &out)), "overlay.invalid/malformed");

  Overlay many{std::string(kOverlaySchema), kDigest, {}};
  // Zero padding keeps counting order equal to byte order; without it "f10" would come before "f2"
  // and fail as unsorted.
  for (size_t i = 0; i < kMaxOps; ++i) many.Ops.push_back(Op{"add", fmt::format("f{:05}", i), "", "", "", ""});
  EXPECT_FALSE(Validate(many));
  // "g" sorts after the names starting with f, so the extra op breaks the count and nothing else.
  many.Ops.push_back(Op{"add", "g", "", "", "", ""});
  EXPECT_EQ(Coded(Validate(many)), "tree.limit_exceeded/");
}

TEST(EnvelopeTest, ContentCapIsExact) {
  std::string atCap(kMaxContentBytes, 'x');
  // The first argument is the path that errors should name; it plays no part in the decoding.
  Result<std::string> ok = DecodeContent("a", EncodeBase64(atCap));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), kMaxContentBytes);
  // The cap of 32 MiB is 33,554,432 bytes, which leaves 2 over when divided by 3. One more byte
  // just fills the last group, so the base64 text has the same length as at the cap. The length
  // check on the text cannot see this, and the decoded size has to be checked too.
  EXPECT_EQ(Coded(DecodeContent("a", EncodeBase64(atCap + "y")).error()),
            "tree.limit_exceeded/@a");
  // A text longer than the base64 of 32 MiB is refused before decoding,
  // even when it is not base64 at all.
  EXPECT_EQ(Coded(DecodeContent("a", std::string(kMaxContentText + 1, '!')).error()),
            "tree.limit_exceeded/@a");
  // Line breaks inside the text are skipped.
  Result<std::string> wrapped = DecodeContent("a", "aGVs\r\nbG8=\n");
  ASSERT_TRUE(wrapped.ok());
  // "aGVs" gives "hel" and "bG8=" gives "lo", so breaks are accepted between groups and after the
  // padding.
  EXPECT_EQ(*wrapped, "hello");
}

TEST(TreeTest, BuildsThroughSkillTreeRules) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string code;
  };
  // The same path given twice is reported as a case collision, since equal paths also match when
  // case is ignored.
  const std::vector<Case> cases = {
      {"empty", {}, "tree.empty"},
      {"bad mode", {F("a", "x", "100600")}, "tree.unsupported_entry"},
      {"same path twice", {F("a", "x"), F("a", "y")}, "tree.case_collision"},
      {"case fold", {F("A", "x"), F("a", "y")}, "tree.case_collision"},
  };
  for (const Case& c : cases) {
    Result<Tree> t = NewTree(c.files);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(skilltree::CodeOf(t.error()), c.code) << c.name;
    // CodeDetail must agree with CodeOf on errors that come from the tree rules, which carry no
    // detail.
    CodeAndDetail cd = CodeDetail(t.error());
    EXPECT_EQ(cd.code, c.code);
    EXPECT_EQ(cd.detail, "");
  }
  CodeAndDetail none = CodeDetail(zv::Error::New("plain"));
  // An error without a known code gives two empty strings. Joining them checks both at once.
  EXPECT_EQ(none.code + none.detail, "");
}

TEST(TreeTest, IsText) {
  struct Case {
    std::string bytes;
    bool text;
  };
  // Text means valid UTF-8 without a NUL. The stray 0x80 is the eighth byte of its string and the
  // cut-off 0xC3 the ninth, so a scan taking eight bytes at a time would meet one inside its first
  // block and the other just after it. The two F4 rows lie on either side of the last code point.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii text, longer than eight bytes\n", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 and more ascii after it", true},
      {std::string("0123456789\0abc", 14), false},
      {std::string("\0", 1), false},
      {"abcdefgh\xC3", false},                  // truncated sequence
      {"\xC0\xAF", false},                      // overlong
      {"\xE0\x80\xAF", false},                  // overlong
      {"\xED\xA0\x80", false},                  // surrogate
      {"\xF4\x90\x80\x80", false},              // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
      {"abcdefg\x80", false},                   // stray continuation
  };
  // c.bytes holds its length, so the rows with a NUL reach IsText whole.
  for (const Case& c : cases) EXPECT_EQ(IsText(c.bytes), c.text) << c.bytes;
}

TEST(TreeTest, DropsNoiseAndOwnsItsBytes) {
  // Given out of order and with a noise file; the tree sorts the paths and leaves the noise out
  // without an error.
  Tree t = MustTree({F("b.md", "bee"), F(".DS_Store", "junk"), F("a", "x", "100755")});
  EXPECT_EQ(t.Paths(), (std::vector<std::string>{"a", "b.md"}));
  EXPECT_FALSE(t.FindFile(".DS_Store"));
  std::optional<File> f = t.FindFile("b.md");
  ASSERT_TRUE(f);
  // FindFile hands out a copy, so changing it must not reach the tree, whose digest would
  // otherwise no longer match its content.
  f->Data[0] = 'X';
  EXPECT_EQ(t.FindFile("b.md")->Data, "bee");
  // Lookup is by exact case, even though two paths differing only in case cannot share a tree.
  EXPECT_FALSE(t.FindEntry("A"));
  EXPECT_EQ(t.FindEntry("a")->Mode, "100755");
  EXPECT_FALSE(t.ModeAssumed());
  EXPECT_TRUE(IsTreeDigest(t.Digest()));
  // A default-constructed tree is the one way shown here to have an empty tree, since NewTree
  // refuses an empty list. Its digest is an empty string, which IsTreeDigest's form does not
  // cover.
  EXPECT_TRUE(Tree().IsEmpty());
  EXPECT_EQ(Tree().Digest(), "");
}

}  // namespace
}  // namespace zv::skilloverlay
