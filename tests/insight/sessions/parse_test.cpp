#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fsutil/file.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"
#include "insight/sessions/projection.h"
#include "insight/sessions/sessions.h"
#include "insight/sessions/summaryline.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

Message parse(std::string_view line) {
  auto m = ParseLine(line);
  EXPECT_TRUE(m.ok()) << line << ": " << m.error().Message();
  return m.ok() ? *m : Message{};
}

TEST(ParseLine, RefusesEmptyOverLongAndUndecodableLines) {
  struct Case {
    std::string line;
    std::string want_prefix;
  };
  std::string huge = R"({"type":")" + std::string(kMaxLineBytes, 'x') + R"("})";
  for (const Case& c : std::vector<Case>{
           {"", "sessions: empty line"},
           {"   ", "sessions: parse line: "},
           {"{\"type\":", "sessions: parse line: "},
           {"{} x", "sessions: parse line: "},
           {R"({"type":5})", "sessions: parse line: json: cannot unmarshal number"},
           {R"({"isMeta":"yes"})", "sessions: parse line: "},
           {R"({"message":[1]})", "sessions: parse line: "},
           {R"({"message":{"usage":{"input_tokens":1.5}}})", "sessions: parse line: "},
           {R"([1,2])", "sessions: parse line: "},
           {R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":"9"}}}})",
            "sessions: parse codex event payload: "},
           {R"({"type":"response_item","payload":{"type":7}})", "sessions: parse codex payload: "},
           {R"({"type":"turn_context","payload":[]})", "sessions: parse codex turn context: "},
           {huge, "sessions: line exceeds 8388608 bytes ("},
       }) {
    SCOPED_TRACE(c.line.substr(0, 80));
    auto m = ParseLine(c.line);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message().rfind(c.want_prefix, 0), 0u) << m.error().Message();
  }
  // Exactly at the limit is parsed.
  std::string at = R"({"type":")" + std::string(kMaxLineBytes - 11, 'x') + R"("})";
  ASSERT_EQ(at.size(), kMaxLineBytes);
  EXPECT_TRUE(ParseLine(at).ok());
}

TEST(ParseLine, BadTokenCountsRefuseTheLine) {
  const std::string claude =
      R"({"type":"assistant","requestId":"r","message":{"id":"m","usage":{"input_tokens":IN,"output_tokens":1}}})";
  const std::string codex =
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"cached_input_tokens":IN}}}})";
  struct Case {
    std::string count;
    bool bad;  // refused as a bad token count
    bool ok;   // parsed
  };
  for (const std::string& shape : {claude, codex}) {
    for (const Case& c : std::vector<Case>{{"-885", true, false},
                                           {"-0", false, true},
                                           {"9223372036854775808", true, false},
                                           {"-9223372036854775809", true, false},
                                           {"1.5", true, false},
                                           {"1e3", true, false},
                                           {"\"9\"", true, false},
                                           {"\"-1\"", true, false},
                                           {"true", true, false},
                                           {"[9]", true, false},
                                           {"{\"n\":9}", true, false},
                                           {"null", false, true},
                                           {"0", false, true},
                                           {"9223372036854775807", false, true}}) {
      std::string line = shape;
      line.replace(line.find("IN"), 2, c.count);
      SCOPED_TRACE(line);
      auto m = ParseLine(line);
      EXPECT_EQ(m.ok(), c.ok);
      if (!m.ok()) {
        EXPECT_EQ(errors::Is(m.error(), ErrBadTokenCount()), c.bad) << m.error().Message();
      }
    }
  }
}

// Runs fn on a thread with a 512 KiB stack, the smallest a helper thread
// gets on the platforms zv runs on.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ParseLine, DeeplyNestedLinesAreSkippedOnASmallStack) {
  // A Codex tool call whose arguments nest far deeper than any transcript
  // does: every reader of the line must skip it, never run out of stack.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += open;
    v += "1";
    for (int i = 0; i < depth; ++i) v += close;
    return v;
  };
  std::vector<std::string> hostile = {
      R"({"type":"response_item","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"function_call","name":"shell","call_id":"c","arguments":)" +
          nested(10000, "[", "]") + "}}",
      R"({"type":"session_meta","timestamp":"2026-01-01T00:00:00Z","payload":{"cwd":"/w","x":)" +
          nested(5000, R"({"cwd":"/deep","a":)", "}") + "}}",
      // Only opening brackets: what a hostile 5 KB line may hold.
      R"({"type":"response_item","payload":)" + std::string(5000, '['),
      nested(20000, "[", "]"),
  };
  const std::string good = R"({"type":"session_meta","timestamp":"2026-01-01T00:00:00Z","payload":{"cwd":"/w"}})";
  testing::ScopedHome home;
  const std::string path = home.home() + "/deep.jsonl";
  std::string file = good + "\n";
  for (const std::string& l : hostile) file += l + "\n";
  testing::WriteFile(path, file);
  onSmallStack([&] {
    for (const std::string& l : hostile) {
      (void)ParseLine(l);
      (void)ExtractWorkspaceContext(l);
      (void)CodexLineCwds(l);
      (void)CodexSessionLineMatchesProject(l, "/w");
    }
    fsutil::FileInfo info;
    info.size = static_cast<int64_t>(file.size());
    BuildOptions o;
    o.ScanSubagents = false;
    BuiltSummary b = BuildSummary(path, "deep", "p", info, o);
    EXPECT_EQ(b.S.MessageCount, 1 + static_cast<int>(hostile.size()));
    auto rec = ProjectAnalyticsSession(ctx::Context::Background(), path, "codex", info, {"/w"});
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->ParsedLines, 2);  // the good line and the session_meta one, 5,002 deep
    EXPECT_EQ(rec->SkippedLines, 3);
    EXPECT_EQ(rec->ProjectIndexes, std::vector<int>{0});
  });
  // Nested as deep as the scanner takes, the cwds are still found in order.
  std::vector<std::string> cwds = CodexLineCwds(hostile[1]);
  ASSERT_EQ(cwds.size(), 5001u);
  EXPECT_EQ(cwds.front(), "/w");
  EXPECT_EQ(cwds.back(), "/deep");
}

