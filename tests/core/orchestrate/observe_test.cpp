#include "core/orchestrate/observe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/orchestrate/runstore.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/manifestkey.h"
#include "support/testenv.h"

namespace zv::orchestrate {
namespace {

namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef0123456789abcdef";

std::string Event(uint64_t seq) {
  return R"({"sequence":)" + std::to_string(seq) + R"(,"run_id":")" + kID +
         R"(","timestamp":"2026-01-01T00:00:00Z","type":"job.output","job_id":"j"})" + "\n";
}

class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    RunRecord r;
    r.RunID = kID;
    JobRunState j;
    j.JobID = "j";
    j.Status = "completed";
    j.OutputRelPath = "j.log";
    j.CaptureVersion = 1;
    r.Jobs["j"] = j;
    rec_ = r;
    Save();
  }
  void Save() { ASSERT_FALSE(Store{home_}.Save(rec_)); }
  std::string Root() const { return home_ + "/orchestrate/runs/" + kID; }
  void Journal(const std::string& text) { testing::WriteFile(Root() + "/events.jsonl", text); }
  void Output(const std::string& text) { testing::WriteFile(Root() + "/j.log", text); }
  std::vector<uint64_t> Seqs(const EventPage& p) {
    std::vector<uint64_t> out;
    for (const auto& e : p.Events) {
      uint64_t s = 0;
      e.Get("sequence")->GetUint64(&s);
      out.push_back(s);
    }
    return out;
  }
  static RedactorLoader Loader(std::shared_ptr<const diagnostics::DynamicRedactor> r, Error err = {}) {
    return [r, err] { return ReleasedRedactor{r, err}; };
  }
  // A released-value redactor knowing one value under one name.
  static std::shared_ptr<const diagnostics::DynamicRedactor> Released(const std::string& name,
                                                                      const std::string& value) {
    auto key = secrets::DeriveManifestKey(std::string(32, '\x05'));
    secrets::RedactionFingerprint row{name, "", key->Mac(value), static_cast<int64_t>(value.size()),
                                      secrets::FormatPrefixTag(key->PrefixTag(value)), key};
    return std::make_shared<secrets::FingerprintRedactor>(
        std::vector<secrets::RedactionFingerprint>{row});
  }
  OutputPage Read(int64_t offset, int limit, const RedactorLoader& load) {
    auto p = ReadOutput(home_, kID, "j", offset, limit, load);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? *p : OutputPage{};
  }

  testing::TempDir dir_;
  std::string home_;
  RunRecord rec_;
};

TEST_F(ObserveTest, EventsPageByCursor) {
  std::string text;
  for (uint64_t i = 1; i <= 150; ++i) text += Event(i);
  Journal(text);
  EventRead first = ReadEvents(home_, kID, 0, 100);
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Page.Events.size(), 100u);
  EXPECT_EQ(first.Page.NextCursor, 100u);
  EXPECT_TRUE(first.Page.HasMore);
  EXPECT_FALSE(first.Page.Truncated);
  EventRead second = ReadEvents(home_, kID, 100, 100);
  ASSERT_EQ(second.Page.Events.size(), 50u);
  EXPECT_EQ(Seqs(second.Page).front(), 101u);
  EXPECT_EQ(second.Page.NextCursor, 150u);
  EXPECT_FALSE(second.Page.HasMore);
  // Exactly the limit left: no more.
  EXPECT_FALSE(ReadEvents(home_, kID, 100, 50).Page.HasMore);
  // Limits out of range are brought into it.
  EXPECT_EQ(ReadEvents(home_, kID, 0, 0).Page.Events.size(), 100u);
  std::string many;
  for (uint64_t i = 1; i <= 1200; ++i) many += Event(i);
  Journal(many);
  EXPECT_EQ(ReadEvents(home_, kID, 0, 5000).Page.Events.size(), 1000u);
  // Events keep their members in journal order, absent ones left out.
  EXPECT_EQ(json::Compact(ReadEvents(home_, kID, 0, 1).Page.Events[0]),
            R"({"sequence":1,"run_id":")" + kID +
                R"(","job_id":"j","timestamp":"2026-01-01T00:00:00Z","type":"job.output"})");
}

