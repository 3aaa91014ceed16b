// Black-box tests of `zv sessions list|show|tail` over fixture transcripts
// in a temporary Claude Code home and CODEX_HOME.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/json.h"
#include "support/testenv.h"

namespace {

using zv::json::Value;
using zv::testing::ReadFile;
using zv::testing::RunResult;
using zv::testing::OutputLines;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

std::string slug(std::string p) {
  for (char& c : p)
    if (c == '/' || c == '.' || c == ':' || c == '\\') c = '-';
  return p;
}

std::string userLine(const std::string& ts, const std::string& text, const std::string& cwd = "") {
  std::string c = cwd.empty() ? "" : fmt::format(R"("cwd":"{}",)", cwd);
  return fmt::format(
      R"({{"type":"user","uuid":"u-{}",{}"timestamp":"{}","message":{{"role":"user","content":[{{"type":"text","text":"{}"}}]}}}})",
      ts, c, ts, text);
}

struct Sessions : ::testing::Test {
  ScopedHome home;
  std::string app, beta;

  void SetUp() override {
    app = makeDir("work/app");
    beta = makeDir("work/beta");
    WriteFile(home.zolvane_home() + "/projects.json",
              fmt::format(R"({{"version":1,"projects":[{{"name":"beta","dir":"{}"}},{{"name":"app","dir":"{}"}}]}})",
                          beta, app));
  }
  std::string makeDir(const std::string& rel) {
    std::string p = home.home() + "/" + rel;
    WriteFile(p + "/.keep", "");
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
  }
  std::string claudeDir(const std::string& project) const {
    return home.home() + "/.claude/projects/" + slug(project);
  }
  RunResult zv(std::vector<std::string> args) { return RunZv(home.home(), args); }
  Value json(const RunResult& r) {
    auto v = zv::json::Decode(r.out);
    EXPECT_TRUE(v.ok()) << r.out << r.err;
    return v.ok() ? *v : Value();
  }
};

TEST_F(Sessions, ListMergesProjectsRuntimesAndFolders) {
  WriteFile(claudeDir(app) + "/a1.jsonl", userLine("2026-01-02T00:00:00Z", "hi app", app) + "\n");
  WriteFile(claudeDir(beta) + "/b1.jsonl", userLine("2026-01-02T00:00:00Z", "hi beta", beta) + "\n");
  // A nested folder of app, holding a1 again and one session of its own.
  WriteFile(claudeDir(app) + "-web/a1.jsonl", userLine("2026-05-01T00:00:00Z", "dup", app + "/web") + "\n");
  WriteFile(claudeDir(app) + "-web/n1.jsonl", userLine("2026-01-03T00:00:00Z", "nested", app + "/web") + "\n");
  // A worktree of app somewhere else.
  const std::string wt = makeDir("elsewhere/feature");
  WriteFile(wt + "/.git", "gitdir: " + app + "/.git/worktrees/feature\n");
  WriteFile(claudeDir(wt) + "/w1.jsonl", userLine("2026-01-01T00:00:00Z", "tree", wt) + "\n");
  // Codex sessions: one of app's, one of another folder.
  WriteFile(home.home() + "/.codex/sessions/2026/01/04/rollout-c1.jsonl",
            fmt::format(R"({{"type":"session_meta","timestamp":"2026-01-04T00:00:00Z","payload":{{"cwd":"{}"}}}})", app) + "\n");
  WriteFile(home.home() + "/.codex/sessions/2026/01/04/rollout-c2.jsonl",
            R"({"type":"session_meta","timestamp":"2026-01-09T00:00:00Z","payload":{"cwd":"/else"}})" "\n");

  RunResult r = zv({"sessions", "list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value doc = json(r);
  EXPECT_EQ(doc.GetString("kind"), "sessions.list");
  const Value& data = *doc.Get("data");
  EXPECT_EQ(data.Get("total")->number_text(), "5");
  std::vector<std::string> rows;
  for (const Value& s : data.Get("sessions")->as_array())
    rows.push_back(s.GetString("project_id") + "/" + s.GetString("id"));
  EXPECT_EQ(rows, (std::vector<std::string>{"app/rollout-c1", "app/n1", "app/a1", "beta/b1", "app/w1"}));
  const Value& first = data.Get("sessions")->as_array()[2];
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "started_at", "ended_at", "message_count",
                                            "model", "duration_ms", "last_message_preview", "size_bytes"}));
  EXPECT_EQ(first.GetString("last_message_preview"), "hi app");

