// skills publish, visibility, unpublish and restore through the group,
// against the registry client and its loopback registry stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/publish_cmd.h"
#include "commands/skillscmd/release_api.h"
#include "commands/skillscmd/skillscmd.h"
#include "core/skilloverlay/apply.h"
#include "core/vendrasource/registry_fixture.h"
#include "platform/digest/sha256.h"
#include "group_run.h"

namespace zv::skillscmd {
namespace {

using vendrasource::fixture::RegistryTest;
using vendrasource::fixture::StandinRequest;
using vendrasource::fixture::StandinResponse;
using zv::testing::WriteFile;

// Path prefix of the routes for the one package used throughout; suffixes such as "/releases" or
// "/delete" are appended to it.
const std::string kPkg = "/api/v1/packages/@acme/tool";

// The tree digest a publish of the directory uploads.
std::string TreeDigestOf(const std::string& dir) {
  // Tests need this value because publish compares the digest in the registry's answer with its
  // own: an answer carrying another digest is reported as an unknown outcome.
  auto tree = skilloverlay::LoadDir(ctx::Context::Background(), dir);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  return tree.ok() ? tree->Digest() : "";
}

// A missing field gives -1, which no expected count equals, so the comparison fails cleanly
// instead of dereferencing null.
int64_t IntOf(const json::Value* v) {
  int64_t n = -1;
  if (v != nullptr) v->GetInt64(&n);
  return n;
}

// Builds the registry's error body. The commands pick their exit code and hint from the status and
// the code; the message text is the same for every refusal.
StandinResponse Refusal(int status, const std::string& code) {
  return {status, "application/json",
          R"({"error":{"code":")" + code + R"(","message":"refused"}})"};
}
// The releases argument is pasted in as raw JSON, so it must be empty or a comma-separated list of
// objects. Empty gives a package with a visibility and no releases.
StandinResponse Releases(const std::string& visibility, const std::string& releases = "") {
  return {200, "application/json",
          R"({"identity":"@acme/tool","visibility":")" + visibility + R"(","releases":[)" +
              releases + "]}"};
}

// Runs the commands through the group with the real registry client, pointed at the fixture's
// local server. What was sent is read back with requests().
class PublisherCmdTest : public RegistryTest {
 protected:

  Ran Run(std::vector<std::string> words) {
    return RunGroup(
        [this](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> {
          // Counted when the client is opened, before it sends anything. A test can thus tell a
          // command that never opened a client from one that opened it and sent nothing.
          ++opened_;
          return std::shared_ptr<skillsource::Provider>(
              NewClient(std::make_shared<vendrasource::StaticToken>("zv_t")));
        },
        std::move(words));
  }
  // Returns the "data" member of the JSON output. Undecodable output is recorded as a failure and
  // gives an empty value, so the test runs on to its other checks.
  static json::Value Data(const Ran& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out;
    return doc.ok() && doc->Get("data") ? *doc->Get("data") : json::Value();
  }
  // Writes a valid skill of exactly two files; the "files" count in the publish report relies on
  // that.
  std::string SkillDir() {
    const std::string dir = home_.home() + "/my-skill";
    WriteFile(dir + "/SKILL.md", "---\nname: tool\n---\nUse it.\n");
    WriteFile(dir + "/docs/guide.md", "A guide.\n");
    return dir;
  }
  // The answer to an accepted publish. Callers vary the release digest: the directory's own tree
  // digest for a match, any other value for a mismatch.
  std::string PublishAnswer(const std::string& digest, const std::string& state = "published",
                            const std::string& visibility = "private") {
    return R"({"identity":"@acme/tool","version":"1.0.0","visibility":")" + visibility +
           R"(","releaseDigest":")" + digest + R"(","artifactDigest":"sha256:)" +
           std::string(64, 'b') + R"(","state":")" + state + R"(","created":true})";
  }
  // How many times a command opened a client during the test.
  int opened_ = 0;
};