TEST(ParseLine, ClaudeLinesTakeTheMessageObjectOverTopLevelContent) {
  Message null_line = parse("null");
  EXPECT_EQ(null_line.Type, "");
  EXPECT_TRUE(null_line.Content.empty());

  Message top = parse(R"({"type":"user","message":null,"content":"hi","uuid":"u1"})");
  ASSERT_EQ(top.Content.size(), 1u);
  EXPECT_EQ(top.Content[0].Text, "hi");
  EXPECT_EQ(top.UUID, "u1");

  Message ignored = parse(R"({"type":"user","message":{"role":"user"},"content":"hi"})");
  EXPECT_TRUE(ignored.Content.empty());
  EXPECT_EQ(ignored.Role, "user");

  Message a = parse(
      R"({"type":"assistant","uuid":"a","parentUuid":"p","isSidechain":true,"requestId":"req_1",)"
      R"("timestamp":"2026-01-02T03:04:05.5Z","message":{"id":"msg_1","model":"m1","role":"assistant",)"
      R"("content":[{"type":"text","text":"x"},{"type":"thinking","thinking":"deep"},{"type":"image"}],)"
      R"("usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":6}}})");
  EXPECT_EQ(a.Model, "m1");
  EXPECT_EQ(a.MessageID, "msg_1");
  EXPECT_EQ(a.RequestID, "req_1");
  EXPECT_EQ(a.ParentUUID, "p");
  EXPECT_TRUE(a.IsSidechain);
  EXPECT_EQ(a.Timestamp, "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(a.Usage, (Usage{3, 4, 5, 6, 0}));
  ASSERT_EQ(a.Content.size(), 3u);
  EXPECT_EQ(a.Content[1].Text, "deep");
  EXPECT_EQ(a.Content[2].Type, "image");
  EXPECT_TRUE(IsDisplayableMessage(a));
}

TEST(ParseLine, CodexEntries) {
  Message plain = parse(R"({"type":"response_item","payload":null,"timestamp":"t"})");
  EXPECT_EQ(plain.Type, "response_item");
  Message meta = parse(
      R"({"type":"session_meta","timestamp":"t0","payload":{"id":"s2","forked_from_id":"s1","cwd":"/w"}})");
  EXPECT_EQ(meta.Type, "session_meta");
  EXPECT_EQ(meta.ForkedFromID, "s1");

  EXPECT_EQ(parse(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]}})").Type,
            "user");
  Message noRole = parse(R"({"type":"response_item","payload":{"type":"message","content":"z"}})");
  EXPECT_EQ(noRole.Type, "message");
  ASSERT_EQ(noRole.Content.size(), 1u);

  Message call = parse(
      R"({"type":"response_item","payload":{"type":"function_call","id":"fc1","call_id":"  ","name":"shell","arguments":"{\"cmd\":1}"}})");
  EXPECT_EQ(call.Type, "tool_use");
  EXPECT_EQ(call.ToolUseID, "fc1");
  EXPECT_EQ(call.CallID, "  ");
  ASSERT_EQ(call.Content.size(), 1u);
  // A string of arguments stays that string.
  ASSERT_TRUE(call.Content[0].Input.has_value());
  EXPECT_EQ(call.Content[0].Input->as_string(), "{\"cmd\":1}");

  Message out = parse(
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":" c ","output":{"ok":true}}})");
  EXPECT_EQ(out.ToolUseID, " c ");
  ASSERT_TRUE(out.Content[0].Output.has_value());
  EXPECT_TRUE(out.Content[0].Output->is_object());

  Message reasoning = parse(
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"s"}]}})");
  EXPECT_EQ(reasoning.Type, "assistant");
  EXPECT_EQ(reasoning.Role, "assistant");

  Message tc = parse(
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"cached_input_tokens":150,"output_tokens":10,"reasoning_output_tokens":30},"last_token_usage":{"input_tokens":7}}}})");
  EXPECT_EQ(tc.Type, "token_count");
  EXPECT_EQ(tc.Usage, (Usage{0, 0, 0, 150, 10}));
  EXPECT_EQ(tc.TurnUsage, (Usage{7, 0, 0, 0, 0}));
  EXPECT_FALSE(IsDisplayableMessage(tc));

  EXPECT_EQ(parse(R"({"type":"turn_context","payload":{"model":"gpt"}})").Model, "gpt");
}

TEST(ParseLine, TextCapsAndToolOutputs) {
  std::string big(300000, 'a');
  Message plain = parse(R"({"content":")" + big + R"("})");
  ASSERT_EQ(plain.Content.size(), 1u);
  EXPECT_EQ(plain.Content[0].Text.size(), kMaxTextBytes);
  EXPECT_FALSE(plain.Content[0].Truncated);
  Message block = parse(R"({"content":[{"type":"text","text":")" + big + R"("}]})");
  EXPECT_TRUE(block.Content[0].Truncated);

  // The cap never splits a character: "é" straddles byte 262,144.
  std::string straddle = std::string(kMaxTextBytes - 1, 'b') + "\xc3\xa9";
  Message cut = parse(R"({"content":")" + straddle + R"("})");
  EXPECT_EQ(cut.Content[0].Text.size(), kMaxTextBytes - 1);
  // Bytes that are not UTF-8 are cut at the cap like any other.
  Message raw = parse("{\"content\":\"" + std::string(300000, '\xff') + "\"}");
  EXPECT_EQ(raw.Content[0].Text.size(), kMaxTextBytes);

  Message joined = parse(
      R"({"content":[{"type":"tool_result","text":"ignored","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]})");
  EXPECT_EQ(joined.Content[0].Output->as_string(), "a\nb");
  Message obj = parse(R"({"content":[{"type":"tool_result","content":{"k":[1,2]}}]})");
  EXPECT_TRUE(obj.Content[0].Output->is_object());

  // Bytes that are not UTF-8 are kept, as base64.
  Message bin = parse("{\"content\":[{\"type\":\"tool_result\",\"content\":\"\xff\xfe\"}]}");
  EXPECT_EQ(bin.Content[0].Output->as_string(), "//4=");
  EXPECT_EQ(bin.Content[0].Encoding, "base64");

  // A list holding something other than blocks gives no content.
  EXPECT_TRUE(parse(R"({"content":[{"type":"text","text":"x"},3]})").Content.empty());
  EXPECT_TRUE(parse(R"({"content":[{"type":"text","text":7}]})").Content.empty());
  EXPECT_TRUE(parse(R"({"content":{"type":"text"}})").Content.empty());
}

TEST(ParseLine, SubagentTypes) {
  struct Case {
    std::string block;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"tool_use","name":"Task","input":{"subagent_type":5,"agent":"reviewer"}})", "reviewer"},
           {R"({"type":"tool_use","name":"Agent","input":{"name":""}})", ""},
           {R"({"type":"tool_use","name":"Task","input":"text"})", ""},
           {R"({"type":"tool_use","name":"agent_","input":{}})", ""},
           {R"({"type":"tool_use","name":"agent_planner","input":{"subagent_type":"x"}})", "planner"},
           {R"({"type":"tool_use","name":"Read","input":{"subagent_type":"x"}})", ""},
       }) {
    SCOPED_TRACE(c.block);
    Message m = parse(R"({"content":[)" + c.block + "]}");
    ASSERT_EQ(m.Content.size(), 1u);
    EXPECT_EQ(m.Content[0].SubagentType, c.want);
  }
}

