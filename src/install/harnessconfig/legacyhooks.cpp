/*
 * Takes legacy hook entries out of a JSON hooks document and out of Codex config.toml text, and
 * searches decoded values for legacy markers. One set of templates prunes the decoded form of
 * either format, from events through entries down to nested "hooks" lists, and so yields the
 * expected document. The text is then edited separately, by byte ranges for JSON and by whole
 * lines for TOML, decoded again and compared with that expectation. A mismatch makes the JSON side
 * encode the document anew and the TOML side return an error. The pruning rules exist once for
 * decoded values and once for JSON spans, so a change to one has to be made in the other.
 */
#include "install/harnessconfig/legacyhooks.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::harnessconfig {

namespace {

// Kept in lower case because LegacyStringContainsMarker lower-cases the text before it searches; a
// capital letter here would never match.
constexpr std::string_view kMarkers[] = {"quillmere-torvik", "quillmere-velcana"};
// An entry may carry several of these at once; EntryIsLegacy weighs all that are present.
constexpr std::string_view kCommandKeys[] = {"command", "command_windows", "commandWindows"};

// CleanLegacyJSONHooksObject recognises this error with errors::Is to report trailing content;
// Surgical drops it and gives up the byte edit instead.
const Error& ErrHooksJSONLayout() {
  static const Error e =
      Error::Sentinel("legacy neutralize: hooks json layout cannot be edited surgically");
  return e;
}

// --- The two decoded forms, seen alike. ---

bool IsObj(const json::Value& v) { return v.is_object(); }
bool IsObj(const TOMLValue& v) { return v.IsTable(); }
const std::vector<json::Value>* Arr(const json::Value& v) {
  return v.is_array() ? &v.as_array() : nullptr;
}
const TOMLArray* Arr(const TOMLValue& v) { return v.AsArray(); }
const std::string* Str(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }
const std::string* Str(const TOMLValue& v) { return v.AsString(); }
const json::Value* Member(const json::Value& v, std::string_view k) {
  return v.is_object() ? v.as_object().Find(k) : nullptr;
}
const TOMLValue* Member(const TOMLValue& v, std::string_view k) {
  const TOMLTable* t = v.AsTable();
  if (t == nullptr) return nullptr;
  auto it = t->find(std::string(k));
  return it == t->end() ? nullptr : &it->second;
}
// Returns copies of the keys, so a caller can erase members while walking the list. The value must
// already be known to be an object.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, e] : v.as_object()) out.push_back(k);
  return out;
}
std::vector<std::string> Keys(const TOMLValue& v) {
  std::vector<std::string> out;
  for (const auto& [k, e] : *v.AsTable()) out.push_back(k);
  return out;
}
void SetMember(json::Value& v, const std::string& k, json::Value e) {
  v.as_object().Set(k, std::move(e));
}
void SetMember(TOMLValue& v, const std::string& k, TOMLValue e) {
  (*v.AsTable())[k] = std::move(e);
}
void EraseMember(json::Value& v, const std::string& k) { v.as_object().Erase(k); }
void EraseMember(TOMLValue& v, const std::string& k) { v.AsTable()->erase(k); }
json::Value MakeArray(std::vector<json::Value> a) { return json::Value(std::move(a)); }
TOMLValue MakeArray(TOMLArray a) { return TOMLValue(std::move(a)); }

// True when at least one command key is present and every one present is a legacy command. An
// entry with a legacy "command" but a foreign "command_windows" stays, as does one whose command
// is not a string.
template <typename V>
bool EntryIsLegacy(const V& entry, const LegacyHookScriptTest& is_qm) {
  bool any = false;
  for (std::string_view key : kCommandKeys) {
    const V* v = Member(entry, key);
    if (v == nullptr) continue;
    any = true;
    const std::string* s = Str(*v);
    if (s == nullptr || !LegacyHookCommandIsQuillmere(*s, is_qm)) return false;
  }
  return any;
}

// With changed false, value is a copy of the input. With kept false, value is just a default and
// the caller must drop the item.
template <typename V>
struct Pruned {
  V value;
  bool changed = false;
  bool kept = true;
};

