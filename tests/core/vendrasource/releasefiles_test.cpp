#include <gtest/gtest.h>

#include "core/vendrasource/client.h"
#include "core/vendrasource/release_fixture.h"

namespace zv::vendrasource {
namespace {

using fixture::Bg;
using fixture::EntriesOf;
using fixture::SignedFile;
using fixture::StandinResponse;
using zv::testing::Tar;

class InspectTest : public fixture::ReleaseTest {
 protected:
  // Publishes files with SKILL.md as given and serves every file.
  void PublishWithSkill(const std::string& skill, const std::string& skillMode = "100644",
                        std::vector<std::string> scripts = {"scripts/run.sh"}) {
    // The space and semicolon in the second path make its route depend on escaping.
    files_ = {{"SKILL.md", skillMode, skill}, {"docs/a b;c.md", "100644", "spaced\n"},
              {"scripts/run.sh", "100755", "#!/bin/sh\n"}};
    Publish(files_, Tar(EntriesOf(files_)),
            [&](json::Object& m) {
              // Replaces the script list set by Publish, so that a case can declare SKILL.md
              // itself.
              json::Array list;
              for (const std::string& s : scripts) list.push_back(s);
              m.Set("declaredScripts", list);
            });
    // Served without a mode header, which the client accepts: the header is checked when present
    // but not required.
    for (const SignedFile& f : files_) ServeFile(f.path, {200, "text/plain", f.content});
  }
  std::vector<SignedFile> files_;
};

TEST_F(InspectTest, DescribesTheReleaseAndItsSkillFile) {
  struct Case {
    std::string name, skill;
    std::string exposure, title;
    std::vector<std::string> warnings;
    bool frontmatter;
  };
  // A skill file without front matter is normal and draws no warning. Front matter that is
  // unclosed or does not parse falls back to AUTO with two warnings. The number 42 parses, so
  // front matter is present, but it is not text and the name stays empty.
  const std::vector<Case> cases = {
      {"plain", "---\nname: tool\ndescription: Does things\nlicense: MIT\nuser-invocable: false\n---\nbody\n",
       "INTERNAL", "tool", {}, true},
      {"no front matter", "# Tool\n", "AUTO", "", {}, false},
      {"name as a number", "---\nname: 42\n---\n", "AUTO", "", {}, true},
      {"front matter not closed", "---\nname: tool\n", "AUTO", "", {"exposure_defaulted", "frontmatter_unparsed"},
       false},
      {"unparsable front matter", "---\nname: [tool\n---\n", "AUTO", "",
       {"exposure_defaulted", "frontmatter_unparsed"}, false},
  };
  for (const Case& tc : cases) {
    // A different SKILL.md gives a different release digest, so each case has routes of its own.
    PublishWithSkill(tc.skill);
    std::unique_ptr<Client> c = NewClient();
    Result<skillsource::Metadata> m = c->Inspect(Bg(), Resolved(*c));
    ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().Message();
    EXPECT_EQ(m->Identity, "@acme/tool") << tc.name;
    EXPECT_EQ(m->TreeDigest, digest_) << tc.name;
    EXPECT_EQ(m->Files.size(), 3u) << tc.name;
    EXPECT_EQ(m->DeclaredScripts, std::vector<std::string>{"scripts/run.sh"}) << tc.name;
    EXPECT_EQ(m->Exposure, tc.exposure) << tc.name;
    EXPECT_EQ(m->Name, tc.title) << tc.name;
    // Compares the order of the warnings as well as their content.
    EXPECT_EQ(m->Warnings, tc.warnings) << tc.name;
    EXPECT_EQ(m->Frontmatter.has_value(), tc.frontmatter) << tc.name;
    if (tc.name == "plain") {
      EXPECT_EQ(m->Description, "Does things");
      EXPECT_EQ(m->License, "MIT");
    }
  }
}

// A skill file that could be run is treated as having no front matter, silently. The served text
// says user-invocable: false, which would give INTERNAL if it were read, so AUTO shows that it was
// not.
TEST_F(InspectTest, NeverReadsAnExecutableOrDeclaredSkillFile) {
  struct Case {
    std::string name, mode;
    std::vector<std::string> scripts;
  };
  // Either condition is enough alone: the first file is executable but undeclared, the second
  // declared but with a plain mode.
  for (const Case& tc : std::vector<Case>{{"executable", "100755", {"scripts/run.sh"}},
                                          {"declared", "100644", {"SKILL.md", "scripts/run.sh"}}}) {
    PublishWithSkill("---\nuser-invocable: false\n---\n", tc.mode, tc.scripts);
    std::unique_ptr<Client> c = NewClient();
    Result<skillsource::Metadata> m = c->Inspect(Bg(), Resolved(*c));
    ASSERT_TRUE(m.ok()) << tc.name << ": " << m.error().Message();
    EXPECT_EQ(m->Exposure, "AUTO") << tc.name;
    EXPECT_FALSE(m->Frontmatter.has_value()) << tc.name;
    EXPECT_EQ(m->Warnings, std::vector<std::string>{}) << tc.name;
    EXPECT_EQ(requestsTo(filePath("SKILL.md")), 0u) << tc.name;
    Result<std::string> read = c->ReadFile(Bg(), Resolved(*c), "SKILL.md");
    ASSERT_FALSE(read.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(read.error()), "source.unsupported") << tc.name;
    // Still zero after the explicit read, so ReadFile refuses from the manifest alone, without
    // asking the registry.
    EXPECT_EQ(requestsTo(filePath("SKILL.md")), 0u) << tc.name;
  }
}

TEST_F(InspectTest, ReadFileReadsOnlyListedDataFilesProvedByTheManifest) {
  PublishWithSkill("# Tool\n");
  // The registry would answer this path with 200, so the refusal further down must come from the
  // signed list and not from a 404.
  ServeFile("served-but-unlisted.md", {200, "text/plain", "x"});
  std::unique_ptr<Client> c = NewClient();
  const skillsource::Resolution res = Resolved(*c);

  Result<std::string> spaced = c->ReadFile(Bg(), res, "docs/a b;c.md");
  ASSERT_TRUE(spaced.ok()) << spaced.error().Message();
  EXPECT_EQ(*spaced, "spaced\n");
  // The escaped path is spelled out here instead of built with filePath, so that a mistake in
  // EscapeSegments cannot hide on both sides of the comparison.
  EXPECT_EQ(requestsTo("/api/v1/releases/" + digest_ + "/files/docs/a%20b%3Bc.md"), 1u);
  // The verified bytes are cached: a second read sends nothing.
  ASSERT_TRUE(c->ReadFile(Bg(), res, "docs/a b;c.md").ok());
  EXPECT_EQ(requestsTo(filePath("docs/a b;c.md")), 1u);

  struct Case {
    std::string name, path, code, message;
  };
  // The climbing path fails with a tree code, not as unlisted: its form is judged before it is
  // looked up in the manifest.
  const std::vector<Case> cases = {
      {"executable", "scripts/run.sh", "source.unsupported",
       "\"scripts/run.sh\" is executable or a declared script; read paths never request it"},
      {"not listed", "served-but-unlisted.md", "source.not_found",
       "\"served-but-unlisted.md\" is not listed in @acme/tool@1.2.3"},
      {"climbs out", "../etc/passwd", "tree.unsafe_path", "path: "},
  };
  // Taken after the successful reads, so their one file request falls outside the range checked
  // below.
  const size_t before = requests().size();
  for (const Case& tc : cases) {
    Result<std::string> r = c->ReadFile(Bg(), res, tc.path);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(r.error()), tc.code) << tc.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << r.error().Message();
  }
  // The manifest was cached: nothing reached a file route.
  for (size_t i = before; i < requests().size(); ++i)
    EXPECT_EQ(requests()[i].path.find("/files/"), std::string::npos) << requests()[i].path;
}

TEST_F(InspectTest, RefusesServedFilesThatDisagreeWithTheManifest) {
  struct Case {
    std::string name;
    StandinResponse resp;
    std::string message;
  };
  StandinResponse repeated{200, "text/plain", "spaced\n"};
  // Both values match the signed mode, yet a header given twice is refused.
  repeated.headers = {{"X-Vendra-File-Mode", "100644"}, {"X-Vendra-File-Mode", "100644"}};
  StandinResponse otherMode{200, "text/plain", "spaced\n"};
  otherMode.headers = {{"X-Vendra-File-Mode", "100755"}};
  // The signed mode is 100644, so 100755 disagrees. "spaced!" has seven bytes, just like
  // "spaced\n", so the size matches and it takes the sha256 to tell them apart.
  const std::vector<Case> cases = {
      {"repeated mode header", repeated, "header X-Vendra-File-Mode disagrees with the verified manifest"},
      {"other mode", otherMode, "header X-Vendra-File-Mode disagrees with the verified manifest"},
      {"other bytes", {200, "text/plain", "spaced!"}, "\"docs/a b;c.md\" does not match its manifest size and sha256"},
  };
  for (const Case& tc : cases) {
    PublishWithSkill("# Tool\n");
    // Must follow PublishWithSkill, which serves the correct file at this route.
    ServeFile("docs/a b;c.md", tc.resp);
    std::unique_ptr<Client> c = NewClient();
    Result<std::string> r = c->ReadFile(Bg(), Resolved(*c), "docs/a b;c.md");
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(skillsource::CodeOf(r.error()), "source.untrusted") << tc.name;
    EXPECT_NE(r.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << r.error().Message();
  }
}

TEST(EscapeSegments, KeepsSlashesAndTheSegmentSafeBytes) {
  // Slashes separate segments and stay. Space, semicolon, comma, question mark and percent sign
  // are escaped, while $&+:=@~-_. pass unchanged.
  EXPECT_EQ(EscapeSegments("a b/c;d,e?f%g/h$&+:=@~-_.i"), "a%20b/c%3Bd%2Ce%3Ff%25g/h$&+:=@~-_.i");
  // Characters outside ASCII are escaped byte by byte in upper-case hex: the two UTF-8 bytes C3 A9
  // become %C3%A9.
  EXPECT_EQ(EscapeSegments("caf\xC3\xA9.md"), "caf%C3%A9.md");
}

TEST_F(InspectTest, CheckReleaseReportsTheStandingOfAPinnedRelease) {
  PublishWithSkill("# Tool\n");
  std::unique_ptr<Client> c = NewClient();
  skillsource::Reference ref;
  ref.Identity = "@acme/tool";
  ref.Version = "1.2.3";
  ref.Digest = digest_;
  // CheckRelease wants the version, the digest and the configured host together; the cases below
  // break one of them at a time.
  ref.LockHost = host();
  Result<ReleaseCheck> ok = c->CheckRelease(Bg(), ref);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(ok->Yanked);
  EXPECT_FALSE(ok->Offline);
  EXPECT_EQ(ok->DeclaredScripts, std::vector<std::string>{"scripts/run.sh"});

  // Unreachable later, the cached manifest still answers, marked offline.
  Advance(3600);
  // The clock was moved first, so the cached manifest is no longer fresh and the client has to try
  // the network before falling back to it.
  resolver_->Remove("registry.test");
  Result<ReleaseCheck> offline = c->CheckRelease(Bg(), ref);
  ASSERT_TRUE(offline.ok()) << offline.error().Message();
  EXPECT_TRUE(offline->Offline);
  EXPECT_TRUE(offline->Degraded);  // the keys could not be refreshed either

  struct Case {
    std::string name;
    std::function<void(skillsource::Reference&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no version", [](auto& r) { r.Version.clear(); },
       "a release state check needs the locked version; nothing was sent"},
      {"no digest", [](auto& r) { r.Digest.clear(); }, "must pin its release digest"},
      {"other host", [](auto& r) { r.LockHost = "other.test"; }, "not the configured host"},
  };
  const size_t before = requests().size();
  for (const Case& tc : cases) {
    // Each case changes a copy, so one broken field does not carry over into the next case.
    skillsource::Reference r = ref;
    tc.change(r);
    Result<ReleaseCheck> got = c->CheckRelease(Bg(), r);
    ASSERT_FALSE(got.ok()) << tc.name;
    // The registry's name still does not resolve here, so this code, rather than an offline error,
    // shows that the reference is judged before the network is tried.
    EXPECT_EQ(skillsource::CodeOf(got.error()), "source.untrusted") << tc.name;
    EXPECT_NE(got.error().Message().find(tc.message), std::string::npos) << tc.name << ": " << got.error().Message();
  }
  EXPECT_EQ(requests().size(), before);
}

TEST_F(InspectTest, CheckReleaseSucceedsForAYankedReleaseAndFailsAQuarantinedOne) {
  for (const std::string state : {"yanked", "quarantined"}) {
    // Both rounds publish the same files and so share a digest and a route. The hour that Publish
    // adds to the clock keeps the second round from being answered by the first round's cached
    // manifest.
    PublishWithSkill("# Tool\n");
    StandinResponse manifest{200, "application/json", manifest_};
    // The state travels in a header beside the signed manifest, so the same signed bytes serve
    // both states.
    manifest.headers = {{"X-Vendra-Release-State", state}};
    Route(manifestPath(), manifest);
    std::unique_ptr<Client> c = NewClient();
    skillsource::Reference ref;
    ref.Identity = "@acme/tool";
    ref.Version = "1.2.3";
    ref.Digest = digest_;
    ref.LockHost = host();
    Result<ReleaseCheck> got = c->CheckRelease(Bg(), ref);
    if (state == "yanked") {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // A yanked release is reported as a flag for the caller to weigh, whereas a quarantined one
      // is an error.
      EXPECT_TRUE(got->Yanked);
      EXPECT_FALSE(got->Degraded);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(skillsource::CodeOf(got.error()), "source.revoked");
    }
  }
}

}  // namespace
}  // namespace zv::vendrasource
