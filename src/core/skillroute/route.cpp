/*
 * Answers a skill request by reading the catalog, folding its entries into one group per identity,
 * and then either resolving an explicit name or ranking descriptions against the intent.
 * Router::Route sets the order: request checks, catalog read, Group, warnings and roster, then
 * RouteExplicit or RouteIntent, which both work on the same read-only Grouping. Problems end up in
 * the result as an outcome with diagnostics, mostly through Fail. The text helpers turn
 * descriptions into short single lines, and the ToJSON overloads write the envelope. Between
 * requests the router holds nothing but its catalog pointer.
 */
#include "core/skillroute/route.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "core/skillroute/identity.h"
#include "core/skillroute/skilldoc.h"
#include "core/skillroute/terms.h"

namespace zv::skillroute {
namespace {

constexpr size_t kMaxMatchedInReason = 8;

// ---- JSON ----

json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(s);
  return json::Value(std::move(a));
}

json::Value Diagnostics(const std::vector<Diagnostic>& list) {
  json::Array a;
  for (const Diagnostic& d : list) a.push_back(ToJSON(d));
  return json::Value(std::move(a));
}

// An empty value leaves the key out altogether, so a reader of the JSON must treat a missing key
// as empty.
void AppendIf(json::Object* o, const char* key, const std::string& v) {
  if (!v.empty()) o->Append(key, v);
}

// ---- request checks ----

std::string CheckRequest(std::string_view intent, std::string_view explicitName,
                         std::string_view runtime, int limit) {
  // The returned text is the refusal message, and an empty string means the request is acceptable.
  // The intent's size and encoding are checked even when an explicit name will make the router
  // ignore it.
  if (strutil::TrimSpace(intent).empty() && strutil::TrimSpace(explicitName).empty()) {
    return "pass an intent or an explicit skill name";
  }
  if (intent.size() > kMaxIntentBytes || !strutil::ValidUTF8(intent)) {
    return fmt::format("intent must be valid UTF-8 of at most {} bytes", kMaxIntentBytes);
  }
  if (!runtime.empty() && !IsRuntimeID(runtime)) {
    return fmt::format("runtime {} is not a runtime id", strutil::Quote(runtime));
  }
  if (limit < 0 || limit > kMaxLimit) return fmt::format("limit must be between 0 and {}", kMaxLimit);
  return "";
}

// Clears the candidates so that an error outcome carries none, but keeps warnings and roster
// already stored in the result.
void Fail(RouteResult* r, std::string_view code, std::string message,
          std::vector<std::string> subjects = {}) {
  r->Outcome = std::string(kOutcomeError);
  r->Candidates.clear();
  r->Errors.push_back(Diagnostic{std::string(code), std::move(message), std::move(subjects)});
}

// ---- grouping ----

struct Grouped {
  std::string identity;
  // The first accepted entry in Group's sort order. Its exposure and description decide how the
  // skill is routed, unless an explicit name asks for a certain kit.
  Entry primary;
  bool installed = false;
  std::map<std::string, Entry> byKit;  // the first copy per kit
  // Lowered aliases of all accepted copies, not just the primary's, so a collision on a shadowed
  // copy's alias counts too.
  std::set<std::string> aliasKeys;
};

struct Grouping {
  std::vector<Grouped> skills;  // in precedence order of their primaries
  // Positions in skills rather than pointers, since the vector may move its elements while it
  // grows.
  std::map<std::string, size_t> byIdentity;
  // Alias key to the identities that claim it; two or more owners make a collision.
  std::map<std::string, std::set<std::string>> aliasOwners;
  std::vector<Diagnostic> warnings;
};

bool Installed(const Entry& e) { return e.Location == kLocationInstalled; }

std::string InvalidEntry(const Entry& e) {
  // The validators return a Status that tests true on refusal. The identity goes first because the
  // alias rule needs a valid one.
  if (ValidateIdentity(e.Identity)) return "skipped a skill whose identity is invalid";
  if (ValidateDirectoryAlias(e.Identity, e.Alias)) {
    return "skipped a skill whose alias is invalid or reserved for its identity";
  }
  if (!ExposureValid(e.Exposure)) return "skipped a skill with an unknown exposure";
  return "";
}

// Names an entry as "kit/alias", or by the one of them that is set; the identity stands in when
// both are empty.
std::string EntrySubject(const Entry& e) {
  std::vector<std::string> parts;
  if (!e.Kit.empty()) parts.push_back(e.Kit);
  if (!e.Alias.empty()) parts.push_back(e.Alias);
  return parts.empty() ? e.Identity : strutil::Join(parts, "/");
}

std::string RootName(const std::string& root) { return root.empty() ? "catalog" : root; }

Grouping Group(std::vector<Entry> entries, std::string_view runtime) {
  // Sets precedence: lower rank, then installed copies, then kit, alias and runtime as
  // tie-breakers. The loop below relies on this order, because the first entry of an identity
  // becomes its primary. Entries equal in all five keep the catalog's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    if (Installed(a) != Installed(b)) return Installed(a);
    if (a.Kit != b.Kit) return a.Kit < b.Kit;
    if (a.Alias != b.Alias) return a.Alias < b.Alias;
    return a.Runtime < b.Runtime;
  });
  Grouping g;
  for (Entry& e : entries) {
    // An entry without a runtime fits every request. Filtering comes before validation, so a bad
    // entry of another runtime causes no warning.
    if (!runtime.empty() && !e.Runtime.empty() && e.Runtime != runtime) continue;
    if (std::string why = InvalidEntry(e); !why.empty()) {
      g.warnings.push_back(Diagnostic{"catalog.entry_skipped", why, {EntrySubject(e)}});
      continue;
    }
    // The size before the push is the index the new group will get. For an identity seen before,
    // emplace changes nothing and returns the stored index.
    auto [it, fresh] = g.byIdentity.emplace(e.Identity, g.skills.size());
    if (fresh) {
      g.skills.push_back(Grouped{e.Identity, e, false, {}, {}});
    }
    Grouped& s = g.skills[it->second];
    // Warns when both root and exposure differ from the primary's; a copy that differs in just one
    // of them is shadowed without a warning.
    if (!fresh && e.Root != s.primary.Root && e.Exposure != s.primary.Exposure) {
      g.warnings.push_back(Diagnostic{
          "catalog.shadowed",
          "a higher-precedence copy with a different exposure shadows another copy; the "
          "higher-precedence copy is routed",
          {fmt::format("{}: {} {} over {} {}", e.Identity, RootName(s.primary.Root), s.primary.Exposure,
                       RootName(e.Root), e.Exposure)}});
    }
    if (Installed(e)) s.installed = true;
    // emplace keeps an existing value, so the copy with the highest precedence stays for its kit.
    s.byKit.emplace(e.Kit, e);
    std::string key = GroupKey(e.Alias);
    s.aliasKeys.insert(key);
    g.aliasOwners[key].insert(e.Identity);
  }
  // Runs after all entries are in, when the owner sets are complete. Several copies of one
  // identity under the same alias count as one owner.
  for (const auto& [key, owners] : g.aliasOwners) {
    if (owners.size() < 2) continue;
    g.warnings.push_back(Diagnostic{
        "skill.alias_collision",
        fmt::format("alias {} is claimed by several skills, so none of them is selected through it",
                    strutil::Quote(key)),
        {owners.begin(), owners.end()}});
  }
  return g;
}

