/*
 * Installs a kit's hooks for Codex: it places the runtime marker and the hook scripts, translates
 * the kit's manifest into Codex registrations and merges those into the hooks.json that the user
 * and other kits share. Control runs from the prepared entries through the translation to the
 * merge, so an error while placing scripts returns before hooks.json is touched. The merge works
 * on a copy of the document and fills one map of claims, ownership key to content hash, which
 * decides what is updated, pruned, sorted and finally recorded. One key memo serves its passes.
 * The ownership index travels from the script placement to the merge unsaved and is written after
 * hooks.json, so a failed write there records no new claims.
 */
#include "adapters/codex/hookwriter.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/emitlog.h"
#include "adapters/codex/emitscope.h"
#include "adapters/codex/hookcommand.h"
#include "adapters/codex/hookmanifest.h"
#include "adapters/codex/hookrelocate.h"
#include "adapters/codex/hooksdoc.h"
#include "adapters/codex/marker.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/manifest.h"
#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {
namespace {

using strutil::Quote;

// The provider fields of one Claude Code handler that Codex uses: the same
// record the setup answers carry.
using ClaudeHookEntry = KitHookEntry;

// A missing or null member leaves *out as it was, so the field keeps its default; a value of
// another type is an error, not a conversion.
Status DecodeString(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Get(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string())
    return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                  json::TypeName(*v), key));
  *out = v->as_string();
  return {};
}

// Decoding is strict about types and lenient about absence: a wrong type fails the whole handler,
// while a member that is not there leaves its field alone. Members not asked for here are ignored.
Result<ClaudeHookEntry> DecodeClaudeHookEntry(const hookrefs::Handler& h) {
  json::Value raw;
  ZV_TRY_STATUS(h.DecodeProviderFields(&raw));
  ClaudeHookEntry e;
  if (!raw.is_object())
    return Error::New(std::string("json: cannot unmarshal ") + json::TypeName(raw) +
                      " into a hook handler");
  ZV_TRY_STATUS(DecodeString(raw, "type", &e.Type));
  ZV_TRY_STATUS(DecodeString(raw, "command", &e.Command));
  ZV_TRY_STATUS(DecodeString(raw, "permissionDecision", &e.PermissionDecision));
  ZV_TRY_STATUS(DecodeString(raw, "decision", &e.Decision));
  ZV_TRY_STATUS(DecodeString(raw, "additionalContext", &e.AdditionalContext));
  if (const json::Value* a = raw.Get("args"); a && !a->is_null()) {
    if (!a->is_array())
      return Error::New(fmt::format("json: cannot unmarshal {} into field args of type []string",
                                    json::TypeName(*a)));
    // A null args list was accepted above as absent, but a null inside the list is refused like
    // any other non-string: dropping it would shift the arguments after it.
    for (const json::Value& s : a->as_array()) {
      if (!s.is_string())
        return Error::New(fmt::format(
            "json: cannot unmarshal {} into field args of type string", json::TypeName(s)));
      e.Args.push_back(s.as_string());
    }
  }
  // A number GetInt64 cannot take is reported by its own text, another type by its type name. The
  // translation later leaves a timeout of 0 out of the registration.
  if (const json::Value* t = raw.Get("timeout"); t && !t->is_null()) {
    if (!t->is_number() || !t->GetInt64(&e.Timeout))
      return Error::New(fmt::format("json: cannot unmarshal {} into field timeout of type int",
                                    t->is_number() ? t->number_text() : json::TypeName(*t)));
  }
  return e;
}

// The names go to the emit log and the collectors. They cover the whole group, including handlers
// whose type is dropped later, because they are taken before handlers are filtered.
std::vector<std::string> GroupHandlerNames(const hookrefs::Group& g) {
  std::vector<std::string> names;
  for (const hookrefs::Handler& h : g.Handlers) names.push_back(HookHandlerName(h.Command, h.Args));
  return names;
}

using DesiredRegistration = CodexDesiredHookRegistration;