// Declared ahead because PruneEntry and PruneEntries call each other, one level of nesting at a
// time.
template <typename V>
Pruned<V> PruneEntries(const V& v, const LegacyHookScriptTest& is_qm);

// Handles both a single command entry and a group holding a nested "hooks" list. The entry goes if
// it is legacy itself, or if its list was emptied and nothing but a matcher is left.
template <typename V>
Pruned<V> PruneEntry(const V& entry, const LegacyHookScriptTest& is_qm) {
  if (EntryIsLegacy(entry, is_qm)) return {V(), true, false};
  const V* hooks = Member(entry, "hooks");
  if (hooks == nullptr) return {entry, false, true};
  Pruned<V> list = PruneEntries(*hooks, is_qm);
  if (!list.changed) return {entry, false, true};
  V copy = entry;
  if (list.kept) {
    SetMember(copy, "hooks", std::move(list.value));
    return {std::move(copy), true, true};
  }
  // The list lost its last item. {"matcher": "x", "hooks": [legacy]} disappears whole, while the
  // same group with a further key survives without "hooks".
  EraseMember(copy, "hooks");
  for (const auto& k : Keys(copy))
    if (k != "matcher") return {std::move(copy), true, true};
  return {V(), true, false};
}

// A value that is not an array comes back unchanged, so unfamiliar shapes are left alone.
template <typename V>
Pruned<V> PruneEntries(const V& v, const LegacyHookScriptTest& is_qm) {
  const auto* items = Arr(v);
  if (items == nullptr) return {v, false, true};
  // Resolves to the array type of the format in hand, a vector of json::Value or a TOMLArray.
  std::remove_cvref_t<decltype(*items)> out;
  bool changed = false;
  for (const V& e : *items) {
    if (!IsObj(e)) {
      out.push_back(e);
      continue;
    }
    Pruned<V> p = PruneEntry(e, is_qm);
    if (p.changed) changed = true;
    if (p.kept) out.push_back(std::move(p.value));
  }
  // An array that was empty from the start ends here as unchanged, so only a list emptied by
  // pruning is reported as not kept.
  if (!changed) return {v, false, true};
  const bool kept = !out.empty();
  return {MakeArray(std::move(out)), true, kept};
}

// Edits the table in place and drops each event whose list was emptied. The caller checks that
// hooks is an object or table and decides what to do if it ends up empty.
template <typename V>
bool PruneEvents(V& hooks, const LegacyHookScriptTest& is_qm) {
  bool changed = false;
  for (const auto& k : Keys(hooks)) {
    Pruned<V> p = PruneEntries(*Member(hooks, k), is_qm);
    if (!p.changed) continue;
    changed = true;
    if (p.kept)
      SetMember(hooks, k, std::move(p.value));
    else
      EraseMember(hooks, k);
  }
  return changed;
}

