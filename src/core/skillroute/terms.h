// The lexical core of routing: text to comparable terms, and skills scored
// against an intent. Deterministic, in memory, and the same for the router
// and for the skill evolution engines that compare term sets.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zv::skillroute {

// The terms of text in text order, with repeats: lower-cased, split at
// every character other than a-z and 0-9, one-byte pieces and stop words
// dropped, the rest stemmed.
std::vector<std::string> Terms(std::string_view text);

// Whether word (lower-case) is one of the stop words.
bool IsStopWord(std::string_view word);

// The stemmer: "ing", "ies", "ed" and a final "s" off long enough words.
std::string Stem(std::string_view word);

struct ScoredDocument {
  std::string Identity;
  long long Score = 0;
  std::vector<std::string> Matched;  // sorted
};

// What the index scores for one skill.
struct IndexInput {
  std::string Identity;
  std::string Description;
  std::string WhenToUse;
};

class LexicalIndex {
 public:
  explicit LexicalIndex(const std::vector<IndexInput>& skills);
  // Every document scored against intent, best first, equal scores by
  // identity.
  std::vector<ScoredDocument> Rank(std::string_view intent) const;

  long long Weight(const std::string& term) const;
  long long AverageLength() const { return average_; }

 private:
  struct Document {
    std::string identity;
    std::set<std::string> nameTerms;
    std::set<std::string> terms;
  };
  std::vector<Document> docs_;
  std::vector<std::pair<std::string, long long>> weights_;  // sorted by term
  long long average_ = 0;
};

}  // namespace zv::skillroute