// What the summary readers read of a line is what the full parse gives,
// line after line into one reused message (nothing of a line may stay for
// the next), with the same refusals.
TEST(SummaryLine, ReadsWhatTheFullParseReads) {
  const std::vector<std::string> lines = {
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:00.5Z","requestId":"r1","isSidechain":false,"message":{"id":"m1","model":"claude-opus-4-1","role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":"first \"quoted\" \u00e9"},{"type":"text","text":"second"},{"type":"tool_use","id":"t1","name":"Task","input":{"subagent_type":"explorer","prompt":"p"}},{"type":"tool_use","id":"t2","name":"agent_review","input":{}},{"type":"tool_use","id":"t3","name":"Skill","input":{"skill":"kit:one"}},{"type":"tool_use","id":"t4","name":"Read"}],"usage":{"input_tokens":5,"output_tokens":7,"cache_creation_input_tokens":11,"cache_read_input_tokens":13}}})",
      R"({"type":"user","timestamp":"2026-01-01T00:00:01Z","message":{"role":"user","content":[{"type":"text","text":"<command-name>/review</command-name> and <command-name>x</command-name>"},{"type":"text","text":"more"},{"type":"tool_result","tool_use_id":"t3","is_error":true,"content":"no"}]}})",
      R"({"type":"user","timestamp":"2026-01-01T00:00:02Z","message":{"role":"user","content":"plain \\ text"}})",
      R"({"type":"user","content":[{"type":"text","text":"top-level content"}],"role":"user"})",
      R"({"type":"assistant","role":"system","message":{"role":"assistant","role":"user","content":[{"type":"input_text","text":"a"},{"type":"thinking","thinking":"t"}]}})",
      R"({"type":"tool_use","toolName":"Bash","toolUseId":"tu","timestamp":"2026-01-01T00:00:03Z"})",
      R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"think first"},{"type":"text","text":"then say"}]}})",
      R"({"type":"assistant","type":null,"timestamp":"t1","timestamp":"t2","message":{"id":"a","id":"b","usage":{"input_tokens":1},"usage":{"output_tokens":2}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"kept","text":null},{"type":"tool_use","name":"Task","input":{"subagent_type":"a","subagent_type":"b"}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":5}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},7]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":1}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_result","is_error":"yes"}]}})",
      R"({"type":"assistant","message":{"content":[null,{"type":"text","text":"after null"}]}})",
      R"({"type":"assistant","message":{"content":{"type":"text"}}})",
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bytes \xff\xfe kept\"}}",
      R"({"type":"assistant","requestId":"r","message":{"id":"m","usage":{"input_tokens":-1}}})",
      R"({"type":"assistant","message":{"usage":{"input_tokens":-1,"output_tokens":"x"}}})",
      R"({"uuid":5,"message":{"usage":{"input_tokens":-1}}})",
      R"({"isMeta":"yes"})",
      R"({"parentUuid":1})",
      R"({"isCompactSummary":"no"})",
      R"({"message":[1]})",
      R"({"message":{"model":3}})",
      R"({"message":{"usage":[]}})",
      R"({"type":"token_count","message":{"usage":{"input_tokens":9}}})",
      R"({"type":"event_msg","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":10,"output_tokens":4}}}})",
      R"({"type":"response_item","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"function_call","name":"agent_x","call_id":"c","arguments":"{}"}})",
      R"({"type":"session_meta","payload":{"forked_from_id":"p"}})",
      R"({"type":"assistant","payload":null,"message":{"id":"n"}})",
      "null",
      "[1]",
      "{\"type\":",
      "",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":)" +
          std::string(600, '[') + std::string(600, ']') + "}]}}",
      std::string(20000, '['),
  };
  auto same = [](const std::string& line, const Message& full, const Message& lean) {
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_EQ(lean.Type, full.Type);
    EXPECT_EQ(lean.Timestamp, full.Timestamp);
    EXPECT_EQ(lean.Role, full.Role);
    EXPECT_EQ(lean.ToolName, full.ToolName);
    EXPECT_EQ(lean.ToolUseID, full.ToolUseID);
    EXPECT_EQ(lean.IsSidechain, full.IsSidechain);
    EXPECT_EQ(lean.Usage, full.Usage);
    EXPECT_EQ(lean.TurnUsage, full.TurnUsage);
    EXPECT_EQ(lean.Model, full.Model);
    EXPECT_EQ(lean.MessageID, full.MessageID);
    EXPECT_EQ(lean.RequestID, full.RequestID);
    EXPECT_EQ(lean.ForkedFromID, full.ForkedFromID);
    ASSERT_EQ(lean.Content.size(), full.Content.size());
    const bool user = full.Role == "user" || full.Type == "user";
    bool texts = true;
    for (size_t i = 0; i < full.Content.size(); ++i) {
      const ContentBlock& a = lean.Content[i];
      const ContentBlock& b = full.Content[i];
      EXPECT_EQ(a.Type, b.Type);
      EXPECT_EQ(a.Name, b.Name);
      EXPECT_EQ(a.ID, b.ID);
      EXPECT_EQ(a.ToolUseID, b.ToolUseID);
      EXPECT_EQ(a.CallID, b.CallID);
      EXPECT_EQ(a.IsError, b.IsError);
      EXPECT_EQ(a.SubagentType, b.SubagentType);
      // Of the texts (a thinking block's is never read), every one up to
      // the first that is not empty (titles, previews); after it those of a
      // user's line that can name a command.
      const bool command = user && b.Text.find("<command-name>") != std::string::npos;
      if (b.Type == "text" && (texts || command || !a.Text.empty())) {
        EXPECT_EQ(a.Text, b.Text);
      }
      if (b.Type == "text" && !b.Text.empty()) texts = false;
      if (b.Name == "Task" || b.Name == "Agent" || b.Name == "Skill") {
        EXPECT_EQ(a.Input.has_value(), b.Input.has_value());
        if (a.Input && b.Input) {
          EXPECT_EQ(*a.Input, *b.Input);
        }
      }
    }
  };
  Message reused;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string& line = lines[pass == 0 ? k : lines.size() - 1 - k];
      auto full = ParseLine(line);
      Error err = ParseSummaryLine(line, SummaryTexts{}, &reused);
      ASSERT_EQ(!err, full.ok()) << line.substr(0, 200);
      if (!full.ok()) {
        EXPECT_EQ(err.Message(), full.error().Message());
        EXPECT_EQ(errors::Is(err, ErrBadTokenCount()), errors::Is(full.error(), ErrBadTokenCount()));
        continue;
      }
      same(line, *full, reused);
    }
  }
}

