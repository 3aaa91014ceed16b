// Profile edits through Annotate and the metadata search.
#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/redactor.h"
#include "secrets/secrets/store.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using M = ProfileMember;
using testing::TempDir;

// The context is a function-local static, so each call hands out a reference to the same object
// and nothing dangles after the return.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// Gives each test its own home and temporary folder, so no index or manifest carries over between
// tests. The index path is built from tmp in its initializer, so tmp must stay declared before it.
struct Fixture {
  testing::ScopedHome home;
  TempDir tmp;
  std::string index = tmp.Join("secrets/index.json");
  std::unique_ptr<Store> Open() {
    Config c;
    // The values stay in memory, while the index and the manifests are real files under tmp. That
    // is why the tests can read the index back as text.
    c.Backend = "memory";
    c.IndexPath = index;
    c.ManifestsDir = tmp.Join("manifests");
    auto s = Store::Open(c);
    // gtest's ASSERT macros return void, so a function that returns a value has to use EXPECT
    // here.
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(s).value();
  }
  // Returns the exact bytes, so comparing two calls shows any rewrite, even one that changes just
  // a sequence or a time.
  std::string Raw() { return testing::ReadFile(index); }
  // The loaded document is a temporary that lives until the end of this full expression, so seq is
  // copied out before the entry goes away. The ref must exist, because the result of Find is
  // dereferenced unchecked.
  int64_t EntrySeq(const std::string& ref) { return Find(LoadIndex(index).value(), ref)->seq; }
};

const std::string kValue = "Vx9-first-value-0a1b2c3d", kOther = "Qw7-second-value-9z8y7x6w";

TEST(SecretsAnnotate, ARepeatedPatchWritesOnceAndTheEditStampsTheEntry) {
  Fixture f;
  auto s = f.Open();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(s->Set(Bg(), "API", kValue, "cli"));
  ASSERT_FALSE(s->Set(Bg(), "OTHER", kOther, "cli"));
  // Both numbers are taken after OTHER was written. The edited entry must then pass its own old
  // sequence and also the newest one in the index, which a plain increment of the entry's own
  // number would not ensure.
  int64_t before_seq = f.EntrySeq("API"), doc_seq = LoadIndex(f.index)->seq;

  ProfilePatch p;
  p.SetText(M::kDescription, "payments in production").SetList(M::kTags, {"Billing", "api"});
  auto first = s->Annotate(Bg(), "API", "cli", p);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->Profile[M::kDescription]);
  EXPECT_EQ(first->Profile[M::kDescription]->text, "payments in production");
  EXPECT_EQ(first->Profile[M::kDescription]->origin, "local");
  EXPECT_EQ(first->Profile[M::kDescription]->by, "cli");
  EXPECT_EQ(first->Creator, "cli");
  // The entry itself moves with the index, so a synced batch that read the
  // old entry cannot overwrite the edit.
  int64_t after_seq = f.EntrySeq("API");
  EXPECT_GT(after_seq, before_seq);
  EXPECT_EQ(LoadIndex(f.index)->seq, after_seq);
  EXPECT_GT(after_seq, doc_seq);

  // The same patch p is applied a second time with these bytes as the reference, since a rewrite
  // would at least advance the sequence.
  std::string raw = f.Raw();
  auto again = s->Annotate(Bg(), "API", "cli", p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(f.Raw(), raw) << "an unchanged profile is not written again";
  // The time of the first edit is returned again, so repeating a patch does not make a field look
  // freshly edited.
  EXPECT_EQ(again->Profile[M::kDescription]->at, first->Profile[M::kDescription]->at);

  // Leaving a field out keeps it; an empty value clears it.
  auto cleared = s->Annotate(Bg(), "API", "cli", ProfilePatch().SetList(M::kTags, {}));
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->Profile[M::kDescription]);
  // A field that is gone and a field that is present with no items both count as cleared.
  EXPECT_FALSE(cleared->Profile[M::kTags] && !cleared->Profile[M::kTags]->items.empty());
}