// Capitals are refused, which works because LegacyHookCommandIsQuillmere lower-cases the command
// before the prefix is tested.
bool IsNameText(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// --- JSON spans. ---

struct Span;
// The key is held decoded, so one written with escapes still compares equal to "hooks".
struct SpanMember {
  std::string key;
  size_t start = 0;  // the key's opening quote
  std::shared_ptr<Span> value;
};
// Offsets count from the start of the whole document and end is one past the last byte, so nested
// spans can be cut from the same text without conversion.
struct Span {
  size_t start = 0, end = 0;
  char kind = 0;  // '{', '[' or 0
  std::vector<SpanMember> members;
  std::vector<std::shared_ptr<Span>> elements;
};
struct ByteRange {
  size_t start, end;
};

// Records where each JSON value lies in the text. It is lax about scalars, since the text has
// already passed json::Decode by the time Surgical runs it. Whatever it cannot follow becomes
// ErrHooksJSONLayout.
class SpanParser {
 public:
  explicit SpanParser(std::string_view data) : d_(data) {}

  Result<std::shared_ptr<Span>> Document() {
    Space();
    auto v = Value();
    if (!v.ok()) return v;
    Space();
    if (p_ != d_.size()) return ErrHooksJSONLayout();
    return v;
  }

 private:
  void Space() {
    while (p_ < d_.size() && (d_[p_] == ' ' || d_[p_] == '\t' || d_[p_] == '\n' || d_[p_] == '\r'))
      ++p_;
  }
  // Expects p_ on the first byte of a value and leaves it one past the last, which is how end is
  // right for nested containers too.
  Result<std::shared_ptr<Span>> Value() {
    if (p_ >= d_.size()) return ErrHooksJSONLayout();
    auto s = std::make_shared<Span>();
    s->start = p_;
    const char c = d_[p_];
    if (c == '"') {
      ++p_;
      while (p_ < d_.size() && d_[p_] != '"') p_ += d_[p_] == '\\' ? 2 : 1;
      // A backslash skips two bytes, so p_ can land beyond the end of the text, not just on it;
      // hence >= and not ==.
      if (p_ >= d_.size()) return ErrHooksJSONLayout();
      ++p_;
    } else if (c == '[') {
      if (Error err = Array(*s)) return err;
    } else if (c == '{') {
      if (Error err = Object(*s)) return err;
    } else {
      while (p_ < d_.size() && std::string_view(" \t\n\r,:]}").find(d_[p_]) == std::string_view::npos) ++p_;
      // A token of no length means a value was due but a delimiter came, as after the comma in
      // [1,].
      if (p_ == s->start) return ErrHooksJSONLayout();
    }
    s->end = p_;
    return s;
  }
  Error Object(Span& s) {
    s.kind = '{';
    ++p_;
    Space();
    if (p_ < d_.size() && d_[p_] == '}') {
      ++p_;
      return {};
    }
    // Members are later looked up by name, so a key written twice would leave it unclear which
    // bytes to cut. Such a document is refused and ends up encoded anew.
    std::set<std::string> seen;
    while (true) {
      Space();
      if (p_ >= d_.size() || d_[p_] != '"') return ErrHooksJSONLayout();
      SpanMember m;
      m.start = p_;
      auto key = Value();
      if (!key.ok()) return key.error();
      // Decoded before the duplicate check, so an escaped and a plain spelling of one key count as
      // the same.
      auto decoded = json::Decode(d_.substr((*key)->start, (*key)->end - (*key)->start));
      if (!decoded.ok() || !decoded->is_string()) return ErrHooksJSONLayout();
      m.key = decoded->as_string();
      if (!seen.insert(m.key).second) return ErrHooksJSONLayout();
      Space();
      if (p_ >= d_.size() || d_[p_] != ':') return ErrHooksJSONLayout();
      ++p_;
      Space();
      auto v = Value();
      if (!v.ok()) return v.error();
      m.value = *v;
      s.members.push_back(std::move(m));
      Space();
      if (p_ < d_.size() && d_[p_] == ',') {
        // Going round again demands another quoted key, so a comma right before the closing brace
        // is refused.
        ++p_;
        continue;
      }
      if (p_ < d_.size() && d_[p_] == '}') {
        ++p_;
        return {};
      }
      return ErrHooksJSONLayout();
    }
  }
  Error Array(Span& s) {
    s.kind = '[';
    ++p_;
    Space();
    if (p_ < d_.size() && d_[p_] == ']') {
      ++p_;
      return {};
    }
    while (true) {
      Space();
      auto v = Value();
      if (!v.ok()) return v.error();
      s.elements.push_back(*v);
      Space();
      if (p_ < d_.size() && d_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < d_.size() && d_[p_] == ']') {
        ++p_;
        return {};
      }
      return ErrHooksJSONLayout();
    }
  }

  std::string_view d_;
  size_t p_ = 0;
};

struct Item {
  size_t start, end;
};

// Turns the marked items into ranges that take the right commas along. For [A, B, C], removing B
// cuts from the start of B to the start of C and leaves [A, C]; removing C cuts from the end of B
// to the end of C and leaves [A, B]. Items and remove must have equal length.
std::vector<ByteRange> RemoveItems(const Span& container, const std::vector<Item>& items,
                                   const std::vector<bool>& remove) {
  std::vector<ByteRange> out;
  // With everything marked, the inside of the brackets is cleared. The empty check is needed
  // because all_of is true for an empty list.
  if (std::all_of(remove.begin(), remove.end(), [](bool b) { return b; }) && !items.empty()) {
    out.push_back({container.start + 1, container.end - 1});
    return out;
  }
  size_t i = 0;
  while (i < items.size()) {
    if (!remove[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < items.size() && remove[j]) ++j;
    // A run that reaches the end has a kept item before it: a run starting at 0 and reaching the
    // end was handled above, so i - 1 is valid in the second branch.
    if (j < items.size())
      out.push_back({items[i].start, items[j].start});
    else
      out.push_back({items[i - 1].end, items[j - 1].end});
    i = j;
  }
  return out;
}

// The span counterpart of Pruned. When an entry or list comes back with kept false, its ranges are
// empty and the level above cuts the whole item.
struct SpanPrune {
  std::vector<ByteRange> ranges;
  bool changed = false;
  bool kept = true;
};

Result<json::Value> DecodeObject(std::string_view bytes);

Result<SpanPrune> PruneSpanEntries(std::string_view d, const Span& s,
                                   const LegacyHookScriptTest& is_qm);

// Follows PruneEntry step by step, but answers with ranges. The entry's own bytes are decoded so
// that EntryIsLegacy judges the same value in both passes.
Result<SpanPrune> PruneSpanEntry(std::string_view d, const Span& s,
                                 const LegacyHookScriptTest& is_qm) {
  auto v = json::Decode(d.substr(s.start, s.end - s.start));
  if (!v.ok()) return v.error();
  if (EntryIsLegacy(*v, is_qm)) return SpanPrune{{}, true, false};
  const SpanMember* hooks = nullptr;
  for (const auto& m : s.members)
    if (m.key == "hooks") hooks = &m;
  if (hooks == nullptr) return SpanPrune{};
  auto list = PruneSpanEntries(d, *hooks->value, is_qm);
  if (!list.ok()) return list;
  if (!list->changed) return SpanPrune{};
  if (list->kept) return SpanPrune{list->ranges, true, true};
  bool only_matcher = true;
  for (const auto& m : s.members)
    if (m.key != "hooks" && m.key != "matcher") only_matcher = false;
  // Same matcher rule as in PruneEntry; if the two differed, the comparison in Surgical would fail
  // and the byte edit would be lost.
  if (only_matcher) return SpanPrune{{}, true, false};
  std::vector<Item> items;
  std::vector<bool> remove;
  for (const auto& m : s.members) {
    items.push_back({m.start, m.value->end});
    remove.push_back(&m == hooks);
  }
  return SpanPrune{RemoveItems(s, items, remove), true, true};
}

// Ranges from inside kept elements and ranges for removed elements are collected together. They do
// not overlap, because a cut beside a kept element stops at its edge.
Result<SpanPrune> PruneSpanEntries(std::string_view d, const Span& s,
                                   const LegacyHookScriptTest& is_qm) {
  if (s.kind != '[') return SpanPrune{};
  SpanPrune out;
  std::vector<Item> items;
  std::vector<bool> remove;
  for (const auto& e : s.elements) {
    items.push_back({e->start, e->end});
    remove.push_back(false);
    // Elements that are not objects stay, yet they were still added to items, since RemoveItems
    // needs their positions for the commas.
    if (e->kind != '{') continue;
    auto p = PruneSpanEntry(d, *e, is_qm);
    if (!p.ok()) return p;
    if (!p->changed) continue;
    out.changed = true;
    if (p->kept)
      out.ranges.insert(out.ranges.end(), p->ranges.begin(), p->ranges.end());
    else
      remove.back() = true;
  }
  if (!out.changed) return SpanPrune{};
  if (std::all_of(remove.begin(), remove.end(), [](bool b) { return b; }))
    return SpanPrune{{}, true, false};
  auto more = RemoveItems(s, items, remove);
  out.ranges.insert(out.ranges.end(), more.begin(), more.end());
  return out;
}

// Unlike PruneSpanEntries, this fills ranges even when no event is left. Surgical then replaces
// them with a cut of the whole "hooks" member.
Result<SpanPrune> PruneSpanEvents(std::string_view d, const Span& events,
                                  const LegacyHookScriptTest& is_qm) {
  SpanPrune out;
  std::vector<Item> items;
  std::vector<bool> remove;
  for (const auto& m : events.members) {
    items.push_back({m.start, m.value->end});
    remove.push_back(false);
    auto p = PruneSpanEntries(d, *m.value, is_qm);
    if (!p.ok()) return p;
    if (!p->changed) continue;
    out.changed = true;
    if (p->kept)
      out.ranges.insert(out.ranges.end(), p->ranges.begin(), p->ranges.end());
    else
      remove.back() = true;
  }
  if (!out.changed) return out;
  out.kept = !std::all_of(remove.begin(), remove.end(), [](bool b) { return b; });
  auto more = RemoveItems(events, items, remove);
  out.ranges.insert(out.ranges.end(), more.begin(), more.end());
  return out;
}

// Copies what lies between the ranges. For "abcdef" with [1,3) and [4,5) the result is "adf".
// Sorting is required because inner and outer ranges arrive mixed, and an overlap is an error, not
// a merge.
Result<std::string> ApplyRanges(std::string_view d, std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::string out;
  size_t at = 0;
  for (const auto& r : ranges) {
    if (r.start < at || r.end < r.start || r.end > d.size()) return ErrHooksJSONLayout();
    out.append(d.substr(at, r.start - at));
    at = r.end;
  }
  out.append(d.substr(at));
  return out;
}

Result<json::Value> DecodeObject(std::string_view bytes) {
  auto v = json::Decode(bytes);
  if (!v.ok()) {
    // Trailing content is told apart only by the wording of the decoder's message. If that wording
    // changes, the case falls through to the ordinary parse error.
    if (v.error().Message().find("after top-level value") != std::string::npos)
      return ErrHooksJSONLayout();
    return v.error();
  }
  if (!v->is_object())
    return Errorf("json: cannot read {} as an object", json::TypeName(*v));
  return v;
}

// Tries the byte edit and returns nothing if any step fails, which tells CleanLegacyJSONHooks to
// encode the document instead. expected is the already pruned document.
std::optional<std::string> Surgical(std::string_view d, const json::Value& expected,
                                    const LegacyHookScriptTest& is_qm) {
  auto root = SpanParser(d).Document();
  if (!root.ok() || (*root)->kind != '{') return std::nullopt;
  const SpanMember* hooks = nullptr;
  for (const auto& m : (*root)->members)
    if (m.key == "hooks") hooks = &m;
  if (hooks == nullptr || hooks->value->kind != '{') return std::nullopt;
  auto p = PruneSpanEvents(d, *hooks->value, is_qm);
  if (!p.ok() || !p->changed) return std::nullopt;
  std::vector<ByteRange> ranges = p->ranges;
  // Every event went, so the member itself is cut from the root; {"hooks": {...}} becomes {}.
  if (!p->kept) {
    std::vector<Item> items;
    std::vector<bool> remove;
    for (const auto& m : (*root)->members) {
      items.push_back({m.start, m.value->end});
      remove.push_back(&m == hooks);
    }
    ranges = RemoveItems(**root, items, remove);
  }
  auto edited = ApplyRanges(d, ranges);
  if (!edited.ok()) return std::nullopt;
  // The edit counts only if the new text decodes to exactly the expected document, which catches
  // any drift between the span pass and the value pass.
  auto again = DecodeObject(*edited);
  if (!again.ok() || *again != expected) return std::nullopt;
  return *edited;
}

// Sorts keys at every depth, going through arrays as well; the order of array elements is kept.
void SortAll(json::Value& v) {
  if (v.is_object()) {
    v.as_object().SortKeys();
    for (auto& [k, e] : v.as_object()) SortAll(e);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) SortAll(e);
  }
}

// --- TOML lines. ---

struct Cursor {
  // Points into the decoded hooks table, which must outlive the cursor. Null when the current
  // header has no matching array element.
  const TOMLValue* group = nullptr;
  // Starts at -1 because each array header increments before use, so the first one gets index 0.
  int groupIndex = -1;
  int childIndex = -1;
  // Also applies to every child header and subtable up to the next header that opens a group of
  // this event.
  bool groupRemoved = false;
  bool childRemoved = false;
};

// Pairs the array headers in the text with elements of the decoded arrays by counting them. hooks
// must therefore be the table before pruning, or the counts would point at the wrong elements.
std::string RemoveTOMLHookBlocks(std::string_view text, const TOMLTable& hooks,
                                 const LegacyHookScriptTest& is_qm) {
  std::vector<std::string> pieces, lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // Pieces keep their newline so surviving lines are written back byte for byte; lines holds the
    // same text without it for classification.
    pieces.emplace_back(text.substr(start, end - start));
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(std::move(line));
    start = end;
  }
  const std::vector<CodexTOMLLine> cls = ClassifyCodexTOMLLines(lines);
  std::vector<size_t> headers;
  for (size_t i = 0; i < cls.size(); ++i)
    if (cls[i].Header()) headers.push_back(i);
  std::vector<bool> removed(lines.size(), false);
  // One cursor per event name, so groups of different events may alternate in the file without
  // disturbing each other's count.
  std::map<std::string, Cursor> cursors;
  for (size_t h = 0; h < headers.size(); ++h) {
    const size_t line = headers[h];
    const TOMLKeyPath& path = cls[line].Key;
    bool remove = false;
    if (path.size() >= 2 && path[0] == "hooks") {
      const std::string& event = path[1];
      auto cur = cursors.find(event);
      if (path.size() == 2) {
        if (cls[line].Array) {
          Cursor& c = cursors[event];
          // The second [[hooks.Stop]] header gets index 1 and is judged by element 1 of the
          // decoded Stop array. The child count starts over with each group.
          ++c.groupIndex;
          c.childIndex = -1;
          c.childRemoved = false;
          c.group = nullptr;
          auto ev = hooks.find(event);
          if (ev != hooks.end())
            if (const TOMLArray* list = ev->second.AsArray();
                list != nullptr && c.groupIndex < static_cast<int>(list->size()))
              c.group = &(*list)[c.groupIndex];
          c.groupRemoved = c.group != nullptr && c.group->IsTable() && !PruneEntry(*c.group, is_qm).kept;
          remove = c.groupRemoved;
        }
      } else if (cur != cursors.end()) {
        Cursor& c = cur->second;
        // A [[hooks.Stop.hooks]] header is the next child of the current group. If the group is
        // already going, the child need not be judged.
        if (path.size() == 3 && path[2] == "hooks" && cls[line].Array) {
          ++c.childIndex;
          c.childRemoved = false;
          if (!c.groupRemoved && c.group != nullptr) {
            const TOMLValue* list = Member(*c.group, "hooks");
            const TOMLArray* items = list == nullptr ? nullptr : list->AsArray();
            if (items != nullptr && c.childIndex < static_cast<int>(items->size())) {
              const TOMLValue& child = (*items)[c.childIndex];
              c.childRemoved = child.IsTable() && !PruneEntry(child, is_qm).kept;
            }
          }
          remove = c.groupRemoved || c.childRemoved;
        } else if (path.size() >= 4 && path[2] == "hooks") {
          // A deeper table such as [hooks.Stop.hooks.env] belongs to the child opened last and
          // shares its fate.
          remove = c.groupRemoved || c.childRemoved;
        } else {
          remove = c.groupRemoved;
        }
      }
    }
    if (!remove) continue;
    const size_t next = h + 1 < headers.size() ? headers[h + 1] : lines.size();
    size_t last = line;
    for (size_t i = line + 1; i < next; ++i)
      if (cls[i].Continuation || !IsCodexBlankOrComment(lines[i])) last = i;
    for (size_t i = line; i <= last; ++i) removed[i] = true;
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i)
    if (!removed[i]) out += pieces[i];
  return out;
}

}  // namespace

