/*
 * Checks two ways of replacing secrets in text: by the values themselves, whole or as a stream,
 * and by digests loaded from manifest files. A RedactorSet turns an accepted value into one or
 * more forms, PersistManifest writes fingerprints of those forms using a key kept in the same
 * directory, and LoadRedactionFingerprints returns the rows that feed a FingerprintRedactor.
 * Stream tests vary the write boundaries, since a secret may arrive in pieces. An Error converts
 * to true when set, so ASSERT_FALSE around a write means that it succeeded.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <map>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/forms.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/redactor.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;

// The quote has to be escaped in JSON, so each level of encoding changes the bytes: it becomes \"
// after one pass and \\\" after two.
const std::string kValue = "s3cr3t\"Val<ue>-9f8e7d6c5b4a";

TEST(StreamRedactor, SplitAcrossWritesAndEscapedTwice) {
  std::string once = JSONStringBody(kValue, false), twice = JSONStringBody(once, false);
  std::string input = "a " + kValue + " b " + once + " c " + twice + " d";
  // Every split point of the stream, in two writes.
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    // A new redactor for each cut, as held-back bytes are state. Cuts at 0 and at the full size
    // make one of the two writes empty.
    io::StringWriter out;
    StreamRedactor r(&out, {{"API", kValue}});
    ASSERT_FALSE(r.Write(input.substr(0, cut)));
    ASSERT_FALSE(r.Write(input.substr(cut)));
    // Flush releases the bytes held back as a possible start of a match; without it the output
    // could lack its tail.
    ASSERT_FALSE(r.Flush());
    EXPECT_EQ(out.str(), "a [redacted:secret:API] b [redacted:secret:API] c [redacted:secret:API] d") << cut;
  }
}

TEST(StreamRedactor, NothingOfASplitValuePassesEarly) {
  std::string v(40, 'x');
  // Since 7 and 26 share no factor, the letters run A, H, O, V, C and so on, with no repeat before
  // the 27th. The first half therefore does not look like the second.
  for (int i = 0; i < 40; ++i) v[i] = static_cast<char>('A' + (i * 7) % 26);
  io::StringWriter out;
  StreamRedactor r(&out, {{"K", v}});
  ASSERT_FALSE(r.Write(v.substr(0, 20)));
  // The first 20 bytes are a prefix of the value, so all of them must wait. Letting any through
  // would leak part of the secret before the match is known.
  EXPECT_EQ(out.str(), "");
  ASSERT_FALSE(r.Write(v.substr(20)));
  ASSERT_FALSE(r.Flush());
  EXPECT_EQ(out.str(), "[redacted:secret:K]");
}

// However the stream is cut into three writes, the output is what one
// write of the whole gives: a match that begins in the held-back bytes and
// runs on into the next write, overlapping forms, and matches right at the
// cuts included.
TEST(StreamRedactor, AnyThreeWritesGiveTheOutputOfOne) {
  // A is a prefix of B, and the end of B overlaps the start of C in "ghijkl", so a cut can fall
  // where several matches are still possible.
  const std::map<std::string, std::string> values = {
      {"A", "abcdefgh"}, {"B", "abcdefghijkl"}, {"C", "ghijklmnopq"}};
  const std::string input = "xxabcdefghijklmnopq abcdefghabcdefgh ghijklmnopqabcdefghijkl-";
  io::StringWriter whole;
  StreamRedactor one(&whole, values);
  // The single write is only a reference for comparison; LeftmostThenLongest checks the actual
  // text for such overlaps.
  ASSERT_FALSE(one.Write(input));
  ASSERT_FALSE(one.Flush());
  for (size_t a = 0; a <= input.size(); ++a) {
    // Starting b at a allows an empty middle write. The input has 61 bytes, so 62 cut positions
    // give 62 * 63 / 2 = 1953 pairs.
    for (size_t b = a; b <= input.size(); ++b) {
      io::StringWriter out;
      StreamRedactor r(&out, values);
      ASSERT_FALSE(r.Write(input.substr(0, a)));
      ASSERT_FALSE(r.Write(input.substr(a, b - a)));
      ASSERT_FALSE(r.Write(input.substr(b)));
      ASSERT_FALSE(r.Flush());
      ASSERT_EQ(out.str(), whole.str()) << a << " " << b;
    }
  }
}

TEST(StreamRedactor, LeftmostThenLongest) {
  io::StringWriter out;
  // "abcdefgh" is a prefix of "abcdefghijkl"; "fghijklmnop" starts later.
  StreamRedactor r(&out, {{"A", "abcdefgh"}, {"B", "abcdefghijkl"}, {"C", "ghijklmnopq"}});
  // At offset 2 both A (8 bytes) and B (12) match, and the longer B wins. C would start at offset
  // 8, inside B's match, so it is passed over and the remaining "mnopq" comes out as plain text.
  ASSERT_FALSE(r.Write("xxabcdefghijklmnopq abcdefgh ghijklmnopq"));
  ASSERT_FALSE(r.Flush());
  EXPECT_EQ(out.str(), "xx[redacted:secret:B]mnopq [redacted:secret:A] [redacted:secret:C]");
  io::StringWriter plain;
  StreamRedactor none(&plain, {});
  ASSERT_FALSE(none.Write("abc"));
  // With no values there is nothing to wait for, so the text arrives without a Flush.
  EXPECT_EQ(plain.str(), "abc");
}

TEST(RedactorSet, AddRulesAndNames) {
  RedactorSet s;
  // Refused values return false and add nothing: this one has 7 bytes, the next has 8 but repeats
  // a single character.
  EXPECT_FALSE(s.Add("A", "short7!"));
  EXPECT_FALSE(s.Add("A", "aaaaaaaa"));
  EXPECT_EQ(s.Len(), 0u);
  ASSERT_TRUE(s.Add("FIRST", kValue));
  // Adding the same value under another name succeeds without growing the set. The literal text
  // then takes the newer name, while the escaped form keeps the first, as the output below shows.
  ASSERT_TRUE(s.Add("SECOND", kValue));
  EXPECT_EQ(s.Len(), 1u);
  auto r = s.RedactCounted("x " + kValue + " " + JSONStringBody(kValue, true));
  EXPECT_EQ(r.text, "x [redacted:secret:SECOND] [redacted:secret:FIRST]");
  EXPECT_EQ(r.count, 2);
}

TEST(ReleasedForms, KeyMaterialLines) {
  std::string block =
      "-----BEGIN KEY-----\nMIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8\nTOKEN=Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA==\n-----END KEY-----\n";
  auto forms = ReleasedForms(block);
  // A long line inside a multi-line value counts as a form of its own, and for TOKEN= the part
  // after the sign does, so a leak of one line is still caught.
  EXPECT_NE(std::find(forms.begin(), forms.end(), "MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8"), forms.end());
  EXPECT_NE(std::find(forms.begin(), forms.end(), "Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MA=="), forms.end());
}

TEST(Manifests, PersistMergeAndFingerprintRedactor) {
  TempDir tmp;
  std::string dir = tmp.Join("manifests");
  RedactorSet a;
  ASSERT_TRUE(a.Add("API", kValue));
  auto path = PersistManifest(&a, dir, "sess-1");
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(std::filesystem::file_size(dir + "/manifest.key"), 32u);
  RedactorSet b;
  ASSERT_TRUE(b.Add("DB", "pa55-w0rd-Zx9!qQ"));
  // The same stem again merges into the existing manifest, which is why the row count below is the
  // sum of both sets' forms.
  ASSERT_TRUE(PersistManifest(&b, dir, "sess-1").ok());
  LoadedFingerprints loaded = LoadRedactionFingerprints(dir);
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_EQ(loaded.rows.size(), a.Forms().size() + b.Forms().size());
  // The redactor holds no value, only digests, and still finds both.
  FingerprintRedactor fr(loaded.rows);
  std::string text = "log: " + kValue + " and " + JSONStringBody(JSONStringBody(kValue, false), false) +
                     " then pa55-w0rd-Zx9!qQ.";
  auto out = fr.RedactCounted(text);
  EXPECT_EQ(out.text, "log: [redacted:secret:API] and [redacted:secret:API] then [redacted:secret:DB].");
  EXPECT_EQ(out.count, 3);
  // A stem becomes part of a file name, so path characters and a length of 129 are refused.
  EXPECT_FALSE(PersistManifest(&a, dir, "../x").ok());
  EXPECT_FALSE(PersistManifest(&a, dir, std::string(129, 'a')).ok());
}

TEST(Manifests, KeyChangeWritesBesideAndReportsTheOld) {
  TempDir tmp;
  std::string dir = tmp.Join("manifests");
  RedactorSet a;
  ASSERT_TRUE(a.Add("API", kValue));
  ASSERT_TRUE(PersistManifest(&a, dir, "sess").ok());
  // Moving the key away forces the next persist to make a new one. Rows made with the old key
  // cannot be joined to it, so the new manifest goes beside the old file, with the key's id in its
  // name.
  std::filesystem::rename(dir + "/manifest.key", tmp.Join("old.key"));
  auto path = PersistManifest(&a, dir, "sess");
  ASSERT_TRUE(path.ok()) << path.error().Message();
  auto key = LoadManifestKey(dir);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(path.value(), dir + "/sess." + key.value()->Id() + ".json");
  LoadedFingerprints loaded = LoadRedactionFingerprints(dir);
  ASSERT_TRUE(loaded.err);
  // One unreadable file sets the error but does not discard the rest: the rows from the new
  // manifest are still returned, so callers should look at both.
  EXPECT_EQ(loaded.err.Message(), "secrets: 1 manifest file(s) could not be read");
  EXPECT_EQ(loaded.rows.size(), a.Forms().size());
  // A key file one byte short is an error and must be left as it is, not replaced by a new key.
  testing::WriteFile(dir + "/manifest.key", std::string(31, 'k'));
  EXPECT_TRUE(errors::Is(PersistManifest(&a, dir, "sess").error(), ErrManifestKeyInvalid()));
  EXPECT_EQ(testing::ReadFile(dir + "/manifest.key"), std::string(31, 'k'));
}

TEST(Manifests, DirectoryKindsAndStems) {
  TempDir tmp;
  // A missing directory counts as having no manifests, whereas a path of the wrong kind is an
  // error.
  EXPECT_FALSE(LoadRedactionFingerprints(tmp.Join("missing")).err);
  testing::WriteFile(tmp.Join("file"), "x");
  Error e = LoadRedactionFingerprints(tmp.Join("file")).err;
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("is a regular file, not a directory"), std::string::npos) << e.Message();
  EXPECT_EQ(SafeManifestStem("skill-exec-", "abc"), "skill-exec-abc");
  // The slash cannot stay in a file name, so the part after the prefix is replaced by 64
  // characters, whatever its own length.
  EXPECT_EQ(SafeManifestStem("skill-exec-", "a/b").size(), std::string("skill-exec-").size() + 64);
}

TEST(FingerprintRedactor, OverlapsUntaggedAndBadRows) {
  auto key = DeriveManifestKey(std::string(32, '\x07'));
  std::string v1 = "abcdefghijklmnop", v2 = "mnopqrstuvwxyz0123456";
  auto row = [&](const std::string& name, const std::string& v, bool tag) {
    // Without a tag the row carries "zz", which is not hex. Such a row must still load and match,
    // only without the help of a prefix tag.
    return RedactionFingerprint{name, "", key->Mac(v), static_cast<int64_t>(v.size()),
                                tag ? FormatPrefixTag(key->PrefixTag(v)) : "zz", key};
  };
  FingerprintRedactor fr({row("ONE", v1, true), row("TWO", v2, false)});
  EXPECT_EQ(fr.Len(), 2u);
  // The longest row is v2: 14 letters from m to z and 7 digits.
  EXPECT_EQ(fr.MaxLen(), 21);
  // v1 and v2 overlap: one cluster, named by the longer match.
  std::string text = "<abcdefghijklmnopqrstuvwxyz0123456>";
  auto cs = fr.Clusters(text);
  ASSERT_EQ(cs.size(), 1u);
  // v1 covers offsets 1 to 17 and v2 covers 13 to 34, sharing "mnop". The merged range runs from 1
  // to 34, the end being exclusive, in a text of 35 bytes.
  EXPECT_EQ(cs[0], (Cluster{1, text.size() - 1, "TWO"}));
  EXPECT_EQ(fr.RedactCounted("x" + v1 + v1.substr(0, 3)).text, "x[redacted:secret:ONE]abc");
  // Three rows that cannot be used: a digest of only four characters, a length of 0 and a null
  // key. They are dropped on construction, so the text passes through unchanged.
  FingerprintRedactor bad({RedactionFingerprint{"X", "", "abcd", 8, "", key},
                           RedactionFingerprint{"Y", "", key->Mac(v1), 0, "", key},
                           RedactionFingerprint{"Z", "", key->Mac(v1), 16, "", nullptr}});
  EXPECT_EQ(bad.Len(), 0u);
  EXPECT_EQ(bad.RedactCounted(v1).text, v1);
}

TEST(Manifests, PlainDigestRowsAndTagMerge) {
  TempDir tmp;
  std::string dir = tmp.Join("m");
  // An older manifest whose rows carry only a plain SHA-256.
  const std::string v = "olderValue-9x8y7z";
  std::string sha = "";
  {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
    static const char* hx = "0123456789abcdef";
    // Writes the high half of each byte first, so 0x9f becomes "9f".
    for (unsigned char c : d) { sha += hx[c >> 4]; sha += hx[c & 15]; }
  }
  testing::WriteFile(dir + "/old.json", "{\"schemaVersion\":1,\"sessionId\":\"old\",\"values\":[{\"name\":\"OLD\",\"sha256\":\"" + sha +
                                          "\",\"valueLen\":" + std::to_string(v.size()) + "}]}\n");
  // No manifest.key exists yet in this directory, so rows with a plain digest must load without
  // one.
  LoadedFingerprints loaded = LoadRedactionFingerprints(dir);
  ASSERT_FALSE(loaded.err);
  ASSERT_EQ(loaded.rows.size(), 1u);
  FingerprintRedactor fr(loaded.rows);
  EXPECT_EQ(fr.RedactCounted("a " + v + " b").text, "a [redacted:secret:OLD] b") << "untagged rows are tested everywhere";
  RedactorSet s;
  ASSERT_TRUE(s.Add("NEW", kValue));
  ASSERT_TRUE(PersistManifest(&s, dir, "old").ok());
  // The handwritten file had no space after the colon, so finding one proves that persisting
  // rewrote old.json itself instead of writing a second file beside it.
  EXPECT_NE(testing::ReadFile(dir + "/old.json").find("\"schemaVersion\": 1"), std::string::npos);
}

}  // namespace
}  // namespace zv::secrets