// Turns the event-to-groups map into a flat list, each registration with its content hash and
// ownership key worked out once. Equal entries are not joined here: the second one finds the first
// through the slot index when it is applied, so one stands in the document.
Result<std::vector<DesiredRegistration>> FlattenDesiredCodexHooks(const DesiredHooks& desired,
                                                                  CodexHookKeyMemo* keys) {
  std::vector<DesiredRegistration> out;
  for (const auto& [event, groups] : desired) {
    for (const json::Value& g : groups) {
      const std::string matcher = GroupMatcher(g);
      const json::Value* list = g.Get("hooks");
      if (!list || !list->is_array()) continue;
      for (const json::Value& entry : list->as_array()) {
        DesiredRegistration r{event, matcher, entry, "", ""};
        auto hash = CodexHookContentHash(entry);
        if (!hash.ok()) return hash.error();
        r.Hash = *hash;
        r.Key = keys->Key(event, matcher, entry);
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// Where the first registration of each slot sits under its event and
// matcher, found by its ownership key (event, matcher and slot identity:
// the same key as SameCodexHookSlot's answer). A merge looks every
// desired registration up; scanning the document for each was quadratic
// in the registrations. Positions, not pointers: an append may move an
// array's elements. The merge only appends registrations and replaces one
// with another of the same slot, and Added keeps the index true for the
// appends.
class CodexHookSlotIndex {
 public:
  // Must be built after the relocation and the removal of legacy duplicates, since both can change
  // the positions stored here. Keys go through the merge's memo, so the later passes reuse them.
  CodexHookSlotIndex(const json::Value& doc, CodexHookKeyMemo* keys) {
    const json::Value* hooks = doc.Get("hooks");
    if (!hooks || !hooks->is_object()) return;
    for (const auto& [event, groups] : hooks->as_object()) {
      if (!groups.is_array()) continue;
      const json::Array& gs = groups.as_array();
      for (size_t gi = 0; gi < gs.size(); ++gi) {
        const json::Value& g = gs[gi];
        if (!g.is_object()) continue;
        const json::Value* list = g.Get("hooks");
        if (!list || !list->is_array()) continue;
        const std::string matcher = GroupMatcher(g);
        const json::Array& es = list->as_array();
        // emplace keeps the position already stored, so the first copy in document order wins.
        // With the same slot in groups 0 and 2 under one matcher, the entry in group 0 is the one
        // Find returns.
        for (size_t ei = 0; ei < es.size(); ++ei)
          if (es[ei].is_object())
            first_.emplace(keys->Key(event, matcher, es[ei]), Position{gi, ei});
      }
    }
  }

  // The first registration of the slot key names; null when none.
  json::Value* Find(json::Value* doc, const std::string& event, const std::string& key) const {
    // The returned pointer is good until the next append to the document, which may move the
    // array's elements. A position that no longer fits the document reads as not found.
    auto it = first_.find(key);
    if (it == first_.end()) return nullptr;
    json::Array* groups = Groups(doc, event);
    if (!groups || it->second.group >= groups->size()) return nullptr;
    json::Value* list = (*groups)[it->second.group].as_object().Find("hooks");
    if (!list || !list->is_array() || it->second.entry >= list->as_array().size()) return nullptr;
    return &list->as_array()[it->second.entry];
  }

  // After AddCodexHookEntry put a registration of key under event and
  // matcher: it went to the end of the first group with that matcher.
  void Added(json::Value* doc, const std::string& event, const std::string& matcher,
             const std::string& key) {
    json::Array* groups = Groups(doc, event);
    if (!groups) return;
    // Walks the groups by the same test as AddCodexHookEntry, so it stops at the group that took
    // the entry. Call it straight after the add: the position is taken from the end of the list. A
    // list of two that grew to three gives entry 2.
    for (size_t gi = 0; gi < groups->size(); ++gi) {
      json::Value& g = (*groups)[gi];
      if (!g.is_object() || GroupMatcher(g) != matcher) continue;
      const json::Value* list = g.as_object().Find("hooks");
      if (list && list->is_array() && !list->as_array().empty())
        first_.emplace(key, Position{gi, list->as_array().size() - 1});
      return;
    }
  }

 private:
  // Zero-based indexes into the event's array and the group's "hooks" array. They count elements
  // of any shape, including those the index skips, so they can be used on the arrays directly.
  struct Position {
    size_t group;
    size_t entry;
  };

  // Null when the document has no array for the event; doc itself must be an object.
  static json::Array* Groups(json::Value* doc, const std::string& event) {
    json::Value* hooks = doc->as_object().Find("hooks");
    if (!hooks || !hooks->is_object()) return nullptr;
    json::Value* groups = hooks->as_object().Find(event);
    return groups && groups->is_array() ? &groups->as_array() : nullptr;
  }

  // One map serves the whole document because the key already holds the event and the matcher.
  std::map<std::string, Position> first_;
};


// An empty result means the index has no hash for the key. Comparing it with a computed content
// hash is sound, since a SHA-256 in hex is never empty.
std::string Recorded(const CodexOwnershipIndex& index, const std::string& key) {
  auto it = index.HookHashes.find(key);
  return it == index.HookHashes.end() ? std::string() : it->second;
}

// Brings one desired registration into the document and decides whether this install claims it. A
// free slot is filled and claimed. A taken slot is compared by content hash, and the outcome
// depends on what this install recorded and what siblings claim. Leaving a key out of claims gives
// it up, because the index is rewritten from that map.
Status ApplyCodexHookRegistration(json::Value* doc, CodexHookSlotIndex* slots,
                                  const std::string& hooks_path, const DesiredRegistration& d,
                                  const CodexOwnershipIndex& index,
                                  const std::set<std::string>& hook_ids,
                                  const CodexSiblingClaims& siblings,
                                  std::map<std::string, std::string>* claims,
                                  std::vector<std::string>* warnings) {
  json::Value* existing = slots->Find(doc, d.Event, d.Key);
  if (!existing) {
    // The index has to learn of the append before the next registration is looked up, or a second
    // desired entry of the same slot would be appended as a duplicate.
    AddCodexHookEntry(doc, d.Event, d.Matcher, d.Entry);
    slots->Added(doc, d.Event, d.Matcher, d.Key);
    (*claims)[d.Key] = d.Hash;
    return {};
  }
  auto hash = CodexHookContentHash(*existing);
  if (!hash.ok())
    return Errorf("codex hooks: hash existing entry ({}): {}",
                  CodexHookDisplayName(d.Event, d.Matcher, *existing), hash.error());
  const std::string display = CodexHookDisplayName(d.Event, d.Matcher, d.Entry);
  if (*hash == d.Hash) {
    // The wanted content already stands there. It is claimed if this install recorded the key
    // before or a sibling claims the same content; otherwise the user may have written it, and
    // claiming it would let a later prune delete it. A claim made by the relocation stays either
    // way.
    if (hook_ids.count(d.Key) || siblings.HookClaimsContent(d.Key, d.Hash))
      (*claims)[d.Key] = d.Hash;
    return {};
  }
  // Content this install recorded is its own to update even when another
  // install shares it: otherwise two installs sharing a registration would
  // block each other's update for good.
  if (siblings.HookClaimsContent(d.Key, *hash) && Recorded(index, d.Key) != *hash)
    return Errorf("codex hooks: {}: {} is owned by another kit with different content; refusing "
                  "merge",
                  Quote(AbsoluteCodexPath(hooks_path)), display);
  // Say the file holds B and C is wanted. With nothing recorded, B is kept unclaimed. With A
  // recorded, B is an edit: it is kept and the claim stays at A, so if the entry returns to A a
  // later merge can still replace it. With B recorded, C takes its place and is claimed.
  const std::string recorded = Recorded(index, d.Key);
  if (recorded.empty()) {
    warnings->push_back(fmt::format("codex hooks: preserving unowned hook ({})", display));
  } else if (recorded != *hash) {
    warnings->push_back(fmt::format("codex hooks: preserving modified hook ({})", display));
    (*claims)[d.Key] = recorded;
  } else {
    *existing = d.Entry;
    (*claims)[d.Key] = d.Hash;
  }
  return {};
}

// Removes registrations an earlier install recorded that this merge did not claim. An entry goes
// when its key is in hook_ids and not in claims, its hash is the recorded one and no sibling
// claims that content. It must run after all desired registrations were applied, or those still
// wanted would look stale. On error doc is left with parts moved out, so the caller has to discard
// it.
Result<bool> PruneStaleCodexHookClaims(json::Value* doc, const CodexOwnershipIndex& index,
                                       const std::set<std::string>& hook_ids,
                                       const CodexSiblingClaims& siblings,
                                       const std::map<std::string, std::string>& claims,
                                       CodexHookKeyMemo* keys) {
  json::Value* hooks = doc->as_object().Find("hooks");
  if (!hooks || !hooks->is_object()) return false;
  bool removed_any = false;
  // Collected first and erased after the loop, because erasing a member while iterating over the
  // object would upset the iteration.
  std::vector<std::string> emptied_events;
  const bool had_events = !hooks->as_object().empty();
  for (auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    // An event whose array was already empty is not this install's doing, so it stays; the same
    // goes for an empty "hooks" object through had_events.
    const bool had_groups = !groups.as_array().empty();
    json::Array kept_groups;
    for (json::Value& g : groups.as_array()) {
      json::Value* list = g.is_object() ? g.as_object().Find("hooks") : nullptr;
      // Nothing can be claimed in a group without a list of registrations, so it is carried over
      // as it is.
      if (!list || !list->is_array()) {
        kept_groups.push_back(std::move(g));
        continue;
      }
      const std::string matcher = GroupMatcher(g);
      json::Array kept;
      bool removed = false;
      for (json::Value& e : list->as_array()) {
        if (!e.is_object()) {
          kept.push_back(std::move(e));
          continue;
        }
        const std::string& key = keys->Key(event, matcher, e);
        // Still wanted, or not recorded by this install: either is enough to keep the entry, and
        // the hash need not be computed.
        if (claims.count(key) || !hook_ids.count(key)) {
          kept.push_back(std::move(e));
          continue;
        }
        auto hash = CodexHookContentHash(e);
        if (!hash.ok())
          return Errorf("codex hooks: hash stale entry (event={}): {}", event, hash.error());
        // An entry edited since it was recorded fails the hash comparison and stays. As its key is
        // not in claims, the index written afterwards no longer names it, and from then on it is
        // treated like a registration of the user's.
        if (!siblings.HookClaimsContent(key, *hash) && *hash == Recorded(index, key)) {
          removed = true;
          continue;
        }
        kept.push_back(std::move(e));
      }
      // The registrations were moved out of the group: put back what stays.
      if (!removed) {
        g.as_object().Set("hooks", json::Value(std::move(kept)));
        kept_groups.push_back(std::move(g));
        continue;
      }
      removed_any = true;
      // An emptied group disappears unless it carries a member beyond "hooks" and "matcher"; in
      // that case it stays with an empty list, so that the extra member is not lost.
      if (kept.empty() && GroupHasOnlyHooksAndMatcher(g)) continue;
      g.as_object().Set("hooks", json::Value(std::move(kept)));
      kept_groups.push_back(std::move(g));
    }
    groups = json::Value(std::move(kept_groups));
    if (had_groups && groups.as_array().empty()) emptied_events.push_back(event);
  }
  // The clean-up works upwards. If "Stop" held one group with one stale entry, the group goes,
  // then "Stop", and if that was the last event "hooks" goes too, which can leave an empty
  // document.
  for (const std::string& e : emptied_events) hooks->as_object().Erase(e);
  if (had_events && hooks->as_object().empty()) doc->as_object().Erase("hooks");
  return removed_any;
}

// owed: loaded is a placement's index not saved yet, written whatever it
// holds.
Status WriteCodexOwnershipIndexIfRelevant(const ctx::Context& ctx, const std::string& path,
                                          const CodexOwnershipIndex& loaded,
                                          const std::map<std::string, std::string>& claims,
                                          bool owed) {
  // With nothing claimed now and nothing held before, no index file is created. Empty claims over
  // an index that did hold something still go on, since that write is what releases the old
  // claims.
  if (!owed && claims.empty() && loaded.HookIDs.empty() && loaded.Paths.empty() &&
      loaded.PendingHashes.empty() && loaded.DeferredHashes.empty())
    return {};
  std::vector<std::string> hook_ids;
  std::map<std::string, std::string> hook_hashes;
  // claims is a sorted map, so the ids come out in a stable order and each hash belongs at the end
  // of the new map, which is what the hint says.
  for (const auto& [key, hash] : claims) {
    if (key.empty() || hash.empty()) continue;
    hook_ids.push_back(key);
    hook_hashes.emplace_hint(hook_hashes.end(), key, hash);
  }
  const std::string bytes = EncodeCodexOwnershipIndexWithHooks(loaded, hook_ids, hook_hashes);
  auto current = fsutil::ReadFile(path);
  // A record that exists but cannot be read stops the merge: overwriting it unseen could lose what
  // it holds.
  if (!current.ok() && !fsutil::IsNotExist(current.error()))
    return Errorf("codex hooks: read ownership index {}: {}", Quote(path), current.error());
  // Equal bytes end the call before the observer is told of a mutation, so a repeated install
  // leaves the record untouched.
  if (current.ok() && *current == bytes) return {};
  if (Error e = MkdirAllTracked(ctx, pathx::Dir(path), 0750))
    return Errorf("codex hooks: mkdir for ownership index {}: {}", Quote(path), e);
  if (Error e = NotifyBeforeMutation(ctx, path))
    return Errorf("codex hooks: prepare ownership mutation {}: {}", Quote(path), e);
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, bytes, 0600))
    return Errorf("codex hooks: write ownership index {}: {}", Quote(path), e);
  // Set as soon as the file is on disk and before the observer is told, so a failure in that last
  // call still leaves the state marked as started.
  if (auto s = MutationStateFrom(ctx)) s->Started = true;
  if (Error e = NotifyAfterMutation(ctx, path, bytes, 0600))
    return Errorf("codex hooks: record ownership mutation {}: {}", Quote(path), e);
  return {};
}

}  // namespace

// The sidecar sits beside the given lifecycle folder, not in it: for "/r/kits/a" the folder is
// "/r/kits". Installs whose lifecycle folders share a parent therefore share one sidecar.
std::string HooksOriginPath(const std::string& path) {
  return pathx::Join({pathx::Dir(pathx::Clean(path)), std::string(kHooksOriginFile)});
}

// The first answer stands. Once a merge has created hooks.json, the next one finds it existing and
// would report "preexisting", so a sidecar that is already there must not be rewritten.
Status WriteCodexHooksOriginIfAbsent(const ctx::Context& ctx, const std::string& lifecycle_dir,
                                     bool preexisting) {
  const std::string path = HooksOriginPath(lifecycle_dir);
  // Lstat looks at the name itself, so a symbolic link counts as present even when its target is
  // missing.
  auto info = fsutil::Lstat(path);
  if (info.ok()) return {};
  if (!fsutil::IsNotExist(info.error()))
    return Errorf("codex hooks: stat origin sidecar {}: {}", Quote(path), info.error());
  json::Object o;
  o.Append("version", json::Value(1LL));
  o.Append("origin", json::Value(preexisting ? "preexisting" : "zolvane-created"));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  const std::string bytes = json::Encode(json::Value(std::move(o)), opts);
  if (Error e = MkdirAllTracked(ctx, pathx::Dir(path), 0750))
    return Errorf("codex hooks: mkdir for origin sidecar {}: {}", Quote(path), e);
  if (Error e = NotifyBeforeMutation(ctx, path))
    return Errorf("codex hooks: prepare mutation origin sidecar {}: {}", Quote(path), e);
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, bytes, 0600))
    return Errorf("codex hooks: write origin sidecar {}: {}", Quote(path), e);
  if (auto s = MutationStateFrom(ctx)) s->Started = true;
  if (Error e = NotifyAfterMutation(ctx, path, bytes, 0600))
    return Errorf("codex hooks: record mutation origin sidecar {}: {}", Quote(path), e);
  return {};
}

