/*
 * Turns a chat request into one provider-specific HTTP exchange and turns the answer back into
 * plain text or a typed provider error. Chat and ChatStream take the same path: check the request,
 * build the wire form, then send it with a sink that receives the body. Chat gathers the body and
 * decodes it once; ChatStream feeds it through a line splitter into a handler that decodes each
 * event. Sentinel errors returned by a sink end the transfer early, and the sender tells such a
 * stop from a real failure. Settings are loaded and saved apart from the exchanges, so a caller
 * copies provider and model into the request itself.
 */
#include "platform/assistant/assistant.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/httpx/httpx.h"

namespace zv::assistant {

namespace {

constexpr int kMaxTokens = 2048;
// Limits how much of a refusal's body is parsed or quoted in the error.
constexpr size_t kErrorBodyBytes = 4096;
constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kUIChars = 300;
constexpr auto kHeaderWait = std::chrono::seconds(60);
// A peer that goes silent mid-reply; the caller's context is the real bound.
constexpr auto kIdleWait = std::chrono::seconds(120);
constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api";
constexpr std::string_view kProductSite = "https://zolvane.dev";

// A line handler returns this to end the transfer on purpose, after a completion signal or a
// provider error. Send reports it through its stopped flag and ChatStream ignores it from the last
// line, so callers do not see it.
const Error& ErrStopReading() {
  static const Error e = Error::Sentinel("assistant: reading stopped");
  return e;
}
const Error& ErrLineTooLong() {
  static const Error e = Error::Sentinel("assistant: stream line exceeds 1 MiB");
  return e;
}

Error NewProviderError(const Provider& p, int status, std::string message, bool in_stream) {
  ProviderError pe{p, status, std::move(message), in_stream};
  // The text is built before pe is moved into the error, because the move empties the strings it
  // reads.
  std::string text = pe.Text();
  return Error::Typed(std::move(text), std::move(pe));
}

// A failure while the reply was being read, worded by what ended it.
Error MidStreamError(const ctx::Context& ctx, const Provider& p, const Error& cause) {
  std::string msg = "the connection dropped before the reply finished";
  // The caller's context is asked first: a cancelled request also surfaces as a read failure, and
  // would otherwise be blamed on the connection.
  if (Is(ctx.Err(), errors::ErrCanceled())) {
    msg = "the request was cancelled";
  } else if (Is(ctx.Err(), errors::ErrDeadlineExceeded()) || Is(cause, errors::ErrDeadlineExceeded()) ||
             Is(cause, httpx::ErrNoProgress())) {
    msg = "timed out before the reply finished";
  }
  // Status 0 together with in_stream makes Friendly show this message instead of the advice to
  // check the network.
  return NewProviderError(p, 0, std::move(msg), true);
}

std::string MemberText(const json::Value* v, std::string_view key) {
  return v ? v->GetString(key) : std::string();
}

// Splits the body into lines as it arrives; each whole line goes to on_line
// at once. A carriage return before the line feed is dropped.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<Error(std::string_view)> on_line) : onLine_(std::move(on_line)) {}
  Error Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      // Chunks need not match lines. "data: a\r\nda" followed by "ta: b\n" yields "data: a" at
      // once, keeps "da" in buf_, and yields "data: b" when the second chunk arrives.
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl);
      // Tested before appending and against what earlier chunks left, so the buffer cannot grow
      // past the limit however the line is cut up. A line of exactly 1048576 bytes still passes, a
      // carriage return included in the count.
      if (buf_.size() + piece.size() > kMaxLine) return ErrLineTooLong();
      buf_.append(piece);
      if (nl == std::string_view::npos) return {};
      chunk.remove_prefix(nl + 1);
      // An error from the handler drops the rest of the chunk, so no line after a stop signal is
      // handled.
      if (Error err = Flush(); err) return err;
    }
    return {};
  }
  // The last line needs no line feed.
  Error Finish() { return buf_.empty() ? Error() : Flush(); }

 private:
  Error Flush() {
    std::string line;
    // The swap empties buf_ before the handler runs, so a handler that fails leaves no old text to
    // be joined to a later line.
    line.swap(buf_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return onLine_(line);
  }
  std::function<Error(std::string_view)> onLine_;
  std::string buf_;
};

