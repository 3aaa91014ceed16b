/*
 * Drives a write policy over temporary homes and checks what it leaves on disk, in its own records
 * and in its notices. A policy is usually built after the files, ownership records and request
 * flags are set up; MkdirParent then prepares a folder, and Write or WriteStructured returns a
 * result or an error. Successful writes feed the pending hashes, the written paths and the index
 * hashes, while captured changes let Rollback undo an uncommitted run. Hook runtime files add
 * earlier stages, in which adoption or supersession is planned and, where needed, a snapshot is
 * taken before the write.
 */
#include "adapters/claude_code/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/claude_code/declaration.h"
#include "adapters/claude_code/runtimemarker.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/shipped.h"
#include "adapters/hookrefs/plan.h"
#include "platform/fsutil/atomic.h"
#include "support/claude_home_fixture.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::PolicyHome;
using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat, so a symlink reports its own bits and not those of its target. A path that cannot be
// examined gives 0, which fails a comparison with any real mode such as 0600. The mask drops the
// file type bits.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

using zv::testing::PathExists;

// Another kit's hash for a path does not block the write while nothing stands there. The sibling's
// record is for "theirs", yet the pending hash must be that of "new\n", the bytes this write put
// down.
TEST(NativeWritePolicy, NewFileIsWrittenAndRecordedEvenWhenASiblingRecordsThePath) {
  PolicyHome h;
  std::string dest = h.R("skills/a/SKILL.md");
  WriteFile(h.product() + "/adapters/claude-code/other/.zolvane/install-manifest.json",
            "{\"version\":1,\"kit\":\"other\",\"files\":[]}");
  // The destination is quoted as a JSON key, so the record matches the absolute path that Write is
  // given, not the relative name.
  WriteFile(h.product() + "/adapters/claude-code/other/.zolvane/native-skill-hashes.json",
            "{" + json::Quote(dest) + ":\"" + framework::HashBytes("theirs") + "\"}");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call returning one
  // means the call succeeded. The folder has to exist before Write creates a file in it.
  ASSERT_FALSE(p->MkdirParent(dest));
  auto w = p->Write(dest, "skills/a/SKILL.md", "new\n", 0600);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_TRUE(w->wrote);
  EXPECT_TRUE(w->accepted);
  EXPECT_EQ(ReadFile(dest), "new\n");
  EXPECT_EQ(Mode(dest), 0600u);
  EXPECT_EQ(Mode(h.R("skills/a")), 0750u);
  EXPECT_EQ(p->pendingHashes[dest], framework::HashBytes("new\n"));
  EXPECT_EQ(p->writtenPaths, std::vector<std::string>{dest});
}