TEST_F(ObserveTest, JournalEdges) {
  EventRead none = ReadEvents(home_, kID, 7, 100);
  EXPECT_FALSE(none.Err);
  EXPECT_TRUE(none.Page.Events.empty());
  EXPECT_EQ(none.Page.NextCursor, 7u);
  EXPECT_EQ(json::Compact(none.Page.ToJSON()),
            R"({"events":[],"next_cursor":7,"has_more":false,"truncated":false})");

  std::string cut = Event(1) + Event(2);
  cut.pop_back();
  Journal(cut);
  EventRead partial = ReadEvents(home_, kID, 0, 100);
  EXPECT_FALSE(partial.Err);
  EXPECT_EQ(Seqs(partial.Page), std::vector<uint64_t>{1});
  EXPECT_TRUE(partial.Page.Truncated);

  Journal(Event(1) + "\n" + Event(2));
  EventRead blank = ReadEvents(home_, kID, 0, 100);
  ASSERT_TRUE(blank.Err);
  EXPECT_EQ(blank.Err.Message().rfind("orchestrate: invalid event journal: ", 0), 0u)
      << blank.Err.Message();
  EXPECT_EQ(Seqs(blank.Page), std::vector<uint64_t>{1});

  // A null or absent sequence reads as 0, which no cursor passes.
  Journal(R"({"sequence":null,"type":"x"})" "\n" R"({"type":"y"})" "\n" + Event(3));
  EXPECT_EQ(Seqs(ReadEvents(home_, kID, 0, 100).Page), std::vector<uint64_t>{3});
  Journal(R"({"sequence":"1"})" "\n");
  EXPECT_TRUE(ReadEvents(home_, kID, 0, 100).Err);

  Journal(Event(1) + std::string(16400, 'x') + "\n");
  EXPECT_TRUE(ReadEvents(home_, kID, 0, 100).Err);

  rec_.EventsTruncated = true;
  Save();
  Journal(Event(1));
  EXPECT_TRUE(ReadEvents(home_, kID, 0, 100).Page.Truncated);

  fs::remove(Root() + "/events.jsonl");
  fs::create_symlink(Root() + "/state.json", Root() + "/events.jsonl");
  EXPECT_EQ(ReadEvents(home_, kID, 0, 100).Err.Message(), "orchestrate: symlink refused");
  EXPECT_EQ(ReadEvents(home_, std::string(32, 'f'), 3, 100).Err.Message(),
            "orchestrate: run not found");
}

TEST_F(ObserveTest, OutputPagesAndOffsets) {
  Output("hello world");
  OutputPage p = Read(0, 5, Loader(nullptr));
  EXPECT_EQ(p.Output, "hello");
  EXPECT_EQ(p.NextOffset, 5);
  EXPECT_TRUE(p.HasMore);
  OutputPage rest = Read(5, 100, Loader(nullptr));
  EXPECT_EQ(rest.Output, " world");
  EXPECT_FALSE(rest.HasMore);
  OutputPage beyond = Read(50, 100, Loader(nullptr));
  EXPECT_EQ(beyond.Output, "");
  EXPECT_EQ(beyond.NextOffset, 50);
  EXPECT_FALSE(beyond.HasMore);
  EXPECT_EQ(ReadOutput(home_, kID, "j", -1, 10, Loader(nullptr)).error().Message(),
            "orchestrate: negative output offset");
  EXPECT_EQ(ReadOutput(home_, kID, "other", 0, 10, Loader(nullptr)).error().Message(),
            "orchestrate: run not found");
  OutputPage noted = Read(0, 5, Loader(nullptr, Error::New("secrets: 1 manifest file(s) could not be read")));
  EXPECT_EQ(noted.DynamicRedactionNote, "release manifests unreadable; released values were not checked");
  fs::remove(Root() + "/j.log");
  fs::create_symlink(Root() + "/state.json", Root() + "/j.log");
  EXPECT_EQ(ReadOutput(home_, kID, "j", 0, 10, Loader(nullptr)).error().Message(),
            "orchestrate: symlink refused");
}