// Every member of two messages, every block's whole.
void ExpectSameMessage(const Message& a, const Message& b) {
  EXPECT_EQ(a.UUID, b.UUID);
  EXPECT_EQ(a.Type, b.Type);
  EXPECT_EQ(a.Timestamp, b.Timestamp);
  EXPECT_EQ(a.Role, b.Role);
  EXPECT_EQ(a.ToolName, b.ToolName);
  EXPECT_EQ(a.ToolUseID, b.ToolUseID);
  EXPECT_EQ(a.ParentToolUseID, b.ParentToolUseID);
  EXPECT_EQ(a.ParentUUID, b.ParentUUID);
  EXPECT_EQ(a.IsSidechain, b.IsSidechain);
  EXPECT_EQ(a.IsMeta, b.IsMeta);
  EXPECT_EQ(a.IsCompactSummary, b.IsCompactSummary);
  EXPECT_EQ(a.CallID, b.CallID);
  EXPECT_EQ(a.Usage, b.Usage);
  EXPECT_EQ(a.TurnUsage, b.TurnUsage);
  EXPECT_EQ(a.Model, b.Model);
  EXPECT_EQ(a.MessageID, b.MessageID);
  EXPECT_EQ(a.RequestID, b.RequestID);
  EXPECT_EQ(a.ForkedFromID, b.ForkedFromID);
  ASSERT_EQ(a.Content.size(), b.Content.size());
  for (size_t i = 0; i < a.Content.size(); ++i) {
    const ContentBlock& x = a.Content[i];
    const ContentBlock& y = b.Content[i];
    EXPECT_EQ(x.Type, y.Type);
    EXPECT_EQ(x.ID, y.ID);
    EXPECT_EQ(x.ToolUseID, y.ToolUseID);
    EXPECT_EQ(x.CallID, y.CallID);
    EXPECT_EQ(x.Text, y.Text);
    EXPECT_EQ(x.Name, y.Name);
    EXPECT_EQ(x.SubagentType, y.SubagentType);
    EXPECT_EQ(x.Input, y.Input);
    EXPECT_EQ(x.Output, y.Output);
    EXPECT_EQ(x.IsError, y.IsError);
    EXPECT_EQ(x.Truncated, y.Truncated);
    EXPECT_EQ(x.Encoding, y.Encoding);
  }
}

// The one-pass scan takes the lines a transcript is made of and reads them
// exactly as the member walk does, for every choice of texts; whatever it
// cannot read alike (bad JSON, a refused member, a shape it leaves to the
// walk) it declines, and ParseSummaryLine then gives the walk's answer.
// The in-line comparison against a literal, at the lengths its words
// split differently (under 4, 4 to 8, past 8, past 16): equal only to the
// same bytes, a difference at any place or a length one off telling apart.
TEST(SummaryScan, TextIsTellsEveryByteAndLength) {
  auto check = [](std::string_view lit, auto is) {
    SCOPED_TRACE(std::string(lit));
    EXPECT_TRUE(is(lit));
    EXPECT_FALSE(is(lit.substr(0, lit.size() - 1)));
    EXPECT_FALSE(is(std::string(lit) + "x"));
    for (size_t i = 0; i < lit.size(); ++i) {
      std::string other(lit);
      other[i] ^= 1;
      EXPECT_FALSE(is(other)) << i;
    }
  };
  check("id", [](std::string_view t) { return TextIs(t, "id"); });
  check("type", [](std::string_view t) { return TextIs(t, "type"); });
  check("model", [](std::string_view t) { return TextIs(t, "model"); });
  check("toolName", [](std::string_view t) { return TextIs(t, "toolName"); });
  check("timestamp", [](std::string_view t) { return TextIs(t, "timestamp"); });
  check("parentToolUseId", [](std::string_view t) { return TextIs(t, "parentToolUseId"); });
  check("isCompactSummary", [](std::string_view t) { return TextIs(t, "isCompactSummary"); });
  check("cache_read_input_tokens", [](std::string_view t) { return TextIs(t, "cache_read_input_tokens"); });
  check("cache_creation_input_tokens",
        [](std::string_view t) { return TextIs(t, "cache_creation_input_tokens"); });
  EXPECT_TRUE(TextIs("", ""));
  EXPECT_FALSE(TextIs("a", ""));
}