// The outcomes of one write over an existing file, by what the records say.
TEST(NativeWritePolicy, ExistingFileOutcomes) {
  // One row gives the disk content, the recorded content and the expected outcome. The records
  // store hashes, so the two optional strings are hashed during setup, and an empty optional means
  // that no record is made at all.
  struct Case {
    const char* name;
    std::string on_disk;
    std::optional<std::string> own_record;      // content this kit recorded
    std::optional<std::string> sibling_record;  // content another kit recorded
    // Sets both Force and DestructiveForceAuthorized on the request.
    bool force = false;
    // These can differ: with "kit v2\n" on disk and "kit v1\n" recorded, the file already holds
    // the wanted bytes, so it is accepted without being written.
    bool wrote, accepted;
    std::string notice;         // returned preservation notice
    std::string policy_notice;  // added to the report's notices
    // Tells whether preservedPaths has an entry. A file deferred to a sibling stays untouched too,
    // but is not counted here.
    bool preserved;
    // Tells whether this kit claims a hash for the path. When a sibling owns identical bytes the
    // write is accepted, yet no hash is claimed, so ownership stays with the sibling.
    bool pending;
  };
  const std::string rel = "skills/a/SKILL.md";
  const std::string kit = "kit v2\n";
  // Ownership is judged by comparing disk content with recorded content, with CRLF tolerated: "kit
  // v1\r\n" still matches a record of "kit v1\n", while "my edit\n" does not and is kept. Matching
  // the kit's new bytes is not enough without a record, so the unrecorded equal file is preserved
  // as well.
  const Case cases[] = {
      {"owned file rewritten", "kit v1\n", "kit v1\n", {}, false, true, true, "", "", false, true},
      {"owned file equal to the new bytes still rewritten",
       kit,
       kit,
       {},
       false,
       true,
       true,
       "",
       "",
       false,
       true},
      {"owned file checked out with CRLF is rewritten",
       "kit v1\r\n",
       "kit v1\n",
       {},
       false,
       true,
       true,
       "",
       "",
       false,
       true},
      {"user-changed file kept",
       "my edit\n",
       "kit v1\n",
       {},
       false,
       false,
       false,
       "claude-code emitter: preserving modified owned native file \"skills/a/SKILL.md\"",
       "",
       true,
       false},
      {"user changed it to the new bytes: settled",
       kit,
       "kit v1\n",
       {},
       false,
       false,
       true,
       "",
       "",
       false,
       true},
      {"unrecorded file kept",
       "mine\n",
       {},
       {},
       false,
       false,
       false,
       "claude-code emitter: preserving untracked native file \"skills/a/SKILL.md\"",
       "",
       true,
       false},
      {"unrecorded file equal to the kit's bytes still kept",
       kit,
       {},
       {},
       false,
       false,
       false,
       "claude-code emitter: preserving untracked native file \"skills/a/SKILL.md\"",
       "",
       true,
       false},
      {"unrecorded file rewritten under destructive force",
       "mine\n",
       {},
       {},
       true,
       true,
       true,
       "",
       "",
       false,
       true},
      {"another kit's file deferred",
       "theirs\n",
       {},
       "theirs\n",
       false,
       false,
       false,
       "",
       "claude-code emitter: deferring to sibling-owned native file \"skills/a/SKILL.md\" (kit "
       "\"other\"); this kit's own version of it is not installed; it updates when the owning "
       "kit refreshes",
       false,
       false},
      {"another kit's file with the kit's bytes settled",
       kit,
       {},
       kit,
       false,
       false,
       true,
       "",
       "",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row keeps records, notices and captured changes from leaking into the
    // next one.
    PolicyHome h;
    std::string dest = h.R(rel);
    WriteFile(dest, c.on_disk);
    if (c.own_record) h.Own(dest, *c.own_record);
    if (c.sibling_record) {
      std::string sib = h.product() + "/adapters/claude-code/other";
      // The sibling folder gets a manifest naming its kit as well as a path index. The deferral
      // notice names that kit, \"other\", so the reader can tell who owns the file.
      WriteFile(sib + "/.zolvane/install-manifest.json",
                "{\"version\":1,\"kit\":\"other\",\"files\":[]}");
      ASSERT_FALSE(framework::WriteNativePathIndex(
          sib, {dest}, false, {{dest, framework::HashBytes(*c.sibling_record)}}));
    }
    h.req.Force = c.force;
    h.req.DestructiveForceAuthorized = c.force;
    // Built only after the file, the records and the force flags are in place, so the policy sees
    // the whole setup of the row.
    auto p = h.Policy();
    ASSERT_TRUE(p);
    auto w = p->Write(dest, rel, kit, 0600);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(w->wrote, c.wrote);
    EXPECT_EQ(w->accepted, c.accepted);
    EXPECT_EQ(w->notice, c.notice);
    // An unwritten file must still hold its original bytes. In the settled rows both sides of the
    // choice are the same text, so the wrote flag checked above is what tells the cases apart.
    EXPECT_EQ(ReadFile(dest), c.wrote ? kit : c.on_disk);
    EXPECT_EQ(!p->preservedPaths.empty(), c.preserved);
    EXPECT_EQ(p->pendingHashes.count(dest) > 0, c.pending);
    // A preservation notice comes back in the write's result, whereas a deferral is added to the
    // policy's own list. Checking both places catches a notice that is sent to the wrong one or to
    // both.
    if (c.policy_notice.empty()) {
      EXPECT_TRUE(p->notices.empty());
    } else {
      EXPECT_EQ(p->notices, std::vector<std::string>{c.policy_notice});
    }
    // Preserved and deferred files are never captured, so a rollback cannot touch them.
    if (!c.accepted) {
      EXPECT_TRUE(p->mutations.empty());
    }
  }
}

// Covers a link at the final name, a directory at the final name, and paths that leave the root
// through ".." or through a linked folder. Each refusal must also leave the link targets and the
// list of captured changes untouched.
TEST(NativeWritePolicy, RefusesLinksDirectoriesAndDestinationsOutsideTheRoots) {
  PolicyHome h;
  TempDir outside;
  WriteFile(outside.Join("target.md"), "outside");
  ASSERT_EQ(::symlink(outside.Join("target.md").c_str(), h.R("link.md").c_str()), 0);
  ::mkdir(h.R("dir.md").c_str(), 0750);
  // With the folder itself a link, "skills/evil.md" looks as if it lies inside the root but would
  // land in the outside directory as "evil.md".
  ASSERT_EQ(::symlink(outside.path().c_str(), h.R("skills").c_str()), 0);
  auto p = h.Policy();
  ASSERT_TRUE(p);

  // The parent folder is sound here and only the last component is a link, so the refusal has its
  // own message instead of the outside-root error expected further down.
  auto link = p->Write(h.R("link.md"), "link.md", "x", 0600);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().Message(),
            "refusing native write through symlink \"" + h.R("link.md") + "\"");
  auto dir = p->Write(h.R("dir.md"), "dir.md", "x", 0600);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(),
            "refusing native write over directory \"" + h.R("dir.md") + "\"");

  // A kit-supplied name that climbs out, or a folder that is a link out of
  // the root, is refused before anything is written.
  for (const std::string& dest :
       {h.R("../escaped.md"), h.R("skills/evil.md"), outside.Join("x.md")}) {
    SCOPED_TRACE(dest);
    auto w = p->Write(dest, "x", "x", 0600);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(errors::Is(w.error(), ErrDestinationOutsideRoot())) << w.error().Message();
    // MkdirParent has to refuse by itself, since it could otherwise create folders outside the
    // root before Write gets a chance to object.
    EXPECT_TRUE(errors::Is(p->MkdirParent(dest), ErrDestinationOutsideRoot()));
  }
  EXPECT_FALSE(PathExists(h.home() + "/escaped.md"));
  EXPECT_FALSE(PathExists(outside.Join("evil.md")));
  // The "sub" folder does not exist yet, so creating it by following the "skills" link would make
  // a directory in the outside folder.
  EXPECT_TRUE(errors::Is(p->MkdirParent(h.R("skills/sub/x.md")), ErrDestinationOutsideRoot()));
  EXPECT_FALSE(PathExists(outside.Join("sub")));
  EXPECT_EQ(ReadFile(outside.Join("target.md")), "outside");
  // An entry here would make Rollback act on a path the policy had refused, so the refusals must
  // come before any capture.
  EXPECT_TRUE(p->mutations.empty());
}

// A folder found sound for one file is looked at again for the next: a link
// swapped in for it, or for a folder above it, after the first write is
// refused, and nothing reaches the link's target.
TEST(NativeWritePolicy, LinkPlantedAfterAnEarlierWriteInTheSameFolderIsRefused) {
  struct Case {
    const char* name;
    const char* swapped;  // the folder replaced by a link, below the root
  };
  for (const Case& c : {Case{"the folder itself", "skills/a/refs"},
                        Case{"a folder above it", "skills/a"}}) {
    SCOPED_TRACE(c.name);
    PolicyHome h;
    TempDir outside;
    ::mkdir(outside.Join("refs").c_str(), 0750);
    auto p = h.Policy();
    ASSERT_TRUE(p);
    const std::string first = h.R("skills/a/refs/one.md");
    ASSERT_FALSE(p->MkdirParent(first));
    ASSERT_TRUE(p->Write(first, "skills/a/refs/one.md", "one\n", 0644).ok());

    const std::string swapped = h.R(c.swapped);
    // Renaming frees the name for the link and keeps the real folder and its first file intact
    // under ".moved".
    ASSERT_EQ(::rename(swapped.c_str(), (swapped + ".moved").c_str()), 0);
    // Both rows lead to the same place. Replacing "skills/a" with a link to the outside directory
    // makes "skills/a/refs" resolve to its "refs" folder, and replacing "refs" links there
    // directly, so either way a followed link would produce "refs/two.md".
    const std::string target =
        std::string(c.swapped) == "skills/a" ? outside.path() : outside.Join("refs");
    ASSERT_EQ(::symlink(target.c_str(), swapped.c_str()), 0);

    const std::string second = h.R("skills/a/refs/two.md");
    EXPECT_TRUE(errors::Is(p->MkdirParent(second), ErrDestinationOutsideRoot()));
    // Called even though MkdirParent has just refused, to show that Write does not depend on its
    // caller stopping at that error.
    auto w = p->Write(second, "skills/a/refs/two.md", "two\n", 0644);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(errors::Is(w.error(), ErrDestinationOutsideRoot())) << w.error().Message();
    EXPECT_FALSE(PathExists(outside.Join("refs/two.md")));
    // The earlier write stays listed, and the refused one adds nothing.
    EXPECT_EQ(p->writtenPaths, std::vector<std::string>{first});
  }
}

