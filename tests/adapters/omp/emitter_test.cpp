/*
 * Runs the OMP emitter against a temporary project and checks what it leaves on disk, what it
 * reports and what it refuses. A request is projected into native files under .omp, a marked
 * section in AGENTS.md and sidecars in the kit's lifecycle root, and the ownership index there
 * ties these files to digests. Later emissions compare disk, index and kit to decide whether to
 * write, preserve, share or remove a file. Claims are saved as pending before the file is written,
 * and many tests use mutation observers to fail or interfere at that point. Repeated emissions in
 * one test share state through the project directory, so their order matters.
 */
#include "adapters/omp/emitter.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agentmodel/models.h"
#include "adapters/framework/sha.h"
#include "adapters/omp/guards.h"
#include "adapters/omp/omp_fixture.h"
#include "adapters/omp/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "support/dirlist.h"
#include "support/nothreads.h"

namespace zv::omp {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::FilesBelow;
using testing::List;
using testing::OMPFixture;
using kitloader::Value;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

ctx::Context Bg() { return ctx::Context::Background(); }

// The kit sources are written when the fixture is built, before the test body runs. A test can
// therefore overwrite one of them between two emissions to act out a changed kit.
class OMPEmitterTest : public OMPFixture {
 protected:
  OMPEmitterTest() {
    // The two skills take different paths. The review folder has front matter without a name, so
    // the name is added from the folder; the loose plain file has no front matter, so a whole
    // header is made up for it and its text is trimmed.
    KitFile("skills/review/SKILL.md", "---\ndescription: Reviews\n---\nReview.\n");
    KitFile("skills/review/refs/a.md", "ref a\n");
    KitFile("skills/plain.md", "  Just text.\n");
    KitFile("rules/style.md", "# Style guide\nUse tabs.\n");
    KitFile("agents/helper.md", "---\nname: helper\nmodel: opus\n---\nHelp.\n");
    KitFile("hooks/pre.sh", "#!/bin/sh\nexit 0\n");
    KitFile("commands/go.md", "Go.\n");
  }

  // Covers each export kind the emitter knows plus "widgets", which it does not and must skip with
  // a warning. The MCP value contains <, & and > so that the escaping in the JSON sidecar shows.
  kitloader::ExportMap AllKinds() {
    return {
        {"skills", List({Entry("skills/review/"), Entry("skills/plain.md", "plain")})},
        {"rules", List({Entry("rules/style.md")})},
        {"agents", List({Entry("agents/helper.md")})},
        {"hooks", List({Value::String("hooks/pre.sh")})},
        {"commands", List({Entry("commands/go.md")})},
        {"mcp", Value::MakeMap({{"servers", Value::MakeMap({{"db", Value::String("<x&y>")}})}})},
        {"widgets", List({})},
    };
  }

  // A new emitter is made for each call, so anything a later emission knows about an earlier one
  // was read back from disk.
  Result<framework::EmitReport> Emit(const framework::EmitRequest& req,
                                     const ctx::Context& ctx = Bg()) {
    Emitter e;
    return e.Emit(ctx, req);
  }