using Exchange = WireRequest;

}  // namespace

Result<WireRequest> BuildWireRequest(const ChatRequest& in, bool stream) {
  Exchange ex;
  ex.Provider = in.Provider;
  // This flag picks the request format here and the reply format in Chat and ChatStream, so the
  // two sides cannot disagree.
  ex.Anthropic = in.Provider == "anthropic";
  const std::string model = in.Model.empty() ? DefaultModel(in.Provider) : in.Model;
  json::Array messages;
  if (ex.Anthropic) {
    for (const Message& m : in.Messages) {
      messages.push_back(json::Value(json::Object{{"role", m.Role}, {"content", m.Content}}));
    }
    json::Object o;
    o.Set("model", model);
    // Anthropic takes the system prompt as a top-level field; the OpenAI format below takes it as
    // the first message.
    if (!in.SystemPrompt.empty()) o.Set("system", in.SystemPrompt);
    o.Set("messages", json::Value(std::move(messages)));
    o.Set("max_tokens", kMaxTokens);
    if (stream) o.Set("stream", true);
    const std::string base = in.BaseURL.empty() ? std::string(kAnthropicBase) : in.BaseURL;
    ex.URL = base + "/v1/messages";
    ex.Headers = {{"Content-Type", "application/json"},
                  {"x-api-key", in.APIKey},
                  {"anthropic-version", "2023-06-01"}};
    ex.Body = json::Compact(json::Value(std::move(o)));
    return ex;
  }
  if (!in.SystemPrompt.empty()) {
    messages.push_back(json::Value(json::Object{{"role", "system"}, {"content", in.SystemPrompt}}));
  }
  for (const Message& m : in.Messages) {
    messages.push_back(json::Value(json::Object{{"role", m.Role}, {"content", m.Content}}));
  }
  std::string base = in.BaseURL;
  // The else branch also catches an unknown provider, which is why Chat and ChatStream call
  // CheckRequest before building.
  if (base.empty()) base = in.Provider == "openrouter" ? std::string(kOpenRouterBase) : std::string(kOpenAIOrigin);
  // OpenAI's own endpoint wants the newer limit; compatible servers the older.
  const bool production = base.rfind(kOpenAIOrigin, 0) == 0;
  json::Object o;
  o.Set("model", model);
  o.Set("messages", json::Value(std::move(messages)));
  if (stream) o.Set("stream", true);
  if (!production) o.Set("max_tokens", kMaxTokens);
  if (production) o.Set("max_completion_tokens", kMaxTokens);
  ex.URL = base + "/v1/chat/completions";
  ex.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + in.APIKey}};
  if (in.Provider == "openrouter") {
    ex.Headers.emplace_back("HTTP-Referer", std::string(kProductSite));
    ex.Headers.emplace_back("X-Title", "Zolvane Desktop Assistant");
  }
  ex.Body = json::Compact(json::Value(std::move(o)));
  return ex;
}