TEST(SummaryScan, ReadsWhatTheWalkReadsAndDeclinesTheRest) {
  const std::string big(kMaxTextBytes + 10, 'w');
  struct Case {
    std::string line;
    bool scanned;
  };
  const std::vector<Case> cases = {
      // The shapes Claude Code writes.
      {R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"2026-01-01T00:00:00.1Z","uuid":"u","message":{"role":"user","content":[{"type":"text","text":"hi there"}]}})", true},
      {R"({"type":"assistant","timestamp":"2026-01-01T00:00:00.5Z","requestId":"r1","isSidechain":false,"message":{"id":"m1","model":"claude-opus-4-1","role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":"first \"quoted\" \u00e9 \ud83d\ude00"},{"type":"tool_use","id":"t2","name":"agent_review","input":{}},{"type":"tool_use","id":"t4","name":"Read","input":{"file":"/a","n":[1,2.5e-3,-0,true,false,null]}}],"usage":{"input_tokens":5,"output_tokens":7,"cache_creation_input_tokens":11,"cache_read_input_tokens":13,"service_tier":"standard","server_tool_use":{"web":0}}}})", true},
      {R"({"type":"user","timestamp":"t","message":{"role":"user","content":[{"type":"text","text":"<command-name>/review</command-name>"},{"type":"text","text":"a\nb <command-name>x</command-name>"},{"type":"tool_result","tool_use_id":"t3","is_error":true,"content":"no"}]}})", true},
      {R"({"type":"user","message":{"role":"user","content":"plain \\ text"}})", true},
      {R"({"type":"user","content":[{"type":"text","text":"top-level content"}],"role":"user","message":null})", true},
      {R"({"type":"assistant","role":"","message":{"role":"","role":"user","role":"assistant","content":[{"type":"input_text","text":"a"},{"type":"thinking","thinking":"t","text":null}]}})", true},
      {R"({"type":"tool_use","toolName":"Bash","toolUseId":"tu","parentUuid":null,"isMeta":true,"isCompactSummary":false})", true},
      {R"({"type":"assistant","type":null,"timestamp":"t1","timestamp":"t2","payload":{"a":1},"payload":null,"message":{"id":"a","id":"b","usage":{"input_tokens":1},"usage":{"output_tokens":2,"input_tokens":null}}})", true},
      {R"({"type":"assistant","message":{"content":[null,{"type":"text","text":"kept","text":null},{"type":"output_text","text":"x"}]}})", true},
      {" \t{ \"type\" : \"user\" , \"message\" : { \"content\" : [ { \"type\" : \"text\" , \"text\" : \"spaced\" } ] } }\r\n ", true},
      {"{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"bytes \xff\xfe kept \x7f\"}}", true},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + big + R"("}]}})", true},
      {R"({"type":"user","message":{"role":"user","content":")" + big + R"("}})", true},
      {R"({"":1,"x":{"y":[[[[{"z":"\/\b\f\r\t"}]]]]},"type":"system","content":{"type":"text"}})", true},
      {"{}", true},
      // A block the walk refuses empties the list, and the line still counts.
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":5}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},7,{"type":"text","text":"y"}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":1,"name":"n"}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result","is_error":"yes"}]}})", true},
      // The calls whose input is read: decoded as the walk decodes it.
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":{"subagent_type":"explorer"}}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Skill","input":{"skill":"k\u00e9","n":[1,2.50,{"x":null}]}}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Agent","input":{"agent":"a"},"input":{ "name" : "last" }}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":{"subagent_type":"x"},"input":null}]}})", true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Task","input":"text"},{"type":"tool_use","name":"Skill","input":7}]}})", true},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Skill\",\"input\":{\"skill\":\"\xff\"}}]}}", true},
      // Left to the walk.
      {R"({"ty\u0070e":"user"})", false},
      {R"({"type":"user","message":{"role":"user"},"message":{"role":"x"}})", false},
      {R"({"type":"user","content":"a","message":{"content":"b"}})", false},
      {R"({"type":"user","content":"a","content":"b"})", false},
      {R"({"type":"token_count","message":{"usage":{"input_tokens":9}}})", false},
      {R"({"type":"event_msg","payload":{"type":"token_count"}})", false},
      {R"({"type":"assistant","requestId":"r","message":{"id":"m","usage":{"input_tokens":-1}}})", false},
      {R"({"message":{"usage":{"input_tokens":1.5}}})", false},
      {R"({"message":{"usage":{"input_tokens":99999999999999999999}}})", false},
      {R"({"message":{"usage":{"input_tokens":999999999999999999,"output_tokens":0}}})", true},
      {R"({"message":{"usage":{"input_tokens":9223372036854775807}}})", false},
      {R"({"message":{"usage":{"input_tokens":-0}}})", false},
      {R"({"message":{"usage":{"input_tokens":1e3}}})", false},
      {R"({"message":{"usage":{"input_tokens":007}}})", false},
      {R"({"message":{"usage":{"input_tokens":12x}}})", false},
      {R"({"uuid":5})", false},
      {R"({"isMeta":"yes"})", false},
      {R"({"message":[1]})", false},
      {R"({"message":{"model":3}})", false},
      {R"({"message":{"usage":[]}})", false},
      {"null", false},
      {"[1]", false},
      // Not JSON: cut short, bad escapes, raw control bytes, stray bytes.
      {R"({"type":"user","message":{"content":"cut)", false},
      {R"({"type":"user","message":{"content":"bad \x escape"}})", false},
      {R"({"type":"user","message":{"content":"bad \u12g4"}})", false},
      {"{\"type\":\"us\ter\"}", false},
      {"{\"type\":\"user\"} x", false},
      {"{\"type\":\"user\",}", false},
      {"{\"n\":01}", false},
      {"{\"n\":-}", false},
      {"{\"n\":1.}", false},
      {"{\"n\":tru}", false},
      {"{\"a\":[1,]}", false},
      {"{\"a\" 1}", false},
      // Nesting: 64 levels inside a member are scanned, deeper is walked.
      {R"({"type":"user","x":)" + std::string(64, '[') + std::string(64, ']') + "}", true},
      {R"({"type":"user","x":)" + std::string(65, '[') + std::string(65, ']') + "}", false},
  };
  for (const SummaryTexts texts : {SummaryTexts{}, SummaryTexts{false, true}, SummaryTexts{false, false}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line.substr(0, 160));
      Message scanned;
      const bool took = ScanSummaryLine(c.line, texts, &scanned);
      EXPECT_EQ(took, c.scanned);
      Message walked;
      Error walk_err = WalkSummaryLine(c.line, texts, &walked);
      if (took) {
        ASSERT_FALSE(walk_err) << walk_err.Message();
        ExpectSameMessage(scanned, walked);
      }
      // The reader's own entry gives the walk's answer either way.
      Message parsed;
      Error err = ParseSummaryLine(c.line, texts, &parsed);
      EXPECT_EQ(!err, !walk_err);
      if (err && walk_err) {
        EXPECT_EQ(err.Message(), walk_err.Message());
      } else if (!err) {
        ExpectSameMessage(parsed, walked);
      }
    }
  }
}

// The scan against the walk where the scan's work is split by 64-byte
// blocks: an escape, a run of backslashes, a raw control byte or a stray
// byte on each side of a block's edge, every cut of a line, carriage
// returns and nesting across blocks. Whatever the scan takes, the walk
// must read alike; what it must take is said.
// A line read where it lies among the reader's bytes, its end found by
// the scan, reads as the line found first and parsed does: whatever its
// ending, and whatever follows it. A line feed inside the object ends the
// line there, so that line is never taken whole; nor is one whose end the
// bytes do not reach before the input is known to end.
TEST(SummaryScan, ALineReadAheadReadsAsTheLineFoundFirst) {
  const std::string a = R"({"type":"assistant","timestamp":"t1","requestId":"r","message":{"id":"m","content":[{"type":"text","text":"x"}],"usage":{"input_tokens":3}}})";
  const std::string u = R"({"type":"user","message":{"role":"user","content":"<command-name>/go</command-name>"}})";
  struct Case {
    std::string ahead;
    bool at_end;
    size_t want;  // the length taken; 0: not taken
  };
  const std::vector<Case> cases = {
      {a + "\n" + u + "\n", false, a.size() + 1},
      {a + "\r\n" + u, false, a.size() + 2},
      {a + "\r\r\n", false, a.size() + 3},
      {a + " \t\r\n", false, a.size() + 4},
      {u + "\n", true, u.size() + 1},
      {u, true, u.size()},
      {u + "\r", true, u.size() + 1},
      {u, false, 0},                       // its end not read yet
      {u.substr(0, 40), false, 0},         // cut inside a string
      {u + " x\n", false, 0},              // more on the line
      {u + ",\n", false, 0},
      {"{\"type\":\n\"user\"}\n", false, 0},  // the line ends at the line feed
      {"{\"type\":\"us\ner\"}\n", false, 0},
      {"{\"type\":\"user\"}\n\n", false, 16},
      {"{}\n", true, 3},
  };
  for (const SummaryTexts texts : {SummaryTexts{}, SummaryTexts{false, true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ahead.substr(0, 60));
      Message ahead;
      size_t used = 0;
      const bool took = ParseSummaryLineAhead(c.ahead, c.at_end, texts, &ahead, &used);
      EXPECT_EQ(took ? used : 0, c.want);
      if (!took) continue;
      Message parsed;
      ASSERT_FALSE(ParseSummaryLine(TrimNewline(c.ahead.substr(0, used)), texts, &parsed));
      ExpectSameMessage(ahead, parsed);
    }
  }
}

