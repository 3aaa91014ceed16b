/*
 * Places a kit's hook scripts into a Codex hooks folder and checks how each planned file is judged
 * against what already stands there. The fixture points a ScriptPlacement at folders below a
 * scoped home; a test plants standing files and ownership records, calls Place, then reads back
 * the result, the disk and codex-ownership.json. Claims, pending writes and release hashes decide
 * whether a file is written, claimed, deferred or kept with a warning. A derived fixture adds a
 * table of earlier releases and a recording snapshot callback. Further tests cover the observer of
 * an install transaction and links on the way to the hooks root.
 */
#include "adapters/codex/scriptladder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adapters/codex/outputs.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "adapters/framework/shipped.h"
#include "base/json/json.h"
#include "install/installtxn/emittxn.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kGuard = "#!/bin/sh\necho guard\n";

bool HasWarning(const ScriptPlacementResult& r, const std::string& part) {
  for (const std::string& w : r.Warnings)
    if (w.find(part) != std::string::npos) return true;
  return false;
}

// A missing file gives 0, which fails a comparison with 0750.
uint32_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The members are public because the setup functions in the case table reach them through a
// ScriptLadderTest pointer; a test class derived from this one could not use protected members
// that way.
class ScriptLadderTest : public ::testing::Test {
 public:
  ScriptLadderTest()
      : ctx_(ctx::Context::Background()),
        root_(home_.home() + "/.codex/hooks"),
        lifecycle_(home_.home() + "/.zolvane/codex/guard"),
        dest_(root_ + "/guard.sh") {
    // Plan paths start with SubDir and lose it below Root: "hooks/guard.sh" lands at root_ +
    // "/guard.sh", which is dest_.
    pl_.Root = root_;
    pl_.SubDir = "hooks";
    pl_.Label = "hook script";
    pl_.LifecycleDir = lifecycle_;
  }

  Result<ScriptPlacementResult> Place(const std::vector<hookrefs::File>& files) {
    ScriptPlacementResult out;
    if (Error e = ApplyCodexScriptTreeOwnership(ctx_, pl_, files, &out)) return e;
    return out;
  }

