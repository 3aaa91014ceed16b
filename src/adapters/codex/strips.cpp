/*
 * Works out what remains of three shared files once a kit is gone, on text and JSON held in
 * memory. For hooks, the plan loads the document, this install's ownership index and the sibling
 * installs' claims, strips a copy, then compares it with the loaded document to choose between no
 * change, rewrite and delete. For the catalog, the expected source is resolved first and entries
 * are then filtered by name and source. For rules, fenced line ranges are cut from a string until
 * no complete one is left. Containers and files are dropped only when the strip itself emptied
 * them.
 */
#include "adapters/codex/strips.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/hooksdoc.h"
#include "adapters/codex/plugin.h"
#include "adapters/codex/sidecars.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

using strutil::Quote;

std::string EncodeCatalog(const json::Value& v) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(v, opts);
}

// A member looked up without regard to letter case.
const json::Value* FoldedMember(const json::Value& o, std::string_view key) {
  // Only the member's name is folded, so the key must be passed in lower case. If an object holds
  // both "Name" and "name", the first one in iteration order wins.
  for (const auto& [k, v] : o.as_object())
    if (strutil::ToLower(k) == key) return &v;
  return nullptr;
}

}  // namespace

// An entry goes only if its key is in HookIDs, its content hash equals the recorded one and no
// sibling claims that content. Entries are moved while the walk runs, so after an error doc is
// half rebuilt and must be discarded. The sibling flag is only ever raised here, so the caller has
// to start it at false.
Status StripCodexOwnedHookRegistrations(json::Value* doc, const CodexOwnershipIndex& index,
                                        const CodexSiblingClaims& claims,
                                        std::vector<std::string>* warnings,
                                        bool* kept_for_sibling) {
  json::Value* hooks = doc->as_object().Find("hooks");
  if (!hooks || !hooks->is_object()) return {};
  // Taken before the strip, like had_groups and had_entries below, so that a container the user
  // left empty is not mistaken for one emptied here.
  const bool had_events = !hooks->as_object().empty();
  std::vector<std::string> emptied;
  for (auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    const bool had_groups = !groups.as_array().empty();
    json::Array kept_groups;
    for (json::Value& g : groups.as_array()) {
      json::Value* list = g.is_object() ? g.as_object().Find("hooks") : nullptr;
      if (!list || !list->is_array()) {
        kept_groups.push_back(std::move(g));
        continue;
      }
      const std::string matcher = GroupMatcher(g);
      const bool had_entries = !list->as_array().empty();
      json::Array kept;
      for (json::Value& e : list->as_array()) {
        if (!e.is_object()) {
          kept.push_back(std::move(e));
          continue;
        }
        const std::string key = CodexHookOwnershipKey(event, matcher, e);
        auto hash = CodexHookContentHash(e);
        if (!hash.ok())
          return Errorf("codex hooks: hash entry for uninstall (event={}): {}", event,
                        hash.error());
        const bool mine =
            std::find(index.HookIDs.begin(), index.HookIDs.end(), key) != index.HookIDs.end();
        // Tested before ownership: an entry that a sibling also claims survives without a warning,
        // even if this install's index lists it.
        if (claims.HookClaimsContent(key, *hash)) {
          *kept_for_sibling = true;
        } else if (!mine) {
          warnings->push_back(fmt::format(
              "codex hooks: preserving unowned hook registration ({}); not claimed by any "
              "installed Zolvane kit",
              CodexHookDisplayName(event, matcher, e)));
        } else {
          // An owned key without a recorded hash counts as modified, so the entry is kept.
          auto it = index.HookHashes.find(key);
          if (it != index.HookHashes.end() && it->second == *hash) continue;
          warnings->push_back(fmt::format("codex hooks: preserving modified hook ({})",
                                          CodexHookDisplayName(event, matcher, e)));
        }
        kept.push_back(std::move(e));
      }
      // A group with further members of its own stays, with an empty "hooks" array.
      if (had_entries && kept.empty() && GroupHasOnlyHooksAndMatcher(g)) continue;
      g.as_object().Set("hooks", json::Value(std::move(kept)));
      kept_groups.push_back(std::move(g));
    }
    // The groups were moved out of the old array, so the rebuilt one must be stored even when
    // nothing was removed.
    groups = json::Value(std::move(kept_groups));
    // Only noted here, because erasing the event now would disturb the loop over the same object.
    if (had_groups && groups.as_array().empty()) emptied.push_back(event);
  }
  for (const std::string& e : emptied) hooks->as_object().Erase(e);
  // With {"hooks":{"Stop":[{"hooks":[ours]}]}} the group, the event and then "hooks" each end up
  // empty and go, which leaves {}. That empty document is what lets the plan delete the file.
  if (had_events && hooks->as_object().empty()) doc->as_object().Erase("hooks");
  return {};
}