// Folds diagnostics with the same code and message into one, in order of first appearance, with
// their subjects sorted and without duplicates. Two skipped-entry warnings with the same text and
// the subjects "b" and "a" become one listing "a", "b".
std::vector<Diagnostic> MergeDiagnostics(const std::vector<Diagnostic>& in) {
  std::vector<Diagnostic> out;
  std::vector<std::set<std::string>> subjects;
  for (const Diagnostic& d : in) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Diagnostic& o) {
      return o.Code == d.Code && o.Message == d.Message;
    });
    // Taken before the push_back, which may invalidate the iterator. When nothing matched, it
    // equals the old size and so is the index of the element about to be added.
    size_t at = static_cast<size_t>(it - out.begin());
    if (it == out.end()) {
      out.push_back(Diagnostic{d.Code, d.Message, {}});
      subjects.emplace_back();
    }
    subjects[at].insert(d.Subjects.begin(), d.Subjects.end());
  }
  for (size_t k = 0; k < out.size(); ++k) out[k].Subjects.assign(subjects[k].begin(), subjects[k].end());
  return out;
}

RouteRoster RosterSize(const Grouping& g) {
  RouteRoster r;
  // Counts groups, not catalog entries: three copies of one skill are one here, measured by the
  // primary.
  r.Entries = static_cast<long long>(g.skills.size());
  for (const Grouped& s : g.skills) {
    const Entry& p = s.primary;
    if (p.Exposure == kExposureAuto) ++r.Scored;
    r.Bytes += static_cast<long long>(s.identity.size() + p.Alias.size() + IntentLine(p.Description).size() +
                                      p.Exposure.size() + p.SideEffects.size());
  }
  // Estimates four bytes per token, rounded up: 10 bytes give 13 / 4 = 3, and 0 bytes give 0.
  r.EstimatedTokens = (r.Bytes + 3) / 4;
  return r;
}

