/*
 * Runs PrepareSkillSnapshots against in-memory kits and checks what it returns or the exact
 * message it refuses with. A test fills a file map, wraps it in a source, names the selected
 * skills through a kit's "skills" export and passes both in one request. Successful runs are
 * checked for file contents and archive marks; the others cover unsafe or colliding names, missing
 * source abilities, size and count limits, disabled skills and cancellation. The kit name in the
 * request and the key in the file map must both be "kit", or the source finds nothing.
 */
#include "adapters/portable/skills.h"

#include <gtest/gtest.h>

#include "adapters/portable/neutralize.h"
#include "memsource.h"

namespace zv::portable {
namespace {

using testing::Entries;
using testing::FullSource;
using testing::MakeKit;
using testing::MemSource;
using testing::WalkSource;

// Carries both a model key and a tool name in backticks, so neutralizing it changes the front
// matter as well as the body.
const char* kSkill = "---\nname: s\nmodel: opus\n---\nUse `Read`.\n";

framework::EmitRequest Request(std::shared_ptr<const kitsource::Source> source,
                               kitloader::Value skills) {
  framework::EmitRequest req;
  req.Kit = MakeKit("kit", {{"skills", std::move(skills)}});
  req.Source = std::move(source);
  return req;
}

// Success becomes "<ok>", so a case that should have been refused shows up as a plain string
// mismatch instead of touching an error that isn't there.
std::string Error_(const Result<std::vector<SkillSnapshot>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().Message();
}

TEST(PortableSnapshots, FilesMarkedForTheArchiveAndNeutralized) {
  // Inside zv::portable, testing means zv::portable::testing and hides gtest's namespace of that
  // name; gtest's own names need a leading ::, as in ::testing.
  auto src = std::make_shared<FullSource>(testing::Files{{"kit",
                                                          {
                                                              {"skills/a/SKILL.md", kSkill},
                                                              {"skills/a/README.md", "readme"},
                                                              {"skills/a/references/a.md", "ref"},
                                                              {"skills/a/references/SKILL.md", ""},
                                                              {"skills/a/scripts/run.sh", "echo"},
                                                              {"skills/a/assets/logo.png", "PNG"},
                                                              {"skills/a/docs/SKILL.md", kSkill},
                                                          }}});
  auto snaps =
      PrepareSkillSnapshots(ctx::Context::Background(), Request(src, Entries({{"", "skills/a/"}})));
  ASSERT_TRUE(snaps.ok()) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  const SkillSnapshot& s = snaps->front();
  EXPECT_EQ(s.name, "a");
  // The pointers lead into the snapshot's own file list, so snaps must stay alive and unchanged
  // while they are used. Looking up a name that isn't there would insert a null pointer.
  std::map<std::string, const SkillSnapshotFile*> by;
  for (const auto& f : s.files) by[f.name] = &f;
  ASSERT_EQ(by.size(), 7u);
  // Built with the same functions neutralize_test.cpp checks, so this test shows that they are
  // applied to SKILL.md files, not that their wording is right.
  const std::string neutral = WithAdaptationBanner(NeutralizeContent(kSkill));
  EXPECT_EQ(by["SKILL.md"]->data, neutral);
  EXPECT_FALSE(by["SKILL.md"]->zipData.has_value());
  EXPECT_TRUE(by["SKILL.md"]->includeZIP);
  EXPECT_TRUE(by["README.md"]->includeZIP);
  EXPECT_TRUE(by["references/a.md"]->includeZIP);
  EXPECT_TRUE(by["scripts/run.sh"]->includeZIP);
  // The file is still in the snapshot; it is only left out of the archive.
  EXPECT_FALSE(by["assets/logo.png"]->includeZIP);
  // A nested SKILL.md under references/ keeps its own bytes (even empty) for
  // the archive; elsewhere it is only neutralized for the folder.
  EXPECT_EQ(by["references/SKILL.md"]->zipData, std::optional<std::string>(""));
  EXPECT_EQ(by["references/SKILL.md"]->data, WithAdaptationBanner(""));
  EXPECT_FALSE(by["docs/SKILL.md"]->includeZIP);
  EXPECT_FALSE(by["docs/SKILL.md"]->zipData.has_value());
  EXPECT_EQ(by["docs/SKILL.md"]->data, neutral);
}

// Each case uses a FullSource, so a refusal comes from the kit's content or export and not from an
// ability the source lacks.
TEST(PortableSnapshots, Refusals) {
  struct Case {
    const char* name;
    testing::Files files;
    // Held as a plain Value so that the last case can pass a string where a list belongs.
    kitloader::Value skills;
    std::string want;
  };
  // A skill claims two names, its own and that name plus ".zip", which is why "x" and "x.zip"
  // clash in either order. Names are compared without regard to case or Unicode composition: the
  // two spellings of "café" use one code point for the last letter or an "e" with a combining
  // accent. In the long name case, 252 characters and ".zip" make 256, the same length that is
  // refused for a file's path segment. Upper-case paths sort first in the map, so "A" is met
  // before "a/b" and "B/c" before "b", which decides the order in the message.
  const std::vector<Case> cases = {
      {"file entry",
       {{"kit", {{"skills/a.md", "x"}}}},
       Entries({{"", "skills/a.md"}}),
       "portable emitter: skill \"a\" must be a directory containing root SKILL.md for --zip"},
      {"no root SKILL.md",
       {{"kit", {{"skills/a/README.md", "x"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: skill \"a\" requires exactly one root SKILL.md for --zip"},
      {"lower-case skill.md",
       {{"kit", {{"skills/a/skill.md", "x"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: skill \"a\" requires exactly one root SKILL.md for --zip"},
      {"case-only destination collision",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/b/SKILL.md", "x"}}}},
       Entries({{"Tool", "skills/a/"}, {"tool", "skills/b/"}}),
       "portable emitter: colliding skill destinations \"Tool\" and \"tool\""},
      {"normalization-only collision",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/b/SKILL.md", "x"}}}},
       Entries({{"caf\xC3\xA9", "skills/a/"}, {"cafe\xCC\x81", "skills/b/"}}),
       "portable emitter: colliding skill destinations \"caf\xC3\xA9\" and \"cafe\xCC\x81\""},
      {"x.zip after x",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/b/SKILL.md", "x"}}}},
       Entries({{"x", "skills/a/"}, {"x.zip", "skills/b/"}}),
       "portable emitter: colliding skill destinations \"x.zip\" and \"x.zip\""},
      {"x after x.zip",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/b/SKILL.md", "x"}}}},
       // x itself is free; its archive name is the first skill's name.
       Entries({{"x.zip", "skills/a/"}, {"x", "skills/b/"}}),
       "portable emitter: colliding skill destinations \"x.zip\" and \"x.zip\""},
      {"slash in name",
       {{"kit", {{"skills/a/SKILL.md", "x"}}}},
       Entries({{"a/b", "skills/a/"}}),
       "portable emitter: unsafe skill destination \"a/b\""},
      {"trailing dot",
       {{"kit", {{"skills/a/SKILL.md", "x"}}}},
       Entries({{"a.", "skills/a/"}}),
       "portable emitter: unsafe skill destination \"a.\""},
      {"device name",
       {{"kit", {{"skills/lpt1/SKILL.md", "x"}}}},
       Entries({{"", "skills/lpt1/"}}),
       "portable emitter: unsafe skill destination \"lpt1\""},
      {"long name",
       {{"kit", {{"skills/a/SKILL.md", "x"}}}},
       Entries({{std::string(252, 'n'), "skills/a/"}}),
       "portable emitter: skill destination \"" + std::string(252, 'n') +
           ".zip\" exceeds filesystem leaf limit"},
      {"case collision of files",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/a/a/b", "1"}, {"skills/a/A/B", "2"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: colliding skill files \"A/B\" and \"a/b\""},
      {"file before directory",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/a/A", "1"}, {"skills/a/a/b", "2"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: file/directory collision \"A\" and \"a/b\""},
      {"directory before file",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/a/B/c", "1"}, {"skills/a/b", "2"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: file/directory collision \"B/c\" and \"b\""},
      {"unsafe file",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/a/x:y", "1"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: unsafe skill file \"x:y\": unsafe kit package archive: colon in entry "
       "path \"x:y\""},
      {"long segment",
       {{"kit", {{"skills/a/SKILL.md", "x"}, {"skills/a/" + std::string(256, 's'), "1"}}}},
       Entries({{"", "skills/a/"}}),
       "portable emitter: unsafe skill file \"" + std::string(256, 's') +
           "\": path segment exceeds filesystem leaf limit"},
      {"not a list",
       {{"kit", {}}},
       kitloader::Value::String("skills/"),
       "portable emitter: skills export must be a list"},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<FullSource>(c.files);
    // The full message is compared, so a case that is refused for another reason fails too.
    EXPECT_EQ(Error_(PrepareSkillSnapshots(ctx::Context::Background(), Request(src, c.skills))),
              c.want)
        << c.name;
  }
}

TEST(PortableSnapshots, SourceAbilitiesAreRequired) {
  testing::Files files = {{"kit", {{"skills/a/SKILL.md", "x"}}}};
  auto ctx = ctx::Context::Background();
  // This source lacks both abilities, and the message names the walk, so that one is checked
  // first.
  EXPECT_EQ(Error_(PrepareSkillSnapshots(
                ctx, Request(std::make_shared<MemSource>(files), Entries({{"", "skills/a/"}})))),
            "portable emitter: source cannot walk skill \"a\" for --zip");
  EXPECT_EQ(Error_(PrepareSkillSnapshots(
                ctx, Request(std::make_shared<WalkSource>(files), Entries({{"", "skills/a/"}})))),
            "portable emitter: source cannot provide bounded reads for skill \"a\"");
}

TEST(PortableSnapshots, FileCountLimit) {
  testing::Files files;
  files["kit"]["skills/big/SKILL.md"] = "x";
  // Starts at 1 because SKILL.md is the first file. The others are empty, so the skill holds a
  // single byte and only the file count can reach a limit.
  for (int i = 1; i < kMaxSkillFiles; ++i) files["kit"]["skills/big/f" + std::to_string(i)] = "";
  auto req = Request(std::make_shared<FullSource>(files), Entries({{"", "skills/big/"}}));
  auto ctx = ctx::Context::Background();
  ASSERT_TRUE(PrepareSkillSnapshots(ctx, req).ok());  // exactly 10,000 files pass

  files["kit"]["skills/big/one-more"] = "";
  // The source took a copy of files, so the added file counts only once a new source is built.
  req = Request(std::make_shared<FullSource>(files), Entries({{"", "skills/big/"}}));
  EXPECT_EQ(Error_(PrepareSkillSnapshots(ctx, req)),
            "portable emitter: skill \"big\" snapshot exceeds safety limits");
}

TEST(PortableSnapshots, ReadsAreBoundedByTheSkillAllowance) {
  // The large file alone is exactly kMaxSkillBytes long, and FullSource lets a read equal to its
  // limit pass. The expected error therefore needs a smaller limit, which the byte of SKILL.md,
  // sorted ahead of "assets", accounts for.
  testing::Files files = {{"kit",
                           {{"skills/a/SKILL.md", "x"},
                            {"skills/a/assets/big.bin", std::string(kMaxSkillBytes, 'b')}}}};
  auto r = PrepareSkillSnapshots(
      ctx::Context::Background(),
      Request(std::make_shared<FullSource>(files), Entries({{"", "skills/a/"}})));
  EXPECT_EQ(Error_(r),
            "portable emitter: read skill file \"skills/a/assets/big.bin\": exceeds read limit");
}

TEST(PortableSnapshots, DisabledSkillIsNeitherReadNorValidated) {
  testing::Files files = {{"kit", {{"skills/ok/SKILL.md", "x"}}}};
  // The second entry would fail on two counts if it were looked at: "con" is a reserved device
  // name on Windows, and the source has nothing under its path.
  auto req = Request(std::make_shared<FullSource>(files),
                     Entries({{"", "skills/ok/"}, {"con", "skills/missing"}}));
  // The key joins kit name, export name and skill name with slashes.
  req.DisabledKeys = std::set<std::string>{"kit/skills/con"};
  auto snaps = PrepareSkillSnapshots(ctx::Context::Background(), req);
  ASSERT_TRUE(snaps.ok()) << snaps.error().Message();
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ(snaps->front().name, "ok");
}

TEST(PortableSnapshots, CancelledContextStopsPreparation) {
  testing::Files files = {{"kit", {{"skills/a/SKILL.md", "x"}}}};
  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  auto r = PrepareSkillSnapshots(
      c.ctx, Request(std::make_shared<FullSource>(files), Entries({{"", "skills/a/"}})));
  ASSERT_FALSE(r.ok());
  // errors::Is is used instead of comparing messages, so the cancellation may be wrapped in
  // another error.
  EXPECT_TRUE(errors::Is(r.error(), c.ctx.Err()));
}

TEST(PortableSnapshots, NoSkillsExport) {
  // Built by hand because Request always adds a "skills" export. A kit without one yields an empty
  // list, not an error, even though this source holds no kit at all.
  framework::EmitRequest req;
  req.Kit = MakeKit("kit", {});
  req.Source = std::make_shared<FullSource>(testing::Files{});
  auto r = PrepareSkillSnapshots(ctx::Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace zv::portable

namespace zv::portable {
namespace {

// Six times 8,500 is 51,000 files, which is refused; five times is 42,500, which passes. Each
// skill must stay below the limit for a single skill, or that check would fire first with a
// different message.
TEST(PortableSnapshots, RequestFileLimitCountsEverySelectedSkill) {
  // Six skills of 8,500 files pass one by one but not together.
  testing::Files files;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int s = 0; s < 6; ++s) {
    const std::string dir = "skills/s" + std::to_string(s) + "/";
    files["kit"][dir + "SKILL.md"] = "x";
    // Adds 8,499 files, which together with SKILL.md makes 8,500.
    for (int i = 1; i < 8500; ++i) files["kit"][dir + std::to_string(i)] = "";
    entries.push_back({"", dir});
  }
  framework::EmitRequest req;
  req.Source = std::make_shared<testing::FullSource>(files);
  req.Kit = testing::MakeKit("kit", {{"skills", testing::Entries(entries)}});
  auto r = PrepareSkillSnapshots(ctx::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "portable emitter: selected skill snapshots exceed request safety limits");
  // Only the export shrinks; the source still holds all six directories. That the request now
  // passes shows that files of skills it doesn't select aren't counted.
  entries.pop_back();
  req.Kit = testing::MakeKit("kit", {{"skills", testing::Entries(entries)}});
  EXPECT_TRUE(PrepareSkillSnapshots(ctx::Context::Background(), req).ok());
}

}  // namespace
}  // namespace zv::portable