Result<CodexHookStripPlan> PlanCodexHookStrip(const std::string& hooks_path,
                                              const std::string& lifecycle_dir,
                                              bool allow_remove) {
  CodexHookStripPlan plan;
  ZV_ASSIGN_OR_RETURN(LoadedHooksDocument loaded, LoadCodexHooksDocument(hooks_path));
  if (!loaded.Existed) return plan;
  ZV_ASSIGN_OR_RETURN(CodexOwnershipIndex index,
                      LoadCodexOwnershipIndex(
                          pathx::Join({lifecycle_dir, std::string(kOwnershipIndexFile)})));
  ZV_ASSIGN_OR_RETURN(CodexSiblingClaims claims, LoadSiblingCodexOwnershipClaims(lifecycle_dir));
  // The strip edits this copy; loaded.Document stays untouched as the baseline for the comparison
  // below.
  json::Value doc = loaded.Document;
  bool sibling = false;
  ZV_TRY_STATUS(StripCodexOwnedHookRegistrations(&doc, index, claims, &plan.Warnings, &sibling));
  const std::string bytes = MarshalCodexHooksDocument(doc);
  plan.Exists = true;
  // Depends only on the sibling flag, so it is also set when the strip changed nothing.
  plan.ReleaseOrigin = !sibling;
  // A file the strip took nothing from stays byte for byte, however the
  // user formatted it.
  plan.Changed = !SameCodexHooksDocument(doc, loaded.Document) && bytes != loaded.Raw;
  if (plan.Changed) {
    // Without allow_remove an emptied document is written back as content instead of being
    // deleted.
    if (doc.as_object().empty() && allow_remove) {
      plan.Remove = true;
    } else {
      plan.Content = bytes;
    }
  }
  return plan;
}

std::string ProjectMarketplacePath(const std::string& project_dir) {
  return pathx::Join({pathx::Clean(project_dir), ".agents", "plugins", "marketplace.json"});
}

// When Removed is false the caller has nothing to write and Content is empty. When it is true,
// either RemoveFile is set or Content holds the new catalog. The scan does not stop at the first
// match, so repeated entries with this name and source all go.
MarketplaceStrip StripMarketplaceEntry(std::string_view catalog, const std::string& name,
                                       const std::string& source) {
  MarketplaceStrip out;
  json::DecodeOptions opts;
  // A catalog with repeated keys fails to decode and is left alone with a warning, rather than
  // being re-encoded.
  opts.reject_duplicate_keys = true;
  auto doc = json::Decode(catalog, opts);
  if (doc.ok() && !doc->is_object()) doc = Error::New("top level is not a JSON object");
  if (!doc.ok()) {
    out.Warnings.push_back(fmt::format("not a valid marketplace catalog ({}); entry {} was left in place",
                                       doc.error().Message(), Quote(name)));
    return out;
  }
  json::Value* plugins = doc->as_object().Find("plugins");
  if (!plugins) return out;
  if (!plugins->is_array()) {
    out.Warnings.push_back(fmt::format(
        "\"plugins\" is not an array (json: cannot unmarshal {} into an array); entry {} was "
        "left in place",
        json::TypeName(*plugins), Quote(name)));
    return out;
  }
  json::Array kept;
  for (json::Value& e : plugins->as_array()) {
    const json::Value* n = e.is_object() ? FoldedMember(e, "name") : nullptr;
    // The member's key is matched in any letter case, but its value must equal the name exactly.
    if (!n || !n->is_string() || n->as_string() != name) {
      kept.push_back(std::move(e));
      continue;
    }
    const json::Value* s = FoldedMember(e, "source");
    const std::string src = s && s->is_string() ? s->as_string() : "";
    if (SameMarketplaceSource(src, source)) {
      out.Removed = true;
      continue;
    }
    out.Warnings.push_back(fmt::format("entry {} points at {} instead of this install's {}; it was left in place",
                                       Quote(name), Quote(src), Quote(source)));
    kept.push_back(std::move(e));
  }
  // Entries have been moved out of the document by now, so it must not be encoded on this path.
  if (!out.Removed) return out;
  const json::Object& root = doc->as_object();
  const json::Value* own = root.Find("name");
  // Size 2 with both "name" and "plugins" found means there is no other member. One more, such as
  // "owner", makes it 3, and the file is rewritten with an empty plugins array instead.
  if (kept.empty() && root.size() == 2 && own && own->is_string() &&
      own->as_string() == "zolvane-local") {
    out.RemoveFile = true;
    return out;
  }
  *plugins = json::Value(std::move(kept));
  out.Content = EncodeCatalog(*doc);
  return out;
}

