/*
 * Checks proposals, the documents that answer the findings of a preview, at three stages: encoding
 * and decoding, validation on its own, and the check against the current preview. The tests start
 * from one valid proposal and change it, then compare the error's code, detail and path as one
 * string and look for a part of its message. A Status converts to false on success, so
 * EXPECT_FALSE on a call asserts that the proposal is accepted.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/skilloverlay/proposal.h"
#include "core/skilloverlay/testtrees.h"

namespace zv::skilloverlay {
namespace {

using testing::Coded;

const std::string kToken = "sha256:" + std::string(64, 'a');
const std::string kOlder = "sha256:" + std::string(64, 'b');
const std::string kBase = "sha256:" + std::string(64, 'c');

Resolution Res(std::string identity, std::string path, std::string choice = "keep-old",
               std::string category = "conflict.same_hunk") {
  Resolution r;
  r.Identity = std::move(identity);
  r.Path = std::move(path);
  r.Category = std::move(category);
  r.Choice = std::move(choice);
  return r;
}

// Resolutions must be in strictly ascending order, which a.md before b.md satisfies; a duplicate
// is refused just like a swap. Tests that append or rename entries have to keep that order, or
// they fail for a reason they don't mean to test.
Proposal Valid() {
  Proposal p;
  p.Schema = std::string(kProposalSchema);
  p.PersonalKit = "local/mine";
  p.PlanToken = kToken;
  p.Author = "agent";
  p.Resolutions = {Res("@acme/review", "a.md"), Res("@acme/review", "b.md")};
  return p;
}

std::string Encoded(const Proposal& p) { return json::Compact(ToJSON(p)); }

TEST(ProposalTest, RoundTrip) {
  Proposal p = Valid();
  p.Note = "why";
  Resolution edit = Res("@acme/x", "", "edit-overlay");
  edit.Overlay = Overlay{std::string(kOverlaySchema), kBase, {}};
  Resolution fork = Res("@acme/y", "SKILL.md", "fork");
  fork.Fork = ProposedFork{"@me/y", "y-fork"};
  fork.Rationale = "keep mine";
  p.Resolutions.push_back(edit);
  p.Resolutions.push_back(fork);
  Proposal back;
  // The trailing newline and spaces must be accepted, while other text after the object is refused
  // in DecodingRefusals. Comparing the whole struct covers the overlay, fork, note and rationale
  // as well.
  ASSERT_FALSE(DecodeProposal(Encoded(p) + "\n  ", &back)) << Encoded(p);
  EXPECT_EQ(back, p);
}

struct Case {
  std::string name;
  std::function<void(Proposal*)> change;
  std::string coded, message;
};

TEST(ProposalTest, ValidationRefusals) {
  const std::vector<Case> cases = {
      {"token", [](Proposal* p) { p->PlanToken = "sha256:x"; }, "overlay.invalid/bad_field",
       "planToken must be sha256:<64 lowercase hex>"},
      {"kit", [](Proposal* p) { p->PersonalKit = "mine"; }, "overlay.invalid/bad_field", "personalKit must be local/<name>"},
      {"author blank", [](Proposal* p) { p->Author = "   "; }, "overlay.invalid/bad_field", "author is required"},
      {"author long", [](Proposal* p) { p->Author = std::string(201, 'a'); }, "overlay.invalid/bad_field",
       "author exceeds 200 bytes"},
      {"note NUL", [](Proposal* p) { p->Note = std::string("a\0b", 3); }, "overlay.invalid/bad_field",
       "note must be UTF-8 text"},
      {"none", [](Proposal* p) { p->Resolutions.clear(); }, "overlay.invalid/bad_field",
       "a proposal needs 1 to 1000 resolutions"},
      {"too many",
       [](Proposal* p) {
         p->Resolutions.clear();
         // Zero padding to four digits keeps the paths ascending as text, from f0000 to f1000, so
         // the sole fault is the count of 1001, one over the limit.
         for (int i = 0; i < 1001; ++i) p->Resolutions.push_back(Res("@acme/review", fmt::format("f{:04}", i)));
       },
       "overlay.invalid/bad_field", "a proposal needs 1 to 1000 resolutions"},
      {"duplicate", [](Proposal* p) { p->Resolutions[1].Path = "a.md"; }, "overlay.invalid/unsorted_ops@a.md",
       "resolutions must be sorted"},
      {"descending", [](Proposal* p) { std::swap(p->Resolutions[0], p->Resolutions[1]); },
       "overlay.invalid/unsorted_ops@a.md", ""},
      {"identity", [](Proposal* p) { p->Resolutions[0].Identity = "acme"; }, "overlay.invalid/bad_field@a.md",
       "resolution identity \"acme\" is not a skill identity"},
      {"path", [](Proposal* p) { p->Resolutions[0].Path = "../a"; }, "tree.unsafe_path/", ""},
      {"clean category", [](Proposal* p) { p->Resolutions[0].Category = "clean.untouched"; },
       "overlay.invalid/bad_field@a.md", "category \"clean.untouched\" does not need a resolution"},
      {"keep-old with overlay",
       [](Proposal* p) { p->Resolutions[0].Overlay = Overlay{std::string(kOverlaySchema), kBase, {}}; },
       "overlay.invalid/bad_field@a.md", "keep-old takes no overlay or fork"},
      {"edit-overlay without", [](Proposal* p) { p->Resolutions[0].Choice = "edit-overlay"; },
       "overlay.invalid/bad_field@a.md", "edit-overlay needs an overlay and no fork"},
      {"edit-overlay bad envelope",
       [](Proposal* p) {
         p->Resolutions[0].Choice = "edit-overlay";
         // The digest inside the overlay is broken, so the error is about the nested envelope;
         // unlike the other edit-overlay row, its code names no path.
         p->Resolutions[0].Overlay = Overlay{std::string(kOverlaySchema), "sha256:bad", {}};
       },
       "overlay.invalid/bad_field", "baseTreeDigest is not"},
      {"fork with both",
       [](Proposal* p) {
         p->Resolutions[0].Choice = "fork";
         p->Resolutions[0].Fork = ProposedFork{"@me/x", "x"};
         p->Resolutions[0].Overlay = Overlay{std::string(kOverlaySchema), kBase, {}};
       },
       "overlay.invalid/bad_field@a.md", "fork needs a fork and no overlay"},
      {"fork reserved publisher",
       [](Proposal* p) {
         p->Resolutions[0].Choice = "fork";
         p->Resolutions[0].Fork = ProposedFork{"@zolvane/x", "x"};
       },
       "identity.reserved_publisher/", ""},
      {"fork reserved alias",
       [](Proposal* p) {
         p->Resolutions[0].Choice = "fork";
         p->Resolutions[0].Fork = ProposedFork{"@me/x", "zv-x"};
       },
       "identity.reserved_alias/", ""},
      {"choice", [](Proposal* p) { p->Resolutions[0].Choice = "merge"; }, "overlay.invalid/bad_field@a.md",
       "choice \"merge\" is not one of keep-old, use-upstream, edit-overlay, fork"},
  };
  for (const Case& c : cases) {
    Proposal p = Valid();
    c.change(&p);
    Status err = ValidateProposal(p);
    EXPECT_EQ(Coded(err), c.coded) << c.name;
    if (err) {
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  Proposal edge = Valid();
  // 200 bytes is the longest author accepted; the table above refuses 201.
  edge.Author = std::string(200, 'a');
  EXPECT_FALSE(ValidateProposal(edge));
}

TEST(ProposalTest, DecodingRefusals) {
  const std::string good = Encoded(Valid());
  std::string withComment = good;
  withComment.insert(1, R"("comment":"x",)");
  std::string repeated = good;
  repeated.insert(1, R"("author":"x",)");
  std::string nested = good;
  // A replacement of length zero inserts before the first "choice" member, inside the first
  // resolution. This shows that unknown members are refused in nested objects too and that names
  // are matched by case.
  nested.replace(nested.find(R"("choice")"), 0, R"("Choice":"x",)");
  struct D {
    std::string name, input, coded, message;
  };
  // The last three inputs hold nothing but a schema, so the verdict on it has to come before any
  // complaint about missing members. The v2 row counts as a later version, while a bare v or
  // another schema name is a plain bad field.
  const std::vector<D> cases = {
      {"unknown member", withComment, "overlay.invalid/malformed", "proposal does not match the schema"},
      {"wrong case nested", nested, "overlay.invalid/malformed", "unknown member \"Choice\""},
      {"repeated key", repeated, "overlay.invalid/malformed", "duplicate JSON key \"author\""},
      {"trailing", good + "x", "overlay.invalid/malformed", "proposal is not JSON"},
      {"later version", R"({"schema":"zolvane.skill-overlay-proposal/v2"})", "schema.unsupported_version/",
       "proposal schema \"zolvane.skill-overlay-proposal/v2\" is not supported"},
      {"bare prefix", R"({"schema":"zolvane.skill-overlay-proposal/v"})", "overlay.invalid/bad_field", ""},
      {"other schema", R"({"schema":"zolvane.skill-overlay/v1"})", "overlay.invalid/bad_field",
       "schema \"zolvane.skill-overlay/v1\" is not zolvane.skill-overlay-proposal/v1"},
  };
  for (const D& c : cases) {
    Proposal out;
    Status err = DecodeProposal(c.input, &out);
    EXPECT_EQ(Coded(err), c.coded) << c.name;
    if (err) {
      EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  std::string big(kMaxEnvelopeBytes + 1, ' ');
  Proposal out;
  EXPECT_EQ(Coded(DecodeProposal(big, &out)), "tree.limit_exceeded/");
  // At kMaxEnvelopeBytes + 1 the input is refused for its size. One byte less is within the limit,
  // so the same blanks get past the size check and fail as malformed, which pins the limit as
  // inclusive.
  big.pop_back();
  EXPECT_EQ(Coded(DecodeProposal(big, &out)), "overlay.invalid/malformed");
}

TEST(ProposalTest, CheckAgainstThePreview) {
  const std::vector<Finding> findings = {
      Finding{"@acme/review", "a.md", "conflict.same_hunk", "", "", {}, ""},
      Finding{"@acme/review", "b.md", "conflict.same_hunk", "", "", {}, ""},
      Finding{"@acme/review", "c.md", "clean.untouched", "", "", {}, ""},
  };
  Proposal p = Valid();
  EXPECT_FALSE(CheckProposal("local/mine", kToken, findings, p));

  EXPECT_EQ(Coded(CheckProposal("local/other", kToken, findings, p)), "overlay.invalid/bad_field");
  // The second argument is the token of the current preview, so kOlder plays the current one here
  // and the token in the proposal is the stale one, despite the constant's name.
  Status stale = CheckProposal("local/mine", kOlder, findings, p);
  EXPECT_EQ(Coded(stale), "overlay.conflict/proposal_stale");
  EXPECT_NE(stale.Message().find("proposal names plan token " + kToken + ", the current preview is " + kOlder),
            std::string::npos);

  // The path c.md keeps the list sorted, so the order rule can't be what refuses it. The
  // resolution still claims conflict.same_hunk, while the finding at c.md is clean.untouched, so
  // nothing matches it.
  Proposal unknown = p;
  unknown.Resolutions[1].Path = "c.md";  // clean: nothing to resolve
  Status err = CheckProposal("local/mine", kToken, findings, unknown);
  EXPECT_EQ(Coded(err), "overlay.invalid/bad_field@c.md");
  EXPECT_NE(err.Message().find("no finding conflict.same_hunk of @acme/review needs review"), std::string::npos);

  // Now a.md says keep-old and b.md edit-overlay for the same skill. Each resolution is valid
  // alone, but those of one identity must agree; the error names the later path.
  Proposal disagree = p;
  disagree.Resolutions[1].Choice = "edit-overlay";
  disagree.Resolutions[1].Overlay = Overlay{std::string(kOverlaySchema), kBase, {}};
  Status d = CheckProposal("local/mine", kToken, findings, disagree);
  EXPECT_EQ(Coded(d), "overlay.invalid/bad_field@b.md");
  EXPECT_NE(d.Message().find("resolutions of @acme/review disagree"), std::string::npos);

  Proposal agree = disagree;
  // Copying the whole resolution brings the same choice and overlay. The path must then be set
  // back to a.md, or the two entries would be duplicates.
  agree.Resolutions[0] = agree.Resolutions[1];
  agree.Resolutions[0].Path = "a.md";
  EXPECT_FALSE(CheckProposal("local/mine", kToken, findings, agree));
}

}  // namespace
}  // namespace zv::skilloverlay
