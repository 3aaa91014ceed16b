/*
 * Runs the archive, guard, rebuild and restore steps of a legacy migration against a real tree in
 * a temporary folder, then checks both the returned errors and what is left on disk. A test first
 * shapes the live tree, then takes a snapshot of it with Op, then passes the operation to Replan
 * so that the plan and its ID match it. That order matters, because Op stores the digest and
 * filesystem identity that later calls compare with the live artifact. The copy, the links
 * recorded beside it and the manifest in the archive root are checked separately, since each can
 * be damaged on its own.
 */
#include "state/migrate/legacyarchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/json/json.h"
#include "platform/digest/sha256.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"
#include "support/testenv.h"

namespace zv::migrate {
namespace {

namespace fs = std::filesystem;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Tests compare this number before and after a call to tell a reused copy from a new one. It uses
// lstat, so a link reports its own inode, and 0 means the lookup failed, so compare paths that are
// known to exist.
uint64_t Inode(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Sorted because directory iteration has no fixed order. Entries whose names start with a dot are
// included, so hidden leftovers show up too.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Holds one live skill folder and an empty plan. Operations are built per test, because their
// digests depend on the tree at that moment.
class LegacyArchiveTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The temporary path may itself run through a link. Resolving it first keeps the fixture's own
    // location from causing the path refusals that the tests look for.
    base_ = fs::canonical(tmp_.path()).string();
    skills_ = base_ + "/codex/skills";
    dir_ = skills_ + "/qm-plan";
    WriteFile(dir_ + "/SKILL.md", "---\nname: qm:plan\n---\n");
    WriteFile(dir_ + "/sub/x", "x");
    // Seen from sub, "../x" means qm-plan/x, which stays inside the folder but does not exist. The
    // fixture therefore has a link that is allowed and dangling at once.
    fs::create_symlink("../x", dir_ + "/sub/l");
    plan_.ArchiveRoot = base_ + "/home/archives/legacy-kit-migration/20270103T000000Z";
  }
  // Takes the planning snapshot of an artifact. The path must already exist and be hashable, since
  // value() is called on the digest result, and edits made after this call count as changes since
  // planning.
  LegacyOperation Op(const std::string& path, const std::string& kind = "native-skill") {
    LegacyOperation op;
    op.Op = "archive";
    op.FindingID = "codex:global:torvik";
    op.Runtime = "codex";
    op.Scope = "global";
    op.Root = skills_;
    op.TrustedRoot = skills_;
    op.Family = "torvik";
    op.ArtifactKind = kind;
    op.ArtifactPath = path;
    // The name is the first 12 hex digits of the path's SHA-256, a dash and the file name, so
    // qm-plan becomes twelve digits followed by "-qm-plan". Two artifacts with the same file name
    // but different paths thus get different archive names.
    op.ArchivePath = plan_.ArchiveRoot + "/codex/global/torvik/" +
                     digest::Sha256Hex(path).substr(0, 12) + "-" + fs::path(path).filename().string();
    op.MutationState = "modified";
    op.PreimageSHA256 = HashLegacyArtifactDigest(path).value().SHA256;
    op.FilesystemIdentity = CaptureLegacyFilesystemIdentity("codex", "global", skills_, path, skills_);
    return op;
  }
  // The ID is computed from the operations, so finish editing an operation before passing it in. A
  // later change to the caller's copy reaches neither the plan nor its ID.
  void Replan(std::vector<LegacyOperation> ops) {
    plan_.Operations = std::move(ops);
    plan_.PlanID = ComputeLegacyPlanID(plan_.Operations).value();
  }
  std::string Manifest() const { return plan_.ArchiveRoot + "/manifest.json"; }
  std::string ArchiveParent(const LegacyOperation& op) const {
    return fs::path(op.ArchivePath).parent_path().string();
  }