// Bad flags and unusable directories must be caught locally, with exit code 2 and the code
// validation_failed.
TEST_F(PublisherCmdTest, PublishRefusesBeforeAnyRequest) {
  const std::string good = SkillDir();
  const std::string noSkill = home_.home() + "/no-skill";
  // SKILL.md exists only one level down, so the check must look at the root and not search the
  // tree.
  WriteFile(noSkill + "/sub/SKILL.md", "nested\n");
  const std::string empty = home_.home() + "/empty";
  std::filesystem::create_directories(empty);
  const std::string many = home_.home() + "/many";
  WriteFile(many + "/SKILL.md", "x\n");
  // With SKILL.md already there, f1 to f1000 bring the directory to 1001 files, the number the
  // refusal has to mention.
  for (int i = 1; i < 1001; ++i) WriteFile(many + "/f" + std::to_string(i) + ".md", "x\n");
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Empty --channel and --visibility values are refused, not treated as if the flag were absent.
  // The version with 123 letters is well formed but 6 + 123 = 129 characters long, and it gets the
  // same message as one with build metadata.
  const std::vector<Case> cases = {
      {{"publish", good, "--version", "1.0.0"}, "--name @publisher/slug is required"},
      {{"publish", good, "--name", "@acme/tool"}, "--version is required"},
      {{"publish", good, "--name", "@acme/tool", "--version", "1.0.0+build.1"},
       "--version \"1.0.0+build.1\" is not a SemVer version without build metadata"},
      {{"publish", good, "--name", "@acme/tool", "--version", "1.0.0-" + std::string(123, 'a')},
       "is not a SemVer version without build metadata"},
      {{"publish", good, "--name", "@acme/tool", "--version", "1.0.0", "--channel", ""},
       "--channel \"\" is not supported; use stable, beta or alpha"},
      {{"publish", good, "--name", "@acme/tool", "--version", "1.0.0", "--visibility", ""},
       "--visibility \"\" is not supported; use private, unlisted or public"},
      {{"publish", good, "--name", "@acme/tool", "--version", "1.0.0", "--visibility", "Public"},
       "--visibility \"Public\" is not supported"},
      {{"publish", good, "--name", "acme/tool", "--version", "1.0.0"},
       "\"acme/tool\" is not a Vendra package name @publisher/slug: "},
      {{"publish", noSkill, "--name", "@acme/tool", "--version", "1.0.0"},
       noSkill + " holds no SKILL.md at its root; a Vendra skill release needs one"},
      {{"publish", empty, "--name", "@acme/tool", "--version", "1.0.0"},
       empty + " is not a publishable skill directory: "},
      {{"publish", many, "--name", "@acme/tool", "--version", "1.0.0"}, "1001"},
      {{"publish", home_.home() + "/missing", "--name", "@acme/tool", "--version", "1.0.0"},
       "is not a publishable skill directory"},
  };
  for (const Case& tc : cases) {
    Ran r = Run(tc.words);
    EXPECT_EQ(r.exit, 2) << tc.message << ": " << r.message;
    EXPECT_EQ(r.jsonCode, "validation_failed") << tc.message;
    EXPECT_NE(r.message.find(tc.message), std::string::npos) << r.message;
  }
  EXPECT_EQ(requests().size(), 0u);
  // Stronger than the line above: no command got as far as opening a client, so these checks need
  // neither a registry nor a credential.
  EXPECT_EQ(opened_, 0);
}

