// Black-box tests of `zv run`: a stand-in agent program named like the
// codex adapter's binary writes to both streams and exits with a chosen
// code; a stand-in uv builds the skill's environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/effectiveness/service.h"
#include "support/testenv.h"

namespace {

using zv::testing::OutputLines;
using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

void Executable(const std::string& path, const std::string& body) {
  WriteFile(path, body);
  ::chmod(path.c_str(), 0755);
}

class ZvRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string kits = home_.home() + "/kits";
    // The second skill is exported as zv-plain from a folder named plain. The tests ask for it as
    // acme/plain and as acme/zv:plain, and both must reach it.
    WriteFile(kits + "/acme/kit.yaml",
              "name: acme\nversion: 1.0.0\ndescription: d\nexports:\n  skills:\n"
              "    - {name: report, path: skills/report/}\n"
              "    - {name: zv-plain, path: skills/plain/}\n"
              "    - {name: look, path: skills/look/}\n");
    // The pinned package is what gives this skill an environment to install; the other two declare
    // none and run without that step.
    WriteFile(kits + "/acme/skills/report/skill.yaml",
              "name: report\nruntime:\n  python:\n    packages: [\"requests==2.31.0\"]\n");
    WriteFile(kits + "/acme/skills/report/SKILL.md", "---\nname: report\n---\nWrite it.\n");
    // The folder exists but has no SKILL.md, so any prompt for this skill has to come from the
    // command line.
    WriteFile(kits + "/acme/skills/plain/README", "no skill file\n");
    // Codex has no native image viewing, only a fallback; the prompt hides a
    // zero-width space.
    WriteFile(kits + "/acme/skills/look/skill.yaml", "name: look\noptional_capabilities: [view_image]\n");
    WriteFile(kits + "/acme/skills/look/SKILL.md", "Look\u200b here.\n");
    std::string bin = home_.home() + "/bin";
    // The empty loop leaves l at the last argument, so "uv venv /x/env" makes /x/env with a
    // pyvenv.cfg in it. Every other uv call succeeds and does nothing, so no package is ever
    // fetched.
    Executable(bin + "/uv",
               "#!/bin/sh\nif [ \"$1\" = venv ]; then for l in \"$@\"; do :; done; mkdir -p \"$l\" "
               "&& touch \"$l/pyvenv.cfg\"; fi\nexit 0\n");
    // Records its standard input (the prompt) and environment.
    Executable(bin + "/codex",
               "#!/bin/sh\ncat > \"$HOME/prompt.txt\"\necho \"venv=$VIRTUAL_ENV\"\n"
               "echo \"execution=${ZOLVANE_EXECUTION_ID-unset}\"\n"
               "echo \"task=${ZOLVANE_TASK_ID-unset} attempt=${ZOLVANE_ATTEMPT_ID-unset}\"\n"
               "echo oops >&2\n"
               "[ -n \"$AGENT_SLEEP\" ] && exec sleep \"$AGENT_SLEEP\"\nexit ${AGENT_CODE:-0}\n");
    opts_.env["ZOLVANE_KITS_DIR"] = kits;
    opts_.env["PATH"] = bin + ":/usr/bin:/bin";
  }
  // The options are read at each call, so a change to opts_.env affects the runs that follow it
  // and not the earlier ones.
  RunResult Zv(std::vector<std::string> args) { return RunZv(home_.home(), args, opts_); }
  // One string per event, oldest first. A run adds two: run.started, then run.completed or
  // run.failed.
  std::vector<std::string> Activity() {
    return OutputLines(ReadFile(home_.zolvane_home() + "/activity/events.ndjson"));
  }

  ScopedHome home_;
  RunOptions opts_;
};

