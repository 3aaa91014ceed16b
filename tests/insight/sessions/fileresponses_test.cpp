#include "insight/sessions/fileresponses.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zv::sessions {
namespace {

Message response(const std::string& msg, const std::string& req, int64_t in) {
  Message m;
  m.MessageID = msg;
  m.RequestID = req;
  m.Usage.InputTokens = in;
  return m;
}

// Keys of many lengths, repeats of earlier and of just-kept responses and
// lines without both ids, past several growths of the table: each key is
// kept once, where it was first seen, and reads back whole from the text.
TEST(FileResponses, KeepsEachKeyOnceAndReadsItBack) {
  std::vector<CountedResponse> kept;
  std::string keys;
  FileResponses once(&kept, &keys);
  std::vector<std::string> want;  // the keys in the order first seen
  for (int k = 0; k < 600; ++k) {
    const int id = k % 3 == 2 ? k / 2 : k;  // every third repeats an earlier one
    const std::string msg = "msg_" + std::string(static_cast<size_t>(id % 40), 'x') + std::to_string(id);
    const std::string req = fmt::format("req_{}", id % 7);
    Message m = response(msg, req, 10 + id);
    const std::string key = msg + '\x1f' + req;
    const bool seen = std::find(want.begin(), want.end(), key) != want.end();
    EXPECT_EQ(once.Fold(m), seen) << key;
    EXPECT_EQ(m.Usage.InputTokens, seen ? 0 : 10 + id);
    if (!seen) want.push_back(key);
    Message half = response(k % 2 ? msg : "", k % 2 ? "" : req, 5);
    EXPECT_FALSE(once.Fold(half));
    EXPECT_EQ(half.Usage.InputTokens, 5);
  }
  ASSERT_EQ(kept.size(), want.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(KeyOf(kept[i], keys), want[i]);
    EXPECT_EQ(kept[i].Hash, ResponseKeyHash(want[i]));
  }
  const ResponseOnce as_once = once.Once();
  for (const std::string& key : want) {
    EXPECT_TRUE(as_once.Seen(key)) << key;
    EXPECT_TRUE(as_once.SeenMessageID(key.substr(0, key.find('\x1f'))));
  }
  EXPECT_FALSE(as_once.Seen("msg_0\x1freq_1"));
}

// The merge finds a response again whether a list holds its key in the
// shared text or on its own.
TEST(CountOnceMerge, AKeyInTheTextAndTheSameKeyOnItsOwnAreOneResponse) {
  std::vector<BuiltSummary> built(2);
  built[0].Path = "/t/a.jsonl";
  built[0].S.StartedAt = "2026-01-01T00:00:00Z";
  FileResponses read(&built[0].Responses, &built[0].ResponseKeys);
  for (const char* id : {"m1", "m2", "m3"}) {
    Message m = response(id, "r", 4);
    read.Fold(m);
    built[0].S.Usage += m.Usage;
  }
  built[1].Path = "/t/b.jsonl";
  built[1].S.StartedAt = "2026-01-02T00:00:00Z";
  for (const char* id : {"m2", "m9"}) {
    CountedResponse r;
    r.Key = std::string(id) + "\x1fr";
    r.Usage.InputTokens = 4;
    built[1].S.Usage += r.Usage;
    built[1].Responses.push_back(r);
  }
  CountResponsesOnce(built);
  EXPECT_EQ(built[0].S.Usage.InputTokens, 12);
  EXPECT_EQ(built[1].S.Usage.InputTokens, 4);  // m2 counted in the earlier file
}

}  // namespace
}  // namespace zv::sessions
