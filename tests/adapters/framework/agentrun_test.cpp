/*
 * Checks the parts the agent runners share against hand-written inputs: environment filtering,
 * program lookup, line decoding, the prompt file and the event queue. No agent program is started,
 * and the program lookup is fed by lambdas instead of the real PATH and variables. The two decoder
 * tables share one path: a line goes into Decode with an empty event list and a new state, and the
 * events, the protocol error and the provider flag are then compared.
 */
#include "adapters/framework/agentrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "adapters/grok/runner.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/runner.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::ScopedEnv;
using zv::testing::TempDir;

TEST(AgentRunEnv, Filters) {
  const std::vector<std::string> in = {" FOO=1 ", "ld_preload=x", "LD_PRELOAD=y",
                                       "DYLD_INSERT_LIBRARIES=z", "=C:=C:\\", "BAR", "",
                                       "PATH=/p"};
  // Case as written, nothing trimmed or dropped but the loader's names.
  EXPECT_EQ(DropLoaderEntries(in),
            (std::vector<std::string>{" FOO=1 ", "ld_preload=x", "=C:=C:\\", "BAR", "", "PATH=/p"}));
  // Trimmed; malformed entries and the loader's names in any case dropped.
  EXPECT_EQ(SanitizeTrimmedEntries(in), (std::vector<std::string>{"FOO=1", "PATH=/p"}));
}

TEST(AgentRunEnv, LaterEntryOfANameWins) {
  ScopedEnv env;
  env.Set("ZV_RUNNER_TEST_A", "inherited");
  // ZV_RUNNER_TEST_A is now both inherited and given as an extra. It must come out once, because
  // with two entries of one name the value a child sees would depend on which one it reads first.
  std::vector<std::string> all = EnvironmentWith({"ZV_RUNNER_TEST_A=extra", "ZV_RUNNER_TEST_B=1"});
  std::map<std::string, int> seen;
  for (const std::string& e : all) seen[e.substr(0, e.find('='))]++;
  EXPECT_EQ(seen["ZV_RUNNER_TEST_A"], 1);
  EXPECT_NE(std::find(all.begin(), all.end(), "ZV_RUNNER_TEST_A=extra"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "ZV_RUNNER_TEST_B=1"), all.end());
}

TEST(AgentProgram, Resolution) {
  static const Error missing = Error::Sentinel("t: backend missing");
  const AgentProgram program{"ZV_T_BIN", "tool", missing};
  std::vector<std::string> asked;
  ProgramLookup lookup = [&](const std::string& name) -> Result<std::string> {
    asked.push_back(name);
    // The prefix shows that the result came through the lookup: even the absolute /opt/tool is
    // looked up, which gives /found//opt/tool with its double slash.
    if (name == "tool" || name == "tool-nightly" || name == "/opt/tool")
      return "/found/" + name;
    return Error::New("exec: not found");
  };
  struct Case {
    std::optional<std::string> value;
    std::string want;  // a path, or the error text
    std::vector<std::string> asked;
  };
  // A blank value counts as unset and falls back to tool, and blanks around a name are trimmed.
  // The two rejected paths expect an empty asked list, since the value is checked before the
  // lookup is called.
  const std::vector<Case> cases = {
      {std::nullopt, "/found/tool", {"tool"}},
      {"   ", "/found/tool", {"tool"}},
      {" tool-nightly ", "/found/tool-nightly", {"tool-nightly"}},
      {"/opt/tool", "/found//opt/tool", {"/opt/tool"}},
      {"../tool", "t: backend missing: ZV_T_BIN rejected: traversal sequence not allowed", {}},
      {"bin/tool",
       "t: backend missing: ZV_T_BIN rejected: must be an absolute path or a bare command name",
       {}},
      {"other", "t: backend missing: ZV_T_BIN executable \"other\" not found: exec: not found",
       {"other"}},
  };
  for (const Case& c : cases) {
    asked.clear();
    Result<std::string> got = ResolveAgentProgram(
        program, lookup, [&](const std::string&) { return c.value; });
    const std::string text = got.ok() ? *got : got.error().Message();
    EXPECT_EQ(text, c.want) << c.value.value_or("(unset)");
    EXPECT_EQ(asked, c.asked);
    if (!got.ok()) {
      // The added detail must wrap the sentinel, not replace it, so callers can still test for a
      // missing backend.
      EXPECT_TRUE(errors::Is(got.error(), missing));
    }
  }
  Result<std::string> none = ResolveAgentProgram(
      program, [](const std::string&) -> Result<std::string> { return Error::New("no"); },
      [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "t: backend missing: backend binary \"tool\" not found on PATH and ZV_T_BIN is unset: no");
}

struct DecodeCase {
  std::string line;
  std::vector<procx::AgentEvent> events;
  std::string protocol_err;
  bool provider = false;
};

// One decoder serves all the rows in turn while the event list and the state are new for each, so
// something one line left behind in the decoder can show up in a later row.
void RunDecodeCases(procx::LineDecoder& d, const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    std::vector<procx::AgentEvent> out;
    procx::DecodeState st;
    d.Decode(c.line, out, st);
    EXPECT_EQ(out, c.events) << c.line;
    EXPECT_EQ(st.protocol_err, c.protocol_err) << c.line;
    EXPECT_EQ(st.provider_failure, c.provider) << c.line;
  }
}

