// `skills kit rebase` end to end through the group: a personal kit with an
// overlay of zv-review's script, moved from torvik 1.0.0 to 1.1.0.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/skillscmd.h"
#include "core/skilloverlay/proposal.h"
#include "group_run.h"
#include "kits/personalkitengine/kit_fixture.h"

namespace zv::skillscmd {
namespace {

namespace fs = std::filesystem;
using personalkitengine::KitTest;
using skilltransition::Snapshot;

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Fixture with one personal kit on torvik 1.0.0 and two separate trees that both claim to be
// version 1.1.0. One leaves the script that the overlay changes as "echo run", the other changes
// it to "echo upstream". A test picks clean or conflicting just by the folder it passes, with the
// same target version.
class RebaseCmdTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    WriteManifest("1.0.0", true);
    clean_ = scoped_.home() + "/kits-clean";
    WriteKit(clean_, "1.1.0", "echo run\n");
    conflicting_ = scoped_.home() + "/kits-conflicting";
    // Upstream and the overlay now both change the same script, which is what makes a rebase onto
    // this tree need review.
    WriteKit(conflicting_, "1.1.0", "echo upstream\n");
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(project_.c_str()), 0);
  }
  void TearDown() override {
    (void)::chdir(cwd_.c_str());
    KitTest::TearDown();
  }


  // The words are passed on as given, so callers here must start with "kit" themselves.
  Ran Run(std::vector<std::string> words) { return RunGroup(OpenerOf(provider_), std::move(words)); }
  // Builds the words for a rebase: kits_ supplies the version the kit is on now, and the given
  // folder the version it moves to. Without --dry-run or --plan among the extra words, the command
  // is refused.
  std::vector<std::string> Rebase(const std::string& to, std::vector<std::string> extra) {
    std::vector<std::string> w = {"kit", "rebase", "mine", "--to", "torvik@1.1.0", "--kits-dir", kits_,
                                  "--to-kits-dir", to, "--json"};
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  }
  json::Value Data(const Ran& r) {
    auto doc = json::Decode(r.out);
    EXPECT_TRUE(doc.ok()) << r.out << r.err << r.message;
    return doc.ok() ? *doc->Get("data") : json::Value();
  }
  // Gets the apply token through a dry run with the same words. A token covers the scope, the
  // runtimes and the proposal, so the extra words must match those of the apply that will use it.
  std::string Token(const std::string& to, std::vector<std::string> extra = {}) {
    extra.push_back("--dry-run");
    Ran r = Run(Rebase(to, extra));
    EXPECT_EQ(r.exit, 0) << r.message;
    return Data(r).GetString("applyToken");
  }
  // The first apply: the overlay changes a script, so it is reviewed.
  Result<personalkitengine::KitApplyData> ApplyReviewed() {
    // The plan's token is handed straight back as the approval. If planning fails, its error is
    // returned in place of the apply's result.
    auto dry = Apply("", true);
    if (!dry.ok()) return dry.error();
    return Apply(dry->planToken);
  }
  // A needs-review apply writes its report here. It lies under the home's state folder, outside
  // the kit's own files.
  std::string Report() { return home_ + "/state/personal-kits/mine/conflict-report.json"; }

  std::string clean_, conflicting_, cwd_;
};

