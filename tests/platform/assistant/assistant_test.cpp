/*
 * Exercises the assistant from stored settings to the text shown to a user, comparing mostly exact
 * strings. Settings and provider names are checked first, then the HTTP request built for a
 * ChatRequest, then whole and streamed replies, and last the error texts and the system prompt.
 * Tests that need a reply start a RegistryStandin, pass its URL as BaseURL, and afterwards may
 * read back the requests it recorded. Each test builds its own server or home directory, so they
 * share no state and can run in any order.
 */
#include "platform/assistant/assistant.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json/json.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::assistant {
namespace {

using testing::RegistryStandin;
using testing::StandinRequest;
using testing::StandinResponse;

// Builds a request that passes validation for a known provider, so a test can break one field at a
// time. Model stays unset, which is why the expected bodies below carry the provider's default
// model. An empty base selects the provider's public endpoint.
ChatRequest Request(const std::string& provider, const std::string& base) {
  ChatRequest r;
  r.Provider = provider;
  r.APIKey = "sk-test-key";
  r.SystemPrompt = "be brief";
  r.Messages = {{"user", "hi"}};
  r.BaseURL = base;
  return r;
}

StandinResponse Reply(int status, std::string body, std::string type = "application/json") {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// Loading and saving treat gaps differently: a missing file yields defaults, an empty model is
// filled in from the provider, but a provider that is absent or spelled differently is an error.
TEST(AssistantSettings, DefaultsDefaultModelsAndStrictProviders) {
  testing::ScopedHome scoped;
  const std::string home = scoped.zolvane_home();
  Result<Settings> none = LoadSettings(home);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->Provider, "anthropic");
  EXPECT_EQ(none->Model, "claude-sonnet-5");
  struct stat st;
  // A failing stat is the wanted result here: LoadSettings returned defaults without creating the
  // settings directory.
  EXPECT_NE(::stat(Dir(home).c_str(), &st), 0) << "loading must not write";

  // SaveSettings returns an error that tests false on success. The empty model is resolved before
  // writing, so the file holds "openrouter/auto" and not an empty string.
  ASSERT_FALSE(SaveSettings(home, "openrouter", ""));
  EXPECT_EQ(testing::ReadFile(Dir(home) + "/settings.json"),
            "{\n  \"provider\": \"openrouter\",\n  \"model\": \"openrouter/auto\"\n}");
  ASSERT_EQ(::stat((Dir(home) + "/settings.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving compares the provider exactly, unlike ParseProvider, which folds case. Callers with
  // user input have to parse it first.
  EXPECT_EQ(SaveSettings(home, "OpenAI", "x").Message(), "assistant: unknown provider: \"OpenAI\"");

  struct Case {
    std::string doc, provider, model, error;
  };
  // The second document shows that unknown keys are ignored. The last one lacks a provider, which
  // reads as an empty name and is refused; the anthropic default applies only when there is no
  // file at all.
  for (const Case& c : std::vector<Case>{
           {R"({"provider":"openai","model":""})", "openai", "gpt-5.1", ""},
           {R"({"provider":"anthropic","model":"m","extra":1})", "anthropic", "m", ""},
           {R"({"provider":"OpenAI","model":"m"})", "", "", "assistant: settings.json names an unsupported provider \"OpenAI\""},
           {R"({"model":"m"})", "", "", "assistant: settings.json names an unsupported provider \"\""},
       }) {
    testing::WriteFile(Dir(home) + "/settings.json", c.doc);
    Result<Settings> got = LoadSettings(home);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.doc;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Provider, c.provider);
    EXPECT_EQ(got->Model, c.model);
  }
  testing::WriteFile(Dir(home) + "/settings.json", "{nope");
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // detail after the prefix is left unchecked.
  EXPECT_EQ(LoadSettings(home).error().Message().rfind("assistant: parse settings: ", 0), 0u);
}

// ParseProvider trims surrounding whitespace and lower-cases before comparing, yet its error
// quotes the untouched input, spaces and capitals included.
TEST(AssistantProvider, ParsingFoldsButQuotesTheInputAsGiven) {
  EXPECT_EQ(*ParseProvider("  OpenRouter \n"), "openrouter");
  Result<Provider> bad = ParseProvider(" Gemini ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "assistant: unknown provider: \" Gemini \"");
  // The error matches the sentinel even though its text carries the input, so callers can test the
  // kind without parsing the message.
  EXPECT_TRUE(Is(bad.error(), ErrUnknownProvider()));
  EXPECT_EQ(SecretRef("openai"), "assistant-openai-api-key");
  // An unknown provider gives an empty model, not an error, so callers must check the provider
  // separately.
  EXPECT_EQ(DefaultModel("gemini"), "");
}

TEST(AssistantWire, RequestShapesPerProviderAndEndpoint) {
  struct Case {
    std::string provider, base, prompt, url, body;
  };
  // Bodies are compared as whole strings, so key order counts. Anthropic takes the prompt as a
  // top-level "system" key, the other two as a leading system message; an empty prompt leaves
  // either out entirely. OpenAI's limit is named max_completion_tokens on the public endpoint but
  // max_tokens once a base URL is given, while openrouter uses max_tokens on its public endpoint
  // too. A custom base replaces everything before "/v1".
  for (const Case& c : std::vector<Case>{
           {"anthropic", "", "sys", "https://api.anthropic.com/v1/messages",
            R"({"model":"claude-sonnet-5","system":"sys","messages":[{"role":"user","content":"hi"}],"max_tokens":2048,"stream":true})"},
           {"anthropic", "http://127.0.0.1:9", "", "http://127.0.0.1:9/v1/messages",
            R"({"model":"claude-sonnet-5","messages":[{"role":"user","content":"hi"}],"max_tokens":2048,"stream":true})"},
           {"openai", "", "sys", "https://api.openai.com/v1/chat/completions",
            R"({"model":"gpt-5.1","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"max_completion_tokens":2048})"},
           {"openai", "http://127.0.0.1:9", "", "http://127.0.0.1:9/v1/chat/completions",
            R"({"model":"gpt-5.1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":2048})"},
           {"openrouter", "", "sys", "https://openrouter.ai/api/v1/chat/completions",
            R"({"model":"openrouter/auto","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":true,"max_tokens":2048})"},
       }) {
    ChatRequest r = Request(c.provider, c.base);
    r.SystemPrompt = c.prompt;
    Result<WireRequest> w = BuildWireRequest(r, true);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->URL, c.url);
    EXPECT_EQ(w->Body, c.body) << c.provider << " " << c.base;
  }
  // Without streaming the key is omitted altogether, not sent as false.
  Result<WireRequest> whole = BuildWireRequest(Request("openai", ""), false);
  EXPECT_EQ(whole->Body.find("\"stream\""), std::string::npos);
}

TEST(AssistantChat, SendsEachProvidersHeadersAndReadsWholeReplies) {
  // The path tells the two API shapes apart. The anthropic reply puts a tool_use block with its
  // own text between two text blocks: joining only those of type "text" gives "Hel" + "lo", while
  // taking the "x" would give "Helxlo".
  RegistryStandin standin([](const StandinRequest& r) {
    if (r.path == "/v1/messages") {
      return Reply(200, R"({"content":[{"type":"text","text":"Hel"},{"type":"tool_use","text":"x"},{"type":"text","text":"lo"}]})");
    }
    return Reply(200, R"({"choices":[{"message":{"content":"Hi there"}}]})");
  });
  Result<std::string> a = Chat(ctx::Context::Background(), Request("anthropic", standin.url()));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(*a, "Hello");
  Result<std::string> o = Chat(ctx::Context::Background(), Request("openrouter", standin.url()));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(*o, "Hi there");
  std::vector<StandinRequest> seen = standin.requests();
  // Must hold before the indexing below. Requests are recorded in order of arrival, so index 0 is
  // the anthropic call and index 1 the openrouter one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("x-api-key"), "sk-test-key");
  EXPECT_EQ(seen[0].Header("anthropic-version"), "2023-06-01");
  // Header returns an empty string here for a header that was not sent. The key must travel in one
  // header only: x-api-key for anthropic, a bearer token for openrouter.
  EXPECT_EQ(seen[0].Header("authorization"), "");
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(seen[1].Header("x-api-key"), "");
  EXPECT_EQ(seen[1].Header("x-title"), "Zolvane Desktop Assistant");
  EXPECT_NE(seen[1].Header("http-referer"), "");
  EXPECT_NE(seen[1].body.find("\"max_tokens\":2048"), std::string::npos);
}

// The expected texts are validation messages, not connection failures, which shows that these
// checks come before any attempt to reach the base URL.
TEST(AssistantChat, RefusalsBeforeAnythingIsSent) {
  ChatRequest r = Request("openai", "http://127.0.0.1:9");
  r.APIKey.clear();
  EXPECT_EQ(Chat(ctx::Context::Background(), r).error().Message(), "assistant: no API key configured for this provider");
  // The request is rebuilt so that the key cleared above is present again and the empty message
  // list is the sole reason for refusal.
  r = Request("openai", "http://127.0.0.1:9");
  r.Messages.clear();
  EXPECT_EQ(Chat(ctx::Context::Background(), r).error().Message(), "assistant: message is empty");
  r = Request("gemini", "http://127.0.0.1:9");
  EXPECT_EQ(Chat(ctx::Context::Background(), r).error().Message(), "assistant: unknown provider: \"gemini\"");
  // ChatStream returns the text and the error as a pair, so the error is in second. A null
  // callback is refused even though the rest of the request passes validation.
  EXPECT_EQ(ChatStream(ctx::Context::Background(), Request("openai", "x"), nullptr).second.Message(),
            "assistant: ChatStream requires a non-nil StreamFunc");
}

// One scripted event stream and its outcome. text is expected even when error is set, because what
// arrived before a failure is still returned; an empty error means the reply finished properly.
struct StreamCase {
  std::string provider, body, text, error;
};

TEST(AssistantStream, ServerSentEventsEndWithTheirSignalOrAnInStreamError) {
  // Both prefixes stop inside an open JSON string. A case appends the text and then the closing
  // characters, "}} for anthropic and "}}]} for the chat completions shape.
  const std::string a_delta = "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"";
  const std::string o_delta = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  // Anthropic's message_stop marks completion but does not end reading: the "!" after it, on a
  // last line without a newline, still counts. For openai, [DONE] ends reading, so "late" is
  // dropped. In the third case neither signal counts, since [DONE] means nothing to anthropic and
  // "data:" without a following space is not taken as data. An error event stops at once,
  // discarding "B" and any later completion signal, and a missing or empty error message falls
  // back to a generic text.
  for (const StreamCase& c : std::vector<StreamCase>{
           {"anthropic", "event: message_start\r\n" + a_delta + "Hel\"}}\r\n\r\n" + a_delta + "lo\"}}\n" +
                             "data: {\"type\":\"message_stop\"}\n" + a_delta + "!\"}}",
            "Hello!", ""},
           {"anthropic", a_delta + "Hal\"}}\n" + a_delta + "f\"}}\n", "Half",
            "the stream ended before the reply finished (no completion signal received)"},
           {"anthropic", a_delta + "A\"}}\ndata: [DONE]\ndata:{\"type\":\"message_stop\"}\n", "A",
            "the stream ended before the reply finished (no completion signal received)"},
           {"anthropic", a_delta + "A\"}}\ndata: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\"}}\n" +
                             a_delta + "B\"}}\ndata: {\"type\":\"message_stop\"}\n",
            "A", "overloaded"},
           {"anthropic", "data: {\"type\":\"error\"}\n", "", "the provider reported a stream error"},
           {"openai", ": keep-alive\n" + o_delta + "Hi\"}}]}\n" + "data: {\"choices\":[]}\n" + o_delta + " you\"}}]}\n" +
                          "data: [DONE]\n" + o_delta + "late\"}}]}\n",
            "Hi you", ""},
           {"openai", o_delta + "Hi\"}}]}\n", "Hi",
            "the stream ended before the reply finished (no [DONE] signal received)"},
           {"openrouter", o_delta + "Hi\"}}]}\ndata: {\"error\":{\"message\":\"\"}}\ndata: [DONE]\n", "Hi",
            "the provider reported a stream error"},
       }) {
    // A fresh server per case keeps the request count below at one. The handler captures c by
    // reference, which holds because the server is destroyed before the loop moves on.
    RegistryStandin standin([&](const StandinRequest&) { return Reply(200, c.body, "text/event-stream"); });
    std::vector<std::string> pieces;
    // Each piece is copied into an owned string, so the checks do not depend on the view outliving
    // the callback.
    auto [text, err] = ChatStream(ctx::Context::Background(), Request(c.provider, standin.url()),
                                  [&](std::string_view p) { pieces.emplace_back(p); });
    EXPECT_EQ(text, c.text) << c.body;
    std::string joined;
    // The callback must see exactly the returned text, in order and without empty pieces, in
    // failed streams as well as finished ones.
    for (const std::string& p : pieces) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const ProviderError* pe = AsProviderError(err);
    ASSERT_NE(pe, nullptr) << err.Message();
    EXPECT_TRUE(pe->InStream);
    // The server answered 200, yet the error carries 0: a failure inside a stream is told apart by
    // InStream, not by an HTTP status.
    EXPECT_EQ(pe->StatusCode, 0);
    EXPECT_EQ(pe->Message, c.error);
    EXPECT_EQ(pe->Friendly(), "The provider reported an error: " + c.error);
    // A broken stream is not retried, since a second attempt would repeat text already handed to
    // the callback.
    ASSERT_EQ(standin.requests().size(), 1u);
    EXPECT_NE(standin.requests()[0].body.find("\"stream\":true"), std::string::npos);
  }
}

TEST(AssistantStream, ALineOverOneMebibyteIsAReadingFailure) {
  // The run of x alone is 1,048,586 bytes, 10 over the 1,048,576 limit, so the line is too long
  // before its JSON framing is counted.
  const std::string huge = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string((1 << 20) + 10, 'x') + "\"}}]}\n";
  RegistryStandin standin([&](const StandinRequest&) { return Reply(200, "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n" + huge, "text/event-stream"); });
  auto [text, err] = ChatStream(ctx::Context::Background(), Request("openai", standin.url()), [](std::string_view) {});
  // The line before the oversized one is kept. The failure is reported as a dropped connection,
  // not as a missing [DONE], because reading itself failed.
  EXPECT_EQ(text, "ok");
  const ProviderError* pe = AsProviderError(err);
  ASSERT_NE(pe, nullptr) << err.Message();
  EXPECT_TRUE(pe->InStream);
  EXPECT_EQ(pe->Message, "the connection dropped before the reply finished");
}

TEST(AssistantErrors, RefusedRequestsAndTheirWindowTexts) {
  struct Case {
    int status;
    std::string body, message, friendly;
  };
  const std::string html = "  <html><body>Bad gateway</body></html>\n";
  // The message comes from error.message when the body has that field, even if it is empty, as in
  // the 400 case. Otherwise the whole body is used with outer whitespace trimmed, as with the HTML
  // page and the 404 JSON. The friendly text hides the message for 401, 403, 429 and the 5xx
  // cases, and appends it for 400 and 404.
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":{"message":"invalid x-api-key"}})", "invalid x-api-key", "The provider rejected the key."},
           {403, R"({"error":{"message":"forbidden"}})", "forbidden", "The provider rejected the key."},
           {429, R"({"error":{"message":"slow down"}})", "slow down",
            "The provider is rate-limiting this key. Wait a moment and try again."},
           {502, html, "<html><body>Bad gateway</body></html>",
            "The provider is having trouble right now. Try again shortly."},
           {500, "boom", "boom", "The provider is having trouble right now. Try again shortly."},
           {400, R"({"error":{"message":""}})", "", "The provider rejected the request: "},
           {404, R"({"detail":"no such model"})", R"({"detail":"no such model"})",
            R"(The provider rejected the request: {"detail":"no such model"})"},
       }) {
    RegistryStandin standin([&](const StandinRequest&) { return Reply(c.status, c.body); });
    Result<std::string> got = Chat(ctx::Context::Background(), Request("openai", standin.url()));
    ASSERT_FALSE(got.ok());
    const ProviderError* pe = AsProviderError(got.error());
    ASSERT_NE(pe, nullptr) << got.error().Message();
    EXPECT_EQ(pe->StatusCode, c.status);
    EXPECT_FALSE(pe->InStream);
    EXPECT_EQ(pe->Message, c.message);
    EXPECT_EQ(pe->Friendly(), c.friendly);
    // The error's own text keeps provider, status and message together, including for statuses
    // whose friendly text leaves the message out.
    EXPECT_EQ(got.error().Message(), "assistant: openai request failed (" + std::to_string(c.status) + "): " + c.message);
  }
  // Nothing listening: status 0.
  RegistryStandin gone([](const StandinRequest&) { return Reply(200, "{}"); });
  // The address is read while the server is still running; stopping it then leaves a well-formed
  // URL that refuses connections.
  const std::string url = gone.url();
  gone.Stop();
  Result<std::string> down = Chat(ctx::Context::Background(), Request("anthropic", url));
  ASSERT_FALSE(down.ok());
  // A failed connection is also a ProviderError, so callers can use Friendly without handling
  // transport errors separately.
  ASSERT_NE(AsProviderError(down.error()), nullptr) << down.error().Message();
  EXPECT_EQ(AsProviderError(down.error())->Friendly(), "Could not reach the provider. Check your network connection.");
}