TEST(JSONLineDecoder, TypeMessageEnvelopeOfOMPAndGrok) {
  for (const char* runner : {"omp", "grok"}) {
    SCOPED_TRACE(runner);
    const std::string malformed = std::string(runner) + ": malformed streaming-json output";
    std::shared_ptr<procx::LineDecoder> d = std::string(runner) == "omp"
                                                ? omp::NewLineDecoder()
                                                : grok::NewLineDecoder();
    // Only an error type with a non-empty string message becomes an error event and sets the
    // provider flag; an empty or numeric message sends the line on as stdout with a newline added.
    // An empty line is skipped, but a line of blanks is malformed.
    RunDecodeCases(*d, {
        {"", {}, ""},
        {"{\"type\":\"text\",\"v\":1}", {{"stdout", "stdout", "{\"type\":\"text\",\"v\":1}\n", 0}}, ""},
        {"{\"type\":\"error\",\"message\":\"rate limited\"}", {{"error", "", "rate limited", 0}}, "",
         true},
        {"{\"TYPE\":\"error\",\"Message\":\"mixed case\"}", {{"error", "", "mixed case", 0}}, "", true},
        {"{\"type\":\"error\",\"message\":\"\"}",
         {{"stdout", "stdout", "{\"type\":\"error\",\"message\":\"\"}\n", 0}}, ""},
        {"{\"type\":\"error\",\"message\":5}",
         {{"stdout", "stdout", "{\"type\":\"error\",\"message\":5}\n", 0}}, ""},
        {"null", {}, malformed},
        {"   ", {}, malformed},
        {"[1]", {}, malformed},
        {"{\"type\":", {}, malformed},
    });
  }
}

TEST(JSONLineDecoder, OpenCodeErrorEnvelope) {
  const std::string malformed = "opencode: malformed streaming-json output";
  auto line = [](const std::string& l) {
    return std::vector<procx::AgentEvent>{{"stdout", "stdout", l + "\n", 0}};
  };
  const std::string no_error_object = "{\"type\":\"error\",\"message\":\"x\"}";
  const std::string empty_error = "{\"type\":\"error\",\"error\":{}}";
  // The text is taken from data.message first, then message, then name, so the row holding N, M
  // and D gives D. A message beside the type instead of inside the error object is not used.
  RunDecodeCases(*opencode::NewLineDecoder(), {
      {"{\"type\":\"error\",\"error\":{\"name\":\"APIError\"}}", {{"error", "", "APIError", 0}}, "",
       true},
      {"{\"type\":\"error\",\"error\":{\"name\":\"N\",\"message\":\"M\",\"data\":{\"message\":\"D\"}}}",
       {{"error", "", "D", 0}}, "", true},
      {"{\"type\":\"error\",\"error\":{\"name\":\"N\",\"message\":\"M\"}}", {{"error", "", "M", 0}}, "",
       true},
      {"{\"Type\":\"error\",\"ERROR\":{\"Name\":\"folded\"}}", {{"error", "", "folded", 0}}, "", true},
      {no_error_object, line(no_error_object), ""},
      {empty_error, line(empty_error), ""},
      {"{\"type\":\"step_start\"}", line("{\"type\":\"step_start\"}"), ""},
      {"", {}, ""},
      {"null", {}, malformed},
      {"[]", {}, malformed},
      {"  ", {}, malformed},
  });
}

