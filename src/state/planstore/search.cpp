// Ranked full-text search over plan titles and phase texts. Free text is
// turned into quoted phrases the full-text engine cannot misread (no
// operators, column filters or prefix stars), bounded in size, and run as
// one query that ranks, filters and snippets together.
#include <map>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "state/planstore/internal.h"

#include <utf8proc.h>

namespace zv::planstore {
namespace {

constexpr size_t kMaxQueryBytes = 256;
constexpr int kMaxTerms = 16;

// Decodes UTF-8, invalid bytes becoming U+FFFD.
std::vector<int32_t> Decode(const std::string& s) {
  std::vector<int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that starts no valid sequence is replaced by one U+FFFD and skipped alone, so
    // decoding picks up again at the next byte and the loop always moves forward.
    if (n <= 0) {
      out.push_back(0xFFFD);
      p += 1;
      left -= 1;
      continue;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

std::string Encode(int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Tab, line feed and carriage return are kept because they separate terms later. A dropped
// character leaves no gap: "a", U+0001, "b" becomes "ab".
bool IsControl(int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  return cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

bool IsSpace(int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' ||
      cp == 0x85 || cp == 0xA0)
    return true;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == 0x2028 || cp == 0x2029;
}

// A term made of punctuation alone would give the tokenizer nothing to match, so it needs at least
// one letter or decimal digit. U+FFFD stands for damaged input and does not count.
bool HasLetterOrDigit(const std::vector<int32_t>& term) {
  for (int32_t cp : term) {
    if (cp == 0xFFFD) continue;
    auto cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
        cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND)
      return true;
  }
  return false;
}

// Search passes \x02 as the opening mark of these three snippets, so finding it in one means that
// column matched.
std::vector<std::string> MatchedFields(const std::string& title, const std::string& task,
                                       const std::string& content) {
  std::vector<std::string> out;
  if (title.find('\x02') != std::string::npos) out.push_back("title");
  if (task.find('\x02') != std::string::npos) out.push_back("task_title");
  if (content.find('\x02') != std::string::npos) out.push_back("content");
  return out;
}

}  // namespace

std::optional<std::string> SanitizeFTSQuery(const std::string& text) {
  std::string cleaned;
  for (int32_t cp : Decode(text))
    if (!IsControl(cp)) cleaned += Encode(cp);
  if (cleaned.size() > kMaxQueryBytes) {
    // Example: a three-byte character at bytes 255 to 257 puts the cut at 256 on a continuation
    // byte. The loop steps back to 255, a lead byte, and the whole character is dropped.
    size_t cut = kMaxQueryBytes;
    // Back off to the start of the character the cut fell inside.
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    cleaned.resize(cut);
  }
  std::vector<std::string> terms;
  std::vector<int32_t> piece;
  // Ends the current term. Trailing stars go first ("foo*" becomes "foo"), and terms past
  // kMaxTerms are dropped without an error. The piece is cleared even when rejected, so it cannot
  // leak into the next term.
  auto flush = [&] {
    while (!piece.empty() && piece.back() == '*') piece.pop_back();
    if (!piece.empty() && HasLetterOrDigit(piece) && static_cast<int>(terms.size()) < kMaxTerms) {
      std::string t = "\"";
      // Inside a quoted phrase a quote is written twice: say"hi becomes "say""hi".
      for (int32_t cp : piece) t += cp == '"' ? std::string("\"\"") : Encode(cp);
      terms.push_back(t + "\"");
    }
    piece.clear();
  };
  for (int32_t cp : Decode(cleaned)) {
    if (IsSpace(cp)) flush();
    else piece.push_back(cp);
  }
  // The last term has no space after it to trigger the flush.
  flush();
  if (terms.empty()) return std::nullopt;
  // Phrases separated by a space are an implicit AND in FTS5, so a row must contain every term.
  return strutil::Join(terms, " ");
}

Result<std::vector<SearchResult>> Store::Search(const ctx::Context& ctx, const SearchOptions& req) {
  std::vector<SearchResult> out;
  auto query = SanitizeFTSQuery(req.Query);
  if (!query) return out;
  std::string cond = "plan_fts MATCH ?";
  // Arguments bind in the order the placeholders appear in the final SQL: three mark pairs in the
  // select list, then the MATCH text. The filters below append a condition and its argument
  // together, and the limit comes last.
  std::vector<sqlitedb::Arg> args{"\x02", "\x03", "\x02", "\x03", "\x02", "\x03", *query};
  if (!req.ProjectSlug.empty()) {
    cond += " AND plans.project_slug = ?";
    args.emplace_back(req.ProjectSlug);
  }
  // The repository URL takes precedence; the project path is used only when no URL is given.
  if (!req.RepoURL.empty()) {
    cond += " AND plans.repo_url = ?";
    args.emplace_back(req.RepoURL);
  } else if (!req.ProjectPath.empty()) {
    cond += " AND plans.project_path = ?";
    args.emplace_back(req.ProjectPath);
  }
  if (!req.Branch.empty()) {
    cond += " AND plans.branch = ?";
    args.emplace_back(req.Branch);
  }
  if (!req.Status.empty()) {
    cond += " AND plans.status = ?";
    args.emplace_back(req.Status);
  }
  if (req.IssueNumber) {
    cond += " AND plans.issue_number = ?";
    args.emplace_back(*req.IssueNumber);
  }
  if (!req.IncludeClosed) {
    cond += " AND plans.state != ?";
    args.emplace_back("closed");
  }
  if (!req.IncludeArchived) {
    cond += " AND plans.state != ?";
    args.emplace_back("archived");
  }
  args.emplace_back(static_cast<int64_t>(req.Limit < 1 ? 50 : req.Limit));
  // The bm25 weights follow the column order of plan_fts: none for the two ids, 10 for title, 8
  // for task_title, 1 for content. Better matches get lower values, hence ascending order. Column
  // -1 lets FTS5 choose the column for the visible snippet.
  const std::string sql = fmt::format(
      "SELECT plan_fts.plan_id, plan_fts.phase_n, bm25(plan_fts, 0, 0, 10.0, 8.0, 1.0) AS score, "
      "snippet(plan_fts, -1, '[', ']', '…', 12), snippet(plan_fts, 2, ?, ?, '', 64), "
      "snippet(plan_fts, 3, ?, ?, '', 64), snippet(plan_fts, 4, ?, ?, '', 64) "
      "FROM plan_fts JOIN plans ON plans.id = plan_fts.plan_id WHERE {} ORDER BY score ASC LIMIT ?",
      cond);
  struct Hit {
    std::string ID;
    std::optional<int64_t> Phase;
    double Score;
    std::string Snippet;
    std::vector<std::string> Fields;
  };
  // Hits are gathered first, so the search statement is out of scope before GetPlan runs its own
  // queries.
  std::vector<Hit> hits;
  {
    auto st = db_.Prepare(sql);
    if (!st.ok()) return Errorf("planstore: search: {}", st.error());
    if (Error e = st->BindAll(args)) return Errorf("planstore: search: {}", e);
    Error e = sqlitedb::ForEachRow(*st, [&](sqlitedb::Stmt& r) -> Error {
      // The sign is flipped so that callers see a higher score for a better match: -3.2 is
      // reported as 3.2.
      hits.push_back({r.Text(0), r.OptInt(1), -r.Real(2), r.Text(3),
                      MatchedFields(r.Text(4), r.Text(5), r.Text(6))});
      return {};
    });
    if (e) return Errorf("planstore: iterate search rows: {}", e);
  }
  // Several phases of one plan can match; the map loads that plan once, while the results keep
  // their ranked order.
  std::map<std::string, Plan> loaded;
  for (Hit& h : hits) {
    auto it = loaded.find(h.ID);
    if (it == loaded.end()) {
      auto p = GetPlan(ctx, h.ID);
      if (!p.ok()) return Errorf("planstore: load search plan {}: {}", strutil::Quote(h.ID), p.error());
      it = loaded.emplace(h.ID, std::move(*p)).first;
    }
    out.push_back({it->second, h.Phase, h.Score, std::move(h.Snippet), std::move(h.Fields)});
  }
  return out;
}

}  // namespace zv::planstore
