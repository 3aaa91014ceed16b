/*
 * Checks the text, JSON, exit codes and error messages of listing and showing recorded skill
 * candidates. The tests build a store fixture first, add a record where one is needed, then run
 * the command in process and compare what it captured. The command line carries no store path, so
 * the fixture has to exist before the run. Later tests damage the stored record or plant extra
 * record folders to reach the unverified and ambiguous cases.
 */
#include "commands/skillscmd/evolution_cmd.h"

#include <gtest/gtest.h>

#include <cctype>

#include "commands/skillscmd/group_run.h"
#include "core/skillevolve/candidate_fixture.h"

namespace zv::skillscmd {
namespace {

using skillevolve::testing::StoreFixture;

Ran Evolution(std::vector<std::string> words) {
  words.insert(words.begin(), "evolution");
  return RunGroup(OpenerOf(nullptr), std::move(words));
}

// Gives back a copy of the data member, so pointers taken from it with Get last just as long as
// the returned value. Output that does not decode fails the test; output without data yields a
// default Value.
json::Value Data(const Ran& r) {
  auto v = json::Decode(r.out);
  EXPECT_TRUE(v.ok()) << r.out;
  return v.ok() && v->Get("data") ? *v->Get("data") : json::Value();
}

void Corrupt(const StoreFixture& fx) {
  std::string path = fx.RecordDir(fx.B.Cand) + "/candidate.json";
  std::string data = zv::testing::ReadFile(path);
  // The matched text is 19 characters (12 for the quoted key, 2 for colon and space, 5 for the
  // quoted value) and the replacement is equally long, so one letter changes and the JSON syntax
  // stays intact. Were the text absent, find would give npos and replace would throw.
  data.replace(data.find("\"confidence\": \"low\""), 19, "\"confidence\": \"lox\"");
  zv::testing::WriteFile(path, data);
}

TEST(EvolutionCmdTest, EmptyStoreListsNothing) {
  StoreFixture fx;
  Ran plain = Evolution({"list"});
  EXPECT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(plain.out, "no recorded candidates\n");
  Ran js = Evolution({"list", "--json"});
  EXPECT_EQ(js.exit, 0);
  json::Value d = Data(js);
  EXPECT_TRUE(d.Get("candidates")->is_array());
  EXPECT_TRUE(d.Get("candidates")->as_array().empty());
  EXPECT_TRUE(d.Get("unverified")->is_array());
  EXPECT_NE(js.out.find("\"kind\": \"skills.evolution.list\""), std::string::npos) << js.out;
}

TEST(EvolutionCmdTest, ListsAndShowsARecordedCandidate) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID;
  Ran list = Evolution({"list"});
  EXPECT_EQ(list.exit, 0) << list.err;
  EXPECT_EQ(list.out, id + "  @acme/my-skill  preference/low  0 finding(s)  evaluation not_evaluated  apply not_applied\n");

