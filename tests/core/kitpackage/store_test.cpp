/*
 * Exercises the kit package store in two halves: strict decoding and matching of a kit's neutral
 * registrations, and the run directories of NeutralStore. The decoding tests write JSON to the
 * place ReadNeutralRegistrations looks in, then compare decoded members or the start of the error
 * message. The store tests create runs with CreateRun, change ages on disk, and check what Prune
 * and Release leave behind. A run lives below a kit folder and a digest folder, and a digest
 * folder goes once no run is left in it.
 */
#include "core/kitpackage/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <string>

#include "base/errors/error.h"
#include "core/remote_registry/registry.h"
#include "support/testenv.h"

namespace zv::kitpackage {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Uses lstat, so a link counts as present even when its target is gone. Any failure of the call,
// not just a missing name, reads as absent.
bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// The handler carries a member named "anything" with a nested object, because handlers are kept
// open-ended while the other objects refuse unknown members.
const char* kGood = R"({
  "schemaVersion": "zolvane.kit-registrations/v1",
  "kitId": "review",
  "kitVersion": "1.2.0",
  "kitRootToken": "${ZOLVANE_KIT_ROOT}",
  "agents": [{"name": "critic", "path": "agents/critic.md"}],
  "commands": [],
  "skills": [{"name": "zv-review", "path": "skills/zv-review/"}],
  "hooks": {"source": "hooks/hooks.json", "entrypoints": ["hooks/pre.sh"],
            "registrations": [{"event": "PreToolUse", "matcher": "Bash",
                               "handler": {"type": "command", "command": "x", "anything": {"a": 1}}}]}
})";

// Writes the text below content/review/.zolvane, so the kit id passed to the reader has to stay
// "review" for the file to be found.
Result<NeutralRegistrations> Read(const std::string& text) {
  TempDir t;
  WriteFile(t.Join("content/review/.zolvane/registrations.json"), text);
  return ReadNeutralRegistrations(t.Join("content"), "review");
}