// Publishes the same directory three times. The registry recognises a repeat by its key, so the
// key must be the same each time for a retry after a lost answer to be harmless.
TEST_F(PublisherCmdTest, PublishSendsTheKeyAndReplaysAfterALostAnswer) {
  const std::string dir = SkillDir();
  // Guards the counter that the handler changes while it serves requests.
  std::mutex mu;
  int posts = 0;
  const std::string digest = TreeDigestOf(dir);
  Serve([&](const StandinRequest& r) -> StandinResponse {
    std::lock_guard<std::mutex> lock(mu);
    if (r.method != "POST") return Refusal(404, "not_found");
    ++posts;
    StandinResponse ok{201, "application/json", PublishAnswer(digest)};
    // From the second post on, only this header differs; the body is the same. So "replayed" in
    // the report can come from nowhere but the header.
    if (posts > 1) ok.headers = {{"Idempotent-Replayed", "true"}};
    return ok;
  });
  Ran first = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0"});
  ASSERT_EQ(first.exit, 0) << first.message;
  EXPECT_NE(first.out.find("Published @acme/tool@1.0.0\n"), std::string::npos) << first.out;
  EXPECT_NE(
      first.out.find(
          "Only you can read it. Share it with: zv skills visibility @acme/tool --set unlisted"),
      std::string::npos);
  Ran again = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0", "--json"});
  ASSERT_EQ(again.exit, 0) << again.message;
  json::Value d = Data(again);
  // The JSON report also names the default channel, and gives findings and warnings as arrays even
  // when there is nothing to list.
  EXPECT_TRUE(d.Get("replayed")->as_bool());
  EXPECT_EQ(d.GetString("channel"), "stable");
  EXPECT_EQ(IntOf(d.Get("files")), 2);
  EXPECT_TRUE(d.Get("findings")->is_array());
  EXPECT_TRUE(d.Get("warnings")->is_array());
  Ran plain = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0"});
  EXPECT_NE(plain.out.find("Already published (replayed) @acme/tool@1.0.0"), std::string::npos)
      << plain.out;

  const std::vector<StandinRequest> sent = requests();
  // Three runs, three requests: publish makes a single call and does no reading before or after
  // it.
  ASSERT_EQ(sent.size(), 3u);
  const std::string key = sent[0].Header("idempotency-key");
  // rfind at position 0 is a test for the prefix.
  EXPECT_EQ(key.rfind("zv-publish-", 0), 0u);
  // Two separate runs produced the same key, so it depends on what is published and not on time or
  // chance.
  EXPECT_EQ(sent[1].Header("idempotency-key"), key);
  // No --visibility: the key is computed with an empty visibility.
  EXPECT_EQ(key,
            vendrasource::PublishIdempotencyKey("@acme/tool", "1.0.0", "stable", "", sent[0].body));
}

// A quarantined release was still stored, so the command succeeds. The text form warns on stderr,
// while the JSON form keeps stderr empty and reports the state in its data.
TEST_F(PublisherCmdTest, AQuarantinedPublishExitsZeroAndWarnsOnlyInText) {
  const std::string dir = SkillDir();
  const std::string digest = TreeDigestOf(dir);
  Route(kPkg + "/releases", {201, "application/json", PublishAnswer(digest, "quarantined")});
  Ran text = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0"});
  ASSERT_EQ(text.exit, 0) << text.message;
  EXPECT_NE(text.err.find("Vendra stored the release as quarantined, not published."),
            std::string::npos)
      << text.err;
  Ran js = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0", "--json"});
  ASSERT_EQ(js.exit, 0) << js.message;
  EXPECT_EQ(js.err, "");
  EXPECT_EQ(Data(js).GetString("state"), "quarantined");
}

// Checks how a registry status and code become an exit code, a JSON code and a hint. Both 409 and
// 410 count as conflicts, exit code 6, but their advice differs: one says the version is taken,
// the other how to restore the package.
TEST_F(PublisherCmdTest, PublishMapsTheRegistrysRefusals) {
  const std::string dir = SkillDir();
  struct Case {
    StandinResponse resp;
    int exit;
    std::string jsonCode, hint;
  };
  // The scope in the 403 hint is built from the publisher, here @acme. The last row is a 200 whose
  // digest is not the directory's: the release may exist, so the result is "unknown" with exit
  // code 1 and a command to check it.
  const std::vector<Case> cases = {
      {Refusal(409, "release.version_exists"), 6, "conflict",
       "that version already holds other content"},
      {Refusal(410, "package.deleted"), 6, "conflict", "zv skills restore @acme/tool"},
      {Refusal(403, "auth.scope_missing"), 7, "security_violation",
       "this credential does not hold releases:publish:@acme; use a Vendra API key scoped "
       "releases:publish:@acme"},
      {Refusal(422, "invalid"), 2, "validation_failed", "Vendra answered 422 invalid"},
      {Refusal(404, "not_found"), 5, "not_found", "no such package"},
      {{200, "application/json", PublishAnswer("sha256:" + std::string(64, 'c'))},
       1,
       "unknown",
       "the change may have been applied: run zv skills visibility @acme/tool to check"},
  };
  for (const Case& tc : cases) {
    // Each pass sets a new answer for the same path, so the command line can stay the same for
    // every row.
    Route(kPkg + "/releases", tc.resp);
    Ran r = Run({"publish", dir, "--name", "@acme/tool", "--version", "1.0.0"});
    EXPECT_EQ(r.exit, tc.exit) << tc.hint << ": " << r.message;
    EXPECT_EQ(r.jsonCode, tc.jsonCode) << tc.hint;
    EXPECT_NE(r.message.find(tc.hint), std::string::npos) << r.message;
  }
}

