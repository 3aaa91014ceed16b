#include "insight/sessionredact/sessionredact.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fault/fault.h"
#include "insight/sessions/locations.h"
#include "support/testenv.h"

namespace zv::sessionredact {
namespace {

using testing::ReadFile;
using testing::ScopedHome;
using testing::WriteFile;

const std::string kToken = "ghp_0123456789abcdefghijABCDEFGHIJklmnop";

std::string textLine(const std::string& text) {
  return fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"text","text":"{}"}}]}}}})", text);
}

struct Redaction : ::testing::Test {
  ScopedHome home;
  std::string app = home.home() + "/work/app";
  std::string other = home.home() + "/work/other";
  std::string dir(const std::string& project) const {
    return home.home() + "/.claude/projects/" + sessions::DeriveSlug(project);
  }
  void SetUp() override {
    WriteFile(app + "/.keep", "");
    WriteFile(other + "/.keep", "");
    WriteFile(home.zolvane_home() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"app","dir":"{}"}},{{"name":"other","dir":"{}"}}]}})",
                          app, other));
  }
  Result<Report> run(bool apply, std::vector<std::string> sessions = {}, bool emails = false) {
    Options o;
    o.Apply = apply;
    o.ConfirmApply = apply;
    o.Sessions = std::move(sessions);
    o.RedactEmails = emails;
    return Redact(ctx::Context::Background(), o);
  }
  std::vector<std::string> names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Redaction, ADryRunReportsAndChangesNothing) {
  const std::string body = textLine("token " + kToken) + "\r\n" + "not json " + kToken + "\n\n" +
                           textLine("mail me: a@example.com");  // no final LF
  WriteFile(dir(app) + "/s1.jsonl", body);
  WriteFile(dir(app) + "/clean.jsonl", textLine("nothing here") + "\n");
  auto r = run(false, {}, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->DryRun);
  EXPECT_EQ(r->FilesScanned, 2);
  EXPECT_EQ(r->FilesChanged, 1);
  EXPECT_EQ(r->Replacements, (std::map<std::string, int>{{"email", 1}, {"github_token", 2}}));
  ASSERT_EQ(r->Files.size(), 2u);
  const FileReport& s1 = r->Files[1];
  EXPECT_EQ(s1.SessionID, "s1");
  EXPECT_EQ(s1.LinesScanned, 4);
  EXPECT_EQ(s1.MalformedLines, 1);
  EXPECT_TRUE(s1.Changed);
  EXPECT_EQ(ReadFile(dir(app) + "/s1.jsonl"), body);
  EXPECT_EQ(names(dir(app)), (std::vector<std::string>{"clean.jsonl", "s1.jsonl"}));
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home() + "/backups"));

  Options unconfirmed;
  unconfirmed.Apply = true;
  EXPECT_EQ(Redact(ctx::Context::Background(), unconfirmed).error().Message(),
            "session redaction: apply requires explicit confirmation");
}

