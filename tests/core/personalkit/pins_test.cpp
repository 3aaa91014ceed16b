/*
 * Checks pins, JSON files that keep a base tree together with the decision made about a skill. A
 * pin's path is computed from the skill, the choice, the fork source and two tree digests, so a
 * file can be checked against its own name. The tests follow a pin's life: EncodePin writes it,
 * DecodePin and ReadPin check it, LoadPins collects a folder of them, and SelectPins keeps those
 * that the resolution records still call for. BlockingPin covers the reverse, a record whose pin
 * is not there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/personalkit/errors.h"
#include "core/personalkit/pins.h"
#include "core/skilloverlay/apply.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Makes a well-formed digest from a small number, as 64 hex digits padded with zeros. D(9) ends in
// 9 and D(10) in a. No tree needs to have this digest.
std::string D(int n) { return fmt::format("sha256:{:064x}", n); }

// One plain and one executable file, so that a test can notice a lost file mode.
skilloverlay::Tree Base() {
  Result<skilloverlay::Tree> t = skilloverlay::NewTree(
      {{"SKILL.md", "100644", "---\nname: r\n---\n"}, {"run.sh", "100755", "#!/bin/sh\n"}});
  EXPECT_TRUE(t);
  return *t;
}

struct Named {
  std::string path, bytes;
};
// Path and bytes come from the same values, so DecodePin accepts the pair. Changing for_tree alone
// gives another valid pin of the same tree.
Named KeepOld(const skilloverlay::Tree& tree, const std::string& for_tree,
              const std::string& id = "@zolvane/r") {
  Result<std::string> bytes = EncodePin(id, "keep-old", "", for_tree, tree);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return {*PinPath(id, "keep-old", "", tree.Digest(), for_tree), *bytes};
}

TEST(Pins, EncodeAndDecode) {
  skilloverlay::Tree base = Base();
  Named p = KeepOld(base, D(9));
  EXPECT_TRUE(p.bytes.ends_with("}\n"));
  Result<loadedPin> back = DecodePin(p.path, p.bytes);
  ASSERT_TRUE(back) << back.error().Message();
  // Equal digests stand for equal trees, so names and contents need no check of their own.
  EXPECT_EQ(back->tree.Digest(), base.Digest());
  EXPECT_EQ(back->tree.FindEntry("run.sh")->Mode, "100755");
  EXPECT_EQ(back->pin.ForTree, D(9));

  struct Refusal {
    std::string choice, from, message;
  };
  // A fork pin needs a source and a keep-old pin must not have one. use-upstream keeps nothing of
  // the old base, so it has no pin at all.
  for (const Refusal& r : std::vector<Refusal>{
           {"use-upstream", "", "a use-upstream resolution pins no base"},
           {"fork", "", "a fork pin names the skill it copies, and only a fork pin does"},
           {"keep-old", "@zolvane/x", "only a fork pin does"}}) {
    Result<std::string> e = EncodePin("@zolvane/r", r.choice, r.from, D(9), base);
    ASSERT_FALSE(e) << r.message;
    EXPECT_NE(e.error().Message().find(r.message), std::string::npos) << e.error().Message();
  }
  Result<std::string> empty = EncodePin("@zolvane/r", "keep-old", "", D(9), skilloverlay::Tree());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("pin of @zolvane/r has no base tree"), std::string::npos);
}

TEST(Pins, DecodeRefusals) {
  skilloverlay::Tree base = Base();
  Named p = KeepOld(base, D(9));
  // Same skill and same base for another target tree. Its path is a proper pin name, but not the
  // name for p's contents.
  Named other = KeepOld(base, D(8));
  // Edits p's JSON as text. The from text must match the encoder's output exactly, spaces
  // included, or replace throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = p.bytes;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name, path, bytes, message;
  };
  // BadDigest changes a digest that the file name depends on, yet it expects the digest message.
  // Contents are therefore checked before the name.
  const std::vector<Case> cases = {
      {"Renamed", other.path, p.bytes, ": is named for other contents; expected " + p.path},
      {"KeepOldFrom", p.path,
       with("\"choice\": \"keep-old\",", "\"choice\": \"keep-old\", \"from\": \"@zolvane/x\","),
       ": a keep-old pin copies no other skill"},
      {"ForkNoFrom", p.path, with("keep-old", "fork"),
       ": a fork pin needs the skill identity it copies"},
      {"Unknown", p.path, with("\"schema\"", "\"extra\": \"x\", \"schema\""),
       ": does not match zolvane.personal-kit-pin/v1"},
      {"Trailing", p.path, p.bytes + "x", ": has trailing data"},
      {"Schema", p.path, with("personal-kit-pin/v1", "personal-kit-pin/v2"),
       ": schema must be zolvane.personal-kit-pin/v1"},
      {"BadDigest", p.path, with(D(9), "sha256:XYZ"), "two tree digests"},
      {"Base64", p.path, with("\"contentBase64\": \"", "\"contentBase64\": \"!"),
       ": contentBase64 of "},
  };
  for (const Case& c : cases) {
    Result<loadedPin> d = DecodePin(c.path, c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(CodeOf(d.error()), "personal_kit.invalid") << c.name;
    EXPECT_NE(d.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << d.error().Message();
  }
}

TEST(Pins, SizeBoundary) {
  Named p = KeepOld(Base(), D(9));
  // Newlines after the JSON are whitespace and pass, unlike the x in the Trailing case, so the
  // padding changes nothing but the size.
  std::string exact = p.bytes + std::string(kMaxPinBytes - p.bytes.size(), '\n');
  std::map<std::string, std::string> files{{p.path, exact}};
  EXPECT_TRUE(ReadPin(skilloverlay::MemoryDirView(files), p.path).ok());
  files[p.path].push_back('\n');
  Result<loadedPin> over = ReadPin(skilloverlay::MemoryDirView(files), p.path);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find(p.path + " exceeds 67108864 bytes"), std::string::npos)
      << over.error().Message();
}

TEST(Pins, LoadCountsOnlyWellNamedFiles) {
  skilloverlay::Tree base = Base();
  std::map<std::string, std::string> files;
  // A different target digest for each i gives each pin its own path, which fills the folder
  // exactly to the limit.
  for (int i = 0; i < static_cast<int>(kMaxPins); ++i) {
    Named p = KeepOld(base, D(i));
    files[p.path] = p.bytes;
  }
  files["pins/notes.txt"] = "x";
  LoadedPins at = LoadPins(std::make_unique<skilloverlay::MemoryDirView>(files).get());
  EXPECT_TRUE(at.errors.empty());
  EXPECT_EQ(at.pins.size(), kMaxPins);
  // Named like a pin but not a valid one. It counts all the same, and since the limit is the
  // single error reported, its contents are not complained about.
  files[fmt::format("pins/{:064x}.json", 0)] = "{}";
  // The temporary view lives until the end of this statement, so the loaded pins must not depend
  // on it afterwards.
  LoadedPins over = LoadPins(std::make_unique<skilloverlay::MemoryDirView>(files).get());
  ASSERT_EQ(over.errors.size(), 1u);
  EXPECT_NE(over.errors[0].Message().find("pins holds more than 1000 pins"), std::string::npos);
  EXPECT_TRUE(over.pins.empty());
  // Having no folder to look at counts as having no pins.
  EXPECT_TRUE(LoadPins(nullptr).pins.empty());
}

TEST(Pins, LoadFromDiskIgnoresLinksAndFolders) {
  TempDir dir;
  Named p = KeepOld(Base(), D(9));
  Named q = KeepOld(Base(), D(8));
  WriteFile(dir.Join(p.path), p.bytes);
  WriteFile(dir.Join("elsewhere.json"), q.bytes);
  // The link has the right name for q and leads to q's valid bytes, so being a link is the only
  // reason to skip it. The pins folder exists by now because p was written first.
  ASSERT_EQ(symlink("../elsewhere.json", dir.Join(q.path).c_str()), 0);
  ASSERT_EQ(mkdir(dir.Join(fmt::format("pins/{:064x}.json", 7)).c_str(), 0755), 0);
  Result<std::unique_ptr<DirView>> view = skilloverlay::OpenDirView(dir.path());
  ASSERT_TRUE(view);
  LoadedPins l = LoadPins(view->get());
  // Links and folders are passed over silently and not reported as errors.
  EXPECT_TRUE(l.errors.empty());
  ASSERT_EQ(l.pins.size(), 1u);
  EXPECT_EQ(l.pins[0].path, p.path);
}

// from is the base tree that a pin holds, to is the tree that was on offer when the choice was
// made.
ResolutionRecord Rec(const std::string& choice, const std::string& from, const std::string& to,
                     const std::string& to_version, const std::string& identity = "@zolvane/r") {
  ResolutionRecord r;
  r.Identity = identity;
  r.Choice = choice;
  r.BaseTreeFrom = from;
  r.BaseTreeTo = to;
  r.Kit = "torvik";
  r.ToVersion = to_version;
  return r;
}

TEST(Pins, Selection) {
  skilloverlay::Tree base = Base();
  Named p = KeepOld(base, D(9));
  loadedPin pin = *DecodePin(p.path, p.bytes);
  // The newest record naming the pin gives its target version.
  std::vector<ResolutionRecord> records = {Rec("keep-old", base.Digest(), D(9), "1.2.0"),
                                           Rec("keep-old", base.Digest(), D(9), "1.10.0")};
  // The flag says that the records could be read, and the map gives the version of each kit that
  // the manifest extends now.
  SelectedPins s = SelectPins({pin}, records, true, {}, {{"torvik", "1.10.0"}});
  ASSERT_EQ(s.pins.size(), 1u);
  // Compared as text, 1.10.0 would sort before 1.2.0, so this also guards the choice of the newest
  // version.
  EXPECT_EQ(s.pins[0].toVersion, "1.10.0");

  // A later decision on the same skill supersedes the keep-old pin once the
  // manifest extends its version.
  records.push_back(Rec("use-upstream", D(9), D(10), "2.1.0"));
  EXPECT_EQ(SelectPins({pin}, records, true, {}, {{"torvik", "2.0.0"}}).pins.size(), 1u);
  EXPECT_TRUE(SelectPins({pin}, records, true, {}, {{"torvik", "2.1.0"}}).pins.empty());
  EXPECT_EQ(SelectPins({pin}, records, true, {}, {}).pins.size(), 1u);  // kit no longer extended

  // No record names it: reported, dropped; unreadable records select all.
  SelectedPins unnamed = SelectPins({pin}, {}, true, {}, {});
  EXPECT_TRUE(unnamed.pins.empty());
  EXPECT_EQ(unnamed.unnamed, (std::vector<std::string>{p.path}));
  // With false for the flag nobody can tell which pins are still wanted, so none is dropped, and
  // the target version stays empty.
  SelectedPins all = SelectPins({pin}, {}, false, {}, {});
  ASSERT_EQ(all.pins.size(), 1u);
  EXPECT_EQ(all.pins[0].toVersion, "");

  // A keep-old pin applies while the foundation ships the declined tree.
  EXPECT_NE(PinFor({pin}, "@zolvane/r", "foundation", "", D(9)), nullptr);
  // D(10) is not the tree that was declined, so the old decision says nothing about it.
  EXPECT_EQ(PinFor({pin}, "@zolvane/r", "foundation", "", D(10)), nullptr);
}

TEST(Pins, Blocking) {
  skilloverlay::Tree base = Base();
  std::vector<ResolutionRecord> records = {Rec("keep-old", base.Digest(), D(9), "1.1.0")};
  Named p = KeepOld(base, D(9));
  // The first argument lists the pins that are present, here none. The record still applies, since
  // the foundation ships the declined tree D(9), so going on must be stopped.
  Status blocks =
      BlockingPin({}, records, {}, {{"torvik", "1.1.0"}}, "@zolvane/r", "foundation", D(9));
  ASSERT_TRUE(blocks);
  // The expected path is worked out from the record alone, which lets the message name a file that
  // is not there.
  EXPECT_NE(blocks.Message().find(p.path +
                                  ", the keep-old pin of @zolvane/r that resolutions.json records, "
                                  "is missing or unreadable"),
            std::string::npos)
      << blocks.Message();
  EXPECT_FALSE(BlockingPin({p.path}, records, {}, {}, "@zolvane/r", "foundation", D(9)));
  // The foundation ships another tree now: the decision no longer applies.
  EXPECT_FALSE(BlockingPin({}, records, {}, {}, "@zolvane/r", "foundation", D(10)));
}

TEST(Pins, MovedForkSourceKeepsItsPinNamed) {
  skilloverlay::Tree base = Base();
  Result<std::string> bytes = EncodePin("@local/r", "fork", "@zolvane/old", D(9), base);
  ASSERT_TRUE(bytes);
  std::string path = *PinPath("@local/r", "fork", "@zolvane/old", base.Digest(), D(9));
  loadedPin pin = *DecodePin(path, *bytes);
  std::vector<ResolutionRecord> records = {Rec("fork", base.Digest(), D(9), "1.1.0", "@local/r")};
  ForkSources sources;
  // The manifest now copies @zolvane/new, while the pin's path was computed with @zolvane/old.
  sources.SetFork("@local/r", "@zolvane/new");
  // With the new source the record leads to a different path, so the pin looks as if no record
  // named it.
  EXPECT_TRUE(SelectPins({pin}, records, true, sources, {}).pins.empty());
  // Must run before the selection below. It looks at the pins present and ties the record back to
  // the source it was made with.
  MapMovedForkSources(sources, records, {pin}, {path});
  EXPECT_EQ(sources.Of(records[0]), "@zolvane/old");
  SelectedPins s = SelectPins({pin}, records, true, sources, {});
  ASSERT_EQ(s.pins.size(), 1u);
  EXPECT_TRUE(s.unnamed.empty());
  EXPECT_FALSE(BlockingPin({path}, records, sources, {}, "@local/r", "fork", base.Digest()));
  // Finds the pin by its fork identity although its source differs from the current one, which is
  // how a moved source is noticed.
  EXPECT_NE(MovedPin({pin}, "@local/r", "@zolvane/new"), nullptr);
}

}  // namespace
}  // namespace zv::personalkit
