/*
 * Checks the Vendra revision document in both directions: building one from a plan and decoding
 * its canonical text, then composing it over base trees and turning the result back into personal
 * kit files. PlanOf and Change make plans by hand, without Resolve, and keep the package list in
 * step with the inputs stored by identity. A plan goes through BuildVendraDocument,
 * ComposeVendraRevision and VendraKitFiles in that order, and digests tie the steps together. The
 * last step also needs the base trees that composing used.
 */
#include "core/personalkit/revision.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/resolve.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/rebase.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

ctx::Context Ctx() { return ctx::Context::Background(); }

skilloverlay::Tree TreeOf(std::vector<skilloverlay::File> files) {
  Result<skilloverlay::Tree> t = skilloverlay::NewTree(files);
  EXPECT_TRUE(t) << t.error().Message();
  return *t;
}

// A plan built by hand: n unchanged foundation skills of kit alpha.
Plan PlanOf(size_t n) {
  Plan plan;
  plan.Schema = kPlanSchema;
  plan.Name = "mine";
  plan.PersonalKit = "local/mine";
  plan.Owner = "personal:mine";
  plan.Foundations = {{"alpha", "1.0.0", "", "local-dev", "local-unverified"}};
  for (size_t i = 0; i < n; ++i) {
    // Three digits keep the names in index order for up to 1000 packages: s002 sorts before s010,
    // where an unpadded s10 would come before s2. The document needs its skills sorted by
    // identity.
    std::string name = fmt::format("s{:03}", i);
    skilloverlay::Tree t = TreeOf({{"SKILL.md", "100644", "---\nname: " + name + "\n---\n"}});
    Package p;
    p.Identity = "@zolvane/" + name;
    p.Alias = name;
    p.Kind = kKindFoundation;
    p.Foundation = "alpha";
    p.BaseTreeDigest = t.Digest();
    p.CompositionDigest = t.Digest();
    p.ExposureSource = "skill";
    p.Exposure = "AUTO";
    plan.Packages.push_back(p);
    // Each package needs an entry here under its identity. Base and composition are the same tree
    // and the overlay between them is empty, which is what makes the package unchanged.
    plan.InputsRef()[p.Identity] = {t, {std::string(skilloverlay::kOverlaySchema), t.Digest(), {}}, t, {}, ""};
  }
  return plan;
}

// Changes package i of the plan by the overlay that turns its tree into
// one with the extra files.
void Change(Plan& plan, size_t i, std::vector<skilloverlay::File> extra, std::string_view kind = kKindOverlay) {
  Package& p = plan.Packages[i];
  Inputs& in = plan.InputsRef()[p.Identity];
  std::vector<skilloverlay::File> files;
  for (const std::string& path : in.Base.Paths()) files.push_back(*in.Base.FindFile(path));
  for (auto& f : extra) {
    // An extra file with the path of an existing one takes its place. Without this the list would
    // hold SKILL.md twice when a test changes that file.
    std::erase_if(files, [&](const skilloverlay::File& x) { return x.Path == f.Path; });
    files.push_back(f);
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  auto [overlay, status] = skilloverlay::Diff(in.Base, TreeOf(files));
  ASSERT_FALSE(status) << status.Message();
  in.Overlay = overlay;
  // The composition comes from applying the overlay, not from the tree given to Diff, so the
  // digest stored below is one that replaying the overlay really gives.
  in.Composition = *skilloverlay::Apply(overlay, in.Base);
  p.Kind = kind;
  p.CompositionDigest = in.Composition.Digest();
}

TEST(VendraDocument, BuildThenDecodeRoundTrips) {
  Plan plan = PlanOf(4);
  plan.Runtimes = {"claude"};
  // Each package takes another way into the document: s000 gains a file and becomes extend, s001
  // has its SKILL.md replaced and becomes override, s002 is a fork, and s003 changes only in
  // exposure.
  Change(plan, 0, {{"extra.md", "100644", "more\n"}});
  Change(plan, 1, {{"SKILL.md", "100644", "---\nname: s001\n---\nchanged\n"}});
  Change(plan, 2, {{"notes.md", "100644", "fork notes\n"}}, kKindFork);
  Package& fork = plan.Packages[2];
  // Inputs are found by identity, so renaming the fork means moving its entry. The copy is taken
  // before the erase, and From gets the old identity before the new one overwrites it.
  Inputs in = plan.InputsRef()[fork.Identity];
  plan.InputsRef().erase(fork.Identity);
  fork.From = fork.Identity;
  fork.Identity = "@local/my-notes";
  fork.Alias = "my-notes";
  plan.InputsRef()[fork.Identity] = in;
  plan.Packages[3].Exposure = "INTERNAL";
  plan.Packages[3].ExposureSource = "profile";

  Result<VendraDocument> doc = BuildVendraDocument("pub", "private", plan);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Kit, "@pub/mine");
  EXPECT_EQ(doc->LocalID, "local/mine");
  EXPECT_EQ(doc->Runtimes, (std::map<std::string, std::string>{{"claude", ">=0.0.0"}}));
  std::map<std::string, std::string> modes;
  // Alias and exposure may be empty, so extend followed by two spaces is a mode with two empty
  // values. Exposure is filled only for s003, whose exposure source is the profile and not the
  // skill.
  for (const VendraEntry& e : doc->Skills) modes[e.Identity] = e.Mode + " " + e.Alias + " " + e.Exposure;
  EXPECT_EQ(modes, (std::map<std::string, std::string>{{"@pub/my-notes", "fork my-notes "},
                                                       {"@zolvane/s000", "extend  "},
                                                       {"@zolvane/s001", "override  "},
                                                       {"@zolvane/s003", "extend  INTERNAL"}}));

  Result<std::string> text = VendraCanonical(*doc);
  ASSERT_TRUE(text);
  Result<VendraDocument> back = DecodeVendraDocument(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *doc);
  EXPECT_EQ(*VendraRevisionDigest(*back), *VendraRevisionDigest(*doc));
}

