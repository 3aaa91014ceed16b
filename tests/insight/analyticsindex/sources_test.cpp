/*
 * Checks how settings are accepted and how source files are discovered, against the home the
 * fixture provides. The usual path is to normalize a Config, lay files, links or pipes under its
 * roots, and hand it to CaptureWithSources or PreviewSources. The tests then compare root states,
 * ordered source lists and failure reasons. Results are read by position: index 0 is the Claude
 * root and index 2 the activity feed, so a change in root order breaks them. The last test needs
 * no home and covers the framing and encoding helpers.
 */
#include "insight/analyticsindex/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "insight/analyticsindex/index_fixture.h"

namespace zv::analyticsindex {
namespace {

using namespace fixture;
using std::chrono::nanoseconds;

class Sources : public IndexHome {};

TEST_F(Sources, NormalizeRefusesWhatCannotBeIndexed) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool ok;
  };
  // Gives the "claude root a file" row a path that exists but cannot be walked as a folder.
  testing::WriteFile(home_.home() + "/plain-file", "x");
  const std::string plain = home_.home() + "/plain-file";
  // The rows pin the edges of the freshness range: 0 and below are refused, exactly 2s passes, and
  // one nanosecond more does not. The blank home is two spaces, so a plain test for an empty
  // string would let it through. A root that does not exist is accepted, because absence is a
  // state of the root and not a fault of the config.
  const Case cases[] = {
      {"freshness 0", [](Config& c) { c.FreshnessTimeout = nanoseconds(0); }, false},
      {"freshness negative", [](Config& c) { c.FreshnessTimeout = nanoseconds(-1); }, false},
      {"freshness 2s+1ns",
       [](Config& c) { c.FreshnessTimeout = std::chrono::seconds(2) + nanoseconds(1); }, false},
      {"freshness exactly 2s", [](Config& c) { c.FreshnessTimeout = std::chrono::seconds(2); }, true},
      {"blank home", [](Config& c) { c.ZolvaneHome = "  "; }, false},
      {"feed elsewhere", [&](Config& c) { c.ActivityEventsFile = home_.home() + "/events.ndjson"; }, false},
      {"claude root a file", [&](Config& c) { c.ClaudeProjectsRoot = plain; }, false},
      {"missing roots", [](Config& c) { c.CodexSessionsRoot += "/nowhere"; }, true},
  };
  for (const Case& k : cases) {
    // A fresh config for each row keeps one row's change from deciding the next.
    Config c = cfg();
    k.change(c);
    auto n = c.Normalize();
    EXPECT_EQ(n.ok(), k.ok) << k.name;
    if (!n.ok()) {
      // The message does not say which field was refused; the row name in the failure output tells
      // that. FailureReason gives the same text without the package prefix.
      EXPECT_EQ(n.error().Message(), "analyticsindex: invalid-config") << k.name;
      EXPECT_EQ(FailureReason(n.error()), "invalid-config") << k.name;
    }
  }
}

TEST_F(Sources, LinkedClaudeRootIsResolved) {
  const std::string real = home_.home() + "/real-projects";
  testing::WriteFile(real + "/p/s.jsonl", "{}\n");
  Config c = cfg();
  c.ClaudeProjectsRoot = home_.home() + "/linked";
  ASSERT_EQ(::symlink(real.c_str(), c.ClaudeProjectsRoot.c_str()), 0);
  auto n = c.Normalize();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  char buf[4096];
  // The expected path is resolved too: the home may itself lie below a link, as temporary folders
  // do on some systems, and then the path as written would not match.
  ASSERT_NE(::realpath(real.c_str(), buf), nullptr);
  EXPECT_EQ(n->ClaudeProjectsRoot, std::string(buf));
}