// Many lines read one after another where they lie among a reader's
// bytes, the structural pass's bits kept from line to line as a listing
// keeps them, against each line found first and parsed by itself. The
// lines hold escapes, runs of backslashes, \u escapes, strings holding
// braces and quotes; among them are lines the scan declines (a cut \u
// escape, a backslash or an unclosed string at the line's end, stray bytes
// after the object), after which the next line must read as if nothing
// came before it. Each mix is shifted byte by byte so that every line
// boundary falls on every offset of a 64-byte block.
TEST(SummaryScan, BitsKeptFromLineToLineReadAsEachLineAlone) {
  const std::vector<std::string> lines = {
      R"({"type":"assistant","timestamp":"t1","requestId":"r1","message":{"id":"m1","content":[{"type":"text","text":"a \"b\" {c} [d] \\ e"}],"usage":{"input_tokens":3,"output_tokens":4}}})",
      R"({"type":"user","message":{"role":"user","content":"<command-name>/go</command-name> \u00e9\ud83d\ude00"}})",
      R"({"type":"user","message":{"role":"user","content":"\\\\\\\\\\\\\\\\"}})",
      R"({"type":"user","message":{"role":"user","content":"cut \u12)",
      R"({"type":"user","message":{"role":"user","content":"cut right after \u)",
      R"({"type":"user","message":{"role":"user","content":"after a cut escape"}})",
      R"({"type":"user","message":{"role":"user","content":"ends in a backslash \)",
      R"({"type":"user","message":{"role":"user","content":"\u0041\u00e9"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"}\"]\""},{"type":"tool_use","name":"Skill","input":{"skill":"k\\\"x"}}]}})",
      R"({"type":"user","message":{"content":"x"}} {"more":1})",
      R"({"type":"user","message":{"content":"un)",
      R"({"type":"system","content":"\/\b\f\n\r\t"})",
      R"({"type":"user","message":{"content":"bad \q"}})",
      R"({"type":"user","message":{"role":"user","content":"after a bad escape"}})",
      "",
      "  {\"type\":\"user\",\"message\":{\"content\":\"spaced start\"}}\r",
      R"({"type":"assistant","requestId":"r2","message":{"id":"m2","usage":{"input_tokens":12}}})",
  };
  // Each line's answer by itself: taken or not, and what it reads.
  struct Alone {
    bool ok;
    Message m;
  };
  const SummaryTexts texts;
  std::vector<Alone> alone;
  for (const std::string& line : lines) {
    Alone a;
    a.ok = !line.empty() && !ParseSummaryLine(TrimNewline(line), texts, &a.m);
    alone.push_back(std::move(a));
  }
  for (const bool last_ended : {true, false}) {
    for (size_t shift = 0; shift < 64; ++shift) {
      SCOPED_TRACE(shift);
      std::string bytes = "{\"type\":\"user\",\"pad\":\"" + std::string(shift, 'p') + "\"}\n";
      const size_t first = bytes.size();
      for (const std::string& line : lines) bytes += line + "\n";
      if (!last_ended) bytes.pop_back();
      // The listing's loop: a line read ahead with the bits kept, any other
      // found by its line feed and parsed, the bits then let go.
      AheadBits kept;
      size_t at = first, index = 0, taken = 0;
      while (at < bytes.size() && index < lines.size()) {
        SCOPED_TRACE(lines[index].substr(0, 80));
        const std::string_view ahead = std::string_view(bytes).substr(at);
        // The same bytes read ahead by a pass of their own.
        Message fresh;
        size_t fresh_used = 0;
        const bool fresh_took = ParseSummaryLineAhead(ahead, true, texts, &fresh, &fresh_used);
        Message m;
        size_t used = 0;
        const bool took = ParseSummaryLineAhead(ahead, true, texts, &m, &used, &kept);
        ASSERT_EQ(took, fresh_took);
        if (took) {
          ASSERT_EQ(used, fresh_used);
          ASSERT_EQ(used, lines[index].size() + (index + 1 < lines.size() || last_ended ? 1 : 0));
          EXPECT_TRUE(alone[index].ok);
          if (alone[index].ok) ExpectSameMessage(m, alone[index].m);
          ExpectSameMessage(m, fresh);
          ++taken;
        } else {
          kept.Reset();
          size_t nl = ahead.find('\n');
          used = nl == std::string_view::npos ? ahead.size() : nl + 1;
          ASSERT_EQ(used, lines[index].size() + (nl == std::string_view::npos ? 0 : 1));
        }
        at += used;
        ++index;
      }
      EXPECT_EQ(index, lines.size());
      // Every line the scan reads by itself is taken ahead too, whatever
      // was declined before it.
      size_t scannable = 0;
      for (const std::string& line : lines) {
        Message m;
        scannable += !line.empty() && ScanSummaryLine(TrimNewline(line), texts, &m) ? 1 : 0;
      }
      EXPECT_EQ(taken, scannable);
    }
  }
}

