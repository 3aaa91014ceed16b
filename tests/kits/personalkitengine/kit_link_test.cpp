// The personal kit's registry link record and the registry failure mapping
// of the registry-facing kit commands.
#include <unistd.h>

#include <gtest/gtest.h>

#include "kits/personalkitengine/kit_link.h"

#include <algorithm>

#include "base/strutil/strutil.h"
#include "core/skillsource/errors.h"
#include "core/vendrasource/client.h"
#include "install/skillstate/document.h"
#include "kits/skilltransition/skilltransition.h"
#include "support/scoped_env.h"
#include "support/skillstore_fixture.h"

namespace zv::personalkitengine {
namespace {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// The prefix and 64 hex digits, the length of a SHA-256 in hex, make a digest of the right form
// that belongs to no real content.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Fills in just the identifying members. Tests build on the rest staying at its defaults, such as
// generation 0, which the refusal cases find and replace in the encoded text.
KitVendraLink Sample() {
  KitVendraLink l;
  l.personalKit = "local/mine";
  l.kit = "@me/mine";
  l.host = "vendra.test";
  l.revisionDigest = kDigest;
  return l;
}

class KitLinkTest : public zv::testing::SkillStoreTest {
 protected:
  // KitLinkPath is relative to the store home, so the home goes in front.
  std::string Path() { return home_ + "/" + KitLinkPath("mine"); }
};

// The exact text pins down the form: members in alphabetical order, no spaces and one newline at
// the end. An empty revisionId, a false active and generation 0 are still written, while handle,
// visibility, revisionNumber and pending are left out when unset.
TEST_F(KitLinkTest, EncodesCanonicallyLeavingOutTheEmptyOptionalMembers) {
  KitVendraLink l = Sample();
  auto text = EncodeKitLink(l);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "{\"active\":false,\"generation\":0,\"host\":\"vendra.test\",\"kit\":\"@me/mine\","
                   "\"personalKit\":\"local/mine\",\"revisionDigest\":\"" + kDigest +
                       "\",\"revisionId\":\"\",\"schema\":\"zolvane.personal-kit-vendra-link/v1\"}\n");
  l.handle = "me";
  l.visibility = "private";
  l.revisionNumber = 3;
  l.active = true;
  l.pending = KitPendingStore{kDigest, 4, "key-12345678"};
  text = EncodeKitLink(l);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"pending\":{\"generation\":4,\"idempotencyKey\":\"key-12345678\",\"revisionDigest\""),
            std::string::npos)
      << *text;
  // With the optional members set, decoding has to give back an equal value, so no member may be
  // lost or changed on the way.
  auto back = DecodeKitLink(*text, "mine");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, l);
}

// Each case spoils a valid record in one way and is read back through the file, since the error
// has to name the path and the kit as well as carry the code.
TEST_F(KitLinkTest, RefusesEveryRecordThatIsNotExactlyOneOfThisKit) {
  auto good = EncodeKitLink(Sample());
  ASSERT_TRUE(good.ok());
  // The encoded text ends in a brace and a newline. This drops the newline; the cases that add a
  // member drop the brace too, append the member after a comma and close the object again.
  std::string noNewline = good->substr(0, good->size() - 1);
  struct Case {
    std::string name, data;
  };
  // Replacing local/mine changes personalKit alone, as kit holds @me/mine. A pending entry needs a
  // key that is not empty and a generation that is not negative, so "" and -1 are each refused
  // with the rest of the entry filled in.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "{"},
      {"unknown member", noNewline.substr(0, noNewline.size() - 1) + ",\"extra\":1}"},
      {"other kit", strutil::ReplaceAll(*good, "local/mine", "local/other")},
      {"wrong schema", strutil::ReplaceAll(*good, "vendra-link/v1", "vendra-link/v2")},
      {"trailing data", *good + "{}"},
      {"number as text", strutil::ReplaceAll(*good, "\"generation\":0", "\"generation\":\"0\"")},
      {"fraction", strutil::ReplaceAll(*good, "\"generation\":0", "\"generation\":1.5")},
      {"pending without key",
       noNewline.substr(0, noNewline.size() - 1) +
           ",\"pending\":{\"generation\":1,\"idempotencyKey\":\"\",\"revisionDigest\":\"x\"}}"},
      {"pending at -1",
       noNewline.substr(0, noNewline.size() - 1) +
           ",\"pending\":{\"generation\":-1,\"idempotencyKey\":\"k\",\"revisionDigest\":\"x\"}}"},
  };
  for (const Case& c : cases) {
    WriteFile(Path(), c.data);
    auto r = ReadKitLinkRaw(home_, "mine");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(skillstate::CodeOf(r.error()), "schema.invalid") << c.name;
    EXPECT_NE(r.error().Message().find("ZOLVANE_HOME/state/personal-kits/mine/vendra.json"),
              std::string::npos)
        << r.error().Message();
    EXPECT_NE(r.error().Message().find("record of local/mine"), std::string::npos);
  }
  // Blank space may follow the value, unlike the second value {} in the trailing data case.
  WriteFile(Path(), *good + "\n  \n");
  EXPECT_TRUE(ReadKitLinkRaw(home_, "mine").ok()) << "white space after the value is fine";
}