  // Reads the index from disk again on each call, so a copy taken earlier does not follow later
  // emissions. A load failure marks the test as failed and yields an empty index, which lets the
  // caller go on without touching an error result.
  OwnershipIndex Index(const std::string& kit = "demo") {
    auto idx = LoadOwnership(out + "/.zolvane/adapters/omp/" + kit, kit);
    EXPECT_TRUE(idx.ok()) << idx.error().Message();
    return idx.ok() ? *idx : OwnershipIndex{};
  }
};

TEST_F(OMPEmitterTest, ProjectsEveryKindIntoTheProject) {
  auto rep = Emit(Request(AllKinds()));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();

  EXPECT_EQ(ReadFile(Native("skills/review/SKILL.md")),
            "---\nname: review\ndescription: Reviews\n---\nReview.\n");
  EXPECT_EQ(ReadFile(Native("skills/review/refs/a.md")), "ref a\n");
  EXPECT_EQ(ReadFile(Native("skills/plain/SKILL.md")),
            "---\nname: plain\ndescription: plain skill\n---\n\nJust text.");
  // The rule lands in two places: as a native file with an added header whose description comes
  // from the heading, and as plain text in the AGENTS.md section.
  EXPECT_EQ(ReadFile(Native("rules/style.md")),
            "---\nalwaysApply: true\ndescription: \"Style guide\"\n---\n\n# Style guide\nUse "
            "tabs.\n");
  EXPECT_EQ(ReadFile(Native("agents/helper.md")),
            "---\nname: helper\nmodel: \"@plan\"\n---\nHelp.\n");
  // The file did not exist before, so it begins with the empty line that a built section carries.
  EXPECT_EQ(ReadFile(out + "/AGENTS.md"),
            "\n<!-- ZOLVANE-OMP:START:demo -->\n# Style guide\nUse tabs.\n"
            "<!-- ZOLVANE-OMP:END:demo -->\n");
  EXPECT_EQ(ReadFile(lifecycle + "/sidecars/hooks/pre.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ReadFile(lifecycle + "/sidecars/commands/go.md"), "Go.\n");
  EXPECT_EQ(ReadFile(lifecycle + "/sidecars/mcp/export.json"),
            "{\n  \"servers\": {\n    \"db\": \"\\u003cx\\u0026y\\u003e\"\n  }\n}\n");
  // Nothing of the kit outside .omp, AGENTS.md and the lifecycle root.
  EXPECT_EQ(zv::testing::ListNames(out),
            (std::vector<std::string>{".omp", ".zolvane", "AGENTS.md"}));

  EXPECT_EQ(rep->Notices,
            (std::vector<std::string>{
                "omp: commands export sidecar-preserved; no active native OMP projection",
                "omp: hook assets sidecar-preserved; extensions remain user-owned and explicitly "
                "configured",
                "omp: MCP export preserved as inactive sidecar; config.yml remains user-owned and "
                "unchanged"}));
  EXPECT_EQ(rep->Warnings, std::vector<std::string>{"omp: unknown export surface \"widgets\" skipped"});
  EXPECT_EQ(rep->CapabilityExclusions, 1);
  EXPECT_EQ(rep->CapabilityExclusionSummaries,
            std::vector<std::string>{"OMP MCP configuration was not activated because safe "
                                     "multi-owner config.yml ownership is unavailable"});
  // Five native files, AGENTS.md, three sidecars, then the three records.
  EXPECT_EQ(rep->FilesWritten, 12);
  EXPECT_EQ(rep->NativePaths,
            (std::vector<std::string>{Native("agents/helper.md"), Native("rules/style.md"),
                                      Native("skills/plain/SKILL.md"),
                                      Native("skills/review/SKILL.md"),
                                      Native("skills/review/refs/a.md")}));
  EXPECT_TRUE(rep->PreservedPaths.empty());
  EXPECT_EQ(rep->WrittenPaths.size(), 12u);

  // Every owned file has a finished claim with the digest of its bytes.
  OwnershipIndex idx = Index();
  // Nine claims for twelve written files: five native files, AGENTS.md and three sidecars are
  // claimed, while the index itself and the two native path and hash records are not.
  ASSERT_EQ(idx.Claims.size(), 9u);
  for (const OwnershipClaim& c : idx.Claims) {
    SCOPED_TRACE(c.Path);
    EXPECT_FALSE(c.Pending);
    EXPECT_EQ(c.SHA256, framework::SHA256Hex(ReadFile(c.Path)));
    // The class follows from the location: under the lifecycle root it is a sidecar, otherwise
    // native, which includes AGENTS.md.
    EXPECT_EQ(c.Class, fs::path(c.Path).string().rfind(lifecycle, 0) == 0 ? "sidecar" : "native");
  }
  EXPECT_TRUE(std::is_sorted(idx.Claims.begin(), idx.Claims.end(),
                             [](const auto& a, const auto& b) { return a.Path < b.Path; }));
  const OwnershipClaim& agentsMD = *std::find_if(
      idx.Claims.begin(), idx.Claims.end(), [](const auto& c) { return c.Kind == "agents_md"; });
  // The AGENTS.md claim holds two digests. One covers the whole file, the other only the marked
  // section, so the kit's part can still be recognised after the user changes text around it.
  EXPECT_EQ(agentsMD.SectionSHA256,
            framework::SHA256Hex("<!-- ZOLVANE-OMP:START:demo -->\n# Style guide\nUse tabs.\n"
                                 "<!-- ZOLVANE-OMP:END:demo -->"));

  // The native indexes list the five native files, not AGENTS.md.
  auto paths = json::Decode(ReadFile(lifecycle + "/.zolvane/native-skill-paths.json"));
  ASSERT_TRUE(paths.ok());
  ASSERT_EQ(paths->as_array().size(), 5u);
  EXPECT_EQ(paths->as_array()[0].as_string(), Native("agents/helper.md"));
  auto hashes = json::Decode(ReadFile(lifecycle + "/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  // The recorded hash is that of the file as installed, with its added header, and not of the
  // kit's source.
  EXPECT_EQ(hashes->GetString(Native("rules/style.md")),
            framework::SHA256Hex(ReadFile(Native("rules/style.md"))));
}

TEST_F(OMPEmitterTest, EmptyKitWritesEmptyRecords) {
  // Even with nothing to export the three records are written. The claims appear as null and not
  // as an empty list, while the path and hash records are an empty array and an empty object. No
  // .omp directory is created.
  auto rep = Emit(Request({}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(rep->FilesWritten, 3);
  EXPECT_EQ(ReadFile(lifecycle + "/omp-ownership.json"),
            "{\n  \"version\": 1,\n  \"kit\": \"demo\",\n  \"claims\": null\n}\n");
  EXPECT_EQ(ReadFile(lifecycle + "/.zolvane/native-skill-paths.json"), "[]\n");
  EXPECT_EQ(ReadFile(lifecycle + "/.zolvane/native-skill-hashes.json"), "{}\n");
  EXPECT_FALSE(PathExists(out + "/.omp"));
}

TEST_F(OMPEmitterTest, ReemissionWritesNothingAndRemovesWhatTheKitDropped) {
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  // The first replacement of the section drops the empty line a new
  // AGENTS.md begins with; from then on nothing changes.
  auto second = Emit(Request(AllKinds()));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Four writes: AGENTS.md without its leading empty line, and the three records.
  EXPECT_EQ(second->FilesWritten, 4);
  EXPECT_EQ(ReadFile(out + "/AGENTS.md").substr(0, 4), "<!--");
  const auto before = FilesBelow(out);
  auto again = Emit(Request(AllKinds()));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Only the three records are written now. They are counted on each emission even though, as the
  // next check shows, their bytes stay the same.
  EXPECT_EQ(again->FilesWritten, 3);
  EXPECT_EQ(FilesBelow(out), before);

  // The kit drops its rules and the plain skill; the user edited the plain
  // skill, so only the untouched rule and the section go.
  WriteFile(Native("skills/plain/SKILL.md"), "mine\n");
  // Text is put in front of the section, so the whole-file digest no longer matches but the
  // section's does. That is enough for the section to be removed while the user's line stays.
  WriteFile(out + "/AGENTS.md", "My notes.\n" + ReadFile(out + "/AGENTS.md"));
  auto exports = AllKinds();
  exports.erase("rules");
  exports["skills"] = List({Entry("skills/review/")});
  auto removed = Emit(Request(exports));
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_FALSE(PathExists(Native("rules/style.md")));
  EXPECT_EQ(ReadFile(Native("skills/plain/SKILL.md")), "mine\n");
  EXPECT_EQ(ReadFile(out + "/AGENTS.md"), "My notes.\n");
  EXPECT_NE(std::find(removed->Warnings.begin(), removed->Warnings.end(),
                      "omp: preserving modified stale file \"" + Native("skills/plain/SKILL.md") +
                          "\""),
            removed->Warnings.end());
  // The edited skill stays on disk but loses its claim, so the index no longer ties the file to
  // this kit.
  for (const OwnershipClaim& c : Index().Claims) {
    EXPECT_NE(c.Path, Native("skills/plain/SKILL.md"));
    EXPECT_NE(c.Kind, "agents_md");
  }

  // A section alone in AGENTS.md goes with the file.
  fs::remove(out + "/AGENTS.md");
  // AGENTS.md is created afresh here and holds nothing but the kit's section. Removing the section
  // then leaves no text, and the file is deleted instead of being left empty.
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  ASSERT_TRUE(PathExists(out + "/AGENTS.md"));
  exports.erase("rules");
  ASSERT_TRUE(Emit(Request(exports)).ok());
  EXPECT_FALSE(PathExists(out + "/AGENTS.md"));
}

TEST_F(OMPEmitterTest, UserEditsArePreservedUntilAuthorisedForce) {
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  // Without this second run AGENTS.md would change once more in the emission under test, its
  // digest would move, and the comparison of old and new claims below would fail for a reason
  // unrelated to the skill.
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());  // AGENTS.md settles
  const std::string skill = Native("skills/review/SKILL.md");
  WriteFile(skill, "edited\n");
  const OwnershipIndex first = Index();

  auto kept = Emit(Request(AllKinds()));
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(ReadFile(skill), "edited\n");
  EXPECT_EQ(kept->PreservedPaths, std::vector<std::string>{skill});
  EXPECT_NE(std::find(kept->Warnings.begin(), kept->Warnings.end(),
                      "omp: preserving modified skill \"skills/review/SKILL.md\"; "
                      "snapshot-authorized --force is required"),
            kept->Warnings.end());
  // The claim is carried unchanged, so the file is still the kit's to heal.
  EXPECT_EQ(Index().Claims, first.Claims);

  // Force alone is not enough.
  auto req = Request(AllKinds());
  // Force is tried first without and then with the authorisation. The edited bytes survive the
  // first run and are replaced in the second, so overwriting a user's edit takes both flags.
  req.Force = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(skill), "edited\n");
  req.DestructiveForceAuthorized = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(skill), "---\nname: review\ndescription: Reviews\n---\nReview.\n");

  // A deleted own file is simply written again.
  fs::remove(skill);
  // A missing file has no user bytes to protect, so an ordinary request without force restores it.
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  EXPECT_TRUE(PathExists(skill));
}

TEST_F(OMPEmitterTest, ForeignFilesAreLeftAlone) {
  const std::string skill = Native("skills/review/SKILL.md");
  const std::string rule = Native("rules/style.md");
  WriteFile(skill, "---\nname: review\ndescription: Reviews\n---\nReview.\n");  // what the kit writes
  WriteFile(rule, "the user's rule\n");
  // There is no index yet, so neither file can be claimed. The skill has exactly the bytes the kit
  // would write and the rule has others; both are preserved and listed, but with different
  // warnings, because equal content alone does not make a file the kit's.
  auto rep = Emit(Request(AllKinds()));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(rule), "the user's rule\n");
  EXPECT_EQ(rep->PreservedPaths, (std::vector<std::string>{rule, skill}));
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "omp: preserving identical unowned skill \"skills/review/SKILL.md\"; "
                      "identical bytes do not establish ownership"),
            rep->Warnings.end());
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "omp: preserving unowned rule \"rules/style.md\"; snapshot-authorized "
                      "--force is required"),
            rep->Warnings.end());
  for (const OwnershipClaim& c : Index().Claims) {
    EXPECT_NE(c.Path, skill);
    EXPECT_NE(c.Path, rule);
  }
}