  TempDir tmp_;
  std::string base_, skills_, dir_;
  LegacyPlan plan_;
};

TEST_F(LegacyArchiveTest, FolderIsCopiedWithoutItsLinksAndRecorded) {
  const LegacyOperation op = Op(dir_);
  Replan({op});
  auto e = ArchiveLegacyArtifact(plan_, op);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The stored copy has no link in it, yet the entry's digest equals that of the live folder,
  // which does.
  EXPECT_EQ(e->SHA256, op.PreimageSHA256);
  EXPECT_EQ(e->SourcePath, dir_);
  EXPECT_EQ(e->RestorePath, dir_);
  EXPECT_EQ(ReadFile(op.ArchivePath + "/SKILL.md"), ReadFile(dir_ + "/SKILL.md"));
  // symlink_status looks at the link itself. A plain exists() would follow the dangling link and
  // return false even if the link had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(op.ArchivePath + "/sub/l")));
  auto links = ReadLegacyArchiveLinks(op.ArchivePath);
  ASSERT_TRUE(links.ok()) << links.error().Message();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Rel, "sub/l");
  EXPECT_EQ((*links)[0].Target, "../x");
  // Only the type letter is compared, which leaves the link's permission letters open.
  EXPECT_EQ((*links)[0].Mode.substr(0, 1), "L");
  // The stored copy hashes as the live folder does; nothing staged is left.
  EXPECT_EQ(HashLegacyStoredArchive(op.ArchivePath).value().SHA256,
            HashLegacyArtifactDigest(dir_).value().SHA256);
  for (const auto& n : Names(ArchiveParent(op))) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  auto m = json::Decode(ReadFile(Manifest()));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->GetString("planId"), plan_.PlanID);
  ASSERT_EQ(m->Get("entries")->as_array().size(), 1u);

  // Again: the recorded, verified copy is returned and nothing is copied.
  const uint64_t copy = Inode(op.ArchivePath + "/SKILL.md");
  auto again = ArchiveLegacyArtifact(plan_, op);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Compares the whole entry, so a repeat call may not return one that differs in any compared
  // field.
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(Inode(op.ArchivePath + "/SKILL.md"), copy);
}

// The guard treats the two kinds of artifact differently: a changed live file of kind "settings"
// passes, a changed live folder does not, and a changed archive fails even for the settings file.
TEST_F(LegacyArchiveTest, FileArchiveAndItsGuard) {
  const std::string settings = base_ + "/codex/skills/settings.json";
  WriteFile(settings, "{\"a\": 1}\n");
  LegacyOperation file_op = Op(settings, "settings");
  LegacyOperation dir_op = Op(dir_);
  Replan({file_op, dir_op});
  ASSERT_TRUE(ArchiveLegacyArtifact(plan_, file_op).ok());
  ASSERT_TRUE(ArchiveLegacyArtifact(plan_, dir_op).ok());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the guard
  // accepted the operation.
  EXPECT_FALSE(RequireLegacyArchivePresent(plan_, file_op));
  EXPECT_FALSE(RequireLegacyArchivePresent(plan_, dir_op));

  // A live configuration file may have changed: its swap checks it.
  WriteFile(settings, "{\"a\": 2}\n");
  EXPECT_FALSE(RequireLegacyArchivePresent(plan_, file_op));
  // A live folder may not.
  WriteFile(dir_ + "/SKILL.md", "edited");
  Error live = RequireLegacyArchivePresent(plan_, dir_op);
  ASSERT_TRUE(live);
  EXPECT_TRUE(errors::Is(live, ErrPlanStale()));
  EXPECT_NE(live.Message().find("preimage changed for " + dir_), std::string::npos);
  // Nor may the archive.
  WriteFile(file_op.ArchivePath, "tampered");
  // The live settings file differs from the plan as well, but that was accepted above. The word
  // "archived" in the message ties this refusal to the stored copy.
  Error arch = RequireLegacyArchivePresent(plan_, file_op);
  ASSERT_TRUE(arch);
  EXPECT_TRUE(errors::Is(arch, ErrPlanStale()));
  EXPECT_NE(arch.Message().find("archived preimage changed for " + settings), std::string::npos);
  // An operation with no digest is never accepted.
  LegacyOperation blank = dir_op;
  blank.PreimageSHA256.clear();
  // The live folder is still edited at this point, yet the error speaks of manifest evidence, so
  // the missing digest is reported ahead of the live mismatch.
  Error b = RequireLegacyArchivePresent(plan_, blank);
  ASSERT_TRUE(b);
  EXPECT_NE(b.Message().find("archive manifest evidence changed"), std::string::npos);
}