// Descriptive fields come from the given copy, while the identity and the installed flag come from
// the group. A candidate can therefore be "installed" although its source is a copy in another
// location.
Candidate MakeCandidate(const Grouped& s, const Entry& copy, std::string confidence, long long score,
                        std::vector<std::string> reasons) {
  Candidate c;
  c.Identity = s.identity;
  c.Alias = copy.Alias;
  c.Intent = IntentLine(copy.Description);
  c.Exposure = copy.Exposure;
  c.Reasons = std::move(reasons);
  c.Confidence = std::move(confidence);
  c.Score = score;
  c.Permissions.SideEffectClass = copy.SideEffects;
  c.Source = CandidateSource{copy.Provider, copy.Origin, copy.Kit, copy.Runtime, copy.Location, copy.Root};
  c.CacheState = s.installed ? "installed" : "local-source";
  c.States.Installed = s.installed;
  c.States.AutoDiscoverable = copy.Exposure == kExposureAuto;
  // Any exposure except internal can be invoked by name, so a skill that is not auto-discoverable
  // may still be explicitly invocable.
  c.States.ExplicitInvocable = copy.Exposure != kExposureInternal;
  c.States.Internal = copy.Exposure == kExposureInternal;
  return c;
}

// ---- explicit names ----

struct Resolved {
  // False means the name is malformed. A well-formed name that matches nothing leaves this true
  // and identities empty, which RouteExplicit reports differently.
  bool valid = true;
  std::vector<std::string> identities;
  std::string kit;
  bool hasKit = false;
};

