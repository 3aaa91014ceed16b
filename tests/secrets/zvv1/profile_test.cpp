/*
 * Checks three steps in handling synced profiles: validating the fields, deciding which fields of
 * a signed record to accept, and removing profile keys from meta. Each field is an object holding
 * a value and its stamp (by, at, src). ValidateProfile turns such JSON into a Profile, and the
 * provenance tests pass those on as base and next. CheckProfileProvenance then compares stamps
 * with the record's Author, TS and BaseRevision, and sorts fields into accepted ones with an
 * origin and rejected ones.
 */
#include "secrets/zvv1/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "secrets/zvv1/zvv1_test_util.h"

namespace zv::zvv1 {
namespace {

using testutil::Fill;
using testutil::Outcome;

const std::string kA = B64Encode(Fill(16, 0xA));
const std::string kB = B64Encode(Fill(16, 0xB));

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The default stamp passes validation, so a validation case can vary the value alone; provenance
// tests set by and at explicitly.
Value field(Value value, const std::string& by = kA, int64_t at = 7, const std::string& src = "local") {
  return Object{{"value", std::move(value)}, {"by", by}, {"at", at}, {"src", src}};
}

Value list(std::initializer_list<const char*> items) {
  Array a;
  for (const char* s : items) a.emplace_back(s);
  return a;
}

TEST(SyncedProfiles, FieldsAreCheckedByTheirRules) {
  Array tags33;
  // The 33 tags are all different, so the refusal comes from the count and not from the duplicate
  // rule.
  for (int i = 0; i < 33; ++i) tags33.emplace_back("t" + std::to_string(i));
  // Each emoji is four bytes, so the longest accepted description is 4096 bytes. For expires_at
  // the shape is checked first, then the calendar: a space instead of T fails on shape, 2026-02-30
  // has the right shape but no such day, and 2028-02-29 passes as a leap day. The rotate_url
  // prefix is case-sensitive, and the bare prefix is enough.
  struct Case {
    std::string key;
    Value value;
    std::string want;
  } cases[] = {
      {"description", repeat("\xF0\x9F\x98\x80", 1024), "ok"},  // code points, not bytes
      {"description", repeat("\xF0\x9F\x98\x80", 1025), "bad_request profile.description.value must be text of 1..1024 code points"},
      {"description", "zero\xE2\x80\x8Bwidth", "bad_request profile.description.value contains a forbidden code point"},
      {"description", "line\nfeed", "bad_request profile.description.value contains a forbidden code point"},
      {"description", "a\ttab", "bad_request profile.description.value contains a forbidden code point"},
      {"description", "", "bad_request profile.description.value must be text of 1..1024 code points"},
      {"tags", list({"a", "a"}), "bad_request profile.tags.value contains duplicates"},
      {"tags", list({"a,b"}), "bad_request profile.tags.value items must not contain a comma"},
      {"tags", Array{}, "bad_request profile.tags.value must hold 1..32 items"},
      {"tags", tags33, "bad_request profile.tags.value must be an array of at most 32 entries"},
      {"tags", list({"prod", "billing"}), "ok"},
      {"kind", "api_key", "ok"},
      {"kind", "apikey", "bad_request profile.kind.value has an unsupported value"},
      {"expires_at", "2028-02-29T23:59:59Z", "ok"},
      {"expires_at", "2026-02-30T00:00:00Z", "bad_request profile.expires_at.value is not a valid UTC time"},
      {"expires_at", "2026-02-28 00:00:00Z", "bad_request profile.expires_at.value must be YYYY-MM-DDTHH:MM:SSZ"},
      {"rotate_url", "https://", "ok"},
      {"rotate_url", "ftp://x", "bad_request profile.rotate_url.value must start with https://"},
      {"rotate_url", "HTTPS://x", "bad_request profile.rotate_url.value must start with https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Outcome(ValidateProfile(Object{{c.key, field(c.value)}})), c.want);
  }
  EXPECT_EQ(Outcome(ValidateProfile(Object{})), "ok");
  // The field is well formed; the key alone causes the refusal.
  EXPECT_EQ(Outcome(ValidateProfile(Object{{"colour", field("red")}})), "bad_request profile has an unknown key");
  // Only "local" and "import" travel; "sync" is a receiving device's own word.
  EXPECT_EQ(Outcome(ValidateProfile(Object{{"provider", field("x", kA, 7, "sync")}})),
            "bad_request profile.provider.src has an unsupported value");
  auto ok = ValidateProfile(Object{{"tags", field(list({"b", "a"}))}, {"provider", field("acme")}});
  ASSERT_TRUE(ok.ok());
  // Tags keep the order they were given in; validation does not sort them.
  EXPECT_EQ(std::get<std::vector<std::string>>(ok->Fields.at("tags").Value_), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(CJSONEqual(ok->JSONValue(), Object{{"tags", field(list({"b", "a"}))}, {"provider", field("acme")}}));
}

Profile profile(std::initializer_list<std::pair<const std::string, Value>> fields) {
  Object o(fields);
  auto p = ValidateProfile(o);
  // EXPECT is used because ASSERT needs a function returning void. On failure an empty Profile is
  // returned, so the calling test goes on.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Profile{};
}

TEST(SyncedProfiles, ProvenanceAcceptsOnlyTheBaseOrTheAuthorsOwnStamp) {
  SignedRecord rec;
  rec.BaseRevision = 3;
  rec.Author = kA;
  rec.TS = 100;
  // The account field is missing from each next profile below, and the accepted cases still expect
  // an empty Rejected list, so dropping a base field is not reported.
  Profile base = profile({{"provider", field("old", kB, 50)}, {"account", field("acct", kB, 40)}});
  // A field passes if it equals the base field entirely, or if its value changed and its stamp
  // matches the record's author and time exactly: 99 fails against 100. The last case carries the
  // author's own valid stamp but the old value, and is refused, so nobody can claim a value by
  // restamping it.
  struct Case {
    std::string name;
    Value next_field;
    bool accepted;
  } cases[] = {
      {"changed by the author at its time", field("new", kA, 100), true},
      {"changed, stamped a moment early", field("new", kA, 99), false},
      {"changed, stamped by another device", field("new", kB, 100), false},
      {"unchanged, whole field kept", field("old", kB, 50), true},
      {"unchanged value restamped", field("old", kA, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile next = profile({{"provider", c.next_field}});
    ProvenanceResult r = CheckProfileProvenance(&base, {}, next, "", rec);
    EXPECT_EQ(r.Accepted.Fields.count("provider") == 1, c.accepted);
    EXPECT_EQ(r.Rejected, c.accepted ? std::vector<std::string>{} : std::vector<std::string>{"provider"});
    if (c.accepted) {
      // The field's src says "local", yet the origin becomes "sync": the origin is worked out on
      // receipt and not simply copied from the field.
      EXPECT_EQ(r.Origins.at("provider"), "sync");
    }
  }
  // A creating record: every field must carry its author and time.
  SignedRecord create = rec;
  // Revision 0 marks a creating record. The owner field has the right time, 100, but names kB
  // instead of the author kA, so it alone is rejected.
  create.BaseRevision = 0;
  Profile fresh = profile({{"provider", field("p", kA, 100)}, {"owner", field("o", kB, 100)}});
  ProvenanceResult r = CheckProfileProvenance(&base, {}, fresh, "", create);
  EXPECT_EQ(r.Rejected, std::vector<std::string>{"owner"});
  // No base known: everything is taken.
  r = CheckProfileProvenance(nullptr, {}, fresh, "", rec);
  // The same owner field is accepted here, since without a base a foreign stamp cannot be told
  // from one carried over.
  EXPECT_TRUE(r.Rejected.empty());
  EXPECT_EQ(r.Accepted.Fields.size(), 2u);
}

TEST(SyncedProfiles, OriginsStayLocalOnlyForTheLocalDevicesOwnWrites) {
  SignedRecord mine;
  mine.BaseRevision = 2;
  mine.Author = kA;
  mine.TS = 100;
  Profile base = profile({{"tags", field(list({"x"}), kA, 50, "import")}});
  Profile changed = profile({{"tags", field(list({"y"}), kA, 100, "import")}});
  // The record's author is the local device passed as kA, so the changed field keeps its own src,
  // "import", as origin.
  EXPECT_EQ(CheckProfileProvenance(&base, {}, changed, kA, mine).Origins.at("tags"), "import");
  SignedRecord theirs = mine;
  theirs.Author = kB;
  Profile changed_by_b = profile({{"tags", field(list({"y"}), kB, 100, "local")}});
  // Now kB is the author, so the src "local" refers to the other device and the origin is "sync".
  EXPECT_EQ(CheckProfileProvenance(&base, {}, changed_by_b, kA, theirs).Origins.at("tags"), "sync");
  // Unchanged: the stored origin holds only when it names the same source.
  EXPECT_EQ(CheckProfileProvenance(&base, {{"tags", "import"}}, base, kA, theirs).Origins.at("tags"), "import");
  // The base field's src is "import", so a stored "local" disagrees with it and the origin falls
  // back to "sync".
  EXPECT_EQ(CheckProfileProvenance(&base, {{"tags", "local"}}, base, kA, theirs).Origins.at("tags"), "sync");
}

TEST(SyncedProfiles, MetaCarriedForwardLeavesProfileSpellingsBehind) {
  // Profile keys are matched after ignoring case and separators, so "when-to-use" and "Expires.At"
  // are dropped like their plain spellings. The keys kind, policy, profile and item_ids go too,
  // and unrelated keys survive unchanged.
  Object meta{{"Description", "d"}, {"when-to-use", "w"}, {"Expires.At", "e"}, {"usage_hosts", "u"},
              {"kind", "k"},        {"policy", "p"},      {"profile", "x"},    {"item_ids", "i"},
              {"note", "keep"},     {"ticket", "T-1"}};
  Object out = CarryForwardMeta(&meta);
  EXPECT_TRUE(CJSONEqual(out, Object{{"note", "keep"}, {"ticket", "T-1"}}));
  // A null meta counts as empty, so callers need no check of their own.
  EXPECT_TRUE(CarryForwardMeta(nullptr).empty());
}

}  // namespace
}  // namespace zv::zvv1