// Every MkdirParent looks at the folder again, even right after another
// one checked it: only the write that follows a MkdirParent takes its look.
TEST(NativeWritePolicy, ALinkSwappedInBetweenTwoMkdirParentsIsRefused) {
  PolicyHome h;
  TempDir outside;
  ::mkdir(outside.Join("refs").c_str(), 0750);
  auto p = h.Policy();
  ASSERT_TRUE(p);
  const std::string first = h.R("skills/a/refs/one.md");
  ASSERT_FALSE(p->MkdirParent(first));

  const std::string folder = h.R("skills/a/refs");
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("refs").c_str(), folder.c_str()), 0);

  const std::string second = h.R("skills/a/refs/two.md");
  EXPECT_TRUE(errors::Is(p->MkdirParent(second), ErrDestinationOutsideRoot()));
  // The path "first" passed its own MkdirParent before the swap, yet its write must fail as well:
  // that earlier approval may not outlive the refused look at the same folder.
  for (const std::string& dest : {second, first}) {
    auto w = p->Write(dest, dest.substr(h.R("").size()), "x\n", 0644);
    ASSERT_FALSE(w.ok()) << dest;
    EXPECT_TRUE(errors::Is(w.error(), ErrDestinationOutsideRoot())) << w.error().Message();
  }
  EXPECT_FALSE(PathExists(outside.Join("refs/one.md")));
  EXPECT_FALSE(PathExists(outside.Join("refs/two.md")));
  EXPECT_TRUE(p->writtenPaths.empty());
}

// With a declaration set, a write into the runtime root that it does not
// name is refused before anything reaches the disk; the declared files,
// settings.json and the kit's lifecycle folder are written as before.
TEST(NativeWritePolicy, AWriteTheDeclarationDoesNotNameIsRefusedBeforeTheDisk) {
  PolicyHome h;
  auto p = h.Policy();
  ASSERT_TRUE(p);
  NativeDeclaration declared;
  // The declaration governs paths below this root. The lifecycle row in the table is not in
  // Writable and is still written.
  declared.RuntimeRoot = h.runtime;
  declared.Writable = {h.R("skills/a/SKILL.md"), h.R("settings.json")};
  // The policy holds a pointer, not a copy, so the declaration must stay alive while the policy is
  // writing.
  p->declared = &declared;
  struct Case {
    std::string path;
    // Selects WriteStructured instead of MkdirParent followed by Write, so that both entry points
    // are held to the same declaration.
    bool structured;
    bool refused;
  };
  const std::vector<Case> cases = {
      {h.R("skills/a/SKILL.md"), false, false},
      {h.R("skills/a/extra.md"), false, true},
      {h.R("settings.json"), true, false},
      {h.R("other.json"), true, true},
      {h.lifecycle + "/.zolvane/notes.json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err;
    if (c.structured) {
      err = p->WriteStructured(c.path, "{}\n", 0600);
    } else {
      err = p->MkdirParent(c.path);
      // Write is skipped if MkdirParent failed, which keeps the first error. The constant "rel" is
      // passed for each path, so the differing outcomes can only come from the destination.
      if (!err) err = p->Write(c.path, "rel", "x\n", 0600).error();
    }
    EXPECT_EQ(static_cast<bool>(err), c.refused) << (err ? err.Message() : "");
    // Existence must be the exact opposite of refusal, which also catches a file that was created
    // before the error came back.
    EXPECT_EQ(PathExists(c.path), !c.refused);
    if (err) {
      EXPECT_NE(err.Message().find("is not among the files this install declared"),
                std::string::npos)
          << err.Message();
    }
  }
}

// Below a folder already checked, a missing folder is made with the usual
// mode; a link already standing where it would go is refused, not followed.
TEST(NativeWritePolicy, FolderBelowACheckedOneIsMadeAndALinkThereRefused) {
  PolicyHome h;
  TempDir outside;
  auto p = h.Policy();
  ASSERT_TRUE(p);
  const std::string first = h.R("skills/a/SKILL.md");
  ASSERT_FALSE(p->MkdirParent(first));
  ASSERT_TRUE(p->Write(first, "skills/a/SKILL.md", "a\n", 0644).ok());

  const std::string made = h.R("skills/a/refs/r.md");
  ASSERT_FALSE(p->MkdirParent(made));
  EXPECT_EQ(Mode(h.R("skills/a/refs")), 0750u);
  ASSERT_TRUE(p->Write(made, "skills/a/refs/r.md", "r\n", 0644).ok());
  EXPECT_EQ(ReadFile(made), "r\n");

  // The parent "skills/a" is a real, examined folder; only the new component "linked" leads out.
  // MkdirParent must not take an existing link to a directory for an existing directory.
  ASSERT_EQ(::symlink(outside.path().c_str(), h.R("skills/a/linked").c_str()), 0);
  const std::string linked = h.R("skills/a/linked/x.md");
  EXPECT_TRUE(errors::Is(p->MkdirParent(linked), ErrDestinationOutsideRoot()));
  auto w = p->Write(linked, "skills/a/linked/x.md", "x\n", 0644);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(errors::Is(w.error(), ErrDestinationOutsideRoot())) << w.error().Message();
  EXPECT_FALSE(PathExists(outside.Join("x.md")));
}

// Missing folders several levels below a checked one are made one by one;
// a link standing at one of them, or swapped in above an earlier write's
// folder, is refused and nothing lands where it leads.
TEST(NativeWritePolicy, FoldersSeveralLevelsDownAreMadeAndLinksOnTheWayRefused) {
  PolicyHome h;
  TempDir outside;
  auto p = h.Policy();
  ASSERT_TRUE(p);
  const std::string first = h.R("skills/a/SKILL.md");
  ASSERT_FALSE(p->MkdirParent(first));
  ASSERT_TRUE(p->Write(first, "skills/a/SKILL.md", "a\n", 0644).ok());

  const std::string deep = h.R("skills/b/c/d/x.md");
  ASSERT_FALSE(p->MkdirParent(deep));
  for (const char* dir : {"skills/b", "skills/b/c", "skills/b/c/d"})
    EXPECT_EQ(Mode(h.R(dir)), 0750u) << dir;
  ASSERT_TRUE(p->Write(deep, "skills/b/c/d/x.md", "x\n", 0644).ok());
  EXPECT_EQ(ReadFile(deep), "x\n");

  struct Case {
    const char* name;
    // Run when its row is reached, not when the table is built, so the first link exists before
    // the second one is planted. It returns void because the ASSERT macros inside need a function
    // that does.
    std::function<void()> plant;
    std::string dest;
    // Names the first thing that following the link would create. For "skills/e/f/g/x.md" with
    // "skills/e" linked to the outside directory, that is the folder "f" there, so even a stray
    // directory is detected.
    std::string escaped;  // where a write through the link would land
  };
  const Case cases[] = {
      {"a link where the first missing folder would be",
       [&] { ASSERT_EQ(::symlink(outside.path().c_str(), h.R("skills/e").c_str()), 0); },
       h.R("skills/e/f/g/x.md"), outside.Join("f")},
      {"a link swapped in for a folder above an earlier write",
       [&] {
         ::mkdir(outside.Join("c").c_str(), 0750);
         // The folder "skills/b" was examined for the earlier deep write, and here it moves away
         // to make room for a link. The outside directory already has a "c", so "skills/b/c" still
         // resolves and only the link above it gives the escape away.
         ASSERT_EQ(::rename(h.R("skills/b").c_str(), outside.Join("b-moved").c_str()), 0);
         ASSERT_EQ(::symlink(outside.path().c_str(), h.R("skills/b").c_str()), 0);
       },
       h.R("skills/b/c/new/y.md"), outside.Join("c/new")},
  };
  // The rows share one policy, so whatever it remembers from the earlier writes is still in play
  // when the links appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_TRUE(errors::Is(p->MkdirParent(c.dest), ErrDestinationOutsideRoot()));
    auto w = p->Write(c.dest, c.dest.substr(h.R("").size()), "y\n", 0644);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(errors::Is(w.error(), ErrDestinationOutsideRoot())) << w.error().Message();
    EXPECT_FALSE(PathExists(c.escaped));
  }
}

