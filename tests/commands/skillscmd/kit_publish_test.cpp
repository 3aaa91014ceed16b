// `skills kit publish`, `Unpublish` and `Restore` run in-process through
// the group against the loopback personal-kit registry.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_owner.h"
#include "commands/skillscmd/kit_registry.h"
#include "commands/skillscmd/skillscmd.h"
#include "core/vendrasource/client.h"
#include "group_run.h"
#include "kits/personalkitengine/kit_fixture.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "support/scoped_env.h"
#include "support/vendra_kit_standin.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using personalkitengine::KitTest;
using skilltransition::Snapshot;

using zv::testing::ReadFile;
using zv::testing::WriteFile;

class PublishCmdTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    env_.Set("ZOLVANE_VENDRA", "1");
    env_.Set("ZOLVANE_VENDRA_HOST", registry_.host());
    env_.Set("ZOLVANE_VENDRA_DEV_TOKEN", "dev-token");
    char buf[4096];
    // The working directory belongs to the whole process, so the old one is kept for TearDown to
    // return to.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(project_.c_str()), 0);
    terminal_ = KitTerminal();
    // The hook reads atTerminal_ on each call, so a test can switch between a terminal and none
    // from one run to the next. It captures this, which is why TearDown must put the old hook back
    // before the fixture is destroyed.
    KitTerminal() = [this] { return atTerminal_; };
    KitInput() = &input_;
  }
  void TearDown() override {
    KitTerminal() = terminal_;
    // KitInput holds a raw pointer to input_, a member that dies with the fixture.
    KitInput() = &std::cin;
    (void)::chdir(cwd_.c_str());
    KitTest::TearDown();
  }


  // Prepends "kit", so callers pass only the words after it. The opener builds a new client for
  // each run, but the cache folder stays under home_ even when a test points ZOLVANE_HOME
  // elsewhere. Successive runs therefore share nothing in memory through the client, only what is
  // on disk.
  Ran Run(std::vector<std::string> words) {
    const std::string cache = home_ + "/vendra-cache";
    words.insert(words.begin(), "kit");
    return RunGroup(
        [cache](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> {
          vendrasource::ClientOptions o;
          // Waits that go through this hook return at once, so tests that lose answers do not sit
          // out the pauses between attempts.
          o.Sleep = [](const ctx::Context&, std::chrono::nanoseconds) { return Error(); };
          auto c = vendrasource::New("", nullptr, cache, 0, std::chrono::seconds(20), nullptr, nullptr, o);
          if (!c.ok()) return c.error();
          return std::shared_ptr<skillsource::Provider>(std::move(*c));
        },
        std::move(words));
  }
  // The output is JSON so that Data can decode it. The extra words come last, and no handle is
  // given by default: a test must pass one until a link exists.
  Ran Publish(std::vector<std::string> extra = {}) {
    std::vector<std::string> w = {"publish", "mine", "--kits-dir", kits_, "--json"};
    w.insert(w.end(), extra.begin(), extra.end());
    return Run(w);
  }
  // Returns the envelope's data member. Output that does not decode fails the test without
  // stopping it and gives an empty value. Use it only on runs whose envelope carries data.
  json::Value Data(const Ran& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err << r.message;
    return doc.ok() ? *doc->Get("data") : json::Value();
  }
  // Reads the link under home_, whatever ZOLVANE_HOME says at the time. An empty optional means no
  // link is recorded, while an unreadable one also fails the test.
  std::optional<personalkitengine::KitVendraLink> Link() {
    auto raw = personalkitengine::ReadKitLinkRaw(home_, "mine");
    EXPECT_TRUE(raw.ok()) << raw.error().Message();
    return raw.ok() ? raw->link : std::nullopt;
  }
  // A missing key gives 0, so comparing with a number above 0 also proves that the key is there.
  int64_t Int(const json::Value& d, const char* key) {
    int64_t n = 0;
    if (const json::Value* v = d.Get(key)) v->GetInt64(&n);
    return n;
  }
  // A second content of local/mine: the same skills over kit 1.1.0.
  void Edit() {
    WriteKit(kits_, "1.1.0", "echo run\n");
    WriteManifest("1.1.0", false);
  }

  zv::testing::VendraKitStandin registry_;
  zv::testing::ScopedEnv env_;
  std::string cwd_;
  std::function<bool()> terminal_;
  // Off by default: a command that needs a yes must then get it from --yes, since there is nobody
  // to ask.
  bool atTerminal_ = false;
  std::istringstream input_;
};