TEST_F(OMPEmitterTest, UserTextInAgentsMDStays) {
  WriteFile(out + "/AGENTS.md", "# Project\r\nBe kind.\r\n");
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  const std::string merged = ReadFile(out + "/AGENTS.md");
  // The first line keeps its "\r\n". Only the break at the end of the user's text is normalised,
  // since that is where the section is appended after an empty line.
  EXPECT_EQ(merged,
            "# Project\r\nBe kind.\n\n<!-- ZOLVANE-OMP:START:demo -->\n# Style guide\nUse tabs.\n"
            "<!-- ZOLVANE-OMP:END:demo -->\n");
  // Changing the kit's rule must replace the text between the markers and nothing else. The empty
  // line before the section stays here because user text stands in front of it.
  KitFile("rules/style.md", "# Style guide\nUse spaces.\n");
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  EXPECT_EQ(ReadFile(out + "/AGENTS.md"),
            "# Project\r\nBe kind.\n\n<!-- ZOLVANE-OMP:START:demo -->\n# Style guide\nUse "
            "spaces.\n<!-- ZOLVANE-OMP:END:demo -->\n");
}

// A section the user edited stays through a changed kit and a forced
// re-install, keeps the kit's claim and is named.
TEST_F(OMPEmitterTest, AnEditedSectionIsKeptAndReported) {
  const std::string agents = out + "/AGENTS.md";
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  std::string edited = ReadFile(agents);
  // The edit falls between the markers, so the section's digest no longer matches the claim. The
  // kit's rule is changed as well, which gives the next emission a real reason to write the
  // section.
  edited.replace(edited.find("Use tabs."), 9, "Use what you like.");
  WriteFile(agents, edited);
  KitFile("rules/style.md", "# Style guide\nUse spaces.\n");

  auto kept = Emit(Request(AllKinds()));
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // The emission succeeds and leaves the old edited text, not the new rule. The user learns of it
  // through the preserved path and a warning that names the kit.
  EXPECT_EQ(ReadFile(agents), edited);
  EXPECT_NE(std::find(kept->PreservedPaths.begin(), kept->PreservedPaths.end(), agents),
            kept->PreservedPaths.end());
  bool named = false;
  for (const std::string& w : kept->Warnings)
    named = named || w.find("preserving the edited section of kit \"demo\"") != std::string::npos;
  EXPECT_TRUE(named);
  bool claimed = false;
  for (const OwnershipClaim& c : Index().Claims) claimed = claimed || c.Path == agents;
  EXPECT_TRUE(claimed) << "the edited section lost its claim";

  // Even a forced, authorised re-install keeps it; with the section gone
  // the kit's text is written again.
  auto req = Request(AllKinds());
  req.Force = true;
  req.DestructiveForceAuthorized = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(agents), edited);
  // With the file emptied there is no edited section left to protect, so the same forced request
  // writes the current rule again.
  WriteFile(agents, "");
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_NE(ReadFile(agents).find("Use spaces."), std::string::npos);
}