TEST_F(ObserveTest, ReleasedValueNeverSplitsAcrossPages) {
  const std::string secret = "s3cr3t-value-0123456789";
  Output("0123456789" + secret + "tail");
  auto r = Released("TOKEN", secret);
  // A page whose limit falls inside the value ends before it.
  OutputPage first = Read(0, 15, Loader(r));
  EXPECT_EQ(first.Output, "0123456789");
  EXPECT_EQ(first.NextOffset, 10);
  EXPECT_TRUE(first.HasMore);
  // The next page starts at the value and runs over its limit to hold it.
  OutputPage second = Read(10, 4, Loader(r));
  EXPECT_EQ(second.Output, "[redacted:secret:TOKEN]");
  EXPECT_EQ(second.NextOffset, 10 + static_cast<int64_t>(secret.size()));
  // A page starting inside the value begins with its marker.
  OutputPage inside = Read(12, 100, Loader(r));
  EXPECT_EQ(inside.Output, "[redacted:secret:TOKEN]tail");
  EXPECT_EQ(Read(0, 100, Loader(r)).Output, "0123456789[redacted:secret:TOKEN]tail");
  EXPECT_EQ(Read(0, 100, Loader(r)).DynamicRedactionNote, "");
}

TEST_F(ObserveTest, RedactorWithoutPagingIsNoted) {
  class Plain : public diagnostics::DynamicRedactor {
   public:
    diagnostics::CountedText RedactCounted(std::string_view text) const override {
      std::string t(text);
      for (auto at = t.find("xyz"); at != std::string::npos; at = t.find("xyz")) t.replace(at, 3, "#");
      return {t, 0};
    }
  };
  Output("abxyzcd");
  OutputPage p = Read(0, 100, Loader(std::make_shared<Plain>()));
  EXPECT_EQ(p.Output, "ab#cd");
  EXPECT_EQ(p.DynamicRedactionNote,
            "released-value pass ran without page-boundary protection: a value split across "
            "this page's edge may not be fully redacted");
}

TEST_F(ObserveTest, LegacyCaptureIsScrubbed) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"hi","model":"m"})",
       R"({"content":"[omitted]","model":"m","role":"user"})"},
      {R"({"type":"thinking","text":"secret plan","n":1})", R"({"content":"[omitted]","type":"thinking"})"},
      {R"({"role":"assistant","tool":{"Arguments":{"x":1},"name":"t"},"v":1.5e-7,"w":100})",
       R"({"role":"assistant","tool":{"Arguments":"[omitted]","name":"t"},"v":1.5e-7,"w":100})"},
      {R"({"role":"system"})", R"({"content":"[omitted]","role":"system"})"},
      {R"({"cut":)", "[malformed structured output omitted]"},
      {"plain text line", "plain text line"},
      {"[1,{\"prompt\":\"p\"}]", R"([1,{"prompt":"[omitted]"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactOutput(c.line), c.want) << c.line;

  rec_.Jobs["j"]->CaptureVersion = 0;
  Save();
  // A whole block is struck by the diagnostic pass; one it cannot match is
  // struck line by line up to its closing marker, or to the end.
  const std::string k = "[redacted-private-key]\n";
  Output("first\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n" +
         std::string(65537, 'y') + "\nkeep\n-----BEGIN EC PRIVATE KEY-----\nabc\n"
         "-----END EC PRIVATE KEY\nafter\n-----BEGIN OPENSSH PRIVATE KEY-----\nrest\nmore");
  OutputPage p = Read(0, 65536, Loader(nullptr));
  EXPECT_EQ(p.Output, "first\n" + k + "keep\n" + k + k + k + "after\n" + k + k + k);
  EXPECT_TRUE(p.Truncated);
}

TEST_F(ObserveTest, LegacyOutputOverTheLimitFails) {
  rec_.Jobs["j"]->CaptureVersion = 0;
  Save();
  std::string path = Root() + "/j.log";
  testing::WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), kLegacyOutputLimit + 1), 0);
  EXPECT_EQ(ReadOutput(home_, kID, "j", 0, 10, Loader(nullptr)).error().Message(),
            "orchestrate: legacy output exceeds safe retrieval limit");
}

TEST(ReadWindow, OverlapAndEnds) {
  std::string src = "abcdefghij";
  ReadAtFn at = [&](int64_t off, size_t n) -> Result<std::string> {
    return off >= static_cast<int64_t>(src.size()) ? std::string() : src.substr(off, n);
  };
  auto w = ReadWindow(at, 4, 2, 2);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Start, 2);
  EXPECT_EQ(w->Bytes, "cdefgh" + std::string("i"));
  EXPECT_FALSE(w->AtStart);
  EXPECT_FALSE(w->AtEnd);
  auto end = ReadWindow(at, 1, 20, 5);
  EXPECT_TRUE(end->AtStart);
  EXPECT_TRUE(end->AtEnd);
}

}  // namespace
}  // namespace zv::orchestrate