// A registry whose package state the test sets, answering the owner routes
// with the codes it is given.
class OwnerRoutesTest : public PublisherCmdTest {
 protected:
  void SetUp() override {
    // A GET of the release list returns list_. A POST is matched by its full path, recorded and
    // given the prepared answer. Anything else gets a 404 and is not recorded, so a test that
    // forgets to prepare a route sees "not found".
    Serve([this](const StandinRequest& r) -> StandinResponse {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.method == "GET" && r.path == kPkg + "/releases") return list_;
      auto it = answers_.find(r.path);
      if (r.method == "POST" && it != answers_.end()) {
        posts_.push_back(r.path);
        return it->second;
      }
      return Refusal(404, "not_found");
    });
  }
  // Replaces any earlier answer for that suffix, so one test can go through several outcomes of
  // the same route.
  void Answer(const std::string& suffix, StandinResponse resp) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[kPkg + suffix] = std::move(resp);
  }
  // Sets what the next read of the package shows. A 404 here stands for a package that can no
  // longer be seen.
  void List(StandinResponse resp) {
    std::lock_guard<std::mutex> lock(mu_);
    list_ = std::move(resp);
  }
  // Returns a copy made under the lock, so the caller can look through it while the server is
  // still running.
  std::vector<std::string> Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  std::mutex mu_;
  // A private package without releases unless a test says otherwise; the visibility tests count on
  // that starting value.
  StandinResponse list_ = Releases("private");
  std::map<std::string, StandinResponse> answers_;
  // Paths of the answered POSTs, in order. An empty list means that no change was attempted on a
  // prepared route.
  std::vector<std::string> posts_;
};

// Without --set the command only reads. With the value the package already has, it reads, sees
// there is nothing to do and sends no POST.
TEST_F(OwnerRoutesTest, VisibilityShowsAndSkipsAChangeThatHolds) {
  Ran shown = Run({"visibility", "@acme/tool"});
  ASSERT_EQ(shown.exit, 0) << shown.message;
  EXPECT_EQ(shown.out, "@acme/tool  private\n");
  Ran js = Run({"visibility", "@acme/tool", "--json"});
  // "from" is left out entirely when no change was asked for, so a reader must allow for its
  // absence.
  EXPECT_EQ(Data(js).Get("from"), nullptr);
  EXPECT_FALSE(Data(js).Get("changed")->as_bool());
  Ran same = Run({"visibility", "@acme/tool", "--set", "private"});
  ASSERT_EQ(same.exit, 0) << same.message;
  EXPECT_EQ(same.out, "@acme/tool is already private; nothing changed\n");
  EXPECT_TRUE(Posts().empty());
  // An empty value must be refused. Taking it as "no --set" would quietly turn a failed change
  // into a plain read.
  for (const char* bad : {"", "Public"}) {
    Ran r = Run({"visibility", "@acme/tool", "--set", bad});
    EXPECT_EQ(r.exit, 2) << bad;
  }
}