TEST(SecretsAnnotate, RefusalsLeaveTheIndexAsItWas) {
  Fixture f;
  auto s = f.Open();
  ASSERT_FALSE(s->Set(Bg(), "API", kValue, "cli"));
  ASSERT_FALSE(s->Set(Bg(), "OTHER", kOther, "cli"));
  RedactorSet released;
  const std::string kReleased = "Rel3ased-Value-77aa88bb";
  // The released value goes into the same manifests folder that Open configures, which is where
  // the store finds it when it checks new text.
  ASSERT_TRUE(released.Add("REL", kReleased));
  ASSERT_TRUE(PersistManifest(&released, f.tmp.Join("manifests"), "sess").ok());
  // Taken after the last successful write, so each refusal below is compared with the same bytes.
  std::string before = f.Raw();

  // Four rows share ErrInvalidMetadata, so the needle is what proves that the intended rule
  // refused the patch and not a neighbouring one.
  struct Case {
    std::string name, ref;
    ProfilePatch patch;
    const Error* sentinel;
    std::string needle;
  } cases[] = {
      {"own value", "API", ProfilePatch().SetText(M::kDescription, "key is " + kValue),
       &ErrInvalidMetadata(), "description"},
      {"another stored value", "API", ProfilePatch().SetText(M::kOwner, "team " + kOther),
       &ErrInvalidMetadata(), "owner"},
      {"released value", "API", ProfilePatch().SetText(M::kWhenToUse, "with " + kReleased),
       &ErrInvalidMetadata(), "released"},
      {"bad kind", "API", ProfilePatch().SetText(M::kKind, "spaceship"), &ErrInvalidMetadata(),
       "kind"},
      {"missing ref", "NOPE", ProfilePatch().SetText(M::kDescription, "x"), &ErrRefNotFound(),
       "annotate"},
      {"invalid ref", "a/b", ProfilePatch().SetText(M::kDescription, "x"), &ErrInvalidRef(),
       "invalid ref"},
  };
  for (const Case& c : cases) {
    auto r = s->Annotate(Bg(), c.ref, "cli", c.patch);
    ASSERT_FALSE(r.ok()) << c.name;
    // errors::Is looks through wrapped errors, so the message can carry context such as the field
    // name and still match the sentinel.
    EXPECT_TRUE(errors::Is(r.error(), *c.sentinel)) << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.needle), std::string::npos)
        << c.name << ": " << r.error().Message();
    EXPECT_EQ(f.Raw(), before) << c.name;
    EXPECT_EQ(r.error().Message().find(kValue), std::string::npos)
        << "a refusal never shows the value";
    EXPECT_EQ(r.error().Message().find(kOther), std::string::npos);
  }

  // An unreadable manifest refuses any new text but never a clearing.
  testing::WriteFile(f.tmp.Join("manifests/broken.json"), "{");
  // The text holds no secret at all. It is refused because a manifest that cannot be read might
  // list a value the text contains.
  auto text =
      s->Annotate(Bg(), "API", "cli", ProfilePatch().SetText(M::kDescription, "plain words"));
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(errors::Is(text.error(), ErrProfileTextNotSaved()));
  // An empty text cannot contain a value, so it needs no manifest to check against.
  EXPECT_TRUE(s->Annotate(Bg(), "API", "cli", ProfilePatch().SetText(M::kDescription, "")).ok());
}

