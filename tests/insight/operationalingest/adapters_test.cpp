/*
 * Checks which transcripts the Claude and Codex adapters find under their roots, and how they
 * report roots they can't list in full. The tests build small folder trees, call Discover and
 * compare its state and logical paths. Missing roots and unreadable subfolders come back as states
 * of a successful result, while a root of the wrong kind is an error. The last test carries a
 * discovered source on into Project, after its file has been swapped for a link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "insight/operationalingest/ingest.h"
#include "support/testenv.h"

namespace zv::operationalingest {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

std::vector<std::string> logicals(const Discovery& d) {
  std::vector<std::string> out;
  for (const Source& s : d.Sources) out.push_back(s.Logical);
  return out;
}

// The steps share one folder and depend on their order: it first has no projects entry, then an
// empty folder, then a plain file of that name. The rmdir frees the name for the file.
TEST(Adapters, DiscoveryStates) {
  TempDir d;
  ClaudeAdapter claude;
  CodexAdapter codex;
  const auto bg = ctx::Context::Background();
  // Blank, missing, and a home without its projects folder: absent.
  for (const std::string& home : {std::string("  "), d.Join("nowhere"), d.path()}) {
    auto r = claude.Discover(bg, {home, ""});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->State, "absent") << home;
  }
  ::mkdir(d.Join("projects").c_str(), 0700);
  EXPECT_EQ(claude.Discover(bg, {d.path(), ""})->State, "empty");
  ::rmdir(d.Join("projects").c_str());
  WriteFile(d.Join("projects"), "not a folder");
  auto file = claude.Discover(bg, {d.path(), ""});
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().Message().find("is not a directory"), std::string::npos);
  EXPECT_EQ(codex.Discover(bg, {"", ""})->State, "absent");
}

// Two of the seven names pass. The others fail on the extension, on its upper case, on an empty
// stem or on a space. Both links are skipped too, the one leading outside and the one that would
// list a transcript twice. Skipping them leaves the state at complete.
TEST(Adapters, OnlySessionTranscriptsAreSources) {
  TempDir d;
  const std::string root = d.Join("sessions");
  for (const char* n : {"notes.txt", "x.json", ".jsonl", "a b.jsonl", "X.JSONL", "abc-123_X.jsonl",
                        "2026/01/rollout-9.jsonl"})
    WriteFile(root + "/" + n, "{}\n");
  WriteFile(d.Join("outside.jsonl"), "{}\n");
  ASSERT_EQ(::symlink(d.Join("outside.jsonl").c_str(), (root + "/escape.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/abc-123_X.jsonl").c_str(), (root + "/again.jsonl").c_str()), 0);
  CodexAdapter codex;
  auto r = codex.Discover(ctx::Context::Background(), {"", root});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->State, "complete");
  EXPECT_EQ(logicals(*r), (std::vector<std::string>{"2026/01/rollout-9.jsonl", "abc-123_X.jsonl"}));
  for (const Source& s : r->Sources) {
    EXPECT_EQ(s.Runtime, "codex");
    EXPECT_EQ(s.AbsolutePath.front(), '/');
  }
}

TEST(Adapters, UnreadableFolderMakesTheListingIncomplete) {
  // Permission bits don't stop root, so the folder would be listed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir d;
  WriteFile(d.Join("projects/p1/a.jsonl"), "{}\n");
  WriteFile(d.Join("projects/p2/b.jsonl"), "{}\n");
  ASSERT_EQ(::chmod(d.Join("projects/p2").c_str(), 0), 0);
  ClaudeAdapter claude;
  auto r = claude.Discover(ctx::Context::Background(), {d.path(), ""});
  ::chmod(d.Join("projects/p2").c_str(), 0700);
  // The mode is restored before the first check, because a failing ASSERT would return and leave a
  // folder that can't be cleaned up.
  ASSERT_TRUE(r.ok());
  // One closed folder doesn't fail the listing: p1 is still returned, and the state tells callers
  // that absent files may still exist.
  EXPECT_EQ(r->State, "incomplete");
  EXPECT_EQ(logicals(*r), std::vector<std::string>{"p1/a.jsonl"});
}

// The key is derived from the runtime and the logical path, so the same file name under another
// project folder gives another key.
TEST(Adapters, MovedTranscriptIsANewSession) {
  EXPECT_NE(SessionKey("claude-code", "p1/abc.jsonl"), SessionKey("claude-code", "p2/abc.jsonl"));
  TempDir d;
  WriteFile(d.Join("projects/p1/abc.jsonl"), "{}\n");
  ClaudeAdapter claude;
  auto r = claude.Discover(ctx::Context::Background(), {d.path(), ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(logicals(*r), std::vector<std::string>{"p1/abc.jsonl"});
  // Projecting a source that became a link is refused.
  Source s = r->Sources[0];
  WriteFile(d.Join("other.jsonl"), "{}\n");
  ::unlink(s.AbsolutePath.c_str());
  ASSERT_EQ(::symlink(d.Join("other.jsonl").c_str(), s.AbsolutePath.c_str()), 0);
  // The path was a regular file when it was discovered, so Project has to check it again itself.
  // Following the link would read other.jsonl as this session.
  auto p = claude.Project(ctx::Context::Background(), s, {}, {});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(errors::Is(p.error(), ErrUnsafeSource()));
}

}  // namespace
}  // namespace zv::operationalingest