TEST(SummaryScan, AgreesWithTheWalkAcrossBlockEdges) {
  struct Piece {
    std::string text;  // the bytes inside a text string
    bool scanned;      // the line is valid and of the scan's shape
  };
  const std::vector<Piece> pieces = {
      {"plain", true},
      {R"(a\"b)", true},
      {R"(\\)", true},
      {R"(\\\")", true},
      {R"(\\\\\\\\\\\\\")", true},
      {R"(x\\\\\\\\\\\\\\\\y)", true},
      {R"(\u00e9\ud83d\ude00)", true},
      {R"(\n\r\t\/\b\f)", true},
      {"\xff\xfe\xc3", true},
      {"\x7f", true},
      {R"(\q)", false},
      {R"(\u00g9)", false},
      {"\t", false},
      {std::string(1, '\0'), false},
      {"\x1f", false},
  };
  auto check = [](const std::string& line, const SummaryTexts& texts) -> bool {
    SCOPED_TRACE(line.substr(0, 200));
    Message scanned, walked;
    const bool took = ScanSummaryLine(line, texts, &scanned);
    Error walk_err = WalkSummaryLine(line, texts, &walked);
    if (took) {
      EXPECT_FALSE(walk_err) << walk_err.Message();
      ExpectSameMessage(scanned, walked);
    }
    return took;
  };
  for (const SummaryTexts texts : {SummaryTexts{}, SummaryTexts{false, false}}) {
    for (const Piece& piece : pieces) {
      // The piece starts anywhere from a few bytes before a block's edge to
      // a few after it, in the first block edge and a later one.
      for (size_t pad = 0; pad < 140; ++pad) {
        if (pad > 20 && pad < 50) continue;
        const std::string line = R"({"type":"user","p":")" + std::string(pad, 'p') +
                                 R"(","message":{"role":"user","content":[{"type":"text","text":")" +
                                 piece.text + R"("}]}})";
        SCOPED_TRACE(pad);
        EXPECT_EQ(check(line, texts), piece.scanned);
      }
    }
  }
  // Every cut of a line with escapes across two blocks: none is JSON.
  const std::string whole =
      R"({"type":"assistant","requestId":"r","message":{"id":"m","content":[{"type":"text","text":"a\"b\\)" +
      std::string(40, 'z') + R"(\u00e9\\\"c"}],"usage":{"input_tokens":12,"output_tokens":3}}})";
  ASSERT_TRUE(check(whole, SummaryTexts{}));
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(check(whole.substr(0, n), SummaryTexts{}));
  // Carriage returns and spaces between tokens, a token ending each block.
  for (size_t pad = 55; pad < 70; ++pad) {
    const std::string line = "{\"type\":\"user\",\"p\":\"" + std::string(pad, 'p') +
                             "\"\r\n,\r\n\"message\" :\r{\"content\":\"x\"}}\r\n";
    EXPECT_TRUE(check(line, SummaryTexts{}));
  }
  // Nesting that crosses blocks, within the scan's depth and past it.
  for (int depth : {30, 64, 65}) {
    std::string nest;
    for (int i = 0; i < depth; ++i) nest += R"({"k":)";
    nest += R"("\\")";
    for (int i = 0; i < depth; ++i) nest += "}";
    EXPECT_EQ(check(R"({"type":"user","x":)" + nest + "}", SummaryTexts{}), depth <= 64);
  }
}

TEST(Displayable, BlocksByType) {
  struct Case {
    std::string block;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"text","text":"  \n"})", false},
           {R"({"type":"text","text":"hi"})", true},
           {R"({"type":"thinking","thinking":"t"})", true},
           {R"({"type":"tool_use"})", false},
           {R"({"type":"tool_use","input":null})", false},
           {R"({"type":"tool_use","input":{}})", true},
           {R"({"type":"tool_result","is_error":true})", true},
           {R"({"type":"tool_result"})", false},
           {R"({"type":"image"})", false},
       }) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(IsDisplayableMessage(parse(R"({"content":[)" + c.block + "]}")), c.want);
  }
}

TEST(Workspace, ClaudeAndCodexLines) {
  Workspace claude = ExtractWorkspaceContext(R"({"cwd":" /w/app ","gitBranch":"main"})");
  EXPECT_EQ(claude.Cwd, "/w/app");
  EXPECT_EQ(claude.GitBranch, "main");
  Workspace codex = ExtractWorkspaceContext(R"({"type":"session_meta","cwd":"/no","payload":{"cwd":"/w/c"}})");
  EXPECT_EQ(codex.Cwd, "/w/c");
  EXPECT_EQ(codex.GitBranch, "");
  EXPECT_EQ(ExtractWorkspaceContext(R"({"cwd":3})").Cwd, "");
}

TEST(LineReader, KeepsLinesUpToTheLimitAndDropsLongerOnes) {
  testing::TempDir dir;
  const std::string path = dir.Join("t.jsonl");
  std::string at(kMaxReadLineBytes - 2, 'a');
  std::string over(kMaxReadLineBytes - 1, 'b');
  testing::WriteFile(path, at + "\r\n" + over + "\r\n" + "next\n" + "last");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  auto l1 = r.Next();
  ASSERT_TRUE(l1.ok());
  EXPECT_EQ(l1->text.size(), kMaxReadLineBytes);
  EXPECT_FALSE(l1->too_long);
  auto l2 = r.Next();
  EXPECT_TRUE(l2->too_long);
  EXPECT_TRUE(l2->text.empty());
  EXPECT_EQ(r.Next()->text, "next\n");
  auto last = r.Next();
  EXPECT_EQ(last->text, "last");
  EXPECT_TRUE(last->eof);
  ::close(fd);
}

// The block reader hands back every line of a file once, whatever its size
// against the block (a file smaller than one is read into a buffer of its
// size), drops a line past the limit, and reads what is appended after it
// was opened.
TEST(BlockLineReader, EveryLineOnceWhateverTheFileSize) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    size_t block;
  };
  const std::string over(kMaxReadLineBytes + 5, 'o');
  const std::vector<Case> cases = {
      {"empty", "", size_t{1} << 20},
      {"one line without LF", "{\"a\":1}", size_t{1} << 20},
      {"small file", "a\nbb\n\nccc\n", size_t{1} << 20},
      {"lines longer than a tiny block", std::string(300, 'x') + "\n" + std::string(70000, 'y') + "\nz",
       16},
      {"a line longer than a small file's buffer", "s\n" + std::string(200000, 'l') + "\nend\n",
       size_t{1} << 20},
      {"a line past the limit", "before\n" + over + "\nafter\n", size_t{1} << 20},
      // Read into the buffer the longer files before it left behind: none
      // of their bytes may show.
      {"a short file after longer ones", "q\nr", size_t{1} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("f.jsonl");
    testing::WriteFile(path, c.content);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BlockLineReader r(fd, c.block);
    std::string joined;
    int dropped = 0;
    while (true) {
      auto line = r.Next();
      ASSERT_TRUE(line.ok());
      if (line->too_long) ++dropped;
      joined += line->text;
      if (line->eof) break;
    }
    ::close(fd);
    const bool past = c.content.find(over) != std::string::npos;
    EXPECT_EQ(dropped, past ? 1 : 0);
    std::string want = c.content;
    if (past) want.replace(want.find(over), over.size() + 1, "");
    EXPECT_EQ(joined, want);
  }

  // Appended after the reader sized its buffer for the file as it was.
  const std::string path = dir.Join("growing.jsonl");
  testing::WriteFile(path, "first\n");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  BlockLineReader r(fd);
  const std::string more = std::string(100000, 'm') + "\nlast\n";
  int w = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(w);
  std::string joined;
  while (true) {
    auto line = r.Next();
    ASSERT_TRUE(line.ok());
    joined += line->text;
    if (line->eof) break;
  }
  ::close(fd);
  EXPECT_EQ(joined, "first\n" + more);
}