TEST(VendraDocument, BuildCapsAndRefusals) {
  EXPECT_TRUE(BuildVendraDocument("pub", "private", PlanOf(128)));
  Result<VendraDocument> many = BuildVendraDocument("pub", "private", PlanOf(129));
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().Message().find("local/mine has 129 skills; a Vendra revision holds at most 128"),
            std::string::npos);

  // The visibility is written unchanged: it pads the document to the cap.
  Plan plan = PlanOf(2);
  Result<VendraDocument> small = BuildVendraDocument("pub", "v", plan);
  ASSERT_TRUE(small);
  // Measured with a visibility of one letter. Swapping that letter for the padding has to give the
  // cap exactly: were size 1000, the padding would be 1047577 letters and the document 1000 - 1 +
  // 1047577 = 1048576 bytes. One letter more gives the refused 1048577.
  size_t size = VendraCanonical(*small)->size();
  std::string fits(1 + kMaxRevisionBytes - size, 'v');
  Result<VendraDocument> at_cap = BuildVendraDocument("pub", fits, plan);
  ASSERT_TRUE(at_cap) << at_cap.error().Message();
  EXPECT_EQ(VendraCanonical(*at_cap)->size(), kMaxRevisionBytes);
  Result<VendraDocument> over = BuildVendraDocument("pub", fits + "v", plan);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("is 1048577 bytes; Vendra accepts at most 1048576"),
            std::string::npos);

  Plan local = PlanOf(1);
  for (const char* id : {"@local/zeta", "@local/alpha"}) {
    // Copied by value because push_back below may move the vector's storage, which would leave a
    // reference to the first package dangling.
    Package p = local.Packages[0];
    p.Identity = id;
    p.Kind = kKindLocal;
    local.Packages.push_back(p);
  }
  Result<VendraDocument> refused = BuildVendraDocument("pub", "private", local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "kit.local_skill_unsupported");
  EXPECT_NE(refused.error().Message().find("local/mine holds @local/zeta, @local/alpha, authored"),
            std::string::npos);

  Plan shared = PlanOf(1);
  shared.Packages[0].Alias = "zv-s000";
  Change(shared, 0, {{"extra.md", "100644", "x\n"}});
  Result<VendraDocument> sh = BuildVendraDocument("pub", "private", shared);
  ASSERT_FALSE(sh);
  EXPECT_EQ(CodeOf(sh.error()), "overlay.shared_alias");
  EXPECT_FALSE(VendraKitName("Pub", "mine"));
  EXPECT_FALSE(VendraKitName("pub", "Mine"));
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // cannot loop forever. The searched text must not be empty, or each step would find a match
  // again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(VendraDocument, DecoderRefusals) {
  Result<VendraDocument> doc = BuildVendraDocument("pub", "private", PlanOf(2));
  ASSERT_TRUE(doc);
  std::string text = *VendraCanonical(*doc);
  // Changes the first match only, in a fresh copy of the text. The return type is a plain string,
  // so the caller gets its own value and not a reference to the local t.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Sixteen arrays around a 1, placed inside the document object, make 17 levels.
  std::string deep = "1";
  for (int i = 0; i < 16; ++i) deep = "[" + deep + "]";
  struct Case {
    std::string name, text, message;
  };
  // In the second case the added lower-case member makes Kit a repeat and not an unknown name, so
  // repeats are found without regard to case. In the unsorted case s000 becomes s002 throughout,
  // the order is then s002, s001, and the error names s001.
  std::vector<Case> cases = {
      {"Kit for kit", replaced("\"kit\":", "\"Kit\":"), "member \"Kit\" is unknown (member names are case-sensitive)"},
      {"both spellings", replaced("\"kit\":", "\"kit\":\"@pub/x\",\"Kit\":"), "member \"Kit\" is repeated"},
      {"unknown in base", replaced("\"package\":", "\"pkg\":\"x\",\"package\":"), "member \"pkg\" is unknown"},
      {"17 levels", replaced("{", "{\"profile\":" + deep + ","), "the document nests too deeply"},
      {"trailing text", text + " x", "the Vendra revision document is malformed"},
      {"unsorted", ReplaceAll(text, "@zolvane/s000", "@zolvane/s002"),
       "not sorted and unique at @zolvane/s001"},
      {"another schema", replaced("vendra.personal-kit/v1", "vendra.personal-kit/v2"),
       "has schema \"vendra.personal-kit/v2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<VendraDocument> d = DecodeVendraDocument(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(CodeOf(d.error()), "personal_kit.invalid");
    EXPECT_NE(d.error().Message().find(c.message), std::string::npos) << d.error().Message();
  }
  // Without exclude and runtimes the decoder gives them empty.
  std::string bare = ReplaceAll(ReplaceAll(text, "\"exclude\":[],", ""), "\"runtimes\":{},", "");
  // Guards the test itself: if the canonical text were spelled another way, ReplaceAll would
  // change nothing and the decoder would never see a document without this member.
  ASSERT_EQ(bare.find("exclude"), std::string::npos);
  Result<VendraDocument> d = DecodeVendraDocument(bare);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*VendraRevisionDigest(*d), *VendraRevisionDigest(*doc));
}

