#include "adapters/codex/hooksdoc.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/codex/outputs.h"
#include "adapters/framework/sha.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

std::string CompactText(const json::Value& v) {
  json::EncodeOptions opts;
  opts.escape_html = true;
  opts.escape_line_separators = true;
  opts.canonical = true;  // members sorted at every level, numbers in their shortest form
  return json::Encode(v, opts);
}

std::string_view StringMemberView(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Get(key) : nullptr;
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

std::string StringMember(const json::Value& v, std::string_view key) {
  return std::string(StringMemberView(v, key));
}

// Whether two texts certainly encode differently as JSON strings, seen
// from where they first differ: when both hold an ASCII byte or their end
// there, every character before it was read alike in both (no UTF-8
// sequence runs on into an ASCII byte), and the first characters that
// differ get different escapes, which no other escape starts. Anything else
// is left to a comparison of the encodings: every invalid UTF-8 byte
// encodes as the same escape.
bool KnownDistinctEncodings(std::string_view a, std::string_view b) {
  if (a == b) return false;
  auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  auto ascii_or_end = [](std::string_view::const_iterator it, std::string_view s) {
    return it == s.end() || static_cast<unsigned char>(*it) < 0x80;
  };
  return ascii_or_end(at.first, a) && ascii_or_end(at.second, b);
}

// The deepest nesting of arrays and objects in v, counted as decoding
// counts it (a scalar is 0, [] is 1).
int NestingDepth(const json::Value& v) {
  int deepest = 0;
  if (v.is_array()) {
    for (const json::Value& e : v.as_array()) deepest = std::max(deepest, NestingDepth(e));
    return deepest + 1;
  }
  if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) deepest = std::max(deepest, NestingDepth(e));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

std::string GroupMatcher(const json::Value& group) { return StringMember(group, "matcher"); }

Status ValidateCodexHooksDocument(const json::Value& doc) {
  const json::Value* hooks = doc.Get("hooks");
  if (!hooks) return {};
  if (!hooks->is_object()) return Errorf("codex hooks: {}: expected object", Quote("hooks"));
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) return Errorf("codex hooks: event {}: expected array", Quote(event));
    const json::Array& list = groups.as_array();
    for (size_t g = 0; g < list.size(); ++g) {
      if (!list[g].is_object())
        return Errorf("codex hooks: event {} group {}: expected object", Quote(event), g);
      const json::Value* entries = list[g].Get("hooks");
      if (!entries) continue;
      if (!entries->is_array())
        return Errorf("codex hooks: event {} group {}: hooks: expected array", Quote(event), g);
      const json::Array& es = entries->as_array();
      for (size_t i = 0; i < es.size(); ++i)
        if (!es[i].is_object())
          return Errorf("codex hooks: event {} group {} entry {}: expected object", Quote(event),
                        g, i);
    }
  }
  return {};
}

Result<LoadedHooksDocument> LoadCodexHooksDocument(const std::string& path) {
  LoadedHooksDocument out;
  out.Document = json::Value::MakeObject();
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return out;
    return Errorf("codex hooks: read {}: {}", Quote(path), data.error());
  }
  out.Existed = true;
  out.Raw = std::move(data).value();
  if (strutil::TrimSpace(out.Raw).empty()) return out;
  // The file is rewritten from what is read here: a key given twice is
  // refused rather than one of its values dropped, and text that is not
  // valid UTF-8 is kept as it was (MarshalCodexHooksDocument writes it back).
  json::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  opts.keep_invalid_utf8 = true;
  auto doc = json::Decode(out.Raw, opts);
  if (!doc.ok()) return Errorf("codex hooks: parse {}: {}", Quote(path), doc.error());
  // A file holding only null reads as a document without members.
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return Errorf("codex hooks: parse {}: {}", Quote(path),
                  Error::New(std::string("json: cannot unmarshal ") + json::TypeName(*doc) +
                             " into an object"));
  ZV_TRY_STATUS(ValidateCodexHooksDocument(*doc));
  out.Document = std::move(doc).value();
  return out;
}

std::string CodexHookSlotIdentity(const json::Value& entry) {
  // The compact encoding of the array [command, commandWindows], quoted
  // directly: an array of two strings needs no document.
  std::string out = "v1:[";
  json::AppendQuote(&out, StringMemberView(entry, "command"));
  out += ',';
  json::AppendQuote(&out, StringMemberView(entry, "commandWindows"));
  out += ']';
  return out;
}