// A missing file is a normal state and no error: both the link and the raw bytes come back empty.
TEST_F(KitLinkTest, ReadsNothingForAKitNeverPublished) {
  auto r = ReadKitLinkRaw(home_, "mine");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->link);
  EXPECT_FALSE(r->bytes);
}

// The bytes passed in say what the caller believes is on disk, with nullopt for no file. A
// successful save puts the written bytes there, so the same variable can be used for the next
// save.
TEST_F(KitLinkTest, WritesOnlyOverTheBytesItRead) {
  std::optional<std::string> before;
  KitVendraLink l = Sample();
  ASSERT_FALSE(SaveKitLink(ctx_, "mine", before, l));
  ASSERT_TRUE(before);
  EXPECT_EQ(ReadFile(Path()), *before);
  auto raw = ReadKitLinkRaw(home_, "mine");
  ASSERT_TRUE(raw.ok() && raw->link);
  EXPECT_EQ(*raw->link, l);

  // The same content again changes nothing.
  ASSERT_FALSE(SaveKitLink(ctx_, "mine", before, l));

  // Another command wrote the record in between: this one stops.
  std::optional<std::string> stale = before;
  // This save moves before on to the generation 5 text, while stale keeps the generation 0 text.
  // The save with stale then finds other bytes on disk and stops with exit 6.
  l.generation = 5;
  ASSERT_FALSE(SaveKitLink(ctx_, "mine", before, l));
  l.generation = 6;
  Error e = SaveKitLink(ctx_, "mine", stale, l);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::ExitCodeFor(e), 6) << e.Message();
  EXPECT_EQ(e.Message().rfind("lock.generation_conflict: ZOLVANE_HOME/state/personal-kits/mine/vendra.json "
                              "changed while this command ran",
                              0),
            0u)
      << e.Message();
  // The refused save must leave the other command's record in place, so generation 5 stays and 6
  // is never written.
  EXPECT_NE(ReadFile(Path()).find("\"generation\":5"), std::string::npos);
}

// Builds a registry refusal that keeps its status and code as a typed error, which the mapping
// needs, since the message alone would not carry them as values.
Error kitRefusal(int status, std::string code) {
  vendrasource::KitError k{status, std::move(code), "m", {}};
  return Error::Typed(k.Text(), k);
}

TEST(KitAPIErrorTest, MapsTheRegistrysRefusals) {
  struct Case {
    std::string name;
    Error err;
    int exit;
    std::string json;
  };
  // The registry's code can outweigh the HTTP status: a 400 with overlay.shared_alias exits 6 as a
  // conflict, and a 422 exits 7 for a forbidden derivative but 2 for an invalid document. An error
  // that already has its class keeps its exit code and JSON code.
  const std::vector<Case> cases = {
      {"409", kitRefusal(409, "kit.generation_conflict"), 6, "conflict"},
      {"412", kitRefusal(412, "kit.generation_conflict"), 6, "conflict"},
      {"not owned", kitRefusal(403, "kit.publisher_not_owned"), 7, "security_violation"},
      {"derivative", kitRefusal(422, "kit.public_derivative_forbidden"), 7, "security_violation"},
      {"403", kitRefusal(403, "forbidden"), 7, "security_violation"},
      {"shared alias", kitRefusal(400, "overlay.shared_alias"), 6, "conflict"},
      {"422", kitRefusal(422, "kit.invalid_document"), 2, "validation_failed"},
      {"plain", Error::New("boom"), 1, "unknown"},
      {"classified", skilltransition::NewVendraError(4, "busy", Error::New("x")), 4, "busy"},
  };
  for (const Case& c : cases) {
    // The mapping adds an exit code and a JSON code but has to leave the message as it was.
    Error e = KitApiError(c.err);
    const skilltransition::VendraError* v = skilltransition::AsVendraError(e);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->code, c.exit) << c.name;
    EXPECT_EQ(v->jsonCode, c.json) << c.name;
    EXPECT_EQ(e.Message(), c.err.Message()) << c.name;
  }
}