TEST_F(OMPEmitterTest, SiblingKitsShareIdenticalBytesAndKeepTheirOwn) {
  KitFile("skills/review/SKILL.md", "---\nname: review\n---\nOther review.\n", "other");
  KitFile("rules/style.md", "# Style guide\nUse tabs.\n", "other");
  auto other = Request({{"skills", List({Entry("skills/review/")})},
                        {"rules", List({Entry("rules/style.md")})}},
                       "", "other");
  // The other kit goes first and so becomes the owner of both files. The demo kit then brings the
  // same rule bytes, a different SKILL.md and one extra reference file.
  ASSERT_TRUE(Emit(other).ok());
  const std::string otherSkill = ReadFile(Native("skills/review/SKILL.md"));

  auto rep = Emit(Request({{"skills", List({Entry("skills/review/")})},
                           {"rules", List({Entry("rules/style.md")})}}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // Same bytes: claimed by both kits. Different bytes: left to the owner.
  EXPECT_EQ(ReadFile(Native("skills/review/SKILL.md")), otherSkill);
  // A file owned by another kit produces a notice, in contrast to the warning given for files that
  // belong to the user.
  EXPECT_EQ(rep->Notices,
            std::vector<std::string>{"omp: deferring to sibling-owned skill "
                                     "\"skills/review/SKILL.md\"; it updates when the owning kit "
                                     "refreshes"});
  std::vector<std::string> claimed;
  for (const OwnershipClaim& c : Index().Claims) claimed.push_back(c.Path);
  // Ownership is settled file by file, not per skill. The demo kit claims refs/a.md inside a
  // folder whose SKILL.md belongs to the other kit.
  EXPECT_EQ(claimed, (std::vector<std::string>{Native("rules/style.md"),
                                               Native("skills/review/refs/a.md"),
                                               out + "/AGENTS.md"}));
  // Both kits' sections share the file.
  const std::string md = ReadFile(out + "/AGENTS.md");
  EXPECT_NE(md.find("START:other"), std::string::npos);
  EXPECT_NE(md.find("START:demo"), std::string::npos);

  // The shared rule stays while the other kit still owns it.
  ASSERT_TRUE(Emit(Request({})).ok());
  EXPECT_TRUE(PathExists(Native("rules/style.md")));
  EXPECT_EQ(ReadFile(out + "/AGENTS.md").find("START:demo"), std::string::npos);
}

TEST_F(OMPEmitterTest, InterruptedWritesAreSettledByTheNextEmission) {
  const std::string skill = Native("skills/review/SKILL.md");
  auto req = Request({{"skills", List({Entry("skills/review/")})}});
  // A write that fails after its receipt is saved leaves a pending claim.
  auto failing = WithMutationObserver(
      Bg(),
      [&](const std::string& p) -> Error {
        if (p == skill) return Error::New("stop here");
        return {};
      },
      nullptr);
  // The observer is called after the receipt reaches the disk and before the file is written. An
  // error returned from it stops the emission in exactly that gap and comes back to the caller
  // unchanged.
  auto stopped = Emit(req, failing);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "stop here");
  EXPECT_FALSE(PathExists(skill));
  OwnershipIndex receipt = Index();
  ASSERT_EQ(receipt.Claims.size(), 1u);
  EXPECT_TRUE(receipt.Claims[0].Pending);
  EXPECT_EQ(receipt.Claims[0].Path, skill);
  // An empty previous digest records that no file was at the destination when the write was
  // decided.
  EXPECT_EQ(receipt.Claims[0].PreviousSHA256, "");

  // The next emission writes it and finishes the claim.
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_TRUE(PathExists(skill));
  for (const OwnershipClaim& c : Index().Claims) EXPECT_FALSE(c.Pending) << c.Path;
}

TEST_F(OMPEmitterTest, AnInterruptedForcedOverwriteIsReleasedWithoutAuthorisation) {
  const std::string skill = Native("skills/review/SKILL.md");
  WriteFile(skill, "the user's skill\n");
  auto req = Request({{"skills", List({Entry("skills/review/")})}});
  req.Force = true;
  req.DestructiveForceAuthorized = true;
  auto failing = WithMutationObserver(
      Bg(), [&](const std::string& p) { return p == skill ? Error::New("crash") : Error(); },
      nullptr);
  ASSERT_FALSE(Emit(req, failing).ok());
  OwnershipIndex receipt = Index();
  ASSERT_EQ(receipt.Claims.size(), 1u);
  // The receipt remembers which bytes the forced write was about to replace and that the kit did
  // not own them. The next run can thus tell that the user's file is still in place and that the
  // write never landed.
  EXPECT_EQ(receipt.Claims[0].PreviousSHA256, framework::SHA256Hex("the user's skill\n"));
  EXPECT_FALSE(receipt.Claims[0].PreviousOwned);

  // This request carries no force, so the earlier authorisation must not be inherited from the
  // receipt. The claim is dropped and the user's bytes stay.
  auto rep = Emit(Request({{"skills", List({Entry("skills/review/")})}}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(skill), "the user's skill\n");
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "omp: preserving unowned skill \"skills/review/SKILL.md\"; an interrupted "
                      "--force write did not land and snapshot-authorized --force is required"),
            rep->Warnings.end());
  for (const OwnershipClaim& c : Index().Claims) EXPECT_NE(c.Path, skill);
  EXPECT_TRUE(PathExists(skill));  // released, not removed as stale
}

// Stops an emission at every mutation in turn, either at that one alone
// (an error the emission returns) or at it and everything after (a crash:
// nothing more reaches the disk). Each time, every file the run wrote is
// covered by a claim on its bytes in the index on disk, and the next
// emission ends exactly where an uninterrupted one does.
TEST_F(OMPEmitterTest, AStopAtAnyWriteLeavesEveryWrittenFileClaimed) {
  // Extra reference files add more writes, and so more places at which the emission can be
  // stopped.
  for (int i = 0; i < 6; ++i)
    KitFile("skills/review/refs/r" + std::to_string(i) + ".md", "ref " + std::to_string(i) + "\n");
  auto exports = AllKinds();
  // AGENTS.md keeps the blank line it was created with until its section
  // is first replaced, so an emission that wrote it ends differently.
  exports.erase("rules");
  const std::string index = lifecycle + "/omp-ownership.json";

  // An uninterrupted run supplies the reference state: the exact index text and the files below
  // both roots. Each interrupted run is compared with it after recovery.
  ASSERT_TRUE(Emit(Request(exports)).ok());
  const std::string cleanIndex = ReadFile(index);
  const auto cleanNative = FilesBelow(out + "/.omp");
  const auto cleanLifecycle = FilesBelow(lifecycle);
  int mutations = 0;
  {
    auto counting = WithMutationObserver(
        Bg(),
        [&](const std::string&) {
          ++mutations;
          return Error();
        },
        nullptr);
    // The counting run must also start from nothing. Over an existing installation unchanged files
    // would not be written and the count would be too low.
    fs::remove_all(out);
    ASSERT_TRUE(Emit(Request(exports), counting).ok());
  }
  // Guards the loops below, which would pass without testing much if the observer were hardly
  // called.
  ASSERT_GT(mutations, 10);

  for (bool crash : {false, true}) {
    for (int stopAt = 0; stopAt < mutations; ++stopAt) {
      SCOPED_TRACE(fmt::format("{} at mutation {}", crash ? "crash" : "stop", stopAt));
      fs::remove_all(out);
      int seen = 0;
      std::string stopped;
      std::map<std::string, std::string> written;
      auto failing = WithMutationObserver(
          Bg(),
          [&](const std::string& p) -> Error {
            // The counter numbers the calls from zero. With stopAt 3, calls 0 to 2 pass and call 3
            // fails. In stop mode call 4 passes again, so the emission can still save its index on
            // the way out; in crash mode call 4 and later ones fail too.
            const int n = seen++;
            if (n == stopAt) stopped = p;
            if (n == stopAt || (crash && n > stopAt)) return Error::New("stopped");
            return {};
          },
          [&](const std::string& p, std::string_view data, uint32_t) {
            // Keyed by path, so a file written several times, as the index may be, keeps only its
            // latest bytes.
            written[p] = std::string(data);
            return Error();
          });
      ASSERT_FALSE(Emit(Request(exports), failing).ok());

      std::map<std::string, OwnershipClaim> claims;
      // A stop at an early mutation can leave no index on disk. The claims map then stays empty,
      // and the loop below fails if an owned file was written all the same.
      if (PathExists(index)) {
        for (const OwnershipClaim& c : Index().Claims) claims[c.Path] = c;
      }
      for (const auto& [path, data] : written) {
        // The index and the records under .zolvane are bookkeeping and have no claims of their
        // own.
        if (path == index || path.rfind(lifecycle + "/.zolvane/", 0) == 0) continue;
        auto it = claims.find(path);
        ASSERT_NE(it, claims.end()) << path << " was written without a claim";
        EXPECT_EQ(it->second.SHA256, framework::SHA256Hex(data)) << path;
      }
      // After a stop, a pending claim is on the stopped file or on one that
      // holds the claimed bytes; none waits on a file the run never reached.
      if (!crash) {
        // Checked for the stop mode only. After a crash the index cannot be saved again, so claims
        // may stay pending for files the run had announced but never reached.
        for (const auto& [path, c] : claims) {
          if (!c.Pending || path == stopped) continue;
          auto w = written.find(path);
          EXPECT_TRUE(w != written.end() && framework::SHA256Hex(w->second) == c.SHA256)
              << path << " is pending but was not written";
        }
      }

      // Recovery runs without an observer or force. The index must match the reference byte for
      // byte, which also rules out a leftover pending claim or a changed digest.
      ASSERT_TRUE(Emit(Request(exports)).ok());
      EXPECT_EQ(ReadFile(index), cleanIndex);
      EXPECT_EQ(FilesBelow(out + "/.omp"), cleanNative);
      EXPECT_EQ(FilesBelow(lifecycle), cleanLifecycle);
    }
  }
}