TEST_F(Redaction, ApplySnapshotsThenRewritesKeepingLineEnds) {
  const std::string body = textLine("token " + kToken) + "\r\n" + textLine("plain") + "\n" +
                           textLine("last " + kToken);
  WriteFile(dir(app) + "/s1.jsonl", body);
  ::chmod((dir(app) + "/s1.jsonl").c_str(), 0640);
  auto r = run(true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->DryRun);
  ASSERT_EQ(r->Backups.size(), 1u);
  EXPECT_EQ(r->Backups[0].RootPath, dir(app));
  EXPECT_TRUE(std::filesystem::exists(r->Backups[0].Path)) << r->Backups[0].Path;
  std::string after = ReadFile(dir(app) + "/s1.jsonl");
  EXPECT_EQ(after.find(kToken), std::string::npos);
  EXPECT_EQ(after, textLine("token [redacted-github-token]") + "\r\n" + textLine("plain") + "\n" +
                       textLine("last [redacted-github-token]"));
  EXPECT_EQ(std::filesystem::status(dir(app) + "/s1.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  EXPECT_EQ(names(dir(app)), (std::vector<std::string>{"s1.jsonl"}));

  // Nothing left to change: no snapshot, no write.
  auto again = run(true);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->DryRun);
  EXPECT_TRUE(again->Backups.empty());
  EXPECT_EQ(again->FilesChanged, 0);
}

TEST_F(Redaction, ALineThePatternsWouldBreakLeavesItsFileUntouched) {
  // The assignment rule writes double quotes, which would end the JSON string.
  const std::string body = textLine("password='hunter2hunter2' ok") + "\n" + textLine(kToken) + "\n";
  WriteFile(dir(app) + "/s1.jsonl", body);
  auto r = run(true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->FilesScanned, 0);
  ASSERT_EQ(r->Skipped.size(), 1u);
  EXPECT_NE(r->Skipped[0].Reason.find("undecodable"), std::string::npos) << r->Skipped[0].Reason;
  EXPECT_TRUE(r->Backups.empty());
  EXPECT_EQ(ReadFile(dir(app) + "/s1.jsonl"), body);
}

std::string g_append_path;
Error appendAtSwap(std::string_view point) {
  if (point == kBeforeSwapPoint) {
    int fd = ::open(g_append_path.c_str(), O_WRONLY | O_APPEND);
    std::string line = textLine("appended meanwhile") + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return {};
}

TEST_F(Redaction, AnAppendDuringTheRewriteLosesNoLine) {
  const std::string body = textLine("token " + kToken) + "\n";
  g_append_path = dir(app) + "/s1.jsonl";
  WriteFile(g_append_path, body);
  fault::SetHook(appendAtSwap);
  auto r = run(true);
  fault::SetHook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("session file changed during redaction"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(ReadFile(g_append_path), body + textLine("appended meanwhile") + "\n");
  EXPECT_EQ(names(dir(app)), (std::vector<std::string>{"s1.jsonl"}));
  EXPECT_TRUE(std::filesystem::exists(home.zolvane_home() + "/backups"));
}

TEST_F(Redaction, TargetsBySessionAndSkips) {
  WriteFile(dir(app) + "/s1.jsonl", textLine("x") + "\n");
  WriteFile(dir(app) + "/.jsonl", "x\n");
  std::filesystem::create_directories(dir(app) + "/folder.jsonl");
  auto all = run(false);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->Skipped.size(), 1u);
  EXPECT_EQ(all->Skipped[0].Reason, "sessions: sessionID is empty");

  auto one = run(false, {"s1", "s1"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Files.size(), 1u);
  ASSERT_EQ(one->Skipped.size(), 1u);
  EXPECT_EQ(one->Skipped[0].Reason, "session file not found");  // in "other"

  EXPECT_FALSE(run(false, {"a.b"}).ok());
  Options named;
  named.Projects = {"nope"};
  EXPECT_EQ(Redact(ctx::Context::Background(), named).error().Message(),
            "session redaction: project nope: projectregistry: project not found");

  WriteFile(home.zolvane_home() + "/projects.json", R"({"version":1,"projects":[]})");
  auto none = run(false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->FilesScanned, 0);
  EXPECT_EQ(json::Compact(none->ToJSON()),
            R"({"schema_version":1,"dry_run":true,"files_scanned":0,"files_changed":0,"replacements":{},"files":[]})");
}

TEST(TextRedactor, MasksEmailsUnasked) {
  testing::TempDir home;
  auto t = NewTextRedactor(home.path());
  ASSERT_TRUE(t.ok());
  auto [text, counts] = t->Redact("write to a@example.com");
  EXPECT_EQ(text.find("a@example.com"), std::string::npos);
  EXPECT_EQ(counts.at("email"), 1);
}

}  // namespace
}  // namespace zv::sessionredact