  json::Value Index() {
    auto v = json::Decode(ReadFile(lifecycle_ + "/codex-ownership.json"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  // Writes an ownership record into dir that claims dest_ with the given hash. With lifecycle_ the
  // claim is this kit's; with a folder beside it, it is a sibling's. The hash does not go through
  // json::Quote, so it must hold nothing that needs escaping.
  void Claim(const std::string& dir, const std::string& hash) {
    WriteFile(dir + "/codex-ownership.json",
              "{\"paths\": [" + json::Quote(dest_) + "], \"path_hashes\": {" + json::Quote(dest_) +
                  ": \"" + hash + "\"}, \"hook_ids\": []}");
  }

  // Must stay declared before the paths: members are initialised in this order, root_ and
  // lifecycle_ are built from home_.home(), and dest_ from root_.
  zv::testing::ScopedHome home_;
  ctx::Context ctx_;
  std::string root_, lifecycle_, dest_;
  ScriptPlacement pl_;
};

TEST_F(ScriptLadderTest, AFreshHomeGetsEveryFileAndARerunWritesNothing) {
  auto first = Place({{"hooks/guard.sh", kGuard, ""}, {"hooks/lib/util.cjs", "x", ""}});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Written, 2);
  EXPECT_EQ(ReadFile(dest_), kGuard);
  EXPECT_EQ(Mode(dest_), 0750u);
  const std::string index = ReadFile(lifecycle_ + "/codex-ownership.json");
  json::Value doc = Index();
  EXPECT_EQ(doc.Get("paths")->as_array().size(), 2u);
  EXPECT_EQ(doc.Get("path_hashes")->GetString(dest_), CodexScriptContentHash(kGuard));
  EXPECT_EQ(doc.Get("pending_hashes"), nullptr);
  EXPECT_EQ(doc.Get("deferred_hashes"), nullptr);

  auto again = Place({{"hooks/guard.sh", kGuard, ""}, {"hooks/lib/util.cjs", "x", ""}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Written, 0);
  // Managed lists what the kit owns after the run, not what the run wrote, so it still has both
  // files when Written is 0.
  EXPECT_EQ(again->Managed.size(), 2u);
  EXPECT_TRUE(again->Warnings.empty());
  EXPECT_EQ(ReadFile(lifecycle_ + "/codex-ownership.json"), index);
}

// The scripts the emission's own look found missing a moment before are
// written without another look; every other one is judged on what is
// there, so a user's file beside them is kept.
TEST_F(ScriptLadderTest, OnlyTheScriptsSeenMissingSkipTheirLook) {
  const std::string fresh = root_ + "/lib/new.sh";
  WriteFile(dest_, "#!/bin/sh\necho mine\n");
  const std::set<std::string> seen = {fresh};
  ScriptLadderScope scope;
  scope.KitName = "guard";
  scope.Global = true;
  pl_.Scope = &scope;
  pl_.SeenMissing = &seen;
  auto got = Place({{"hooks/guard.sh", kGuard, ""}, {"hooks/lib/new.sh", "#!/bin/sh\n", ""}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Written, 1);
  EXPECT_EQ(ReadFile(fresh), "#!/bin/sh\n");
  EXPECT_EQ(ReadFile(dest_), "#!/bin/sh\necho mine\n");
  EXPECT_TRUE(HasWarning(*got, "preserving hook script")) << ::testing::PrintToString(got->Warnings);
  EXPECT_EQ(got->Managed, std::vector<std::string>{fresh});
}

// One planned file, kGuard, meets a different standing file or set of records in each row. Written
// and managed are separate answers: an adopted identical file is managed but not written, a user's
// edit is neither.
TEST_F(ScriptLadderTest, EachStandingFileMeetsItsRung) {
  const std::string kOld = "#!/bin/sh\necho old\n";
  // kGuard with CRLF ends. A claim holding the hash of the LF text still covers it, so that row
  // counts as untouched and is replaced by the LF bytes.
  const std::string kCRLF = "#!/bin/sh\r\necho guard\r\n";
  struct Case {
    const char* name;
    std::string standing;
    std::function<void(ScriptLadderTest*)> setup;
    bool adopt;
    bool written, managed;
    std::string warning;  // part of the one warning, "" for none
    // Whether the index must carry deferred_hashes after the run. A user's edit of a claimed file
    // warns without deferring; a file this kit has no claim on and does not take does both.
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"own untouched earlier version", kOld,
       [&](ScriptLadderTest* t) { t->Claim(t->lifecycle_, CodexScriptContentHash(kOld)); }, false,
       true, true, "", false},
      {"own version with converted line ends", kCRLF,
       [&](ScriptLadderTest* t) { t->Claim(t->lifecycle_, CodexScriptContentHash(kGuard)); },
       false, true, true, "", false},
      {"user edited own version", kOld,
       [&](ScriptLadderTest* t) { t->Claim(t->lifecycle_, CodexScriptContentHash(kGuard)); },
       false, false, false, "codex emitter: preserving modified hook script", false},
      {"identical but unclaimed", kGuard, nullptr, false, false, false,
       "(identical content is not claimed without prior ownership)", true},
      {"identical and adopted under --force", kGuard, nullptr, true, false, true, "", false},
      {"identical and a sibling's", kGuard,
       [&](ScriptLadderTest* t) {
         // A folder next to this kit's own below .zolvane/codex makes the claim a sibling's. The
         // content equals the plan, so both kits can own the file: it is managed without a write
         // or a warning.
         t->Claim(t->home_.home() + "/.zolvane/codex/other", CodexScriptContentHash(kGuard));
       },
       false, false, true, "", false},
      {"a sibling's other content", kOld,
       [&](ScriptLadderTest* t) {
         t->Claim(t->home_.home() + "/.zolvane/codex/other", CodexScriptContentHash(kOld));
       },
       false, false, false, "it is owned by another installed kit with different content", true},
      {"unknown content", kOld, nullptr, false, false, false,
       "it already exists with different content and this kit has no ownership claim for it; its "
       "content matches no Zolvane release, so it is kept. To install this kit's version, move "
       "the file aside and run `zv kit refresh guard --target codex --global --yes`",
       true},
      {"an interrupted write of the kit's bytes", kGuard,
       [&](ScriptLadderTest* t) {
         // The state between marking a write and recording its claim: the hash is pending and
         // paths is empty. As the disk already holds those bytes, the run only has to finish the
         // claim, and the pending entry must be gone afterwards.
         WriteFile(t->lifecycle_ + "/codex-ownership.json",
                   "{\"paths\": [], \"hook_ids\": [], \"pending_hashes\": {" + json::Quote(t->dest_) +
                       ": \"" + CodexScriptContentHash(kGuard) + "\"}}");
       },
       false, false, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees go, since a claim left by an earlier row, this kit's or a sibling's, would change
    // the rung the next one meets.
    fs::remove_all(home_.home() + "/.zolvane");
    fs::remove_all(root_);
    WriteFile(dest_, c.standing);
    if (c.setup) c.setup(this);
    ScriptLadderScope scope;
    scope.KitName = "guard";
    scope.Global = true;
    pl_.Scope = &scope;
    pl_.AdoptIdentical = c.adopt;
    auto got = Place({{"hooks/guard.sh", kGuard, ""}});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Written, c.written ? 1 : 0);
    EXPECT_EQ(ReadFile(dest_), c.written ? kGuard : c.standing);
    EXPECT_EQ(got->Managed.size(), c.managed ? 1u : 0u);
    // Only a file written here may be taken by the native index without a
    // read: a claimed or kept one holds bytes this run did not write.
    if (c.written) {
      ASSERT_EQ(got->Copies.size(), 1u);
      const NativeSkillCopy& copy = got->Copies.begin()->second;
      EXPECT_EQ(got->Copies.begin()->first, dest_);
      EXPECT_EQ(copy.Hash, framework::SHA256Hex(kGuard));
      auto now = fsutil::Lstat(dest_);
      ASSERT_TRUE(now.ok());
      EXPECT_TRUE(StillWrittenFile(*now, copy.Look));
    } else {
      EXPECT_TRUE(got->Copies.empty());
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(got->Warnings.empty()) << got->Warnings[0];
    } else {
      EXPECT_TRUE(HasWarning(*got, c.warning)) << (got->Warnings.empty() ? "" : got->Warnings[0]);
    }
    // A row that records nothing may leave no index; then neither a deferral nor a claim can have
    // been expected.
    if (fs::exists(lifecycle_ + "/codex-ownership.json")) {
      json::Value doc = Index();
      EXPECT_EQ(doc.Get("deferred_hashes") != nullptr, c.deferred);
      EXPECT_EQ(doc.Get("pending_hashes"), nullptr);
      if (c.managed) {
        EXPECT_EQ(doc.Get("path_hashes")->GetString(dest_), CodexScriptContentHash(kGuard));
      }
    } else {
      EXPECT_FALSE(c.deferred || c.managed);
    }
  }
}

// The backslash counts as a separator, so both plan paths come down to lib/a.sh. Their contents
// differ, and letting both through would leave the order of the plan to decide which one stays.
TEST_F(ScriptLadderTest, TwoPlanFilesReachingOneScriptAreRefusedBeforeAnyWrite) {
  auto got = Place({{"hooks/lib/a.sh", "1", ""}, {"hooks/lib\\a.sh", "2", ""}});
  ASSERT_FALSE(got.ok());
  // The message quotes the paths with escapes, so the one backslash of the plan path appears
  // doubled in it.
  EXPECT_EQ(got.error().Message(),
            "codex emitter: hook script destination collision: \"hooks/lib/a.sh\" and "
            "\"hooks/lib\\\\a.sh\" both produce \"lib/a.sh\" under .codex/hooks/");
  EXPECT_FALSE(fs::exists(root_ + "/lib/a.sh"));
}

// Starts every test with all conditions for replacing leftovers met: a global install, a verified
// marker and a snapshot callback. A test then takes away what it wants to see refused.
class SupersedeTest : public ScriptLadderTest {
 protected:
  void SetUp() override {
    // Two earlier releases of the runtime; the second one shipped with CRLF.
    framework::SetShippedHookRuntimeTableForTesting(
        "{\"schemaVersion\": 1, \"files\": {\"hooks/guard.sh\": [\"" +
        framework::ShippedHookRuntimeHash("hooks/guard.sh", kRelease) + "\"], \"hooks/b.sh\": [\"" +
        framework::ShippedHookRuntimeHash("hooks/b.sh", kRelease) + "\"]}}");
    scope_.KitName = "guard";
    scope_.Global = true;
    scope_.MarkerVerified = true;
    scope_.Snapshot =
        [this](const ctx::Context&,
               const std::vector<std::string>& paths) -> Result<framework::HookRuntimeSnapshot> {
      // Noted before the failure branch, so a failed request counts too. fail_ is read at the time
      // of the call, so a test can set it after SetUp.
      snapshots_.push_back(paths);
      if (fail_) return Error::New("disk full");
      return framework::HookRuntimeSnapshot{"snap-1", "restore it with zv backups restore snap-1"};
    };
    pl_.Scope = &scope_;
  }
  // The table is set through a free function and would otherwise outlast the fixture and reach
  // later tests in the same process.
  void TearDown() override { framework::ResetShippedHookRuntimeTableForTesting(); }

  const std::string kRelease = "#!/bin/sh\necho release-1\n";
  ScriptLadderScope scope_;
  std::vector<std::vector<std::string>> snapshots_;
  bool fail_ = false;
};

TEST_F(SupersedeTest, AGlobalInstallReplacesEarlierReleasesAfterOneSnapshot) {
  WriteFile(dest_, kRelease);
  // The table holds the hash of the LF text, yet this CRLF copy must match it as well.
  WriteFile(root_ + "/b.sh", "#!/bin/sh\r\necho release-1\r\n");
  auto got = Place({{"hooks/b.sh", "b", ""}, {"hooks/guard.sh", kGuard, ""}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Written, 2);
  EXPECT_EQ(ReadFile(dest_), kGuard);
  ASSERT_EQ(snapshots_.size(), 1u);
  EXPECT_EQ(snapshots_[0], (std::vector<std::string>{root_ + "/b.sh", dest_}));
  EXPECT_EQ(scope_.SupersededNotice(),
            "codex emitter: replaced 2 untracked hook script(s) left by an earlier Zolvane "
            "install with this kit's version: \"" + root_ + "/b.sh\", \"" + dest_ +
                "\"; backup snap-1 holds the old copies; restore it with zv backups restore snap-1");
}

TEST_F(SupersedeTest, LeftoversAreKeptWhereTheyMayNotBeReplaced) {
  struct Case {
    const char* name;
    bool global, verified, snapshot;
    std::string reason;
  };
  // Each row takes away exactly one of the three conditions, so the reason in the warning can come
  // from that one alone.
  const std::vector<Case> cases = {
      {"project", false, true, true,
       "a project install never replaces files an earlier Zolvane install left"},
      {"no marker", true, false, true, "no verified Zolvane runtime marker owns this Codex home"},
      {"no snapshot", true, true, false, "no recovery snapshot could be taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dest_, kRelease);
    // Assigning over scope_ keeps pl_.Scope valid and clears the callback from SetUp, which leaves
    // the last row without a snapshot function.
    scope_ = ScriptLadderScope();
    scope_.KitName = "guard";
    scope_.Global = c.global;
    scope_.MarkerVerified = c.verified;
    if (c.snapshot)
      scope_.Snapshot = [](const ctx::Context&, const std::vector<std::string>&) {
        // Would succeed if it were called, so a refusal here has to come from the other flags.
        return Result<framework::HookRuntimeSnapshot>(framework::HookRuntimeSnapshot{});
      };
    auto got = Place({{"hooks/guard.sh", kGuard, ""}});
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(ReadFile(dest_), kRelease);
    EXPECT_TRUE(HasWarning(*got, "its content matches an earlier Zolvane release but is kept "
                                 "because " + c.reason + ". To install this kit's version"));
    EXPECT_EQ(HasWarning(*got, "--yes` from the project directory"), !c.global);
    EXPECT_EQ(scope_.SupersededNotice(), "");
  }
}

// a.sh is new and replaces nothing, yet it is missing afterwards: the snapshot comes before the
// first write of the plan, not just before the replacement.
TEST_F(SupersedeTest, AFailedSnapshotReplacesNothing) {
  WriteFile(dest_, kRelease);
  fail_ = true;
  auto got = Place({{"hooks/a.sh", "a", ""}, {"hooks/guard.sh", kGuard, ""}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "codex emitter: snapshot hook scripts an earlier Zolvane install left before "
            "replacing them; nothing was replaced: disk full");
  EXPECT_EQ(ReadFile(dest_), kRelease);
  EXPECT_FALSE(fs::exists(root_ + "/a.sh"));
}

// Under an install the transaction hears each script write with the
// ladder's digest: the SHA-256 of the very bytes written, line ends as
// they are. It still compares the file with those bytes, so a script
// another writer changed before its registration fails the install.
TEST_F(ScriptLadderTest, EachWriteBringsItsBytesDigestAndAChangedScriptFailsItsRegistration) {
  auto tx = installtxn::BeginEmitTransaction({.home = home_.zolvane_home(), .exact_journals = true});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Borrowed from tx, which has to outlive every Place below because the observer calls through
  // this pointer.
  installtxn::EmitTransaction* txn = tx->get();
  std::map<std::string, std::string> digests;
  std::set<std::string> undigested;
  std::string tampered;  // changed by someone else right after the ladder wrote it
  MutationObserver obs;
  obs.Before = [&](const std::string& path) { return txn->PrepareObservedMutation(path); };
  obs.After = [&](const std::string& path, std::string_view data, uint32_t mode) {
    undigested.insert(path);
    return txn->RegisterObservedWrite(path, std::string(data), mode);
  };
  obs.AfterDigested = [&](const std::string& path, std::string_view data, uint32_t mode,
                          const std::string& sha256) {
    digests[path] = sha256;
    // The file changes after the ladder's write and before its registration, while data still
    // holds the ladder's bytes. That is the gap the transaction's own comparison has to catch.
    // Until tampered is set, no path equals it.
    if (path == tampered) WriteFile(path, "#!/bin/sh\necho someone else\n");
    return txn->RegisterObservedWrite(path, std::string(data), mode, sha256);
  };
  ctx_ = WithLinkedConfigMutationObserver(ctx_, obs);

  const std::string crlf = root_ + "/lib/win.cjs";
  auto placed = Place({{"hooks/guard.sh", kGuard, ""}, {"hooks/lib/win.cjs", "a\r\nb\r\n", ""}});
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  std::map<std::string, std::string> post;
  for (const installtxn::FileImage& img : txn->Postimages()) post[img.path] = img.sha256;
  for (const std::string& path : {dest_, crlf}) {
    SCOPED_TRACE(path);
    // Hashed from the disk as it is: for win.cjs that covers the CR bytes, where a digest of
    // converted text would differ.
    const std::string want = framework::SHA256Hex(ReadFile(path));
    EXPECT_EQ(digests[path], want);
    EXPECT_EQ(post[path], want);
    EXPECT_EQ(undigested.count(path), 0u);
  }

  tampered = root_ + "/late.sh";
  auto failed = Place({{"hooks/late.sh", kGuard, ""}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find(tampered + " does not match intended Zolvane file"),
            std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(post.count(tampered), 0u);
  for (const installtxn::FileImage& img : txn->Postimages()) EXPECT_NE(img.path, tampered);
  (void)txn->Rollback();
  txn->Cleanup();
}

TEST_F(ScriptLadderTest, AHooksRootIsWrittenOnlyWithoutLinksOnTheWay) {
  const std::string home_hooks = home_.home() + "/.codex/hooks";
  fs::create_directories(home_hooks);
  TempDir other;
  // An account home whose hooks link to ~/.codex/hooks writes the real folder.
  fs::create_directories(other.Join("account"));
  // The target comes first: account/hooks is the link and the user's own hooks folder is what it
  // points to. The resolver gives back the target, so later writes need not go through the link.
  fs::create_symlink(home_hooks, other.Join("account/hooks"));
  auto linked = ResolveValidatedCodexHooksRoot(other.Join("account/hooks"));
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(*linked, home_hooks);

  // A link anywhere else is refused.
  fs::create_directories(other.Join("elsewhere"));
  fs::create_directories(other.Join("account2"));
  fs::create_symlink(other.Join("elsewhere"), other.Join("account2/hooks"));
  auto refused = ResolveValidatedCodexHooksRoot(other.Join("account2/hooks"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "codex emitter: refusing linked hooks root " + other.Join("account2/hooks") +
                ": target " + other.Join("elsewhere") +
                " is not the canonical user hooks directory " + home_hooks);

  // So is a linked folder above a real hooks folder.
  fs::create_symlink(other.Join("account"), other.Join("alias"));
  // alias is the link, two levels above the hooks folder asked for. Neither x nor hooks exists, so
  // the refusal rests on the ancestor alone.
  auto ancestor = ResolveValidatedCodexHooksRoot(other.Join("alias/x/hooks"));
  ASSERT_FALSE(ancestor.ok());
  EXPECT_EQ(ancestor.error().Message(), "codex emitter: refusing hooks root " +
                                            other.Join("alias/x/hooks") + ": ancestor " +
                                            other.Join("alias") + " is a symlink or reparse point");
  // Does not exist yet and is accepted: a missing folder is no link, and the linked account2/hooks
  // lies beside this path, not on it.
  auto plain = ResolveValidatedCodexHooksRoot(other.Join("account2/real/hooks"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
}

}  // namespace
}  // namespace zv::codex