TEST(NeutralRegistrationsTest, DecodesEveryMember) {
  // Blank space after the closing brace is accepted; only further JSON values count as trailing
  // data, as the "{} {}" case below shows.
  auto r = Read(std::string(kGood) + "\n  \n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SchemaVersion, "zolvane.kit-registrations/v1");
  EXPECT_EQ(r->KitID, "review");
  ASSERT_EQ(r->Agents.size(), 1u);
  EXPECT_EQ(r->Agents[0].Path, "agents/critic.md");
  EXPECT_EQ(r->Skills[0].Name, "zv-review");
  EXPECT_EQ(r->Hooks.Entrypoints, std::vector<std::string>{"hooks/pre.sh"});
  ASSERT_EQ(r->Hooks.Registrations.size(), 1u);
  EXPECT_EQ(r->Hooks.Registrations[0].Handler.size(), 3u);
  // Handler members keep document order, so index 2 is "anything". Its value is held as compact
  // JSON text: {"a": 1} comes back as {"a":1}.
  EXPECT_EQ(r->Hooks.Registrations[0].Handler[2].second, R"({"a":1})");
  EXPECT_FALSE(CheckRegistrationsMatch(*r, "review", "1.2.0"));
}

TEST(NeutralRegistrationsTest, StrictRefusals) {
  const std::string p = "invalid remote registry artifact: ";
  struct Case {
    std::string text;
    std::string want;  // prefix of the message
  } cases[] = {
      {R"({"schemaVersion": "x", "extra": 1})", p + "decode neutral package registrations: "},
      {R"({"agents": [{"name": "a", "path": "b", "x": 1}]})", p + "decode neutral package registrations: "},
      {R"({"hooks": {"source": "s", "x": []}})", p + "decode neutral package registrations: "},
      {R"({"hooks": {"registrations": [{"event": "e", "x": 1}]}})",
       p + "decode neutral package registrations: "},
      {R"({"kitId": 7})", p + "decode neutral package registrations: "},
      {"[1, 2]", p + "decode neutral package registrations: "},
      {"{", p + "decode neutral package registrations: "},
      {"{} {}", p + "neutral package registrations hold trailing data"},
      {"{}\n[]", p + "neutral package registrations hold trailing data"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 matches only at the start, which makes this a prefix test. What
    // follows the prefix is the decoder's own detail and is left open.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), remote_registry::ErrInvalidArtifact()));
  }
  TempDir t;
  // Nothing was written below this directory, so the read itself fails and the message lacks the
  // word "decode".
  auto missing = ReadNeutralRegistrations(t.path(), "review");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind(p + "neutral package registrations: ", 0), 0u);
}

TEST(NeutralRegistrationsTest, MembersMustMatchThePackage) {
  // Aggregate initialisation fills the first four members in declaration order; reordering them in
  // the struct would silently change this test.
  NeutralRegistrations r{"zolvane.kit-registrations/v1", "review", "1.2.0", "${ZOLVANE_KIT_ROOT}"};
  const std::string p = "invalid remote registry artifact: ";
  // Each case changes a fresh copy, so exactly one member disagrees and the message can only come
  // from that check.
  auto with = [&](auto change) {
    NeutralRegistrations c = r;
    change(c);
    return CheckRegistrationsMatch(c, "review", "1.2.0").Message();
  };
  EXPECT_EQ(with([](auto& c) { c.SchemaVersion = "v2"; }),
            p + "neutral package registrations schema \"v2\", want \"zolvane.kit-registrations/v1\"");
  EXPECT_EQ(with([](auto& c) { c.KitID = "other"; }),
            p + "neutral package registrations name kit \"other\", want \"review\"");
  EXPECT_EQ(with([](auto& c) { c.KitVersion = "2.0.0"; }),
            p + "neutral package registrations version \"2.0.0\", kit.yaml version \"1.2.0\"");
  EXPECT_EQ(with([](auto& c) { c.KitRootToken = "$ROOT"; }),
            p + "neutral package registrations kit root token \"$ROOT\", want \"${ZOLVANE_KIT_ROOT}\"");
}

// Sets access and modification time to the given number of hours ago. A failed assertion here
// leaves only this helper, and the calling test carries on.
void Age(const std::string& path, std::chrono::hours by) {
  auto when = std::chrono::system_clock::now() - by;
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct utimbuf u {t, t};
  ASSERT_EQ(utime(path.c_str(), &u), 0);
}

TEST(NeutralStoreTest, RunsAreReleasedAndPruned) {
  TempDir t;
  NeutralStore store{t.Join("kits")};
  std::string d1(64, 'a'), d2(64, 'b');
  auto old1 = store.CreateRun("review", d1);
  auto young = store.CreateRun("review", d1);
  ASSERT_TRUE(old1.ok() && young.ok());
  struct stat st {};
  ASSERT_EQ(stat(old1->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((t.Join("kits/review/neutral/") + d1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteFile(t.Join("kits/review/neutral/") + d1 + "/stray", "x");
  WriteFile(t.Join("kits/review/neutral/loose-file"), "x");
  // Only the first run is aged, past a day; its sibling under the same digest stays fresh and has
  // to survive the first Prune.
  Age(*old1, std::chrono::hours(25));
  auto keep = store.CreateRun("review", d2);
  ASSERT_TRUE(keep.ok());
  store.Prune("review", d2, *keep, std::chrono::system_clock::now());
  EXPECT_FALSE(Exists(*old1));
  EXPECT_TRUE(Exists(*young));
  // A plain file inside a digest folder is swept even though it is new, while one lying beside the
  // digest folders is left alone.
  EXPECT_FALSE(Exists(t.Join("kits/review/neutral/") + d1 + "/stray"));
  EXPECT_TRUE(Exists(t.Join("kits/review/neutral/loose-file")));
  EXPECT_TRUE(Exists(*keep));

  // A day later both earlier runs go, and the emptied digest directory too.
  store.Prune("review", d2, *keep, std::chrono::system_clock::now() + std::chrono::hours(25));
  // This run was never aged on disk. The clock value handed to Prune moved 25 hours ahead instead,
  // which has the same effect, yet the kept run survives it.
  EXPECT_FALSE(Exists(*young));
  EXPECT_FALSE(Exists(t.Join("kits/review/neutral/") + d1));
  EXPECT_TRUE(Exists(*keep));

  NeutralInstall install;
  install.runDir = *keep;
  // Gives the run a nested file, so Release has to remove a whole tree and not just an empty
  // directory.
  WriteFile(*keep + "/content/review/kit.yaml", "name: review\n");
  EXPECT_FALSE(install.Release());
  EXPECT_FALSE(Exists(*keep));
  EXPECT_FALSE(Exists(t.Join("kits/review/neutral/") + d2));
  // Releasing twice, or releasing an install that never had a run directory, is no error.
  EXPECT_FALSE(install.Release());
  EXPECT_FALSE(NeutralInstall{}.Release());
}

TEST(NeutralStoreTest, DefaultStoreIsTheKitCache) {
  zv::testing::ScopedHome home;
  setenv("ZOLVANE_HOME", (home.home() + "/zh").c_str(), 1);
  auto s = DefaultNeutralStore();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Base, home.home() + "/zh/cache/kits");
}

}  // namespace
}  // namespace zv::kitpackage