// A base source over fixed trees, counting nothing: what the registry or
// a kit would serve for each release digest.
class FixedBases final : public VendraBaseSource {
 public:
  std::map<std::string, skilloverlay::Tree> trees;  // package -> tree served
  // Ignores the release digest it is asked for, so the test alone decides what is served. at()
  // throws for a package with no tree, so trees has to be filled before composing.
  Result<VendraBase> Base(const ctx::Context&, std::string_view package, std::string_view version,
                          std::string_view) const override {
    return VendraBase{trees.at(std::string(package)),
                      {"alpha", std::string(version), "", "local-dev", "local-unverified"},
                      "alpha"};
  }
};

TEST(ComposeVendraRevision, RefusesChangedBasesAndParents) {
  Plan plan = PlanOf(2);
  Result<VendraDocument> doc = BuildVendraDocument("pub", "private", plan);
  ASSERT_TRUE(doc);
  FixedBases bases;
  for (const Package& p : plan.Packages) bases.trees[p.Identity] = plan.Inputs(p.Identity)->Base;
  Result<Composition> c = ComposeVendraRevision(Ctx(), "mine", "sha256:" + std::string(64, 'a'), bases, *doc);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Packages.size(), 2u);
  EXPECT_EQ(c->Foundations.size(), 1u);
  EXPECT_EQ(c->InputsDigest, "sha256:" + std::string(64, 'a'));

  // A kit that ships the release's identity at its version with other
  // contents, and no registry to settle it.
  class OtherTree final : public FoundationSource {
   public:
    Result<std::vector<std::string>> InstallableKits(const ctx::Context&) const override {
      return std::vector<std::string>{"alpha"};
    }
    // Gives the same answer for any kit id: the right identity at the right version. Only the tree
    // below differs from the release, so a matching version must not be enough to accept the base.
    Result<KitInfo> Kit(const ctx::Context&, std::string_view) const override {
      return KitInfo{"alpha", "1.0.0", "local-dev", "local-unverified", "", false,
                     {{"@zolvane/s001", "s001", "alpha"}}};
    }
    Result<skilloverlay::Tree> SkillTree(const ctx::Context&, std::string_view,
                                         std::string_view) const override {
      return TreeOf({{"SKILL.md", "100644", "other\n"}});
    }
  } other_tree;
  VendraBases changed(&other_tree, nullptr);
  VendraDocument one = *doc;
  // s000 is dropped because this source lists s001 alone; otherwise its absence could cause the
  // failure instead of the changed tree.
  one.Skills.erase(one.Skills.begin());
  Result<Composition> mismatch = ComposeVendraRevision(Ctx(), "mine", "", changed, one);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(CodeOf(mismatch.error()), "store.digest_mismatch");
  VendraDocument recorded = *doc;
  // Here the bases are right and the recorded result is wrong, which covers the other comparison:
  // the composed tree against the document.
  recorded.Skills[0].CompositionDigest = "sha256:" + std::string(64, 'e');
  Result<Composition> composes = ComposeVendraRevision(Ctx(), "mine", "", bases, recorded);
  ASSERT_FALSE(composes);
  EXPECT_EQ(CodeOf(composes.error()), "store.digest_mismatch");
  EXPECT_NE(composes.error().Message().find("not the recorded sha256:eeee"), std::string::npos);

  VendraDocument child = *doc;
  child.Parent = VendraParent{"@pub/base", "sha256:" + std::string(64, 'b')};
  Result<Composition> parent = ComposeVendraRevision(Ctx(), "mine", "", bases, child);
  ASSERT_FALSE(parent);
  EXPECT_EQ(CodeOf(parent.error()), "source.unsupported");
  Result<Composition> other = ComposeVendraRevision(Ctx(), "yours", "", bases, *doc);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("is for local/mine, not local/yours"), std::string::npos);
}