// Two entries that land on the same file: the second decides from what the
// first wrote, as any later file would, and leaves it alone.
TEST_F(OMPEmitterTest, ASecondEntryOnTheSameFileSeesTheFirstOnesBytes) {
  KitFile("skills/other/SKILL.md", "---\ndescription: Other\n---\nOther.\n");
  // The first entry is installed under the name "review", so both entries aim at the same
  // SKILL.md. The reference file exists only in the second skill and is still installed, so one
  // conflict does not drop the rest of the folder.
  auto rep = Emit(Request({{"skills", List({Entry("skills/other/", "review"),
                                           Entry("skills/review/")})}}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(Native("skills/review/SKILL.md")),
            "---\nname: review\ndescription: Other\n---\nOther.\n");
  EXPECT_EQ(ReadFile(Native("skills/review/refs/a.md")), "ref a\n");
  EXPECT_EQ(rep->Warnings,
            std::vector<std::string>{"omp: preserving unowned skill \"skills/review/SKILL.md\"; "
                                     "snapshot-authorized --force is required"});
  EXPECT_EQ(rep->PreservedPaths, std::vector<std::string>{Native("skills/review/SKILL.md")});
}

// Enough new bytes in one batch that their digests are worked out on
// several threads: every claim and native hash still names its own file.
TEST_F(OMPEmitterTest, ClaimsOfAManyFileSkillHoldEachFilesDigest) {
  // Each file holds 64 KiB of one letter plus its number. The letters repeat after 26 files, so
  // r00 and r26 are both filled with "a", but the endings 0 and 26 keep the contents distinct. A
  // digest assigned to the wrong file would therefore be noticed.
  for (int i = 0; i < 40; ++i)
    KitFile(fmt::format("skills/review/refs/r{:02}.md", i), std::string(64 << 10, 'a' + i % 26) +
                                                               std::to_string(i) + "\n");
  auto rep = Emit(Request({{"skills", List({Entry("skills/review/")})}}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  OwnershipIndex idx = Index();
  // The forty generated files, SKILL.md and refs/a.md.
  ASSERT_EQ(idx.Claims.size(), 42u);
  auto hashes = json::Decode(ReadFile(lifecycle + "/.zolvane/native-skill-hashes.json"));
  ASSERT_TRUE(hashes.ok());
  for (const OwnershipClaim& c : idx.Claims) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(c.SHA256, framework::SHA256Hex(ReadFile(c.Path)));
    EXPECT_EQ(hashes->GetString(c.Path), c.SHA256);
  }
}

// With no thread to be had, the batch's digests are worked out by the
// emitting thread alone: every claim and index entry holds its file's hash.
using OMPEmitterDeathTest = OMPEmitterTest;
TEST_F(OMPEmitterDeathTest, NoThreadToBeHadStillGivesEveryClaimItsDigest) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so the
  // child does not depend on the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 40; ++i)
    KitFile(fmt::format("skills/review/refs/r{:02}.md", i), std::string(64 << 10, 'a' + i % 26) +
                                                               std::to_string(i) + "\n");
  // The child does the whole emission, which keeps the refusal of new threads out of the other
  // tests. Its result travels in the exit code: 2 when threads could not be refused, 3 for a
  // failed emission, 4 for unreadable records or a wrong claim count, 5 for a wrong digest, and 0
  // for success.
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        if (!Emit(Request({{"skills", List({Entry("skills/review/")})}})).ok()) std::_Exit(3);
        auto idx = LoadOwnership(out + "/.zolvane/adapters/omp/demo", "demo");
        auto hashes = json::Decode(ReadFile(lifecycle + "/.zolvane/native-skill-hashes.json"));
        if (!idx.ok() || !hashes.ok() || idx->Claims.size() != 42u) std::_Exit(4);
        for (const OwnershipClaim& c : idx->Claims) {
          const std::string want = framework::SHA256Hex(ReadFile(c.Path));
          if (c.SHA256 != want || hashes->GetString(c.Path) != want) std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OMPEmitterTest, ADestinationChangedBetweenDecisionAndWriteFailsTheEmission) {
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  // The rule has to change, since an unchanged file would not be written and the observer would
  // never be called for it.
  KitFile("rules/style.md", "# Style guide\nNew.\n");
  const std::string rule = Native("rules/style.md");
  auto racing = WithMutationObserver(
      Bg(),
      [&](const std::string& p) {
        // The observer runs after the emitter has decided on the write, so replacing the file here
        // acts out another process getting in between.
        if (p == rule) WriteFile(rule, "someone else\n");
        return Error();
      },
      nullptr);
  auto rep = Emit(Request(AllKinds()), racing);
  ASSERT_FALSE(rep.ok());
  // The destination is checked once more just before writing. The mismatch ends the emission with
  // an error, and the other writer's bytes are kept.
  EXPECT_EQ(rep.error().Message(), "omp: destination changed before write \"" + rule + "\"");
  EXPECT_EQ(ReadFile(rule), "someone else\n");
}

TEST_F(OMPEmitterTest, ObserversSeeEveryWriteAndRemoval) {
  std::vector<std::string> before, after, removed, missing;
  auto observed = WithMutationObserver(
      Bg(),
      [&](const std::string& p) {
        before.push_back(p);
        return Error();
      },
      [&](const std::string& p, std::string_view, uint32_t mode) {
        // Each reported write, records and sidecars included, uses permissions for the owner only.
        EXPECT_EQ(mode, 0600u) << p;
        after.push_back(p);
        return Error();
      },
      [&](const std::string& p) {
        removed.push_back(p);
        return Error();
      });
  // A stale file that is already gone has its own observer, separate from the one for removals, so
  // the two outcomes can be told apart.
  observed = WithMissingStaleObserver(observed, [&](const std::string& p) { missing.push_back(p); });
  ASSERT_TRUE(Emit(Request(AllKinds()), observed).ok());
  // Each owned file is staged (receipt write) and then written.
  EXPECT_EQ(before, after);
  for (const OwnershipClaim& c : Index().Claims)
    EXPECT_NE(std::find(after.begin(), after.end(), c.Path), after.end()) << c.Path;
  EXPECT_NE(std::find(after.begin(), after.end(), lifecycle + "/omp-ownership.json"), after.end());

  // The rule is deleted by hand before the kit drops it. The emitter then finds a claim without a
  // file and reports it as missing, not as removed.
  fs::remove(Native("rules/style.md"));
  before.clear();
  auto exports = AllKinds();
  exports.erase("rules");
  exports.erase("commands");
  ASSERT_TRUE(Emit(Request(exports), observed).ok());
  EXPECT_EQ(missing, std::vector<std::string>{Native("rules/style.md")});
  std::sort(removed.begin(), removed.end());
  // AGENTS.md counts as a removal because it contained only the kit's section, which leaves
  // together with the rules.
  EXPECT_EQ(removed, (std::vector<std::string>{lifecycle + "/sidecars/commands/go.md",
                                               out + "/AGENTS.md"}));
}

TEST_F(OMPEmitterTest, RefusalsWriteNothing) {
  struct Case {
    const char* label;
    // Each change starts from a valid request. Cases that alter the kit copy it first and point
    // the request at the copy, so the kit the request was built with stays as it was.
    std::function<void(framework::EmitRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no kit", [](auto& r) { r.Kit = nullptr; }, "omp emitter: kit and source are required"},
      {"no source", [](auto& r) { r.Source = nullptr; },
       "omp emitter: kit and source are required"},
      {"bad kit name",
       [](auto& r) {
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Name = "Demo";
         r.Kit = k;
       },
       "omp emitter: invalid kit name \"Demo\": invalid kit id: must match ^[a-z0-9-]+$: "
       "\"Demo\""},
      {"no OutDir", [](auto& r) { r.OutDir = " "; },
       "omp emitter: OutDir is required for project emit"},
      {"hooks not a list",
       [](auto& r) {
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Exports["hooks"] = Value::String("hooks/pre.sh");
         r.Kit = k;
       },
       "omp emitter: export \"hooks\" must be a list"},
      {"unsafe skill name",
       [](auto& r) {
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Exports["skills"] = List({Entry("skills/review/", "../up")});
         r.Kit = k;
       },
       "omp emitter: unsafe skills name \"../up\""},
      {"rule folder",
       [](auto& r) {
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Exports["rules"] = List({Entry("rules/")});
         r.Kit = k;
       },
       "omp emitter: rules must be individual Markdown files: \"rules/\""},
      {"missing agent",
       [](auto& r) {
         auto k = std::make_shared<kitloader::Kit>(*r.Kit);
         k->Exports["agents"] = List({Entry("agents/none.md")});
         r.Kit = k;
       },
       "omp emitter: read agents export \"agents/none.md\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto req = Request({{"hooks", List({})}});
    c.change(req);
    auto rep = Emit(req);
    ASSERT_FALSE(rep.ok());
    // Only the beginning is compared, because the message for the missing agent goes on with the
    // reason the read failed.
    EXPECT_EQ(rep.error().Message().substr(0, c.message.size()), c.message);
    // The export errors come before the final records; the others before
    // anything at all.
    EXPECT_FALSE(PathExists(out + "/.omp"));
    EXPECT_FALSE(PathExists(lifecycle + "/.zolvane"));
  }
}

TEST_F(OMPEmitterTest, ConfiguredModelsReachTheAgentFile) {
  struct Case {
    const char* label;
    std::function<void(framework::EmitRequest&)> configure;
    std::string want;
  };
  using Overrides = std::map<std::string, agentmodel::Override>;
  // The helper's tier is "opus", which maps to "@plan" by default. The third case therefore
  // reaches the agent through the binding of role "plan" alone, with no override naming the helper
  // or its tier.
  const std::vector<Case> cases = {
      {"agent override with a thinking level",
       [](auto& r) { r.AgentModelOverrides = Overrides{{"helper", {"anthropic/x", "high"}}}; },
       "---\nname: helper\nmodel: \"anthropic/x\"\nthinking-level: high\n---\nHelp.\n"},
      {"tier override to another role",
       [](auto& r) { r.ModelTierOverrides = std::map<std::string, std::string>{{"opus", "@smol"}}; },
       "---\nname: helper\nmodel: \"@smol\"\n---\nHelp.\n"},
      {"the role the tier maps to is bound",
       [](auto& r) { r.AgentModelRoleOverrides = Overrides{{"plan", {"p/big", "max"}}}; },
       "---\nname: helper\nmodel: \"p/big\"\nthinking-level: max\n---\nHelp.\n"},
      {"inherit drops the model",
       [](auto& r) { r.AgentModelOverrides = Overrides{{"helper", {"inherit", ""}}}; },
       "---\nname: helper\n---\nHelp.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has to be a first installation; otherwise the file and claim left by the previous
    // case would influence the decision.
    fs::remove_all(out);
    auto req = Request({{"agents", List({Entry("agents/helper.md")})}});
    c.configure(req);
    auto rep = Emit(req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(Native("agents/helper.md")), c.want);
    EXPECT_TRUE(rep->Warnings.empty()) << rep->Warnings.front();
    // Records come with the reconcile only.
    EXPECT_TRUE(rep->AgentModelRecords.empty());
    ASSERT_EQ(Index().Claims.size(), 1u);
    // The claim covers the text after the model has been rewritten, so a later emission compares
    // the installed file with what was really put there.
    EXPECT_EQ(Index().Claims[0].SHA256, framework::SHA256Hex(c.want));
  }
}

TEST_F(OMPEmitterTest, TheReconcileRecordsEachAgent) {
  auto req = Request({{"agents", List({Entry("agents/helper.md")})}});
  req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"helper", {"anthropic/x", "high"}}};
  // Setting the reconcile value, even an empty one, is what makes the report include agent
  // records. Without it the list stays empty, as the previous test checks.
  req.AgentModelReconcile = agentmodel::Reconcile{};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  const std::string agent = Native("agents/helper.md");
  ASSERT_EQ(rep->AgentModelRecords.size(), 1u);
  const agentmodel::AgentRecord& r = rep->AgentModelRecords[0];
  EXPECT_EQ(r.Kit, "demo");
  EXPECT_EQ(r.Agent, "helper");
  EXPECT_EQ(r.Path, agent);
  EXPECT_EQ(r.KitTier, "opus");
  EXPECT_EQ(r.AdapterDefault.Model, "@plan");
  EXPECT_EQ(r.Desired, (agentmodel::Fields{"anthropic/x", "high"}));
  // No file was there before, so nothing local competes with the configuration and the final
  // fields are the desired ones.
  EXPECT_EQ(r.Final, r.Desired);
  EXPECT_FALSE(r.HasLocal || r.Drift || r.Overwrote);
  EXPECT_TRUE(r.Materialized);
  ASSERT_TRUE(r.Owner.has_value());
  // The owner ties the record to three paths: the native root, the index file holding the claim,
  // and the agent file itself.
  EXPECT_EQ(*r.Owner,
            (agentmodel::Owner{out + "/.omp", lifecycle + "/omp-ownership.json", agent}));

  // A file the kit does not own is left alone, and its record says so.
  fs::remove_all(out);
  WriteFile(agent, "---\nname: helper\nmodel: mine/own\n---\nMine.\n");
  rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(agent), "---\nname: helper\nmodel: mine/own\n---\nMine.\n");
  ASSERT_EQ(rep->AgentModelRecords.size(), 1u);
  // The record is still made, with a local file noted but no owner and nothing materialised, so a
  // reader can tell that the configured model did not take effect.
  EXPECT_FALSE(rep->AgentModelRecords[0].Materialized);
  EXPECT_FALSE(rep->AgentModelRecords[0].Owner.has_value());
  EXPECT_TRUE(rep->AgentModelRecords[0].HasLocal);
}

// The user sets another model in OMP's agent file; the next emission keeps
// it, still owns the file, and says that configuration wants another one.
TEST_F(OMPEmitterTest, AModelEditedInOMPSurvivesTheNextEmission) {
  const std::string agent = Native("agents/helper.md");
  const agentmodel::Fields configured{"anthropic/x", "high"};
  const std::string emitted = "---\nname: helper\nmodel: \"anthropic/x\"\nthinking-level: high\n---\nHelp.\n";
  const std::string edited = "---\nname: helper\nmodel: \"other/y\"\nthinking-level: low\n---\nHelp.\n";
  struct Case {
    const char* label;
    std::optional<agentmodel::Baseline> baseline;
  };
  // Both cases must end the same way. With a baseline the earlier fields are supplied in the
  // request; without one the emitter has to show that the file differs from its own output in the
  // model fields alone.
  for (const Case& c : std::vector<Case>{
           {"with the baseline the state store keeps", agentmodel::Baseline{configured, configured}},
           {"without one, proven against the configured fields", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out);
    auto req = Request({{"agents", List({Entry("agents/helper.md")})}});
    req.AgentModelOverrides =
        std::map<std::string, agentmodel::Override>{{"helper", {"anthropic/x", "high"}}};
    req.AgentModelReconcile = agentmodel::Reconcile{};
    ASSERT_TRUE(Emit(req).ok());
    ASSERT_EQ(ReadFile(agent), emitted);

    WriteFile(agent, edited);
    // The baseline is stored under a key derived from the path, not under the plain path, so it
    // has to go through the same function to be found.
    if (c.baseline) req.AgentModelReconcile->Base[agentmodel::PathKey(agent)] = *c.baseline;
    auto rep = Emit(req);
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(ReadFile(agent), edited);
    EXPECT_TRUE(rep->PreservedPaths.empty());
    ASSERT_EQ(rep->AgentModelRecords.size(), 1u);
    const agentmodel::AgentRecord& r = rep->AgentModelRecords[0];
    EXPECT_TRUE(r.Drift);
    EXPECT_TRUE(r.Materialized);
    // Final holds what the file says now, while Fields keeps what the configuration asks for. The
    // gap between the two is what the drift flag and the warning report.
    EXPECT_EQ(r.Final, (agentmodel::Fields{"other/y", "low"}));
    EXPECT_EQ(r.Fields, configured);
    EXPECT_EQ(rep->Warnings,
              std::vector<std::string>{
                  "omp: agent \"helper\" keeps model other/y (low) edited in the runtime while "
                  "config resolves to anthropic/x (high); `zv agents model adopt helper --runtime "
                  "omp` records it in config, `zv agents model apply helper --runtime omp --yes` "
                  "replaces it"});
    // The kit owns the edited bytes now.
    ASSERT_EQ(Index().Claims.size(), 1u);
    // The claim moves to the digest of the edited file. With the old digest the next emission
    // would take the file for one modified by the user.
    EXPECT_EQ(Index().Claims[0].SHA256, framework::SHA256Hex(edited));
    EXPECT_FALSE(Index().Claims[0].Pending);
  }
}

// Any edit beyond the model fields makes the file the user's.
TEST_F(OMPEmitterTest, AnAgentEditedBeyondItsModelIsPreserved) {
  const std::string agent = Native("agents/helper.md");
  auto req = Request({{"agents", List({Entry("agents/helper.md")})}});
  req.AgentModelReconcile = agentmodel::Reconcile{};
  ASSERT_TRUE(Emit(req).ok());
  // The body differs as well as the model, so the change can no longer be put down to a model
  // choice alone.
  const std::string edited = "---\nname: helper\nmodel: \"other/y\"\n---\nHelp me more.\n";
  WriteFile(agent, edited);
  // The configuration changes too, which gives the emitter something new to write. It must still
  // preserve the whole file, and it reports neither drift nor a materialised agent.
  req.AgentModelOverrides =
      std::map<std::string, agentmodel::Override>{{"helper", {"anthropic/x", ""}}};
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(agent), edited);
  EXPECT_EQ(rep->PreservedPaths, std::vector<std::string>{agent});
  ASSERT_EQ(rep->AgentModelRecords.size(), 1u);
  EXPECT_FALSE(rep->AgentModelRecords[0].Materialized);
  EXPECT_FALSE(rep->AgentModelRecords[0].Drift);
  EXPECT_NE(std::find(rep->Warnings.begin(), rep->Warnings.end(),
                      "omp: preserving modified agent \"agents/helper.md\"; snapshot-authorized "
                      "--force is required"),
            rep->Warnings.end());
}

TEST_F(OMPEmitterTest, ARepeatedInstallWithoutMergeOrForceIsRefused) {
  ASSERT_TRUE(Emit(Request(AllKinds())).ok());
  auto req = Request(AllKinds());
  // The lifecycle root left by the first run is what triggers the refusal. Force gets past this
  // check without the destructive authorisation, which is needed only for replacing bytes the kit
  // does not own.
  req.Merge = false;
  auto rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(),
            "omp emitter: lifecycle root \"" + lifecycle + "\" exists; use merge or force");
  req.Force = true;
  EXPECT_TRUE(Emit(req).ok());
}

TEST_F(OMPEmitterTest, LinksOnTheWayAreRefused) {
  const std::string elsewhere = dir_.Join("elsewhere");
  // The target contains a skills folder, so following either directory link would find a usable
  // place to write. The check at the end shows that no file was ever put there.
  fs::create_directories(elsewhere + "/skills");
  fs::create_directories(out);

  // A link in place of the native root is caught before single destinations are looked at, and so
  // has its own error message.
  fs::create_directory_symlink(elsewhere, out + "/.omp");
  auto rep = Emit(Request(AllKinds()));
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message().rfind("omp emitter: unsafe native root: ", 0), 0u)
      << rep.error().Message();
  fs::remove(out + "/.omp");

  fs::create_directories(out + "/.omp");
  // Here the root is a real directory and the link sits one level down, so the error names a
  // destination file below it. It is the plain skill, although the export lists review first.
  fs::create_directory_symlink(elsewhere + "/skills", out + "/.omp/skills");
  rep = Emit(Request(AllKinds()));
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message().rfind(
                "omp: unsafe native destination \"" + Native("skills/plain/SKILL.md") + "\": ", 0),
            0u)
      << rep.error().Message();
  fs::remove(out + "/.omp/skills");

  // Clears whatever the failed emissions may have left at this path; removing a file that does not
  // exist is not an error. The link made next points at a file that does not exist, so the link
  // itself has to be noticed, not its target.
  fs::remove(out + "/AGENTS.md");
  fs::create_symlink(elsewhere + "/AGENTS.md", out + "/AGENTS.md");
  rep = Emit(Request(AllKinds()));
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message().rfind(
                "omp: unsafe native destination \"" + out + "/AGENTS.md\": ", 0),
            0u)
      << rep.error().Message();
  fs::remove(out + "/AGENTS.md");

  // A directory is no link but cannot hold the section either, so it is refused with a separate
  // message.
  fs::create_directories(out + "/AGENTS.md");
  rep = Emit(Request(AllKinds()));
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().Message(),
            "omp: refusing native write over non-regular or linked path \"" + out +
                "/AGENTS.md\"");
  EXPECT_TRUE(FilesBelow(elsewhere).empty());
}