// A file of many blocks read on a thread of its own (no spare buffer, so
// the buffer is the block): lines of every length around half a block and
// a whole one, the unfinished line carried over each read, come back
// whole and in order.
TEST(BlockLineReader, LinesAcrossManySmallBlocksOnAFreshThread) {
  testing::TempDir dir;
  std::string content;
  for (int n = 0; n < 200; ++n) content += std::string(static_cast<size_t>(n % 150), 'a' + n % 26) + "\n";
  content += "tail";
  const std::string path = dir.Join("f.jsonl");
  testing::WriteFile(path, content);
  for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
    SCOPED_TRACE(block);
    std::string joined;
    int lines = 0;
    std::thread reader([&] {
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) return;
      BlockLineReader r(fd, block);
      while (true) {
        auto line = r.Next();
        if (!line.ok()) break;
        joined += line->text;
        ++lines;
        if (line->eof) break;
      }
      ::close(fd);
    });
    reader.join();
    EXPECT_EQ(joined, content);
    EXPECT_EQ(lines, 201);
  }
}

// Two readers open at once on one thread (a transcript and its subagent
// file) each read their own file, whichever of them took the thread's
// spare buffer.
TEST(BlockLineReader, ReadersOpenAtOnceKeepTheirOwnLines) {
  testing::TempDir dir;
  auto readAll = [](BlockLineReader& r) {
    std::string joined;
    while (true) {
      auto line = r.Next();
      EXPECT_TRUE(line.ok());
      if (!line.ok()) break;
      joined += line->text;
      if (line->eof) break;
    }
    return joined;
  };
  const std::string outer = "outer 1\n" + std::string(90000, 'o') + "\nouter 3\n";
  const std::string inner = "inner 1\ninner 2";
  testing::WriteFile(dir.Join("outer.jsonl"), outer);
  testing::WriteFile(dir.Join("inner.jsonl"), inner);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int a = ::open(dir.Join("outer.jsonl").c_str(), O_RDONLY);
    int b = ::open(dir.Join("inner.jsonl").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    BlockLineReader ra(a);
    auto first = ra.Next();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->text, "outer 1\n");
    {
      BlockLineReader rb(b);
      EXPECT_EQ(readAll(rb), inner);
    }
    EXPECT_EQ(readAll(ra), outer.substr(8));
    ::close(a);
    ::close(b);
  }
}

Message tokenCount(int64_t total, int64_t turn, std::string ts = "") {
  Message m;
  m.Type = "token_count";
  m.Timestamp = std::move(ts);
  m.Usage.InputTokens = total;
  m.TurnUsage.InputTokens = turn;
  return m;
}

TEST(CodexTotals, FoldsRepeatsAndRestarts) {
  struct Step {
    int64_t total, turn, want;
  };
  CodexTotals t;
  for (const Step& s : std::vector<Step>{{100, 100, 100},
                                         {100, 0, 100},
                                         {250, 150, 250},
                                         {40, 40, 290},
                                         {90, 50, 340},
                                         {70, 10, 340},
                                         {60, 0, 400}}) {
    Message m = tokenCount(s.total, s.turn);
    t.Apply(m);
    EXPECT_EQ(m.Usage.TotalTokens(), s.want) << s.total << "/" << s.turn;
  }
}

TEST(CodexTotals, AForkCountsOnlyWhatItAdded) {
  CodexTotals t;
  Message meta;
  meta.Type = "session_meta";
  meta.Timestamp = "2026-01-02T10:00:00Z";
  meta.ForkedFromID = "parent";
  t.Apply(meta);
  // The parent's history, copied with its own times, then the fork's turns.
  Message copied1 = tokenCount(1000, 1000, "2026-01-01T09:00:00Z");
  Message copied2 = tokenCount(2800, 1800, "2026-01-01T09:05:00Z");
  Message own = tokenCount(3350, 550, "2026-01-02T10:01:00Z");
  t.Apply(copied1);
  t.Apply(copied2);
  t.Apply(own);
  EXPECT_EQ(copied2.Usage.TotalTokens(), 0);
  EXPECT_EQ(own.Usage.TotalTokens(), 550);
}

TEST(CodexTotals, CountersNearTheBoundDoNotWrap) {
  CodexTotals t;
  Message first = tokenCount(INT64_MAX - 10, INT64_MAX - 10);
  t.Apply(first);
  // A new run (its turn is all it holds) adds onto the finished one.
  Message restart = tokenCount(100, 100);
  t.Apply(restart);
  EXPECT_EQ(restart.Usage.InputTokens, INT64_MAX);
  EXPECT_EQ(restart.Usage.TotalTokens(), INT64_MAX);
}

TEST(Usage, SumsStopAtTheBoundsInsteadOfWrapping) {
  constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  struct Case {
    int64_t a, b, want;
  };
  for (const Case& c : std::vector<Case>{{1, 2, 3},
                                         {-5, 3, -2},
                                         {kMax, 1, kMax},
                                         {kMax, kMax, kMax},
                                         {kMin, -1, kMin},
                                         {kMax, kMin, -1}}) {
    EXPECT_EQ(AddTokens(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  EXPECT_EQ((Usage{kMax, kMax, kMax, kMax, kMax}.TotalTokens()), kMax);
  EXPECT_EQ((Usage{1, 2, 3, 4, 5}.TotalTokens()), 15);
  Usage u{kMax - 1, 1, 0, 7, 0};
  u += Usage{5, kMax, 0, 1, 0};
  EXPECT_EQ(u, (Usage{kMax, kMax, 0, 8, 0}));
  EXPECT_EQ(SubtractClamped(Usage{kMax}, Usage{-1}).InputTokens, kMax);
  EXPECT_EQ(SubtractClamped(Usage{5}, Usage{3}).InputTokens, 2);
  EXPECT_EQ(SubtractClamped(Usage{3}, Usage{5}).InputTokens, 0);
}

TEST(ResponseOnce, RepeatsOfOneResponseLoseTheirUsage) {
  auto line = [](const char* id, const char* req) {
    Message m;
    m.MessageID = id;
    m.RequestID = req;
    m.Usage.OutputTokens = 10;
    return m;
  };
  ResponseOnce once;
  Message a = line("m1", "r1"), b = line("m1", "r1"), c = line("m1", "r2"), d = line("", "");
  Message e = line("", "");
  EXPECT_FALSE(once.Fold(a));
  EXPECT_TRUE(once.Fold(b));
  EXPECT_EQ(b.Usage.OutputTokens, 0);
  EXPECT_FALSE(once.Fold(c));
  // Lines without the two ids are never taken for copies.
  EXPECT_FALSE(once.Fold(d));
  EXPECT_FALSE(once.Fold(e));
  EXPECT_EQ(e.Usage.OutputTokens, 10);
}

}  // namespace
}  // namespace zv::sessions