// A base source that remembers the trees it handed out, as sync does.
class Remembering final : public VendraBaseSource {
 public:
  explicit Remembering(const VendraBaseSource& inner) : inner_(inner) {}
  Result<VendraBase> Base(const ctx::Context& c, std::string_view package, std::string_view version,
                          std::string_view digest) const override {
    Result<VendraBase> b = inner_.Base(c, package, version, digest);
    if (b) trees[std::string(digest)] = b->Tree;
    return b;
  }
  mutable std::map<std::string, skilloverlay::Tree> trees;

 private:
  const VendraBaseSource& inner_;
};

TEST(VendraKitFiles, RebuildsAFolderThatResolvesToTheSameComposition) {
  TempDir kits, pk;
  std::string list;
  for (const char* s : {"zv-review", "zv-lint", "zv-plan"}) {
    list += fmt::format("    - {{name: {}, path: skills/{}/}}\n", s, s);
    // zv-lint is named lint in its file because a fork may not keep a name with the zv- prefix.
    WriteFile(kits.Join(std::string("alpha/skills/") + s + "/SKILL.md"),
              fmt::format("---\nname: {}\n---\nline one\nline two\n", std::string(s) == "zv-lint" ? "lint" : s));
  }
  WriteFile(kits.Join("alpha/kit.yaml"),
            "name: alpha\nversion: \"1.0.0\"\ndescription: d\nexports:\n  skills:\n" + list);
  WriteFile(pk.Join("overlays/lint/files/notes.md"), "fork notes\n");
  Manifest m;
  m.Schema = kManifestSchema;
  m.Name = "mine";
  m.Extends = {{"alpha", "", "1.0.0", ""}};
  m.Forks = {{"@zolvane/lint", "@local/lint", "lint", "overlays/lint"}};
  auto source = KitsDirSource::New(kits.path());
  ASSERT_TRUE(source);
  auto view = skilloverlay::OpenDirView(pk.path());
  ASSERT_TRUE(view);
  Result<Plan> plan = Resolve(Ctx(), view->get(), **source, m);
  ASSERT_TRUE(plan) << plan.error().Message();
  Result<VendraDocument> doc = BuildVendraDocument("pub", "private", *plan);
  ASSERT_TRUE(doc) << doc.error().Message();

  VendraBases bases(source->get(), nullptr);
  // Composing through the wrapper collects the base trees as a side effect, and VendraKitFiles is
  // given them further down, so the compose call has to come first.
  Remembering remembering(bases);
  Result<Composition> c = ComposeVendraRevision(Ctx(), "mine", "sha256:" + std::string(64, 'c'), remembering, *doc);
  ASSERT_TRUE(c) << c.error().Message();
  // Looks each package up in the plan by identity, so the fork has to come back under its local
  // name, not the published one, and with an equal digest.
  for (const ComposedPackage& p : c->Packages)
    EXPECT_EQ(p.Package.CompositionDigest, plan->Package(p.Package.Identity)->CompositionDigest)
        << p.Package.Identity;

  Result<std::map<std::string, std::string>> files =
      VendraKitFiles(Ctx(), "mine", remembering.trees, source->get(), nullptr, *doc, *c);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_TRUE(files->contains("personal-kit.yaml"));
  EXPECT_EQ(files->at("overlays/lint/files/notes.md"), "fork notes\n");
  Parsed back = Parse(files->at("personal-kit.yaml"));
  ASSERT_FALSE(back.error) << back.error.Message();
  // lint is listed although it is forked: the plan keeps the shipped skill beside the fork, and
  // both are in the revision.
  EXPECT_EQ(back.manifest.Include,
            (std::vector<std::string>{"@zolvane/lint", "@zolvane/plan", "@zolvane/review"}));
  EXPECT_EQ(back.manifest.Forks, (std::vector<Fork>{{"@zolvane/lint", "@local/lint", "lint", "overlays/lint"}}));

  Composition tampered = *c;
  tampered.Packages[0].Package.CompositionDigest = "sha256:" + std::string(64, 'd');
  Result<std::map<std::string, std::string>> refused =
      VendraKitFiles(Ctx(), "mine", remembering.trees, source->get(), nullptr, *doc, tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "store.digest_mismatch");
}