// When the registry answers a change with a conflict, the command reads the package once more and
// lets that value decide whether it succeeded.
TEST_F(OwnerRoutesTest, VisibilitySettlesAConcurrentChangeByOneRead) {
  Answer("/visibility", Refusal(409, "visibility_conflict"));
  List(Releases("private"));
  // The first read sees private; the change is refused; the settling read
  // sees what the other writer left.
  int reads = 0;
  std::string after;
  Serve([&](const StandinRequest& r) -> StandinResponse {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.method == "GET") return Releases(reads++ == 0 ? "private" : after);
    posts_.push_back(r.path);
    return Refusal(409, "visibility_conflict");
  });
  // The other writer already set the wanted value. That is a success with changed false, and
  // "from" shows the value just read, not the earlier "private".
  after = "unlisted";
  Ran held = Run({"visibility", "@acme/tool", "--set", "unlisted", "--json"});
  ASSERT_EQ(held.exit, 0) << held.message;
  EXPECT_FALSE(Data(held).Get("changed")->as_bool());
  EXPECT_EQ(Data(held).GetString("from"), "unlisted");
  // The counter goes back to zero so the second command also starts from "private". This time the
  // other writer chose "public", not the wanted "unlisted", so the conflict stands and the exit
  // code is 6.
  reads = 0;
  after = "public";
  Ran other = Run({"visibility", "@acme/tool", "--set", "unlisted"});
  EXPECT_EQ(other.exit, 6);
  EXPECT_EQ(other.jsonCode, "conflict");
  EXPECT_NE(other.message.find(
                "the package changed meanwhile and is now public; zv skills visibility @acme/tool "
                "--set unlisted changes it from that value"),
            std::string::npos)
      << other.message;
  EXPECT_EQ(other.message.find("Vendra answered 409 visibility_conflict"), 0u)
      << "the registry's answer first";
}

// This 403 has a JSON code of its own, so a script can tell "wait for approval" from a missing
// scope, although both use exit code 7.
TEST_F(OwnerRoutesTest, WideningWithoutApprovalIsApprovalPending) {
  Answer("/visibility", Refusal(403, "visibility.approval_required"));
  Ran r = Run({"visibility", "@acme/tool", "--set", "public"});
  EXPECT_EQ(r.exit, 7);
  EXPECT_EQ(r.jsonCode, "approval_pending");
  EXPECT_NE(r.message.find("approve it on " + skilltransition::VendraDashboardUrl()), std::string::npos)
      << r.message;
}

// The package reads as private by default and the registry accepts the change.
TEST_F(OwnerRoutesTest, VisibilityChangesFromTheValueRead) {
  Answer("/visibility",
         {200, "application/json",
          R"({"identity":"@acme/tool","from":"private","to":"unlisted","visibility":"unlisted",)"
          R"("changedAt":"2027-01-01T00:00:00Z"})"});
  Ran r = Run({"visibility", "@acme/tool", "--set", "unlisted"});
  ASSERT_EQ(r.exit, 0) << r.message;
  EXPECT_EQ(r.out, "@acme/tool visibility changed from private to unlisted\n");
  // The request carries the value that was read as well as the wanted one, so the registry can
  // refuse if the package changed in between.
  EXPECT_EQ(requests().back().body, R"({"from":"private","to":"unlisted"})");
}

// Goes through the outcomes of one delete call. The goal is a deleted package, so finding it
// deleted already is a success.
TEST_F(OwnerRoutesTest, UnpublishSettlesDeletes) {
  Answer("/delete", Refusal(409, "package.deleted"));
  Ran already = Run({"unpublish", "@acme/tool"});
  ASSERT_EQ(already.exit, 0) << already.message;
  EXPECT_EQ(already.out,
            "@acme/tool is already deleted; nothing changed\nRestore it with: zv skills restore "
            "@acme/tool\n");

  // This conflict does not say what state the package is in, so the command reads the release
  // list. A 404 there is taken as already deleted: exit code 0, changed false, and the restore
  // command is still given.
  Answer("/delete", Refusal(409, "package.state_conflict"));
  List(Refusal(404, "not_found"));
  Ran hidden = Run({"unpublish", "@acme/tool", "--json"});
  ASSERT_EQ(hidden.exit, 0) << hidden.message;
  EXPECT_FALSE(Data(hidden).Get("changed")->as_bool());
  EXPECT_EQ(Data(hidden).GetString("restoreCommand"), "zv skills restore @acme/tool");

  // The delete route still answers with the conflict, but now the list can be read. The package is
  // therefore live and the command fails with 6.
  List(Releases("public"));
  Ran live = Run({"unpublish", "@acme/tool"});
  EXPECT_EQ(live.exit, 6);
  EXPECT_NE(live.message.find("is still live; zv skills unpublish @acme/tool deletes it"),
            std::string::npos);

  Answer(
      "/delete",
      {200, "application/json",
       R"({"identity":"@acme/tool","deletedAt":"2027-01-01T00:00:00Z","restoreDeadline":"2027-01-31T00:00:00Z"})"});
  Ran deleted = Run({"unpublish", "@acme/tool"});
  ASSERT_EQ(deleted.exit, 0) << deleted.message;
  EXPECT_EQ(deleted.out,
            "Deleted @acme/tool\n  restore deadline  2027-01-31T00:00:00Z\nRestore it with: zv "
            "skills restore @acme/tool\n");
}