// The index takes the hash of a written file from the write only while the
// file is untouched since; a file replaced or rewritten after the write is
// left out, so the index reads what is there. Many files written are looked
// at again side by side, and each answer must still go to its own file.
TEST(NativeWritePolicy, IndexHashesLeaveOutFilesChangedAfterTheWrite) {
  for (size_t others : {size_t{0}, size_t{150}}) {
    SCOPED_TRACE("other files written: " + std::to_string(others));
    PolicyHome h;
    auto p = h.Policy();
    ASSERT_TRUE(p);
    const std::string kept = h.R("skills/a/kept.md");
    const std::string replaced = h.R("skills/a/replaced.md");
    const std::string grown = h.R("skills/a/grown.md");
    std::vector<std::string> dests;
    for (size_t i = 0; i < others; ++i)
      dests.push_back(h.R("skills/o" + std::to_string(i) + "/SKILL.md"));
    // The changed ones in the middle of the order the files are looked at in.
    dests.insert(dests.begin() + static_cast<std::ptrdiff_t>(others / 2), {kept, replaced, grown});
    for (const std::string& dest : dests) {
      ASSERT_FALSE(p->MkdirParent(dest));
      // The content includes the destination, so no two files share a hash and an answer handed to
      // the wrong file shows up as a mismatch.
      ASSERT_TRUE(p->Write(dest, dest.substr(h.R("").size()), "kit " + dest + "\n", 0644).ok());
    }
    // Writing a new file and renaming it over the old one changes which file stands at the path,
    // unlike the append below, which keeps the file and makes it longer.
    WriteFile(replaced + ".new", "user\n");
    ASSERT_EQ(::rename((replaced + ".new").c_str(), replaced.c_str()), 0);
    {
      FILE* f = std::fopen(grown.c_str(), "a");
      ASSERT_NE(f, nullptr);
      std::fputs("more\n", f);
      std::fclose(f);
    }
    auto hashes = p->IndexHashes();
    EXPECT_FALSE(hashes.count(replaced));
    EXPECT_FALSE(hashes.count(grown));
    // Only the replaced and the grown file drop out, so 3 written files leave 1 hash and 153 leave
    // 151. The size is checked before the loop because indexing the map with a missing key would
    // add an entry.
    EXPECT_EQ(hashes.size(), dests.size() - 2);
    for (const std::string& dest : dests) {
      if (dest == replaced || dest == grown) continue;
      EXPECT_EQ(hashes[dest], framework::HashBytes("kit " + dest + "\n")) << dest;
    }
  }
}

