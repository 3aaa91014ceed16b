#include "commands/secretscmd/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/errors/error.h"
#include "cli/cmdtree/command.h"
#include "secrets/secrets/errors.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

TEST(SecretsFrame, ExitCodesOfStoreErrors) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {Errorf("secrets get \"A\": {}", Errorf("secrets: describe: {}", secrets::ErrRefNotFound())),
       3},
      {Errorf("x: {}", secrets::ErrRefExists()), 4},
      {Errorf("x: {}", secrets::ErrInvalidMetadata()), 2},
      {Errorf("x: {}", secrets::ErrSearchNeedsQuery()), 2},
      {Errorf("x: {}", secrets::ErrInvalidRef()), 2},
      {secrets::ErrProfileTextNotSaved(), 5},
      {Error::New("disk full"), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(StoreExitCode(c.err), c.want) << c.err.Message();
}

TEST(SecretsFrame, AnInnerCodeSurvivesWrappingAndCodesNameTheirJSONCode) {
  Error inner = CommandError(Error::New("secrets: not a valid secrets backend"), 2);
  Error outer = CommandError(Errorf("secrets get: {}", inner), 5);
  EXPECT_EQ(errors::ExitCode(outer), 2);
  EXPECT_EQ(outer.Message(), "secrets get: secrets: not a valid secrets backend");
  struct Case {
    int code;
    std::string json;
  } cases[] = {{3, "not_found"}, {4, "conflict"}, {5, "unknown"}, {2, ""}};
  for (const Case& c : cases) {
    Error e = CommandError(Error::New("x"), c.code);
    EXPECT_EQ(errors::ExitCode(e), c.code);
    EXPECT_EQ(errors::JSONErrorCode(e), c.json) << c.code;
  }
  // A code the error names itself stays.
  EXPECT_EQ(errors::JSONErrorCode(CommandError(Error::New("x").WithJSONCode("custom"), 5)),
            "custom");
}

TEST(SecretsFrame, RotationWindows) {
  struct Case {
    std::string text;
    int64_t days;  // 0: refused
    std::string message;
  } cases[] = {
      {"30d", 30, ""},
      {"30 days", 30, ""},
      {"30", 30, ""},
      {" 30d ", 30, ""},
      {"+45", 45, ""},
      {"2w", 14, ""},
      {"2 Weeks", 14, ""},
      {"1WEEK", 7, ""},
      {"1day", 1, ""},
      {"0", 0, "--rotate-ttl must be positive, got \"0\""},
      {"-3", 0, "--rotate-ttl must be positive, got \"-3\""},
      {"0d", 0, "--rotate-ttl must be positive, got \"0d\""},
      {"1.5d", 0, "--rotate-ttl must be a whole number of days like 30d, 2w, or 45, got \"1.5d\""},
      {"3m", 0, "--rotate-ttl must be a whole number of days like 30d, 2w, or 45, got \"3m\""},
      {"", 0, "--rotate-ttl must be a whole number of days like 30d, 2w, or 45, got \"\""},
      {"99999999999999999999d", 0, "--rotate-ttl must be positive"},
  };
  for (const Case& c : cases) {
    auto r = ParseRotateTTLDays(c.text);
    if (c.days > 0) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.days) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u)
          << c.text << ": " << r.error().Message();
    }
  }
}

TEST(SecretsFrame, Confirmations) {
  struct Case {
    std::string input;
    bool want;
  } cases[] = {{"y\n", true},     {"YES\n", true},     {"  Yes \r\n", true}, {"ye\n", false},
               {"yess\n", false}, {"n\n", false},      {"\n", false},        {"", false},
               {"y", true},       {"no\nyes\n", false}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
    ::close(fds[1]);
    auto r = ReadConfirmationFrom(fds[0], "secrets get");
    ::close(fds[0]);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(*r, c.want) << "\"" << c.input << "\"";
  }
  auto bad = ReadConfirmationFrom(-1, "secrets get");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("secrets get: read confirmation: ", 0), 0u);
  EXPECT_EQ(errors::ExitCode(bad.error()), 5);
}

