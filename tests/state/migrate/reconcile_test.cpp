/*
 * Runs ReconcilePlan on small source and target trees and checks the operation chosen for each
 * file. The choice rests on the source content, the target content and the digest that the
 * ownership manifest in the target recorded at the last install; ignore patterns and sensitive
 * names turn files into skips. The fixture lays out the trees and probes the source as a
 * candidate, so files must be written before Run is called. Further tests cover the caps, refused
 * sources and the fallback for a broken manifest.
 */
#include "state/migrate/reconcile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/digest/sha256.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

std::string Digest(const std::string& s) { return digest::Sha256Hex(s); }

// Paths and digests go into the JSON unescaped, so a path given here must not contain quotes or
// backslashes.
void WriteManifest(const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body = "{\"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) body += ",";
    body += "{\"relPath\": \"" + files[i].first + "\", \"sha256\": \"" + files[i].second + "\"}";
  }
  WriteFile(target + "/.zolvane/ownership.json", body + "]}");
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  Discovery Disc(const std::string& path) {
    Discovery d;
    d.Host.DefaultProjectDir = tmp_.path();
    d.Candidates.push_back(ProbeCandidate("src", kKindProject, path));
    return d;
  }
  Result<Plan> Run(const std::string& target) {
    ReconcileRequest req;
    req.CandidateID = "src";
    req.TargetDir = target;
    return ReconcilePlan(ctx::Context::Background(), Disc(src_), req);
  }
  // tmp_ has to be declared before src_ and dst_, whose initializers call it. The source sits one
  // level down in parent, which lets tests put links beside it.
  TempDir tmp_;
  std::string src_ = tmp_.Join("parent/src");
  std::string dst_ = tmp_.Join("dst");
};

// has_source records whether the operation names a source file. It is false for orphans, which
// exist only in the target, and for sensitive skips, which leave the source path blank.
struct Want {
  std::string op, reason;
  bool has_source = true;
};

