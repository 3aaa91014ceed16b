#include "adapters/codex/hookrelocate.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "adapters/codex/hookcommand.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/links.h"
#include "platform/fsutil/winnames.h"

namespace zv::codex {
namespace {

std::string Slashed(std::string_view s) { return strutil::ReplaceAll(std::string(s), "\\", "/"); }

// The member as text; present tells whether it is there at all.
std::string Member(const json::Value& e, std::string_view key, bool* present = nullptr) {
  const json::Value* v = e.Get(key);
  if (present) *present = v != nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// Calls fn for each group object of groups with the matcher whose "hooks"
// is an array.
template <typename F>
void ForEachMatcherGroup(json::Array& groups, const std::string& matcher, F fn) {
  for (json::Value& g : groups) {
    if (!g.is_object() || GroupMatcher(g) != matcher) continue;
    json::Value* list = g.as_object().Find("hooks");
    if (!list || !list->is_array()) continue;
    fn(g, list->as_array());
  }
}

json::Array* EventGroups(json::Value* doc, const std::string& event) {
  json::Value* hooks = doc->as_object().Find("hooks");
  if (!hooks || !hooks->is_object()) return nullptr;
  json::Value* groups = hooks->as_object().Find(event);
  if (!groups || !groups->is_array()) return nullptr;
  return &groups->as_array();
}

bool SameCodexHookOutsideCommands(const json::Value& y, const json::Value& x) {
  for (const char* key : {"command", "commandWindows"})
    if ((y.Get(key) != nullptr) != (x.Get(key) != nullptr)) return false;
  json::Value copy = y;
  for (const char* key : {"command", "commandWindows"}) {
    if (const json::Value* v = x.Get(key)) copy.as_object().Set(key, *v);
  }
  auto a = CodexHookContentHash(copy);
  auto b = CodexHookContentHash(x);
  return a.ok() && b.ok() && *a == *b;
}

// y's token against x's: equal, or x under root with y ending in the same
// tail under another root, which is returned in *old.
bool RelocatedTokenRoot(const std::string& y, const std::string& x, const std::string& root,
                        std::string* old) {
  old->clear();
  if (y == x) return true;
  if (!strutil::HasPrefix(x, root)) return false;
  const std::string tail = Slashed(x.substr(root.size()));
  const std::string ys = Slashed(y);
  if (tail.empty() || ys.size() <= tail.size()) return false;
  if (ys.compare(ys.size() - tail.size(), tail.size(), tail) != 0) return false;
  *old = y.substr(0, y.size() - tail.size());
  return true;
}

bool IsAbsOrSlash(const std::string& p) { return IsAbsHookPath(p) || strutil::HasPrefix(p, "/"); }

std::string LastElement(const std::string& p) {
  const size_t i = p.find_last_of("/\\");
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The entry with a portable project command (PortableProjectHookCommand)
// spelled as the absolute command it stands for in the project of root.
json::Value WithAbsoluteCommand(const json::Value& e, const std::string& root) {
  const std::string command = Member(e, "command");
  if (command.empty() || !e.is_object()) return e;
  std::string abs = AbsoluteProjectHookCommand(command, pathx::Dir(pathx::Clean(root)));
  if (abs == command) return e;
  json::Value out = e;
  out.as_object().Set("command", json::Value(std::move(abs)));
  return out;
}

}  // namespace

bool IsRelocatedCodexHookCopy(const json::Value& y_in, const json::Value& x_in,
                              const std::string& root, const std::string& home) {
  const json::Value y = WithAbsoluteCommand(y_in, root);
  const json::Value x = WithAbsoluteCommand(x_in, root);
  if (!SameCodexHookOutsideCommands(y, x)) return false;
  // An earlier release wrote this project's own path where the desired
  // entry finds the project at run time: that copy goes too.
  if (Member(x, "command") != Member(x_in, "command") &&
      Member(y, "command") == Member(y_in, "command") && SameCodexHookSlot(y, x))
    return true;
  std::string found;
  for (const char* key : {"command", "commandWindows"}) {
    const std::string yc = Member(y, key);
    const std::string xc = Member(x, key);
    if (yc.empty() && xc.empty()) continue;
    std::vector<std::string> yt, xt;
    const bool posix = std::string_view(key) == "command";
    const bool ok = posix ? SplitPOSIXHookCommand(yc, &yt) && SplitPOSIXHookCommand(xc, &xt)
                          : SplitWindowsHookCommand(yc, &yt) && SplitWindowsHookCommand(xc, &xt);
    if (!ok || yt.size() != xt.size()) return false;
    for (size_t i = 0; i < yt.size(); ++i) {
      std::string old;
      if (!RelocatedTokenRoot(yt[i], xt[i], root, &old)) return false;
      if (old.empty()) continue;
      if (found.empty()) {
        found = old;
      } else if (Slashed(found) != Slashed(old)) {
        return false;
      }
    }
  }
  if (found.empty() || !IsAbsOrSlash(found)) return false;
  std::string trimmed = found;
  while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  if (LastElement(trimmed) != ".codex") return false;
  if (Slashed(trimmed) == Slashed(root)) return false;
  if (!home.empty() && fsutil::SamePath(trimmed, home)) return false;
  return true;
}

namespace {

// The last path element of each token of an entry's two command lines:
// a stale copy runs its registration's commands with only the folder
// before the same tail changed, so it always has the shape of its
// registration (when every tail under the root spans a folder, see
// TailsSpanFolders). False when a line does not split: such an entry is
// nobody's copy.
bool CommandShape(const json::Value& e, std::string* out) {
  out->clear();
  for (const char* key : {"command", "commandWindows"}) {
    const std::string text = Member(e, key);
    std::vector<std::string> tokens;
    if (!text.empty()) {
      const bool ok = std::string_view(key) == "command" ? SplitPOSIXHookCommand(text, &tokens)
                                                         : SplitWindowsHookCommand(text, &tokens);
      if (!ok) return false;
    }
    *out += std::to_string(tokens.size());
    *out += ';';
    for (const std::string& t : tokens) {
      const std::string last = LastElement(Slashed(t));
      *out += std::to_string(last.size());
      *out += ':';
      *out += last;
    }
  }
  return true;
}

// Whether the tail after the root of each of the desired entry's tokens
// under it holds a folder separator (or is empty): then a copy's token
// ending in that tail ends in the same last element.
bool TailsSpanFolders(const json::Value& d, const std::string& root) {
  for (const char* key : {"command", "commandWindows"}) {
    std::vector<std::string> tokens;
    const std::string text = Member(d, key);
    const bool ok = std::string_view(key) == "command" ? SplitPOSIXHookCommand(text, &tokens)
                                                       : SplitWindowsHookCommand(text, &tokens);
    if (!ok) return false;
    for (const std::string& t : tokens) {
      if (!strutil::HasPrefix(t, root)) continue;
      const std::string tail = Slashed(t.substr(root.size()));
      if (!tail.empty() && tail.find('/') == std::string::npos) return false;
    }
  }
  return true;
}

// The registrations of the events relocation looks at, by where they
// stand (group, then place in its list: document order), and looked up
// by slot key and by command shape. Places stay fixed while the entries
// are moved or dropped; Compact drops the removed ones from the lists
// at the end.
class RelocationIndex {
 public:
  using Place = std::pair<size_t, size_t>;

  RelocationIndex(json::Value* doc, const std::string& event, const std::string& root,
                  CodexHookKeyMemo* keys)
      : doc_(doc), event_(event), root_(root), keys_memo_(keys) {
    json::Array* groups = EventGroups(doc_, event_);
    if (!groups) return;
    for (size_t gi = 0; gi < groups->size(); ++gi) {
      json::Value& g = (*groups)[gi];
      if (!g.is_object()) continue;
      json::Value* list = g.as_object().Find("hooks");
      if (!list || !list->is_array()) continue;
      const std::string matcher = GroupMatcher(g);
      for (size_t ei = 0; ei < list->as_array().size(); ++ei) {
        const json::Value& e = list->as_array()[ei];
        if (e.is_object()) Add({gi, ei}, matcher, e);
      }
    }
  }

  // Whether a registration of the slot stands under the event and matcher
  // the key names.
  bool Present(const std::string& key) const {
    auto it = slots_.find(key);
    return it != slots_.end() && it->second > 0;
  }

  // The places under matcher that may hold a stale copy of d, in
  // document order; every place under matcher when the shape cannot tell.
  std::vector<Place> Candidates(const std::string& matcher, const json::Value& d,
                                const std::string& root) const {
    std::string shape;
    const std::set<Place>* from = nullptr;
    if (TailsSpanFolders(d, root) && CommandShape(d, &shape)) {
      auto it = by_shape_.find({matcher, shape});
      if (it == by_shape_.end()) return {};
      from = &it->second;
    } else {
      auto it = by_matcher_.find(matcher);
      if (it == by_matcher_.end()) return {};
      from = &it->second;
    }
    return std::vector<Place>(from->begin(), from->end());
  }

  json::Value& At(const Place& p) {
    return (*EventGroups(doc_, event_))[p.first].as_object().Find("hooks")->as_array()[p.second];
  }

  void Replace(const Place& p, const std::string& matcher, const json::Value& entry) {
    Drop(p);
    removed_.erase(p);
    At(p) = entry;
    Add(p, matcher, At(p));
  }

  void Remove(const Place& p) {
    Drop(p);
    removed_.insert(p);
  }

  void Compact() {
    if (removed_.empty()) return;
    json::Array* groups = EventGroups(doc_, event_);
    std::map<size_t, std::set<size_t>> by_group;
    for (const Place& p : removed_) by_group[p.first].insert(p.second);
    for (const auto& [gi, gone] : by_group) {
      json::Array& list = (*groups)[gi].as_object().Find("hooks")->as_array();
      json::Array kept;
      for (size_t ei = 0; ei < list.size(); ++ei)
        if (!gone.count(ei)) kept.push_back(std::move(list[ei]));
      list = std::move(kept);
    }
    removed_.clear();
  }

 private:
  struct Keys {
    std::string matcher;
    std::string slot;
    std::string shape;  // empty: no shape
  };

  void Add(const Place& p, const std::string& matcher, const json::Value& e) {
    Keys k{matcher,
           keys_memo_ ? keys_memo_->Key(event_, matcher, e) : CodexHookOwnershipKey(event_, matcher, e),
           ""};
    slots_[k.slot]++;
    by_matcher_[matcher].insert(p);
    // Portable and absolute spellings of one command have one shape.
    if (CommandShape(WithAbsoluteCommand(e, root_), &k.shape)) {
      by_shape_[{matcher, k.shape}].insert(p);
    } else {
      k.shape.clear();
    }
    keys_[p] = std::move(k);
  }

  void Drop(const Place& p) {
    auto it = keys_.find(p);
    if (it == keys_.end()) return;
    const Keys& k = it->second;
    slots_[k.slot]--;
    by_matcher_[k.matcher].erase(p);
    if (auto s = by_shape_.find({k.matcher, k.shape}); s != by_shape_.end()) s->second.erase(p);
    keys_.erase(it);
  }

  json::Value* doc_;
  std::string event_;
  std::string root_;
  CodexHookKeyMemo* keys_memo_;
  std::map<Place, Keys> keys_;
  std::unordered_map<std::string, int> slots_;
  std::map<std::string, std::set<Place>> by_matcher_;
  std::map<std::pair<std::string, std::string>, std::set<Place>> by_shape_;
  std::set<Place> removed_;
};

}  // namespace

Result<std::map<std::string, std::string>> RelocateCodexProjectHookEntries(
    json::Value* doc, const std::string& root, const std::string& home,
    const std::vector<CodexDesiredHookRegistration>& desired, const CodexSiblingClaims& claims,
    CodexHookKeyMemo* keys) {
  std::map<std::string, std::string> placed;
  json::Value* hooks = doc->as_object().Find("hooks");
  if (!hooks || !hooks->is_object() || root.empty()) return placed;
  // Each event's registrations are indexed once: looking every desired
  // registration's slot and copies up by scanning the event was quadratic
  // in the registrations (with two content hashes per pair).
  std::map<std::string, RelocationIndex> indexes;
  Error err;
  for (const CodexDesiredHookRegistration& d : desired) {
    const json::Value abs = WithAbsoluteCommand(d.Entry, root);
    std::vector<std::string> tokens;
    bool uses_root = false;
    if (SplitPOSIXHookCommand(Member(abs, "command"), &tokens))
      for (const std::string& t : tokens)
        if (strutil::HasPrefix(t, root)) uses_root = true;
    if (!uses_root) continue;
    if (!EventGroups(doc, d.Event)) continue;
    RelocationIndex& index = indexes.try_emplace(d.Event, doc, d.Event, root, keys).first->second;
    const bool present = index.Present(d.Key);
    bool done = false;
    for (const RelocationIndex::Place& p : index.Candidates(d.Matcher, abs, root)) {
      json::Value& e = index.At(p);
      if (!IsRelocatedCodexHookCopy(e, d.Entry, root, home)) continue;
      auto hash = CodexHookContentHash(e);
      if (!hash.ok()) {
        err = hash.error();
        continue;
      }
      if (claims.HookClaimsContent(CodexHookOwnershipKey(d.Event, d.Matcher, e), *hash)) continue;
      if (!present && !done) {
        index.Replace(p, d.Matcher, d.Entry);
        done = true;
        placed[d.Key] = d.Hash;
      } else {
        index.Remove(p);
      }
    }
    if (err) break;
  }
  for (auto& [event, index] : indexes) index.Compact();
  if (err) return err;
  return placed;
}

namespace {

// A lookup key for a command's tokens (already slashed): token lists the
// legacy test calls the same (equal, or equal as Windows names) have
// equal keys.
std::string FoldedTokensKey(const std::vector<std::string>& tokens) {
  std::string key;
  for (const std::string& t : tokens) {
    const std::string folded = fsutil::FoldWindowsNameKey(t);
    key += std::to_string(folded.size());
    key += ':';
    key += folded;
  }
  return key;
}

}  // namespace

std::vector<std::string> RemoveLegacyCodexHookDuplicates(
    json::Value* doc, const std::string& codex_root,
    const std::vector<CodexDesiredHookRegistration>& desired, const CodexOwnershipIndex& index,
    const CodexSiblingClaims& claims) {
  std::vector<std::string> removed;
  json::Value* hooks = doc->as_object().Find("hooks");
  if (!hooks || !hooks->is_object() || codex_root.empty()) return removed;
  const std::string prefix = Slashed(pathx::Join({codex_root, "hooks"})) + "/";
  const std::string prefix_lower = strutil::ToLower(prefix);
  // With the owned ids in a set, each command split once and each event's
  // registrations indexed by their first command's tokens (folded as
  // Windows names), each registration the kit ships is compared only with
  // the entries that can be its legacy duplicates, not with every entry of
  // its event: a forced reinstall of a kit with hundreds of hooks stays
  // linear in the entries.
  const std::unordered_set<std::string> owned(index.HookIDs.begin(), index.HookIDs.end());
  struct Split {
    bool ok = false;
    std::vector<std::string> tokens;  // already slashed
  };
  std::unordered_map<std::string, Split> posix_splits, windows_splits;
  auto split = [](std::unordered_map<std::string, Split>& memo, const std::string& text,
                  bool windows) -> const Split& {
    auto [it, fresh] = memo.try_emplace(text);
    if (fresh) {
      it->second.ok = windows ? SplitWindowsHookCommand(text, &it->second.tokens)
                              : SplitPOSIXHookCommand(text, &it->second.tokens);
      for (std::string& tok : it->second.tokens) tok = Slashed(tok);
    }
    return it->second;
  };
  auto equal_slashed = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && !fsutil::EqualFoldWindowsName(a[i], b[i])) return false;
    return true;
  };
  // Where each entry stands (group, then place in its list) stays fixed
  // while entries are removed; the lists are rebuilt at the end.
  using Place = std::pair<size_t, size_t>;
  struct EventEntries {
    std::map<std::pair<std::string, std::string>, std::set<Place>> by_tokens;  // matcher, key
    std::set<Place> gone;
  };
  std::map<std::string, EventEntries> events;
  auto entries_of = [&](const std::string& event, json::Array& groups) -> EventEntries& {
    auto [it, fresh] = events.try_emplace(event);
    if (!fresh) return it->second;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      json::Value& g = groups[gi];
      json::Value* list = g.is_object() ? g.as_object().Find("hooks") : nullptr;
      if (!list || !list->is_array()) continue;
      const std::string matcher = GroupMatcher(g);
      for (size_t ei = 0; ei < list->as_array().size(); ++ei) {
        const json::Value& e = list->as_array()[ei];
        if (!e.is_object()) continue;
        // A legacy duplicate's first command runs one of the
        // registration's commands, read either way.
        const json::Value* v = e.Get("command");
        if (!v) v = e.Get("commandWindows");
        if (!v || !v->is_string() || v->as_string().empty()) continue;
        for (bool windows : {false, true})
          if (const Split& s = split(windows ? windows_splits : posix_splits, v->as_string(),
                                     windows);
              s.ok)
            it->second.by_tokens[{matcher, FoldedTokensKey(s.tokens)}].insert({gi, ei});
      }
    }
    return it->second;
  };
  for (const CodexDesiredHookRegistration& d : desired) {
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> t;
    if (std::string c = Member(d.Entry, "command"); !c.empty() && SplitPOSIXHookCommand(c, &t) && !t.empty())
      lists.push_back(t);
    if (std::string c = Member(d.Entry, "commandWindows");
        !c.empty() && SplitWindowsHookCommand(c, &t) && !t.empty())
      lists.push_back(t);
    bool under = false;
    for (auto& l : lists)
      for (std::string& tok : l) {
        tok = Slashed(tok);
        if (strutil::HasPrefix(tok, prefix) || strutil::HasPrefix(strutil::ToLower(tok), prefix_lower))
          under = true;
      }
    if (!under) continue;
    json::Array* groups = EventGroups(doc, d.Event);
    if (!groups) continue;
    EventEntries& entries = entries_of(d.Event, *groups);
    std::set<Place> candidates;
    for (const auto& l : lists)
      if (auto it = entries.by_tokens.find({d.Matcher, FoldedTokensKey(l)});
          it != entries.by_tokens.end())
        candidates.insert(it->second.begin(), it->second.end());
    for (const Place& p : candidates) {
      if (entries.gone.count(p)) continue;
      const json::Value& e = (*groups)[p.first].as_object().Find("hooks")->as_array()[p.second];
      // A legacy duplicate runs exactly one of this registration's
      // commands; all of these must hold.
      bool has_any = false, legacy = true;
      for (const char* k : {"command", "commandWindows"}) {
        const json::Value* v = e.Get(k);
        if (!v) continue;
        has_any = true;
        if (!v->is_string() || v->as_string().empty()) {
          legacy = false;
          break;
        }
        bool match = false;
        if (const Split& a = split(posix_splits, v->as_string(), false); a.ok)
          for (const auto& l : lists) match = match || equal_slashed(a.tokens, l);
        if (!match)
          if (const Split& b = split(windows_splits, v->as_string(), true); b.ok)
            for (const auto& l : lists) match = match || equal_slashed(b.tokens, l);
        if (!match) {
          legacy = false;
          break;
        }
      }
      if (!has_any || !legacy || SameCodexHookSlot(e, d.Entry)) continue;
      const std::string key = CodexHookOwnershipKey(d.Event, d.Matcher, e);
      if (owned.count(key) != 0 || claims.HookClaimsAny(key)) continue;
      removed.push_back(CodexHookDisplayName(d.Event, d.Matcher, e));
      entries.gone.insert(p);
    }
  }
  for (auto& [event, entries] : events) {
    if (entries.gone.empty()) continue;
    json::Array& groups = *EventGroups(doc, event);
    json::Array kept_groups;
    auto gone = entries.gone.begin();
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      json::Value& g = groups[gi];
      if (gone == entries.gone.end() || gone->first != gi) {
        kept_groups.push_back(std::move(g));
        continue;
      }
      json::Array kept;
      json::Array& list = g.as_object().Find("hooks")->as_array();
      for (size_t ei = 0; ei < list.size(); ++ei) {
        if (gone != entries.gone.end() && *gone == Place{gi, ei}) {
          ++gone;
          continue;
        }
        kept.push_back(std::move(list[ei]));
      }
      // A group the removals emptied goes unless it holds more than its
      // registrations and matcher.
      if (kept.empty() && GroupHasOnlyHooksAndMatcher(g)) continue;
      g.as_object().Set("hooks", json::Value(std::move(kept)));
      kept_groups.push_back(std::move(g));
    }
    groups = std::move(kept_groups);
  }
  return removed;
}

}  // namespace zv::codex
