/*
 * Exercises publishing a skill tree to the registry and the owner actions on a package: what the
 * client sends, and which answers it accepts. A generated tree is packed into a tar, placed in a
 * PublishRequest and sent through a Client to the test registry of RegistryTest, which gives the
 * routed answer and records the request. Route or Serve therefore has to come before the call it
 * answers. Recorded requests add up within a test, so some tests compare with an earlier count.
 * The client and the test share one OwnerTokens object, which lets a test see whether the client
 * renewed its token.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/vendrasource/client.h"
#include "core/vendrasource/registry_fixture.h"
#include "platform/digest/sha256.h"
#include "platform/tarread/tarread.h"

namespace zv::vendrasource {
namespace {

using fixture::RegistryTest;
using fixture::StandinRequest;
using fixture::StandinResponse;

// The static context lives until the program ends, so the returned reference stays valid for any
// call.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Both publishing and listing the releases use this path.
const std::string kReleases = "/api/v1/packages/@acme/tool/releases";
// Well formed but not the hash of a packed tree. It passes because Request leaves TreeDigest
// empty; the "other tree" row sets one and is refused.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// File 0 is the executable script and the rest are Markdown files, so TreeOf(3) lists
// scripts/run.sh, f0001.md and f0002.md. That isn't sorted order, which lets the packing test see
// that the list order is kept. TreeOf(0) gives an empty tree.
PublishTree TreeOf(int files) {
  PublishTree t;
  for (int i = 0; i < files; ++i) {
    const std::string path = i == 0 ? "scripts/run.sh" : fmt::format("f{:04}.md", i);
    const std::string content = "content " + std::to_string(i);
    // Size and digest come from the same string that is stored in Contents under this path, so the
    // manifest and the contents agree.
    t.Manifest.Files.push_back({path, i == 0 ? "100755" : "100644", static_cast<int64_t>(content.size()),
                                digest::Sha256Hex(content)});
    t.Contents[path] = content;
  }
  return t;
}

TEST(PackSkillTree, PacksTheSameTreeToTheSameBytes) {
  const PublishTree tree = TreeOf(3);
  Result<std::string> a = PackSkillTree(tree);
  Result<std::string> b = PackSkillTree(tree);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  // Equal arguments have to give an equal key, which is why the packing itself must be repeatable.
  EXPECT_EQ(PublishIdempotencyKey("@acme/tool", "1.0.0", "", "", *a),
            PublishIdempotencyKey("@acme/tool", "1.0.0", "", "", *b));
  const std::string key = PublishIdempotencyKey("@acme/tool", "1.0.0", "", "", *a);
  // The prefix "zv-publish-" takes 11 characters and leaves 40 for the part that varies.
  EXPECT_EQ(key.size(), 51u);
  EXPECT_EQ(key.rfind("zv-publish-", 0), 0u);
  EXPECT_NE(PublishIdempotencyKey("@acme/tool", "1.0.0", "", "public", *a), key);
  std::string changed = *a;
  // The first header fills bytes 0 to 511 and "content 0" takes the 9 bytes after it, so byte 600
  // is padding. Even a change there has to give another key, because the key depends on the whole
  // archive and not just on the file contents.
  changed[600] ^= 1;
  EXPECT_NE(PublishIdempotencyKey("@acme/tool", "1.0.0", "", "", changed), key);

  tarread::Reader r(*a);
  std::vector<std::pair<std::string, int64_t>> seen;
  while (true) {
    Result<std::optional<tarread::Header>> h = r.Next();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // An empty optional marks the end of the archive, while a read error was already caught by the
    // assertion above.
    if (!h->has_value()) break;
    seen.push_back({(*h)->Name, (*h)->Mode});
    // SIZE_MAX asks for the content without a cap. A name that isn't in the tree makes at() throw
    // and so fails the test.
    EXPECT_EQ(r.Content(SIZE_MAX), tree.Contents.at((*h)->Name));
  }
  // The modes are octal numbers here, while the manifest holds them as Git-style strings: "100755"
  // is packed as 0755 and "100644" as 0644.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"scripts/run.sh", 0755}, {"f0001.md", 0644}, {"f0002.md", 0644}};
  EXPECT_EQ(seen, want);
  // Every header carries the epoch as its modification time.
  EXPECT_EQ(a->substr(136, 11), "00000000000");
}

TEST(PackSkillTree, RefusesEmptyAndOversizedTrees) {
  // The limit is inclusive: 1000 files pack and 1001 are refused.
  EXPECT_TRUE(PackSkillTree(TreeOf(1000)).ok());
  Result<std::string> over = PackSkillTree(TreeOf(1001));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "vendrasource: the skill tree holds 1001 files, over the Vendra publish limit of 1000");
  EXPECT_EQ(PackSkillTree(TreeOf(0)).error().Message(), "vendrasource: the skill tree holds no file");
  PublishTree big = TreeOf(1);
  // The content alone is exactly as large as the limit, 33554432 bytes, so the tar header is what
  // pushes the archive over. This shows that the limit applies to the packed bytes and not to the
  // sum of the file sizes.
  big.Contents["scripts/run.sh"] = std::string(kMaxPublishTar, 'x');
  // Size follows the new content, so that the two still agree when the limit is tested.
  big.Manifest.Files[0].Size = kMaxPublishTar;
  EXPECT_EQ(PackSkillTree(big).error().Message(),
            "vendrasource: the packed skill tree exceeds the Vendra publish limit of 33554432 bytes");
}

// Hands out an ordinary token and, for the owner routes, an API key.
class OwnerTokens : public TokenSource, public TokenInvalidator, public OwnerTokenSource {
 public:
  // The token changes once Invalidate has been called, so a request shows by its Authorization
  // header whether it was sent before or after the renewal.
  Result<std::string> Token(const ctx::Context&) override { return std::string(renewed ? "link-token-2" : "link-token-1"); }
  Result<std::string> OwnerToken(const ctx::Context&) override { return "zv_" + std::string(64, 'f'); }
  // The rejected token isn't looked at; any call switches Token to its second value.
  void Invalidate(const std::string&) override { renewed = true; }
  bool renewed = false;
};

class PublishTest : public RegistryTest {
 protected:
  // A request that passes the client's own checks; tests change single members of the returned
  // copy. It asks for "public" while Answer says "private" by default, so the two visibilities
  // can't be confused.
  PublishRequest Request() const {
    PublishRequest r;
    r.Version = "1.2.3";
    r.Channel = "stable";
    r.Visibility = "public";
    r.IdempotencyKey = "zv-publish-key";
    // Packing is repeatable, so a second Request() holds the same bytes and can be compared with
    // the body that was sent.
    r.Tar = *PackSkillTree(TreeOf(2));
    return r;
  }
  // Extra is pasted in just before the closing brace, so it has to begin with a comma. The other
  // arguments are inserted without JSON escaping.
  static std::string Answer(const std::string& version = "1.2.3", const std::string& visibility = "private",
                            const std::string& digest = kDigest, const std::string& extra = "") {
    return R"({"identity":"@acme/tool","version":")" + version + R"(","visibility":")" + visibility +
           R"(","releaseDigest":")" + digest + R"(","artifactDigest":"sha256:b","state":"published","created":true)" +
           extra + "}";
  }
  std::shared_ptr<OwnerTokens> tokens_ = std::make_shared<OwnerTokens>();
};

TEST_F(PublishTest, UploadsTheReleaseAndProvesTheAnswer) {
  // The first finding holds the access token and, after JSON decoding, a line break; the second
  // finding is empty.
  StandinResponse ok{201, "application/json",
                     Answer("1.2.3", "private", kDigest,
                            R"(,"findings":["uses link-token-1 here\nsecond line",""],"warnings":[{"code":"w","message":"m"}])")};
  // This response header, not a member of the body, is what sets Replayed.
  ok.headers = {{"Idempotent-Replayed", "true"}};
  Route(kReleases, ok);
  std::unique_ptr<Client> c = NewClient(tokens_);
  Result<PublishedRelease> got = c->PublishRelease(Bg(), "@acme/tool", Request());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Visibility, "private");  // the registry may choose another visibility
  EXPECT_TRUE(got->Replayed);
  EXPECT_TRUE(got->Created);
  // Text from the registry is cleaned before it is returned: the token is masked, what follows the
  // line break is cut off, and the empty finding is dropped.
  EXPECT_EQ(got->Findings, std::vector<std::string>{"uses [REDACTED] here"});
  ASSERT_EQ(got->Warnings.size(), 1u);
  ASSERT_EQ(requests().size(), 1u);
  const StandinRequest sent = requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("authorization"), "Bearer link-token-1");
  EXPECT_EQ(sent.Header("content-type"), "application/x-tar");
  EXPECT_EQ(sent.Header("idempotency-key"), "zv-publish-key");
  EXPECT_EQ(sent.body, Request().Tar);
  // The header is compared as Base64 of this exact text, so member order and spacing count. The
  // kind isn't in the request and is expected to be "skill".
  const std::string meta = R"({"version":"1.2.3","channel":"stable","kind":"skill","visibility":"public"})";
  std::string b64(sodium_base64_encoded_len(meta.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(meta.data()), meta.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Without this the string would keep the NUL that sodium writes, and the comparison with the
  // header would fail.
  b64.resize(b64.size() - 1);
  EXPECT_EQ(sent.Header("x-vendra-release"), b64);
}

TEST_F(PublishTest, RefusesBadRequestsBeforeSending) {
  struct Case {
    std::string name;
    std::function<void(PublishRequest&)> change;
    std::string message;
  };
  // Each row spoils one member of a valid request, so its message doesn't depend on the order of
  // the checks.
  const std::vector<Case> cases = {
      {"channel", [](auto& r) { r.Channel = "nightly"; },
       "vendrasource: channel \"nightly\" is not one of [stable beta alpha]"},
      {"visibility", [](auto& r) { r.Visibility = "secret"; },
       "vendrasource: visibility \"secret\" is not one of [private unlisted public]"},
      {"build metadata", [](auto& r) { r.Version = "1.2.3+b1"; },
       "vendrasource: \"1.2.3+b1\" is not a SemVer version without build metadata"},
      {"key with a blank", [](auto& r) { r.IdempotencyKey = "a b"; }, "vendrasource: idempotency key \"a b\" is malformed"},
      {"empty tar", [](auto& r) { r.Tar.clear(); }, "vendrasource: the release archive is empty"},
  };
  std::unique_ptr<Client> c = NewClient(tokens_);
  for (const Case& tc : cases) {
    PublishRequest r = Request();
    tc.change(r);
    Result<PublishedRelease> got = c->PublishRelease(Bg(), "@acme/tool", r);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(got.error().Message(), tc.message) << tc.name;
  }
  // The request itself is valid here; the reserved publisher in the identity is enough for a
  // refusal.
  EXPECT_FALSE(c->PublishRelease(Bg(), "@zolvane/tool", Request()).ok());
  // Covers the whole test: a request sent for any of the cases above would be counted here.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(PublishTest, RefusesAnswersForAnotherRelease) {
  struct Case {
    std::string name, body, message;
    // Rows that don't set this leave it empty, and the digest in the answer is then not compared
    // with an expected one.
    std::string treeDigest;
  };
  const std::vector<Case> cases = {
      {"other version", Answer("1.2.4"), "Vendra answered for @acme/tool@1.2.4, not the published @acme/tool@1.2.3"},
      {"unknown visibility", Answer("1.2.3", "everyone"), "Vendra answered an unknown visibility \"everyone\""},
      {"malformed digest", Answer("1.2.3", "public", "sha256:xyz"), "Vendra answered a malformed release digest"},
      {"other tree", Answer(), "Vendra recorded release digest " + kDigest + ", not the uploaded tree's sha256:",
       "sha256:" + std::string(64, 'c')},
      {"trailing data", Answer() + " {}", "Vendra answered trailing data after the release answer"},
      {"wrong type", R"({"identity":7})", "Vendra answered a malformed release answer"},
  };
  for (const Case& tc : cases) {
    // Status 200 is used here and 201 in the upload test, so a success status doesn't spare the
    // body from being checked.
    Route(kReleases, {200, "application/json", tc.body});
    std::unique_ptr<Client> c = NewClient(tokens_);
    PublishRequest r = Request();
    r.TreeDigest = tc.treeDigest;
    Result<PublishedRelease> got = c->PublishRelease(Bg(), "@acme/tool", r);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(got.error()), "source.untrusted") << tc.name;
    // Searches for a part of the message, since the "other tree" row gives the text just up to
    // "sha256:".
    EXPECT_NE(got.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << got.error().Message();
  }
}

TEST_F(PublishTest, ExplainsTheRegistrysRefusals) {
  // Code and message go into the JSON as they are, so a backslash and "n" in the message become a
  // line break once decoded.
  auto err = [](int status, const std::string& code, const std::string& message = "") {
    return StandinResponse{status, "application/json",
                           R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})"};
  };
  struct Case {
    std::string name;
    StandinResponse resp;
    bool keyed;
    // Counts the requests for one publish call. An answer of "in progress" is tried three times in
    // total with an idempotency key and once without, because a repeated upload without a key
    // can't be recognised as the same one.
    size_t sent;
    std::string code;  // skill-source code, or "registry" for a RegistryError
    std::string message;
  };
  // Some rows check fallbacks: the code "Bad" is reported as invalid_request, and a 404 with an
  // empty code and message becomes "not_found: no such package". The oversized body has 65537
  // bytes, one more than 65536.
  const std::vector<Case> cases = {
      {"in progress with a key", err(409, "idempotency.in_progress"), true, 3, "registry",
       "Vendra answered 409 idempotency.in_progress"},
      {"in progress without a key", err(409, "idempotency.in_progress"), false, 1, "registry",
       "Vendra answered 409 idempotency.in_progress"},
      {"not linked", err(403, "account_not_linked"), true, 1, "source.unauthorized", "/settings#zolvane"},
      {"other 403", err(403, "forbidden", "no"), true, 1, "registry", "Vendra answered 403 forbidden: no"},
      {"odd code", err(400, "Bad", "bad\\nsecond"), true, 1, "registry", "Vendra answered 400 invalid_request: bad"},
      {"token in a message", err(422, "invalid", "token link-token-1 refused"), true, 1, "registry",
       "token [REDACTED] refused"},
      {"error body over its cap", {400, "application/json", std::string(65537, ' ')}, true, 1, "source.untrusted",
       "Vendra answered 400 with an error body over its size cap"},
      {"not found", err(404, ""), true, 1, "source.not_found", "Vendra answered 404 not_found: no such package"},
  };
  for (const Case& tc : cases) {
    Route(kReleases, tc.resp);
    std::unique_ptr<Client> c = NewClient(tokens_);
    // Requests from earlier rows are still recorded, so the row is judged by the difference.
    const size_t before = requests().size();
    PublishRequest r = Request();
    if (!tc.keyed) r.IdempotencyKey.clear();
    Result<PublishedRelease> got = c->PublishRelease(Bg(), "@acme/tool", r);
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(requests().size() - before, tc.sent) << tc.name;
    // A RegistryError is recognised by its type; other refusals are compared by their skill-source
    // code.
    if (tc.code == "registry") {
      EXPECT_NE(RegistryErrorOf(got.error()), nullptr) << tc.name;
    } else {
      EXPECT_EQ(skillsource::CodeOf(got.error()), tc.code) << tc.name;
    }
    EXPECT_NE(got.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << got.error().Message();
    // Checked for every row, although one row's message holds the token and one holds a second
    // line.
    EXPECT_EQ(got.error().Message().find("link-token-1"), std::string::npos) << tc.name;
    EXPECT_EQ(got.error().Message().find("second"), std::string::npos) << tc.name;
  }
}

TEST_F(PublishTest, RenewsTheOrdinaryTokenButNeverTheOwnerToken) {
  // The handler accepts the renewed token alone, so any other credential, including the owner
  // token, gets a 401.
  Serve([](const StandinRequest& r) -> StandinResponse {
    if (r.Header("authorization") == "Bearer link-token-2")
      return {201, "application/json", Answer()};
    return {401, "application/json", R"({"error":{"code":"invalid_token"}})"};
  });
  std::unique_ptr<Client> c = NewClient(tokens_);
  ASSERT_TRUE(c->PublishRelease(Bg(), "@acme/tool", Request()).ok());
  // One request was refused with the first token and one was accepted with the second.
  EXPECT_EQ(requests().size(), 2u);

  // The publish call above set this flag; without the reset, the check that the yank renews
  // nothing would fail.
  tokens_->renewed = false;
  const size_t before = requests().size();
  Result<ReleaseStateChange> yank = c->YankRelease(Bg(), "@acme/tool", "1.2.3");
  ASSERT_FALSE(yank.ok());
  EXPECT_EQ(skillsource::CodeOf(yank.error()), "source.unauthorized");
  // A refused owner token ends the call after one request, in contrast to the ordinary token
  // above. The assertion also guards the read of the last request.
  ASSERT_EQ(requests().size() - before, 1u);
  EXPECT_EQ(requests().back().Header("authorization"), "Bearer zv_" + std::string(64, 'f'));
  EXPECT_FALSE(tokens_->renewed);
  // The 64 characters after "zv_" are the secret part and must not show up in an error text.
  EXPECT_EQ(yank.error().Message().find(std::string(64, 'f')), std::string::npos);
}

TEST_F(PublishTest, OwnerRoutesCheckTheirAnswers) {
  std::unique_ptr<Client> c = NewClient(tokens_);
  // The version is checked before anything is sent, which the request count after it confirms.
  EXPECT_EQ(c->YankRelease(Bg(), "@acme/tool", "1.2.3+b").error().Message(),
            "vendrasource: \"1.2.3+b\" is not a SemVer version without build metadata");
  EXPECT_EQ(requests().size(), 0u);

  Route("/api/v1/packages/@acme/tool/visibility",
        {200, "application/json", R"({"identity":"@acme/tool","from":"public","to":"public","visibility":"public"})"});
  // Setting the visibility a package already has is a valid call, and the answer repeats the
  // requested values.
  Result<VisibilityChange> vis = c->SetPackageVisibility(Bg(), "@acme/tool", "public", "public");
  ASSERT_TRUE(vis.ok()) << vis.error().Message();
  EXPECT_EQ(requests().back().body, R"({"from":"public","to":"public"})");

  // The answer has status 200 and the right identity but lacks the restore deadline, so the
  // deletion isn't reported as a success.
  Route("/api/v1/packages/@acme/tool/delete", {200, "application/json", R"({"identity":"@acme/tool","deletedAt":"x"})"});
  Result<PackageDeletion> del = c->DeletePackage(Bg(), "@acme/tool");
  ASSERT_FALSE(del.ok());
  EXPECT_NE(del.error().Message().find("Vendra answered a delete of @acme/tool without its restore deadline"),
            std::string::npos);

  // The answer names the right release, yet its state is still "published", so the client must not
  // report it as yanked.
  Route("/api/v1/packages/@acme/tool/releases/1.2.3/state",
        {200, "application/json", R"({"identity":"@acme/tool","version":"1.2.3","state":"published"})"});
  Result<ReleaseStateChange> yank = c->YankRelease(Bg(), "@acme/tool", "1.2.3");
  ASSERT_FALSE(yank.ok());
  EXPECT_NE(yank.error().Message().find("Vendra answered state \"published\" of @acme/tool@1.2.3, not the requested yank"),
            std::string::npos);

  // The JSON escape stands for a control character inside the state, which is removed on reading
  // and leaves "xy".
  Route(kReleases, {200, "application/json",
                    R"({"identity":"@acme/tool","visibility":"unlisted","releases":[{"version":"1.0.0","state":"x\u0007y"}]})"});
  Result<PackageReleases> list = c->ListPackageReleases(Bg(), "@acme/tool");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->Releases.size(), 1u);
  EXPECT_EQ(list->Releases[0].State, "xy");
  // Listing is an owner route too, so it carries the API key and not the ordinary token.
  EXPECT_EQ(requests().back().Header("authorization"), "Bearer zv_" + std::string(64, 'f'));
}

TEST(BoundText, KeepsOneCleanLine) {
  EXPECT_EQ(BoundText("first\nsecond"), "first");
  // Four characters are removed without ending the line: the control characters U+0001 and U+0085,
  // the zero-width space U+200B and the line separator U+2028. The literals are split because a
  // hex escape would otherwise take in a following "b" or "c" as another digit.
  EXPECT_EQ(BoundText("a\x01" "b\xC2\x85" "c\xE2\x80\x8B" "d\xE2\x80\xA8" "e"), "abcde");
  // A byte that isn't valid UTF-8 is replaced by U+FFFD, whose encoding is the three bytes EF BF
  // BD.
  EXPECT_EQ(BoundText("bad\xFF"), "bad\xEF\xBF\xBD");
  // The two-byte character would end at byte 513, past the bound. It is dropped whole, so the cut
  // doesn't leave half a character behind.
  EXPECT_EQ(BoundText(std::string(511, 'x') + "\xC3\xA9"), std::string(511, 'x'));
}

}  // namespace
}  // namespace zv::vendrasource