TEST_F(PublishCmdTest, PublishesActivatesAndRecordsTheLink) {
  // The dry run comes first so that its digest can be compared with the real publish below. With
  // an empty request log, a match shows that the digest is worked out locally.
  Ran dry = Publish({"--handle", "me", "--dry-run"});
  ASSERT_EQ(dry.exit, 0) << dry.message;
  json::Value dd = Data(dry);
  EXPECT_EQ(dd.GetString("status"), "planned");
  EXPECT_EQ(dd.Get("host"), nullptr);
  EXPECT_TRUE(registry_.requests().empty()) << "a dry run sends nothing";
  EXPECT_FALSE(Link());

  Ran r = Publish({"--handle", "me"});
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r);
  EXPECT_EQ(d.GetString("status"), "published");
  EXPECT_EQ(d.GetString("kit"), "@me/mine");
  EXPECT_EQ(d.GetString("revisionDigest"), dd.GetString("revisionDigest"));
  EXPECT_EQ(Int(d, "revisionNumber"), 1);
  EXPECT_EQ(Int(d, "generation"), 2) << "the store and the activation";
  EXPECT_FALSE(d.Get("replayed")->as_bool());
  auto kit = registry_.Get("@me/mine");
  ASSERT_TRUE(kit && kit->effective);
  // effective selects the live revision within revisions, so this checks that the stored content
  // was also activated, not just uploaded.
  EXPECT_EQ(kit->revisions[*kit->effective].digest, d.GetString("revisionDigest"));
  std::optional<personalkitengine::KitVendraLink> link = Link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->handle, "me");
  EXPECT_EQ(link->host, registry_.host());
  EXPECT_EQ(link->generation, 2);
  EXPECT_TRUE(link->active);
  EXPECT_FALSE(link->pending);
  EXPECT_EQ(link->revisionId, d.GetString("revisionId"));

  // The same content again: one read, no store, and the handle remembered.
  const size_t stores = registry_.count("POST", "/revisions");
  // No --handle this time: it has to come from the link that the first publish wrote.
  Ran again = Publish();
  ASSERT_EQ(again.exit, 0) << again.message;
  EXPECT_EQ(Data(again).GetString("status"), "unchanged");
  EXPECT_TRUE(Data(again).Get("replayed")->as_bool());
  EXPECT_EQ(registry_.count("POST", "/revisions"), stores);
}

TEST_F(PublishCmdTest, ALostStoreAnswerIsReplayedWithTheSameKeyAndGeneration) {
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  Edit();
  registry_.LoseAnswers(3, "/revisions");  // every attempt of the store
  // Marks where the edited content's requests begin, so the body check further down leaves out the
  // first publish.
  const size_t before = registry_.requests().size();
  Ran lost = Publish();
  EXPECT_EQ(lost.exit, 1) << lost.message;
  std::optional<personalkitengine::KitVendraLink> link = Link();
  ASSERT_TRUE(link && link->pending) << "the store stays recorded";
  // The pending store keeps the generation it expected to find, which is the 2 left by the first
  // publish, not the one the store led to.
  EXPECT_EQ(link->pending->generation, 2);
  // The key depends only on the kit, the digest and the expected generation. A retry that reads
  // these from the pending record arrives at the same key, which lets the registry recognise the
  // store.
  EXPECT_EQ(link->pending->idempotencyKey,
            KitPublishIdempotencyKey("@me/mine", link->pending->revisionDigest, 2));
  auto kit = registry_.Get("@me/mine");
  ASSERT_TRUE(kit);
  EXPECT_EQ(kit->revisions.size(), 2u) << "the lost store did land";

  Ran retry = Publish();
  ASSERT_EQ(retry.exit, 0) << retry.message << retry.err;
  json::Value d = Data(retry);
  // Both hold at once: the store is a replay of one that had landed, while the status is still
  // "published" because the new content goes live in this run.
  EXPECT_TRUE(d.Get("replayed")->as_bool());
  EXPECT_EQ(d.GetString("status"), "published");
  kit = registry_.Get("@me/mine");
  EXPECT_EQ(kit->revisions.size(), 2u) << "no second revision";
  EXPECT_EQ(kit->revisions[*kit->effective].digest, d.GetString("revisionDigest"));
  // Every store of the edited content, lost or replayed, sent the same request.
  std::set<std::string> sentBodies;
  const std::vector<zv::testing::StandinRequest> sent = registry_.requests();
  // Equal bodies collapse in the set, so a size of 1 means that every attempt matched. It also
  // fails if no store was sent at all.
  for (size_t i = before; i < sent.size(); ++i) {
    const zv::testing::StandinRequest& r = sent[i];
    if (r.method == "POST" && r.path.ends_with("/revisions")) sentBodies.insert(r.body);
  }
  EXPECT_EQ(sentBodies.size(), 1u);
  link = Link();
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->pending);
  EXPECT_TRUE(link->active);
  // The link must end on the registry's own generation, otherwise the next publish would be taken
  // for a conflict.
  EXPECT_EQ(link->generation, kit->generation);
}

