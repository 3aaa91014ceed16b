/*
 * Turns a request, a manifest and an optional reviewed context into one sorted set of facts, and
 * cuts that set into batches for decision requests. Parsing a context ends by building the facts
 * and dropping them, so the limit, staleness and history checks live in SemanticFacts for both
 * uses. The same JSON encoding of facts feeds the digest and the batch body. Batch positions count
 * in the order SemanticFacts sorted, so a caller must keep that order between batches.
 */
#include "core/testimpact/semanticinput.h"

#include <algorithm>
#include <utility>

#include "core/testimpact/strict.h"

namespace zv::testimpact {

namespace {

namespace sd = semanticdecision;
using SR = sd::StrictReader;

constexpr size_t kChangedPathsMax = 4096;
constexpr size_t kGroupsMax = 1024;
constexpr size_t kHistoryMax = 1024;
constexpr size_t kSummaryMax = 2048;
constexpr size_t kTestNamesMax = 1024;
constexpr size_t kTextMax = 2048;

// Fields are filled one by one, so an error can leave h partly read; ReadContext passes a local
// and drops it in that case.
Error ReadHistory(const json::Value& v, const std::string& path, SemanticHistory* h) {
  return SR::Object(
      v, path,
      {{"test_names", [h](const json::Value& x, const std::string& p) { return SR::StringList(x, p, &h->TestNames); }},
       {"co_changes", [h](const json::Value& x, const std::string& p) { return SR::Int(x, p, &h->CoChanges); }},
       {"failures", [h](const json::Value& x, const std::string& p) { return SR::Int(x, p, &h->Failures); }}});
}

Error ReadContext(const json::Value& v, const std::string& path, SemanticContext* c) {
  return SR::Object(
      v, path,
      {{"fingerprint", [c](const json::Value& x, const std::string& p) { return SR::String(x, p, &c->Fingerprint); }},
       {"summary", [c](const json::Value& x, const std::string& p) { return SR::String(x, p, &c->Summary); }},
       {"groups", [c](const json::Value& x, const std::string& p) -> Error {
          // A null counts as no history and leaves Groups as it was.
          if (x.is_null()) return {};
          if (!x.is_object()) return SR::TypeError(p, "object", x);
          for (const json::Member& m : x.as_object()) {
            SemanticHistory h;
            // The group id joins the path, so the nested reader works with the place of this group
            // and not just that of the map.
            if (Error e = ReadHistory(m.second, SR::Join(p, m.first), &h)) return e;
            c->Groups[m.first] = std::move(h);
          }
          return {};
        }}});
}

// Lengths are in bytes, and a text of exactly 2048 still passes.
bool AnyTooLong(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& s) { return s.size() > kTextMax; });
}

json::Value Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

Error ReadSemanticContext(const json::Value& v, const std::string& path, SemanticContext* c) {
  return ReadContext(v, path, c);
}

json::Value SemanticContextJSON(const SemanticContext& c) {
  // The fingerprint is written even when empty. Other members are left out at their default, which
  // is also what a fresh SemanticContext holds, so reading the output back gives the same values.
  json::Object v{{"fingerprint", c.Fingerprint}};
  if (!c.Summary.empty()) v.Append("summary", c.Summary);
  if (!c.Groups.empty()) {
    json::Object groups;
    for (const auto& [id, h] : c.Groups) {
      // A group whose history is all defaults still gets an empty object, which keeps its id in
      // the output.
      json::Object entry;
      if (!h.TestNames.empty()) entry.Append("test_names", Strings(h.TestNames));
      if (h.CoChanges != 0) entry.Append("co_changes", static_cast<long long>(h.CoChanges));
      if (h.Failures != 0) entry.Append("failures", static_cast<long long>(h.Failures));
      groups.Append(id, std::move(entry));
    }
    v.Append("groups", std::move(groups));
  }
  return v;
}