const Error& ErrCodexHooksLayout() {
  static const Error e =
      Error::Sentinel("legacy neutralize: codex config hooks layout cannot be cleaned surgically");
  return e;
}

// Accepts a prefix that names no concrete folder: none, "./", "~/", "$name/", "${name}/" or
// "%name%/". For "${home}/", 8 characters, substr(2, 4) gives "home". An absolute path such as
// "/srv/" is refused.
bool LegacyPortableHookPrefix(std::string_view p) {
  if (p.empty() || p == "./") return true;
  if (!p.ends_with("/")) return false;
  if (p == "~/") return true;
  if (p.starts_with("${") && p.ends_with("}/") && p.size() >= 4)
    return IsNameText(p.substr(2, p.size() - 4));
  if (p.size() >= 3 && p.starts_with("$")) return IsNameText(p.substr(1, p.size() - 2));
  if (p.size() >= 4 && p.starts_with("%") && p.ends_with("%/"))
    return IsNameText(p.substr(1, p.size() - 3));
  return false;
}

// Splits at whitespace and drops quote characters, so "$home/.codex/hooks/a.js" in quotes yields
// the prefix "$home/". One prefix that is not portable fails the whole command, and so does having
// no mention at all.
bool LegacyCodexHookPathsArePortable(std::string_view lower) {
  bool any = false;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    size_t j = i;
    while (j < lower.size() && !std::isspace(static_cast<unsigned char>(lower[j]))) ++j;
    if (j > i) {
      std::string field;
      for (char c : lower.substr(i, j - i))
        if (c != '"' && c != '\'') field += c;
      const size_t at = field.find(".codex/hooks/");
      if (at != std::string::npos) {
        any = true;
        if (!LegacyPortableHookPrefix(std::string_view(field).substr(0, at))) return false;
      }
    }
    i = j;
  }
  return any;
}