Result<HooksMergeResult> MergeCodexHooksJSONReported(const ctx::Context& ctx,
                                                     const std::string& codex_root,
                                                     const std::string& lifecycle_dir,
                                                     const DesiredHooks& desired,
                                                     bool global_or_project, bool project,
                                                     std::optional<CodexOwnershipIndex>* placed) {
  HooksMergeResult out;
  const std::string path = pathx::Join({codex_root, "hooks.json"});
  ZV_ASSIGN_OR_RETURN(LoadedHooksDocument loaded, LoadCodexHooksDocument(path));
  const std::string index_path = pathx::Join({lifecycle_dir, std::string(kOwnershipIndexFile)});
  // The placement's index is what its save would have left on disk.
  const bool owed = placed != nullptr && placed->has_value();
  CodexOwnershipIndex index;
  // Resetting the optional tells the caller that the merge has taken the index over; if it were
  // left set, the caller would save it separately.
  if (owed) {
    SettleCodexOwnershipIndex(index_path, &**placed);
    index = std::move(**placed);
    placed->reset();
  } else {
    ZV_ASSIGN_OR_RETURN(index, LoadCodexOwnershipIndex(index_path));
  }
  ZV_ASSIGN_OR_RETURN(CodexSiblingClaims siblings, LoadSiblingCodexOwnershipClaims(lifecycle_dir));
  // Every pass below asks for the ownership keys of the same registrations.
  CodexHookKeyMemo keys;
  ZV_ASSIGN_OR_RETURN(std::vector<DesiredRegistration> regs,
                      FlattenDesiredCodexHooks(desired, &keys));

  // A copy, because the document as loaded is compared with the merged one at the end.
  json::Value doc = loaded.Document;
  std::map<std::string, std::string> claims;
  // An unknown Codex home is no error here: the relocation accepts an empty path. The claims it
  // returns are the starting set for this merge, and it runs before the slot index is built so
  // that the entries it placed are found as present.
  if (project) {
    auto home = ResolveCodexHome();
    ZV_ASSIGN_OR_RETURN(claims, RelocateCodexProjectHookEntries(&doc, codex_root,
                                                                home.ok() ? *home : "", regs,
                                                                siblings, &keys));
  }
  std::vector<std::string> legacy;
  framework::HookRuntimeSnapshotFunc snapshot = CodexHookRuntimeSnapshotFrom(ctx);
  // Removal depends on a snapshot function being available, since the file is snapshotted before
  // such a removal is written. Without one the duplicates stay.
  if (global_or_project && !project && snapshot)
    legacy = RemoveLegacyCodexHookDuplicates(&doc, codex_root, regs, index, siblings);
  // Looked up once per registration, in the document and in the record.
  CodexHookSlotIndex slots(doc, &keys);
  const std::set<std::string> hook_ids(index.HookIDs.begin(), index.HookIDs.end());
  // The order matters for entries that share a slot: an earlier one is already in the document and
  // the index when a later one is looked up.
  for (const DesiredRegistration& d : regs)
    ZV_TRY_STATUS(ApplyCodexHookRegistration(&doc, &slots, path, d, index, hook_ids, siblings,
                                             &claims, &out.Warnings));
  // The returned flag is not needed, as a removal shows when the documents are compared below.
  if (auto pruned = PruneStaleCodexHookClaims(&doc, index, hook_ids, siblings, claims, &keys);
      !pruned.ok())
    return pruned.error();

  // Sibling keys count as owned too, so their registrations are sorted together with this
  // install's and not left among the user's. Keys kept in claims for an edited entry are sorted as
  // well.
  std::set<std::string> owned;
  for (const auto& [key, hash] : claims) owned.insert(key);
  for (const auto& [key, hashes] : siblings.Hooks.Hashed) owned.insert(key);
  owned.insert(siblings.Hooks.Bare.begin(), siblings.Hooks.Bare.end());
  OrderCodexHooksDocument(&doc, owned, &keys);
  const std::string bytes = MarshalCodexHooksDocument(doc);

  // The path stays empty in this case, which also keeps the origin sidecar from being written for
  // a file that does not exist.
  if (!loaded.Existed && doc.as_object().empty()) {
    // Nothing to write and no file: no path either.
  } else if (loaded.Existed &&
             (bytes == loaded.Raw || SameCodexHooksDocument(doc, loaded.Document))) {
    // Comparing documents as well as bytes spares the user's formatting: a file indented with four
    // spaces that already holds the merged content is not rewritten with two.
    out.Path = path;
  } else {
    std::string legacy_notice;
    if (!legacy.empty()) {
      // Taken before the first change, so a failed snapshot ends the merge with hooks.json intact.
      // The notice is prepared here but handed out after the write succeeded.
      auto snap = snapshot(ctx, {path});
      if (!snap.ok())
        return Errorf("codex hooks: snapshot {} before removing legacy duplicate hook "
                      "registrations; nothing was changed: {}",
                      Quote(path), snap.error());
      legacy_notice = fmt::format(
          "codex hooks: removed {} legacy duplicate hook registration(s) from {} that ran the "
          "same Zolvane hook script as this kit's entry: {}; {}",
          legacy.size(), Quote(AbsoluteCodexPath(path)), strutil::Join(legacy, "; "),
          SnapshotRecoveryText(snap->ID, snap->Recovery));
    }
    ZV_TRY_STATUS(MakeCodexManagedParentTracked(ctx, codex_root, path, 0750));
    if (Error e = NotifyBeforeMutation(ctx, path))
      return Errorf("codex hooks: prepare mutation {}: {}", Quote(path), e);
    // Another process may have edited the file since it was loaded, and the merged text knows
    // nothing of that edit. A file that was loaded must still have the same bytes, so one that has
    // vanished is refused too.
    auto again = fsutil::ReadFile(path);
    if (loaded.Existed) {
      if (!again.ok() || *again != loaded.Raw)
        return Error::New("codex hooks: " + Quote(path) + " changed during merge; refusing overwrite");
    } else if (again.ok()) {
      // No file was there at load time, so one that reads now was created meanwhile. A read error
      // is accepted here if it says the file does not exist.
      return Error::New("codex hooks: " + Quote(path) + " changed during merge; refusing overwrite");
    } else if (!fsutil::IsNotExist(again.error())) {
      return Errorf("codex hooks: {} changed during merge; refusing overwrite: {}", Quote(path),
                    again.error());
    }
    // The observer heard of the file before the re-read: the write itself
    // is only checked against the boundary, then reported.
    ZV_TRY_STATUS(WriteCodexManagedFile(codex_root, path, bytes, 0600));
    if (auto s = MutationStateFrom(ctx)) s->Started = true;
    ZV_TRY_STATUS(NotifyAfterMutation(ctx, path, bytes, 0600));
    out.Wrote = true;
    out.Path = path;
    if (!legacy_notice.empty()) out.Notices.push_back(std::move(legacy_notice));
    // After a merge that removed the last registration there is nothing to trust, so the notice is
    // left out.
    if (CodexHooksDocumentHasEntries(doc)) out.Notices.push_back(CodexHookTrustNotice(path));
  }
  // loaded.Existed is the state before this call's own write, which is what the origin has to
  // record.
  if (!out.Path.empty() && global_or_project)
    ZV_TRY_STATUS(WriteCodexHooksOriginIfAbsent(ctx, lifecycle_dir, loaded.Existed));
  // This runs even when hooks.json was left alone, because the claims can change while the
  // document does not.
  ZV_TRY_STATUS(WriteCodexOwnershipIndexIfRelevant(ctx, index_path, index, claims, owed));
  return out;
}