// A manifest that is missing, unreadable or from another plan is written again from the plan and
// the copies on disk. One that parses and carries the right plan ID is believed, even when an
// entry is absent.
TEST_F(LegacyArchiveTest, ManifestIsRebuiltAfterACrash) {
  const LegacyOperation op = Op(dir_);
  Replan({op});
  ASSERT_TRUE(ArchiveLegacyArtifact(plan_, op).ok());
  // The process died after the move and before the manifest write.
  fs::remove(Manifest());
  const uint64_t copy = Inode(op.ArchivePath + "/SKILL.md");
  auto e = ArchiveLegacyArtifact(plan_, op);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The same inode shows that the copy already in place was adopted and not replaced by a fresh
  // one.
  EXPECT_EQ(Inode(op.ArchivePath + "/SKILL.md"), copy);
  ASSERT_TRUE(fs::exists(Manifest()));
  // A manifest of another plan, or one that does not parse, is rebuilt too.
  for (const char* text : {"{\"schemaVersion\": 1, \"planId\": \"other\", \"entries\": []}", "{"}) {
    SCOPED_TRACE(text);
    WriteFile(Manifest(), text);
    // The guard is not read-only: this call succeeds and also replaces the bad manifest, as the
    // next check shows.
    EXPECT_FALSE(RequireLegacyArchivePresent(plan_, op));
    EXPECT_EQ(json::Decode(ReadFile(Manifest())).value().GetString("planId"), plan_.PlanID);
  }
  // An intact manifest that lacks the entry while the archive exists.
  WriteFile(Manifest(), "{\"schemaVersion\": 1, \"planId\": \"" + plan_.PlanID +
                            "\", \"entries\": []}");
  // The plan ID matches this time, so there is no rebuild. An archive on disk without its entry
  // counts as a stale plan.
  Error err = RequireLegacyArchivePresent(plan_, op);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPlanStale()));
  EXPECT_NE(err.Message().find("archive has no manifest entry for"), std::string::npos);
}

TEST_F(LegacyArchiveTest, UnsafeLinksAndChangedArtifactsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool traversal;
  };
  // The second link sits in sub, so "../../x" leads to skills/x, one level above the artifact. The
  // fixture's "../x" from the same folder stays inside.
  const Case cases[] = {
      {"absolute target", [](const std::string& d) { fs::create_symlink("/etc/passwd", d + "/abs"); },
       true},
      {"escaping target", [](const std::string& d) { fs::create_symlink("../../x", d + "/sub/up"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left in the archive root, so that the checks for absent files
    // concern this case alone.
    fs::remove_all(base_ + "/home");
    // Must come before the link is planted, because Op needs a digest and the folder cannot be
    // hashed afterwards.
    LegacyOperation op = Op(dir_);
    c.plant(dir_);
    op.PreimageSHA256 = std::string(64, '0');  // the link makes the folder unhashable anyway
    Replan({op});
    auto e = ArchiveLegacyArtifact(plan_, op);
    ASSERT_FALSE(e.ok());
    // Either refusal will do here, since the link may be caught as a traversal or as a mismatch
    // with the plan. The direct copy below pins down the traversal error.
    EXPECT_EQ(IsPathTraversal(e.error()) || errors::Is(e.error(), ErrPlanStale()), true)
        << e.error().Message();
    EXPECT_FALSE(fs::exists(op.ArchivePath));
    // Calls the copier without a plan, so its own link check has to refuse the tree.
    auto copy = CopyLegacyArchiveTree(dir_, op.ArchivePath, {}, false);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(IsPathTraversal(copy.error()), c.traversal) << copy.error().Message();
    EXPECT_FALSE(fs::exists(op.ArchivePath));
    // Names throws if the directory is missing, so this also relies on the refused calls having
    // created the parent.
    for (const auto& n : Names(ArchiveParent(op))) EXPECT_EQ(n.find(".tmp-"), std::string::npos);
    // Removes the planted link but keeps the fixture's "l", so that the next Op can hash the
    // folder again.
    for (const auto& e2 : fs::recursive_directory_iterator(dir_))
      if (fs::is_symlink(e2.symlink_status()) && e2.path().filename() != "l") fs::remove(e2.path());
  }
  // Changed since planning: the live digest no longer matches.
  LegacyOperation op = Op(dir_);
  Replan({op});
  WriteFile(dir_ + "/sub/x", "changed");
  auto e = ArchiveLegacyArtifact(plan_, op);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(errors::Is(e.error(), ErrPlanStale()));
  EXPECT_FALSE(fs::exists(op.ArchivePath));
  // The folder swapped for another inode: the identity no longer holds.
  WriteFile(dir_ + "/sub/x", "x");
  // The original is moved aside, not deleted, which keeps its inode in use, so the new folder
  // cannot be given the same number.
  fs::rename(dir_, dir_ + ".old");
  fs::create_directories(dir_);
  // Copying links as links gives the new folder the same contents, which leaves identity as the
  // difference under test. Without that option the copy would try to follow the dangling link and
  // fail.
  fs::copy(dir_ + ".old", dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto swapped = ArchiveLegacyArtifact(plan_, op);
  ASSERT_FALSE(swapped.ok());
  EXPECT_TRUE(errors::Is(swapped.error(), ErrPlanStale()));
  EXPECT_NE(swapped.error().Message().find("filesystem identity for"), std::string::npos);
}

// Link records are read back from a file on disk, so each is checked for a clean relative name and
// for a target that stays inside the artifact.
TEST_F(LegacyArchiveTest, SidecarRecordsAreValidated) {
  struct Case {
    LegacyArchiveLink link;
    const char* want;
  };
  // An empty target gets the same message as an absolute one. In the last row, "../../x" taken
  // from sub gives "../x", which leaves the artifact.
  const Case cases[] = {
      {{"a//b", "x", "L", false}, "is unsafe"},
      {{"./a", "x", "L", false}, "is unsafe"},
      {{"../a", "x", "L", false}, "is unsafe"},
      {{".", "x", "L", false}, "is unsafe"},
      {{"..", "x", "L", false}, "is unsafe"},
      {{"/a", "x", "L", false}, "is unsafe"},
      {{"", "x", "L", false}, "is unsafe"},
      {{"a", "/x", "L", false}, "uses an absolute target"},
      {{"a", "", "L", false}, "uses an absolute target"},
      {{"sub/l", "../../x", "L", false}, "escapes its artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.Rel + " -> " + c.link.Target);
    Error err = ValidateLegacyArchiveLinkRecord(c.link);
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsPathTraversal(err));
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
  EXPECT_FALSE(ValidateLegacyArchiveLinkRecord({"sub/l", "../x", "L", false}));

  const std::string archive = base_ + "/a/copy";
  fs::create_directories(archive);
  // In turn: an unsupported version, a document that is not an object, a missing version, and two
  // records for the same name.
  for (const char* text :
       {"{\"version\": 2, \"links\": []}", "[]", "{\"links\": []}",
        "{\"version\": 1, \"links\": [{\"rel\": \"a\", \"target\": \"x\"}, {\"rel\": \"a\", "
        "\"target\": \"y\"}]}"}) {
    SCOPED_TRACE(text);
    WriteFile(LegacyArchiveLinksPath(archive), text);
    auto r = ReadLegacyArchiveLinks(archive);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrPlanStale()));
    // Hashing a stored copy needs its link records, so a bad record file makes the digest fail and
    // not merely omit the links.
    EXPECT_FALSE(HashLegacyStoredArchive(archive).ok());
  }
  // The record file is a hidden sibling of the copy, so it never mixes with the archived contents.
  EXPECT_EQ(LegacyArchiveLinksPath("/x/y/copy"), "/x/y/.copy.links.json");
}

TEST_F(LegacyArchiveTest, NodeLimitIsExact) {
  const std::string big = skills_ + "/big";
  fs::create_directories(big);
  // The root and 19999 files: exactly the limit.
  for (int i = 1; i < kLegacyArchiveNodeLimit; ++i) WriteFile(big + "/f" + std::to_string(i), "");
  const std::string dest = base_ + "/a/big";
  auto ok = CopyLegacyArchiveTree(big, dest, {}, false);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  WriteFile(big + "/one-more", "");
  auto over = CopyLegacyArchiveTree(big, base_ + "/a/big2", {}, false);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "legacy archive: source exceeds the node limit");
  // The refused copy leaves no partial tree. The accepted one has no links and so no record file
  // beside it, or ".big.links.json" would be listed.
  EXPECT_EQ(Names(base_ + "/a"), std::vector<std::string>{"big"});
  auto digest = HashLegacyArtifactDigest(big);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().Message(), "legacy archive exceeds the node limit");
}