TEST(SecretsFrame, ValueCapSentence) {
  EXPECT_EQ(ValueCapSentence(0), "The active backend sets no size limit per value.");
  EXPECT_EQ(ValueCapSentence(-1), "The active backend sets no size limit per value.");
  EXPECT_EQ(ValueCapSentence(1920), "The active backend allows up to 1920 bytes per value.");
}

secrets::ProfileField Field(std::string text, std::string origin = "local") {
  secrets::ProfileField f;
  f.text = std::move(text);
  f.origin = std::move(origin);
  return f;
}

TEST(SecretsProfile, SummaryAndHintLabel) {
  using M = secrets::ProfileMember;
  secrets::Profile p;
  EXPECT_EQ(ProfileSummary(p), "");
  p[M::kDescription] = Field("line\nbreak");
  EXPECT_EQ(ProfileSummary(p), "description=line\\x0abreak");
  p[M::kKind] = Field("api_key");
  p[M::kProvider] = Field("stripe", "import");
  secrets::ProfileField projects;
  projects.items = {"app", "web"};
  projects.origin = "local";
  p[M::kProjects] = projects;
  p[M::kOwner] = Field("never shown");
  p[M::kTags] = secrets::ProfileField{};  // present and empty: skipped
  p[M::kTags]->origin = "local";
  EXPECT_EQ(ProfileSummary(p),
            "kind=api_key  project=app,web  provider=stripe (import)  description=line\\x0abreak");

  secrets::Metadata m;
  EXPECT_EQ(HintLabel(m), "hint: none (not recorded)");
  m.HintReason = "disabled by config";
  EXPECT_EQ(HintLabel(m), "hint: none (disabled by config)");
  m.Hint =
      "sk_\xE2\x80\xA6"
      "ab\x1b"
      "c";
  EXPECT_EQ(HintLabel(m),
            "hint: sk_\xE2\x80\xA6"
            "ab\\x1bc");
}

TEST(SecretsProfile, FlagsGivenMakeThePatch) {
  using M = secrets::ProfileMember;
  cmdtree::Command cmd("annotate <ref>");
  RegisterProfileFlags(cmd);
  RegisterNoHintFlag(cmd);
  ASSERT_FALSE(
      cmd.Flags().Parse({"--tag", "a,b", "--tag", "c", "--description", "", "--kind", "token"}));
  auto patch = ProfilePatchFromFlags(cmd);
  ASSERT_TRUE(patch.ok());
  EXPECT_TRUE((*patch)[M::kTags].present);
  EXPECT_EQ((*patch)[M::kTags].items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE((*patch)[M::kDescription].present) << "an empty value clears";
  EXPECT_EQ((*patch)[M::kDescription].text, "");
  EXPECT_EQ((*patch)[M::kKind].text, "token");
  EXPECT_FALSE((*patch)[M::kOwner].present) << "a flag left out keeps what is stored";
  EXPECT_FALSE(NoHintOption(cmd)->has_value());

  cmdtree::Command clear("annotate <ref>");
  RegisterProfileFlags(clear);
  RegisterNoHintFlag(clear);
  ASSERT_FALSE(clear.Flags().Parse({"--tag=", "--no-hint=false"}));
  auto cleared = ProfilePatchFromFlags(clear);
  EXPECT_TRUE((*cleared)[M::kTags].present);
  EXPECT_TRUE((*cleared)[M::kTags].items.empty());
  ASSERT_TRUE(NoHintOption(clear)->has_value());
  EXPECT_FALSE(**NoHintOption(clear));
  EXPECT_EQ(ProfileFlagNames().size(), 16u);
  EXPECT_EQ(ProfileFlagNames().front(), "description");
  EXPECT_EQ(ProfileFlagNames().back(), "rotate-url");
}

TEST(SecretsFrame, OpeningWithoutTheRecoveryFlagNamesIt) {
  testing::ScopedHome home;
  cmdtree::Command cmd("x");
  RegisterBackendSelectFlags(cmd);
  ASSERT_FALSE(cmd.Flags().Parse({"--backend", "memory"}));
  auto s = NewStore(cmd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("secrets: read --unlock-with-recovery flag: ", 0), 0u)
      << s.error().Message();
}

}  // namespace
}  // namespace zv::secretscmd