TEST(AssistantErrors, LongMessagesAreShortenedByCodePoints) {
  // In UTF-8 this is 300 code points but 301 bytes, as the accented letter takes two. It must come
  // back unchanged, which a limit counted in bytes would not allow.
  const std::string three_hundred = std::string(299, 'a') + "\u00e9";
  EXPECT_EQ(TruncateForUI(three_hundred), three_hundred);
  // At 301 code points the text is cut to the first 300 and an ellipsis is added, so the result is
  // one longer than the limit.
  EXPECT_EQ(TruncateForUI(three_hundred + "b"), three_hundred + "\u2026");
  ProviderError pe{"openai", 418, three_hundred + "zz", false};
  // The limit applies to the provider's message alone; the fixed prefix does not use up any of the
  // 300.
  EXPECT_EQ(pe.Friendly(), "The provider rejected the request: " + three_hundred + "\u2026");
}

TEST(AssistantPrompt, FactsInTheirOrderWithTheirFallbacks) {
  Aggregates a;
  a.SessionsThisWeek = 12;
  a.TopSkills = {"kit/a", "kit/b"};
  a.RecentActivityKinds = {"run.completed"};
  a.IndexEnabled = true;
  a.IndexHealth = "ready";
  const std::string head =
      "You are the Zolvane desktop assistant. Answer questions about the operator's local Zolvane usage "
      "using only the aggregate facts below. Do not invent numbers or file paths that are not given here. "
      "If the facts below do not answer the question, say so.\n\nLocal Zolvane usage summary:\n";
  // Lists are joined with a comma and a space, and the facts keep this order.
  EXPECT_EQ(a.BuildSystemPrompt(), head +
                                       "- Sessions in the last 7 days: 12\n"
                                       "- Most-used skills (last 7 days): kit/a, kit/b\n"
                                       "- Recent activity kinds observed: run.completed\n"
                                       "- Local analytics index: enabled (health: ready)\n");
  // Empty values are handled in different ways: zero sessions are stated, missing skills become
  // "none recorded", an empty health becomes "unknown", and the activity line disappears
  // completely.
  EXPECT_EQ(Aggregates{}.BuildSystemPrompt(), head +
                                                  "- Sessions in the last 7 days: 0\n"
                                                  "- Most-used skills (last 7 days): none recorded\n"
                                                  "- Local analytics index: disabled (health: unknown)\n");
}

}  // namespace
}  // namespace zv::assistant