TEST_F(RebaseCmdTest, TheDryRunsTokenAppliesACleanRebaseAndNoOtherDoes) {
  // Kept because its inputs digest must reappear as the previous revision once the rebase has been
  // applied.
  auto first = ApplyReviewed();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string manifest = ReadFile(kitDir_ + "/personal-kit.yaml");
  const auto before = Snapshot(ClaudeRoot());

  Ran dry = Run(Rebase(clean_, {"--dry-run"}));
  ASSERT_EQ(dry.exit, 0) << dry.message;
  json::Value d = Data(dry);
  EXPECT_EQ(d.Get("rebase")->GetString("status"), "clean");
  // A clean rebase comes with a transaction to carry out. The needs-review preview in the next
  // test has none.
  ASSERT_NE(d.Get("transaction"), nullptr);
  const std::string token = d.GetString("applyToken");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Snapshot(ClaudeRoot()), before) << "a dry run writes nothing";

  // Tokens of another scope, runtime list or proposal do not approve this apply.
  EXPECT_EQ(Run(Rebase(clean_, {"--plan", token, "--scope", "global"})).exit, 6);
  Ran otherRuntime = Run(Rebase(clean_, {"--plan", token, "--runtime", "codex"}));
  EXPECT_EQ(otherRuntime.exit, 6) << otherRuntime.message;
  EXPECT_NE(otherRuntime.message.find("the plan of local/mine changed since token"), std::string::npos)
      << otherRuntime.message;
  EXPECT_EQ(Run(Rebase(clean_, {})).exit, 2) << "an apply needs --plan";
  EXPECT_EQ(Snapshot(ClaudeRoot()), before);

  Ran applied = Run(Rebase(clean_, {"--plan", token}));
  ASSERT_EQ(applied.exit, 0) << applied.message << applied.err;
  json::Value a = Data(applied);
  EXPECT_EQ(a.GetString("planToken"), token);
  EXPECT_EQ(a.Get("manifestUpdate")->GetString("toVersion"), "1.1.0");
  // The new version is only reported as a manifest update; applying the rebase does not write it
  // into the kit's manifest.
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), manifest) << "the kit's own files stay";
  std::optional<personalkitengine::KitRecord> rec = Record();
  ASSERT_TRUE(rec && rec->previous);
  EXPECT_EQ(rec->previous->inputsDigest, first->revision->inputsDigest);
  EXPECT_NE(rec->current.inputsDigest, first->revision->inputsDigest);
  // The overlay replaces only the script, so this file must come from the new upstream version.
  EXPECT_EQ(ReadFile(ClaudeRoot() + "/zv-review/SKILL.md"), "---\nname: zv-review\n---\nreview 1.1.0\n");
}

TEST_F(RebaseCmdTest, ANeedsReviewRebaseWritesItsReportWhichALaterCleanApplyRemoves) {
  ASSERT_TRUE(ApplyReviewed().ok());
  const auto before = Snapshot(ClaudeRoot());
  Ran dry = Run(Rebase(conflicting_, {"--dry-run"}));
  ASSERT_EQ(dry.exit, 0) << dry.message;
  json::Value d = Data(dry);
  EXPECT_EQ(d.Get("rebase")->GetString("status"), "needs-review");
  // There is nothing to carry out, yet a token is still given. Passing it back does not apply the
  // rebase but has the conflict report written.
  EXPECT_EQ(d.Get("transaction"), nullptr);
  const std::string conflict = d.GetString("applyToken");
  ASSERT_FALSE(conflict.empty());
  EXPECT_NE(Token(conflicting_, {"--scope", "global"}), conflict) << "the conflict token binds the scope";

  // A token of the right form that belongs to no preview. It must be refused before the report is
  // written.
  Ran other = Run(Rebase(conflicting_, {"--plan", "sha256:" + std::string(64, '0')}));
  EXPECT_EQ(other.exit, 6);
  EXPECT_NE(other.message.find("does not approve this rebase of local/mine"), std::string::npos) << other.message;
  EXPECT_FALSE(fs::exists(Report()));

  // This exits 6 as well, although the token is right. What tells it apart from the refusal above
  // is the message and the report on disk.
  Ran r = Run(Rebase(conflicting_, {"--plan", conflict}));
  EXPECT_EQ(r.exit, 6);
  // rfind with position 0 can only match at the very start, so this checks that the message begins
  // with the text.
  EXPECT_EQ(r.message.rfind("overlay.conflict: the rebase of local/mine onto torvik 1.1.0 needs review", 0), 0u)
      << r.message;
  ASSERT_TRUE(fs::exists(Report()));
  const std::string report = ReadFile(Report());
  auto doc = json::Decode(report);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->GetString("scope"), "project");
  EXPECT_FALSE(doc->Get("unresolved")->as_array().empty());
  EXPECT_EQ(Snapshot(ClaudeRoot()), before) << "nothing was projected";
  EXPECT_EQ(Run(Rebase(conflicting_, {"--plan", conflict})).exit, 6);
  EXPECT_EQ(ReadFile(Report()), report) << "the same report is left as it was";

  // The conflict token cannot be used for this tree, so the clean rebase needs one from its own
  // dry run.
  const std::string token = Token(clean_);
  Ran applied = Run(Rebase(clean_, {"--plan", token}));
  ASSERT_EQ(applied.exit, 0) << applied.message;
  EXPECT_FALSE(fs::exists(Report()));
}