// Builds the desired registrations from the manifest, merges them and updates the features
// settings. Without a manifest it returns before the merge and leaves *placed set, which tells the
// caller to save the index itself. An error while translating returns before the merge, so
// hooks.json is still unchanged.
Result<HookWriteResult> TranslateAndWriteHooksJSON(const ctx::Context& ctx, const EmitRoots& roots,
                                                   const std::string& hooks_root,
                                                   const framework::EmitRequest& req,
                                                   HookCollectors* collectors,
                                                   std::string* hooks_json,
                                                   std::optional<CodexOwnershipIndex>* placed) {
  HookWriteResult out;
  hooks_json->clear();
  if (!req.HookManifest) return out;
  DesiredHooks desired;
  // Counts groups, not matcher atoms: one dropped group and two narrowed ones make 3, however many
  // atoms the narrowed ones lost.
  int lost = 0;
  Error log_error;
  // A failed log write does not stop the install; the latest error is kept and ends up in the
  // summary line.
  auto record = [&](CodexEmitLogRecord r) {
    if (Error e = WriteCodexEmitRecord(std::move(r))) log_error = e;
  };
  for (const auto& [event, groups] : req.HookManifest->EventsInPlace()) {
    const HookEventMapping* row = LookupHookEventMapping(event);
    if (!row || !row->Supported) {
      out.Warnings.push_back(
          fmt::format("codex emitter: dropped hook event {} (no Codex equivalent)", Quote(event)));
      continue;
    }
    for (const hookrefs::Group& g : groups) {
      // The matcher is normalized under the manifest's event name, not the Codex name it maps to.
      NormalizedMatcher nm = NormalizeMatcherForCodexDetailed(event, g.Matcher);
      std::vector<std::string> names = GroupHandlerNames(g);
      if (!nm.Keep) {
        collectors->Dropped.push_back({event, g.Matcher, names});
        record({"", "dropped", event, g.Matcher, "", {}, names, std::string(kDroppedReason)});
        ++lost;
        continue;
      }
      if (!nm.DroppedAtoms.empty()) {
        NarrowedHookGroup n{event, g.Matcher, nm.Matcher, nm.DroppedAtoms, names};
        // Recorded before n is moved into the collector, since the note is computed from n.
        record({"", "narrowed", event, g.Matcher, nm.Matcher, nm.DroppedAtoms, names,
                std::string(kNarrowedReason) + n.UnguardedReadNote()});
        collectors->Narrowed.push_back(std::move(n));
        ++lost;
      }
      json::Array registrations;
      for (const hookrefs::Handler& h : g.Handlers) {
        // Checked before decoding, so a handler of a type Codex cannot run costs a warning and its
        // odd fields cannot fail the whole translation.
        if (h.Type != "command") {
          out.Warnings.push_back(fmt::format(
              "codex emitter: dropped hook type {} (event={}): not supported by Codex",
              Quote(h.Type), event));
          continue;
        }
        auto decoded = DecodeClaudeHookEntry(h);
        if (!decoded.ok())
          return Errorf("codex emitter: decode prepared hook (event={}): {}", event,
                        decoded.error());
        HookCommandEntry cmd = ResolveCodexHookCommandEntryAt(roots.CodexRoot, hooks_root,
                                                              decoded->Command, decoded->Args);
        if (roots.Scope == EmitScope::Project) {
          // Committed and copied with the project: found from where Codex
          // runs it, never by the folder the project stood in at install.
          std::string portable =
              PortableProjectHookCommand(cmd.Command, pathx::Dir(pathx::Clean(roots.CodexRoot)));
          // An empty result means no portable form was found, and the resolved command is kept.
          if (!portable.empty()) cmd.Command = std::move(portable);
        }
        // Taken over before the Skip test, so a skipped handler still leaves its explanation.
        for (std::string& w : cmd.Warnings) out.Warnings.push_back(std::move(w));
        if (cmd.Skip) continue;
        if (!decoded->AdditionalContext.empty())
          out.Warnings.push_back(fmt::format(
              "dropped additionalContext (event={}): runtime hook output cannot be configured "
              "statically",
              event));
        // permissionDecision wins when both are given: "deny" with a decision of "approve" is
        // reported as "deny". Neither reaches the registration.
        const std::string& decision = !decoded->PermissionDecision.empty()
                                          ? decoded->PermissionDecision
                                          : decoded->Decision;
        if (!decision.empty())
          out.Warnings.push_back(fmt::format(
              "dropped permissionDecision {} (event={}): runtime hook output cannot be "
              "configured statically",
              decision, event));
        // This member order is what the file shows; the content hash sorts members, so it does not
        // depend on it. Whether an optional member is present does change the hash, so an empty
        // commandWindows and a timeout of 0 are left out consistently.
        json::Object reg;
        reg.Append("type", json::Value("command"));
        reg.Append("command", json::Value(cmd.Command));
        if (!cmd.CommandWindows.empty())
          reg.Append("commandWindows", json::Value(cmd.CommandWindows));
        if (decoded->Timeout != 0)
          reg.Append("timeout", json::Value(static_cast<long long>(decoded->Timeout)));
        registrations.push_back(json::Value(std::move(reg)));
      }
      // A group whose handlers were all dropped or skipped would register nothing, so it is not
      // passed on.
      if (registrations.empty()) continue;
      json::Object group;
      if (!nm.Matcher.empty()) group.Append("matcher", json::Value(nm.Matcher));
      group.Append("hooks", json::Value(std::move(registrations)));
      // Events that map to the same Codex event gather under one name. The entry is created here
      // and nowhere else, so an empty desired below means that no handler survived.
      desired[row->CodexEvent].push_back(json::Value(std::move(group)));
    }
  }
  if (lost > 0) {
    auto log_path = CodexEmitLogPath();
    // A missing log path replaces an earlier write error, being the reason no log can be named.
    if (!log_path.ok()) log_error = log_path.error();
    std::string path = log_path.ok() ? *log_path : std::string();
    std::string line = CodexEmitMatcherSummaryLine(lost, path, log_error);
    // The line is a mere notice when the details can be read in the log, and a warning when they
    // could not be written there.
    if (log_error || path.empty()) {
      out.Warnings.push_back(std::move(line));
    } else {
      collectors->Notices.push_back(std::move(line));
    }
  }
  const std::string lifecycle = CodexHookLifecycleDir(req);
  // Called even when desired is empty: with no registration to claim, the prune step removes what
  // an earlier install of this kit recorded. The two flags are false, false for a build, true,
  // false for a global install and true, true for a project.
  auto merged = MergeCodexHooksJSONReported(ctx, roots.CodexRoot, lifecycle, desired,
                                            roots.Scope != EmitScope::Build,
                                            roots.Scope == EmitScope::Project, placed);
  if (!merged.ok()) return merged.error();
  for (std::string& w : merged->Warnings) out.Warnings.push_back(std::move(w));
  for (std::string& n : merged->Notices) collectors->Notices.push_back(std::move(n));
  if (merged->Wrote) out.FilesWritten = 1;
  *hooks_json = merged->Path;
  // The features settings are touched after a successful merge and when at least one registration
  // was wanted. Text that comes back is passed on as a warning.
  if (!desired.empty()) {
    ZV_ASSIGN_OR_RETURN(std::string off, MergeFeaturesToml(ctx, roots.CodexRoot));
    if (!off.empty()) out.Warnings.push_back(std::move(off));
  } else {
    out.Warnings.push_back(
        "codex emitter: hooks.json produced no Codex-compatible hooks after translation; "
        "releasing any prior claims");
  }
  return out;
}