// Asks the test about the command as written first. If that fails, a .codex/hooks/ path is
// presented as a .claude/hooks/ path, the folder the test knows, and must then have a portable
// prefix too. An unset test matches nothing.
bool LegacyHookCommandIsQuillmere(const std::string& command, const LegacyHookScriptTest& is_qm) {
  if (!is_qm) return false;
  if (is_qm(command)) return true;
  std::string t = command;
  std::replace(t.begin(), t.end(), '\\', '/');
  t = strutil::ToLower(t);
  if (t.find(".codex/hooks/") == std::string::npos) return false;
  if (!is_qm(strutil::ReplaceAll(t, ".codex/hooks/", ".claude/hooks/"))) return false;
  return LegacyCodexHookPathsArePortable(t);
}

// Only a "hooks" member that is an object is pruned. It is erased if pruning empties it, while one
// that was empty already stays.
Result<LegacyJSONHooksObject> CleanLegacyJSONHooksObject(std::string_view bytes,
                                                         const LegacyHookScriptTest& is_qm) {
  auto v = DecodeObject(bytes);
  if (!v.ok()) {
    if (errors::Is(v.error(), ErrHooksJSONLayout()))
      return Error::New("legacy neutralize: parse hooks json: trailing content");
    return Errorf("legacy neutralize: parse hooks json: {}", v.error());
  }
  LegacyJSONHooksObject out{std::move(v).value(), false};
  json::Value* hooks = out.doc.as_object().Find("hooks");
  if (hooks != nullptr && hooks->is_object()) {
    out.changed = PruneEvents(*hooks, is_qm);
    if (out.changed && hooks->as_object().empty()) out.doc.as_object().Erase("hooks");
  }
  return out;
}

