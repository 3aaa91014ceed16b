// A base skill, an evidence report built in memory and the pipeline from a
// draft (overlay-folder files held in memory) to a candidate, for the
// tests of the store, the gate, the evaluation and the apply records.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/overlay.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/evidence.h"
#include "core/skillevolve/gate.h"
#include "core/skillevolve/propose.h"
#include "core/skillevolve/store.h"
#include "platform/fsutil/file.h"
#include "support/testenv.h"

namespace zv::skillevolve::testing {

inline const char* kBaseSkillMD =
    "---\n"
    "name: my-skill\n"
    "description: Fix parser crashes in the lexer module\n"
    "allowed-tools: Read\n"
    "---\n"
    "# My skill\n"
    "Read the lexer source first.\n";

inline skilloverlay::Tree MakeTree(const std::map<std::string, std::string>& files,
                                   const std::map<std::string, std::string>& modes = {}) {
  std::vector<skilloverlay::File> fs;
  for (const auto& [p, d] : files) {
    auto m = modes.find(p);
    fs.push_back({p, m == modes.end() ? "100644" : m->second, d});
  }
  auto t = skilloverlay::NewTree(fs);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : skilloverlay::Tree();
}

inline Base MakeBase(const skilloverlay::Tree& tree) {
  Base b;
  b.Identity = "@acme/my-skill";
  b.Alias = "my-skill";
  b.Kit = "acme";
  b.Version = "1.0.0";
  b.FoundationTreeDigest = tree.Digest();
  b.Tree = tree;
  return b;
}

inline Base DefaultBase() {
  return MakeBase(MakeTree({{"SKILL.md", kBaseSkillMD}, {"docs/guide.md", "# Guide\nsteps\n"}}));
}

inline Item MakeItem(const std::string& id, const std::string& kind, const std::string& session,
                     const std::string& summary, bool holdout = false) {
  Item i;
  i.ID = id;
  i.Kind = kind;
  i.Basis = "user_request";
  i.Summary = summary;
  i.Citation = {session, 1, 1};
  i.Holdout = holdout;
  return i;
}

inline SessionScope MakeSession(const std::string& id, const std::string& category) {
  SessionScope s;
  s.Session = id;
  s.TaskCategory = category;
  s.Lines = 3;
  return s;
}

inline Report MakeReport(std::vector<Item> items, std::vector<SessionScope> sessions,
                         const std::string& status = "ready") {
  Report r;
  r.Status = status;
  r.SkillRef = "my-skill";
  r.SkillNormalized = "my-skill";
  r.Selection = "explicit";
  r.Project = "app";
  r.ProjectSource = "flag";
  r.Sessions = std::move(sessions);
  r.Evidence = std::move(items);
  auto d = EvidenceDigest(r);
  EXPECT_TRUE(d.ok());
  r.EvidenceDigest = d.ok() ? *d : "";
  return r;
}

inline Report DefaultReport() {
  return MakeReport({MakeItem("e1", "failure", "s1", "the lexer crashed on unicode input")},
                    {MakeSession("s1", "bugfix")});
}

// A redactor that finds nothing.
inline TextRedactFn QuietRedactor() {
  return [](std::string_view t) { return std::make_pair(std::string(t), RuleCounts{}); };
}

struct Built {
  skilloverlay::Overlay Overlay;
  skilloverlay::Tree Tree;
  std::vector<FileDiff> Diffs;
  std::vector<Finding> Findings;
  Candidate Cand;
};

// Compiles, applies and gates a draft and builds its candidate; fails the
// test on any error.
inline Built BuildFrom(const std::map<std::string, std::string>& draft, const Base& base, const Report& report) {
  Built b;
  skilloverlay::MemoryDirView view(draft);
  auto ov = skilloverlay::Compile(view, base.Tree);
  EXPECT_TRUE(ov.ok()) << ov.error().Message();
  if (!ov.ok()) return b;
  b.Overlay = *ov;
  auto tree = skilloverlay::Apply(b.Overlay, base.Tree);
  EXPECT_TRUE(tree.ok()) << tree.error().Message();
  if (!tree.ok()) return b;
  b.Tree = *tree;
  b.Diffs = FileDiffs(b.Overlay, base.Tree, b.Tree);
  auto f = Gate(b.Overlay, QuietRedactor(), base, b.Tree, b.Diffs);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  if (f.ok()) b.Findings = *f;
  auto c = BuildCandidate(b.Overlay, report, base, b.Tree, b.Diffs, b.Findings);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (c.ok()) b.Cand = *c;
  return b;
}

inline std::map<std::string, std::string> DefaultDraft() {
  return {{"files/SKILL.md", std::string(kBaseSkillMD) + "Check unicode input before lexing.\n"}};
}

// A home with a recorded default candidate.
class StoreFixture {
 public:
  StoreFixture() : ZHome(Home.zolvane_home()) {
    EXPECT_FALSE(fsutil::MkdirAll(ZHome, 0700));
    Base = DefaultBase();
    Evidence = DefaultReport();
    B = BuildFrom(DefaultDraft(), Base, Evidence);
  }

  Result<int> Record(const Built& b, const Report& r) {
    auto ov = skilloverlay::Encode(b.Overlay);
    EXPECT_TRUE(ov.ok());
    auto ev = EncodeEvidence(r);
    EXPECT_TRUE(ev.ok());
    return RecordCandidate(ctx::Context::Background(), ZHome, *ov, b.Cand, *ev);
  }
  Result<int> Record() { return Record(B, Evidence); }

  std::string RecordDir(const Candidate& c) const {
    return ZHome + "/state/skill-evolve/candidates/" + c.CandidateID.substr(7);
  }

  zv::testing::ScopedHome Home;
  std::string ZHome;
  skillevolve::Base Base;
  Report Evidence;
  Built B;
};

inline std::string DetailOf(const zv::Error& e) {
  const EvolveError* ee = ErrorOf(e);
  return ee ? ee->Detail : std::string("<not an evolution error: ") + e.Message() + ">";
}

}  // namespace zv::skillevolve::testing