  RunResult plain = zv({"sessions", "list", "--project", "beta", "--project", "app"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("[i] Sessions (5)\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(fmt::format("{:<18}  {:<32}  {:>4}  {}\n", "beta", "b1", 1, "2026-01-02T00:00:00Z")),
            std::string::npos)
      << plain.out;

  RunResult only = zv({"sessions", "list", "--project", "beta", "--json"});
  EXPECT_EQ(json(only).Get("data")->Get("total")->number_text(), "1");
}

TEST_F(Sessions, ListWithNoProjects) {
  WriteFile(home.zolvane_home() + "/projects.json", R"({"version":1,"projects":[]})");
  RunResult r = zv({"sessions", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[i] No sessions found.\n");
  Value doc = json(zv({"sessions", "list", "--json"}));
  EXPECT_TRUE(doc.Get("data")->Get("sessions")->as_array().empty());
  EXPECT_EQ(doc.Get("data")->Get("total")->number_text(), "0");
}

TEST_F(Sessions, ShowPagesByCountedLines) {
  std::string body;
  for (int i = 0; i < 5; ++i) {
    body += userLine(fmt::format("2026-01-01T00:00:0{}Z", i), "m" + std::to_string(i)) + "\n\n";
    if (i == 1) body += "{oops\n";
  }
  body += R"({"type":"assistant","timestamp":"2026-01-01T00:01:00Z","message":{"content":[{"type":"tool_use","name":"Bash","input":{"c":"<a&b>"}}]}})" "\n";
  WriteFile(claudeDir(app) + "/s.jsonl", body);

  Value p1 = json(zv({"sessions", "show", "app", "s", "--limit", "2", "--json"}));
  EXPECT_EQ(p1.GetString("kind"), "sessions.show");
  const Value& d = *p1.Get("data");
  EXPECT_EQ(d.Get("messages")->as_array().size(), 2u);
  EXPECT_EQ(d.Get("cursor")->Get("next")->number_text(), "2");
  EXPECT_EQ(d.Get("cursor")->Get("total")->number_text(), "7");
  EXPECT_EQ(d.Get("parse_errors")->number_text(), "1");
  EXPECT_EQ(d.GetString("started_at"), "2026-01-01T00:00:00Z");

  RunResult last = zv({"sessions", "show", "app", "s", "--limit", "3", "--cursor", "4", "--json"});
  Value dl = *json(last).Get("data");
  EXPECT_TRUE(dl.Get("cursor")->Get("next")->is_null());
  const Value& tool = dl.Get("messages")->as_array().back();
  EXPECT_EQ(tool.Get("content")->as_array()[0].Get("input")->GetString("c"), "<a&b>");
  EXPECT_NE(last.out.find("<a&b>"), std::string::npos);  // envelopes do not escape HTML

  // Index 2 is the line that does not parse.
  RunResult plain = zv({"sessions", "show", "app", "s", "--limit", "2", "--cursor", "2"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "[i] Session app/s (1 messages)\n"
            "2026-01-01T00:00:02Z  user       m2\n"
            "next cursor: 4\n");
}

TEST_F(Sessions, RefusalsExitCodes) {
  WriteFile(claudeDir(app) + "/ok.jsonl", userLine("t", "x") + "\n");
  WriteFile(home.home() + "/outside/secret.jsonl", userLine("t", "secret") + "\n");
  ASSERT_EQ(::symlink((home.home() + "/outside/secret.jsonl").c_str(), (claudeDir(app) + "/leak.jsonl").c_str()), 0);
  ::mkdir((claudeDir(app) + "/dir.jsonl").c_str(), 0700);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"sessions", "show", "app", "../ok"}, 1, "contains invalid characters"},
           {{"sessions", "show", "app", "leak"}, 1, "sessions: symlink escape detected for sessionID \"leak\""},
           {{"sessions", "tail", "app", "leak"}, 1, "sessions: symlink escape detected for sessionID \"leak\""},
           {{"sessions", "show", "app", "dir"}, 1, "sessions: unsafe session file for sessionID \"dir\""},
           {{"sessions", "show", "app", "missing"}, 1, "sessions: session \"missing\" not found"},
           {{"sessions", "show", "nope", "ok"}, 1, "sessions: project nope: projectregistry: project not found"},
           {{"sessions", "list", "--project", "nope"}, 1, "sessions: project nope: projectregistry: project not found"},
           {{"sessions", "show", "app"}, 1, "accepts 2 arg(s), received 1"},
           {{"sessions", "tail", "app"}, 1, "accepts 2 arg(s), received 1"},
           {{"sessions", "show", "app", "ok", "--limit", "x"}, 2, ""},
       }) {
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 3 ? c.args[3] : ""));
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
  }
}