TEST_F(RebaseCmdTest, AProposalsTokenBindsItsExactBytes) {
  ASSERT_TRUE(ApplyReviewed().ok());
  Ran dry = Run(Rebase(conflicting_, {"--dry-run"}));
  ASSERT_EQ(dry.exit, 0) << dry.message;
  // Copied out within the statement, because Get points into the temporary that Data returns.
  json::Value rebase = *Data(dry).Get("rebase");
  skilloverlay::Proposal p;
  p.Schema = std::string(skilloverlay::kProposalSchema);
  p.PersonalKit = "local/mine";
  // The proposal names the plan token of the rebase itself. The apply token is fetched later, once
  // the proposal exists, since it depends on the proposal's bytes.
  p.PlanToken = rebase.GetString("planToken");
  p.Author = "me";
  for (const json::Value& f : rebase.Get("findings")->as_array()) {
    // Findings in a "clean." category need no decision. Each of the others gets a resolution that
    // repeats its identity, path and category, which ties the choice to that finding.
    if (f.GetString("category").starts_with("clean.")) continue;
    skilloverlay::Resolution r;
    r.Identity = f.GetString("identity");
    r.Path = f.GetString("path");
    r.Category = f.GetString("category");
    r.Choice = "keep-old";
    p.Resolutions.push_back(r);
  }
  // If no finding needed a decision, the rest of the test would pass without a conflict having
  // been settled.
  ASSERT_FALSE(p.Resolutions.empty());
  const std::string file = scoped_.home() + "/proposal.json", edited = scoped_.home() + "/edited.json";
  const std::string bytes = json::Compact(skilloverlay::ToJSON(p));
  WriteFile(file, bytes);
  // The extra space leaves the JSON's meaning alone and changes only its bytes. A different token
  // for this file therefore shows that the raw bytes are bound, not the parsed content.
  WriteFile(edited, bytes + " ");

  const std::string token = Token(conflicting_, {"--proposal", file});
  ASSERT_FALSE(token.empty());
  EXPECT_NE(Token(conflicting_, {"--proposal", edited}), token);
  const auto before = Snapshot(ClaudeRoot());
  // This is what the binding is for: a proposal edited after its preview cannot be applied with
  // the earlier token.
  Ran changed = Run(Rebase(conflicting_, {"--plan", token, "--proposal", edited}));
  EXPECT_EQ(changed.exit, 6) << changed.message;
  EXPECT_EQ(Snapshot(ClaudeRoot()), before);
  EXPECT_FALSE(fs::exists(Report()));
  Ran applied = Run(Rebase(conflicting_, {"--plan", token, "--proposal", file}));
  ASSERT_EQ(applied.exit, 0) << applied.message;
  EXPECT_EQ(Data(applied).GetString("requiredApproval"), "review");
}

// The counterpart of Rebase for "kit resolve". Unlike a rebase, a resolve may write without a plan
// token, so a test that only wants a preview must add --dry-run.
std::vector<std::string> ResolveArgs(const std::string& kits, const std::string& to, std::vector<std::string> extra) {
  std::vector<std::string> w = {"kit", "resolve", "mine", "--to", "torvik@1.1.0", "--kits-dir", kits,
                                "--to-kits-dir", to, "--json"};
  w.insert(w.end(), extra.begin(), extra.end());
  return w;
}

TEST_F(RebaseCmdTest, KeepOldRecordsTheDecisionAndItsPinAndTheNextPreviewIsResolved) {
  // No kit is applied beforehand: resolve works on the kit's own folder, and that is where its
  // records and pins end up.
  const auto kit = Snapshot(kitDir_);
  Ran dry = Run(ResolveArgs(kits_, conflicting_, {"--path", "scripts/run.sh", "--choice", "keep-old", "--dry-run"}));
  ASSERT_EQ(dry.exit, 0) << dry.message;
  EXPECT_EQ(Snapshot(kitDir_), kit) << "a dry run writes nothing";

  Ran r = Run(ResolveArgs(kits_, conflicting_, {"--path", "scripts/run.sh", "--choice", "keep-old"}));
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r);
  // One record per finding at the path, each the user's keep-old.
  ASSERT_FALSE(d.Get("records")->as_array().empty());
  for (const json::Value& rec : d.Get("records")->as_array()) {
    EXPECT_EQ(rec.GetString("choice"), "keep-old");
    EXPECT_EQ(rec.GetString("approvedBy"), "user");
    EXPECT_EQ(rec.GetString("identity"), "@zolvane/review");
    EXPECT_EQ(rec.GetString("path"), "scripts/run.sh");
  }
  EXPECT_EQ(d.GetString("status"), "clean");
  EXPECT_TRUE(d.Get("unresolved")->as_array().empty());
  EXPECT_TRUE(fs::exists(kitDir_ + "/resolutions.json"));
  bool pinned = false;
  // The iterator throws if the pins folder is missing, so this needs the folder as well as at
  // least one JSON file in it.
  for (const auto& e : fs::directory_iterator(kitDir_ + "/pins")) pinned |= e.path().extension() == ".json";
  EXPECT_TRUE(pinned);

  // The same conflicting tree as before, without a proposal: the preview has to pick up the
  // decision from the kit itself.
  Ran next = Run(Rebase(conflicting_, {"--dry-run"}));
  ASSERT_EQ(next.exit, 0) << next.message;
  EXPECT_EQ(Data(next).Get("rebase")->GetString("status"), "clean");
  // The resolve run announces the token of the next preview in advance, so it must have worked
  // that preview out with the new records included.
  EXPECT_EQ(Data(next).Get("rebase")->GetString("planToken"), d.GetString("nextPlanToken"));
}

