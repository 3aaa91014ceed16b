#include "core/execbroker/secretforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/core.h>
#include <random>
#include <set>

#include "core/execbroker/execbroker.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;

// The per-form search the index must agree with: every form in list order,
// every overlapping occurrence, a stable sort by start (longer first), the
// merge keeping the first span's name.
std::vector<SecretSpan> OracleSpans(std::string_view text, const SecretForms& forms) {
  std::string low(text);
  for (char& c : low) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::vector<SecretSpan> spans;
  for (const SecretForm& f : forms.list()) {
    const std::string_view t = f.fold ? std::string_view(low) : text;
    for (size_t at = t.find(f.value); at != std::string_view::npos; at = t.find(f.value, at + 1))
      spans.push_back({at, at + f.value.size(), f.name});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<SecretSpan> merged;
  for (const SecretSpan& s : spans) {
    if (!merged.empty() && s.start < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
      continue;
    }
    merged.push_back(s);
  }
  return merged;
}

std::string B64(std::string_view s, bool url = false) {
  static const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kStd[(v >> k) & 63];
  }
  if (i + 1 == s.size()) {
    const uint32_t v = uint8_t(s[i]) << 16;
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    const uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += '=';
  }
  if (url)
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

TEST(SecretFormsTest, FormsAreLongestFirstUniqueAndAtLeastEightBytes) {
  const SecretForms forms = SecretFormsOf({{"b", "hunter2-secret\n"}, {"a", "hunter2-secret"}, {"short", "1234567"}});
  ASSERT_FALSE(forms.empty());
  for (size_t i = 1; i < forms.list().size(); ++i) {
    const SecretForm& p = forms.list()[i - 1];
    const SecretForm& f = forms.list()[i];
    EXPECT_TRUE(p.value.size() > f.value.size() || (p.value.size() == f.value.size() && p.value <= f.value));
  }
  std::set<std::pair<std::string, bool>> seen;
  for (const SecretForm& f : forms.list()) {
    EXPECT_GE(f.value.size(), 8u);
    EXPECT_TRUE(seen.emplace(f.value, f.fold).second) << f.value;
    // A short value's own bytes never become a form; its longer encodings do.
    EXPECT_NE(f.value, "1234567");
  }
  // The shared trimmed value carries the name that sorts first.
  for (const SecretForm& f : forms.list())
    if (f.value == "hunter2-secret") {
      EXPECT_EQ(f.name, "a");
    }
}

TEST(SecretFormsTest, EveryEncodingIsStruck) {
  const std::string v = "p<a&ss>\xC3\xA9\xF0\x9F\x94\x91word";
  const SecretForms forms = SecretFormsOf({{"tok", v + "\n"}});
  struct Case {
    std::string shown;
    bool struck;
  };
  const std::vector<Case> cases = {
      {v, true},
      {v + "\n", true},
      {B64(v), true},
      {B64(v + "\n"), true},
      {B64(v + "\r\n", true), true},
      {fmt::format("{}", [&] {
         std::string h;
         for (unsigned char c : v) h += fmt::format("{:02X}", c);
         return h;
       }()),
       true},
      {R"(p\u003ca\u0026ss\u003e)" "\xC3\xA9\xF0\x9F\x94\x91word", true},
      {"p<a&ss>\xC3\xA9\xF0\x9F\x94\x91word", true},
      {R"(p<a&ss>\u00e9\ud83d\udd11word)", true},
      {[&] {
         std::string u = B64(v);
         std::transform(u.begin(), u.end(), u.begin(), ::toupper);
         return u;
       }(),
       false},
  };
  for (const Case& c : cases) {
    const std::string out = StrikeForms("<<" + c.shown + ">>", forms);
    if (c.struck) {
      EXPECT_EQ(out.find("[redacted:secret:tok]"), 2u) << c.shown << " -> " << out;
    } else {
      EXPECT_EQ(out, "<<" + c.shown + ">>");
    }
  }
}

TEST(SecretFormsTest, ValueInsideALongerBase64StreamIsStruckAtEveryAlignment) {
  const std::string v = "correct horse battery staple";
  const SecretForms forms = SecretFormsOf({{"k", v}});
  for (const std::string pre : {"", "x", "xy", "xyz", "wxyz"}) {
    const std::string stream = B64(pre + v + "tail-bytes");
    const std::string out = StrikeForms(stream, forms);
    EXPECT_NE(out.find("[redacted:secret:k]"), std::string::npos) << pre.size();
    // What is left on each side is only the few characters mixing in
    // neighbouring bytes.
    EXPECT_LT(out.size() - std::string("[redacted:secret:k]").size(), B64(pre).size() + B64("tail-bytes").size() + 6);
  }
}

TEST(SecretFormsTest, OverlapsMergeUnderTheFirstNameAndTouchingSpansStayApart) {
  const SecretForms forms = SecretFormsOf({{"one", "AAAABBBBCCCC"}, {"two", "CCCCDDDDEEEE"}, {"three", "ZZZZYYYYXXXX"}});
  EXPECT_EQ(StrikeForms("--AAAABBBBCCCCDDDDEEEE--", forms), "--[redacted:secret:one]--");
  EXPECT_EQ(StrikeForms("AAAABBBCCCCDDDDEEEE", forms), "AAAABBB[redacted:secret:two]");
  EXPECT_EQ(StrikeForms("AAAABBBBCCCCZZZZYYYYXXXX", forms), "[redacted:secret:one][redacted:secret:three]");
  const SecretForms overlap = SecretFormsOf({{"x", "0123456789"}, {"y", "4567890123abc"}});
  EXPECT_EQ(StrikeForms("0123456789012345", overlap), "[redacted:secret:x]012345");
  EXPECT_EQ(StrikeForms("01234567890123abc", overlap), "[redacted:secret:x]");
}

TEST(SecretFormsTest, TheIndexFindsWhatThePerFormSearchFinds) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB01+/=\n-_\\u";
  for (int round = 0; round < 200; ++round) {
    std::map<std::string, std::string> values;
    const int secrets = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < secrets; ++s) {
      std::string v;
      const size_t len = 8 + rng() % 12;
      for (size_t i = 0; i < len; ++i) v += alphabet[rng() % 6];
      values[fmt::format("s{}", s)] = v;
    }
    const SecretForms forms = SecretFormsOf(values);
    std::string text;
    while (text.size() < 2000) {
      if (rng() % 4 == 0) {
        const SecretForm& f = forms.list()[rng() % forms.list().size()];
        std::string shown = f.value;
        if (f.fold && rng() % 2)
          std::transform(shown.begin(), shown.end(), shown.begin(), ::toupper);
        // Cut some short, so that near misses are in the text too.
        text += rng() % 3 == 0 ? shown.substr(0, shown.size() - 1) : shown;
      } else {
        text += alphabet[rng() % alphabet.size()];
      }
    }
    ASSERT_EQ(FindSpans(text, forms), OracleSpans(text, forms)) << "round " << round;
  }
}