// One run mixes a created file, a rewritten owned file, a preserved user file and a structured
// write, then fails. Rollback must return contents, modes and folders to the state before the run.
TEST(NativeWritePolicy, FailureMidEmissionRestoresEveryPreImage) {
  PolicyHome h;
  const std::string owned = h.R("agents/helper.md");
  const std::string user = h.R("agents/mine.md");
  const std::string settings = h.R("settings.json");
  WriteFile(owned, "kit v1\n");
  ::chmod(owned.c_str(), 0640);
  WriteFile(user, "my own agent\n");
  WriteFile(settings, "{\"theme\": \"dark\"}\n");
  // Only the helper file gets a record. The user's file has none, so the policy keeps it and has
  // nothing to restore there.
  h.Own(owned, "kit v1\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);

  const std::string created = h.R("a/b/c.md");
  ASSERT_FALSE(p->MkdirParent(created));
  ASSERT_TRUE(p->Write(created, "a/b/c.md", "new\n", 0600).ok());
  // The write asks for 0600 while the file stood at 0640, so the later mode check shows that the
  // old permissions are restored along with the old bytes.
  ASSERT_TRUE(p->Write(owned, "agents/helper.md", "kit v2\n", 0600).ok());
  auto kept = p->Write(user, "agents/mine.md", "kit's agent\n", 0600);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->accepted);
  // The settings file has no ownership record and is replaced all the same, unlike an unrecorded
  // file passed to Write. Its old content therefore has to be captured for the rollback.
  ASSERT_FALSE(p->WriteStructured(settings, "{\"hooks\": {}}\n", 0600));
  // The next write fails.
  const std::string failing = h.R("hooks/run.cjs");
  ASSERT_FALSE(p->MkdirParent(failing));
  // The fault is tied to this one path, so the earlier writes are real and only this one fails. It
  // is replaced with an empty Error right after the call, before Rollback runs.
  fsutil::SetInjectedAtomicWriteFault(failing, Error::New("disk full"));
  auto w = p->Write(failing, "hooks/run.cjs", "x", 0750);
  fsutil::SetInjectedAtomicWriteFault(failing, Error());
  ASSERT_FALSE(w.ok());

  ASSERT_FALSE(p->Rollback());
  EXPECT_EQ(ReadFile(owned), "kit v1\n");
  EXPECT_EQ(Mode(owned), 0640u);
  EXPECT_EQ(ReadFile(user), "my own agent\n");
  EXPECT_EQ(ReadFile(settings), "{\"theme\": \"dark\"}\n");
  EXPECT_FALSE(PathExists(created));
  // Folders made by MkdirParent are removed again from the deepest up, first "a/b" and then "a".
  // The "hooks" folder goes too, although no file was ever written into it.
  EXPECT_FALSE(PathExists(h.R("a/b")));
  EXPECT_FALSE(PathExists(h.R("a")));
  EXPECT_FALSE(PathExists(failing));
  EXPECT_FALSE(PathExists(h.R("hooks")));
  EXPECT_TRUE(PathExists(h.runtime));  // the root itself is never pruned
}