// With --version, unpublish yanks one release instead of deleting the package. If the registry
// reports a conflict, the state in the release list decides the result.
TEST_F(OwnerRoutesTest, YankSettlesByTheListedState) {
  // An empty version must be refused: read as "no version", it would delete the whole package.
  Ran empty = Run({"unpublish", "@acme/tool", "--version", ""});
  EXPECT_EQ(empty.exit, 2);
  // The state change is refused in every run below, so the differences in outcome come only from
  // the list.
  Answer("/releases/1.0.0/state", Refusal(409, "state_conflict"));
  struct Case {
    std::string releases;
    int exit;
    std::string text;
  };
  const std::string digest = "sha256:" + std::string(64, 'e');
  // Already yanked is the wanted end state, exit code 0. A quarantined release cannot be yanked,
  // and a list holding only 2.0.0 does not show the 1.0.0 asked for; both stay conflicts, exit
  // code 6.
  const std::vector<Case> cases = {
      {R"({"version":"1.0.0","state":"yanked","releaseDigest":")" + digest + R"("})", 0,
       "@acme/tool@1.0.0 is already yanked; nothing changed\n"},
      {R"({"version":"1.0.0","state":"quarantined"})", 6,
       "@acme/tool@1.0.0 is quarantined, and only a published release can be yanked"},
      {R"({"version":"2.0.0","state":"published"})", 6,
       "@acme/tool@1.0.0 is not in the package's visible release list"},
  };
  for (const Case& tc : cases) {
    List(Releases("public", tc.releases));
    Ran r = Run({"unpublish", "@acme/tool", "--version", "1.0.0"});
    EXPECT_EQ(r.exit, tc.exit) << tc.text << r.message;
    // Text for a success is on stdout, while the text of a failure is in the error message, so the
    // row's exit code picks where to look.
    EXPECT_NE((tc.exit == 0 ? r.out : r.message).find(tc.text), std::string::npos)
        << r.out << r.message;
  }
  // If the settling read fails as well, the command keeps the conflict's exit code 6 and adds the
  // failed read to the message. The 500 does not replace the first answer.
  List(Refusal(500, "down"));
  Ran failed = Run({"unpublish", "@acme/tool", "--version", "1.0.0"});
  EXPECT_EQ(failed.exit, 6);
  EXPECT_NE(failed.message.find("reading its current state failed too ("), std::string::npos)
      << failed.message;
}