TEST_F(ReconcileTest, ClassifiesEachKindOfFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& s, const std::string& t)> setup;
    std::map<std::string, Want> want;
  };
  const std::vector<Case> cases = {
      {"identical",
       [](auto& s, auto& t) {
         WriteFile(s + "/a.md", "same");
         WriteFile(t + "/a.md", "same");
       },
       {{"a.md", {"skip", "content identical"}}}},
      {"install", [](auto& s, auto&) { WriteFile(s + "/new/b.md", "b"); },
       {{"new/b.md", {"install", ""}}}},
      {"update",
       [](auto& s, auto& t) {
         WriteFile(s + "/u.md", "v2");
         WriteFile(t + "/u.md", "v1");
         // The recorded digest equals that of the file on disk, which shows it was not edited
         // since the install and may be replaced.
         WriteManifest(t, {{"u.md", Digest("v1")}});
       },
       {{"u.md", {"update", std::string(kReasonUpdate)}}}},
      {"conflict, edited since the manifest",
       [](auto& s, auto& t) {
         WriteFile(s + "/c.md", "v2");
         WriteFile(t + "/c.md", "mine");
         // The disk holds "mine" but the record is for "v1", so someone edited the file and
         // overwriting it would lose that work.
         WriteManifest(t, {{"c.md", Digest("v1")}});
       },
       {{"c.md", {"conflict", std::string(kReasonUserModified)}}}},
      {"conflict, no record",
       [](auto& s, auto& t) {
         WriteFile(s + "/c.md", "v2");
         WriteFile(t + "/c.md", "mine");
       },
       {{"c.md", {"conflict", std::string(kReasonNoRecord)}}}},
      {"orphans",
       [](auto&, auto& t) {
         WriteFile(t + "/gone.md", "old");
         WriteFile(t + "/edited.md", "mine now");
         // Four records without a source file: gone.md still matches its digest and is deleted,
         // edited.md differs and becomes a conflict, absent-too.md is already missing and yields
         // no operation, and ../outside.md leaves the target and is dropped.
         WriteManifest(t, {{"gone.md", Digest("old")},
                           {"edited.md", Digest("old")},
                           {"absent-too.md", Digest("x")},
                           {"../outside.md", Digest("x")}});
         // This file exists and matches its recorded digest, so only the check on its path keeps a
         // delete out of the plan.
         WriteFile(t + "/../outside.md", "x");
       },
       {{"gone.md", {"delete", std::string(kReasonOrphan), false}},
        {"edited.md", {"conflict", std::string(kReasonModifiedOrphan), false}}}},
      {"sensitive files",
       [](auto& s, auto&) {
         // The match is on the file name, at any depth and regardless of case for .env. The
         // template .env.example and the suffix form prod.env are ordinary files and get
         // installed.
         for (const char* n : {".env", ".ENV", ".env.local", "sub/.env.production", "secrets.json",
                               ".env.example", "prod.env"})
           WriteFile(s + "/" + n, "K=v");
       },
       {{".env", {"skip", std::string(kReasonSensitive), false}},
        {".ENV", {"skip", std::string(kReasonSensitive), false}},
        {".env.local", {"skip", std::string(kReasonSensitive), false}},
        {"sub/.env.production", {"skip", std::string(kReasonSensitive), false}},
        {"secrets.json", {"skip", std::string(kReasonSensitive), false}},
        {".env.example", {"install", ""}},
        {"prod.env", {"install", ""}}}},
      {"ignore patterns",
       [](auto& s, auto& t) {
         // Surrounding blanks and the carriage return are trimmed, and comments and empty lines
         // are passed over. A folder pattern or one with an inner slash is anchored at the root,
         // so deep/node_modules and sub/docs/guide.md are installed. A bare name or *.log matches
         // at any depth, but the file named log lacks the dot.
         WriteFile(t + "/.zolvaneignore",
                   "# comment\n\n  node_modules/  \r\n*.log\nREADME.md\ndocs/guide.md\n");
         for (const char* n : {"node_modules/x/y.js", "deep/node_modules/z.js",
                               "a/b/run.log", "log", "README.md", "sub/README.md", "docs/guide.md",
                               "sub/docs/guide.md", "guide.md"})
           WriteFile(s + "/" + n, "x");
       },
       {{"node_modules/x/y.js", {"skip", std::string(kReasonIgnored)}},
        {"deep/node_modules/z.js", {"install", ""}},
        {"a/b/run.log", {"skip", std::string(kReasonIgnored)}},
        {"log", {"install", ""}},
        {"README.md", {"skip", std::string(kReasonIgnored)}},
        {"sub/README.md", {"skip", std::string(kReasonIgnored)}},
        {"docs/guide.md", {"skip", std::string(kReasonIgnored)}},
        {"sub/docs/guide.md", {"install", ""}},
        {"guide.md", {"install", ""}}}},
      {"links",
       [](auto& s, auto& t) {
         WriteFile(t + "/.zolvaneignore", "ignored-link\n");
         WriteFile(s + "/real.md", "r");
         // A link is never followed into an install. The ignore rule is applied before the link
         // rule, so ignored-link reports the former as its reason.
         fs::create_symlink(s + "/real.md", s + "/link");
         fs::create_symlink(s + "/real.md", s + "/ignored-link");
       },
       {{"real.md", {"install", ""}},
        {"link", {"skip", std::string(kReasonSourceLink)}},
        {"ignored-link", {"skip", std::string(kReasonIgnored)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one temporary folder, so each starts from empty trees. outside.md needs its own
    // removal because the orphan case writes it beside dst_.
    fs::remove_all(tmp_.path() + "/parent");
    fs::remove_all(dst_);
    fs::remove(tmp_.Join("outside.md"));
    fs::create_directories(src_);
    fs::create_directories(dst_);
    c.setup(src_, dst_);
    auto plan = Run(dst_);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    std::map<std::string, Want> got;
    int64_t bytes = 0;
    for (const Operation& op : plan->Operations) {
      got[op.RelPath] = {op.Op, op.Reason, !op.SourcePath.empty()};
      // TargetPath is blank exactly for skips other than identical content; each other operation
      // must say where it acts.
      EXPECT_EQ(op.TargetPath.empty(), op.Op == "skip" && op.Reason != kReasonIdentical)
          << op.RelPath;
      if (op.Op == "install" || op.Op == "update") bytes += op.SizeBytes;
    }
    // The equal size together with the lookups below rules out extra paths as well as missing
    // ones.
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [rel, w] : c.want) {
      ASSERT_TRUE(got.count(rel)) << rel;
      EXPECT_EQ(got[rel].op, w.op) << rel;
      EXPECT_EQ(got[rel].reason, w.reason) << rel;
      EXPECT_EQ(got[rel].has_source, w.has_source) << rel;
    }
    // Only installs and updates copy data, so the sizes of skips, conflicts and deletes stay out
    // of the total.
    EXPECT_EQ(plan->TotalBytes, bytes);
    EXPECT_EQ(plan->Conflicts, plan->Summary.Conflict);
    EXPECT_TRUE(std::is_sorted(plan->Operations.begin(), plan->Operations.end(),
                               [](auto& a, auto& b) { return a.RelPath < b.RelPath; }));
    // The id can be recomputed from the operations alone, which ties it to the content of the
    // plan.
    EXPECT_EQ(plan->PlanID, ComputePlanID(plan->Operations));
  }
}

TEST_F(ReconcileTest, OntoItselfIsSymlinkNoop) {
  WriteFile(src_ + "/a.md", "a");
  WriteFile(src_ + "/dir/b.md", "b");
  WriteFile(src_ + "/.env", "K=v");
  auto plan = Run(src_);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->Operations.size(), 3u);
  // Operations are sorted by path, and the dot of .env sorts before letters. The sensitive rule is
  // applied even when source and target are the same folder.
  EXPECT_EQ(plan->Operations[0].Reason, kReasonSensitive);
  EXPECT_EQ(plan->Operations[1].Op, "symlink-noop");
  EXPECT_EQ(plan->Operations[2].Op, "symlink-noop");
  // symlink-noop has no counter of its own: one sensitive skip plus two no-ops make 3.
  EXPECT_EQ(plan->Summary.Skip, 3);
}

TEST_F(ReconcileTest, EmptySourceIdIsDigestOfNull) {
  auto plan = Run(dst_);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->Operations.empty());
  // A plan without operations is hashed as the JSON text null, not as an empty array.
  EXPECT_EQ(plan->PlanID, Digest("null"));
  EXPECT_EQ(plan->Summary, ReconcileSummary{});
}

