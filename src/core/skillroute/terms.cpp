/*
 * Scores skills against an intent by the stemmed words they share, in integer arithmetic. The
 * LexicalIndex constructor turns each skill into term sets and derives a weight per term and an
 * average document length, which Rank combines with the terms of the intent. Both sides go through
 * Terms, so a change to the splitting, the stop words or the stemmer shifts index and query
 * together. Rank also consults the unfiltered Words, because "why" triggers a synonym rule but is
 * dropped by Terms.
 */
#include "core/skillroute/terms.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/strutil/unicodecase.h"

namespace zv::skillroute {
namespace {

// Must stay in byte order for the binary search in IsStopWord. The array size must match the
// number of entries: a larger one would leave empty views at the end and break the order.
constexpr std::array<std::string_view, 93> kStopWords = {
    "a",      "about", "after",  "all",   "also",    "am",    "an",     "and",   "any",
    "are",    "as",    "at",     "be",    "been",    "before", "but",   "by",    "can",
    "could",  "do",    "does",   "doing", "for",     "from",  "get",    "give",  "had",
    "has",    "have",  "how",    "i",     "if",      "in",    "into",   "is",    "it",
    "its",    "just",  "let",    "me",    "more",    "most",  "my",     "no",    "not",
    "of",     "on",    "one",    "or",    "our",     "out",   "over",   "please", "should",
    "so",     "some",  "such",   "than",  "that",    "the",   "their",  "them",  "then",
    "there",  "these", "they",   "this",  "those",   "to",    "too",    "up",    "us",
    "use",    "used",  "using",  "via",   "want",    "was",   "we",     "were",  "what",
    "when",   "where", "which",  "while", "who",     "why",   "will",   "with",  "without",
    "would",  "you",   "your"};

// A rule fires when the intent holds one of triggers and, unless required is empty, one of
// required. Both are compared with whole unstemmed words, so each form of a word needs its own
// entry.
struct SynonymRule {
  std::vector<std::string_view> triggers, expansions, required;
};

const std::vector<SynonymRule>& SynonymRules() {
  static const std::vector<SynonymRule> rules = {
      {{"why"}, {"diagnose"}, {}},
      {{"crash", "crashes", "crashed", "crashing"}, {"fail", "error"}, {}},
      {{"generic", "bland", "dated", "ugly", "modern", "freshen", "prettier"},
       {"design", "polish", "ui"},
       {"page", "pages", "screen", "screens", "form", "forms", "layout", "ui", "site", "website",
        "dashboard", "modal", "button", "buttons"}},
  };
  return rules;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Bytes of multi-byte UTF-8 characters fall outside these ranges and so cut a word.
bool IsTermChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The lower-cased text cut at every character other than a-z and 0-9.
std::vector<std::string> Words(std::string_view text) {
  const std::string lower = strutil::ToLowerUnicode(text);
  std::vector<std::string> out;
  std::string cur;
  for (char c : lower) {
    if (IsTermChar(c)) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::set<std::string> TermSet(std::string_view text) {
  std::vector<std::string> t = Terms(text);
  return {t.begin(), t.end()};
}

long long BitLength(long long v) {
  long long n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

bool IsStopWord(std::string_view word) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), word);
}

// At most one suffix comes off, and the first matching rule decides: "settings" becomes "setting",
// not "sett", and "policies" becomes "policy".
std::string Stem(std::string_view w) {
  if (w.size() > 5 && EndsWith(w, "ing")) return std::string(w.substr(0, w.size() - 3));
  // A word ending in "ies" is left alone when too short for the "ies" rule,
  // so "ties" stays "ties" rather than losing its "s".
  if (EndsWith(w, "ies")) {
    return w.size() > 4 ? std::string(w.substr(0, w.size() - 3)) + "y" : std::string(w);
  }
  if (w.size() > 4 && EndsWith(w, "ed")) return std::string(w.substr(0, w.size() - 2));
  if (w.size() > 3 && EndsWith(w, "s") && !EndsWith(w, "ss")) {
    return std::string(w.substr(0, w.size() - 1));
  }
  return std::string(w);
}

std::vector<std::string> Terms(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& w : Words(text)) {
    if (w.size() < 2 || IsStopWord(w)) continue;
    out.push_back(Stem(w));
  }
  return out;
}

LexicalIndex::LexicalIndex(const std::vector<IndexInput>& skills) {
  std::map<std::string, long long> df;
  long long total = 0;
  for (const IndexInput& s : skills) {
    Document d;
    d.identity = s.Identity;
    size_t slash = s.Identity.find('/');
    // The name is what follows the first slash; an identity without a slash gets no name terms.
    if (slash != std::string::npos) d.nameTerms = TermSet(std::string_view(s.Identity).substr(slash + 1));
    d.terms = TermSet(s.Description + " " + s.WhenToUse);
    d.terms.insert(d.nameTerms.begin(), d.nameTerms.end());
    for (const std::string& t : d.terms) ++df[t];
    total += static_cast<long long>(d.terms.size());
    docs_.push_back(std::move(d));
  }
  const long long n = static_cast<long long>(docs_.size());
  // Rarer terms weigh more: with 8 documents, a term found in one gets 100 * 4 = 400, and one
  // found in all 8 gets 100. The map yields its terms sorted, as the binary search in Weight
  // requires.
  for (const auto& [term, count] : df) weights_.emplace_back(term, 100 * BitLength(n / count));
  // Rounded up: 10 terms over 3 documents give 4.
  average_ = n == 0 ? 0 : (total + n - 1) / n;
}

long long LexicalIndex::Weight(const std::string& term) const {
  auto it = std::lower_bound(weights_.begin(), weights_.end(), term,
                             [](const auto& e, const std::string& t) { return e.first < t; });
  return it != weights_.end() && it->first == term ? it->second : 0;
}

std::vector<ScoredDocument> LexicalIndex::Rank(std::string_view intent) const {
  const std::set<std::string> query = TermSet(intent);
  const std::vector<std::string> words = Words(intent);
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  std::set<std::string> expansions;
  for (const SynonymRule& rule : SynonymRules()) {
    bool fired = std::any_of(rule.triggers.begin(), rule.triggers.end(), has) &&
                 (rule.required.empty() || std::any_of(rule.required.begin(), rule.required.end(), has));
    if (!fired) continue;
    for (std::string_view e : rule.expansions) {
      std::string t = Stem(e);
      // A term already in the query is left out so that it is not weighed twice.
      if (query.count(t) == 0) expansions.insert(t);
    }
  }
  std::vector<ScoredDocument> out;
  for (const Document& d : docs_) {
    ScoredDocument s;
    s.Identity = d.identity;
    long long raw = 0;
    std::set<std::string> matched;
    for (const std::string& t : query) {
      if (d.terms.count(t) > 0) {
        raw += Weight(t);
        matched.insert(t);
      }
      // Name terms are part of d.terms too, so a query term in the name counts double, while an
      // expansion counts once.
      if (d.nameTerms.count(t) > 0) raw += Weight(t);
    }
    for (const std::string& t : expansions) {
      if (d.terms.count(t) > 0) {
        raw += Weight(t);
        matched.insert(t);
      }
    }
    s.Matched.assign(matched.begin(), matched.end());
    const long long len = static_cast<long long>(d.terms.size());
    // Long documents are scaled down: raw 400 with average 10 and length 30 gives 400 * 20 / 40 =
    // 200, while length 10 keeps 400. The test on raw also avoids dividing by zero when no
    // document has terms.
    if (raw != 0) s.Score = raw * 2 * average_ / (len + average_);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const ScoredDocument& a, const ScoredDocument& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Identity < b.Identity;
  });
  return out;
}

}  // namespace zv::skillroute
