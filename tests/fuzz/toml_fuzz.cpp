// The line editor of Codex config.toml. Whatever the text, the line model
// never fails and an edit gives a text that reads back as its target. For a
// text the reader accepts: no edit returns the very same bytes; and when the
// editor says it kept the text, every line with text it was not asked to
// change is still there, in order, and so is the byte-order mark (a new table adds lines, a changed one-line value
// replaces one line, a removed one takes its line and at most its emptied
// table's header).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_entry.h"
#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/codex_toml.h"

namespace hc = zv::harnessconfig;

namespace {

// The lines with text, without their line ending: the byte-order mark is
// checked on its own, a blank line may take the place of another, and a last
// line without one may gain the file's CRLF.
std::vector<std::string> Lines(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> out;
  for (std::string& line : zv::strutil::Split(std::string(text), "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r") != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

bool KeptMark(std::string_view before, std::string_view after) {
  return before.substr(0, 3) != "\xEF\xBB\xBF" || after.substr(0, 3) == "\xEF\xBB\xBF";
}

// How many lines of before are missing from after: those outside a longest
// common subsequence. A greedy in-order match would undercount what was kept
// when a changed line's old text reappears later (a key repeated in another
// table) and it jumps ahead to that copy.
size_t LinesLost(std::string_view before, std::string_view after) {
  std::vector<std::string> a = Lines(before), b = Lines(after);
  std::vector<size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t k = b.size(); k-- > 0;) {
      next[k] = a[i] == b[k] ? row[k + 1] + 1 : std::max(row[k], next[k + 1]);
    }
    std::swap(row, next);
  }
  return a.size() - row[0];
}

bool OneLineScalar(const hc::TOMLValue& v) {
  return v.AsInteger() != nullptr || v.AsBool() != nullptr || v.AsFloat() != nullptr;
}

// The parent table of path in doc, or nullptr when a step is not a table.
hc::TOMLTable* Parent(hc::TOMLTable& doc, const hc::TOMLKeyPath& path) {
  hc::TOMLTable* t = &doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = t->find(path[i]);
    if (it == t->end() || !it->second.IsTable()) return nullptr;
    t = it->second.AsTable();
  }
  return t;
}

}  // namespace

ZV_FUZZ_TARGET(toml) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = zv::strutil::Split(std::string(text), "\n");
  ZV_FUZZ_CHECK(hc::ClassifyCodexTOMLLines(lines).size() == lines.size());
  for (const std::string& line : lines) {
    (void)hc::CodexTOMLTrailingComment(line);
    (void)hc::CodexTOMLAssignmentKey(line);
  }

  auto decoded = hc::DecodeCodexTOMLWithKeys(text);
  if (!decoded.ok()) {
    // Even over a text it cannot read, an edit gives its target.
    hc::TOMLTable target;
    target.emplace("model", hc::TOMLValue("o3"));
    auto r = hc::EditCodexConfigText(text, target, {{{"model"}, hc::TOMLValue("o3")}});
    ZV_FUZZ_CHECK(r.ok());
    ZV_FUZZ_CHECK(hc::CodexTextSemanticallyEqual(r->text, target));
    return 0;
  }
  const hc::TOMLTable& doc = decoded->root;

  auto same = hc::EditCodexConfigText(text, doc, {});
  ZV_FUZZ_CHECK(same.ok());
  ZV_FUZZ_CHECK(same->preserved && same->text == text);

  // A new table.
  {
    hc::TOMLTable target = hc::CloneAnyMap(doc);
    if (target.find("zv_fuzz_new") == target.end()) {
      target["zv_fuzz_new"] = hc::TOMLTable{{"k", hc::TOMLValue("v")}};
      auto r = hc::EditCodexConfigText(text, target, {{{"zv_fuzz_new", "k"}, hc::TOMLValue("v")}});
      ZV_FUZZ_CHECK(r.ok());
      ZV_FUZZ_CHECK(hc::CodexTextSemanticallyEqual(r->text, target));
      if (r->preserved) ZV_FUZZ_CHECK(LinesLost(text, r->text) == 0 && KeptMark(text, r->text));
    }
  }

  // The first one-line value of the document: changed, then removed.
  for (const hc::TOMLKeyPath& path : decoded->keys) {
    const hc::TOMLValue* v = hc::LookupTOML(doc, path);
    if (v == nullptr || !OneLineScalar(*v)) continue;
    hc::TOMLTable changed = hc::CloneAnyMap(doc);
    hc::TOMLTable* parent = Parent(changed, path);
    if (parent == nullptr) continue;
    (*parent)[path.back()] = hc::TOMLValue(int64_t{424242});
    auto r = hc::EditCodexConfigText(text, changed, {{path, hc::TOMLValue(int64_t{424242})}});
    ZV_FUZZ_CHECK(r.ok());
    ZV_FUZZ_CHECK(hc::CodexTextSemanticallyEqual(r->text, changed));
    if (r->preserved) ZV_FUZZ_CHECK(LinesLost(text, r->text) <= 1 && KeptMark(text, r->text));

    hc::TOMLTable removed = hc::CloneAnyMap(doc);
    parent = Parent(removed, path);
    parent->erase(path.back());
    hc::CodexTextEdit rm;
    rm.Path = path;
    rm.Remove = true;
    auto g = hc::EditCodexConfigText(text, removed, {rm});
    ZV_FUZZ_CHECK(g.ok());
    ZV_FUZZ_CHECK(hc::CodexTextSemanticallyEqual(g->text, removed));
    if (g->preserved) ZV_FUZZ_CHECK(LinesLost(text, g->text) <= 2 && KeptMark(text, g->text));
    break;
  }
  return 0;
}