TEST_F(PublishCmdTest, AKitChangedElsewhereIsAConflictAndNothingIsSent) {
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  Edit();
  // Moves the kit from generation 2 to 3 on the registry without this machine's link knowing.
  registry_.Touch("@me/mine");
  const size_t stores = registry_.count("POST", "/revisions");
  Ran r = Publish();
  EXPECT_EQ(r.exit, 6) << r.message;
  EXPECT_NE(r.message.find("lock.generation_conflict: @me/mine is at generation 3 on Vendra, but this publish "
                           "expects generation 2"),
            std::string::npos)
      << r.message;
  EXPECT_EQ(registry_.count("POST", "/revisions"), stores);
  // The flag states which generation is expected and does not force anything, so naming the
  // outdated 2 is refused just the same.
  EXPECT_EQ(Publish({"--expect-generation", "2"}).exit, 6);
  Ran over = Publish({"--expect-generation", "3"});
  ASSERT_EQ(over.exit, 0) << over.message;
  // The publish starts from 3, the store makes it 4 and the activation 5.
  EXPECT_EQ(Int(Data(over), "generation"), 5);
}

TEST_F(PublishCmdTest, TheRecordTakesTheVisibilityOfTheLatestPublish) {
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  EXPECT_EQ(Link()->visibility, "private");
  // New content is needed here, since publishing the same content again would only report
  // "unchanged".
  Edit();
  Ran pub = Publish({"--public"});
  ASSERT_EQ(pub.exit, 0) << pub.message;
  EXPECT_EQ(Data(pub).GetString("visibility"), "public");
  EXPECT_EQ(Link()->visibility, "public");
  EXPECT_EQ(Link()->handle, "me");
}