TEST_F(OMPEmitterTest, APlantedIndexClaimOutsideTheProjectIsNotRemoved) {
  const std::string victim = dir_.Join("victim.txt");
  WriteFile(victim, "keep me\n");
  OwnershipIndex idx;
  idx.Kit = "demo";
  // The claim has the right digest for the file, the right kit and no longer any matching export,
  // so by content alone it would count as a stale file to delete. Only its place outside the
  // project keeps it, and the emission goes on with a warning.
  idx.Claims.push_back({victim, framework::SHA256Hex("keep me\n"), "skill", "demo", "native"});
  WriteFile(lifecycle + "/omp-ownership.json", EncodeOwnership(idx));
  auto rep = Emit(Request({}));
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_EQ(rep->Warnings, std::vector<std::string>{"omp: preserving stale path \"" + victim +
                                                    "\" outside \"" + out + "\""});
}

TEST_F(OMPEmitterTest, PreparedEmissionNamesRootsAndSkillsWithoutWriting) {
  Emitter e;
  auto prepared = e.Prepare(Bg(), Request(AllKinds()));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  // Roots and skill projections are separate interfaces of the prepared object, so a caller has to
  // ask for each by cast and handle a null result.
  auto* roots = dynamic_cast<framework::PreparedOutputRoots*>(prepared->get());
  auto* skills = dynamic_cast<framework::PreparedSkillProjections*>(prepared->get());
  ASSERT_NE(roots, nullptr);
  ASSERT_NE(skills, nullptr);
  auto r = roots->OutputRoots();
  ASSERT_TRUE(r.ok());
  // The kit's rules are a section of the project's AGENTS.md, the user's
  // file too.
  EXPECT_EQ(*r, (std::vector<std::string>{out + "/.omp", lifecycle, out + "/AGENTS.md"}));
  EXPECT_EQ(roots->SharedOutputFiles(), std::vector<std::string>{out + "/AGENTS.md"});
  auto p = skills->SkillProjections(Bg());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->size(), 2u);
  // The projections come in order of alias, not in the order of the export, which lists review
  // first.
  EXPECT_EQ((*p)[0].Alias, "plain");
  EXPECT_EQ((*p)[1].Alias, "review");
  EXPECT_EQ((*p)[1].Root, out + "/.omp/skills");
  ASSERT_EQ((*p)[1].Files.size(), 2u);
  EXPECT_EQ((*p)[1].Files[0].Path, "SKILL.md");
  // Neither preparing nor asking for the projections may create anything, not even the project
  // directory.
  EXPECT_FALSE(PathExists(out));

  // What was projected is what lands.
  auto rep = (*prepared)->Apply(Bg(), framework::ApplyOptions{false, true, {}, {}});
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The projected digest already covers the rewritten file with its added name, so it can be
  // compared directly with what applying puts on disk.
  EXPECT_EQ((*p)[1].Files[0].SHA256,
            framework::SHA256Hex(ReadFile(Native("skills/review/SKILL.md"))));
  EXPECT_TRUE(PathExists(out + "/AGENTS.md"));
}