bool SameCodexHookSlot(const json::Value& a, const json::Value& b) {
  auto member = [](const json::Value& v, std::string_view key) -> std::string_view {
    const json::Value* m = v.is_object() ? v.Get(key) : nullptr;
    return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
  };
  const std::string_view a_cmd = member(a, "command"), b_cmd = member(b, "command");
  const std::string_view a_win = member(a, "commandWindows"), b_win = member(b, "commandWindows");
  if (a_cmd == b_cmd && a_win == b_win) return true;
  if (KnownDistinctEncodings(a_cmd, b_cmd) || KnownDistinctEncodings(a_win, b_win)) return false;
  return CodexHookSlotIdentity(a) == CodexHookSlotIdentity(b);
}

std::string CodexHookOwnershipKey(const std::string& event, const std::string& matcher,
                                  const json::Value& entry) {
  // The compact encoding of [event, matcher, slot identity].
  std::string out = "v1:[";
  json::AppendQuote(&out, event);
  out += ',';
  json::AppendQuote(&out, matcher);
  out += ',';
  json::AppendQuote(&out, CodexHookSlotIdentity(entry));
  out += ']';
  return out;
}

const std::string& CodexHookKeyMemo::Key(const std::string& event, const std::string& matcher,
                                          const json::Value& entry) {
  // Each part with its length before it: no two inputs share a name.
  std::string name;
  const std::string_view parts[] = {event, matcher, StringMemberView(entry, "command"),
                                    StringMemberView(entry, "commandWindows")};
  size_t size = 0;
  for (std::string_view part : parts) size += part.size() + 21;
  name.reserve(size);
  for (std::string_view part : parts) {
    name += std::to_string(part.size());
    name += ':';
    name += part;
  }
  auto [it, fresh] = keys_.try_emplace(std::move(name));
  if (fresh) it->second = CodexHookOwnershipKey(event, matcher, entry);
  return it->second;
}

Result<std::string> CanonicalizeCodexHookEntry(const json::Value& entry) {
  // Encoding, decoding with number literals kept, and encoding again gives a
  // value read from disk and the same value built here the same bytes.
  std::string first = CompactText(entry);
  // The second pass changes nothing unless the first wrote a replacement
  // escape: its numbers are already the shortest text of their double, its
  // keys sorted and single, and every other string reads back as itself. An
  // invalid byte written as \ufffd reads back as U+FFFD, which is written as
  // itself, and may join keys; a value nested past what decoding takes is
  // refused there. Both go the whole way.
  if (first.find("\\ufffd") == std::string::npos &&
      NestingDepth(entry) <= json::DecodeOptions{}.max_depth)
    return first;
  auto again = json::Decode(first);
  if (!again.ok()) return Errorf("codex hooks: canonicalize entry: {}", again.error());
  return CompactText(*again);
}

Result<std::string> CodexHookContentHash(const json::Value& entry) {
  ZV_ASSIGN_OR_RETURN(std::string canonical, CanonicalizeCodexHookEntry(entry));
  return framework::SHA256Hex(canonical);
}

void AddCodexHookEntry(json::Value* doc, const std::string& event, const std::string& matcher,
                       json::Value entry) {
  json::Object& root = doc->as_object();
  json::Value* hooks = root.Find("hooks");
  if (!hooks || !hooks->is_object()) {
    root.Set("hooks", json::Value::MakeObject());
    hooks = root.Find("hooks");
  }
  json::Value* groups = hooks->as_object().Find(event);
  if (!groups || !groups->is_array()) {
    hooks->as_object().Set(event, json::Value::MakeArray());
    groups = hooks->as_object().Find(event);
  }
  for (json::Value& g : groups->as_array()) {
    if (!g.is_object() || GroupMatcher(g) != matcher) continue;
    json::Value* list = g.as_object().Find("hooks");
    if (!list || !list->is_array()) {
      g.as_object().Set("hooks", json::Value(json::Array{std::move(entry)}));
    } else {
      list->as_array().push_back(std::move(entry));
    }
    return;
  }
  json::Object group;
  group.Append("hooks", json::Value(json::Array{std::move(entry)}));
  if (!matcher.empty()) group.Append("matcher", json::Value(matcher));
  groups->as_array().push_back(json::Value(std::move(group)));
}