TEST_F(Sessions, TerminalEscapesInTranscriptTextAreShownEscaped) {
  WriteFile(claudeDir(app) + "/esc.jsonl",
            userLine("2026-01-01T00:00:00Z", R"(\u001b]0;pwned\u0007\u001b[31mred\u009b2J tab\there)") + "\n");
  RunResult plain = zv({"sessions", "show", "app", "esc"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.out.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(plain.out.find(R"(\x1b]0;pwned\x07\x1b[31mred\u009b2J tab)" "\there"), std::string::npos) << plain.out;
  Value doc = json(zv({"sessions", "show", "app", "esc", "--json"}));
  EXPECT_EQ(doc.Get("data")->Get("messages")->as_array()[0].Get("content")->as_array()[0].GetString("text"),
            "\x1b]0;pwned\a\x1b[31mred\xc2\x9b" "2J tab\there");
}

TEST_F(Sessions, StatsByRuntimeAndItsRefusals) {
  WriteFile(claudeDir(app) + "/s.jsonl",
            userLine("2026-01-02T00:00:00Z", "q") + "\n" +
                R"({"type":"assistant","timestamp":"2026-01-02T00:00:01Z","requestId":"r","message":{"id":"m","content":[{"type":"text","text":"a"}],"usage":{"input_tokens":30,"output_tokens":12}}})" "\n");
  RunResult r = zv({"sessions", "stats", "--window", "87600h", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value doc = json(r);
  EXPECT_EQ(doc.GetString("kind"), "sessions.stats");
  const Value& data = *doc.Get("data");
  EXPECT_EQ(data.Get("total")->number_text(), "42");
  EXPECT_EQ(data.GetString("source_scope"), "registry");
  EXPECT_EQ(data.Get("rows")->as_array()[0].GetString("label"), "Claude Code");

  RunResult plain = zv({"sessions", "stats", "--window", "87600h", "--by", "model", "--metric", "sessions"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\n') + 1), "[i] Session stats: sessions by model (1)\n");

  RunResult bad = zv({"sessions", "stats", "--window", "7d"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("sessions stats: parse --window: "), std::string::npos) << bad.err;
  EXPECT_EQ(zv({"sessions", "stats", "extra"}).exit_code == 0, false);
}

TEST_F(Sessions, RedactDryRunAndTheApplyGate) {
  const std::string token = "ghp_0123456789abcdefghijABCDEFGHIJklmnop";
  const std::string body = userLine("2026-01-01T00:00:00Z", "key " + token) + "\n";
  WriteFile(claudeDir(app) + "/s.jsonl", body);
  RunResult dry = zv({"sessions", "redact", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  Value doc = json(dry);
  EXPECT_EQ(doc.GetString("kind"), "sessions.redact");
  EXPECT_EQ(doc.Get("data")->Get("files_changed")->number_text(), "1");
  EXPECT_EQ(doc.Get("data")->Get("replacements")->Get("github_token")->number_text(), "1");
  EXPECT_EQ(ReadFile(claudeDir(app) + "/s.jsonl"), body);

  RunResult plain = zv({"sessions", "redact"});
  EXPECT_NE(plain.out.find("[i] session redaction dry-run: 1 scanned, 1 changed\n  replacements:\n    github_token: 1\n"),
            std::string::npos)
      << plain.out;

  // Refused before anything is read: even a broken registry is not looked at.
  WriteFile(home.zolvane_home() + "/projects.json", "{broken");
  RunResult gate = zv({"sessions", "redact", "--apply"});
  EXPECT_EQ(gate.exit_code, 2);
  EXPECT_NE(gate.err.find("sessions redact: --apply requires --yes"), std::string::npos) << gate.err;
  EXPECT_EQ(zv({"sessions", "redact"}).exit_code, 1);
}

// Runs `zv sessions tail` in the background with stdout in a file.
struct Tailer {
  pid_t pid = -1;
  std::string out_path;
  Tailer(const std::string& out, std::vector<std::string> args) : out_path(out) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::setenv("ZV_TEST_MODE", "1", 1);
      std::vector<char*> argv;
      std::string bin = zv::testing::ZvBinary();
      argv.push_back(bin.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  std::string out() const { return ReadFile(out_path); }
  int interrupt() {
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

size_t countLines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

void append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST_F(Sessions, TailWritesOneEventPerAppendedMessageUntilInterrupted) {
  const std::string file = claudeDir(app) + "/live.jsonl";
  WriteFile(file, userLine("2026-01-01T00:00:00Z", "before") + "\n");
  Tailer t(home.home() + "/tail.out", {"sessions", "tail", "app", "live", "--json"});
  // Probe until the tail is following.
  bool following = false;
  for (int i = 0; i < 100 && !following; ++i) {
    append(file, userLine("2026-01-01T00:00:01Z", "probe") + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    following = countLines(t.out()) > 0;
  }
  ASSERT_TRUE(following);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const size_t probes = countLines(t.out());
  append(file,
         R"({"type":"event_msg","payload":{"type":"token_count","info":null}})" "\n" +
             userLine("2026-01-01T00:00:02Z", "one <b> & c") + "\n" +
             R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"  "}]}})" "\n" +
             userLine("2026-01-01T00:00:03Z", "two") + "\n");
  for (int i = 0; i < 100 && countLines(t.out()) < probes + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // anything more would be here by now
  EXPECT_EQ(t.interrupt(), 0);
  std::string out = t.out();
  ASSERT_EQ(countLines(out), probes + 2) << out;
  EXPECT_EQ(out.find("before"), std::string::npos);
  const std::vector<std::string> lines = OutputLines(out);
  for (const std::string& l : lines) {
    auto v = zv::json::Decode(l);
    ASSERT_TRUE(v.ok()) << l;
    EXPECT_EQ(v->GetString("kind"), "sessions.event");
    EXPECT_EQ(v->Get("schema_version")->number_text(), "1");
  }
  EXPECT_NE(lines[probes].find("one <b> & c"), std::string::npos) << lines[probes];
  EXPECT_NE(lines[probes + 1].find("\"two\""), std::string::npos);
}

}  // namespace
