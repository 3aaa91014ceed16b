// Profile edits without touching the value, and the metadata search.
#include <algorithm>
#include <set>

#include "base/strutil/strutil.h"
#include "base/strutil/unicodecase.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/valuecheck.h"

namespace zv::secrets {

namespace {

// Splits at runs of Unicode white space.
std::vector<std::string> Words(std::string_view s) {
  // DecodeRune and IsSpace work on code points, so a multi-byte space ends a word just as an ASCII
  // one does. Runs of spaces and spaces at either end add no empty words, because a word is pushed
  // only when it has bytes.
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    if (n > 0 && strutil::IsSpace(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
      continue;
    }
    // A position that decodes to nothing is taken as one raw byte, which keeps the loop moving
    // forward and the byte in the word.
    size_t take = n == 0 ? 1 : n;
    cur.append(s.substr(i, take));
    i += take;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Fold(std::string_view s) { return strutil::ToLowerUnicode(s); }
std::string TrimFold(std::string_view s) { return Fold(strutil::TrimSpace(s)); }

// `want` has to be folded already, since only the stored side is folded here. An absent field
// never matches.
bool TextEquals(const std::optional<ProfileField>& f, const std::string& want) {
  return f && Fold(f->text) == want;
}
bool ListHas(const std::optional<ProfileField>& f, const std::string& want) {
  if (!f) return false;
  return std::any_of(f->items.begin(), f->items.end(),
                     [&](const std::string& i) { return Fold(i) == want; });
}

// Expects a normalized query. Filters combine with AND: an empty one passes, and each tag asked
// for has to be among the profile's tags.
bool PassesFilters(const Profile& p, const SearchQuery& q) {
  using M = ProfileMember;
  if (!q.Environment.empty() && !TextEquals(p[M::kEnvironment], q.Environment)) return false;
  if (!q.Provider.empty() && !TextEquals(p[M::kProvider], q.Provider)) return false;
  if (!q.Account.empty() && !TextEquals(p[M::kAccount], q.Account)) return false;
  if (!q.Kind.empty() && !TextEquals(p[M::kKind], q.Kind)) return false;
  if (!q.Sensitivity.empty() && !TextEquals(p[M::kSensitivity], q.Sensitivity)) return false;
  if (!q.Project.empty() && !ListHas(p[M::kProjects], q.Project)) return false;
  for (const std::string& t : q.Tags)
    if (!ListHas(p[M::kTags], t)) return false;
  return true;
}

// The matched field names in the fixed order, or nothing when a word
// matched no searchable text.
std::optional<std::vector<std::string>> MatchWords(const Metadata& m,
                                                   const std::vector<std::string>& terms) {
  // Each term must turn up as a substring of some field, but different terms may match different
  // fields: "db" in the ref and "prod" in another text is a match on both. With no terms the loop
  // is skipped and the result is an empty list, not nullopt, so a query of filters alone still
  // finds entries.
  std::vector<TextField> texts;
  texts.push_back({"ref", m.Ref, true});
  for (TextField& f : ProfileTextFields(m.Source, m.Profile))
    if (f.searchable) texts.push_back(std::move(f));
  for (TextField& f : texts) f.text = Fold(f.text);
  std::set<std::string> matched;
  for (const std::string& term : terms) {
    bool any = false;
    for (const TextField& f : texts)
      if (f.text.find(term) != std::string::npos) {
        matched.insert(f.name);
        any = true;
      }
    if (!any) return std::nullopt;
  }
  std::vector<std::string> out;
  // The set is sorted by name, so the output order has to come from kSearchFieldOrder. A matched
  // name that is not in that list is left out, though its entry still counts as found.
  for (const char* name : kSearchFieldOrder)
    if (matched.count(name)) out.emplace_back(name);
  return out;
}

}  // namespace

// Text is split into single words, while filters are only trimmed and folded and keep their inner
// spaces: Text {"Prod  DB"} becomes {"prod", "db"}, Environment " Prod " becomes "prod". Blank
// tags are dropped, as ListHas would otherwise look for an empty item.
SearchQuery SearchQuery::Normalized() const {
  SearchQuery n;
  for (const std::string& t : Text)
    for (std::string& w : Words(t)) n.Text.push_back(Fold(w));
  n.Project = TrimFold(Project);
  n.Environment = TrimFold(Environment);
  n.Provider = TrimFold(Provider);
  n.Account = TrimFold(Account);
  for (const std::string& t : Tags)
    if (std::string f = TrimFold(t); !f.empty()) n.Tags.push_back(std::move(f));
  n.Kind = TrimFold(Kind);
  n.Sensitivity = TrimFold(Sensitivity);
  return n;
}

// Tells the truth about blank input only after Normalized, since a raw "  " is not an empty
// string.
bool SearchQuery::Empty() const {
  return Text.empty() && Tags.empty() && Project.empty() && Environment.empty() &&
         Provider.empty() && Account.empty() && Kind.empty() && Sensitivity.empty();
}

Result<std::vector<SearchResult>> SearchEntries(const std::vector<Metadata>& entries,
                                                const SearchQuery& query) {
  SearchQuery q = query.Normalized();
  if (q.Empty()) return ErrSearchNeedsQuery();
  std::vector<SearchResult> out;
  for (const Metadata& m : entries) {
    if (!PassesFilters(m.Profile, q)) continue;
    auto fields = MatchWords(m, q.Text);
    if (!fields) continue;
    out.push_back({m, std::move(*fields)});
  }
  return out;
}

Result<std::vector<SearchResult>> Store::Search(const ctx::Context& ctx, const SearchQuery& query) {
  // Checked before Entries is called, so a blank query gets its error without loading anything.
  // SearchEntries normalizes the query itself.
  if (query.Normalized().Empty()) return ErrSearchNeedsQuery();
  ZV_ASSIGN_OR_RETURN(std::vector<Metadata> entries, Entries(ctx));
  return SearchEntries(entries, query);
}

Result<Metadata> Store::Annotate(const ctx::Context& ctx, const std::string& in,
                                 const std::string& by, const ProfilePatch& patch) {
  ZV_ASSIGN_OR_RETURN(std::string ref, ValidateRef(in));
  ZV_ASSIGN_OR_RETURN(ProfilePatch normalised, NormalizeProfilePatch(patch));
  Metadata out;
  Error err = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(IndexWriteState st, LoadIndexForWrite(index_path_));
    // Resolved again inside the lock, against the index just loaded, because Find looks the entry
    // up in that document.
    ref = StoredRefOf(st.doc, ref);
    IndexEntry* e = Find(st.doc, ref);
    if (!e || e->pending == "create") return Errorf("secrets: annotate: {}", ErrRefNotFound());
    // The patch is checked both as given and as normalized, so text that normalizing alters is
    // looked at in both forms.
    const std::vector<ProfilePatch> both = {patch, normalised};
    ZV_TRY_STATUS(CheckReleasedValues(manifests_dir_, both));
    ManifestKeyRef key = CurrentStoredValueKey(manifests_dir_);
    StoredValueRedactorResult red = StoredValueRedactor(st.doc, key);
    Error unchecked;
    if (!red.unchecked.empty()) unchecked = NewStoredValuesUncheckedError({red.unchecked, false});
    ZV_TRY_STATUS(CheckTextOmitsStoredValues(red.redactor, unchecked, Source{}, both));

    Profile next =
        ApplyPatch(normalised, e->profile, "local", by, std::chrono::system_clock::now());
    // A patch that leaves the profile equal draws no sequence number and commits nothing; the
    // caller gets the entry's current metadata.
    if (!next.Equal(e->profile)) {
      ZV_ASSIGN_OR_RETURN(int64_t seq, NextSeq(st));
      // The entry is looked up again after each call that is handed `st`, so no pointer into the
      // document is relied on across NextSeq or Commit.
      e = Find(st.doc, ref);
      e->profile = std::move(next);
      // The entry takes the new sequence number: a synced batch read before
      // this edit expects the old one and is refused instead of silently
      // overwriting the profile.
      e->seq = seq;
      ZV_TRY_STATUS(Commit(st));
      e = Find(st.doc, ref);
    }
    out = ToMetadata(*e);
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace zv::secrets
