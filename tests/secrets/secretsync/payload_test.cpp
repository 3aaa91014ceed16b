/*
 * Checks the mapping between a local secret and the item payload that is synced, in both
 * directions and without an engine or a database. BuildPayload takes an optional previous head, an
 * optional profile stamp and the secret, and either gives a payload or refuses with a reason that
 * keeps the secret local-only. LocalFromPayload goes the other way and refuses what it cannot
 * apply with a different error type. The helpers fold both kinds of result into one word so that
 * the tables can compare them. Metadata is compared as canonical JSON, which makes a missing or an
 * extra key show up.
 */
#include "secrets/secretsync/payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {
namespace {

using std::chrono::milliseconds;

// The cast brings milliseconds to the clock's own duration, which the explicit constructor needs
// and whose tick may differ between platforms.
secrets::Time AtMS(int64_t ms) {
  return secrets::Time(std::chrono::duration_cast<secrets::Time::duration>(milliseconds(ms)));
}

LocalSecret Secret(std::string name, std::string value) {
  LocalSecret s;
  s.Value = std::move(value);
  s.Meta.Ref = std::move(name);
  return s;
}

// Repeats whole UTF-8 sequences, so n counts characters and not bytes. The key emoji takes 4
// bytes, and 2048 of them make 8192 bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A live payload as a pulled head would hold it.
zvv1::ItemPayload Pulled(zvv1::Object meta, std::string name = "API_KEY", std::string value = "v") {
  zvv1::ItemPayload p;
  p.Name = std::move(name);
  p.Value_ = std::move(value);
  p.Meta = std::move(meta);
  p.Sensitivity = "normal";
  return p;
}

zvv1::Object Meta(std::initializer_list<std::pair<const std::string, zvv1::Value>> extra = {}) {
  // The extras are assigned over the default, so a case can replace the schema itself by passing a
  // "schema" key.
  zvv1::Object m{{"schema", std::string(kSecretSchema)}};
  for (const auto& [k, v] : extra) m[k] = v;
  return m;
}

// An error of another type comes back as "other:" with its message, so it can match no expected
// reason and the failure shows what it was.
std::string LocalOnlyReason(const Result<zvv1::ItemPayload>& r) {
  if (r.ok()) return "ok";
  const LocalOnlyError* e = AsLocalOnlyError(r.error());
  return e ? e->Reason : "other: " + r.error().Message();
}

// Does the same for the pull direction, where the reason sits in an UnappliedError.
std::string UnappliedReason(const Result<LocalSecret>& r) {
  if (r.ok()) return "ok";
  const UnappliedError* e = AsUnappliedError(r.error());
  return e ? e->Reason : "other: " + r.error().Message();
}

TEST(SyncPayload, SecretsThatCannotBeSyncedStayLocalOnly) {
  struct Case {
    std::string what;
    LocalSecret secret;
    std::string want;
  };
  auto with = [](LocalSecret s, auto f) {
    // The secret is taken by value and only its Meta is edited, so each row of the table builds
    // its own.
    f(s.Meta);
    return s;
  };
  // The limits count UTF-16 units. An astral character takes two, so 2048 of them reach exactly
  // 4096 and pass, and one more is oversize. The name with a NUL is given its length of 7, since a
  // plain literal would end at "API".
  std::vector<Case> cases = {
      {"plain", Secret("API_KEY", "v"), "ok"},
      {"empty name", Secret("", "v"), "invalid_name"},
      {"leading space", Secret(" API_KEY", "v"), "invalid_name"},
      {"trailing no-break space", Secret("API_KEY\u00a0", "v"), "invalid_name"},
      {"slash", Secret("team/API_KEY", "v"), "invalid_name"},
      {"nul", Secret(std::string("API\0KEY", 7), "v"), "invalid_name"},
      {"bidi override", Secret("API\u202eKEY", "v"), "invalid_name"},
      {"invalid utf-8 name", Secret("API\xff", "v"), "invalid_name"},
      {"negative window", with(Secret("K", "v"), [](auto& m) { m.RotateTTLDays = -1; }),
       "invalid_meta"},
      {"window past int32", with(Secret("K", "v"), [](auto& m) { m.RotateTTLDays = 2147483648; }),
       "invalid_meta"},
      {"largest window", with(Secret("K", "v"), [](auto& m) { m.RotateTTLDays = 2147483647; }),
       "ok"},
      {"creator with a line feed", with(Secret("K", "v"), [](auto& m) { m.Creator = "ada\nbob"; }),
       "invalid_meta"},
      {"creator with U+2066", with(Secret("K", "v"), [](auto& m) { m.Creator = "a\u2066b"; }),
       "invalid_meta"},
      {"name of 4096 units", Secret(std::string(4096, 'n'), "v"), "ok"},
      {"name of 4097 units", Secret(std::string(4097, 'n'), "v"), "oversize"},
      {"2048 astral characters count 4096", Secret(Repeat("\U0001F511", 2048), "v"), "ok"},
      {"2049 astral characters", Secret(Repeat("\U0001F511", 2049), "v"), "oversize"},
      {"value of 65536 units alone", Secret("K", std::string(65536, 'v')), "oversize"},
      {"value over its limit", Secret("K", std::string(65537, 'v')), "oversize"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalOnlyReason(BuildPayload(nullptr, std::nullopt, c.secret)), c.want) << c.what;
  }
  // The value passes its own limit; the canonical document around it does not.
  auto near = BuildPayload(nullptr, std::nullopt, Secret("K", std::string(65500, 'v')));
  // Together with the next check this places the largest accepted value for a one-letter name
  // between 65400 and 65500 characters.
  EXPECT_EQ(LocalOnlyReason(near), "oversize");
  auto fits = BuildPayload(nullptr, std::nullopt, Secret("K", std::string(65400, 'v')));
  EXPECT_EQ(LocalOnlyReason(fits), "ok");
  EXPECT_EQ(LocalOnly("oversize").Message(), "secretsync: secret stays local-only: oversize");
}

TEST(SyncPayload, ValuesRoundTripAsTextOrBase64) {
  struct Case {
    std::string value, wire;
    bool base64;
  };
  // Bytes that are not valid UTF-8 go out as base64. The single byte ff splits into 111111 and
  // 110000, which are "/" and "w", with two pad signs. The bytes 00 01 fe fill four digits exactly
  // and need none.
  std::vector<Case> cases = {
      {"", "", false},
      {"s3cr\u00e9t", "s3cr\u00e9t", false},
      {"\xff", "/w==", true},
      {std::string("\x00\x01\xfe", 3), "AAH+", true},
  };
  for (const Case& c : cases) {
    auto p = BuildPayload(nullptr, std::nullopt, Secret("K", c.value));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->Value_, c.wire);
    // The key is written for base64 only. Its absence tells the reader to take the value as it
    // stands, so a text value must never carry it.
    EXPECT_EQ(p->Meta.count("value_encoding"), c.base64 ? 1u : 0u);
    if (c.base64) {
      EXPECT_EQ(p->Meta.at("value_encoding"), zvv1::Value("base64"));
    }
    auto back = LocalFromPayload(*p);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Value, c.value);
  }
}

