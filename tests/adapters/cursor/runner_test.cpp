/*
 * Checks how the agent's line-by-line JSON output turns into events, first by feeding lines
 * straight to the decoder, then by running small scripts through the adapter. Decode appends
 * events as lines arrive and notes protocol errors in the shared state; Finish adds the error for
 * a stream that ended without a terminal result. The adapter then reports such an error as an
 * event of its own ahead of the closing "done" event.
 */
#include "adapters/cursor/runner.h"

#include <gtest/gtest.h>

#include "adapters/cursor/installable.h"
#include "support/agent_standins.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

using procx::AgentEvent;

// extra is spliced in as raw JSON after the type. Its default, a timestamp without model_call_id,
// is what makes the message a delta. The text is not escaped, so it has to be valid inside a JSON
// string already.
std::string Assistant(const std::string& text, const std::string& extra = ",\"timestamp_ms\":1") {
  return "{\"type\":\"assistant\"" + extra + ",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
         text + "\"}]}}";
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> texts;  // the "stdout" data, in order
  std::string protocol_err;        // after Finish
};

TEST(CursorStreamDecoder, Lines) {
  // Its text appears in the output only when no delta came before it. After the delta "a" the
  // events are just "a", while the message with a null model_call_id yields nothing and so "Hello"
  // is emitted from the result.
  const std::string ok = "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"Hello\"}";
  const std::vector<Case> cases = {
      {"deltas, then a whole message with model_call_id, then the result",
       {Assistant("Hel"), Assistant("lo"),
        Assistant("Hello", ",\"timestamp_ms\":3,\"model_call_id\":\"m1\""), ok},
       {"Hel", "lo"},
       ""},
      {"a result only", {"{\"type\":\"result\",\"result\":\"Done.\"}"}, {"Done."}, ""},
      {"an empty result", {"{\"type\":\"result\",\"result\":\"\"}"}, {}, ""},
      {"model_call_id null still counts as present",
       {Assistant("x", ",\"timestamp_ms\":1,\"model_call_id\":null"), ok},
       {"Hello"},
       ""},
      {"no timestamp: not a delta", {Assistant("x", ""), ok}, {"Hello"}, ""},
      {"is_error", {"{\"type\":\"result\",\"is_error\":true,\"result\":\"x\"}"}, {},
       "cursor: invalid terminal stream-json result"},
      {"a failed subtype", {"{\"type\":\"result\",\"subtype\":\"error\",\"result\":\"x\"}"}, {},
       "cursor: invalid terminal stream-json result"},
      {"a result without text", {"{\"type\":\"result\",\"result\":null}"}, {},
       "cursor: invalid terminal stream-json result"},
      {"an empty line among valid ones", {Assistant("a"), "", ok}, {"a"},
       "cursor: malformed stream-json output"},
      {"a member of the wrong type", {"{\"type\":\"result\",\"is_error\":\"no\",\"result\":\"x\"}", ok},
       {"Hello"}, "cursor: malformed stream-json output"},
      {"null and unknown types pass silently", {"null", "{\"type\":\"system\"}", "{}", ok},
       {"Hello"}, ""},
      {"nothing at all", {}, {}, "cursor: stream-json output ended without a terminal result"},
      {"no terminal result", {Assistant("a")}, {"a"},
       "cursor: stream-json output ended without a terminal result"},
  };
  for (const Case& c : cases) {
    // Decoder and state both carry over from line to line, so each case needs a fresh pair.
    StreamDecoder d;
    procx::DecodeState st;
    std::vector<AgentEvent> out;
    // A bad line does not end the decoding. With a result of the wrong type followed by a good
    // one, "Hello" is still emitted, but the malformed-output error remains after Finish.
    for (const std::string& l : c.lines) d.Decode(l, out, st);
    d.Finish(st);
    std::vector<AgentEvent> want;
    for (const std::string& t : c.texts) want.push_back({"stdout", "stdout", t, 0});
    EXPECT_EQ(out, want) << c.name;
    EXPECT_EQ(st.protocol_err, c.protocol_err) << c.name;
  }
}

TEST(CursorRunner, ErrorsBecomeAClosingEventAndExitCodeOne) {
  zv::testing::TempDir dir;
  struct Run {
    std::string body;
    std::vector<framework::Event> want;
  };
  // The first two scripts exit with 0, yet "done" carries 1 because the stream itself was faulty.
  // The third delivers a valid result, so its own exit status 3 passes through without an error
  // event.
  const std::vector<Run> runs = {
      {"exit 0\n",
       {{"error", "", "cursor: stream-json output ended without a terminal result", 0},
        {"done", "", "", 1}}},
      {"echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"x\"}'\n",
       {{"error", "", "cursor: invalid terminal stream-json result", 0}, {"done", "", "", 1}}},
      {"echo '{\"type\":\"result\",\"result\":\"fine\"}'; exit 3\n",
       {{"stdout", "stdout", "fine", 0}, {"done", "", "", 3}}},
  };
  for (const Run& r : runs) {
    Adapter a(zv::testing::WriteScript(dir.path(), "agent", r.body), {});
    Result<framework::EventReceiver> q = a.Stream(ctx::Context::Background(), {"p", {}, {}});
    ASSERT_TRUE(q.ok()) << q.error().Message();
    std::vector<framework::Event> got;
    while (auto e = q->Receive()) got.push_back(*e);
    EXPECT_EQ(got, r.want) << r.body;
  }
}

TEST(CursorRunner, LauncherWithoutItsScriptStartsNothing) {
  zv::testing::TempDir dir;
  // The upper-case extension is still taken for a Windows launcher, which needs agent.ps1 beside
  // it. That file is absent, so Stream itself fails and no receiver is handed out.
  const std::string bat = dir.Join("agent.BAT");
  zv::testing::WriteFile(bat, "@echo off\n");
  Adapter a(bat, {});
  Result<framework::EventReceiver> q = a.Stream(ctx::Context::Background(), {"p", {}, {}});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message().rfind("cursor: backend missing: Cursor Windows launcher \"" + bat +
                                          "\" requires sibling \"" + dir.Join("agent.ps1") + "\": ",
                                      0),
            0u)
      << q.error().Message();
}

}  // namespace
}  // namespace zv::cursor