TEST_F(ReconcileTest, OperationAndDepthCaps) {
  // The loop runs to the cap inclusive and so writes one file too many. The plan is then cut to
  // the cap and still succeeds.
  for (size_t i = 0; i <= kPlanOperationCap; ++i)
    ::close(::creat((src_ + "/f" + std::to_string(i)).c_str(), 0644));
  std::string deep = src_;
  // This adds kPlanDepthCap + 1 folders, whose relative path holds kPlanDepthCap separators. Files
  // directly in the last one are still planned, those one folder further down are not.
  for (int i = 0; i <= kPlanDepthCap; ++i) deep += "/d";
  WriteFile(deep + "/kept.md", "at 32 separators");
  WriteFile(deep + "/d/lost.md", "below a folder with 33");
  auto plan = Run(dst_);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Operations.size(), kPlanOperationCap);

  // The flood of files above would hide the effect of the depth cap, so the source is emptied and
  // only the deep tree is rebuilt.
  fs::remove_all(src_);
  fs::create_directories(src_);
  WriteFile(deep + "/kept.md", "at 32 separators");
  WriteFile(deep + "/d/lost.md", "below a folder with 33");
  plan = Run(dst_);
  ASSERT_TRUE(plan.ok());
  ASSERT_EQ(plan->Operations.size(), 1u);
  EXPECT_EQ(fs::path(plan->Operations[0].RelPath).filename(), "kept.md");
}

TEST_F(ReconcileTest, CandidateAndSourceErrors) {
  ReconcileRequest req;
  req.CandidateID = "nope";
  auto missing = ReconcilePlan(ctx::Context::Background(), Disc(src_), req);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "migrate: candidate \"nope\" not found in discovery");

  Discovery gone = Disc(tmp_.Join("parent/none"));
  req.CandidateID = "src";
  auto g = ReconcilePlan(ctx::Context::Background(), gone, req);
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(errors::Is(g.error(), ErrCandidateGone()));

  fs::create_directories(tmp_.Join("away"));
  // away is inside the default project folder but outside parent, and a link to it is refused. The
  // link made below leads to src, which is inside parent, and is accepted.
  fs::create_directory_symlink(tmp_.Join("away"), tmp_.Join("parent/linked"));
  auto out = ReconcilePlan(ctx::Context::Background(), Disc(tmp_.Join("parent/linked")), req);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(errors::Is(out.error(), ErrPathTraversal()));
  EXPECT_EQ(out.error().Message().rfind("migrate: source path: ", 0), 0u);

  fs::create_directory_symlink(src_, tmp_.Join("parent/inside"));
  WriteFile(src_ + "/x.md", "x");
  auto in = ReconcilePlan(ctx::Context::Background(), Disc(tmp_.Join("parent/inside")), req);
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(in->Operations.size(), 1u);
  // Operations carry the resolved folder, not the link through which the candidate was named.
  EXPECT_EQ(in->Operations[0].SourcePath, fs::canonical(src_).string() + "/x.md");
}

TEST_F(ReconcileTest, UnparsableManifestFallsBack) {
  WriteFile(src_ + "/u.md", "v2");
  WriteFile(dst_ + "/u.md", "v1");
  WriteFile(dst_ + "/.zolvane/ownership.json", "{not json");
  // The second manifest location is read once the first fails to parse. It records v1, which is
  // what the target holds, so u.md is an update; without any record it would be a conflict.
  WriteFile(dst_ + "/ownership.json",
            "{\"files\": [{\"relPath\": \"u.md\", \"sha256\": \"" + Digest("v1") + "\"}]}");
  auto plan = Run(dst_);
  ASSERT_TRUE(plan.ok());
  bool found = false;
  for (const Operation& op : plan->Operations)
    if (op.RelPath == "u.md") found = op.Op == "update";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zv::migrate