// The mirror of unpublish: here a package that is not deleted is the wanted end state, so that
// answer counts as a success.
TEST_F(OwnerRoutesTest, RestoreSettlesAndMapsItsRefusals) {
  Answer("/restore", Refusal(409, "package.not_deleted"));
  Ran live = Run({"restore", "@acme/tool"});
  ASSERT_EQ(live.exit, 0) << live.message;
  EXPECT_EQ(live.out, "@acme/tool is not deleted; nothing changed\n");

  // The same conflict is settled by the list in the opposite sense to unpublish. A readable list
  // means the package is live, exit code 0; a 404 means it is still deleted, exit code 6.
  Answer("/restore", Refusal(409, "package.state_conflict"));
  List(Releases("unlisted"));
  Ran raced = Run({"restore", "@acme/tool"});
  ASSERT_EQ(raced.exit, 0) << raced.message;
  EXPECT_EQ(raced.out, "@acme/tool is not deleted (visibility unlisted); nothing changed\n");
  List(Refusal(404, "not_found"));
  Ran still = Run({"restore", "@acme/tool"});
  EXPECT_EQ(still.exit, 6);
  EXPECT_NE(still.message.find("is still deleted; zv skills restore @acme/tool restores it"),
            std::string::npos);

  // The two final refusals differ in kind: a passed deadline is a conflict, exit code 6, and a
  // package deleted by an administrator is a matter of permission, exit code 7.
  Answer("/restore", Refusal(410, "restore_window_expired"));
  Ran late = Run({"restore", "@acme/tool"});
  EXPECT_EQ(late.exit, 6);
  EXPECT_NE(late.message.find("the 30-day restore window has passed"), std::string::npos);
  Answer("/restore", Refusal(403, "restore.admin_deleted"));
  Ran admin = Run({"restore", "@acme/tool"});
  EXPECT_EQ(admin.exit, 7);
  EXPECT_NE(admin.message.find("only an administrator can restore it"), std::string::npos);
}

// Covers a name without the @publisher/slug form, a version with build metadata, and the publisher
// @zolvane, which is refused although the name is well formed.
TEST_F(OwnerRoutesTest, RefusalsBeforeTheRegistrySendNothing) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"visibility", "acme"},
                                             {"unpublish", "@acme/tool", "--version", "1.0.0+b"},
                                             {"restore", "@zolvane/tool"}}) {
    Ran r = Run(words);
    EXPECT_EQ(r.exit, 2) << words[0] << ": " << r.message;
  }
  // The name is valid now, so the refusal can only come from the switch that turns the registry
  // off.
  env_.Set("ZOLVANE_VENDRA", "0");
  Ran off = Run({"restore", "@acme/tool"});
  EXPECT_EQ(off.exit, 2);
  EXPECT_NE(off.message.find("source vendra is disabled"), std::string::npos) << off.message;
  EXPECT_EQ(requests().size(), 0u);
  // Neither the bad arguments nor the disabled registry let a command open a client.
  EXPECT_EQ(opened_, 0);
}

// Publishing is an extra ability on top of the provider interface. A provider without it must give
// a clear error, not a failed cast.
TEST(ReleaseAPI, AnotherSourceOffersNoPublishingAPI) {
  // Restores the variable at the end of the test, so the setting does not leak into others.
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_VENDRA", "1");
  cmdtree::Command c("x");
  // Implements the provider interface and nothing more. The methods return errors because the test
  // needs only the object's type, not its answers.
  class plain : public skillsource::Provider {
    skillsource::Capabilities Capabilities() const override { return {}; }
    Result<skillsource::FetchResult> Fetch(const ctx::Context&, const skillsource::Resolution&,
                                           const std::string&) override {
      return Error::New("no");
    }
    Result<skillsource::Metadata> Inspect(const ctx::Context&,
                                          const skillsource::Resolution&) override {
      return Error::New("no");
    }
    Result<std::string> ReadFile(const ctx::Context&, const skillsource::Resolution&,
                                 std::string_view) override {
      return Error::New("no");
    }
    Result<skillsource::Resolution> Resolve(const ctx::Context&,
                                            const skillsource::Reference&) override {
      return Error::New("no");
    }
  };
  // The opener itself succeeds, so the refusal comes from OpenReleaseApi looking at what it was
  // given. It counts as a usage error, exit code 2.
  auto api =
      OpenReleaseApi(c, [](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> {
        return std::shared_ptr<skillsource::Provider>(std::make_shared<plain>());
      });
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(errors::ExitCodeFor(api.error()), 2);
  EXPECT_EQ(api.error().Message(),
            "source.unsupported: the configured Vendra source offers no release publishing API");
}

}  // namespace
}  // namespace zv::skillscmd
