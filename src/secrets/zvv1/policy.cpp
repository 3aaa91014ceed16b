/*
 * Reads portable policies and local grants, narrows a grant by a policy, and works out which
 * policy holds for an item. ResolveItemPolicy checks the shape of each entry, binds policy
 * payloads to the item ids they govern, then merges the policies naming the target so that the
 * strictest rule wins. The Policy and Sensitivity it returns fit the arguments of EffectiveGrant,
 * which cuts the grant down. Throughout, an absent optional sets no limit, while an allow list
 * that is present but empty allows nothing, so the two must be kept apart.
 */
#include "secrets/zvv1/policy.h"

#include <algorithm>
#include <map>
#include <set>

#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/errors.h"
#include "secrets/zvv1/items.h"
#include "secrets/zvv1/readers.h"

namespace zv::zvv1 {
namespace {

constexpr size_t kMaxListEntries = 1024;
constexpr size_t kMaxItems = 1000000;
constexpr size_t kMaxBranches = 4096;

Result<std::vector<std::string>> AsStringList(const Value& v, std::string_view path) {
  ZV_ASSIGN_OR_RETURN(Array arr, AsArray(v, path, kMaxListEntries));
  const std::string elem = std::string(path) + "[]";
  std::vector<std::string> out;
  out.reserve(arr.size());
  for (const Value& e : arr) {
    ZV_ASSIGN_OR_RETURN(std::string s, AsString(e, elem, 256, 1));
    out.push_back(std::move(s));
  }
  return out;
}

Value Strings(const std::vector<std::string>& list) {
  Array a;
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the first of equal strings in its place. The set only records what was seen, so the output
// follows the input order rather than sort order.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : list)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

// An absent allowed leaves current alone. The first list present becomes the base and passes its
// own filter, so it only loses repeats. After that, [a, b] with [b, c] gives [b], and lists with
// nothing in common give a present, empty list that allows nothing.
std::optional<std::vector<std::string>> IntersectAllowed(const std::optional<std::vector<std::string>>& current,
                                                         const std::optional<std::vector<std::string>>& allowed) {
  if (!allowed) return current;
  const std::vector<std::string>& base = current ? *current : *allowed;
  std::vector<std::string> kept;
  for (const std::string& s : base)
    if (Contains(*allowed, s)) kept.push_back(s);
  return UniqueStrings(kept);
}

// Takes the strictest value of each rule: limits of 3600 and 600 give 600, one policy asking for
// approval is enough, allow lists are intersected and deny lists are joined. A rule that no policy
// sets is left out of the object, and the descriptive text is not carried over.
Value CombinePolicies(const std::vector<PortablePolicy>& policies) {
  std::optional<int64_t> ttl;
  std::optional<bool> approval;
  std::optional<std::vector<std::string>> projects, purposes, deny;
  for (const PortablePolicy& p : policies) {
    if (p.MaxTTLs) ttl = ttl ? std::min(*ttl, *p.MaxTTLs) : *p.MaxTTLs;
    if (p.RequireApproval) approval = (approval && *approval) || *p.RequireApproval;
    projects = IntersectAllowed(projects, p.AllowedProjects);
    purposes = IntersectAllowed(purposes, p.AllowedPurposes);
    if (p.DenyAgents) {
      std::vector<std::string> all = deny.value_or(std::vector<std::string>{});
      all.insert(all.end(), p.DenyAgents->begin(), p.DenyAgents->end());
      deny = UniqueStrings(all);
    }
  }
  Object o;
  if (ttl) o.emplace("max_ttl_s", *ttl);
  if (approval) o.emplace("require_approval", *approval);
  if (projects) o.emplace("allowed_projects", Strings(*projects));
  if (purposes) o.emplace("allowed_purposes", Strings(*purposes));
  if (deny) o.emplace("deny_agents", Strings(*deny));
  return o;
}

// One entry after its payload was read: the payload (none for a
// tombstone) and, for a policy item, the ids it governs.
struct BoundEntry {
  // Present whenever item_ids is, because Bind sets both for a policy item or fails.
  // ResolveItemPolicy relies on this when it reads Meta through the payload.
  std::optional<ItemPayload> payload;
  std::optional<std::vector<std::string>> item_ids;
  bool IsPolicy() const { return item_ids.has_value(); }
  bool Names(const std::string& id) const { return item_ids && Contains(*item_ids, id); }
};

struct ParsedItem {
  std::string id;
  BoundEntry head;
  std::vector<BoundEntry> branches;
};

// The caller must have made sure that Payload is present. A tombstone's payload is still parsed,
// so a malformed one fails, but its entry comes back empty and neither governs an item nor counts
// as live.
Result<BoundEntry> Bind(const std::string& item_id, const PolicyResolutionEntry& e) {
  BoundEntry b;
  ZV_ASSIGN_OR_RETURN(ItemPayload p, ParseItemPayload(*e.Payload, e.Tombstone));
  if (e.Tombstone) return b;
  if (IsPolicyPayload(*e.Payload)) {
    ZV_ASSIGN_OR_RETURN(b.item_ids, ParsePolicyBinding(item_id, *e.Payload));
  }
  b.payload = std::move(p);
  return b;
}

}  // namespace

Value LocalGrant::JSONValue() const {
  return Object{{"ttl_s", TTLs},
                {"require_approval", RequireApproval},
                {"projects", Strings(Projects)},
                {"purposes", Strings(Purposes)},
                {"agents", Strings(Agents)}};
}

Result<PortablePolicy> ParsePolicy(const Value& v) {
  constexpr std::string_view p = "policy";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  // No key is required, so an empty object is a valid policy that limits nothing.
  ZV_TRY_STATUS(ExactKeys(o, {}, p,
                          {"max_ttl_s", "require_approval", "allowed_projects", "allowed_purposes", "deny_agents",
                           "description", "when_to_use", "urls"}));
  PortablePolicy pol;
  if (o.count("max_ttl_s")) {
    ZV_ASSIGN_OR_RETURN(pol.MaxTTLs, AsUint(Field(o, "max_ttl_s"), "policy.max_ttl_s"));
  }
  if (o.count("require_approval")) {
    ZV_ASSIGN_OR_RETURN(pol.RequireApproval, AsBool(Field(o, "require_approval"), "policy.require_approval"));
  }
  if (o.count("allowed_projects")) {
    ZV_ASSIGN_OR_RETURN(pol.AllowedProjects, AsStringList(Field(o, "allowed_projects"), "policy.allowed_projects"));
  }
  if (o.count("allowed_purposes")) {
    ZV_ASSIGN_OR_RETURN(pol.AllowedPurposes, AsStringList(Field(o, "allowed_purposes"), "policy.allowed_purposes"));
  }
  if (o.count("deny_agents")) {
    ZV_ASSIGN_OR_RETURN(pol.DenyAgents, AsStringList(Field(o, "deny_agents"), "policy.deny_agents"));
  }
  if (o.count("description")) {
    ZV_ASSIGN_OR_RETURN(pol.UntrustedText.Description, AsString(Field(o, "description"), "policy.description", 8192, 0));
  }
  if (o.count("when_to_use")) {
    ZV_ASSIGN_OR_RETURN(pol.UntrustedText.WhenToUse, AsString(Field(o, "when_to_use"), "policy.when_to_use", 8192, 0));
  }
  if (o.count("urls")) {
    ZV_ASSIGN_OR_RETURN(Array urls, AsArray(Field(o, "urls"), "policy.urls", 64));
    std::vector<std::string> out;
    for (const Value& u : urls) {
      ZV_ASSIGN_OR_RETURN(std::string s, AsString(u, "policy.urls[]", 2048, 0));
      out.push_back(std::move(s));
    }
    pol.UntrustedText.URLs = std::move(out);
  }
  return pol;
}

Result<LocalGrant> ParseLocalGrant(const Value& v) {
  constexpr std::string_view p = "local grant";
  ZV_ASSIGN_OR_RETURN(Object o, AsObject(v, p));
  ZV_TRY_STATUS(ExactKeys(o, {"ttl_s", "require_approval", "projects", "purposes", "agents"}, p));
  LocalGrant g;
  ZV_ASSIGN_OR_RETURN(g.TTLs, AsUint(Field(o, "ttl_s"), "local grant.ttl_s"));
  ZV_ASSIGN_OR_RETURN(g.RequireApproval, AsBool(Field(o, "require_approval"), "local grant.require_approval"));
  ZV_ASSIGN_OR_RETURN(g.Projects, AsStringList(Field(o, "projects"), "local grant.projects"));
  ZV_ASSIGN_OR_RETURN(g.Purposes, AsStringList(Field(o, "purposes"), "local grant.purposes"));
  ZV_ASSIGN_OR_RETURN(g.Agents, AsStringList(Field(o, "agents"), "local grant.agents"));
  return g;
}

Result<LocalGrant> EffectiveGrant(const Value* policy, std::string_view sensitivity, const LocalGrant& grant) {
  // A grant built in code goes through the parser too, so it meets the same length and count
  // limits as one read from JSON.
  ZV_ASSIGN_OR_RETURN(LocalGrant g, ParseLocalGrant(grant.JSONValue()));
  ZV_ASSIGN_OR_RETURN(std::string sens, AsEnum(Value(sensitivity), {"normal", "high"}, "sensitivity"));
  PortablePolicy pol;
  if (policy) {
    ZV_ASSIGN_OR_RETURN(pol, ParsePolicy(*policy));
  }
  LocalGrant out;
  // The grant, the policy or high sensitivity can each switch approval on, but a policy that says
  // false cannot switch it off.
  out.RequireApproval = g.RequireApproval || pol.RequireApproval.value_or(false) || sens == "high";
  // An absent list returns the grant's own entries, and an empty one removes them all. Names found
  // only in the policy are not added: a grant of [a] under [a, b] stays [a].
  auto keep = [](const std::vector<std::string>& have, const std::optional<std::vector<std::string>>& allowed) {
    if (!allowed) return have;
    std::vector<std::string> kept;
    for (const std::string& s : have)
      if (Contains(*allowed, s)) kept.push_back(s);
    return kept;
  };
  out.Projects = keep(g.Projects, pol.AllowedProjects);
  out.Purposes = keep(g.Purposes, pol.AllowedPurposes);
  // A policy limit of 600 cuts a grant of 3600 to 600, while a limit of 7200 leaves it at 3600.
  out.TTLs = pol.MaxTTLs && *pol.MaxTTLs < g.TTLs ? *pol.MaxTTLs : g.TTLs;
  for (const std::string& a : g.Agents)
    if (!pol.DenyAgents || !Contains(*pol.DenyAgents, a)) out.Agents.push_back(a);
  return out;
}

bool IsPolicyPayload(const Value& payload) {
  // Find returns pointers into p, so this local value must live for as long as they are used.
  Value p = Resolve(payload);
  if (!p.is_object()) return false;
  const Value* deleted = p.Find("deleted");
  if (deleted && deleted->is_bool() && deleted->as_bool()) return false;
  const Value* meta = p.Find("meta");
  const Value* kind = meta ? meta->Find("kind") : nullptr;
  return kind && kind->is_string() && kind->as_string() == "policy";
}

Result<std::vector<std::string>> ParsePolicyBinding(std::string_view item_id, const Value& payload) {
  ZV_ASSIGN_OR_RETURN(std::string id, AsB64(Value(item_id), "item_id", 16));
  if (!IsPolicyPayload(payload)) return BadRequest("item is not a policy item");
  Value p = Resolve(payload);
  const Value* value = p.Find("value");
  if (!value || !value->is_string() || !value->as_string().empty()) return BadRequest("policy item value must be empty");
  // IsPolicyPayload has already found meta, so Find does not return null here.
  ZV_ASSIGN_OR_RETURN(Object meta, AsObject(*p.Find("meta"), "policy item meta"));
  ZV_TRY_STATUS(ExactKeys(meta, {"kind", "item_ids", "policy"}, "policy item meta"));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                      AsIDList(Field(meta, "item_ids"), "policy item meta.item_ids", kMaxListEntries));
  if (ids.empty()) return BadRequest("policy item governs no item");
  if (Contains(ids, id)) return BadRequest("policy item names itself");
  return ids;
}

Result<ResolvedPolicy> ResolveItemPolicy(std::string_view target_in, const std::vector<PolicyResolutionItem>& items) {
  ZV_ASSIGN_OR_RETURN(std::string target, AsB64(Value(target_in), "target item_id", 16));
  if (items.size() > kMaxItems) return BadRequestf("items must be an array of at most {} entries", kMaxItems);
  // An absent payload passes here and is reported further down as a decrypt failure; only a
  // present one must be an object.
  auto payloadShape = [](const PolicyResolutionEntry& e) -> Status {
    if (e.Payload) ZV_TRY_STATUS(AsObject(*e.Payload, "entry payload").error());
    return {};
  };
  for (const PolicyResolutionItem& it : items) {
    ZV_TRY_STATUS(AsB64(Value(it.ItemID), "items[].item_id", 16).error());
    ZV_TRY_STATUS(payloadShape(it.Head));
    if (it.Branches.size() > kMaxBranches)
      return BadRequestf("items[].branches must be an array of at most {} entries", kMaxBranches);
    for (const PolicyResolutionEntry& b : it.Branches) ZV_TRY_STATUS(payloadShape(b));
  }
  std::set<std::string> ids;
  for (const PolicyResolutionItem& it : items)
    if (!ids.insert(it.ItemID).second) return BadRequest("items contains a duplicate item_id");
  // One unopened entry in any item stops the resolution, because it could be a policy that names
  // the target or a conflicting version of one.
  for (const PolicyResolutionItem& it : items) {
    bool all = it.Head.Payload.has_value();
    for (const PolicyResolutionEntry& b : it.Branches) all = all && b.Payload.has_value();
    if (!all) return NewErr(kDecryptFailed, "an item could not be opened");
  }
  std::vector<ParsedItem> parsed;
  parsed.reserve(items.size());
  for (const PolicyResolutionItem& it : items) {
    ParsedItem pi;
    pi.id = it.ItemID;
    ZV_ASSIGN_OR_RETURN(pi.head, Bind(it.ItemID, it.Head));
    for (const PolicyResolutionEntry& b : it.Branches) {
      ZV_ASSIGN_OR_RETURN(BoundEntry be, Bind(it.ItemID, b));
      pi.branches.push_back(std::move(be));
    }
    parsed.push_back(std::move(pi));
  }
  // This pointer and those in others point into parsed, so parsed must not grow or be reordered
  // from here on.
  const ParsedItem* tgt = nullptr;
  for (const ParsedItem& pi : parsed)
    if (pi.id == target) tgt = &pi;
  // A tombstoned head has no payload, so a deleted target is refused even if one of its branches
  // is live.
  if (!tgt || !tgt->head.payload) return BadRequest("target item is not a live item");
  bool target_is_policy = tgt->head.IsPolicy();
  for (const BoundEntry& b : tgt->branches) target_is_policy = target_is_policy || b.IsPolicy();
  if (target_is_policy) return BadRequest("target item is a policy item");
  ResolvedPolicy out;
  out.Sensitivity = "normal";
  auto high = [](const BoundEntry& b) { return b.payload && b.payload->Sensitivity == "high"; };
  // Conflict branches on the target do not stop the resolution, but one branch marked high is
  // enough to make the result high.
  bool target_high = high(tgt->head);
  for (const BoundEntry& b : tgt->branches) target_high = target_high || high(b);
  if (target_high) out.Sensitivity = "high";

  std::vector<const ParsedItem*> others;
  for (const ParsedItem& pi : parsed)
    if (&pi != tgt) others.push_back(&pi);
  // Ids are unique by now, so this gives one fixed order, and the lists in the combined policy do
  // not depend on the order of items.
  std::sort(others.begin(), others.end(), [](const ParsedItem* a, const ParsedItem* b) { return a->id < b->id; });
  // A conflicted policy item blocks the target if its head or a branch names it, since it is not
  // settled which version holds. If no version names the target, the conflict is ignored.
  for (const ParsedItem* pi : others) {
    if (pi->branches.empty()) continue;
    bool names = pi->head.Names(target);
    for (const BoundEntry& b : pi->branches) names = names || b.Names(target);
    if (names) return NewErr(kConflict, "a policy governing the item has an unresolved conflict");
  }
  std::vector<PortablePolicy> governing;
  for (const ParsedItem* pi : others) {
    if (!pi->branches.empty() || !pi->head.Names(target)) continue;
    ZV_ASSIGN_OR_RETURN(PortablePolicy pol, ParsePolicy(Field(pi->head.payload->Meta, "policy")));
    governing.push_back(std::move(pol));
    // A governing policy item marked high raises the result too, even when the target's own
    // entries are normal.
    if (pi->head.payload->Sensitivity == "high") out.Sensitivity = "high";
  }
  // Policy stays absent when nothing governs the item, which differs from a governing policy that
  // sets no rules.
  if (!governing.empty()) out.Policy = CombinePolicies(governing);
  return out;
}

}  // namespace zv::zvv1
