/*
 * Checks how a policy narrows a local grant, which bounds ParsePolicy puts on a policy, and how
 * ResolveItemPolicy combines the policies that govern one vault item. Results are compared as
 * plain strings: show and resolve render a success as JSON text and a failure through Outcome, so
 * one expectation can state either. The item builders assemble already opened payloads, and the
 * shared ids T, P1 and P2 link a policy item's item_ids to its target.
 */
#include "secrets/zvv1/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

Value list(std::initializer_list<const char*> items) {
  Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

// The baseline that each narrowing case starts from. RequireApproval is left at its default, which
// the "no policy" case expects to be false.
LocalGrant Grant() {
  LocalGrant g;
  g.TTLs = 3600;
  g.Projects = {"Proj", "api", "web"};
  g.Purposes = {"deploy", "test"};
  g.Agents = {"agent-a", "agent-b"};
  return g;
}

// A grant that cannot be encoded turns into a fixed word, so the comparison fails with a readable
// message instead of dereferencing a failed result.
std::string show(const Result<LocalGrant>& g) {
  if (!g.ok()) return Outcome(g);
  auto text = CJSON(g->JSONValue());
  return text.ok() ? *text : "unencodable";
}

TEST(Policies, EffectiveGrantOnlyNarrows) {
  const LocalGrant g = Grant();
  // In the allow-list case max_ttl_s 600 beats 3600, while 7200 leaves 3600 and 0 gives 0, so zero
  // is a real limit and not "unlimited". The entry "proj" does not match the grant's "Proj",
  // because matching is case-sensitive, and only "web" survives. An empty allowed_purposes leaves
  // no purpose, whereas an absent list leaves them as they are. Denying "agent-z", which the grant
  // lacks, has no effect.
  struct Case {
    std::string name;
    std::optional<Value> policy;
    // "high" forces approval even without a policy. "low" is refused, and its error wins over the
    // unknown ttl_s in the same case, so sensitivity is checked before the policy's fields.
    std::string sensitivity;
    std::string want;
  } cases[] = {
      {"no policy", std::nullopt, "normal",
       R"({"agents":["agent-a","agent-b"],"projects":["Proj","api","web"],"purposes":["deploy","test"],"require_approval":false,"ttl_s":3600})"},
      {"high without a policy", std::nullopt, "high",
       R"({"agents":["agent-a","agent-b"],"projects":["Proj","api","web"],"purposes":["deploy","test"],"require_approval":true,"ttl_s":3600})"},
      {"empty policy", Value(Object{}), "normal",
       R"({"agents":["agent-a","agent-b"],"projects":["Proj","api","web"],"purposes":["deploy","test"],"require_approval":false,"ttl_s":3600})"},
      {"lower ttl, allow-lists, deny", Value(Object{{"max_ttl_s", 600}, {"allowed_projects", list({"proj", "web"})},
                                                    {"allowed_purposes", Array{}}, {"deny_agents", list({"agent-b", "agent-z"})}}),
       "normal", R"({"agents":["agent-a"],"projects":["web"],"purposes":[],"require_approval":false,"ttl_s":600})"},
      {"ttl never raised", Value(Object{{"max_ttl_s", 7200}, {"require_approval", false}}), "normal",
       R"({"agents":["agent-a","agent-b"],"projects":["Proj","api","web"],"purposes":["deploy","test"],"require_approval":false,"ttl_s":3600})"},
      {"ttl 0", Value(Object{{"max_ttl_s", 0}, {"require_approval", true}}), "normal",
       R"({"agents":["agent-a","agent-b"],"projects":["Proj","api","web"],"purposes":["deploy","test"],"require_approval":true,"ttl_s":0})"},
      {"a grant key in a policy", Value(Object{{"ttl_s", 5}}), "normal", "bad_request policy has an unknown field"},
      {"low sensitivity", Value(Object{{"ttl_s", 5}}), "low", "bad_request sensitivity has an unsupported value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(EffectiveGrant(c.policy ? &*c.policy : nullptr, c.sensitivity, g)), c.want);
  }
  LocalGrant approving = g;
  approving.RequireApproval = true;
  // Approval can be added but not removed: a policy's false does not clear a true in the grant.
  Value lax = Object{{"require_approval", false}};
  EXPECT_TRUE(EffectiveGrant(&lax, "normal", approving)->RequireApproval);
  LocalGrant bad = g;
  // The grant itself is validated too, even when the policy pointer is null.
  bad.Projects.push_back("");
  EXPECT_EQ(Outcome(EffectiveGrant(nullptr, "normal", bad)), "bad_request local grant.projects[] must be a string of length 1..256");
}

TEST(Policies, PolicyBounds) {
  Array many;
  // Indexes 0 to 1024 give 1025 distinct entries, one past the limit, so duplicates play no part
  // in the refusal.
  for (int i = 0; i < 1025; ++i) many.emplace_back("p" + std::to_string(i));
  EXPECT_EQ(Outcome(ParsePolicy(Object{{"deny_agents", many}})),
            "bad_request policy.deny_agents must be an array of at most 1024 entries");
  EXPECT_EQ(Outcome(ParsePolicy(Object{{"allowed_projects", list({""})}})),
            "bad_request policy.allowed_projects[] must be a string of length 1..256");
  // Descriptions may be empty, unlike list entries, and 8192 characters is the last accepted
  // length; the next check fails with one more.
  EXPECT_EQ(Outcome(ParsePolicy(Object{{"description", ""}, {"when_to_use", std::string(8192, 'w')}})), "ok");
  EXPECT_EQ(Outcome(ParsePolicy(Object{{"description", std::string(8193, 'w')}})),
            "bad_request policy.description must be a string of length 0..8192");
}

// A vault item whose head is a payload.
PolicyResolutionItem Item(const std::string& id, Value payload, bool tombstone = false) {
  PolicyResolutionItem it;
  it.ItemID = id;
  it.Head.Tombstone = tombstone;
  it.Head.Payload = std::move(payload);
  return it;
}
// The meta has no kind, so the item counts as an ordinary secret and can be a resolution target.
Value Secret(const std::string& sensitivity = "normal") {
  return Object{{"name", "S"}, {"value", "v"}, {"meta", Object{}}, {"sensitivity", sensitivity}};
}
// What makes this a policy item is kind "policy" inside meta; item_ids names the items it governs.
Value PolicyItem(std::vector<std::string> governs, Value policy, const std::string& sensitivity = "normal") {
  Array ids;
  for (const std::string& g : governs) ids.emplace_back(g);
  return Object{{"name", "P"},
                {"value", ""},
                {"meta", Object{{"kind", "policy"}, {"item_ids", ids}, {"policy", std::move(policy)}}},
                {"sensitivity", sensitivity}};
}
const std::string T = B64Encode(Fill(16, 1));
const std::string P1 = B64Encode(Fill(16, 2));
const std::string P2 = B64Encode(Fill(16, 3));

// Resolution is always asked for T. The text is the combined policy, or "none", followed by the
// resulting sensitivity, as in "none high".
std::string resolve(const std::vector<PolicyResolutionItem>& items) {
  auto r = ResolveItemPolicy(T, items);
  if (!r.ok()) return Outcome(r);
  return (r->Policy ? *CJSON(*r->Policy) : std::string("none")) + " " + r->Sensitivity;
}

TEST(Policies, ResolutionCombinesEveryGoverningPolicy) {
  EXPECT_EQ(resolve({Item(T, Secret())}), "none normal");
  EXPECT_EQ(resolve({Item(T, Secret("high"))}), "none high");
  // The stricter side wins in each field: the lower of 600 and 300, the intersection {b} of {a,b}
  // and {b,c}, and the union {x,y} of the deny lists, returned sorted. Descriptions are not part
  // of the result.
  EXPECT_EQ(resolve({Item(T, Secret()),
                     Item(P1, PolicyItem({T}, Object{{"max_ttl_s", 600}, {"allowed_projects", list({"a", "b"})},
                                                    {"deny_agents", list({"x"})}, {"require_approval", false}})),
                     Item(P2, PolicyItem({T}, Object{{"max_ttl_s", 300}, {"allowed_projects", list({"b", "c"})},
                                                    {"deny_agents", list({"y", "x"})}, {"description", "ignored"}}))}),
            R"({"allowed_projects":["b"],"deny_agents":["x","y"],"max_ttl_s":300,"require_approval":false} normal)");
  // Intersecting {a} with an empty list stays an explicit empty list, which allows nothing, rather
  // than vanishing. The policy item's own "high" also raises the sensitivity of a normal target.
  EXPECT_EQ(resolve({Item(T, Secret()), Item(P1, PolicyItem({T}, Object{{"allowed_projects", list({"a"})}})),
                     Item(P2, PolicyItem({T}, Object{{"allowed_projects", Array{}}, {"require_approval", true}}, "high"))}),
            R"({"allowed_projects":[],"require_approval":true} high)");
  // A tombstoned policy governs nothing; one naming other items is not read.
  EXPECT_EQ(resolve({Item(T, Secret()), Item(P1, Object{{"deleted", true}}, true),
                     Item(P2, PolicyItem({B64Encode(Fill(16, 9))}, Object{{"max_ttl_s", 1}}))}),
            "none normal");
}

TEST(Policies, ResolutionFailsClosed) {
  PolicyResolutionItem conflicted = Item(P1, PolicyItem({T}, Object{}));
  // Head and branch both name T, so neither version may be picked silently and resolution stops.
  conflicted.Branches.push_back({false, PolicyItem({T}, Object{{"max_ttl_s", 5}})});
  EXPECT_EQ(resolve({Item(T, Secret()), conflicted}), "conflict a policy governing the item has an unresolved conflict");
  PolicyResolutionItem unrelated = Item(P1, PolicyItem({P2}, Object{}));
  // Here both versions name P2 only, so the conflict does not touch T and is passed over.
  unrelated.Branches.push_back({false, PolicyItem({P2}, Object{})});
  EXPECT_EQ(resolve({Item(T, Secret()), unrelated, Item(P2, Secret())}), "none normal");

  PolicyResolutionItem unopened = Item(P1, Object{{"deleted", true}}, true);
  // Without a payload it cannot be known what the item governs, so the whole resolution fails,
  // even though the item is flagged as a tombstone.
  unopened.Head.Payload.reset();
  EXPECT_EQ(resolve({Item(T, Secret()), unopened}), "decrypt_failed an item could not be opened");
  // Neither this item nor the next one names T, yet both are errors: the governed ids are checked
  // on policy items whether or not they concern the target.
  EXPECT_EQ(resolve({Item(T, Secret()), Item(P1, PolicyItem({P1}, Object{}))}), "bad_request policy item names itself");
  EXPECT_EQ(resolve({Item(T, Secret()), Item(P1, PolicyItem({}, Object{}))}), "bad_request policy item governs no item");
  // A target absent from the list and a tombstoned one, as in the next check, give the same error.
  EXPECT_EQ(resolve({Item(P1, Secret())}), "bad_request target item is not a live item");
  EXPECT_EQ(resolve({Item(T, Object{{"deleted", true}}, true)}), "bad_request target item is not a live item");
  EXPECT_EQ(resolve({Item(T, PolicyItem({P1}, Object{})), Item(P1, Secret())}), "bad_request target item is a policy item");
  EXPECT_EQ(resolve({Item(T, Secret()), Item(T, Secret())}), "bad_request items contains a duplicate item_id");
  EXPECT_EQ(resolve({Item(T, Secret()), Item(P1, PolicyItem({T}, Object{{"ttl_s", 1}}))}),
            "bad_request policy has an unknown field");
}

}  // namespace
}  // namespace zv::zvv1