TEST_F(RebaseCmdTest, UseUpstreamOfAScriptChangeStillNeedsReviewAndWritesNothing) {
  const auto kit = Snapshot(kitDir_);
  // Either choice would end with upstream's changed script, "echo upstream". A changed script
  // still has to be reviewed, so resolve refuses both.
  for (const std::string choice : {"use-upstream", "edit-overlay"}) {
    const std::string draft = scoped_.home() + "/draft";
    WriteFile(draft + "/files/scripts/run.sh", "echo upstream\n");
    std::vector<std::string> extra = {"--path", "scripts/run.sh", "--choice", choice, "--yes"};
    // The draft is named only for edit-overlay, the choice that takes its content from a folder.
    if (choice == "edit-overlay") extra = {"--path", "scripts/run.sh", "--choice", choice, "--from", draft};
    Ran r = Run(ResolveArgs(kits_, conflicting_, extra));
    EXPECT_EQ(r.exit, 6) << choice << ": " << r.message;
    EXPECT_NE(r.message.find("still needs review"), std::string::npos) << r.message;
    EXPECT_EQ(Snapshot(kitDir_), kit) << choice;
  }
}

TEST_F(RebaseCmdTest, ForkMovesTheOverlayToANewIdentityOnlyWithYes) {
  const std::string manifest = ReadFile(kitDir_ + "/personal-kit.yaml");
  // A fork rewrites the manifest, so it asks for --yes, which keep-old does not need.
  Ran noYes = Run(ResolveArgs(kits_, conflicting_, {"--path", "scripts/run.sh", "--choice", "fork"}));
  EXPECT_EQ(noYes.exit, 2) << noYes.message;
  EXPECT_NE(noYes.message.find("Confirm with --yes"), std::string::npos) << noYes.message;
  EXPECT_EQ(ReadFile(kitDir_ + "/personal-kit.yaml"), manifest);

  Ran r = Run(ResolveArgs(kits_, conflicting_, {"--path", "scripts/run.sh", "--choice", "fork", "--yes"}));
  ASSERT_EQ(r.exit, 0) << r.message << r.err;
  json::Value d = Data(r);
  const json::Value& rec = d.Get("records")->as_array()[0];
  // The namespace changes from "@zolvane" to "@local". With no --alias given, the alias is
  // "review", as in the old identity.
  EXPECT_EQ(rec.GetString("identity"), "@local/review");
  EXPECT_EQ(rec.Get("fork")->GetString("alias"), "review");
  EXPECT_FALSE(d.GetString("backup").empty()) << "the manifest was rewritten after a snapshot";
  const std::string now = ReadFile(kitDir_ + "/personal-kit.yaml");
  EXPECT_NE(now.find("@local/review"), std::string::npos) << now;
  // The forked skill no longer follows upstream, so the change to the script is no longer a
  // conflict on the next preview.
  EXPECT_NE(Data(Run(Rebase(conflicting_, {"--dry-run"}))).Get("rebase")->GetString("status"), "needs-review");
}