namespace {

// These failures are plain errors without a ProviderError payload, so AsProviderError finds
// nothing in them. The provider name must match exactly, as ParseProvider returns it.
Error CheckRequest(const ChatRequest& req) {
  if (!Valid(req.Provider)) return Errorf("{}: {}", ErrUnknownProvider(), json::Quote(req.Provider, false));
  if (req.APIKey.empty()) return Error::New("assistant: no API key configured for this provider");
  if (req.Messages.empty()) return Error::New("assistant: message is empty");
  return {};
}

// Sends the exchange; every 2xx body chunk goes to sink. On a refusal the
// error is the provider's; before any answer, status 0 with the transport's
// text; after the head, a reading failure.
Error Send(const ctx::Context& ctx, const Exchange& ex,
           const std::function<Error(std::string_view)>& sink, bool* stopped) {
  httpx::Request r;
  r.method = "POST";
  r.url = ex.URL;
  r.headers = ex.Headers;
  r.body = ex.Body;
  r.timeout = std::chrono::milliseconds(0);
  r.idle = kIdleWait;
  r.header_timeout = kHeaderWait;
  // Records whether the response head arrived. This separates a provider that was not reached from
  // a reply that broke off, which are worded differently.
  bool head = false;
  r.head_sink = [&](const httpx::Response&) {
    head = true;
    return Error();
  };
  r.body_sink = sink;
  Result<httpx::Response> resp = httpx::Do(ctx, r);
  if (!resp.ok()) {
    // Must come before the head test: a sink that stops on purpose does so after the head, and
    // would be reported as a dropped connection.
    if (Is(resp.error(), ErrStopReading())) {
      *stopped = true;
      return {};
    }
    if (Is(resp.error(), ErrLineTooLong())) return MidStreamError(ctx, ex.Provider, resp.error());
    if (head) return MidStreamError(ctx, ex.Provider, resp.error());
    return NewProviderError(ex.Provider, 0, resp.error().Message(), false);
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  std::string_view body(resp->body);
  // A JSON body longer than this no longer decodes after the cut, and the trimmed raw text then
  // stays as the message.
  if (body.size() > kErrorBodyBytes) body = body.substr(0, kErrorBodyBytes);
  std::string message(strutil::TrimSpace(body));
  if (Result<json::Value> doc = json::Decode(body); doc.ok() && doc->is_object()) {
    if (const json::Value* e = doc->Get("error"); e && e->is_object()) message = e->GetString("message");
  }
  return NewProviderError(ex.Provider, resp->status, std::move(message), false);
}

}  // namespace

bool Valid(std::string_view p) { return p == "anthropic" || p == "openai" || p == "openrouter"; }

std::string SecretRef(std::string_view p) { return "assistant-" + std::string(p) + "-api-key"; }

std::string DefaultModel(std::string_view p) {
  if (p == "anthropic") return "claude-sonnet-5";
  if (p == "openai") return "gpt-5.1";
  if (p == "openrouter") return "openrouter/auto";
  return "";
}

const Error& ErrUnknownProvider() {
  static const Error e = Error::Sentinel("assistant: unknown provider");
  return e;
}

Result<Provider> ParseProvider(std::string_view text) {
  std::string p = strutil::ToLower(strutil::TrimSpace(text));
  if (Valid(p)) return p;
  return Errorf("{}: {}", ErrUnknownProvider(), json::Quote(text, false));
}

Settings DefaultSettings() { return Settings{}; }

std::string Dir(const std::string& home) { return pathx::Join({home, "assistant"}); }

Result<Settings> LoadSettings(const std::string& home) {
  const std::string path = pathx::Join({Dir(home), "settings.json"});
  Result<std::string> text = fsutil::ReadFile(path);
  if (!text.ok()) {
    // Only a missing file means defaults. Any other read failure is returned, so saved choices are
    // not silently replaced.
    if (fsutil::IsNotExist(text.error())) return DefaultSettings();
    return Errorf("assistant: read settings: {}", text.error());
  }
  Result<json::Value> doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("assistant: parse settings: {}", doc.error());
  // Decoding accepts any JSON value, so a file holding "[]" gets this far and is refused here.
  if (!doc->is_object()) return Error::New("assistant: parse settings: not a JSON object");
  Settings s;
  s.Provider = doc->GetString("provider");
  // No folding here: a file is written by SaveSettings, which never folds.
  if (!Valid(s.Provider)) {
    return Error::New("assistant: settings.json names an unsupported provider " + json::Quote(s.Provider, false));
  }
  s.Model = doc->GetString("model");
  if (s.Model.empty()) s.Model = DefaultModel(s.Provider);
  return s;
}

Error SaveSettings(const std::string& home, std::string_view provider, std::string_view model) {
  if (!Valid(provider)) return Errorf("{}: {}", ErrUnknownProvider(), json::Quote(provider, false));
  std::string m(model);
  // The default is written out by name, so a later change of DefaultModel does not alter a choice
  // already saved.
  if (m.empty()) m = DefaultModel(provider);
  if (Error err = fsutil::MkdirAll(Dir(home), 0700); err) return Errorf("assistant: create settings dir: {}", err);
  std::string text = json::Indented(json::Value(json::Object{{"provider", std::string(provider)}, {"model", m}}));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (Error err = fsutil::WriteFileAtomic(pathx::Join({Dir(home), "settings.json"}), text, 0600); err) {
    return Errorf("assistant: write settings: {}", err);
  }
  return {};
}

std::string ProviderError::Text() const {
  return fmt::format("assistant: {} request failed ({}): {}", Provider, StatusCode, Message);
}

std::string ProviderError::Friendly() const {
  // Must be first: errors raised while streaming carry status 0 and would otherwise read as an
  // unreachable provider.
  if (InStream) return "The provider reported an error: " + TruncateForUI(Message);
  if (StatusCode == 0) return "Could not reach the provider. Check your network connection.";
  if (StatusCode == 401 || StatusCode == 403) return "The provider rejected the key.";
  if (StatusCode == 429) return "The provider is rate-limiting this key. Wait a moment and try again.";
  if (StatusCode >= 500) return "The provider is having trouble right now. Try again shortly.";
  // Reached by the remaining statuses, such as 400 or 404, where the provider's own message is the
  // useful part.
  return "The provider rejected the request: " + TruncateForUI(Message);
}

const ProviderError* AsProviderError(const Error& err) { return As<ProviderError>(err); }

std::string TruncateForUI(std::string_view msg) {
  size_t points = 0;
  for (size_t i = 0; i < msg.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(msg[i]) & 0xC0) != 0x80) {
      // The cut comes only when a 301st code point begins, so a message of exactly 300 is returned
      // unchanged. Cutting at a starting byte never splits a character: 301 two-byte characters
      // are cut at byte 600.
      if (points == kUIChars) return std::string(msg.substr(0, i)) + "\u2026";
      ++points;
    }
  }
  return std::string(msg);
}