TEST_F(OMPEmitterTest, SkillsComeFromTheParentKitAndDisabledOnesAreSkipped) {
  // The base skill exists only in the parent kit, so the entry has to be looked up there. The
  // colon in its name becomes a hyphen, turning "zv:base" into "zv-base".
  KitFile("skills/base/SKILL.md", "---\nname: zv:base\n---\nBase.\n", "parent");
  auto req = Request({{"skills", List({Entry("skills/base/"), Entry("skills/review/")})}},
                     "parent");
  // A disabled key is made of the kit, the export kind and the entry name. The skipped skill
  // leaves no folder behind, not even for its reference file.
  req.DisabledKeys = std::set<std::string>{"demo/skills/review"};
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_EQ(ReadFile(Native("skills/base/SKILL.md")), "---\nname: zv-base\n---\nBase.\n");
  EXPECT_FALSE(PathExists(Native("skills/review")));
}

TEST(OMPProjectMutationPaths, ProjectAndBlank) {
  Emitter e;
  // The path is normalised first, so "/p/q/../r" and "/p/r/" both lead to "/p/r". A blank project
  // gives an empty list and not an error.
  auto paths = e.ProjectMutationPaths("/p/q/../r");
  ASSERT_TRUE(paths.ok());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/p/r/.omp", "/p/r/AGENTS.md"}));
  auto anchors = e.ProjectMutationAnchors("/p/r/");
  ASSERT_TRUE(anchors.ok());
  EXPECT_EQ(*anchors, std::vector<std::string>{"/p/r"});
  auto blank = e.ProjectMutationPaths("  ");
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(e.Target(), "omp");
}

}  // namespace
}  // namespace zv::omp