TEST_F(PublishCmdTest, RefusesBeforeSending) {
  struct Case {
    std::vector<std::string> words;
    int exit;
    std::string says;
  };
  // These run before anything is published, because the first case relies on there being no link.
  // The second shows that flags are checked even for a dry run.
  const std::vector<Case> cases = {
      {{}, 2, "local/mine was never published from this machine; pass --handle"},
      {{"--handle", "me", "--private", "--public", "--dry-run"}, 2, "--private and --public exclude each other"},
      {{"--handle", "me", "--expect-generation", "-1"}, 2, "--expect-generation must be 0 or more"},
  };
  for (const Case& c : cases) {
    Ran r = Publish(c.words);
    EXPECT_EQ(r.exit, c.exit) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
  // A kit on the registry this machine never published: exit 6, naming the way over it.
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  // Deleting the link makes this machine look as if it had never published, while the registry
  // still has the kit at generation 2. The assert also catches a link path that does not exist.
  ASSERT_TRUE(fs::remove(home_ + "/" + personalkitengine::KitLinkPath("mine")));
  Edit();
  const size_t stores = registry_.count("POST", "/revisions");
  Ran r = Publish({"--handle", "me"});
  EXPECT_EQ(r.exit, 6) << r.message;
  EXPECT_NE(r.message.find("pass --expect-generation 2 to publish over it"), std::string::npos) << r.message;
  EXPECT_EQ(registry_.count("POST", "/revisions"), stores);
}

TEST_F(PublishCmdTest, PersonalKitsSwitchedOffForTheAccountExit10) {
  registry_.DisableAPI(true);
  Ran r = Publish({"--handle", "me"});
  EXPECT_EQ(r.exit, 10) << r.message;
  // Nothing may be recorded here, not even a pending store, since the account cannot publish at
  // all.
  EXPECT_FALSE(Link());
}

TEST_F(PublishCmdTest, UnpublishNeedsConfirmationAndRestoreMovesTheLink) {
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  // Baseline for the refusals that follow: no confirmation, JSON output, a dry run and a declined
  // prompt must all leave the request count as it is.
  const size_t sent = registry_.requests().size();
  Ran noYes = Run({"unpublish", "mine"});
  EXPECT_EQ(noYes.exit, 2) << noYes.message;
  EXPECT_NE(noYes.message.find("needs confirmation; nothing was sent"), std::string::npos);
  EXPECT_EQ(Run({"unpublish", "mine", "--json"}).exit, 2);
  Ran dry = Run({"unpublish", "mine", "--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.message;
  EXPECT_NE(dry.out.find("would be unpublished from Vendra  [dry run, nothing sent]"), std::string::npos);
  // From here on the command may ask. A declined prompt exits 3, unlike the 2 given when
  // confirmation is needed and cannot be asked for.
  atTerminal_ = true;
  // Spaces and capitals around the answer are there on purpose: the reply has to be understood
  // without an exact "n" or "y".
  input_.str("  No \n");
  EXPECT_EQ(Run({"unpublish", "mine"}).exit, 3);
  EXPECT_EQ(registry_.requests().size(), sent);

  // Replacing the text with str() does not reset the stream's state, so an end or failure left by
  // the earlier read must be cleared first.
  input_.clear();
  input_.str(" YES\n");
  Ran gone = Run({"unpublish", "mine"});
  ASSERT_EQ(gone.exit, 0) << gone.message;
  EXPECT_NE(gone.out.find("unpublished from " + registry_.host()), std::string::npos) << gone.out;
  // The question goes to the error stream, which keeps the normal output for the result.
  EXPECT_NE(gone.err.find("[y/N]"), std::string::npos);
  // Unpublishing twice is not an error: the second run succeeds and says that there was nothing
  // left to do.
  Ran twice = Run({"unpublish", "mine", "--yes"});
  EXPECT_EQ(twice.exit, 0) << twice.message;
  EXPECT_NE(twice.out.find("was already unpublished"), std::string::npos) << twice.out;
  // A publish does not bring an unpublished kit back by itself. It is refused until a restore is
  // run.
  Ran hidden = Publish();
  EXPECT_EQ(hidden.exit, 2) << hidden.message;
  EXPECT_NE(hidden.message.find("Vendra answered 410 kit.deleted"), std::string::npos) << hidden.message;

  Ran back = Run({"restore", "mine", "--json"});
  ASSERT_EQ(back.exit, 0) << back.message;
  json::Value d = Data(back);
  EXPECT_EQ(d.GetString("status"), "restored");
  EXPECT_TRUE(d.Get("linkUpdated") != nullptr && d.Get("linkUpdated")->as_bool());
  // The publish ended at 2, and the unpublish and the restore take it to 4. The repeated unpublish
  // added nothing.
  EXPECT_EQ(Link()->generation, 4);
  Ran live = Run({"restore", "mine"});
  EXPECT_EQ(live.exit, 0) << live.message;
  EXPECT_NE(live.out.find("is live on"), std::string::npos);
  // Nothing else changed the kit: the next publish is unchanged.
  EXPECT_EQ(Data(Publish()).GetString("status"), "unchanged");

  // --kit takes precedence over the link, so this asks for a kit that the registry does not have,
  // although mine has a link.
  Ran other = Run({"restore", "mine", "--kit", "@me/other"});
  EXPECT_EQ(other.exit, 5) << other.message;
  Ran none = Run({"unpublish", "other", "--yes"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.message, "local/other has no Vendra link; pass --kit @<handle>/<name>");
}

TEST_F(PublishCmdTest, RevisionsListsNewestFirstBesideWhatThisMachineSaw) {
  // Without a link or --kit there is no kit to ask the registry about, so this is a usage error.
  Ran none = Run({"revisions", "mine"});
  EXPECT_EQ(none.exit, 2) << none.message;
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  Edit();
  ASSERT_EQ(Publish().exit, 0);
  Ran r = Run({"revisions", "mine"});
  ASSERT_EQ(r.exit, 0) << r.message;
  // Generation 4 comes from two publishes, each of which counts a store and an activation.
  EXPECT_NE(r.out.find("local/mine -> @me/mine on " + registry_.host() + "  private, generation 4\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  this machine last saw " + Link()->revisionId + " at generation 4\n"), std::string::npos);
  const size_t second = r.out.find("  #2 "), first = r.out.find("  #1 ");
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(second, first) << r.out;
  // The text between the two markers belongs to revision 2 alone, and the rest from "#1" on to
  // revision 1. Together the two checks show that only the newer one is marked effective.
  EXPECT_NE(r.out.substr(second, first - second).find("[effective]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(first).find("[effective]"), std::string::npos) << r.out;

  // Another kit: no line of what this machine saw, and a missing kit is plainly not found.
  Ran other = Run({"revisions", "mine", "--kit", "@me/other", "--json"});
  EXPECT_EQ(other.exit, 5) << other.message;
  EXPECT_EQ(other.message.find("no longer shows"), std::string::npos) << other.message;
}

TEST_F(PublishCmdTest, SyncOnASecondHomeProjectsTheSameTreesAndRebuildsTheKit) {
  // Projects the kit locally first, to have a reference tree that the second machine's result can
  // be compared with.
  ASSERT_TRUE(Apply().ok());
  ASSERT_EQ(Publish({"--handle", "me"}).exit, 0);
  // Copied while the first home is the active one. The revision and digest taken from it become
  // the pin for the second machine.
  const personalkitengine::KitVendraLink published = *Link();
  const auto projected = Snapshot(ClaudeRoot());
  ASSERT_FALSE(projected.empty());

  // A second machine: another home and project, no personal kit, no link.
  const std::string home2 = scoped_.home() + "/home2", project2 = scoped_.home() + "/proj2";
  fs::create_directories(home2);
  fs::create_directories(project2);
  // From here on commands see the new home, while home_ and Link() still refer to the first one.
  // That is why the link of the second home is read directly below.
  env_.Set("ZOLVANE_HOME", home2);
  ASSERT_EQ(::chdir(project2.c_str()), 0);
  // The new home has no link to fill in the kit, revision or digest, so the pin spells out all
  // three.
  const std::vector<std::string> pin = {"sync", "mine", "--locked", "--kit", "@me/mine", "--revision",
                                        published.revisionId, "--digest", published.revisionDigest,
                                        "--kits-dir", kits_, "--json"};
  EXPECT_EQ(Run({"sync", "mine", "--kit", "@me/mine"}).exit, 2) << "--locked is required";
  Ran none = Run({"sync", "mine", "--locked"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_NE(none.message.find("has no Vendra link; pass --kit, --revision and --digest"), std::string::npos);

  std::vector<std::string> dry = pin;
  dry.push_back("--dry-run");
  ASSERT_EQ(Run(dry).exit, 0);
  EXPECT_FALSE(fs::exists(home2 + "/" + personalkitengine::KitLinkPath("mine"))) << "a dry run writes nothing";
  EXPECT_FALSE(fs::exists(home2 + "/kits/personal/mine"));

  Ran r = Run(pin);
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r);
  EXPECT_FALSE(d.Get("offline")->as_bool());
  // The path is reported relative to the variable's name, so the output does not depend on where
  // the home really is.
  EXPECT_EQ(d.GetString("kitFiles"), "ZOLVANE_HOME/kits/personal/mine");
  EXPECT_EQ(Snapshot(project2 + "/.claude/skills"), projected) << "byte-identical trees";
  auto raw = personalkitengine::ReadKitLinkRaw(home2, "mine");
  ASSERT_TRUE(raw.ok() && raw->link);
  EXPECT_EQ(raw->link->revisionDigest, published.revisionDigest);
  EXPECT_TRUE(raw->link->active);
  EXPECT_EQ(raw->link->generation, published.generation);
  EXPECT_TRUE(fs::exists(home2 + "/kits/personal/mine/personal-kit.yaml"));

  // Again, from the link: the rebuilt folder is left as it is.
  WriteFile(home2 + "/kits/personal/mine/notes.txt", "mine\n");
  // The pin is left out, so the kit, revision and digest must come from the link that the first
  // sync recorded.
  Ran again = Run({"sync", "mine", "--locked", "--kits-dir", kits_, "--json"});
  ASSERT_EQ(again.exit, 0) << again.message;
  EXPECT_EQ(Data(again).Get("kitFiles"), nullptr);
  EXPECT_EQ(ReadFile(home2 + "/kits/personal/mine/notes.txt"), "mine\n");

  // Offline while this revision runs: kept, exit 0.
  registry_.LoseAnswers(3, "/lock");
  Ran offline = Run({"sync", "mine", "--locked", "--kits-dir", kits_, "--json"});
  ASSERT_EQ(offline.exit, 0) << offline.message;
  EXPECT_TRUE(Data(offline).Get("offline")->as_bool());

  // A document that hashes to another digest changes nothing.
  const auto before = Snapshot(home2);
  registry_.TamperDocuments(true);
  Ran tampered = Run({"sync", "mine", "--locked", "--kits-dir", kits_});
  EXPECT_EQ(tampered.exit, 7) << tampered.message;
  EXPECT_NE(tampered.message.find("nothing was changed"), std::string::npos) << tampered.message;
  EXPECT_EQ(Snapshot(home2), before);
}

}  // namespace
}  // namespace zv::skillscmd
