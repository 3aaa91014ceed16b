#include "insight/sessions/fileresponses.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/parallel/parallel.h"
#include "insight/sessions/sessions_fixtures.h"

namespace zv::sessions {
namespace {

using fixtures::AddResponse;

Message response(const std::string& msg, const std::string& req, int64_t in) {
  Message m;
  m.MessageID = msg;
  m.RequestID = req;
  m.Usage.InputTokens = in;
  return m;
}

// The hash reads a key word by word with a last word that reaches back:
// every byte of every length counts, a key that is a prefix of another
// differs from it, and nothing past the key's end is read (the same key
// inside a longer text, with different bytes after it, hashes the same).
TEST(ResponseKeyHash, EveryByteAndTheLengthCount) {
  std::set<uint64_t> seen;
  size_t made = 0;
  for (size_t n = 0; n <= 40; ++n) {
    const std::string key = fmt::format("{:0>{}}", "", n);
    for (size_t at = 0; at < n; ++at) {
      for (const char c : {'1', '\x1f', '\x80'}) {
        std::string changed = key;
        changed[at] = c;
        seen.insert(ResponseKeyHash(changed));
        ++made;
      }
    }
    seen.insert(ResponseKeyHash(key));
    ++made;
    const std::string padded = key + "tail-one";
    std::string other = key + "TAIL-TWO";
    EXPECT_EQ(ResponseKeyHash(std::string_view(padded).substr(0, n)), ResponseKeyHash(key)) << n;
    EXPECT_EQ(ResponseKeyHash(std::string_view(other).substr(0, n)), ResponseKeyHash(key)) << n;
  }
  EXPECT_EQ(seen.size(), made);
  // The upper bits, which the listing's table keeps, differ too.
  std::set<uint64_t> upper;
  for (int i = 0; i < 4096; ++i) upper.insert(ResponseKeyHash(fmt::format("msg_{}\x1freq_{}", i, i)) >> 40);
  EXPECT_GT(upper.size(), 4000u);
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
    Usage u;
    u.InputTokens = 4;
    built[1].S.Usage += u;
    AddResponse(built[1].Responses, built[1].ResponseKeys, std::string(id) + "\x1fr", u);
  }
  CountResponsesOnce(built);
  EXPECT_EQ(built[0].S.Usage.InputTokens, 12);
  EXPECT_EQ(built[1].S.Usage.InputTokens, 4);  // m2 counted in the earlier file
}

BuiltSummary heldKeys(const std::string& path, const std::string& started,
                      const std::vector<std::string>& ids) {
  BuiltSummary b;
  b.Path = path;
  b.S.StartedAt = started;
  FileResponses read(&b.Responses, &b.ResponseKeys);
  for (const std::string& id : ids) {
    Message m = response(id, "r", 3);
    read.Fold(m);
    b.S.Usage += m.Usage;
  }
  return b;
}

// The files read on the pool note their keys: a file is left out of the
// merge only when no other holds any of its keys. Two keys that differ
// under the same hash bring both files in, and the merge, which compares
// whole keys, still counts each.
TEST(ListingKeys, OnlyFilesThatShareAKeyGoToTheMerge) {
  std::vector<BuiltSummary> built;
  built.push_back(heldKeys("/t/0.jsonl", "2026-01-02T00:00:00Z", {"a", "b"}));
  built.push_back(heldKeys("/t/1.jsonl", "2026-01-01T00:00:00Z", {"c"}));
  built.push_back(heldKeys("/t/2.jsonl", "2026-01-01T00:00:00Z", {"b", "d"}));  // earlier: b is its
  built.push_back(heldKeys("/t/3.jsonl", "2026-01-03T00:00:00Z", {"e", "d"}));  // d again
  // A key of its own under the hash of another file's key.
  built.push_back(heldKeys("/t/4.jsonl", "2026-01-04T00:00:00Z", {"f"}));
  built[4].Responses[0].Hash = ResponseKeyHash("c\x1fr");
  // A file made by hand: its hashes are taken from its keys.
  BuiltSummary byHand;
  byHand.Path = "/t/5.jsonl";
  byHand.S.StartedAt = "2026-01-05T00:00:00Z";
  Usage u;
  u.InputTokens = 3;
  AddResponse(byHand.Responses, byHand.ResponseKeys, "g\x1fr", u);
  AddResponse(byHand.Responses, byHand.ResponseKeys, "a\x1fr", u);
  byHand.S.Usage.InputTokens = 6;
  built.push_back(std::move(byHand));

  ListingKeys keys(1 << 20, built.size());
  parallel::ForEach(built.size(), built.size(), [&](size_t i) { keys.Note(i, built[i]); });
  const std::vector<bool> alone = keys.Alone();
  EXPECT_EQ(alone, (std::vector<bool>{false, false, false, false, false, false}));
  for (size_t i = 0; i < built.size(); ++i) built[i].KeysAlone = alone[i];
  CountResponsesOnce(built);
  std::vector<int64_t> got;
  for (const BuiltSummary& b : built) got.push_back(b.S.Usage.InputTokens);
  EXPECT_EQ(got, (std::vector<int64_t>{3, 3, 6, 3, 3, 3}));

  // Without the made-up hash, the files of c and f hold keys no other holds.
  std::vector<BuiltSummary> apart;
  apart.push_back(heldKeys("/t/0.jsonl", "2026-01-02T00:00:00Z", {"a", "b"}));
  apart.push_back(heldKeys("/t/1.jsonl", "2026-01-01T00:00:00Z", {"c"}));
  apart.push_back(heldKeys("/t/2.jsonl", "2026-01-01T00:00:00Z", {"b", "d"}));
  apart.push_back(heldKeys("/t/3.jsonl", "2026-01-04T00:00:00Z", {"f"}));
  ListingKeys again(1 << 20, apart.size());
  for (size_t i = 0; i < apart.size(); ++i) again.Note(i, apart[i]);
  EXPECT_EQ(again.Alone(), (std::vector<bool>{false, true, false, true}));
}

// Far more keys than the table was made for: every file goes to the merge.
TEST(ListingKeys, ATableRunFullGivesEveryFileToTheMerge) {
  std::vector<std::string> many;
  for (int k = 0; k < 5000; ++k) many.push_back(fmt::format("m{}", k));
  std::vector<BuiltSummary> built;
  built.push_back(heldKeys("/t/0.jsonl", "2026-01-01T00:00:00Z", many));
  built.push_back(heldKeys("/t/1.jsonl", "2026-01-02T00:00:00Z", {"x"}));
  ListingKeys keys(0, built.size());
  for (size_t i = 0; i < built.size(); ++i) keys.Note(i, built[i]);
  EXPECT_EQ(keys.Alone(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace zv::sessions