Resolved ResolveName(std::string_view typed, const Grouping& g) {
  Resolved out;
  // A leading "@" asks for a full identity, matched exactly; alias matching further down ignores
  // ASCII letter case.
  if (!typed.empty() && typed[0] == '@') {
    if (ValidateIdentity(typed)) {
      out.valid = false;
    } else if (g.byIdentity.count(std::string(typed)) > 0) {
      out.identities.emplace_back(typed);
    }
    return out;
  }
  std::string name(typed);
  // Drops the slash of a plain slash command, so "/notes" becomes "notes". "/x:y" keeps its slash,
  // and "/a/b" keeps it too and then fails the shape check.
  if (!name.empty() && name[0] == '/' && name.find_first_of("/:", 1) == std::string::npos) {
    name.erase(0, 1);
  }
  if (ValidateAliasShape(name)) {
    out.valid = false;
    return out;
  }
  std::string alias;
  // The shape check has refused empty names, so reading name[0] is in range. A slash still in
  // front here belongs to the "/x:y" form.
  if (name[0] == '/') {
    alias = name.substr(1);
  } else {
    std::vector<std::string> parts = strutil::Split(name, "/");
    // "kit/alias" is the deepest form understood. More parts answer as not found, not as invalid.
    if (parts.size() > 2) return out;
    if (parts.size() == 2) {
      out.kit = parts[0];
      out.hasKit = true;
      alias = parts[1];
    } else {
      alias = name;
    }
  }
  // Strips leading dollar signs, so "$notes" looks up "notes". An alias made of nothing else
  // becomes empty.
  alias.erase(0, alias.find_first_not_of('$') == std::string::npos ? alias.size()
                                                                     : alias.find_first_not_of('$'));
  size_t colon = alias.find(':');
  // Turns the namespaced form into the folder form: "zv:notes" and "ZV:notes" both become
  // "zv-notes". With a second colon, as in "zv:a:b", the alias stays as typed.
  if (colon != std::string::npos && GroupKey(alias.substr(0, colon)) == "zv" &&
      alias.find(':', colon + 1) == std::string::npos) {
    alias = "zv-" + alias.substr(colon + 1);
  }
  auto it = g.aliasOwners.find(GroupKey(alias));
  if (it != g.aliasOwners.end()) out.identities.assign(it->second.begin(), it->second.end());
  return out;
}

void RouteExplicit(RouteResult* r, std::string_view typed, const Grouping& g) {
  Resolved res = ResolveName(typed, g);
  if (!res.valid) {
    return Fail(r, "identity.invalid",
                fmt::format("{} is not a valid skill identity or alias", strutil::Quote(typed)));
  }
  // Narrows by kit before the collision check, so typing the kit can settle an alias that several
  // skills claim. The kit is compared exactly, with letter case. The at() call finds its key
  // because Group records each alias owner in byIdentity as well.
  if (res.hasKit) {
    std::erase_if(res.identities, [&](const std::string& id) {
      return g.skills[g.byIdentity.at(id)].byKit.count(res.kit) == 0;
    });
  }
  if (res.identities.empty()) {
    r->Outcome = std::string(kOutcomeNone);
    r->Errors.push_back(Diagnostic{"route.not_found", "no local skill answers to this name", {std::string(typed)}});
    return;
  }
  if (res.identities.size() > 1) {
    return Fail(r, "skill.alias_collision",
                fmt::format("alias {} is claimed by {} different skills; refusing to pick one",
                            strutil::Quote(typed), res.identities.size()),
                res.identities);
  }
  const Grouped& s = g.skills[g.byIdentity.at(res.identities[0])];
  // The filter above left only skills that have this kit, so byKit.at() cannot throw. The exposure
  // tested next is that of this copy, which may differ from the primary's.
  const Entry& copy = res.hasKit ? s.byKit.at(res.kit) : s.primary;
  if (copy.Exposure == kExposureInternal) {
    r->Outcome = std::string(kOutcomeNone);
    r->Errors.push_back(Diagnostic{"route.not_invocable",
                                   "this skill is internal to other skills and cannot be invoked directly",
                                   {s.identity}});
    return;
  }
  r->Outcome = std::string(kOutcomeSelected);
  r->Candidates.push_back(MakeCandidate(
      s, copy, "exact", 0,
      {fmt::format("explicit name {} resolves to {}", strutil::Quote(typed), s.identity)}));
}

// ---- intents ----

bool WithinClarify(long long score, long long leading) { return score * 100 >= kClarifyPercent * leading; }