TEST_F(Sources, SnapshotScanTimeoutBounds) {
  // A value out of range falls back to 5s and is not clamped: 31s gives 5s, not 30s, while 30s
  // itself is kept. Short positive values such as 10ms stand as given.
  const std::pair<nanoseconds, nanoseconds> cases[] = {
      {nanoseconds(0), std::chrono::seconds(5)},
      {nanoseconds(-3), std::chrono::seconds(5)},
      {std::chrono::seconds(31), std::chrono::seconds(5)},
      {std::chrono::seconds(30), std::chrono::seconds(30)},
      {std::chrono::milliseconds(10), std::chrono::milliseconds(10)},
  };
  for (auto [given, want] : cases) {
    Config c = cfg();
    c.SnapshotScanTimeout = given;
    EXPECT_EQ(c.EffectiveScanTimeout(), want) << given.count();
  }
}

TEST_F(Sources, RootStatesAndWhatCounts) {
  Config c = cfg();
  auto n = c.Normalize().value();
  auto snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  // A manifest comes back for a root even when nothing is there, so the fixed positions hold on an
  // empty home.
  ASSERT_EQ(snap->manifests.size(), 3u);
  EXPECT_EQ(snap->manifests[0].State, "absent");
  EXPECT_EQ(snap->manifests[2].State, "absent");

  // The Claude root now exists, but neither file counts: the suffix match minds case, so S.JSONL
  // is passed over like notes.txt. That moves the root from absent to empty.
  testing::WriteFile(n.ClaudeProjectsRoot + "/p/notes.txt", "x");
  testing::WriteFile(n.ClaudeProjectsRoot + "/p/S.JSONL", "{}\n");
  testing::WriteFile(n.ActivityEventsFile, "");
  snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->manifests[0].State, "empty");
  EXPECT_EQ(snap->manifests[2].State, "empty");
  ASSERT_EQ(snap->sources.size(), 1u);  // the empty feed is still a source
  EXPECT_EQ(snap->sources[0].logical, "events.ndjson");

  // One matching file two folders down makes the root present. It comes before the feed in the
  // source list, is named relative to its root, and its tuple holds the 3 bytes of "{}\n".
  testing::WriteFile(n.ClaudeProjectsRoot + "/p/sub/a.jsonl", "{}\n");
  snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->manifests[0].State, "present");
  EXPECT_EQ(snap->sources[0].logical, "p/sub/a.jsonl");
  EXPECT_NE(snap->sources[0].tuple.find("size=3"), std::string::npos);
}