std::string MarshalCodexHooksDocument(const json::Value& doc) {
  // The user's text as it was read: members in their order, numbers as
  // written, no HTML or line-separator escapes, invalid UTF-8 kept.
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.escape_line_separators = false;
  opts.keep_invalid_utf8 = true;
  opts.trailing_newline = true;
  return json::Encode(doc, opts);
}

bool SameCodexHooksDocument(const json::Value& a, const json::Value& b) {
  json::EncodeOptions opts;
  opts.keep_invalid_utf8 = true;
  return json::Encode(a, opts) == json::Encode(b, opts);
}

void OrderCodexHooksDocument(json::Value* doc, const std::set<std::string>& owned,
                             CodexHookKeyMemo* keys) {
  json::Value* hooks = doc->is_object() ? doc->as_object().Find("hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return;
  for (auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    struct OrderedGroup {
      json::Value raw;
      std::string matcher;
      bool allOwned = false;
    };
    std::vector<OrderedGroup> ordered;
    // The groups are rebuilt from moved parts: copying each one (and its
    // list again) cost more than the ordering itself.
    for (json::Value& g : groups.as_array()) {
      OrderedGroup og{std::move(g), "", false};
      if (og.raw.is_object()) {
        og.matcher = GroupMatcher(og.raw);
        json::Value* list = og.raw.as_object().Find("hooks");
        json::Array entries;
        if (list && list->is_array()) entries = std::move(list->as_array());
        std::vector<std::pair<std::string, json::Value>> mine;
        json::Array theirs;
        for (json::Value& e : entries) {
          std::string key = !e.is_object() ? std::string()
                            : keys         ? keys->Key(event, og.matcher, e)
                                           : CodexHookOwnershipKey(event, og.matcher, e);
          if (e.is_object() && owned.count(key)) {
            mine.emplace_back(std::move(key), std::move(e));
          } else {
            theirs.push_back(std::move(e));
          }
        }
        std::stable_sort(mine.begin(), mine.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        og.allOwned = !mine.empty() && theirs.empty();
        for (auto& m : mine) theirs.push_back(std::move(m.second));
        og.raw.as_object().Set("hooks", json::Value(std::move(theirs)));
      }
      ordered.push_back(std::move(og));
    }
    std::vector<OrderedGroup> owned_groups;
    json::Array out;
    for (OrderedGroup& og : ordered) {
      if (og.allOwned) {
        owned_groups.push_back(std::move(og));
      } else {
        out.push_back(std::move(og.raw));
      }
    }
    std::stable_sort(owned_groups.begin(), owned_groups.end(),
                     [](const OrderedGroup& a, const OrderedGroup& b) {
                       return a.matcher < b.matcher;
                     });
    for (OrderedGroup& og : owned_groups) out.push_back(std::move(og.raw));
    groups = json::Value(std::move(out));
  }
}

std::string CodexHookDisplayName(const std::string& event, const std::string& matcher,
                                 const json::Value& entry) {
  const std::string command = StringMember(entry, "command");
  if (!matcher.empty())
    return fmt::format("event={} matcher={} command={}", event, Quote(matcher), Quote(command));
  return fmt::format("event={} command={}", event, Quote(command));
}

bool CodexHooksDocumentHasEntries(const json::Value& doc) {
  const json::Value* hooks = doc.is_object() ? doc.Get("hooks") : nullptr;
  if (!hooks || !hooks->is_object()) return false;
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    for (const json::Value& g : groups.as_array()) {
      const json::Value* list = g.is_object() ? g.Get("hooks") : nullptr;
      if (list && list->is_array() && !list->as_array().empty()) return true;
    }
  }
  return false;
}

std::string CodexHookTrustNotice(const std::string& path) {
  return fmt::format(
      "codex hooks: updated {}; Codex runs a new or moved hook only after you trust it, so open "
      "Codex, run `/hooks` and trust the Zolvane entries and any other hook it lists as new or "
      "changed",
      Quote(AbsoluteCodexPath(path)));
}

bool GroupHasOnlyHooksAndMatcher(const json::Value& group) {
  for (const auto& [k, v] : group.as_object())
    if (k != "hooks" && k != "matcher") return false;
  return true;
}

}  // namespace zv::codex