// A refresh over files that hold the kit's bytes under its mode already
// leaves them alone: the same file stays (no new inode), nothing is told to
// the journal, and its hash is still claimed for the index. A different
// mode, or different bytes, is still a journalled rewrite.
TEST(NativeWritePolicy, OwnedFileAlreadyAsWrittenIsLeftInPlaceUnjournalled) {
  struct Case {
    const char* name;
    std::string on_disk;
    // Compared with the 0600 passed to Write, so 0644 forces a rewrite even though the bytes are
    // equal.
    uint32_t disk_mode;
    bool force;  // untracked, replaced under destructive force
    bool rewritten;
  };
  const std::string kit = "kit v2\n";
  const Case cases[] = {
      {"owned, same bytes and mode", kit, 0600, false, false},
      {"untracked under force, same bytes and mode", kit, 0600, true, false},
      {"owned, same bytes, other mode", kit, 0644, false, true},
      {"owned, other bytes", "kit v1\n", 0600, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHome h;
    const std::string dest = h.R("skills/a/SKILL.md");
    WriteFile(dest, c.on_disk);
    ASSERT_EQ(::chmod(dest.c_str(), c.disk_mode), 0);
    // Records what is on disk, so the rows without destructive force count as owned and
    // unmodified, including the one that holds "kit v1\n".
    if (!c.force) h.Own(dest, c.on_disk);
    h.req.Force = true;
    h.req.DestructiveForceAuthorized = c.force;
    // Keeps the inode number from before the write. A rewrite puts a new file at the path, so an
    // unchanged number shows that the old one was left alone.
    struct stat was {};
    ASSERT_EQ(::lstat(dest.c_str(), &was), 0);
    auto p = h.Policy();
    ASSERT_TRUE(p);
    // Collects both callbacks in one list, so the check covers their order as well as their
    // presence.
    std::vector<std::string> told;
    p->observer.before = [&](const std::string& path) {
      told.push_back("before " + path);
      return Error();
    };
    p->observer.after = [&](const std::string& path, std::string_view, uint32_t) {
      told.push_back("after " + path);
      return Error();
    };
    auto w = p->Write(dest, "skills/a/SKILL.md", kit, 0600);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    // Reported as true even for a file left in place, so callers cannot use it to tell whether the
    // disk was touched; the inode and the observer calls show that.
    EXPECT_TRUE(w->wrote);
    EXPECT_TRUE(w->accepted);
    EXPECT_EQ(ReadFile(dest), kit);
    EXPECT_EQ(Mode(dest), 0600u);
    EXPECT_EQ(p->pendingHashes[dest], framework::HashBytes(kit));
    EXPECT_EQ(p->IndexHashes()[dest], framework::HashBytes(kit));
    // A forced replacement of an untracked file is listed even when its bytes were already right
    // and nothing was rewritten.
    EXPECT_EQ(p->forcedOverwrites.size(), c.force ? 1u : 0u);
    struct stat now {};
    ASSERT_EQ(::lstat(dest.c_str(), &now), 0);
    if (c.rewritten) {
      EXPECT_NE(now.st_ino, was.st_ino);
      EXPECT_EQ(told, (std::vector<std::string>{"before " + dest, "after " + dest}));
    } else {
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_TRUE(told.empty());
      EXPECT_TRUE(p->mutations.empty());
    }
  }
}

// Looks at three limits on undoing: a committed policy keeps its files, a policy with an observer
// leaves recovery to that observer's owner, and an observer that fails stops the write altogether.
TEST(NativeWritePolicy, RollbackAfterCommitChangesNothingAndObservedPathsAreLeftToTheJournal) {
  PolicyHome h;
  auto p = h.Policy();
  ASSERT_TRUE(p);
  const std::string a = h.R("a.md");
  ASSERT_TRUE(p->Write(a, "a.md", "x", 0600).ok());
  // Without this flag Rollback would remove the new file, as it does for the created file in the
  // failed run above.
  p->committed = true;
  ASSERT_FALSE(p->Rollback());
  EXPECT_TRUE(PathExists(a));

  // With the transaction's observer, its journal restores what it saw.
  auto q = h.Policy();
  std::vector<std::string> before, after;
  q->observer.before = [&](const std::string& path) {
    before.push_back(path);
    return Error();
  };
  q->observer.after = [&](const std::string& path, std::string_view, uint32_t mode) {
    after.push_back(path + ":" + std::to_string(mode));
    return Error();
  };
  const std::string b = h.R("b.md");
  ASSERT_TRUE(q->Write(b, "b.md", "y", 0600).ok());
  EXPECT_EQ(before, std::vector<std::string>{b});
  // The mode is printed in decimal: octal 0600 is 6 times 64, or 384.
  EXPECT_EQ(after, std::vector<std::string>{b + ":384"});
  // This policy is not committed, yet Rollback leaves the file in place because the observer was
  // told about it. Undoing it here as well would have two parties restoring one path.
  ASSERT_FALSE(q->Rollback());
  EXPECT_TRUE(PathExists(b));
  // A failing observer stops the write before the file changes.
  auto r = h.Policy();
  r->observer.before = [](const std::string&) { return Error::New("journal full"); };
  auto w = r->Write(h.R("c.md"), "c.md", "z", 0600);
  ASSERT_FALSE(w.ok());
  // The observer's error comes back without added text, so a caller sees the journal's own reason.
  EXPECT_EQ(w.error().Message(), "journal full");
  EXPECT_FALSE(PathExists(h.R("c.md")));
}

// An untracked file is normally kept and reported through an accepted flag of false. A path listed
// in protectedPaths turns the same situation into an error, since the kit's hooks depend on the
// file having the expected content.
TEST(NativeWritePolicy, ProtectedHookRuntimeDependencyCollides) {
  PolicyHome h;
  const std::string dest = h.R("hooks/lib/util.cjs");
  WriteFile(dest, "changed after the preflight\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  p->protectedPaths[dest] = "hooks/lib/util.cjs";
  auto w = p->Write(dest, "hooks/lib/util.cjs", "kit\n", 0750);
  ASSERT_FALSE(w.ok());
  // As yields a typed pointer, or null if the error is of another kind, so the fields can be read
  // only after the null check.
  const auto* e = errors::As<framework::HookRuntimeCollisionError>(w.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, "untracked");
  EXPECT_EQ(e->RelPath, "hooks/lib/util.cjs");
  EXPECT_EQ(e->Kit, "demo");
  EXPECT_TRUE(e->Global);
  EXPECT_EQ(ReadFile(dest), "changed after the preflight\n");
}

// Adoption takes two steps: NativePreservationKind notes the hash in adoptableHashes, then
// FinalizeAdoptions checks the file again and records ownership. The recorded hash of "an older
// version\n" matches neither the disk nor the kit, so equality with the kit's bytes is what
// decides here.
TEST(NativeWritePolicy, ByteIdenticalHookRuntimeFileIsAdoptedBeforeTheFirstWrite) {
  PolicyHome h;
  const std::string dest = h.R("hooks/lib/util.cjs");
  WriteFile(dest, "kit\r\n");  // the kit's bytes, checked out with CRLF
  h.Own(dest, "an older version\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  auto kind = p->NativePreservationKind(dest, "hooks/lib/util.cjs", "kit\n");
  ASSERT_TRUE(kind.ok());
  EXPECT_FALSE(kind->preserve);
  // The hash is that of "kit\n", not of the "kit\r\n" on disk, so the record describes the content
  // the kit is about to write.
  EXPECT_EQ(p->adoptableHashes[dest], framework::HashBytes("kit\n"));
  ASSERT_FALSE(p->FinalizeAdoptions(h.lifecycle, true));
  // Recorded in the ownership index at once, with the kit's hash.
  auto recorded = framework::ReadNativeHashesFile(h.lifecycle, nullptr);
  // Reads the index back from disk, which shows that ownership was stored before any Write took
  // place.
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ((*recorded)[dest], framework::HashBytes("kit\n"));
  // Only the line endings differ, so the write puts the kit's exact bytes.
  auto w = p->Write(dest, "hooks/lib/util.cjs", "kit\n", 0750);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->accepted);
  EXPECT_TRUE(w->wrote);
  EXPECT_EQ(ReadFile(dest), "kit\n");

  // A file that changed between the preflight and the finalisation.
  PolicyHome h2;
  const std::string d2 = h2.R("hooks/lib/util.cjs");
  WriteFile(d2, "kit\n");
  h2.Own(d2, "old\n");
  auto p2 = h2.Policy();
  ASSERT_TRUE(p2->NativePreservationKind(d2, "hooks/lib/util.cjs", "kit\n").ok());
  // The edit comes after the file was found adoptable. FinalizeAdoptions must compare again, or it
  // would claim the user's edited file as the kit's own.
  WriteFile(d2, "edited\n");
  EXPECT_EQ(p2->FinalizeAdoptions(h2.lifecycle, true).Message(),
            "adopted path \"" + d2 + "\" changed before ownership finalization");
}

// The file has the kit's bytes but no record, so equality alone leaves it untracked. It takes a
// forced request together with an owned runtime marker to make it adoptable.
TEST(NativeWritePolicy, UnownedHookRuntimeDependencyIsToBePreserved) {
  PolicyHome h;
  const std::string dest = h.R("hooks/lib/util.cjs");
  WriteFile(dest, "kit\n");
  auto p = h.Policy();
  auto kind = p->NativePreservationKind(dest, "hooks/lib/util.cjs", "kit\n");
  ASSERT_TRUE(kind.ok());
  EXPECT_TRUE(kind->preserve);
  EXPECT_EQ(kind->kind, "untracked");
  // A forced refresh with an owned runtime marker adopts it.
  h.req.Force = true;
  auto q = h.Policy();
  // Set directly here; in the supersession tests PreflightRuntimeMarker is what turns it on.
  q->runtimeMarkerOwned = true;
  kind = q->NativePreservationKind(dest, "hooks/lib/util.cjs", "kit\n");
  ASSERT_TRUE(kind.ok());
  EXPECT_FALSE(kind->preserve);
  EXPECT_EQ(q->adoptableHashes.count(dest), 1u);
}

// Sets up a home where the runtime marker and session script are recorded but the library
// "util.cjs" is not, though its bytes match a hash in the shipped table. That match is what can
// make an unrecorded file replaceable. The table is swapped for the tests and reset afterwards,
// and each test builds its own policies from the shared home and request.
class SupersessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.SetExports({{"hooks", kitloader::Value::MakeList({kitloader::Value::MakeMap(
                                {{"path", kitloader::Value::String("hooks/session.cjs")}})})}});
    marker = *framework::RuntimeMarkerData("claude-code");
    WriteFile(h.R("hooks/.zolvane-runtime.json"), marker);
    // An earlier install recorded the marker and the session script, not the library.
    h.Own(h.R("hooks/.zolvane-runtime.json"), marker);
    h.Own(h.R("hooks/session.cjs"), "session v1\n");
    WriteFile(h.R("hooks/lib/util.cjs"), "util v1\n");
    // Lists the hash of "util v1\n", the content now on disk, as one shipped for this path.
    // Without that entry nothing would link the unrecorded file to an earlier release.
    framework::SetShippedHookRuntimeTableForTesting(
        "{\"schemaVersion\":1,\"files\":{\"hooks/lib/util.cjs\":[\"" +
        framework::HashBytes("util v1\n") + "\"]}}");
    auto plan = std::make_shared<hookrefs::Plan>();
    // The planned content is "util v2\n", so the file on disk is an older version and not an
    // identical one that could simply be adopted.
    plan->Files.push_back({"hooks/lib/util.cjs", "util v2\n", "demo"});
    h.req.HookPlan = plan;
  }
  // Runs even after a failed assertion in the test body, so the replaced table cannot affect later
  // tests.
  void TearDown() override { framework::ResetShippedHookRuntimeTableForTesting(); }

  PolicyHome h;
  std::string marker;
};