// Without a legacy entry the input comes back byte for byte. Otherwise the byte edit is tried
// first, and only its failure leads to the sorted, indented encoding.
Result<LegacyCleanedText> CleanLegacyJSONHooks(std::string_view bytes,
                                               const LegacyHookScriptTest& is_qm) {
  auto obj = CleanLegacyJSONHooksObject(bytes, is_qm);
  if (!obj.ok()) return obj.error();
  if (!obj->changed) return LegacyCleanedText{std::string(bytes), false};
  if (auto edited = Surgical(bytes, obj->doc, is_qm)) return LegacyCleanedText{*edited, true};
  json::Value sorted = obj->doc;
  SortAll(sorted);
  json::EncodeOptions eo;
  eo.indent = "  ";
  eo.escape_html = true;
  eo.trailing_newline = true;
  return LegacyCleanedText{json::Encode(sorted, eo), true};
}

// Text that does not parse gives no doc and changed false, so callers have to test doc before
// using it.
LegacyExpectedCodexConfig ExpectedLegacyCodexConfig(std::string_view bytes,
                                                    const LegacyHookScriptTest& is_qm) {
  auto doc = DecodeCodexTOML(bytes);
  if (!doc.ok()) return {};
  LegacyExpectedCodexConfig out;
  out.doc = std::move(doc).value();
  auto hooks = out.doc->find("hooks");
  if (hooks != out.doc->end() && hooks->second.IsTable() && PruneEvents(hooks->second, is_qm)) {
    if (hooks->second.AsTable()->empty()) out.doc->erase(hooks);
    out.changed = true;
  }
  return out;
}