TEST(VendraKitFiles, ForkOnlyRevisionsHaveNoManifestForm) {
  Plan plan = PlanOf(1);
  Change(plan, 0, {{"extra.md", "100644", "x\n"}}, kKindFork);
  Package& p = plan.Packages[0];
  Inputs in = plan.InputsRef()[p.Identity];
  plan.InputsRef().erase(p.Identity);
  p.From = p.Identity;
  p.Identity = "@local/copy";
  p.Alias = "copy";
  plan.InputsRef()[p.Identity] = in;
  Result<VendraDocument> doc = BuildVendraDocument("pub", "private", plan);
  ASSERT_TRUE(doc) << doc.error().Message();
  FixedBases bases;
  // The fork's base is fetched under the identity it copies, @zolvane/s000, not under @local/copy.
  bases.trees["@zolvane/s000"] = in.Base;
  Result<Composition> c = ComposeVendraRevision(Ctx(), "mine", "", bases, *doc);
  ASSERT_TRUE(c) << c.error().Message();
  std::map<std::string, skilloverlay::Tree> trees{{in.Base.Digest(), in.Base}};
  Result<std::map<std::string, std::string>> files =
      VendraKitFiles(Ctx(), "mine", trees, nullptr, &bases, *doc, *c);
  ASSERT_FALSE(files);
  // The revision builds and composes; only the way back to a manifest is closed when forks are all
  // it holds.
  EXPECT_EQ(CodeOf(files.error()), "source.unsupported");
  EXPECT_NE(files.error().Message().find("local/mine only forks skills"), std::string::npos);
}

TEST(VendraKitFiles, OverlayDirsOfEqualNames) {
  VendraDocument doc;
  skilloverlay::Op add{std::string(skilloverlay::kOpAdd), "x.md", "", "eA==", "", ""};
  for (const char* id : {"@pub-b/notes", "@pub-a/notes", "@pub-c/plain"}) {
    VendraEntry e;
    e.Identity = id;
    e.Mode = "override";
    // The entry without operations gets no folder at all.
    if (std::string(id) != "@pub-c/plain") e.Overlay.Ops.push_back(add);
    doc.Skills.push_back(e);
  }
  // Both notes entries want the same folder. @pub-a/notes, first by identity, keeps the plain name
  // although it is listed second; the other adds eight hex digits from the hash of its full
  // identity, so list order does not decide the names.
  std::map<std::string, std::string> dirs = OverlayDirs(doc);
  EXPECT_EQ(dirs, (std::map<std::string, std::string>{
                      {"@pub-a/notes", "overlays/notes"},
                      {"@pub-b/notes", "overlays/notes-" + skilloverlay::sha256Hex("@pub-b/notes").substr(0, 8)}}));
}

}  // namespace
}  // namespace zv::personalkit
