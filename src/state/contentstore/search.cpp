/*
 * Turns user text into a full-text query and pages through its hits over several project shards.
 * ParseQuery reduces the text to quoted words, and Search runs them against one project after
 * another through the manager's cached read-only connections. Hits keep the order of the projects
 * given and are ranked only within each project. A project that cannot be searched marks the page
 * as partial instead of failing the call.
 */
#include <utf8proc.h>

#include <charconv>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/contentstore/contentstore.h"
#include "state/contentstore/internal.h"

namespace zv::contentstore {

json::Value SearchHit::ToJSON() const {
  json::Object o;
  o.Set("projectId", ProjectID);
  o.Set("documentId", DocumentID);
  if (!Title.empty()) o.Set("title", Title);
  if (!Snippet.empty()) o.Set("snippet", Snippet);
  o.Set("rank", Rank);
  return json::Value(std::move(o));
}

// No hits are written as null, not as an empty array, so readers must accept both forms.
json::Value Page::ToJSON() const {
  json::Object o;
  if (Hits.empty()) {
    o.Set("hits", json::Value(nullptr));
  } else {
    json::Array a;
    for (const SearchHit& h : Hits) a.push_back(h.ToJSON());
    o.Set("hits", json::Value(std::move(a)));
  }
  if (!NextCursor.empty()) o.Set("nextCursor", NextCursor);
  if (Partial) o.Set("partial", true);
  return json::Value(std::move(o));
}

namespace {

// The query length is counted in code points after trimming, not in bytes. Projects beyond the
// eighth are not searched, and the page is marked partial.
constexpr size_t kMaxQueryRunes = 512;
constexpr size_t kMaxTokens = 32;
constexpr int kMaxLimit = 50;
constexpr size_t kMaxProjects = 8;

Error Rejected(std::string_view reason) {
  return Error::Wrapping(fmt::format("{}: {}", ErrQueryRejected().Message(), reason),
                         {ErrQueryRejected()});
}

// Combining marks are not included: "é" as one code point passes, but "e" followed by a separate
// accent is rejected by ParseQuery. Only decimal digits count as digits.
bool IsLetterOrDigit(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// The hits of one shard's query, best first.
constexpr const char kQuery[] =
    "SELECT d.document_id, d.title, snippet(content_fts, 2, '', '', '\u2026', 12), "
    "bm25(content_fts) FROM content_fts "
    "JOIN content_documents d ON d.document_id = content_fts.document_id "
    "WHERE content_fts MATCH ? ORDER BY bm25(content_fts) LIMIT ? OFFSET ?";
// Must keep the same join and MATCH as kQuery: Search subtracts this count from its skip, so the
// two have to agree on which rows are hits.
constexpr const char kCount[] =
    "SELECT COUNT(*) FROM content_fts "
    "JOIN content_documents d ON d.document_id = content_fts.document_id "
    "WHERE content_fts MATCH ?";

}  // namespace

// Splits on white space and accepts letters, digits, '-' and '_' only. The text foo-bar baz gives
// two tokens and the FTS string "foo-bar" "baz"; without the quotes FTS5 would not take the hyphen
// as part of a word.
Result<ParsedQuery> ParseQuery(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  if (t.empty()) return Rejected("empty");
  if (strutil::RuneCount(t) > kMaxQueryRunes) return Rejected("too long");
  ParsedQuery q;
  std::string token;
  auto flush = [&]() {
    if (!token.empty()) q.tokens.push_back(std::move(token));
    token.clear();
  };
  for (size_t i = 0; i < t.size();) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(t.substr(i), &cp);
    if (n == 0) return Rejected("unsupported character");
    if (std::u32string_view(U"\"()*:^").find(cp) != std::u32string_view::npos)
      return Rejected("unsupported syntax");
    if (strutil::IsSpace(cp)) {
      flush();
    } else if (IsLetterOrDigit(cp) || cp == U'-' || cp == U'_') {
      token.append(t.substr(i, n));
    } else {
      return Rejected("unsupported character");
    }
    i += n;
  }
  flush();
  if (q.tokens.empty()) return Rejected("empty");
  if (q.tokens.size() > kMaxTokens) return Rejected("too many tokens");
  // Each word is one quoted phrase: FTS5 sees no operator, column filter or
  // prefix the user could have written, only "all of these words".
  for (const std::string& tok : q.tokens) {
    if (!q.fts.empty()) q.fts += ' ';
    q.fts += '"';
    // Quotes were already refused above; dropping them again here means a later change to the
    // accepted characters cannot end a phrase early.
    for (char c : tok)
      if (c != '"') q.fts += c;
    q.fts += '"';
  }
  return q;
}

// The cursor is a decimal count of hits already returned. With limit 10, cursor "10" and projects
// of 7 and 20 hits, the first project is skipped whole, leaving 3 to skip; the second is read from
// offset 3 for 10 hits, and the next cursor is "20".
Result<Page> Manager::Search(const ctx::Context& ctx, const std::vector<std::string>& project_ids,
                             std::string_view text, int limit, std::string_view cursor) {
  if (project_ids.empty()) return Rejected("no projects");
  ZV_ASSIGN_OR_RETURN(ParsedQuery q, ParseQuery(text));
  int64_t offset = 0;
  if (!cursor.empty()) {
    auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), offset);
    if (ec != std::errc() || p == cursor.data() || offset < 0) return Rejected("bad cursor");
  }
  // An out-of-range limit becomes 50 rather than the nearest bound, so 0 also means 50.
  if (limit < 1 || limit > kMaxLimit) limit = kMaxLimit;
  Page page;
  page.Partial = project_ids.size() > kMaxProjects;
  // The cursor counts hits across the projects in order: each project's
  // hits before it are skipped by counting them, so a hit of the second
  // project is never returned on two pages.
  int64_t skip = offset;
  const size_t n = std::min(project_ids.size(), kMaxProjects);
  for (size_t i = 0; i < n && page.Hits.size() < static_cast<size_t>(limit); ++i) {
    const std::string& pid = project_ids[i];
    // Asked on every search, so a shard disabled or damaged since the last one is left out even if
    // its connection is still cached.
    auto [st, err] = GetStatus(ctx, pid);
    if (err || st.lifecycle != Lifecycle::kEnabled || st.health != Health::kReady) {
      page.Partial = true;
      continue;
    }
    auto db = OpenShardDB(pid, true);
    if (!db.ok() || detail::ApplyConnectionPragmas(**db)) {
      page.Partial = true;
      continue;
    }
    if (skip > 0) {
      auto count = (*db)->QueryInt(kCount, {q.fts});
      if (!count.ok()) {
        page.Partial = true;
        continue;
      }
      // Equal counts skip the project too: all its hits lie before the cursor, and the next
      // project starts at offset 0.
      if (*count <= skip) {
        skip -= *count;
        continue;
      }
    }
    const int64_t want = limit - static_cast<int64_t>(page.Hits.size());
    auto rows = (*db)->Query(kQuery, {q.fts, want, skip});
    if (!rows.ok()) {
      page.Partial = true;
      continue;
    }
    // Rows read before a failure stay on the page, which is then marked partial.
    Error read = sqlitedb::ForEachRow(*rows, [&](sqlitedb::Stmt& r) -> Error {
      page.Hits.push_back(SearchHit{pid, r.Text(0), r.Text(1), r.Text(2), r.Real(3)});
      return {};
    });
    if (read) page.Partial = true;
    // The offset was used up inside this project; the next one must start at its first hit.
    skip = 0;
  }
  if (page.Hits.size() == static_cast<size_t>(limit)) page.NextCursor = std::to_string(offset + limit);
  return page;
}

}  // namespace zv::contentstore