Result<std::string> Chat(const ctx::Context& ctx, const ChatRequest& req) {
  if (Error err = CheckRequest(req); err) return err;
  ZV_ASSIGN_OR_RETURN(Exchange ex, BuildWireRequest(req, false));
  std::string body;
  bool stopped = false;
  Error err = Send(ctx, ex, [&](std::string_view chunk) {
    body.append(chunk);
    return Error();
  }, &stopped);
  if (err) return err;
  Result<json::Value> doc = json::Decode(body);
  // A success status with a body that is not a JSON object is treated as a reply that broke off.
  if (!doc.ok() || !doc->is_object()) return MidStreamError(ctx, ex.Provider, doc.ok() ? Error() : doc.error());
  std::string reply;
  if (ex.Anthropic) {
    if (const json::Value* content = doc->Get("content")) {
      for (const json::Value& block : content->as_array()) {
        // A reply may come in several blocks; text blocks are joined in order without a separator
        // and other types are skipped.
        if (block.GetString("type") == "text") reply += block.GetString("text");
      }
    }
    return reply;
  }
  // Only the first choice is read. A reply without choices gives an empty string, not an error.
  if (const json::Value* choices = doc->Get("choices"); choices && !choices->as_array().empty()) {
    reply = MemberText(choices->as_array()[0].Get("message"), "content");
  }
  return reply;
}