Result<SemanticContext> ParseSemanticContext(std::string_view data, const Request& request,
                                             const Manifest& manifest) {
  const Error invalid = Error::New("invalid semantic context");
  // The size is tested before decoding, so an oversized document is never parsed.
  if (data.size() > kSemanticContextMax) return invalid;
  Result<json::Value> doc = sd::DecodeStrict(data);
  if (!doc.ok()) return invalid;
  SemanticContext c;
  if (ReadContext(*doc, "", &c)) return invalid;
  // The facts are built only to check the context against this request.
  Result<sd::TestImpactFacts> facts = SemanticFacts(c, request, manifest);
  // This error is passed on as it is, so a stale context can be told from an unreadable one.
  if (!facts.ok()) return facts.error();
  return c;
}

Result<sd::TestImpactFacts> SemanticFacts(const SemanticContext& context, const Request& request,
                                          const Manifest& manifest) {
  const Error exceeds = Error::New("semantic facts exceed limits");
  std::vector<std::string> changed = ChangedPaths(request);
  // A manifest without a group list counts as zero groups.
  const size_t group_count = manifest.Groups ? manifest.Groups->size() : 0;
  if (changed.size() > kChangedPathsMax || group_count > kGroupsMax) return exceeds;
  if (context.Groups.size() > kHistoryMax || context.Summary.size() > kSummaryMax) return exceeds;
  // A wholly empty context is exempt, as it carries nothing that could be stale. One with just a
  // summary is not: its empty fingerprint must still equal the request's.
  if (!context.Empty() && context.Fingerprint != request.Fingerprint) {
    return Error::New("semantic context is stale");
  }
  for (const auto& [id, h] : context.Groups) {
    // An unknown id must be refused here, because the loop below walks the manifest's groups and
    // would drop such history without a word.
    if (!FindGroup(manifest, id) || h.CoChanges < 0 || h.Failures < 0 || h.TestNames.size() > kTestNamesMax) {
      return Error::New("invalid semantic history");
    }
  }
  sd::TestImpactFacts facts;
  // The check has to come before the move on the next line. The summary needs none, since its size
  // was already held to 2048 bytes above.
  if (AnyTooLong(changed)) return Error::New("semantic text exceeds limit");
  facts.ChangedPaths = std::move(changed);
  facts.Summary = context.Summary;
  if (manifest.Groups) {
    for (const Group& g : *manifest.Groups) {
      sd::TestGroupFacts f;
      f.ID = g.ID;
      // An absent ownership list becomes an empty one, so the facts do not tell the two apart.
      if (g.OwnedPaths) f.OwnedPaths = *g.OwnedPaths;
      f.Dependencies = g.DependsOn;
      f.Mandatory = g.Mandatory;
      f.Critical = g.Critical;
      f.Class = g.ExecutionClass;
      auto it = context.Groups.find(g.ID);
      if (it != context.Groups.end()) {
        f.TestNames = it->second.TestNames;
        f.CoChanges = it->second.CoChanges;
        f.Failures = it->second.Failures;
      }
      if (AnyTooLong(f.OwnedPaths) || AnyTooLong(f.Dependencies) || AnyTooLong(f.TestNames)) {
        return Error::New("semantic text exceeds limit");
      }
      facts.Groups.push_back(std::move(f));
    }
  }
  // Sorting by id removes the manifest's own order from the facts; without it, reordering groups
  // would change the digest and the contents of each batch.
  std::sort(facts.Groups.begin(), facts.Groups.end(),
            [](const sd::TestGroupFacts& a, const sd::TestGroupFacts& b) { return a.ID < b.ID; });
  return facts;
}

std::string SemanticFactsDigest(const sd::TestImpactFacts& facts) {
  return Digest(json::Compact(sd::TestImpactFactsJSON(facts)));
}

Result<sd::Request> SemanticBatchRequest(const sd::TestImpactFacts& facts, size_t from, size_t to) {
  sd::TestImpactFacts batch;
  batch.ChangedPaths = facts.ChangedPaths;
  batch.Summary = facts.Summary;
  // An end past the last group is cut back: with 5 groups, [4, 6) becomes [4, 5) and gives one
  // group. A start at or past the end gives a batch without groups, which still goes to the
  // profile builder.
  to = std::min(to, facts.Groups.size());
  for (size_t i = from; i < to; ++i) batch.Groups.push_back(facts.Groups[i]);
  return sd::BuildTestImpactProfile(json::Compact(sd::TestImpactFactsJSON(batch)));
}

}  // namespace zv::testimpact