  // Skips the 7 characters of "sha256:" and passes the next 10 hex digits, so this run needs
  // prefix lookup, while the JSON run below passes the whole ID.
  Ran show = Evolution({"show", id.substr(7, 10)});
  EXPECT_EQ(show.exit, 0) << show.err;
  // With position 0, rfind can match at the start alone, so 0 means the output begins with this
  // text.
  EXPECT_EQ(show.out.rfind("candidate " + id + "  recorded\n  skill @acme/my-skill (my-skill)  base " +
                               fx.Base.Tree.Digest() + "  overlay " + fx.B.Cand.Overlay.OverlayDigest + "\n",
                           0),
            0u)
      << show.out;
  EXPECT_NE(show.out.find("  preference, confidence low; 1 file(s), +1 -0 lines, fork needed: false\n--- SKILL.md (replace)\n@@"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("\n+Check unicode input before lexing.\n"), std::string::npos);
  const std::string last = "\n  evaluation not_evaluated, apply not_applied\n";
  EXPECT_EQ(show.out.substr(show.out.size() - last.size()), last);

  Ran js = Evolution({"show", id, "--json"});
  EXPECT_EQ(js.exit, 0);
  json::Value d = Data(js);
  EXPECT_EQ(d.GetString("candidateId"), id);
  EXPECT_EQ(d.GetString("schema"), "zolvane.skill-evolution-candidate/v1");
}

TEST(EvolutionCmdTest, UnverifiedRecordsWarnButAreNotListed) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  Corrupt(fx);
  const std::string id = fx.B.Cand.CandidateID;
  Ran list = Evolution({"list"});
  // A record that fails verification does not fail the listing; show, asked for that same record
  // below, exits 1.
  EXPECT_EQ(list.exit, 0);
  EXPECT_EQ(list.out, "no recorded candidates\nunverified " + id + "\n");
  EXPECT_NE(list.err.find("store.corrupt: candidate " + id + " failed verification and is not listed"),
            std::string::npos)
      << list.err;
  Ran js = Evolution({"list", "--json"});
  EXPECT_EQ(js.exit, 0);
  // In JSON mode the ID goes into the unverified array, and stderr carries no warning.
  EXPECT_EQ(js.err.find("failed verification"), std::string::npos) << js.err;
  EXPECT_EQ(Data(js).Get("unverified")->as_array().at(0).as_string(), id);
  Ran show = Evolution({"show", id});
  EXPECT_EQ(show.exit, 1);
  EXPECT_EQ(show.jsonCode, "conflict");
  EXPECT_EQ(show.out, "");
}

TEST(EvolutionCmdTest, CandidateReferences) {
  StoreFixture fx;
  ASSERT_TRUE(fx.Record().ok());
  const std::string id = fx.B.Cand.CandidateID, hex = id.substr(7);
  std::string upper = hex.substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string store = fx.ZHome + "/state/skill-evolve/candidates/";
  // Both folder names are 64 characters long and share their first 8, which makes "abcdef01"
  // ambiguous. The bodies are a bare "{}", so the expected count of 2 cannot depend on the records
  // being valid.
  zv::testing::WriteFile(store + "abcdef01" + std::string(56, '1') + "/candidate.json", "{}");
  zv::testing::WriteFile(store + "abcdef01" + std::string(56, '2') + "/candidate.json", "{}");
  // Seven digits are too short, and seven plus "z" reach eight characters but are not hex: both
  // are usage errors with exit 2. A well-formed full ID that has no record exits 5 instead.
  struct Case {
    std::string ref;
    int exit;
    std::string message;  // "" when it resolves
  } cases[] = {
      {hex.substr(0, 7), 2,
       "evolve.invalid_request: \"" + hex.substr(0, 7) + "\" is not a candidate ID or a prefix of at least 8 hex characters"},
      {hex.substr(0, 7) + "z", 2,
       "evolve.invalid_request: \"" + hex.substr(0, 7) + "z\" is not a candidate ID or a prefix of at least 8 hex characters"},
      {upper, 0, ""},
      {"sha256:" + hex.substr(0, 8), 0, ""},
      {" " + hex.substr(0, 9) + " ", 0, ""},
      {"abcdef01", 5, "evolve.candidate_not_found: abcdef01 matches 2 candidates; give more of the ID"},
      {std::string(64, '5'), 5, "evolve.candidate_not_found: no candidate sha256:" + std::string(64, '5') + " is recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Ran r = Evolution({"show", c.ref});
    EXPECT_EQ(r.exit, c.exit) << r.err;
    if (c.exit == 0) {
      EXPECT_EQ(r.out.rfind("candidate " + id + "  recorded\n", 0), 0u);
    } else {
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(EvolutionCmdTest, ArgumentsAndTheBareGroup) {
  StoreFixture fx;
  Ran none = Evolution({"show"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.message, "accepts 1 arg(s), received 0");
  EXPECT_EQ(Evolution({"show", "a", "b"}).exit, 2);
  EXPECT_EQ(Evolution({"list", "extra"}).exit, 2);
  Ran bare = Evolution({});
  EXPECT_EQ(bare.exit, 0);
  EXPECT_NE(bare.out.find("list"), std::string::npos);
}

}  // namespace
}  // namespace zv::skillscmd