// Follows the order of a full run: check the marker, plan the replacement, ask whether to
// preserve, take the snapshot, then write. Each stage relies on state left in the policy by the
// one before it.
TEST_F(SupersessionTest, EarlierShippedVersionIsReplacedAfterItsSnapshot) {
  std::vector<std::string> snapshot_paths;
  int calls = 0;
  framework::HookRuntimeSnapshotFunc snap = [&](const ctx::Context&,
                                                const std::vector<std::string>& paths) {
    // Counting the calls shows whether the second snapshot request reaches this function again.
    ++calls;
    snapshot_paths = paths;
    return Result<framework::HookRuntimeSnapshot>(
        framework::HookRuntimeSnapshot{"b-42", "run `zv backups restore b-42`"});
  };
  auto p = h.Policy();
  ASSERT_TRUE(p);
  ASSERT_FALSE(PreflightRuntimeMarker(h.runtime, *p, snap, h.req));
  EXPECT_TRUE(p->runtimeMarkerOwned);
  ASSERT_FALSE(p->PlanSupersededHookRuntime(snap, h.runtime, h.req));
  const std::string util = h.R("hooks/lib/util.cjs");
  // Maps the path to the hash of the old content seen while planning, not to that of the version
  // about to replace it.
  EXPECT_EQ(p->supersedableHookRuntime[util], framework::HashBytes("util v1\n"));
  auto kind = p->NativePreservationKind(util, "hooks/lib/util.cjs", "util v2\n");
  ASSERT_TRUE(kind.ok());
  EXPECT_FALSE(kind->preserve);
  ASSERT_FALSE(p->SnapshotSupersededHookRuntime(ctx::Context::Background()));
  ASSERT_FALSE(p->SnapshotSupersededHookRuntime(ctx::Context::Background()));  // at most once
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(snapshot_paths, std::vector<std::string>{util});
  EXPECT_EQ(ReadFile(util), "util v1\n");  // nothing replaced before the write

  auto w = p->Write(util, "hooks/lib/util.cjs", "util v2\n", 0750);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_TRUE(w->wrote);
  EXPECT_EQ(ReadFile(util), "util v2\n");
  EXPECT_EQ(Mode(util), 0750u);
  // Write has already listed this name, so the list now holds it twice, while the notice below
  // still says 1 file.
  p->supersededHookRuntime.push_back("hooks/lib/util.cjs");  // named once however often
  EXPECT_EQ(
      p->SupersededHookRuntimeNotice(),
      "claude-code emitter: replaced 1 hook runtime file(s) holding a version an earlier "
      "Zolvane release shipped, which no ownership record named, with this kit's version: "
      "\"hooks/lib/util.cjs\"; backup b-42 holds the old copies; run `zv backups restore b-42`");
}

// Fills the list by hand to look at the wording alone. Names come out sorted, so "hooks/b.cjs" and
// "hooks/a.cjs" are printed in the opposite order, and the ending depends on what the snapshot
// supplied.
TEST_F(SupersessionTest, NoticeTailsAndFailedSnapshot) {
  auto p = h.Policy();
  p->supersededHookRuntime = {"hooks/b.cjs", "hooks/a.cjs"};
  EXPECT_NE(
      p->SupersededHookRuntimeNotice().find(
          "\"hooks/a.cjs\", \"hooks/b.cjs\"; no recovery snapshot of the old copies was taken"),
      std::string::npos);
  // Sets recovery advice without a backup name, so the advice has to stand alone as the ending.
  p->hookRuntimeSnapshot.Recovery = "take a backup first";
  EXPECT_NE(p->SupersededHookRuntimeNotice().find("replaced 2 hook runtime file(s)"),
            std::string::npos);
  const std::string notice = p->SupersededHookRuntimeNotice();
  // Takes the text after the last "; ", which shows that nothing else follows the advice.
  EXPECT_EQ(notice.substr(notice.rfind("; ") + 2), "take a backup first");

  auto q = h.Policy();
  framework::HookRuntimeSnapshotFunc failing = [](const ctx::Context&,
                                                  const std::vector<std::string>&) {
    return Result<framework::HookRuntimeSnapshot>(Error::New("store locked"));
  };
  ASSERT_FALSE(PreflightRuntimeMarker(h.runtime, *q, failing, h.req));
  ASSERT_FALSE(q->PlanSupersededHookRuntime(failing, h.runtime, h.req));
  // The snapshot error is wrapped with a statement that nothing was replaced, and the original
  // cause "store locked" comes last. The file check below confirms that statement.
  EXPECT_EQ(q->SnapshotSupersededHookRuntime(ctx::Context::Background()).Message(),
            "claude-code emitter: snapshot hook runtime files an earlier Zolvane install left "
            "before replacing them; nothing was replaced: store locked");
  EXPECT_EQ(ReadFile(h.R("hooks/lib/util.cjs")), "util v1\n");
}