TEST_F(Sources, WhatIsNotARegularFileIsLeftOutAndNamed) {
  Config c = cfg();
  std::vector<SkippedSource> told;
  // Set before Normalize, because the capture below reads the normalized copy and must find the
  // callback there.
  c.OnSkipped = [&](const SkippedSource& s) { told.push_back(s); };
  auto n = c.Normalize().value();
  const std::string p = n.ClaudeProjectsRoot + "/p";
  testing::WriteFile(p + "/a.jsonl", "{}\n");
  testing::WriteFile(home_.home() + "/elsewhere/b.jsonl", "{}\n");
  ASSERT_EQ(::symlink((home_.home() + "/elsewhere/b.jsonl").c_str(), (p + "/b.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((p + "/nowhere").c_str(), (p + "/dangling.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink((p + "/loop.jsonl").c_str(), (p + "/loop.jsonl").c_str()), 0);
  // This link leads to the home, which holds elsewhere/b.jsonl; a walk that followed it would find
  // a second source.
  ASSERT_EQ(::symlink(home_.home().c_str(), (p + "/folder-link").c_str()), 0);
  // Opening a pipe for reading blocks until a writer comes, so the walk has to tell it by its
  // type.
  ASSERT_EQ(::mkfifo((p + "/pipe.jsonl").c_str(), 0600), 0);
  auto snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->sources.size(), 1u);
  EXPECT_EQ(snap->sources[0].logical, "p/a.jsonl");
  // Name order, which is also the order of the callbacks. A dangling or looping link gets the same
  // reason as a working one, since the link itself is judged and not its target. folder-link is
  // reported although it lacks the .jsonl suffix.
  const std::vector<SkippedSource> want = {{p + "/b.jsonl", "a symbolic link"},
                                           {p + "/dangling.jsonl", "a symbolic link"},
                                           {p + "/folder-link", "a symbolic link"},
                                           {p + "/loop.jsonl", "a symbolic link"},
                                           {p + "/pipe.jsonl", "a named pipe"}};
  EXPECT_EQ(snap->skipped, want);
  EXPECT_EQ(told, want);
  // The preview counts them too and does not fail.
  told.clear();
  // Takes the config as it was before normalizing, with a cap of 0, which does not stop the count
  // at nothing.
  Preview pv = PreviewSources(Bg(), std::chrono::seconds(5), 0, c);
  EXPECT_EQ(pv.roots[0].Reason, "");
  EXPECT_EQ(pv.roots[0].SourceCount, 1u);
  EXPECT_EQ(pv.roots[0].SkippedCount, want.size());
  EXPECT_EQ(told, want);

  // The home's activity folder pointing out of the home is still refused.
  const std::string outside = home_.home() + "/outside-activity";
  testing::WriteFile(outside + "/events.ndjson", "{}\n");
  // rmdir takes an empty folder only, so the placeholder file goes first and the link can then
  // have the folder's name.
  ASSERT_EQ(::unlink((z_ + "/activity/.keep").c_str()), 0);
  ASSERT_EQ(::rmdir((z_ + "/activity").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (z_ + "/activity").c_str()), 0);
  // The config was normalized before the folder was swapped, so this refusal comes from the
  // capture itself.
  snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(FailureReason(snap.error()), "unsafe-source");
}

// The projects are walked side by side; what they hold comes out in the
// order of one walk after another: by name, a folder's entries where the
// folder stands.
TEST_F(Sources, AWalkOfManyProjectsKeepsTheOrderOfOneWalk) {
  auto n = cfg().Normalize().value();
  const std::string r = n.ClaudeProjectsRoot;
  std::vector<std::string> want;
  std::vector<SkippedSource> skipped;
  for (const char* p : {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-i", "-j"}) {
    // Written out of order, so a sorted result cannot come from the order of creation.
    for (const char* f : {"z.jsonl", "m/2.jsonl", "m/1.jsonl", "a.jsonl"})
      testing::WriteFile(r + "/" + p + "/" + f, "{}\n");
    testing::WriteFile(r + "/" + p + "/notes.txt", "x");
    ASSERT_EQ(::symlink("a.jsonl", (r + "/" + p + "/link.jsonl").c_str()), 0);
    // The folder m sorts between link.jsonl and z.jsonl, and its two files are expected at that
    // place.
    for (const char* f : {"a.jsonl", "link.jsonl", "m/1.jsonl", "m/2.jsonl", "z.jsonl"}) {
      if (std::string(f) == "link.jsonl") {
        skipped.push_back({r + "/" + p + "/" + f, "a symbolic link"});
        continue;
      }
      want.push_back(std::string(p) + "/" + f);
    }
  }
  // '-' sorts before 't', so this file at the root follows the last project.
  testing::WriteFile(r + "/top.jsonl", "{}\n");
  want.push_back("top.jsonl");
  auto snap = CaptureWithSources(Bg(), plainIdentity(), n);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  std::vector<std::string> got;
  for (const CapturedSource& s : snap->sources)
    if (s.root == kClaudeRoot) got.push_back(s.logical);
  EXPECT_EQ(got, want);
  EXPECT_EQ(snap->skipped, skipped);
}

TEST_F(Sources, DigestFollowsRegistryAndManifestFollowsFiles) {
  auto n = cfg().Normalize().value();
  const std::string t = n.ClaudeProjectsRoot + "/p/a.jsonl";
  testing::WriteFile(t, "{}\n");
  auto first = CaptureWithSources(Bg(), plainIdentity(), n).value();
  // Registering an app touches no source file: the digest has to move while the manifests stay
  // equal.
  Register({{"app", app_}});
  auto registered = CaptureWithSources(Bg(), plainIdentity(), n).value();
  EXPECT_NE(first.digest, registered.digest);
  EXPECT_EQ(first.manifests, registered.manifests);

  // Only the times change, not the content or size, so the new manifest shows that file times are
  // part of it. The root's identity does not depend on them.
  struct timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, t.c_str(), ts, 0), 0);
  auto touched = CaptureWithSources(Bg(), plainIdentity(), n).value();
  EXPECT_EQ(touched.digest, registered.digest);
  EXPECT_NE(touched.manifests[0].Manifest, registered.manifests[0].Manifest);
  EXPECT_EQ(touched.manifests[0].Identity, registered.manifests[0].Identity);
}