// Creates the hooks folder, then writes the marker, the scripts and the registrations in that
// order, so scripts are in place before hooks.json names them. The plan is required; the manifest
// may be absent, and then no registrations are merged.
Result<HookWriteResult> WritePreparedHookEntries(const ctx::Context& ctx, const EmitRoots& roots,
                                                 const std::string& hooks_root,
                                                 const framework::EmitRequest& req,
                                                 HookCollectors* collectors,
                                                 const std::set<std::string>* seen_missing) {
  if (!req.HookPlan) return Error::New("codex emitter: prepared hook plan is missing");
  HookWriteResult out;
  const bool scripts = CodexKitHasHookScripts(req);
  // A hooks folder that is the sanctioned link to ~/.codex/hooks was
  // resolved to that real folder: it is its own boundary then.
  const std::string dir_root =
      CodexPathWithin(hooks_root, roots.CodexRoot) ? roots.CodexRoot : pathx::Dir(hooks_root);
  // A kit with neither scripts nor planned files gets no empty hooks folder.
  if (scripts || !req.HookPlan->Files.empty()) {
    if (Error e = MakeCodexManagedDirTracked(ctx, dir_root, hooks_root, 0750))
      return Errorf("codex emitter: mkdir hooks: {}", e);
  }
  // True when the marker was already there and owned, or was adopted below. A marker written for
  // the first time leaves it false, and the choice of script placement modes depends on the
  // difference.
  bool marker_verified = false;
  if (scripts) {
    ZV_ASSIGN_OR_RETURN(std::string marker, framework::RuntimeMarkerData("codex"));
    const std::string path = pathx::Join({hooks_root, std::string(kRuntimeMarkerFile)});
    auto state = ValidateCodexRuntimeMarkerDestination(path, marker, roots.OutputDir, req);
    if (state.ok()) {
      marker_verified = *state == MarkerState::PresentAndOwned;
    } else {
      // A marker with exactly the shipped bytes that no record names is
      // taken over when the kit has an install record, after a snapshot
      // the notice names.
      framework::HookRuntimeSnapshotFunc snapshot = CodexHookRuntimeSnapshotFrom(ctx);
      ZV_ASSIGN_OR_RETURN(bool adoptable, CodexRuntimeMarkerAdoptable(state.error(), bool(snapshot),
                                                                      roots.OutputDir, req));
      // The caller gets the original validation error, which says what is wrong with the marker
      // itself.
      if (!adoptable) return state.error();
      // The snapshot precedes the write that takes the marker over; if it fails, the function
      // returns with the marker as it was.
      auto snap = snapshot(ctx, {pathx::Clean(path)});
      if (!snap.ok())
        return Errorf(
            "codex emitter: snapshot the runtime marker no ownership record names before "
            "adopting it; no hook file was changed: {}",
            snap.error());
      collectors->Notices.push_back(
          framework::RuntimeMarkerAdoptionNotice("codex", path, snap->ID, snap->Recovery));
      marker_verified = true;
    }
    if (Error e = WriteCodexManagedFileTracked(ctx, dir_root, path, marker, 0600))
      return Errorf("codex emitter: write runtime marker: {}", e);
    out.FilesWritten++;
    out.WrittenPaths.push_back(path);
  }
  // The script placement's ownership index, left for the merge to write.
  std::optional<CodexOwnershipIndex> unsaved;
  // Set in the same branch that can fill unsaved, so the save near the end has a path whenever
  // there is an index to save.
  std::string unsaved_path;
  // An install shares its folder with earlier installs and other kits, so its scripts go through
  // ownership checks. A build writes its planned files straight out and keeps no index.
  if (roots.Scope != EmitScope::Build) {
    ScriptLadderScope scope;
    scope.KitName = KitName(req);
    scope.Global = roots.Scope == EmitScope::Global;
    scope.MarkerVerified = marker_verified;
    scope.Snapshot = CodexHookRuntimeSnapshotFrom(ctx);
    LadderModes modes = CodexScriptLadderModes(marker_verified, req);
    ScriptPlacement pl;
    pl.Root = hooks_root;
    pl.SubDir = "hooks";
    pl.Label = "hook script";
    pl.LifecycleDir = CodexHookLifecycleDir(req);
    pl.AdoptIdentical = modes.AdoptIdentical;
    pl.Discards = modes.Discards;
    pl.Scope = &scope;
    pl.SeenMissing = seen_missing;
    // The merge below writes the ownership record again with the hook
    // claims: the placement's claims go to disk with them, in one write.
    pl.DeferSave = true;
    unsaved_path = pathx::Join({pl.LifecycleDir, std::string(kOwnershipIndexFile)});
    ScriptPlacementResult placed;
    // The error is held back until the caller's collectors have the preserved paths, their hashes
    // and the notice; out itself is lost when the error is returned.
    Error err = ApplyCodexScriptTreeOwnership(ctx, pl, req.HookPlan->Files, &placed);
    unsaved = std::move(placed.Index);
    out.FilesWritten += placed.Written;
    for (std::string& w : placed.Warnings) out.Warnings.push_back(std::move(w));
    for (const std::string& p : placed.Managed) out.WrittenPaths.push_back(p);
    for (std::string& p : placed.Preserved) collectors->PreservedPaths.push_back(std::move(p));
    for (auto& [p, h] : placed.PreservedHashes) collectors->PreservedNativeClaims[p] = h;
    out.Copies = std::move(placed.Copies);
    if (std::string n = scope.SupersededNotice(); !n.empty())
      collectors->Notices.push_back(std::move(n));
    if (err) return err;
  } else {
    // Remembers which plan path took each destination, so that a collision can name both.
    std::map<std::string, std::string> seen;  // destination -> plan path
    for (const hookrefs::File& f : req.HookPlan->Files) {
      std::string rel = f.Path;
      // "hooks/a/run.sh" and "a/run.sh" both become a/run.sh under the hooks folder, and
      // "lib\x.sh" becomes lib/x.sh. Different plan paths can therefore meet, which is an error
      // here rather than a silent overwrite.
      if (strutil::HasPrefix(rel, "hooks/")) rel = rel.substr(6);
      const std::string dest = pathx::Join({hooks_root, strutil::ReplaceAll(rel, "\\", "/")});
      auto [it, fresh] = seen.emplace(dest, f.Path);
      if (!fresh)
        return Errorf(
            "codex emitter: hook destination collision: {} and {} both produce {} under "
            ".codex/hooks/",
            Quote(it->second), Quote(f.Path), Quote(dest));
      if (Error e = MakeCodexManagedParentTracked(ctx, hooks_root, dest, 0750))
        return Errorf("codex emitter: mkdir prepared hook {}: {}", Quote(dest), e);
      // Mode 0750 gives scripts the execute bit for owner and group; the marker, which is data, is
      // written with 0600.
      if (Error e = WriteCodexManagedFileTracked(ctx, hooks_root, dest, f.Data, 0750))
        return Errorf("codex emitter: write prepared hook {}: {}", Quote(dest), e);
      out.FilesWritten++;
      out.WrittenPaths.push_back(dest);
    }
  }
  std::string hooks_json;
  // The merge empties unsaved when it takes the index. If it is still set after this call, no
  // merge ran and the placement's claims have to be saved on their own.
  ZV_ASSIGN_OR_RETURN(
      HookWriteResult translated,
      TranslateAndWriteHooksJSON(ctx, roots, hooks_root, req, collectors, &hooks_json, &unsaved));
  // No merge took the placement's index (the kit has no hook manifest).
  if (unsaved) ZV_TRY_STATUS(SaveCodexOwnershipIndex(ctx, unsaved_path, &*unsaved));
  out.FilesWritten += translated.FilesWritten;
  for (std::string& w : translated.Warnings) out.Warnings.push_back(std::move(w));
  for (std::string& p : translated.WrittenPaths) out.WrittenPaths.push_back(std::move(p));
  // The path is listed even if the merge found hooks.json already right and wrote nothing, so the
  // list can be longer than FilesWritten.
  if (!hooks_json.empty()) out.WrittenPaths.push_back(hooks_json);
  return out;
}

}  // namespace zv::codex