// The line decoder checks lines with a scan of its own (it builds nothing,
// to keep up with a chatty agent): it must take exactly the lines the JSON
// decoder takes as one object.
TEST(JSONLineDecoder, AcceptsExactlyTheObjectsTheJSONDecoderAccepts) {
  // With the outer object these nest 501 and 601 levels deep. The test sets no limit itself; it
  // asks only that both sides give the same answer on each.
  const std::string deep_ok = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  const std::string too_deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
  // No verdicts are listed, because json::Decode supplies them below. In C++ a hex escape such as
  // \x01 takes every hex digit that follows, so a new entry must not put one directly after it.
  const std::vector<std::string> lines = {
      "{\"a\":1}", " {\"a\":null}\t", "{}", "{\"a\":{\"b\":[{},[],\"\"]}}",
      "{\"a\":-0.5e+3}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{\"a\":1e}",
      "{\"a\":.5}", "{\"a\":\"\x01\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\u12aF\"}",
      "{\"a\":\"\\q\"}", "{\"a\":\"\\/\"}", "{\"a\":[1,2,]}", "{\"a\":1,}", "{,}",
      "{\"a\" 1}", "{\"a\":tru}", "{\"a\":true} x", "{\"a\":\"\xff\xfe\"}",
      "{\"a\":1}{\"b\":2}", "{\"a\":\"x\"", "{\"a\":\"x}", "{1:2}", "{\"a\":NaN}",
      "{\"type\":\"err\\u006fr\",\"message\":\"escaped\"}", deep_ok, too_deep,
  };
  std::shared_ptr<procx::LineDecoder> d = omp::NewLineDecoder();
  for (const std::string& line : lines) {
    Result<json::Value> v = json::Decode(line);
    const bool object = v.ok() && v->is_object();
    std::vector<procx::AgentEvent> out;
    procx::DecodeState st;
    d->Decode(line, out, st);
    EXPECT_EQ(st.protocol_err.empty(), object) << line;
    EXPECT_EQ(out.size(), object ? 1u : 0u) << line;
  }
  // An escaped "error" is still the envelope.
  std::vector<procx::AgentEvent> out;
  procx::DecodeState st;
  d->Decode("{\"type\":\"err\\u006fr\",\"message\":\"escaped\"}", out, st);
  EXPECT_EQ(out, (std::vector<procx::AgentEvent>{{"error", "", "escaped", 0}}));
}

TEST(PromptFile, PrivateExactAndRemoved) {
  TempDir tmp;
  ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  // The text has a line break, a three-byte UTF-8 character and no final newline, so a conversion
  // or an added newline would show when the file is read back.
  Result<std::shared_ptr<PromptFile>> f = PromptFile::Write("omp", "exact\ntext \xe2\x9c\x93");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const std::string path = (*f)->path();
  EXPECT_EQ(path.rfind(tmp.path() + "/zolvane-omp-prompt-", 0), 0u) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zv::testing::ReadFile(path), "exact\ntext \xe2\x9c\x93");
  (*f)->Remove();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  env.Set("TMPDIR", tmp.Join("missing"));
  Result<std::shared_ptr<PromptFile>> bad = PromptFile::Write("grok", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("grok: create prompt file: ", 0), 0u);
}

TEST(EventQueue, BoundedByBytesAsWellAsEvents) {
  auto [send, receive] = NewEventQueue(64, 10);
  ctx::Cancellable gone = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the first send, so a send that finds no room returns false instead of waiting
  // for a reader, which this single thread could not provide. A send that has room still succeeds.
  gone.cancel();
  // An event larger than the bound alone still goes into an empty queue.
  EXPECT_TRUE(send.Send({"stdout", "stdout", std::string(20, 'a'), 0}, gone.ctx));
  EXPECT_FALSE(send.Send({"stdout", "stdout", "b", 0}, gone.ctx));
  ASSERT_TRUE(receive.Receive().has_value());
  EXPECT_TRUE(send.Send({"stdout", "stdout", std::string(6, 'c'), 0}, gone.ctx));
  EXPECT_TRUE(send.Send({"stdout", "stdout", std::string(4, 'd'), 0}, gone.ctx));
  // 6 and 4 bytes fill the limit of 10 exactly, so one more is refused. Taking out the 6 leaves 4,
  // and the same event then fits as the fifth byte.
  EXPECT_FALSE(send.Send({"stdout", "stdout", "e", 0}, gone.ctx));
  EXPECT_EQ(receive.Receive()->Data, "cccccc");
  EXPECT_TRUE(send.Send({"stdout", "stdout", "e", 0}, gone.ctx));
}

}  // namespace
}  // namespace zv::framework