TEST_F(ZvRun, AnUninstalledEnvironmentIsAnUnmetDependency) {
  RunResult r = Zv({"run", "acme/report", "--target", "codex"});
  // Code 4 stands for something the run needs and does not have, and the message names the command
  // that provides it.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("skill env not installed for acme/report -- run `zv skill install "
                       "acme/report` (or opt out with ZOLVANE_SKILL_RUNTIME=0"),
            std::string::npos)
      << r.err;
  // With the skill runtime switched off the same missing environment no longer stops the run; the
  // activation step is reported as skipped instead.
  opts_.env["ZOLVANE_SKILL_RUNTIME"] = "0";
  r = Zv({"run", "acme/report", "--target", "codex", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"event\":\"env_activate\""), std::string::npos);
  EXPECT_NE(r.out.find("\"status\":\"skipped\""), std::string::npos) << r.out;
}

TEST_F(ZvRun, RelaysTheAgentAndRecordsTheRun) {
  // Without this step the run would end with code 4, as in the test above.
  ASSERT_EQ(Zv({"skill", "install", "acme/report"}).exit_code, 0);
  RunResult r = Zv({"run", "acme/report", "--target", "codex", "more", "words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The agent prints this line from its own VIRTUAL_ENV, so it proves that the environment reached
  // the child and not merely that it was installed.
  EXPECT_NE(r.out.find("venv=" + home_.zolvane_home() + "/cache/"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[i] running acme/report via codex\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("oops\n"), std::string::npos);
  // The closing line must come after the agent's relayed stderr, hence the check on the end of the
  // text.
  EXPECT_TRUE(r.err.ends_with("[OK] done\n")) << r.err;
  std::string prompt = ReadFile(home_.home() + "/prompt.txt");
  // The skill's text is fenced and labelled with its kit; the words from the command line are
  // joined with a space and stand on a line of their own.
  EXPECT_NE(prompt.find("<<<BEGIN UNTRUSTED kit/acme sha="), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Write it.\n"), std::string::npos);
  EXPECT_NE(prompt.find("\nmore words\n"), std::string::npos);
  opts_.env["AGENT_CODE"] = "7";
  r = Zv({"run", "acme/report", "--target", "codex", "--json"});
  // The agent's exit code becomes the exit code of zv itself.
  EXPECT_EQ(r.exit_code, 7);
  std::vector<std::string> lines = OutputLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"event\":\"start\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"event\":\"end\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"exit_code\":7"), std::string::npos);
  // Under --json stdout carries nothing but events. The agent still prints its plain lines, so one
  // relayed unwrapped would fail here.
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("{\"schema\":\"v1\",")) << l;
  std::vector<std::string> feed = Activity();
  // Two runs make four events, 0 and 1 for the first, 2 and 3 for the second; installing the skill
  // adds none.
  ASSERT_EQ(feed.size(), 4u);
  EXPECT_NE(feed[0].find("\"kind\":\"run.started\",\"skill\":\"acme/report\",\"runtime\":\"codex\""),
            std::string::npos)
      << feed[0];
  EXPECT_NE(feed[1].find("\"kind\":\"run.completed\""), std::string::npos);
  EXPECT_NE(feed[3].find("\"kind\":\"run.failed\""), std::string::npos);
  EXPECT_NE(feed[3].find("\"exit_code\":7"), std::string::npos) << feed[3];
}

TEST_F(ZvRun, DiagnosticsNeverStopTheRunAndNoMeasurementStartsWithoutConsent) {
  RunResult r = Zv({"run", "acme/look", "--target", "codex"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[!] A skill capability is using an adapter fallback."), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"view_image\" not native on adapter \"codex\"; "
                       "fallback=\"describe_image_with_external_tool_or_text\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[!] Invisible characters were removed from the skill prompt."),
            std::string::npos)
      << r.err;
  const std::string prompt = ReadFile(home_.home() + "/prompt.txt");
  // The kit's file has a zero-width space after "Look", so this plain text is found only if the
  // character was taken out before the agent got the prompt.
  EXPECT_NE(prompt.find("Look here."), std::string::npos) << prompt;
  // The user never opted in to local measurement: the agent gets no
  // execution ids and nothing about measurement is said.
  EXPECT_NE(r.out.find("execution=unset\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("measurement"), std::string::npos) << r.err;
  // Under --json the diagnostics stay off the event stream.
  r = Zv({"run", "acme/look", "--target", "codex", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("[!]"), std::string::npos) << r.err;
}

TEST_F(ZvRun, ATimeoutEndsTheAgentAndIsRecordedAsAFailedRun) {
  // The agent replaces itself with the sleep, so it would run for a minute; the 300ms limit has to
  // be what ends it.
  opts_.env["AGENT_SLEEP"] = "60";
  RunResult r = Zv({"run", "acme/plain", "--target", "codex", "--timeout", "300ms", "--json", "go"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> lines = OutputLines(r.out);
  ASSERT_FALSE(lines.empty());
  // An agent could also exit with 1 by itself, so the flag in the end event is what tells a
  // timeout from an ordinary failure.
  EXPECT_NE(lines.back().find("\"timeout\":true"), std::string::npos) << lines.back();
  std::vector<std::string> feed = Activity();
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_NE(feed[1].find("\"kind\":\"run.failed\""), std::string::npos) << feed[1];
  EXPECT_NE(feed[1].find("\"exit_code\":1"), std::string::npos) << feed[1];
}

// An interrupt reaches zv while the agent works: the agent is ended, zv
// exits 3 and the run is recorded as failed with that code.
TEST_F(ZvRun, AnInterruptIsRecordedAsAFailedRunWithCodeThree) {
  opts_.env["AGENT_SLEEP"] = "60";
  const std::string marker = home_.home() + "/prompt.txt";
  RunOptions o = opts_;
  // A shell starts zv in the background to learn its process id and signal it alone. Such a shell
  // starts background jobs with SIGINT ignored, so the test also needs zv to set up its own
  // handling of the signal.
  o.program = "/bin/sh";
  o.env["ZV"] = zv::testing::ZvBinary();
  o.env["MARK"] = marker;
  // The agent writes the prompt file first thing; then zv gets SIGINT.
  RunResult r = RunZv(home_.home(),
                      {"-c",
                       "\"$ZV\" run acme/plain --target codex go & pid=$!\n"
                       "while [ ! -s \"$MARK\" ]; do sleep 0.02; done\n"
                       "kill -INT $pid; wait $pid; echo \"code=$?\""},
                      o);
  // RunZv reports the shell's exit code here, so the code of zv is read from the line the shell
  // prints after wait.
  EXPECT_NE(r.out.find("code=3\n"), std::string::npos) << r.out << r.err;
  std::vector<std::string> feed = Activity();
  ASSERT_EQ(feed.size(), 2u) << r.err;
  EXPECT_NE(feed[1].find("\"kind\":\"run.failed\""), std::string::npos) << feed[1];
  EXPECT_NE(feed[1].find("\"exit_code\":3"), std::string::npos) << feed[1];
}

TEST_F(ZvRun, PrefixedNamesAndPromptlessSkills) {
  RunResult r = Zv({"run", "acme/zv:plain", "--target", "codex"});
  EXPECT_EQ(r.exit_code, 4);
  // The message repeats the name as it was typed, zv:plain, not the exported zv-plain.
  EXPECT_NE(r.err.find("no prompt: skill \"zv:plain\" has no SKILL.md and no args provided"),
            std::string::npos)
      << r.err;
  r = Zv({"run", "acme/plain", "--target", "codex", "a", "b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With no SKILL.md the prompt is just the arguments: "a" and "b" become "a b" between two
  // newlines, without any fence.
  EXPECT_EQ(ReadFile(home_.home() + "/prompt.txt"), "\na b\n");
}

TEST_F(ZvRun, RefusalsExitWithTheirCodes) {
  // The codes group the reasons: 2 for a bad argument, 3 for a declined setup, 4 for something
  // missing that the run needs, 5 for a skill, kit or kits folder that cannot be found.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           // The frame writes the error envelope, and no event is written.
           {{"run", "acme/../x", "--target", "codex", "--json"}, 2, "\"exit_code\":2"},
           {{"run", "acme/ghost", "--target", "codex"}, 5, "run: skill not found"},
           {{"run", "nokit/report", "--target", "codex"}, 5, "run: kit not found"},
           {{"run", "acme/report", "--target", "codex", "--kits-dir", "/dev/null"}, 5, "kits dir:"},
           // The default agent meets the first-run gate; there is no key here,
           // and an empty answer to its prompt declines the setup.
           {{"run", "acme/report", "--no-interactive"}, 4, "No API key configured"},
           {{"run", "acme/report"}, 3, "user declined to run setup"},
       }) {
    RunResult r = Zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Only the first row asks for JSON; its error goes to stderr, and the event stream on stdout
    // must stay empty.
    if (c.args.back() == "--json") {
      EXPECT_EQ(r.out, "");
    }
  }
  opts_.env["ZV_DISABLE_FIRSTRUN_GATE"] = "1";
  RunResult r = Zv({"run", "acme/report", "--target", "nope"});
  // The environment of acme/report is not installed here either, which would give 4, so code 2
  // shows that the target is checked first.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown adapter \"nope\" (available: claude-code, codex"), std::string::npos)
      << r.err;
}

// With local measurement turned on, each run is a managed execution: the
// agent gets its ids, the skill's fingerprint is its revision, and the
// final state is recorded, a timeout included.
TEST_F(ZvRun, WithConsentEachRunIsRecordedAsAManagedExecution) {
  namespace em = zv::effectivenessmodel;
  // The service works on the same folder as the runs, so zv sees the consent stored here and
  // Snapshot sees what zv recorded.
  zv::effectiveness::Service svc{home_.zolvane_home()};
  zv::ctx::Context bg = zv::ctx::Context::Background();
  // SetConsent returns an error that tests as true, so false means the consent was stored.
  ASSERT_FALSE(svc.SetConsent(bg, {true, false, "1", 0}));

  RunResult r = Zv({"run", "acme/look", "--target", "codex"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("measurement"), std::string::npos) << r.err;
  auto snap = svc.Snapshot(bg);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->Executions.size(), 1u);
  // This must be a copy: snap is assigned again after the second run, and a reference into the old
  // list would no longer be valid.
  const em::Execution done = snap->Executions[0];
  EXPECT_NE(r.out.find("execution=" + done.ID + "\n"), std::string::npos) << r.out;
  // A run started directly has no outer task or attempt, so all three ids are the same.
  EXPECT_NE(r.out.find("task=" + done.ID + " attempt=" + done.ID + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(done.State, "completed");
  EXPECT_TRUE(done.EndedAt);
  EXPECT_EQ(done.Runtime, "codex");
  ASSERT_TRUE(done.Skills);
  EXPECT_EQ(done.Skills->at(0).ID, "look");
  // Only the length of the fingerprint is checked, so the skill's text can change without breaking
  // the test.
  EXPECT_EQ(done.Skills->at(0).Revision.size(), 64u);
  ASSERT_TRUE(done.Instrumentation);
  // All three parts are asserted before any is dereferenced below.
  ASSERT_TRUE(done.Instrumentation->Start && done.Instrumentation->Finish &&
              done.Instrumentation->Fingerprint);
  EXPECT_EQ(done.Instrumentation->Start->Scope, "managed-start");
  EXPECT_EQ(done.Instrumentation->Finish->Scope, "managed-finish");
  EXPECT_EQ(done.Instrumentation->Fingerprint->Scope, "managed-fingerprint");

  opts_.env["AGENT_SLEEP"] = "60";
  r = Zv({"run", "acme/plain", "--target", "codex", "--timeout", "300ms", "go"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  snap = svc.Snapshot(bg);
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->Executions.size(), 2u);
  // The order of the snapshot is not relied on: if the first entry has the earlier run's ID, the
  // second is the new one, otherwise the first is.
  const em::Execution& timed_out =
      snap->Executions[0].ID == done.ID ? snap->Executions[1] : snap->Executions[0];
  EXPECT_EQ(timed_out.State, "timeout");
  // The record keeps the exported name although the run asked for acme/plain.
  EXPECT_EQ(timed_out.Skills->at(0).ID, "zv-plain");
  // The agent prints its ids before it sleeps, so they must be relayed even though the run was cut
  // short.
  EXPECT_NE(r.out.find("execution=" + timed_out.ID + "\n"), std::string::npos) << r.out;
}

}  // namespace