// A not-found answer for a linked kit becomes exit 5 with a hint on how to restore it.
TEST(KitAPIErrorTest, NamesTheLinkedKitTheRegistryNoLongerShows) {
  Error missing = skillsource::Errorf(skillsource::kCodeNotFound, "Vendra answered 404");
  Error e = LinkedKitMissing(missing, "mine", "@me/mine");
  ASSERT_NE(skilltransition::AsVendraError(e), nullptr);
  EXPECT_EQ(skilltransition::AsVendraError(e)->code, 5);
  EXPECT_NE(e.Message().find("restore it within 30 days with zv skills kit restore mine"), std::string::npos);
  // An error of another kind passes through with its message untouched, so the restore hint
  // appears for a not-found answer and not for this one.
  Error other = Error::New("x");
  EXPECT_EQ(LinkedKitMissing(other, "mine", "@me/mine").Message(), "x");

  // For owner calls a deleted kit (410) and one not found both exit 5, and the second message says
  // whom the kit belongs to. Other refusals keep the general mapping, so a 409 still gives 6.
  Error gone = OwnerApiError(kitRefusal(410, "kit.deleted"), "mine", "@me/mine");
  EXPECT_EQ(skilltransition::AsVendraError(gone)->code, 5);
  EXPECT_EQ(skilltransition::AsVendraError(gone)->jsonCode, "not_found");
  Error notFound = OwnerApiError(missing, "mine", "@me/mine");
  EXPECT_EQ(skilltransition::AsVendraError(notFound)->code, 5);
  EXPECT_NE(notFound.Message().find("belongs to the owner of @me/mine (local/mine)"), std::string::npos);
  EXPECT_EQ(
      skilltransition::AsVendraError(OwnerApiError(kitRefusal(409, "c"), "mine", "@me/mine"))->code,
      6);

  Error conflict = KitConflict("the kit moved");
  EXPECT_EQ(skilltransition::AsVendraError(conflict)->code, 6);
  EXPECT_EQ(conflict.Message(), "lock.generation_conflict: the kit moved");
}

// The kit comes from the flag if one is given and from the saved link otherwise. With neither, or
// with a malformed name, the call ends as a usage error with exit 2.
TEST_F(KitLinkTest, OwnerTargetNeedsAKitBeforeAnyNetworkCall) {
  auto none = OwnerTarget("mine", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(errors::ExitCodeFor(none.error()), 2);
  EXPECT_EQ(none.error().Message(), "local/mine has no Vendra link; pass --kit @<handle>/<name>");
  // The capital letter makes the handle invalid; the local name is checked too, as the next case
  // with a space in it shows.
  auto bad = OwnerTarget("mine", "@Me/mine");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::ExitCodeFor(bad.error()), 2);
  EXPECT_EQ(errors::ExitCodeFor(OwnerTarget("Bad Name", "@me/mine").error()), 2);

  std::optional<std::string> before;
  ASSERT_FALSE(SaveKitLink(ctx_, "mine", before, Sample()));
  auto linked = OwnerTarget("mine", "");
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(linked->kit, "@me/mine");
  // The saved link still says @me/mine here, so this shows that the flag wins over it.
  auto flag = OwnerTarget("mine", "@me/other");
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(flag->kit, "@me/other");
}

// Three paths are expected: the store home, its kits folder and the user's home. Each is listed in
// two spellings, which are the same text here, so each string counts 2 and the total is 3 * 2 = 6.
TEST_F(KitLinkTest, MachineStringsListEachPathOnceInBothSpellings) {
  zv::testing::ScopedEnv env;
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  // Moving into the store home makes ./kits resolve to its kits folder and makes the working
  // directory equal to the home, which must not add another pair. The old directory is restored
  // before the checks.
  ASSERT_EQ(::chdir(home_.c_str()), 0);
  std::vector<std::string> got = MachineStrings("./kits");
  (void)::chdir(cwd.c_str());
  auto count = [&](const std::string& s) { return std::count(got.begin(), got.end(), s); };
  EXPECT_EQ(count(home_), 2) << "the home and the working directory are one path";
  EXPECT_EQ(count(home_ + "/kits"), 2);
  EXPECT_EQ(count(scoped_.home()), 2);
  EXPECT_EQ(got.size(), 6u);
}

}  // namespace
}  // namespace zv::personalkitengine
