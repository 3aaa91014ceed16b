// Registry search: the public listing asked for suggestions. Nothing in the
// answer is trusted: identities are checked, texts cut to a bound.
#include <re2/re2.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/vendrasource/canonical.h"
#include "core/vendrasource/client.h"
#include "install/skilltree/identity.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeUntrusted;

constexpr int64_t kSearchBodyLimit = 1 << 20;
constexpr auto kSearchTimeout = std::chrono::seconds(10);

// Lower-case ASCII letters and digits in words parted by single spaces: "pdf tools" passes, while
// an empty query, "PDF" or a double space fails.
bool ValidQuery(std::string_view q) {
  static const RE2 re("^[a-z0-9]+(?: [a-z0-9]+)*$");
  return q.size() <= kMaxSearchQuery && RE2::FullMatch(re2::StringPiece(q.data(), q.size()), re);
}

std::string member(const json::Value& result, std::string_view name) {
  return BoundedText(result.GetString(std::string(name)), kMaxSearchText);
}

// Both checks return a true Status on error, and either one turns the identity into an empty
// string.
std::string VendraIdentity(const std::string& identity) {
  if (skilltree::ValidateIdentity(identity) || skilltree::CheckPublisher(identity, "vendra")) return {};
  return identity;
}

// A result that is not an object gives a blank hit, and a refused identity leaves that field
// empty; neither drops the hit, so callers must test Identity before using it.
SearchHit HitOf(const json::Value& result) {
  SearchHit h;
  if (!result.is_object()) return h;
  h.Identity = VendraIdentity(result.GetString("identity"));
  h.Slug = member(result, "slug");
  h.Name = member(result, "name");
  h.Description = member(result, "description");
  h.Author = member(result, "author");
  h.Category = member(result, "category");
  h.RiskLabel = member(result, "risk_label");
  const json::Value* paid = result.Get("is_paid");
  h.Paid = paid != nullptr && paid->is_bool() && paid->as_bool();
  return h;
}

}  // namespace

// Returns at most n bytes and does not leave half a character at the cut. With n = 4, "abcé" has
// five bytes and the cut keeps the first byte of "é", which the loop drops if it does not decode.
// Text within the bound is returned unchanged.
std::string BoundedText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  text = text.substr(0, n);
  std::string out;
  while (!text.empty()) {
    char32_t cp = 0;
    size_t len = strutil::DecodeRune(text, &cp);
    if (len == 0) {
      // Skipping one byte keeps the loop moving when nothing decodes.
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// Refuses a bad query or limit before any request is built, then maps the listing to hits in the
// order served. The request sets no token.
Result<std::vector<SearchHit>> Client::Search(const ctx::Context& ctx, std::string_view query, int limit) {
  if (!ValidQuery(query))
    return skillsource::Errorf(kCodeUntrusted, "the search query must be lowercase keywords of at most {} bytes",
                               kMaxSearchQuery);
  if (limit < 1 || limit > kMaxSearchLimit)
    return skillsource::Errorf(kCodeUntrusted, "the search limit must be between 1 and {}", kMaxSearchLimit);
  request req;
  req.path = "/api/search?limit=" + std::to_string(limit) + "&q=" + Escape(query, true);
  req.limit = kSearchBodyLimit;
  req.attempts = 1;
  req.optional = true;
  // Search waits ten seconds at most, or less when the client's own timeout is shorter.
  req.timeout = std::min<std::chrono::nanoseconds>(timeout_, kSearchTimeout);
  ZV_ASSIGN_OR_RETURN(response r, DoRequest(ctx, req));
  Result<json::Value> doc = ParseJSON(r.body);
  const json::Value* results = doc.ok() && doc->is_object() ? doc->Get("results") : nullptr;
  if (results == nullptr || !results->is_array())
    return skillsource::Errorf(kCodeUntrusted, "the search answer is not a listing document");
  std::vector<SearchHit> hits;
  for (const json::Value& result : results->as_array()) {
    // The registry may send more than was asked for; the limit is enforced here too, and blank
    // hits count towards it.
    if (static_cast<int>(hits.size()) == limit) break;
    hits.push_back(HitOf(result));
  }
  return hits;
}

}  // namespace zv::vendrasource