TEST_F(RebaseCmdTest, UseUpstreamAndEditOverlayOfAnInstructionFileRecordTheCleanPath) {
  const std::string mine = "---\nname: zv-review\n---\nmine\n";
  // Adds a second overlay file, so the instruction file now has a finding of its own next to the
  // script's.
  WriteFile(kitDir_ + "/overlays/review/files/SKILL.md", mine);
  const std::string draft = scoped_.home() + "/draft";
  // The same text that torvik 1.1.0 ships for this file, so the edited overlay no longer differs
  // from upstream here.
  WriteFile(draft + "/files/SKILL.md", "---\nname: zv-review\n---\nreview 1.1.0\n");
  WriteFile(draft + "/files/scripts/run.sh", "echo changed\n");
  Ran noYes = Run(ResolveArgs(kits_, conflicting_, {"--path", "SKILL.md", "--choice", "use-upstream"}));
  EXPECT_EQ(noYes.exit, 2) << noYes.message;
  EXPECT_EQ(ReadFile(kitDir_ + "/overlays/review/files/SKILL.md"), mine);

  // Only a dry run, so the overlay file is still there for use-upstream to remove below.
  Ran edit = Run(ResolveArgs(kits_, conflicting_, {"--path", "SKILL.md", "--choice", "edit-overlay", "--from", draft,
                                                    "--dry-run"}));
  ASSERT_EQ(edit.exit, 0) << edit.message;
  EXPECT_EQ(Data(edit).Get("records")->as_array()[0].GetString("choice"), "edit-overlay");

  Ran up = Run(ResolveArgs(kits_, conflicting_, {"--path", "SKILL.md", "--choice", "use-upstream", "--yes"}));
  ASSERT_EQ(up.exit, 0) << up.message;
  json::Value d = Data(up);
  EXPECT_FALSE(fs::exists(kitDir_ + "/overlays/review/files/SKILL.md"));
  EXPECT_EQ(d.Get("records")->as_array()[0].GetString("choice"), "use-upstream");
  EXPECT_FALSE(d.GetString("backup").empty()) << "the overlay file was removed after a snapshot";
  EXPECT_FALSE(fs::exists(kitDir_ + "/pins")) << "use-upstream needs no pin";
  // The script's own finding may still be open. Only the path that was resolved has to be gone
  // from the list.
  for (const json::Value& f : d.Get("unresolved")->as_array()) EXPECT_NE(f.GetString("path"), "SKILL.md");
}

TEST_F(RebaseCmdTest, ResolveRefusesBadRequests) {
  struct Case {
    std::vector<std::string> extra;
    int exit;
    std::string says;
  };
  // The exit codes separate the kinds of refusal: 2 for words that do not fit together, 5 for a
  // path without a finding and 6 for a plan token that is not the current one.
  const std::vector<Case> cases = {
      {{"--path", "scripts/run.sh", "--choice", "merge"}, 2, "--choice must be one of keep-old, use-upstream"},
      {{"--choice", "keep-old"}, 2, "--path is required"},
      {{"--path", "scripts/run.sh", "--choice", "edit-overlay"}, 2, "--from names the draft overlay"},
      {{"--path", "scripts/run.sh", "--choice", "keep-old", "--alias", "x"}, 2, "--alias is only for a fork"},
      {{"--path", "docs/none.md", "--choice", "keep-old"}, 5, "has no finding at docs/none.md"},
      {{"--path", "scripts/run.sh", "--choice", "keep-old", "--plan", "sha256:" + std::string(64, '0')}, 6,
       "is not the plan token of the current rebase preview"},
  };
  for (const Case& c : cases) {
    Ran r = Run(ResolveArgs(kits_, conflicting_, c.extra));
    EXPECT_EQ(r.exit, c.exit) << r.message;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
  // Without --to, the target would be taken from a conflict report. None has been written here, so
  // there is nothing to resolve against.
  Ran noTarget = Run({"kit", "resolve", "mine", "--path", "scripts/run.sh", "--choice", "keep-old"});
  EXPECT_EQ(noTarget.exit, 2);
  EXPECT_NE(noTarget.message.find("no conflict report of local/mine names the rebase"), std::string::npos);
  // Checked once at the end, so it covers every refused request above.
  EXPECT_FALSE(fs::exists(kitDir_ + "/resolutions.json"));
}

TEST_F(RebaseCmdTest, RefusesAMalformedTarget) {
  // One target without a version, one without a kit and one without the separator.
  for (const std::string to : {"torvik@", "@1.1.0", "torvik"}) {
    Ran r = Run({"kit", "rebase", "mine", "--to", to, "--kits-dir", kits_, "--dry-run"});
    EXPECT_EQ(r.exit, 2) << to;
    EXPECT_NE(r.message.find("--to must be <kit>@<version>"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace zv::skillscmd