// Replacing an unrecorded file depends on being able to save the old copy first. With a null
// snapshot function planning still succeeds but marks nothing as replaceable, so Write keeps the
// file as it would any untracked one.
TEST_F(SupersessionTest, WithoutSnapshotFunctionTheFileIsKept) {
  auto p = h.Policy();
  ASSERT_FALSE(PreflightRuntimeMarker(h.runtime, *p, nullptr, h.req));
  ASSERT_FALSE(p->PlanSupersededHookRuntime(nullptr, h.runtime, h.req));
  EXPECT_TRUE(p->supersedableHookRuntime.empty());
  auto w = p->Write(h.R("hooks/lib/util.cjs"), "hooks/lib/util.cjs", "util v2\n", 0750);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->accepted);
  EXPECT_EQ(ReadFile(h.R("hooks/lib/util.cjs")), "util v1\n");
}

// Models a project whose native files are present without ownership records. Each differing file
// is preserved, but the advice on how to take them over is given once, not once per file.
TEST(NativeWritePolicy, CloneAdoptionNoticesTheFirstDivergentFileOnly) {
  PolicyHome h;
  h.req.Global = false;
  h.req.Destination = runtimeinfo::Destination::kNativeProject;
  WriteFile(h.R("zv-demo-statusline.cjs"), "status\n");
  WriteFile(h.R("agents/a.md"), "committed a\n");
  WriteFile(h.R("agents/b.md"), "committed b\n");
  auto p = h.Policy();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->cloneAdoption);
  // Set by hand, as no marker preflight runs in this test.
  p->runtimeMarkerOwned = true;
  for (const char* rel : {"agents/a.md", "agents/b.md"}) {
    auto w = p->Write(h.R(rel), rel, "kit\n", 0600);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w->accepted);
  }
  // Both files are recorded as preserved, so the single notice comes from limiting the message and
  // not from missing the second file.
  EXPECT_EQ(p->preservedPaths.size(), 2u);
  ASSERT_EQ(p->notices.size(), 1u);
  EXPECT_NE(p->notices[0].find("zv kit init demo --target claude-code --force --yes"),
            std::string::npos);
  // An equal committed file is adopted.
  WriteFile(h.R("agents/c.md"), "kit\n");
  // An equal unrecorded file is accepted here, whereas the outcome table above expects it to be
  // kept; clone adoption makes the difference. Nothing is written, since the bytes already match.
  auto w = p->Write(h.R("agents/c.md"), "agents/c.md", "kit\n", 0600);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->accepted);
  EXPECT_FALSE(w->wrote);
}

// Ownership in a plugin folder comes from the install manifest, which lists relative paths with
// their hashes. Skill "b" is listed with its current content and is rewritten; skill "a" is not
// listed and is kept, although it already equals the kit's bytes.
TEST(NativeWritePolicy, PluginDeliveryPreservesUnrecordedFiles) {
  PolicyHome h;
  TempDir plugin;
  WriteFile(plugin.Join("skills/a/SKILL.md"), "kit\n");
  WriteFile(plugin.Join("skills/b/SKILL.md"), "old\n");
  WriteFile(plugin.Join(".zolvane/install-manifest.json"),
            "{\"version\":1,\"kit\":\"demo\",\"files\":[{\"rel_path\":\"skills/b/"
            "SKILL.md\",\"sha256\":\"" +
                framework::HashBytes("old\n") + "\"}]}");
  // The same folder serves as runtime and lifecycle root, and the first argument is false, where
  // the corrupt-index test below passes true.
  auto p = NativeWritePolicy::New(false, plugin.path(), plugin.path(), h.req);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto a = (*p)->Write(plugin.Join("skills/a/SKILL.md"), "skills/a/SKILL.md", "kit\n", 0600);
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->accepted);
  EXPECT_EQ(a->notice,
            "claude-code emitter: preserving untracked plugin file \"skills/a/SKILL.md\"");
  auto b = (*p)->Write(plugin.Join("skills/b/SKILL.md"), "skills/b/SKILL.md", "new\n", 0600);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->wrote);
  EXPECT_EQ(ReadFile(plugin.Join("skills/b/SKILL.md")), "new\n");
  // Climbing out is refused with a message about the lifecycle root, not the error kind that the
  // native tests look for.
  auto out = (*p)->Write(plugin.Join("../x.md"), "x.md", "x", 0600);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Message().find("escapes lifecycle root"), std::string::npos);
}

// An index that is valid JSON but not an object must stop construction. Treating it as empty would
// make owned files look untracked.
TEST(NativeWritePolicy, ConstructionRefusesACorruptIndex) {
  PolicyHome h;
  WriteFile(h.lifecycle + "/.zolvane/native-skill-hashes.json", "[\"not an object\"]");
  auto p = NativeWritePolicy::New(true, h.runtime, h.lifecycle, h.req);
  ASSERT_FALSE(p.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(p.error().Message().rfind("claude-code emitter: parse native ownership hashes: ", 0),
            0u);
}

}  // namespace
}  // namespace zv::claude_code

namespace zv::claude_code {
namespace {

// WriteStructured has to capture the old content before replacing it, and a link is not a regular
// file it can capture. The refusal comes at that step, so the message speaks of journaling, and
// the file behind the link keeps its content.
TEST(NativeWritePolicy, StructuredWriteRefusesALinkedSettingsFile) {
  testfixture::PolicyHome h;
  zv::testing::TempDir outside;
  zv::testing::WriteFile(outside.Join("settings.json"), "{\"mine\":true}");
  ASSERT_EQ(::symlink(outside.Join("settings.json").c_str(), h.R("settings.json").c_str()), 0);
  auto p = h.Policy();
  Error err = p->WriteStructured(h.R("settings.json"), "{}\n", 0600);
  EXPECT_EQ(err.Message(),
            "refusing to journal non-regular native path \"" + h.R("settings.json") + "\"");
  EXPECT_EQ(zv::testing::ReadFile(outside.Join("settings.json")), "{\"mine\":true}");
}

}  // namespace
}  // namespace zv::claude_code