Result<LegacyCleanedText> CleanLegacyCodexConfig(std::string_view bytes,
                                                 const LegacyHookScriptTest& is_qm) {
  auto doc = DecodeCodexTOML(bytes);
  if (!doc.ok()) return Errorf("legacy neutralize: parse codex config: {}", doc.error());
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->second.IsTable())
    return LegacyCleanedText{std::string(bytes), false};
  // This decodes the bytes a second time, leaving doc unpruned; RemoveTOMLHookBlocks needs its
  // original array positions.
  LegacyExpectedCodexConfig expected = ExpectedLegacyCodexConfig(bytes, is_qm);
  if (!expected.changed) return LegacyCleanedText{std::string(bytes), false};
  const std::string text = RemoveTOMLHookBlocks(bytes, *hooks->second.AsTable(), is_qm);
  auto result = DecodeCodexTOML(text);
  if (!result.ok()) return Errorf("{}: {}", ErrCodexHooksLayout(), result.error());
  // A bare [hooks] header can outlive its blocks and decode to an empty table, which the expected
  // document no longer has. It is dropped for the comparison only; the returned text keeps the
  // header.
  if (!expected.doc->count("hooks")) {
    auto h = result->find("hooks");
    if (h != result->end() && h->second.IsTable() && h->second.AsTable()->empty()) result->erase(h);
  }
  // Layouts that the line pass cannot cut, such as a legacy entry in an inline array beside a
  // foreign one, end here as an error.
  if (!TOMLTablesEqual(*result, *expected.doc)) return ErrCodexHooksLayout();
  return LegacyCleanedText{text, true};
}

