/*
 * Checks the functions that change a personal kit's manifest as text: starting one, adding
 * overlays, forks and local skills, turning an overlay into a fork, and renaming a skill in its
 * front matter. An edit takes the current bytes and returns new bytes or an error. A successful
 * edit is usually looked at twice: the new bytes are parsed and the record compared, and the new
 * text is searched for the old lines, so that comments and quoting chosen by hand survive. In the
 * tables of cases an empty message means that the edit must pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/personalkit/edit.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/manifest.h"

namespace zv::personalkit {
namespace {

// A manifest full of comments and hand-chosen styles.
const std::string kCommented =
    "# my personal kit\n"
    "schema: zolvane.personal-kit/v1  # do not change\n"
    "name: 'my-kit'\n"
    "\n"
    "# what I build on\n"
    "extends:\n"
    "  - kit: torvik   # pinned on purpose\n"
    "    version: \"1.2.3\"\n"
    "description: >-\n"
    "  folded text\n"
    "# the skills I changed\n"
    "overlays:\n"
    "  - identity: \"@zolvane/review\"  # my review tweaks\n"
    "    dir: overlays/review\n"
    "runtimes: [claude-code]  # only this one\n";

// Every line of before appears in after, in order.
void ExpectKeptInOrder(const std::string& before, const std::string& after) {
  // Search position in after. It only moves forward, and that is what turns "is present" into "is
  // present in order".
  size_t at = 0;
  size_t start = 0;
  while (start < before.size()) {
    // before must end in a newline. Without one, nl is npos, nl + 1 wraps to 0 and the walk would
    // begin again at the first line.
    size_t nl = before.find('\n', start);
    std::string line = before.substr(start, nl - start + 1);
    // The newline is part of the searched text, so a line that gained something at its end counts
    // as lost.
    size_t found = after.find(line, at);
    // ASSERT_NE leaves this helper at the first lost line but not the test that called it, which
    // runs on with its own checks.
    ASSERT_NE(found, std::string::npos) << "lost line: " << line << "\nin:\n" << after;
    // Stepping past the match means that two equal lines in before need two separate matches in
    // after.
    at = found + line.size();
    start = nl + 1;
  }
}

// Changes the first occurrence in a copy of s. The text in from must be present: otherwise find
// gives npos and replace throws std::out_of_range.
std::string Replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Uses EXPECT_FALSE because the ASSERT macros need a function returning void. After a failure the
// caller still gets whatever Parse decoded, so later checks may fail as well.
Manifest MustParse(const std::string& bytes) {
  Parsed p = Parse(bytes);
  // The error member is true when something went wrong, the opposite of Result, which is true when
  // it holds a value.
  EXPECT_FALSE(p.error) << p.error.Message() << "\n" << bytes;
  return p.manifest;
}

TEST(Edit, InitManifestLoads) {
  Result<std::string> out = InitManifest("my-kit", "torvik", "1.2.3");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out,
            "schema: zolvane.personal-kit/v1\nname: my-kit\nextends:\n  - kit: torvik\n    "
            "version: 1.2.3\n");
  // A name of digits is allowed, but unquoted YAML would read 123 as an integer. Parsing the
  // output back shows that the name is still a string.
  Result<std::string> numeric = InitManifest("123", "torvik", "1.2.3");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(MustParse(*numeric).Name, "123");
  // The foundation must be one exact version. A caret range is refused here, before it could reach
  // a manifest.
  Result<std::string> bad = InitManifest("my-kit", "torvik", "^1.2.3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "dependency.unresolved");
}

TEST(Edit, AddOverlayKeepsEverythingElse) {
  Result<Edited> e = AddOverlay(kCommented, "@zolvane/plan", "overlays/plan", Extend{});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->dir, "overlays/plan");
  ExpectKeptInOrder(kCommented, e->bytes);
  Manifest m = MustParse(e->bytes);
  // The comparison covers order too: the new entry goes after the one already there.
  EXPECT_EQ(m.Overlays, (std::vector<OverlayRef>{{"@zolvane/review", "overlays/review"},
                                                 {"@zolvane/plan", "overlays/plan"}}));
  // An identity that already has an overlay keeps its recorded folder.
  Result<Edited> again = AddOverlay(kCommented, "@zolvane/review", "overlays/other", Extend{});
  ASSERT_TRUE(again);
  // The folder asked for was overlays/other, so callers must go on with the folder in the result
  // and not with the one they passed in.
  EXPECT_EQ(again->dir, "overlays/review");
  // Asking again for an existing overlay changes no byte. It is a success and not an error.
  EXPECT_EQ(again->bytes, kCommented);
}

TEST(Edit, AddOverlayFoundations) {
  struct Case {
    std::string name;
    Extend foundation;
    std::string message;  // "" when it passes
    // Expected length of the extends list after the edit. It is not read for refused cases, which
    // hold 0.
    size_t extends;
  };
  // kCommented extends torvik at 1.2.3. Naming the same kit and version leaves one entry, a kit
  // not yet listed makes two, and the same kit at 2.0.0 is refused instead of moving the version
  // silently.
  const std::vector<Case> cases = {
      {"SameVersion", {"torvik", "", "1.2.3", ""}, "", 1},
      {"NewKit", {"velcana", "", "0.1.0", ""}, "", 2},
      {"OtherVersion",
       {"torvik", "", "2.0.0", ""},
       "personal-kit.yaml extends torvik at 1.2.3, not 2.0.0; rebase the personal kit first",
       0},
      {"Range", {"velcana", "", "^1.0.0", ""}, "not an exact version", 0},
  };
  for (const Case& c : cases) {
    Result<Edited> e = AddOverlay(kCommented, "@zolvane/plan", "overlays/plan", c.foundation);
    if (!c.message.empty()) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_NE(e.error().Message().find(c.message), std::string::npos) << e.error().Message();
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << e.error().Message();
    ExpectKeptInOrder(kCommented, e->bytes);
    Manifest m = MustParse(e->bytes);
    ASSERT_EQ(m.Extends.size(), c.extends) << c.name;
    // back() suits both passing cases: with SameVersion the single entry is also the last, and
    // with NewKit the added entry is.
    EXPECT_EQ(m.Extends.back().Kit, c.foundation.Kit) << c.name;
    EXPECT_EQ(m.Extends.back().Version, c.foundation.Version) << c.name;
  }
}

// A key with nothing after it, such as "overlays:", is null in YAML and not an empty list. The
// edits must still be able to put an entry under it.
TEST(Edit, NullListsBecomeLists) {
  const std::string head =
      "schema: zolvane.personal-kit/v1\nname: a\nextends:\n  - kit: k\n    version: 1.0.0\n";
  Result<Edited> o = AddOverlay(head + "overlays:\n", "@zolvane/x", "overlays/x", Extend{});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(MustParse(o->bytes).Overlays.size(), 1u);

  Result<Edited> f =
      ForkOverlay(head + "overlays:\n  - identity: \"@zolvane/x\"\n    dir: overlays/x\nforks:\n",
                  "@zolvane/x", "@local/x", "x");
  ASSERT_TRUE(f) << f.error().Message();
  Manifest m = MustParse(f->bytes);
  // The overlay was the sole entry, so its list ends up empty while the fork takes over its folder
  // overlays/x.
  EXPECT_TRUE(m.Overlays.empty());
  EXPECT_EQ(m.Forks, (std::vector<Fork>{{"@zolvane/x", "@local/x", "x", "overlays/x"}}));
}

TEST(Edit, AddFork) {
  // The fork has no overlay member and is the last thing in the text, so a case can append a line
  // indented by four spaces and have it belong to this fork.
  const std::string withFork =
      kCommented +
      "forks:\n  - from: \"@zolvane/plan\"\n    identity: \"@local/plan\"\n"
      "    alias: plan\n";
  struct Case {
    std::string name;
    std::string bytes;
    Fork fork;
    std::string message;
    // Expected folder, both in the result and in the parsed fork. It differs from the requested
    // one when the fork already has a folder.
    std::string dir;
  };
  // The first four cases cover the states of a fork: absent, present without an overlay key, with
  // an empty key, and with a folder. In the last state overlays/p4 is requested but overlays/kept
  // stays. The others are refusals: another source for the same identity, an identity already used
  // as an overlay, a publisher other than local, and a fork of itself.
  const std::vector<Case> cases = {
      {"New",
       kCommented,
       {"@zolvane/plan", "@local/plan", "plan", "overlays/plan"},
       "",
       "overlays/plan"},
      {"GainsOverlay",
       withFork,
       {"@zolvane/plan", "@local/plan", "plan", "overlays/p2"},
       "",
       "overlays/p2"},
      {"EmptyOverlaySetInPlace",
       withFork + "    overlay:\n",
       {"@zolvane/plan", "@local/plan", "plan", "overlays/p3"},
       "",
       "overlays/p3"},
      {"KeepsOverlay",
       withFork + "    overlay: overlays/kept\n",
       {"@zolvane/plan", "@local/plan", "plan", "overlays/p4"},
       "",
       "overlays/kept"},
      {"OtherFrom",
       withFork,
       {"@zolvane/other", "@local/plan", "plan", "overlays/p"},
       "fork @local/plan copies @zolvane/plan, not @zolvane/other",
       ""},
      {"IsOverlay",
       Replaced(kCommented, "@zolvane/review", "@local/r"),
       {"@zolvane/review", "@local/r", "r", "overlays/x"},
       "@local/r is declared as an overlay, not a fork",
       ""},
      {"NotLocal",
       kCommented,
       {"@zolvane/plan", "@acme/plan", "plan", "overlays/p"},
       "must use the local publisher",
       ""},
      {"SameIdentity",
       kCommented,
       {"@local/plan", "@local/plan", "plan", ""},
       "needs a new identity",
       ""},
  };
  for (const Case& c : cases) {
    Result<Edited> e = AddFork(c.bytes, Extend{}, c.fork);
    if (!c.message.empty()) {
      ASSERT_FALSE(e) << c.name;
      EXPECT_NE(e.error().Message().find(c.message), std::string::npos)
          << c.name << ": " << e.error().Message();
      continue;
    }
    ASSERT_TRUE(e) << c.name << ": " << e.error().Message();
    EXPECT_EQ(e->dir, c.dir) << c.name;
    Manifest m = MustParse(e->bytes);
    // One fork, even where withFork already had it, proves that the entry was changed in place and
    // not added a second time.
    ASSERT_EQ(m.Forks.size(), 1u) << c.name << "\n" << e->bytes;
    EXPECT_EQ(m.Forks[0].Overlay, c.dir) << c.name;
    // Every line but the emptied overlay key survives.
    if (c.name != "EmptyOverlaySetInPlace") ExpectKeptInOrder(c.bytes, e->bytes);
  }
}

TEST(Edit, AddLocalSkill) {
  // The fork's identity is @local/plan but its alias is notes, so the skill added below clashes
  // with it by alias alone.
  const std::string withFork =
      kCommented +
      "forks:\n  - from: \"@zolvane/plan\"\n    identity: \"@local/plan\"\n"
      "    alias: notes\n";
  Result<std::string> ok = AddLocalSkill(kCommented, {"@local/notes", "notes", "skills/notes"});
  ASSERT_TRUE(ok) << ok.error().Message();
  ExpectKeptInOrder(kCommented, *ok);
  EXPECT_EQ(MustParse(*ok).Skills,
            (std::vector<LocalSkill>{{"@local/notes", "notes", "skills/notes"}}));

  Result<std::string> alias = AddLocalSkill(withFork, {"@local/notes", "notes", "skills/notes"});
  ASSERT_FALSE(alias);
  EXPECT_EQ(CodeOf(alias.error()), "skill.alias_collision");
  EXPECT_NE(alias.error().Message().find("alias notes is already declared in forks"),
            std::string::npos);

  // Starts from the edited bytes. Unlike AddOverlay, repeating the call is an error and not an
  // unchanged success.
  Result<std::string> twice = AddLocalSkill(*ok, {"@local/notes", "notes", "skills/notes"});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Message().find("@local/notes is already declared in skills"),
            std::string::npos);

  // The folder must be skills/ followed by the alias, here skills/notes.
  Result<std::string> dir = AddLocalSkill(kCommented, {"@local/notes", "notes", "skills/other"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(CodeOf(dir.error()), "personal_kit.invalid");
}

TEST(Edit, ForkOverlayMovesTheFolder) {
  Result<Edited> e = ForkOverlay(kCommented, "@zolvane/review", "@local/review", "review");
  ASSERT_TRUE(e) << e.error().Message();
  // The folder path stays the same. What moves is its record, from the overlays list to the new
  // fork's overlay member.
  EXPECT_EQ(e->dir, "overlays/review");
  Manifest m = MustParse(e->bytes);
  EXPECT_TRUE(m.Overlays.empty());
  EXPECT_EQ(m.Forks,
            (std::vector<Fork>{{"@zolvane/review", "@local/review", "review", "overlays/review"}}));
  // With its last entry gone the key must go too, and not stay behind as a null list.
  EXPECT_EQ(e->bytes.find("overlays:\n"), std::string::npos) << e->bytes;
  // ExpectKeptInOrder would not do here, because the overlay's own lines are meant to disappear.
  // These are the lines outside it that must stay.
  for (std::string kept :
       {"# my personal kit\n", "schema: zolvane.personal-kit/v1  # do not change\n",
        "name: 'my-kit'\n", "  - kit: torvik   # pinned on purpose\n", "    version: \"1.2.3\"\n",
        "runtimes: [claude-code]  # only this one\n"})
    EXPECT_NE(e->bytes.find(kept), std::string::npos) << kept << "\n" << e->bytes;

  struct Refusal {
    std::string identity, new_identity, alias, message;
  };
  const std::vector<Refusal> refusals = {
      {"@zolvane/none", "@local/x", "x", "personal-kit.yaml does not overlay @zolvane/none"},
      {"@zolvane/review", "@acme/x", "x", "must use the local publisher"},
  };
  for (const Refusal& r : refusals) {
    Result<Edited> bad = ForkOverlay(kCommented, r.identity, r.new_identity, r.alias);
    ASSERT_FALSE(bad) << r.message;
    EXPECT_NE(bad.error().Message().find(r.message), std::string::npos) << bad.error().Message();
  }
}

TEST(Edit, RefusesWhatWouldNotValidate) {
  // The closing parse catches a fork whose alias a local skill already uses.
  const std::string withSkill =
      kCommented +
      "skills:\n  - identity: \"@local/notes\"\n    alias: notes\n    dir: skills/notes\n";
  // The alias notes is well formed and the overlay exists, so the clash shows up only when the
  // edited manifest is checked as a whole.
  Result<Edited> e = ForkOverlay(withSkill, "@zolvane/review", "@local/review", "notes");
  ASSERT_FALSE(e);
  EXPECT_EQ(CodeOf(e.error()), "skill.alias_collision");
  // A broken input is refused before any edit.
  Result<Edited> broken = AddOverlay("schema: x\n", "@zolvane/a", "overlays/a", Extend{});
  ASSERT_FALSE(broken);
  EXPECT_EQ(CodeOf(broken.error()), "personal_kit.invalid");
}

// A name is replaced only inside the front matter, at the start of a line. CRLF line ends stay,
// and so does "name: x" in the body.
TEST(Edit, RenameSkill) {
  struct Case {
    std::string text, want;
    bool renamed;
  };
  // In the cases that rename nothing the expected text is empty and not the input, so a caller
  // must look at renamed before writing text anywhere.
  const std::vector<Case> cases = {
      {"---\nname: old\ndescription: d\n---\nbody name: x\n",
       "---\nname: new\ndescription: d\n---\nbody name: x\n", true},
      {"---\r\ndescription: d\r\nname: old\r\n---\r\n",
       "---\r\ndescription: d\r\nname: new\r\n---\r\n", true},
      {"---\ndescription: d\n---\nname: old\n", "", false},
      {"no front matter\nname: old\n", "", false},
      {"---\ndescription: d\n", "", false},
      {"---\n  name: indented\n", "", false},
  };
  for (const Case& c : cases) {
    Renamed r = RenameSkill(c.text, "new");
    EXPECT_EQ(r.renamed, c.renamed) << c.text;
    EXPECT_EQ(r.text, c.want) << c.text;
  }
}

}  // namespace
}  // namespace zv::personalkit