TEST(SyncPayload, MetadataIsWrittenByItsRules) {
  LocalSecret s = Secret("DB_URL", "postgres://");
  s.Meta.Creator = "ada@example.com";
  s.Meta.CreatedAt = AtMS(1'700'000'000'123);
  s.Meta.RotatedAt = AtMS(-5);  // before 1970: not a positive time
  s.Meta.RotateTTLDays = 90;
  // Neither a profile field nor the fields the mapping does not own reach
  // the payload's own keys.
  s.Meta.Profile[secrets::ProfileMember::kSensitivity] = secrets::ProfileField{.text = "high"};
  s.Meta.Hint = "postgres";
  auto p = BuildPayload(nullptr, std::nullopt, s);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Canonical JSON has a fixed key order, so one string checks the whole object. There is no
  // rotated_ms, because a time of -5 is not written.
  EXPECT_EQ(zvv1::CJSONString(zvv1::Value(p->Meta)).value(),
            R"({"created_ms":1700000000123,"creator":"ada@example.com","rotate_ttl_days":90,)"
            R"("schema":"zolvane.secret/v1"})");
  EXPECT_EQ(p->Sensitivity, "normal");
  EXPECT_EQ(p->Name, "DB_URL");
  EXPECT_FALSE(p->Deleted);

  auto back = LocalFromPayload(*p);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Meta.Ref, "DB_URL");
  EXPECT_EQ(back->Meta.Creator, "ada@example.com");
  EXPECT_EQ(back->Meta.CreatedAt, AtMS(1'700'000'000'123));
  // The time before 1970 was left out on the way out, so it comes back as the zero time and not as
  // -5.
  EXPECT_EQ(back->Meta.RotatedAt, secrets::Time{});
  EXPECT_EQ(back->Meta.RotateTTLDays, 90);
  EXPECT_TRUE(back->Meta.Profile.IsZero());
  EXPECT_FALSE(back->Meta.Hint.has_value());

  // The zero time and a window of 0 write no key.
  auto bare = BuildPayload(nullptr, std::nullopt, Secret("K", "v"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(zvv1::CJSONString(zvv1::Value(bare->Meta)).value(),
            R"({"schema":"zolvane.secret/v1"})");
}

TEST(SyncPayload, APreviousHeadGivesCarriedMetaAndSensitivity) {
  // Only team and ticket are carried over. The other keys are ones the mapping or the profile
  // writes itself, so an old value would contradict the local secret; "creator" goes even though
  // the secret has none to put in its place.
  zvv1::Object prev_meta = Meta({{"team", zvv1::Object{{"name", "infra"}}},
                                 {"owner", "bob"},
                                 {"usage_hosts", "x"},
                                 {"creator", "old"},
                                 {"source", "dotenv"},
                                 {"hintreason", "x"},
                                 {"env", "prod"},
                                 {"policy", zvv1::Object{}},
                                 {"ticket", 42}});
  zvv1::ItemPayload prev = Pulled(prev_meta);
  prev.Sensitivity = "high";
  const zvv1::ItemPayload before = prev;

  LocalSecret s = Secret("API_KEY", "v2");
  // The local profile says "normal" while the previous head says "high", and the head's value is
  // the one that must come out.
  s.Meta.Profile[secrets::ProfileMember::kSensitivity] = secrets::ProfileField{.text = "normal"};
  auto p = BuildPayload(&prev, std::nullopt, s);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(zvv1::CJSONString(zvv1::Value(p->Meta)).value(),
            R"({"schema":"zolvane.secret/v1","team":{"name":"infra"},"ticket":42})");
  EXPECT_EQ(p->Sensitivity, "high");
  EXPECT_TRUE(prev.Meta == before.Meta) << "the previous head's meta is never edited";

  // Keys other writers spelled like profile fields are dropped too.
  EXPECT_EQ(NormalizeMetaKeyName("Usage-Hosts.v_1"), "usagehostsv1");
  zvv1::Object odd{{"Owner", "x"}, {"usage-hosts", "y"}, {"team", "z"}};
  EXPECT_EQ(zvv1::CJSONString(zvv1::Value(CarriedMeta(odd))).value(), R"({"team":"z"})");

  // A deleted head counts as no head: nothing is carried over and the sensitivity starts again at
  // "normal".
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  auto fresh = BuildPayload(&deleted, std::nullopt, Secret("API_KEY", "v"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(zvv1::CJSONString(zvv1::Value(fresh->Meta)).value(),
            R"({"schema":"zolvane.secret/v1"})");
  EXPECT_EQ(fresh->Sensitivity, "normal");

  // A head of another kind must not be overwritten with a secret. This is a plain error and not a
  // local-only one, so a caller can tell it from a secret that cannot be synced.
  for (zvv1::Value kind : {zvv1::Value("policy"), zvv1::Value(""), zvv1::Value(3)}) {
    zvv1::ItemPayload policy = Pulled(Meta({{"kind", kind}}));
    auto refused = BuildPayload(&policy, std::nullopt, Secret("API_KEY", "v"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(),
              "secretsync: build item payload: previous head is not a secret item");
    EXPECT_EQ(AsLocalOnlyError(refused.error()), nullptr);
  }
}

TEST(SyncPayload, CarriedValuesAreDeepCopies) {
  zvv1::Object meta{{"team", zvv1::Object{{"names", zvv1::Array{"a", "b"}}}}};
  zvv1::Object carried = CarriedMeta(meta);
  // The edit is made two levels down, because a copy of the top level alone would share the inner
  // array and the original would then hold three names.
  carried["team"].as_object()["names"].as_array().push_back("c");
  EXPECT_EQ(meta["team"].as_object()["names"].as_array().size(), 2u);
}

TEST(SyncPayload, AProfileIsWrittenWhenAStampIsGiven) {
  // No stamp leaves the profile key out, while a stamp with an empty profile writes an empty
  // object. The two must stay distinct on the wire.
  LocalSecret s = Secret("K", "v");
  auto none = BuildPayload(nullptr, std::nullopt, s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Meta.count("profile"), 0u);

  ProfileStamp stamp{"AAAAAAAAAAAAAAAAAAAAAA", 1'700'000'000'000, std::nullopt};
  auto empty = BuildPayload(nullptr, stamp, s);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Meta.at("profile"), zvv1::Value(zvv1::Object{}));

  // The field supplies value and src, and the stamp supplies at and by, so what is written tells
  // when and by which id it was set.
  s.Meta.Profile[secrets::ProfileMember::kOwner] =
      secrets::ProfileField{.text = "infra", .origin = "local"};
  auto owned = BuildPayload(nullptr, stamp, s);
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(
      zvv1::CJSONString(owned->Meta.at("profile")).value(),
      R"({"owner":{"at":1700000000000,"by":"AAAAAAAAAAAAAAAAAAAAAA","src":"local","value":"infra"}})");
}

TEST(SyncPayload, PulledPayloadsThatCannotBeAppliedAreRefused) {
  struct Case {
    std::string what;
    zvv1::ItemPayload p;
    std::string want;
  };
  zvv1::ItemPayload deleted;
  deleted.Deleted = true;
  // Passed on its own because Meta() always puts a schema in.
  zvv1::Object no_schema;
  // A refusal must name the exact reason. "/x==" would decode to the same byte ff as "/w==", but x
  // is 110001 and its last four bits are spare and not all zero, so it is refused and each value
  // keeps a single spelling.
  std::vector<Case> cases = {
      {"plain", Pulled(Meta()), "ok"},
      {"kind secret", Pulled(Meta({{"kind", "secret"}})), "ok"},
      {"deletion", deleted, "tombstone"},
      {"policy", Pulled(Meta({{"kind", "policy"}})), "policy_item"},
      {"empty kind", Pulled(Meta({{"kind", ""}})), "unsupported_kind"},
      {"kind not text", Pulled(Meta({{"kind", 1}})), "unsupported_kind"},
      {"other kind", Pulled(Meta({{"kind", "note"}})), "unsupported_kind"},
      {"no schema", Pulled(no_schema), "unsupported_schema"},
      {"other schema", Pulled(Meta({{"schema", "zolvane.secret/v2"}})), "unsupported_schema"},
      {"schema not text", Pulled(Meta({{"schema", 1}})), "unsupported_schema"},
      {"name with a slash", Pulled(Meta(), "a/b"), "invalid_name"},
      {"name with trailing space", Pulled(Meta(), "a "), "invalid_name"},
      {"name with U+202E", Pulled(Meta(), "a\u202e"), "invalid_name"},
      {"hex encoding", Pulled(Meta({{"value_encoding", "hex"}})), "unsupported_value_encoding"},
      {"encoding not text", Pulled(Meta({{"value_encoding", 1}})), "unsupported_value_encoding"},
      {"spare bits set", Pulled(Meta({{"value_encoding", "base64"}}), "K", "/x=="), "invalid_meta"},
      {"not base64", Pulled(Meta({{"value_encoding", "base64"}}), "K", "*"), "invalid_meta"},
      {"unpadded base64", Pulled(Meta({{"value_encoding", "base64"}}), "K", "/w"), "invalid_meta"},
      {"created 0", Pulled(Meta({{"created_ms", 0}})), "invalid_meta"},
      {"created as text", Pulled(Meta({{"created_ms", "1"}})), "invalid_meta"},
      {"rotated beyond the local clock", Pulled(Meta({{"rotated_ms", zvv1::kMaxSafeInt}})),
       "invalid_meta"},
      {"window 0", Pulled(Meta({{"rotate_ttl_days", 0}})), "invalid_meta"},
      {"window past int32", Pulled(Meta({{"rotate_ttl_days", 2147483648}})), "invalid_meta"},
      {"empty creator", Pulled(Meta({{"creator", ""}})), "invalid_meta"},
      {"creator with a tab", Pulled(Meta({{"creator", "a\tb"}})), "invalid_meta"},
      {"creator not text", Pulled(Meta({{"creator", 1}})), "invalid_meta"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnappliedReason(LocalFromPayload(c.p)), c.want) << c.what;
  EXPECT_EQ(Unapplied("tombstone").Message(), "secretsync: pulled item not applied: tombstone");
}

TEST(SyncPayload, TextRules) {
  struct Case {
    std::string text;
    bool meta, name;
  };
  // A name has to pass the text rule and more: it may not be empty, contain a slash or have white
  // space at either end. U+2065 is accepted as the neighbour just below the refused range that
  // ends at U+2069, and a lone c3 is a UTF-8 lead byte without its second byte.
  std::vector<Case> cases = {
      {"ada", true, true},       {"", true, false},         {"a b", true, true},
      {" a", true, false},       {"a\u2003", true, false},  // em space is white space
      {"a/b", true, false},      {"a\x7f", false, false},   {"a\u0085", false, false},
      {"a\u2029", false, false}, {"a\u2069", false, false}, {"a\u2065", true, true},
      {"\xc3", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidMetaText(c.text), c.meta) << c.text;
    EXPECT_EQ(ValidItemName(c.text), c.name) << c.text;
  }
  // Zero stands for no time, so the zero time and times before 1970 both give 0. That fits the
  // pull side, which refuses a created_ms of 0.
  EXPECT_EQ(PositiveMillis(secrets::Time{}), 0);
  EXPECT_EQ(PositiveMillis(AtMS(1)), 1);
  EXPECT_EQ(PositiveMillis(AtMS(-1)), 0);
}

}  // namespace
}  // namespace zv::secretsync