Result<MarketplaceStrip> PlanMarketplaceEntryStrip(std::string_view catalog,
                                                   const std::string& project_dir,
                                                   const std::string& plugin_root,
                                                   const std::string& kit) {
  ZV_ASSIGN_OR_RETURN(std::string source, CodexMarketplaceSource(project_dir, plugin_root));
  MarketplaceStrip out = StripMarketplaceEntry(catalog, "zv-" + kit, source);
  const std::string path = ProjectMarketplacePath(project_dir);
  // The path is added here because the strip sees only the catalog's text.
  for (std::string& w : out.Warnings) w = fmt::format("codex: {}: {}", path, w);
  return out;
}

std::string RulesBlockText(std::string_view text, const std::string& kit) {
  auto [s0, s1] = FenceLine(text, RulesStartMarker(kit));
  if (s0 < 0) return {};
  // The search starts after the start marker's line, so e0 and e1 count from s1. With a start line
  // at 10 to 30 and an end line at 50 to 68, e1 is 38 and the length is 30 + 38 - 10 = 58, which
  // covers 10 to 68.
  auto [e0, e1] = FenceLine(text.substr(static_cast<size_t>(s1)), RulesEndMarker(kit));
  if (e0 < 0) return {};
  return std::string(text.substr(static_cast<size_t>(s0), static_cast<size_t>(s1 + e1 - s0)));
}

RulesStrip StripRulesBlock(std::string_view text, const std::string& kit) {
  RulesStrip out;
  const std::string start = RulesStartMarker(kit);
  const std::string end = RulesEndMarker(kit);
  std::string cur(text);
  // Each pass cuts one block and searches again from the top. A start marker without an end stops
  // the loop, but blocks cut before it stay cut, so Changed and Warning can both be set.
  while (true) {
    auto [s0, s1] = FenceLine(cur, start);
    if (s0 < 0) break;
    auto [e0, e1] = FenceLine(std::string_view(cur).substr(static_cast<size_t>(s1)), end);
    if (e0 < 0) {
      out.Warning =
          fmt::format("codex: rules block for kit {} has no end marker; it was left in place",
                      Quote(kit));
      break;
    }
    cur.erase(static_cast<size_t>(s0), static_cast<size_t>(s1 + e1 - s0));
    out.Changed = true;
  }
  // Returned exactly as given; the trimming below applies only to text that lost a block.
  if (!out.Changed) {
    out.Content = std::string(text);
    return out;
  }
  const std::string trimmed(strutil::TrimSpace(cur));
  // A file left with nothing but a UTF-8 byte order mark counts as empty too.
  if (trimmed.empty() || trimmed == "\xEF\xBB\xBF") {
    out.RemoveFile = true;
    return out;
  }
  // Blank space at both ends of the remaining text is dropped as well, and a single newline closes
  // it.
  out.Content = trimmed + "\n";
  return out;
}

}  // namespace zv::codex
