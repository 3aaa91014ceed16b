/*
 * Exercises the layer that decodes, encodes and reads the JSON state documents, along with its
 * path helpers. Text goes through decode into an Object and back out through Encode; on disk, Load
 * goes through the size limit and then the same schema check. Expected failures carry a code, a
 * path and a detail, read back with CodeOf or errors::As<Error>. File tests build their own
 * temporary folder, so no state passes from one test to another.
 */
#include "install/skillstate/document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::skillstate {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// A failed decode is recorded without stopping the caller, which then goes on with an empty Object
// rather than reading a value that isn't there.
Object Parse(std::string_view text) {
  auto obj = decode(text, "zolvane.skill-lock/v1", "/x");
  EXPECT_TRUE(obj.ok()) << obj.error().Message();
  return obj.ok() ? *obj : Object();
}

TEST(SkillStateDocument, RewriteSortsMembersKeepsUnknownAndIsStable) {
  // Only top-level members are sorted: inside zeta, "b" stays ahead of "a". The number 2.50 keeps
  // its trailing zero, so numbers must be carried as written and not reformatted through a double.
  Object obj = Parse(
      "{\"zeta\": {\"b\":1, \"a\":[1,  2.50]}, \"schema\":\"zolvane.skill-lock/v1\",\n"
      "  \"future\": \"<x&y>\", \"alpha\": null}");
  // Added last, yet written between "future" and "schema", so sorting has to happen when encoding,
  // not when parsing.
  obj.Set("middle", json::Value("set"));
  std::string once = Encode(obj);
  EXPECT_EQ(once,
            "{\n"
            "  \"alpha\": null,\n"
            "  \"future\": \"\\u003cx\\u0026y\\u003e\",\n"
            "  \"middle\": \"set\",\n"
            "  \"schema\": \"zolvane.skill-lock/v1\",\n"
            "  \"zeta\": {\n"
            "    \"b\": 1,\n"
            "    \"a\": [\n"
            "      1,\n"
            "      2.50\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // Reading the written form back and writing it again gives the same bytes.
  EXPECT_EQ(Encode(Parse(once)), once);
}

TEST(SkillStateDocument, ObjectsAndSetObjects) {
  // Covers three shapes a list member can have besides a real list: null and missing both read as
  // an empty list, while an array holding a non-object is an error.
  Object obj = Parse(R"({"schema":"zolvane.skill-lock/v1","n":null,"bad":[1],"s":"x"})");
  auto none = obj.Objects("n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto missing = obj.Objects("missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  auto bad = obj.Objects("bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("bad is not a list of objects: "));
  obj.SetObjects("list", {});
  EXPECT_NE(Encode(obj).find("\"list\": []"), std::string::npos);
  EXPECT_EQ(obj.Str("s"), "x");
  // The plain getters are lenient: a null read as a string gives "", and a string read as a list
  // of strings gives an empty list, with no error from either.
  EXPECT_EQ(obj.Str("n"), "");
  EXPECT_TRUE(obj.Strings("s").empty());
}

TEST(SkillStateDocument, SchemaCheck) {
  // Same name with another version gives schema.unsupported_version; everything else gives
  // schema.invalid. A missing schema and a non-string one such as 3 both report as "". A second
  // value after the first object makes the whole text invalid.
  struct Case {
    std::string text;
    std::string code;
    std::string detail;
  } cases[] = {
      {R"({"schema":"zolvane.skill-lock/v2"})", "schema.unsupported_version",
       "schema \"zolvane.skill-lock/v2\"; this zv reads \"zolvane.skill-lock/v1\""},
      {R"({"schema":"zolvane.other/v1"})", "schema.invalid",
       "schema \"zolvane.other/v1\", want \"zolvane.skill-lock/v1\""},
      {R"({"x":1})", "schema.invalid", "schema \"\", want \"zolvane.skill-lock/v1\""},
      {R"({"schema":3})", "schema.invalid", "schema \"\", want \"zolvane.skill-lock/v1\""},
      {"", "schema.invalid", "not a JSON object"},
      {"null", "schema.invalid", "not a JSON object"},
      {R"({"schema":"zolvane.skill-lock/v1"} {})", "schema.invalid", "not a JSON object"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.text, "zolvane.skill-lock/v1", "/h/state/skill-lock.json");
    ASSERT_FALSE(r.ok()) << c.text;
    const Error* rec = errors::As<Error>(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code) << c.text;
    EXPECT_EQ(rec->Detail, c.detail) << c.text;
    EXPECT_EQ(rec->Path, "/h/state/skill-lock.json");
    // Wrapping an error in a new message must not hide its code, since callers further up choose
    // by CodeOf.
    EXPECT_EQ(CodeOf(Errorf("wrapped: {}", r.error())), c.code);
  }
  // A repeated member: the last one wins.
  auto last =
      decode(R"({"schema":"x","schema":"zolvane.skill-lock/v1"})", "zolvane.skill-lock/v1", "/x");
  EXPECT_TRUE(last.ok());
}

TEST(SkillStateDocument, ErrorMessageQuotesPath) {
  // An empty path is left out of the message altogether; a present one is quoted with backslashes
  // escaped, so C:\a b is shown as "C:\\a b".
  EXPECT_EQ(NewError("schema.invalid", "", "not a JSON object").Message(),
            "schema.invalid: not a JSON object");
  EXPECT_EQ(NewError("schema.invalid", "C:\\a b", "d").Message(),
            "schema.invalid: \"C:\\\\a b\": d");
}

TEST(SkillStateDocument, KindAtWalksWithoutFollowingLinks) {
  TempDir dir;
  WriteFile(dir.Join("a/b/file"), "x");
  // The linked folder really holds a file, so the refusal below can only come from the link itself
  // and not from a missing target.
  ASSERT_EQ(::mkdir(dir.Join("target").c_str(), 0755), 0);
  WriteFile(dir.Join("target/file"), "y");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("a/link").c_str()), 0);

  EXPECT_EQ(*KindAt(dir.path(), "a/b/file"), Kind::File);
  EXPECT_EQ(*KindAt(dir.path(), "a/b"), Kind::Directory);
  // An empty relative path stands for the root folder itself.
  EXPECT_EQ(*KindAt(dir.path(), ""), Kind::Directory);
  // The walk may stop at the first missing component: "missing" is absent, so whatever lies below
  // it is absent too.
  EXPECT_EQ(*KindAt(dir.path(), "a/missing/deeper/x"), Kind::Absent);

  auto viaLink = KindAt(dir.path(), "a/link/file");
  ASSERT_FALSE(viaLink.ok());
  EXPECT_EQ(CodeOf(viaLink.error()), "target.link_refused");
  // The error names the component that stopped the walk, a/link, not the longer path that was
  // asked for. The a/b/file case below follows the same rule.
  EXPECT_EQ(errors::As<Error>(viaLink.error())->Path, dir.Join("a/link"));

  auto throughFile = KindAt(dir.path(), "a/b/file/x");
  ASSERT_FALSE(throughFile.ok());
  EXPECT_EQ(CodeOf(throughFile.error()), "ownership.unowned_path");
  EXPECT_EQ(errors::As<Error>(throughFile.error())->Path, dir.Join("a/b/file"));
}

TEST(SkillStateDocument, ReadFileLimitAbsentEmptyAndDirectory) {
  TempDir dir;
  WriteFile(dir.Join("exact"), std::string(64, 'a'));
  WriteFile(dir.Join("empty"), "");
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0755), 0);

  // The limit is inclusive: 64 bytes pass with a limit of 64 and fail with 63.
  auto exact = ReadFile(dir.path(), "exact", 64);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->value().size(), 64u);
  auto over = ReadFile(dir.path(), "exact", 63);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "skillstate: " + dir.Join("exact") + " is larger than 63 bytes");
  // Going over the limit is a plain error without a code, unlike the ownership error for a
  // directory further down.
  EXPECT_EQ(CodeOf(over.error()), "");

  auto absent = ReadFile(dir.path(), "nope", 10);
  ASSERT_TRUE(absent.ok());
  // Absence is a success holding an empty optional, so callers must test both layers: ok() for
  // failure, has_value() for presence.
  EXPECT_FALSE(absent->has_value());
  auto empty = ReadFile(dir.path(), "empty", 10);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  auto d = ReadFile(dir.path(), "d", 10);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(CodeOf(d.error()), "ownership.unowned_path");

  // An empty file is present, and fails the schema check.
  auto loaded = Load(dir.path(), "empty", "zolvane.skill-lock/v1");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(errors::As<Error>(loaded.error())->Detail, "not a JSON object");
}