TEST(SecretFormsTest, CutOffTails) {
  const SecretForms forms = SecretFormsOf({{"t", "abcdefgh-ijkl"}});
  EXPECT_EQ(StrikeTruncatedTail("out: abc", forms), "out: abc");
  EXPECT_EQ(StrikeTruncatedTail("out: abcd", forms), "out: [redacted:secret:t:partial]");
  EXPECT_EQ(StrikeTruncatedTail("out: abcdefgh-ijk", forms), "out: [redacted:secret:t:partial]");
  EXPECT_EQ(StrikeTruncatedTail("", forms), "");
  // A complete value whose first four bytes are its last four is left to
  // the full strike.
  const SecretForms same = SecretFormsOf({{"w", "wxyz1234wxyz"}});
  const std::string whole = StrikeTruncatedTail("got wxyz1234wxyz", same);
  EXPECT_EQ(whole, "got wxyz1234wxyz");
  EXPECT_EQ(StrikeForms(whole, same), "got [redacted:secret:w]");
  // Hex tails fold case.
  const SecretForms hex = SecretFormsOf({{"h", "\x01\x02\x03\x04\x05\x06\x07\x08"}});
  EXPECT_EQ(StrikeTruncatedTail("0102030A", hex), "0102030A");
  EXPECT_EQ(StrikeTruncatedTail("x 01020304050", hex), "x [redacted:secret:h:partial]");
}