bool LegacyStringContainsMarker(std::string_view s) {
  const std::string low = strutil::ToLower(s);
  for (std::string_view m : kMarkers)
    if (low.find(m) != std::string::npos) return true;
  return false;
}

// Searches object keys as well as strings at any depth. Null, numbers and booleans contain no
// marker.
bool LegacySubtreeContainsMarker(const json::Value* v) {
  if (v == nullptr) return false;
  if (v->is_string()) return LegacyStringContainsMarker(v->as_string());
  if (v->is_array()) {
    for (const auto& e : v->as_array())
      if (LegacySubtreeContainsMarker(&e)) return true;
    return false;
  }
  if (v->is_object()) {
    for (const auto& [k, e] : v->as_object())
      if (LegacyStringContainsMarker(k) || LegacySubtreeContainsMarker(&e)) return true;
  }
  return false;
}

// Same walk for the TOML form, again including table keys.
bool LegacySubtreeContainsMarker(const TOMLValue* v) {
  if (v == nullptr) return false;
  if (const std::string* s = v->AsString()) return LegacyStringContainsMarker(*s);
  if (const TOMLArray* a = v->AsArray()) {
    for (const auto& e : *a)
      if (LegacySubtreeContainsMarker(&e)) return true;
    return false;
  }
  if (const TOMLTable* t = v->AsTable()) {
    for (const auto& [k, e] : *t)
      if (LegacyStringContainsMarker(k) || LegacySubtreeContainsMarker(&e)) return true;
  }
  return false;
}

}  // namespace zv::harnessconfig