TEST(SkillStateDocument, SixteenMiBLimitOfLoad) {
  TempDir dir;
  std::string body = R"({"schema":"zolvane.skill-lock/v1","pad":")";
  std::string tail = "\"}";
  // Pads the document to exactly the limit: the opening part takes 41 bytes and the tail 2,
  // leaving 16777216 - 43 = 16777173 letters.
  std::string doc = body + std::string(kMaxDocumentBytes - body.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(doc.size(), static_cast<size_t>(kMaxDocumentBytes));
  WriteFile(dir.Join("ok.json"), doc);
  // A trailing space is legal JSON whitespace, so this document differs from the accepted one only
  // in being one byte too long.
  WriteFile(dir.Join("big.json"), doc + " ");
  auto ok = Load(dir.path(), "ok.json", "zolvane.skill-lock/v1");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The loaded result keeps the bytes exactly as read, next to the parsed form.
  EXPECT_EQ(ok->raw, doc);
  auto big = Load(dir.path(), "big.json", "zolvane.skill-lock/v1");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("is larger than 16777216 bytes"), std::string::npos);
}

TEST(SkillStateDocument, JoinRelAndHash) {
  // Empty parts add no separator, and "." and ".." are resolved: "x/.." cancels out, leaving a/b.
  EXPECT_EQ(JoinRel({"a/./b", "", "c"}), "a/b/c");
  EXPECT_EQ(JoinRel({"a", "x/..", "b"}), "a/b");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zv::skillstate