void RouteIntent(RouteResult* r, std::string_view intent, int limit, const Grouping& g) {
  std::vector<IndexInput> inputs;
  // Points into g.skills, which does not change while this function runs.
  std::map<std::string, const Grouped*> scored;
  for (const Grouped& s : g.skills) {
    // The primary alone decides: a skill whose primary is not auto stays out of the ranking even
    // when a lower copy is auto.
    if (s.primary.Exposure != kExposureAuto) continue;
    inputs.push_back(IndexInput{s.identity, s.primary.Description, s.primary.WhenToUse});
    scored[s.identity] = &s;
  }
  const std::vector<ScoredDocument> ranked = LexicalIndex(inputs).Rank(intent);
  std::vector<long long> scores;
  for (const ScoredDocument& d : ranked) scores.push_back(d.Score);
  const IntentSelection sel = SelectIntent(scores, limit);
  r->Outcome = sel.outcome;
  // No skill reached the threshold. The outcome is already "NONE", and unlike a failed explicit
  // name this adds no error.
  if (sel.count == 0) return;
  const bool clarify = sel.outcome == kOutcomeClarify;
  std::vector<const ScoredDocument*> answer;
  for (size_t k = 0; k < sel.count; ++k) answer.push_back(&ranked[k]);
  std::vector<Candidate> candidates;
  for (const ScoredDocument* d : answer) {
    const Grouped& s = *scored.at(d->Identity);
    // One contested alias on any listed skill fails the whole request, even when that skill would
    // be the single selection. Skills that were ranked but not listed are not checked.
    for (const std::string& key : s.aliasKeys) {
      const std::set<std::string>& owners = g.aliasOwners.at(key);
      if (owners.size() < 2) continue;
      return Fail(r, "skill.alias_collision",
                  fmt::format("alias {} is claimed by {} different skills; refusing to pick one",
                              strutil::Quote(key), owners.size()),
                  {owners.begin(), owners.end()});
    }
    std::vector<std::string> reasons{
        fmt::format("score {} (selection threshold {})", d->Score, kSelectionThreshold)};
    if (!d->Matched.empty()) {
      // The min keeps the end iterator inside Matched when there are fewer terms than the cap.
      std::vector<std::string> first(d->Matched.begin(),
                                     d->Matched.begin() + std::min(d->Matched.size(), kMaxMatchedInReason));
      reasons.push_back("matched terms: " + strutil::Join(first, ", "));
    }
    if (clarify) reasons.push_back(fmt::format("within {}% of the leading score", kClarifyPercent));
    candidates.push_back(MakeCandidate(s, s.primary, ConfidenceFor(d->Score), d->Score, std::move(reasons)));
  }
  r->Candidates = std::move(candidates);
}

// Direction marks, embeddings, overrides and isolates. They are invisible and can make text
// display in another order than it is stored.
bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// ---- public helpers ----

std::string ConfidenceFor(long long score) {
  // "low" does occur in answers: with a leading score of 900, a runner-up at 810 is within 90% and
  // is listed, though it is below the threshold itself.
  if (score >= 2 * kSelectionThreshold) return "high";
  if (score >= kSelectionThreshold) return "medium";
  return "low";
}

// Needs scores in descending order, since the first is taken as the leading one and the count
// stops at the first score out of range.
IntentSelection SelectIntent(const std::vector<long long>& ranked, int limit) {
  if (ranked.empty() || ranked[0] < kSelectionThreshold) return {std::string(kOutcomeNone), 0};
  const long long leading = ranked[0];
  // The runner-up decides between the outcomes. After 1000, a score of 900 gives 90000 >= 90000
  // and asks to clarify, while 899 gives 89900 and leaves the leader selected.
  if (ranked.size() == 1 || !WithinClarify(ranked[1], leading)) return {std::string(kOutcomeSelected), 1};
  // A clarify answer lists at least two skills, so a limit of 1 acts as 2 here.
  const size_t most = static_cast<size_t>(std::max(limit, 2));
  size_t count = 1;
  while (count < ranked.size() && count < most && WithinClarify(ranked[count], leading)) ++count;
  return {std::string(kOutcomeClarify), count};
}