std::pair<std::string, Error> ChatStream(const ctx::Context& ctx, const ChatRequest& req,
                                         const StreamFunc& on_piece) {
  if (!on_piece) return {"", Error::New("assistant: ChatStream requires a non-nil StreamFunc")};
  if (Error err = CheckRequest(req); err) return {"", err};
  Result<Exchange> ex = BuildWireRequest(req, true);
  if (!ex.ok()) return {"", ex.error()};
  std::string reply;
  bool complete = false;
  // Holds the provider's error while on_line returns only the stop signal; it is read once Send
  // has returned.
  Error in_stream;
  auto deliver = [&](std::string_view text) {
    // Keeps the promise that a piece is never empty; events without text, such as one carrying
    // only a role, end here.
    if (text.empty()) return;
    reply.append(text);
    on_piece(text);
  };
  auto on_line = [&](std::string_view line) -> Error {
    // Skips blank lines, "event:" lines and comments, which carry no payload.
    if (line.rfind("data: ", 0) != 0) return {};
    Result<json::Value> doc = json::Decode(line.substr(6));
    if (ex->Anthropic) {
      if (!doc.ok() || !doc->is_object()) return {};
      const std::string type = doc->GetString("type");
      if (type == "content_block_delta") {
        const json::Value* delta = doc->Get("delta");
        if (delta && delta->GetString("type") == "text_delta") deliver(delta->GetString("text"));
      } else if (type == "message_stop") {
        // Reading goes on after this signal, unlike after [DONE], so the exchange ends when the
        // body does.
        complete = true;
      } else if (type == "error") {
        std::string msg = MemberText(doc->Get("error"), "message");
        if (msg.empty()) msg = "the provider reported a stream error";
        in_stream = NewProviderError(ex->Provider, 0, std::move(msg), true);
        return ErrStopReading();
      }
      return {};
    }
    // Must precede the JSON check below, since [DONE] is not valid JSON and would be skipped as
    // noise.
    if (line.substr(6) == "[DONE]") {
      complete = true;
      return ErrStopReading();
    }
    if (!doc.ok() || !doc->is_object()) return {};
    // A null error member counts as no error.
    if (const json::Value* e = doc->Get("error"); e && !e->is_null()) {
      std::string msg = e->GetString("message");
      if (msg.empty()) msg = "the provider reported a stream error";
      in_stream = NewProviderError(ex->Provider, 0, std::move(msg), true);
      return ErrStopReading();
    }
    if (const json::Value* choices = doc->Get("choices"); choices && !choices->as_array().empty()) {
      deliver(MemberText(choices->as_array()[0].Get("delta"), "content"));
    }
    return {};
  };
  LineSplitter lines(on_line);
  bool stopped = false;
  Error err = Send(ctx, *ex, [&](std::string_view chunk) { return lines.Feed(chunk); }, &stopped);
  if (err) return {reply, err};
  if (!stopped) {
    // Handles a final line without a line feed. If that is "data: [DONE]", the stop signal comes
    // back from Finish and means success.
    if (Error tail = lines.Finish(); tail) {
      if (!Is(tail, ErrStopReading())) return {reply, MidStreamError(ctx, ex->Provider, tail)};
    }
  }
  // Tested before complete, so an error event outweighs a completion signal seen earlier.
  if (in_stream) return {reply, in_stream};
  if (complete) return {reply, Error()};
  return {reply, NewProviderError(ex->Provider, 0,
                               ex->Anthropic
                                   ? "the stream ended before the reply finished (no completion signal received)"
                                   : "the stream ended before the reply finished (no [DONE] signal received)",
                               true)};
}

std::string Aggregates::BuildSystemPrompt() const {
  std::string out =
      "You are the Zolvane desktop assistant. Answer questions about the operator's local Zolvane "
      "usage using only the aggregate facts below. Do not invent numbers or file paths that are not "
      "given here. If the facts below do not answer the question, say so.\n\n";
  out += "Local Zolvane usage summary:\n";
  out += fmt::format("- Sessions in the last 7 days: {}\n", SessionsThisWeek);
  // An empty list is stated outright as "none recorded", while the activity line below is left out
  // when empty.
  out += "- Most-used skills (last 7 days): " +
         (TopSkills.empty() ? std::string("none recorded") : strutil::Join(TopSkills, ", ")) + "\n";
  if (!RecentActivityKinds.empty()) {
    out += "- Recent activity kinds observed: " + strutil::Join(RecentActivityKinds, ", ") + "\n";
  }
  out += fmt::format("- Local analytics index: {} (health: {})\n", IndexEnabled ? "enabled" : "disabled",
                     IndexHealth.empty() ? "unknown" : IndexHealth);
  return out;
}

}  // namespace zv::assistant