TEST_F(Sources, PreviewStopsAtTheCapButCaptureDoesNot) {
  auto n = cfg().Normalize().value();
  for (const char* name : {"a", "b", "c"})
    testing::WriteFile(n.ClaudeProjectsRoot + "/p/" + name + ".jsonl", "{}\n");
  // Three files against a cap of 2: the count stops at 2, and both the root and the preview as a
  // whole say so.
  Preview p = PreviewSources(Bg(), nanoseconds(0), 2, cfg());
  ASSERT_EQ(p.roots.size(), 3u);
  EXPECT_EQ(p.roots[0].SourceCount, 2u);
  EXPECT_TRUE(p.roots[0].Capped);
  EXPECT_TRUE(p.bounded);
  EXPECT_EQ(p.roots[1].State, "absent");
  EXPECT_TRUE(p.roots[1].Reason.empty());
  EXPECT_EQ(CaptureWithSources(Bg(), plainIdentity(), n)->sources.size(), 3u);

  Config bad = cfg();
  bad.FreshnessTimeout = nanoseconds(0);
  // A refused config leaves the preview without roots, and the reason stands on the preview
  // itself.
  Preview refused = PreviewSources(Bg(), nanoseconds(0), 0, bad);
  EXPECT_TRUE(refused.roots.empty());
  EXPECT_EQ(refused.reason, "invalid-config");
}

TEST_F(Sources, CancelledWalkIsTimedOut) {
  auto n = cfg().Normalize().value();
  testing::WriteFile(n.ClaudeProjectsRoot + "/p/a.jsonl", "{}\n");
  auto c = ctx::WithCancel(Bg());
  // Cancelled before the walk starts, so the result does not hang on timing. A cancel gets the
  // same reason as a timeout.
  c.cancel();
  auto d = DiscoverSources(c.ctx, kClaudeRoot, n.ClaudeProjectsRoot, true, 0);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(FailureReason(d.error()), "timed-out");
}

TEST(IdentityInput, BoundedAndFramed) {
  std::string big(100000, 'x');
  // Two parts of 100000 bytes come out as 99 bytes.
  EXPECT_EQ(BoundedIdentityInput("source", {big, big}).size(), 93u + 6u);
  // Joined bare, both lists would read "abc"; the bounds between parts have to show in the result.
  EXPECT_NE(BoundedIdentityInput("source", {"ab", "c"}), BoundedIdentityInput("source", {"a", "bc"}));
  EXPECT_NE(BoundedIdentityInput("source", {"a"}), BoundedIdentityInput("fact", {"a"}));
  // ff fe splits into the six-bit groups 63, 63 and 56. The alphabets differ at 63, '/' against
  // '_', and no '=' padding is added.
  EXPECT_EQ(Base64Raw("\xff\xfe", false), "//4");
  EXPECT_EQ(Base64Raw("\xff\xfe", true), "__4");
}

}  // namespace
}  // namespace zv::analyticsindex