// Group stores aliases under this key and ResolveName looks them up with it; both must use the
// same folding or names would stop matching.
std::string GroupKey(std::string_view alias) { return strutil::ToLower(alias); }

bool IsRuntimeID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    // A hyphen may not come first but may come last: "a-" passes and "-a" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (k > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &c);
    if (n == 0) {
      // Moving on by one byte also keeps the loop from stalling on undecodable input.
      out += s[i++];  // invalid bytes are left for the caller's UTF-8 rules
      continue;
    }
    // Layout characters keep the words they separate apart on one line.
    if (c == '\t' || c == '\n' || c == '\r')
      out += ' ';
    else if (!(c <= 0x1F || (c >= 0x7F && c <= 0x9F) || IsBidiControl(c)))
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {
// Tabs and line breaks as spaces, controls removed, white space collapsed
// and trimmed.
std::string CleanLine(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  // Controls go before the split, because removing one that stood between two spaces leaves a
  // double space for Fields and Join to collapse.
  return strutil::Join(strutil::Fields(StripControl(spaced)), " ");
}

// Steps back over UTF-8 continuation bytes so that a cut does not split a character. In "aé",
// three bytes long, a cut at 2 would fall inside "é" and moves to 1.
size_t BoundaryAtOrBefore(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}
}  // namespace

std::string IntentLine(std::string_view description) {
  std::string line = CleanLine(description);
  // A sentence ends at a period followed by a space, so "v1.2" is not cut but "e.g. this" becomes
  // "e.g.". The period is kept.
  size_t stop = line.find(". ");
  if (stop != std::string::npos) line.resize(stop + 1);
  if (line.size() > kIntentLineBytes) {
    // Leaves room for the three dots: at most 157 bytes of text, 160 in all.
    line.resize(BoundaryAtOrBefore(line, kIntentLineBytes - 3));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += "...";
  }
  return line;
}

std::string CleanField(std::string_view s, size_t maxBytes) {
  std::string line = CleanLine(s);
  if (line.size() > maxBytes) line.resize(BoundaryAtOrBefore(line, maxBytes));
  return line;
}

// ---- routing ----

RouteResult Router::Route(const ctx::Context& ctx, std::string_view intent, std::string_view explicitName,
                          std::string_view runtime, int limit) const {
  RouteResult r;
  r.Explicit = std::string(explicitName);
  if (std::string bad = CheckRequest(intent, explicitName, runtime, limit); !bad.empty()) {
    Fail(&r, "route.invalid_request", bad);
    return r;
  }
  // Runs after the range check, so from here on the limit is 1 to 3.
  if (limit == 0) limit = kMaxLimit;
  if (catalog_ == nullptr) {
    Fail(&r, "catalog.unavailable", "no skill catalog is configured");
    return r;
  }
  Result<CatalogAnswer> answer = catalog_->Entries(ctx);
  if (!answer.ok()) {
    Fail(&r, "catalog.unavailable", "read the local skill catalog: " + answer.error().Message());
    return r;
  }
  Grouping g = Group(std::move(answer->entries), runtime);
  // Only the entries were moved out of the answer, so its warnings are still intact. They go ahead
  // of the grouping's own.
  std::vector<Diagnostic> warnings = answer->warnings;
  warnings.insert(warnings.end(), g.warnings.begin(), g.warnings.end());
  // Warnings and roster are stored before routing, so they also appear in answers that fail later.
  r.Warnings = MergeDiagnostics(warnings);
  r.Roster = RosterSize(g);
  // A context that ended during the catalog read is reported as an unavailable catalog, and no
  // routing is done.
  if (Error err = ctx.Err()) {
    Fail(&r, "catalog.unavailable", err.Message());
    return r;
  }
  if (!explicitName.empty()) {
    RouteExplicit(&r, explicitName, g);
  } else {
    RouteIntent(&r, intent, limit, g);
  }
  return r;
}