// Restoring joins the stored copy and its link records again, so the result has the digest taken
// at planning time.
TEST_F(LegacyArchiveTest, RestoreRecreatesTheLinks) {
  const LegacyOperation op = Op(dir_);
  Replan({op});
  ASSERT_TRUE(ArchiveLegacyArtifact(plan_, op).ok());
  const std::string back = base_ + "/restored/qm-plan";
  auto d = RestoreLegacyArchiveCopy(op.ArchivePath, back);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->SHA256, op.PreimageSHA256);
  EXPECT_EQ(fs::read_symlink(back + "/sub/l").string(), "../x");
  // Restoring onto something occupied refuses and leaves it.
  auto again = RestoreLegacyArchiveCopy(op.ArchivePath, back);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrPlanStale()));
}

TEST(LegacyModeText, TypeLettersThenPermissions) {
  fsutil::FileInfo i;
  i.mode = S_IFDIR | 0755;
  EXPECT_EQ(LegacyModeText(i), "drwxr-xr-x");
  i.mode = S_IFREG | 0640;
  EXPECT_EQ(LegacyModeText(i), "-rw-r-----");
  i.mode = S_IFLNK | 0777;
  EXPECT_EQ(LegacyModeText(i), "Lrwxrwxrwx");
  // The setuid letter takes the place of the leading dash, and the owner's letters stay "rwx".
  // This differs from ls, which would show "rws".
  i.mode = S_IFREG | S_ISUID | 0755;
  EXPECT_EQ(LegacyModeText(i), "urwxr-xr-x");
}

}  // namespace
}  // namespace zv::migrate
