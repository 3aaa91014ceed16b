/*
 * Tests the resolutions.json document: encoding, decoding, validation, edits, pin paths and
 * loading from a personal kit. Rec builds one valid record and Doc wraps records without sorting
 * or checking them, so a test can spoil one thing and look for its message. The records in a
 * document have to be sorted, with one for each finding and pair of trees, and the edit tests
 * check that Put and Supersede leave the expected records behind. Error checks look at both the
 * code and a part of the message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/personalkit/errors.h"
#include "core/personalkit/records.h"
#include "core/skilloverlay/apply.h"
#include "support/testenv.h"

namespace zv::personalkit {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Makes a string in digest form from one repeated character; c has to be a lowercase hex digit for
// the result to be valid.
std::string D(char c) { return "sha256:" + std::string(64, c); }

// A valid keep-old record that moves a skill from tree 1 to tree_to. Another tree_to gives a
// record of another move for the same finding. BaseTo is "absent" so that both allowed forms of a
// file base occur.
ResolutionRecord Rec(std::string identity = "@zolvane/review", std::string tree_to = D('2')) {
  ResolutionRecord r;
  r.Identity = std::move(identity);
  r.Path = "SKILL.md";
  r.Category = "conflict.content";
  r.BaseFrom = D('a');
  r.BaseTo = "absent";
  r.BaseTreeFrom = D('1');
  r.BaseTreeTo = std::move(tree_to);
  r.Choice = "keep-old";
  r.OverlayDigestAfter = D('3');
  r.Kit = "torvik";
  r.FromVersion = "1.0.0";
  r.ToVersion = "1.1.0";
  r.PlanToken = D('4');
  r.ApprovedBy = "user";
  return r;
}

Resolutions Doc(std::vector<ResolutionRecord> records) {
  return Resolutions{std::string(kResolutionsSchema), "local/my-kit", std::move(records)};
}

TEST(Resolutions, EncodeDecodeRoundTrip) {
  ResolutionRecord fork = Rec("@local/review2");
  // A fork record has to name its own identity in Fork; a different one is refused, as
  // RecordRefusals shows.
  fork.Choice = "fork";
  fork.Fork = skilloverlay::ProposedFork{"@local/review2", "review2"};
  fork.Category = "conflict.a<b>&";
  Resolutions doc = Doc({Rec(), fork});
  // Doc keeps the order it is given, and a valid document is sorted. Here "@local/review2" has to
  // come before "@zolvane/review".
  std::sort(doc.Records.begin(), doc.Records.end(),
            [](const auto& a, const auto& b) { return CompareRecord(a, b) < 0; });
  Result<std::string> bytes = EncodeResolutions(doc);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_TRUE(bytes->ends_with("}\n"));
  EXPECT_NE(bytes->find("conflict.a\\u003cb\\u003e\\u0026"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("\"choice\": \"fork\",\n      \"fork\": {"), std::string::npos) << *bytes;
  Result<Resolutions> back = DecodeResolutions(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, doc);
  Result<std::string> empty = EncodeResolutions(Doc({}));
  ASSERT_TRUE(empty);
  // No records still gives an explicit empty array, so the member is present in the file.
  EXPECT_NE(empty->find("\"resolutions\": []"), std::string::npos) << *empty;
}

TEST(Resolutions, RecordRefusals) {
  struct Case {
    std::string name;
    std::function<void(ResolutionRecord&)> change;
    std::string message;
  };
  // Each change breaks one rule of an otherwise valid record. "absent" is fine for a file base but
  // refused for a tree, kit names take no capitals, and a range such as "^1.0.0" is not an exact
  // version.
  const std::vector<Case> cases = {
      {"Identity", [](auto& r) { r.Identity = "review"; },
       "identity \"review\" is not a skill identity"},
      {"Path", [](auto& r) { r.Path = "../x"; }, "path \"../x\" of @zolvane/review"},
      {"Category", [](auto& r) { r.Category = "surface.script"; }, "needs no resolution"},
      {"BaseFrom", [](auto& r) { r.BaseFrom = "x"; },
       "base \"x\" of @zolvane/review is not sha256:<hex> or absent"},
      {"TreeAbsent", [](auto& r) { r.BaseTreeFrom = "absent"; }, "must be tree digests"},
      {"PlanToken", [](auto& r) { r.PlanToken = "sha256:X"; }, "overlayDigestAfter and planToken"},
      {"Kit", [](auto& r) { r.Kit = "Torvik"; }, "must name a kit and exact versions"},
      {"Version", [](auto& r) { r.ToVersion = "^1.0.0"; }, "must name a kit and exact versions"},
      {"ApprovedBy", [](auto& r) { r.ApprovedBy = "User"; },
       "approvedBy of @zolvane/review must be user"},
      {"KeepOldWithFork",
       [](auto& r) {
         r.Fork = skilloverlay::ProposedFork{"@local/x", "x"};
       },
       "keep-old record of @zolvane/review takes no fork"},
      {"ForkWithout", [](auto& r) { r.Choice = "fork"; }, "names no fork identity and alias"},
      {"ForkOther",
       [](auto& r) {
         r.Choice = "fork";
         r.Fork = skilloverlay::ProposedFork{"@local/x", "x"};
       },
       "fork record of @zolvane/review names fork identity @local/x"},
      {"Choice", [](auto& r) { r.Choice = "ignore"; },
       "choice \"ignore\" of @zolvane/review is not"},
  };
  for (const Case& c : cases) {
    ResolutionRecord r = Rec();
    c.change(r);
    // A Status is true when it holds an error, so ASSERT_TRUE expects a refusal here and
    // EXPECT_FALSE expects success. A Result works the other way round.
    Status s = Doc({r}).Validate();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(CodeOf(s), "personal_kit.invalid") << c.name;
    EXPECT_TRUE(s.Message().starts_with("personalkit: personal_kit.invalid: resolutions.json: "))
        << s.Message();
    EXPECT_NE(s.Message().find(c.message), std::string::npos) << c.name << ": " << s.Message();
  }
  // The unchanged record passes, so the refusals above come from the changes and not from Rec
  // itself.
  EXPECT_FALSE(Doc({Rec()}).Validate());
}

TEST(Resolutions, DocumentRefusals) {
  const std::string good = *EncodeResolutions(Doc({Rec()}));
  // Replaces the first occurrence only. The text in from has to occur in good, because
  // std::string::replace throws when find returns npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name, bytes, code, message;
  };
  // A later version of the same schema has an error code of its own, while another schema name is
  // simply invalid. Oversized pads the document to 4194305 bytes, one over the cap; the check
  // after the loop pads to exactly 4194304 and passes.
  const std::vector<Case> cases = {
      {"Trailing", good + "}", "personal_kit.invalid", "resolutions.json has trailing data"},
      {"TrailingBracket", good + " ]", "personal_kit.invalid", "has trailing data"},
      {"UnknownMember", with("\"approvedBy\"", "\"extra\": \"x\", \"approvedBy\""),
       "personal_kit.invalid", "does not match zolvane.skill-overlay-resolution/v1"},
      {"NotJSON", "{", "personal_kit.invalid", "does not match"},
      {"LaterSchema", with("resolution/v1", "resolution/v2"), "schema.unsupported_version",
       "is not supported"},
      {"OverlaySchema", with("zolvane.skill-overlay-resolution/v1", "zolvane.skill-overlay/v1"),
       "personal_kit.invalid",
       "resolutions.json schema must be zolvane.skill-overlay-resolution/v1"},
      {"PersonalKit", with("local/my-kit", "my-kit"), "personal_kit.invalid",
       "personalKit \"my-kit\" is not local/<name>"},
      {"Oversized", good + std::string(kMaxResolutionsBytes + 1 - good.size(), ' '),
       "personal_kit.invalid", "resolutions.json exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    Result<Resolutions> d = DecodeResolutions(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(CodeOf(d.error()), c.code) << c.name;
    EXPECT_NE(d.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << d.error().Message();
  }
  // White space after the document, up to the cap, is fine.
  EXPECT_TRUE(DecodeResolutions(good + std::string(kMaxResolutionsBytes - good.size(), '\n')).ok());
}

TEST(Resolutions, OrderAndCount) {
  ResolutionRecord a = Rec();
  ResolutionRecord choice = a;
  // The choice is not part of a record's key, so two choices for the same finding and trees count
  // as a duplicate.
  choice.Choice = "use-upstream";
  Status dup = Doc({a, choice}).Validate();
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Message().find("records must be sorted, one per finding and contents"),
            std::string::npos);
  // Differs in BaseTreeTo alone, which is part of the key: both records may stand together, but 2
  // has to come before 5.
  ResolutionRecord later = Rec("@zolvane/review", D('5'));
  EXPECT_FALSE(Doc({a, later}).Validate());
  EXPECT_TRUE(Doc({later, a}).Validate());

  std::vector<ResolutionRecord> many;
  // Runs one past the limit and makes 10001 records. Padding to five digits keeps text order equal
  // to number order; without it f10 would sort before f9 and the order rule would fail.
  for (size_t i = 0; i <= kMaxResolutionRecords; ++i) {
    ResolutionRecord r = Rec();
    r.Path = fmt::format("f{:05}", i);
    many.push_back(r);
  }
  // Leaves out the last record, so this list holds exactly the 10000 that are allowed.
  std::vector<ResolutionRecord> at(many.begin(), many.end() - 1);
  EXPECT_FALSE(Doc(at).Validate());
  many.front().Identity = "bad";  // not reached: the count is checked first
  Status over = Doc(many).Validate();
  ASSERT_TRUE(over);
  EXPECT_NE(over.Message().find("holds more than 10000 records"), std::string::npos);
}

TEST(Resolutions, Edits) {
  ResolutionRecord a = Rec();
  Resolutions doc = Doc({a});
  ResolutionRecord replaced = a;
  replaced.Choice = "use-upstream";
  // Same key, other choice: Put overwrites the record instead of adding a second one.
  doc.Put(replaced);
  ASSERT_EQ(doc.Records.size(), 1u);
  EXPECT_EQ(doc.Records[0].Choice, "use-upstream");
  ResolutionRecord other_move = Rec("@zolvane/review", D('0'));
  doc.Put(other_move);
  ASSERT_EQ(doc.Records.size(), 2u);
  EXPECT_EQ(doc.Records[0].BaseTreeTo, D('0'));  // sorted
  EXPECT_FALSE(doc.Validate());

  // Supersede without a kept pin drops the identity's other moves, also a
  // keep-old one.
  Resolutions s = Doc({Rec("@zolvane/plan"), Rec("@zolvane/review", D('0')), Rec()});
  EXPECT_FALSE(s.Supersede("@zolvane/review", D('1'), D('2'), "", ForkSources{}));
  // The record for the move from tree 1 to tree 2 stays, and so does the other identity's; only
  // the move to tree 0 is dropped.
  EXPECT_EQ(s.Records, (std::vector<ResolutionRecord>{Rec("@zolvane/plan"), Rec()}));

  // With a kept pin, the record naming it stays.
  Resolutions k = Doc({Rec("@zolvane/review", D('0')), Rec()});
  // Worked out before Supersede, which changes the list. A keep-old record has a pin of its own,
  // so needed is true.
  Result<RecordPin> pin = RecordPinPath(ForkSources{}, k.Records[0]);
  ASSERT_TRUE(pin);
  ASSERT_TRUE(pin->needed);
  EXPECT_FALSE(k.Supersede("@zolvane/review", D('7'), D('8'), pin->path, ForkSources{}));
  // Neither record is for the move from 7 to 8. The first survives because its pin path was passed
  // in, and the second is dropped.
  EXPECT_EQ(k.Records, (std::vector<ResolutionRecord>{Rec("@zolvane/review", D('0'))}));

  // Dropping an unknown identity changes nothing; the next Drop removes both moves of the one it
  // names.
  doc.Drop("@zolvane/none");
  EXPECT_EQ(doc.Records.size(), 2u);
  doc.Drop("@zolvane/review");
  EXPECT_TRUE(doc.Records.empty());
}

TEST(Resolutions, PinPaths) {
  Result<std::string> p = PinPath("@zolvane/review", "keep-old", "", D('1'), D('2'));
  ASSERT_TRUE(p);
  // The length is 5 for "pins/", 64 for the name and 5 for ".json", 74 in all.
  EXPECT_TRUE(p->starts_with("pins/") && p->ends_with(".json") && p->size() == 5 + 64 + 5) << *p;
  EXPECT_NE(*p, *PinPath("@zolvane/review", "keep-old", "", D('1'), D('3')));
  ResolutionRecord fork = Rec("@local/r");
  fork.Choice = "fork";
  ForkSources sources;
  Result<RecordPin> none = RecordPinPath(sources, fork);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->needed);  // a fork whose source is unknown names no pin
  // Once the fork's source is known, it becomes part of the path, so the same record gets a path
  // that depends on what was copied.
  sources.SetFork("@local/r", "@zolvane/review");
  Result<RecordPin> named = RecordPinPath(sources, fork);
  ASSERT_TRUE(named && named->needed);
  EXPECT_EQ(named->path, *PinPath("@local/r", "fork", "@zolvane/review", D('1'), D('2')));
  // A source stored for this one record wins over the one set for the fork, so the path follows
  // @zolvane/old although SetFork named @zolvane/review.
  sources.records[RecordPinKey(fork)] = "@zolvane/old";
  EXPECT_EQ(RecordPinPath(sources, fork)->path,
            *PinPath("@local/r", "fork", "@zolvane/old", D('1'), D('2')));
  ResolutionRecord upstream = Rec();
  upstream.Choice = "use-upstream";
  // use-upstream takes the new base, so there is no old tree to keep and no pin.
  EXPECT_FALSE(RecordPinPath(sources, upstream)->needed);
}

TEST(Resolutions, Load) {
  const std::string good = *EncodeResolutions(Doc({Rec()}));
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string message;  // "" when it loads
    size_t records;
  };
  // The link points to a valid document, so it is the link itself that is refused. A missing file
  // is no error and loads as a document without records.
  const std::vector<Case> cases = {
      {"Missing", [](const TempDir&) {}, "", 0},
      {"Regular", [&](const TempDir& d) { WriteFile(d.Join("resolutions.json"), good); }, "", 1},
      {"Link",
       [&](const TempDir& d) {
         WriteFile(d.Join("real.json"), good);
         ASSERT_EQ(symlink("real.json", d.Join("resolutions.json").c_str()), 0);
       },
       "resolutions.json is not a regular file", 0},
      {"OtherKit",
       [&](const TempDir& d) {
         std::string other = good;
         // 12 is the length of "local/my-kit", so the whole name is replaced and the JSON stays
         // valid.
         other.replace(other.find("local/my-kit"), 12, "local/their");
         WriteFile(d.Join("resolutions.json"), other);
       },
       "resolutions.json is for local/their, not local/my-kit", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.setup(dir);
    Result<std::unique_ptr<DirView>> view = skilloverlay::OpenDirView(dir.path());
    ASSERT_TRUE(view);
    Result<LoadedResolutions> l = LoadResolutions(view->get(), "local/my-kit");
    if (!c.message.empty()) {
      ASSERT_FALSE(l) << c.name;
      EXPECT_NE(l.error().Message().find(c.message), std::string::npos)
          << c.name << ": " << l.error().Message();
      continue;
    }
    ASSERT_TRUE(l) << c.name << ": " << l.error().Message();
    EXPECT_EQ(l->doc.Records.size(), c.records) << c.name;
    // Schema and kit name are filled in even when there is no file, so a caller can add records to
    // the loaded document right away.
    EXPECT_EQ(l->doc.Schema, kResolutionsSchema);
    EXPECT_EQ(l->doc.PersonalKit, "local/my-kit");
  }
  // A null view is accepted and gives the same empty document as a missing file, with no bytes.
  Result<LoadedResolutions> none = LoadResolutions(nullptr, "local/my-kit");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->doc.Records.empty());
  EXPECT_TRUE(none->bytes.empty());
}

}  // namespace
}  // namespace zv::personalkit