Router New(std::shared_ptr<const Catalog> catalog) { return Router(std::move(catalog)); }

// ---- JSON ----

json::Value ToJSON(const Candidate& c) {
  json::Object o;
  o.Append("identity", c.Identity);
  AppendIf(&o, "digest", c.Digest);
  o.Append("alias", c.Alias);
  o.Append("intent", c.Intent);
  o.Append("exposure", c.Exposure);
  o.Append("reasons", Strings(c.Reasons));
  o.Append("confidence", c.Confidence);
  o.Append("score", c.Score);
  o.Append("permissions", json::Object{{"sideEffectClass", c.Permissions.SideEffectClass},
                                       {"executable", c.Permissions.Executable}});
  json::Object src;
  src.Append("provider", c.Source.Provider);
  AppendIf(&src, "origin", c.Source.Origin);
  AppendIf(&src, "kit", c.Source.Kit);
  AppendIf(&src, "runtime", c.Source.Runtime);
  src.Append("location", c.Source.Location);
  AppendIf(&src, "root", c.Source.Root);
  o.Append("source", json::Value(std::move(src)));
  o.Append("cacheState", c.CacheState);
  // "activated" is text, "unknown" unless someone sets it, while the other states are booleans.
  o.Append("states", json::Object{{"installed", c.States.Installed},
                                  {"autoDiscoverable", c.States.AutoDiscoverable},
                                  {"explicitInvocable", c.States.ExplicitInvocable},
                                  {"internal", c.States.Internal},
                                  {"activated", c.States.Activated},
                                  {"downloaded", c.States.Downloaded},
                                  {"executable", c.States.Executable}});
  return o;
}

json::Value ToJSON(const CloudCandidate& c) {
  json::Object o;
  AppendIf(&o, "identity", c.Identity);
  o.Append("slug", c.Slug);
  o.Append("name", c.Name);
  o.Append("intent", c.Intent);
  AppendIf(&o, "author", c.Author);
  AppendIf(&o, "category", c.Category);
  AppendIf(&o, "riskLabel", c.RiskLabel);
  o.Append("paid", c.Paid);
  o.Append("installable", c.Installable);
  o.Append("nextSteps", Strings(c.NextSteps));
  return o;
}

json::Value ToJSON(const CloudDiscovery& d) {
  json::Object o;
  o.Append("status", d.Status);
  o.Append("untrusted", d.Untrusted);
  o.Append("provider", d.Provider);
  AppendIf(&o, "host", d.Host);
  // Written even when empty, unlike the host above.
  o.Append("sentQuery", d.SentQuery);
  o.Append("redactions", Strings(d.Redactions));
  json::Array cands;
  for (const CloudCandidate& c : d.Candidates) cands.push_back(ToJSON(c));
  o.Append("candidates", json::Value(std::move(cands)));
  o.Append("notice", d.Notice);
  o.Append("errors", Diagnostics(d.Errors));
  return o;
}

json::Value ToJSON(const RouteResult& r) {
  json::Object o;
  o.Append("schema", r.Schema);
  o.Append("outcome", r.Outcome);
  AppendIf(&o, "explicit", r.Explicit);
  json::Array cands;
  for (const Candidate& c : r.Candidates) cands.push_back(ToJSON(c));
  o.Append("candidates", json::Value(std::move(cands)));
  o.Append("roster", json::Object{{"entries", r.Roster.Entries},
                                  {"scored", r.Roster.Scored},
                                  {"bytes", r.Roster.Bytes},
                                  {"estimatedTokens", r.Roster.EstimatedTokens}});
  o.Append("warnings", Diagnostics(r.Warnings));
  o.Append("errors", Diagnostics(r.Errors));
  // A missing "cloud" key means that no discovery record was attached, which differs from a record
  // with the status "skipped".
  if (r.Cloud) o.Append("cloud", ToJSON(*r.Cloud));
  return o;
}

}  // namespace zv::skillroute