TEST(SecretsAnnotate, AnotherNormalFormOfTheRefEditsTheStoredSecret) {
  Fixture f;
  auto s = f.Open();
  // Both spell the same word. The first ends in U+00E9 (bytes C3 A9), the second in a plain e
  // followed by the combining accent U+0301 (CC 81), so a bytewise lookup would miss the stored
  // ref.
  const std::string nfc = "caf\xC3\xA9", nfd = "cafe\xCC\x81";
  ASSERT_FALSE(s->Set(Bg(), nfc, kValue, "cli"));
  auto r = s->Annotate(Bg(), nfd, "cli", ProfilePatch().SetText(M::kOwner, "ops"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The result carries the stored spelling, not the one the caller passed.
  EXPECT_EQ(r->Ref, nfc);
  EXPECT_EQ(s->Describe(Bg(), nfc)->Profile[M::kOwner]->text, "ops");
}

// Builds metadata by hand, so the search rules can be tested with no store or index. Lists are
// applied after texts, so a member given in both ends up with its list.
Metadata Entry(std::string ref, std::vector<std::pair<M, std::string>> texts,
               std::vector<std::pair<M, std::vector<std::string>>> lists = {}) {
  Metadata m;
  m.Ref = std::move(ref);
  for (auto& [k, v] : texts) {
    ProfileField pf;
    pf.text = v;
    pf.origin = "local";
    m.Profile[k] = pf;
  }
  for (auto& [k, v] : lists) {
    ProfileField pf;
    pf.items = v;
    pf.origin = "local";
    m.Profile[k] = pf;
  }
  return m;
}

// SearchEntries works on a plain vector. The refs and fields overlap on purpose: "stripe" is in
// one ref and in another entry's provider, and "app" is a prefix of "application".
TEST(SecretsSearch, WordsFiltersAndTheMatchedFields) {
  std::vector<Metadata> entries = {
      Entry("STRIPE_KEY",
            {{M::kDescription, "Payment processing"},
             {M::kSensitivity, "high"},
             {M::kEnvironment, "production"}},
            {{M::kProjects, {"app", "web"}}, {M::kTags, {"billing", "Core"}}}),
      Entry("OPENAI_TOKEN", {{M::kWhenNotToUse, "never for key rotation"}, {M::kOwner, "ml team"}},
            {{M::kProjects, {"application"}}}),
      Entry("a_lower", {{M::kProvider, "Stripe"}}, {{M::kTags, {"billing"}}}),
  };
  struct Case {
    std::string name;
    // The queries are filled by position: words first, then the project second, the tags sixth and
    // the sensitivity eighth. A field inserted in the middle of SearchQuery would shift these
    // filters without a compile error wherever the types still fit.
    SearchQuery q;
    // Vectors compare element by element, so the order of refs and of matched fields is part of
    // the check. For "PAYMENT key" the first word is found in description and the second in ref,
    // yet ref is listed first. A query made of filters alone gives an empty list of fields.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // ref, matched fields
  } cases[] = {
      {"two words in two fields", {{"PAYMENT key"}}, {{"STRIPE_KEY", {"ref", "description"}}}},
      {"words from separate arguments",
       {{"payment", "KEY"}},
       {{"STRIPE_KEY", {"ref", "description"}}}},
      {"never through whenNotToUse", {{"rotation"}}, {}},
      {"never through sensitivity", {{"high"}}, {}},
      {"a word in several refs, ref order",
       {{"stripe"}},
       {{"STRIPE_KEY", {"ref"}}, {"a_lower", {"provider"}}}},
      {"fixed order whatever the word order",
       {{"billing", "core", "stripe"}},
       {{"STRIPE_KEY", {"ref", "tags"}}}},
      {"sensitivity filter ignores case",
       {{}, "", "", "", "", {}, "", "HIGH"},
       {{"STRIPE_KEY", {}}}},
      {"project filter is exact", {{}, "App"}, {{"STRIPE_KEY", {}}}},
      {"both tags required", {{}, "", "", "", "", {"billing", " core "}}, {{"STRIPE_KEY", {}}}},
      {"a filter on a missing field excludes", {{}, "", "", "", "", {}, "api_key"}, {}},
      {"filter and words together",
       {{"stripe"}, "", "", "", "", {"billing"}},
       {{"STRIPE_KEY", {"ref"}}, {"a_lower", {"provider"}}}},
  };
  // Two rows show the filter rules together: "App" selects the project "app" but not
  // "application", and " core " is trimmed and matches the tag "Core", while a_lower is left out
  // for having only "billing".
  for (const Case& c : cases) {
    auto r = SearchEntries(entries, c.q);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const SearchResult& res : *r) got.push_back({res.Meta.Ref, res.MatchedFields});
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Words and filters made of blanks count as absent. Without that rule such a query would pass as
  // a search.
  for (SearchQuery blank :
       {SearchQuery{}, SearchQuery{{"   ", "\t"}}, SearchQuery{{}, " ", "", "", "", {" "}}}) {
    auto r = SearchEntries(entries, blank);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrSearchNeedsQuery()));
  }
}

TEST(SecretsSearch, TheStoreSearchesItsVisibleEntriesOnly) {
  Fixture f;
  auto s = f.Open();
  // Stored in the reverse of the expected order, so the result shows that the store sorts by ref
  // and does not keep the order of writing.
  ASSERT_FALSE(s->Set(Bg(), "zeta-token", kValue, "cli"));
  ASSERT_FALSE(s->Set(Bg(), "Alpha-token", kOther, "cli"));
  auto r = s->Search(Bg(), SearchQuery{{"TOKEN"}});
  ASSERT_TRUE(r.ok());
  // Fatal on purpose, because the next lines index into the result.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Meta.Ref, "Alpha-token");
  EXPECT_EQ((*r)[1].Meta.Ref, "zeta-token");
  // The value is never searched.
  EXPECT_TRUE(s->Search(Bg(), SearchQuery{{"first-value"}})->empty());
  EXPECT_TRUE(errors::Is(s->Search(Bg(), SearchQuery{}).error(), ErrSearchNeedsQuery()));
}

}  // namespace
}  // namespace zv::secrets