TEST(SecretFormsTest, RedactedErrorsKeepTheirCodeOnceAndLoseTheirCause) {
  auto forms = std::make_shared<const SecretForms>(SecretFormsOf({{"k", "s3cr3t-value"}}));
  const Redactor r = WithSecretForms(nullptr, forms);
  const zv::Error coded = MakeError("exec.snapshot_refused", "cannot open s3cr3t-value", zv::Error::New("cause s3cr3t-value"));
  const zv::Error out = RedactError(coded, r);
  EXPECT_EQ(out.Message(), "exec.snapshot_refused: cannot open [redacted:secret:k]");
  EXPECT_EQ(ErrorOf(out)->Detail, "cannot open [redacted:secret:k]");
  EXPECT_TRUE(out.Causes().empty());
  const zv::Error plain = RedactError(zv::Error::New("plain s3cr3t-value"), r);
  EXPECT_EQ(plain.Message(), "plain [redacted:secret:k]");
  EXPECT_EQ(CodeOf(plain), "");
  const zv::Error clean = MakeError("exec.timeout", "nothing secret", zv::Error::New("cause"));
  EXPECT_EQ(RedactError(clean, r).Causes().size(), clean.Causes().size());
  EXPECT_FALSE(RedactError(zv::Error(), r));
  // Over an earlier redactor, forms go first.
  const Redactor chained = WithSecretForms([](std::string_view t) { return std::string(t) + "!"; }, forms);
  EXPECT_EQ(chained("a s3cr3t-value"), "a [redacted:secret:k]!");
  EXPECT_EQ(WithSecretForms(nullptr, std::make_shared<const SecretForms>()), nullptr);
}

class OutputScanTest : public ::testing::Test {
 protected:
  zv::testing::TempDir out_;
  SecretForms forms_ = SecretFormsOf({{"api", "zz-top-secret-zz"}});
  Status Scan(int64_t budget = 67108864) { return ScanSecretOutputs(out_.path(), forms_, budget); }
};

TEST_F(OutputScanTest, AFormPastAChunkBoundaryIsFound) {
  zv::testing::WriteFile(out_.Join("a.txt"), std::string(65536 - 5, '.') + "zz-top-secret-zz");
  EXPECT_EQ(Scan().Message(), R"(exec.secret_exposed: the run output holds secret "api"; nothing was copied)");
}

TEST_F(OutputScanTest, AFormInANameIsFound) {
  fs::create_directories(out_.Join("sub"));
  zv::testing::WriteFile(out_.Join("sub/" + B64("zz-top-secret-zz", true)), "clean");
  EXPECT_EQ(CodeOf(Scan()), "exec.secret_exposed");
}

TEST_F(OutputScanTest, CleanTreesPassAndTheBudgetStopsReading) {
  zv::testing::WriteFile(out_.Join("a.txt"), "nothing to see");
  EXPECT_FALSE(Scan());
  zv::testing::WriteFile(out_.Join("b.txt"), std::string(100, '.') + "zz-top-secret-zz");
  EXPECT_FALSE(Scan(50));
  EXPECT_TRUE(Scan(200));
  EXPECT_FALSE(ScanSecretOutputs(out_.path(), SecretForms(), 0));
}

TEST_F(OutputScanTest, EntryCountLimitIsInclusive) {
  for (int i = 0; i < 1024; ++i) zv::testing::WriteFile(out_.Join(fmt::format("f{:04d}", i)), "");
  EXPECT_FALSE(Scan());
  zv::testing::WriteFile(out_.Join("g"), "");
  EXPECT_EQ(Scan().Message(), "exec.limit_exceeded: the run output holds more than 1024 entries; nothing was copied");
}

TEST_F(OutputScanTest, AMissingDirectoryIsRefused) {
  EXPECT_EQ(ScanSecretOutputs(out_.Join("gone"), forms_, 1).Message(),
            "exec.snapshot_refused: the run output directory cannot be opened");
}

}  // namespace
}  // namespace zv::execbroker
