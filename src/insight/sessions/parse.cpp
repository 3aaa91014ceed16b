// The line parser: Claude Code and Codex lines to one Message.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strutil/strutil.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/model.h"
#include "insight/sessions/summaryline.h"

namespace zv::sessions {

// Per-line tests of a member against a word are written with string_view
// literals: those compare the lengths first, where a std::string against a
// character array goes through memcmp every time.
using namespace std::string_view_literals;

// Built on the first call and then shared, so that each error wrapping it refers to one and the
// same sentinel.
const Error& ErrBadTokenCount() {
  static const Error e = Error::Sentinel("not a whole number of zero or more that fits in 64 bits");
  return e;
}

namespace {

using jsonscan::Kind;
using jsonscan::Raw;

// Names the kind of the value and not the value itself, which could be a whole nested object.
Error Mismatch(const Raw& v, std::string_view field, const char* want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                jsonscan::KindName(v.kind), field, want));
}

// A member read as text: absent and null leave it empty. A string without
// escapes is its own text: it is copied into the buffer out already has.
// Formerly `text`.
Error ReadText(const Raw& v, std::string_view field, std::string* out) {
  // Null returns without touching out, so when a member is repeated an earlier text stands: "a"
  // followed by null leaves "a".
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return Mismatch(v, field, "string");
  // The raw text of a string still has its two quotes; they are cut off here.
  std::string_view inner = v.text.substr(1, v.text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out->assign(inner);
  } else {
    *out = jsonscan::String(v);
  }
  return {};
}

// The same check without keeping the text, for members a reader never reads.
// Formerly `textKind`.
Error CheckTextKind(const Raw& v, std::string_view field) {
  if (v.kind == Kind::Null || v.kind == Kind::String) return {};
  return Mismatch(v, field, "string");
}

// ReadFlag's check without the value, for flags that WalkSummaryLine must refuse as ParseLine does
// but does not keep.
Error FlagKind(const Raw& v, std::string_view field) {
  if (v.kind == Kind::Null || v.kind == Kind::Bool) return {};
  return Mismatch(v, field, "bool");
}

// Formerly `flag`.
Error ReadFlag(const Raw& v, std::string_view field, bool* out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return Mismatch(v, field, "bool");
  *out = jsonscan::Bool(v);
  return {};
}

// A token count: absent or null leave it zero. Anything else that is not a
// whole number of zero or more that fits 64 bits refuses the line as a bad
// token count: a count written as text ("100") or a fraction would leave
// the line out of every total, and the readers name such files. The kind
// alone is named for a value that is not a number, which may be large.
// Formerly `tokenCount`.
Error ReadTokenCount(const Raw& v, std::string_view field, int64_t* out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Number) {
    *out = 0;
    return Errorf("sessions: token count {} is not a number ({}): {}", field, jsonscan::KindName(v.kind),
                  ErrBadTokenCount());
  }
  // A number such as -5 converts and is caught by the second test. The reset below matters then,
  // because the negative value is already in out.
  if (!jsonscan::Int64(v, out) || *out < 0) {
    *out = 0;
    return Errorf("sessions: token count {} {}: {}", field, v.text, ErrBadTokenCount());
  }
  return {};
}

// True only for a member that is there and not null; callers treat absent and null alike through
// it.
bool Present(const std::optional<Raw>& r) { return r && r->kind != Kind::Null; }

// Decoding here cannot fail the line: a value the decoder refuses is kept as a string of its raw
// JSON, and null becomes no value at all.
std::optional<json::Value> DecodeAny(const Raw& r) {
  if (r.kind == Kind::Null) return std::nullopt;
  json::DecodeOptions o;
  o.keep_invalid_utf8 = true;
  auto v = json::Decode(r.text, o);
  if (!v.ok()) return json::Value(std::string(r.text));
  return std::move(v).value();
}

// Formerly capText.
std::string CapText(std::string_view s) { return std::string(CutUTF8(s, kMaxTextBytes)); }
// The same, in place: a text is decoded once and kept, not copied again.
std::string CapText(std::string&& s) {
  // CutUTF8 returns a prefix of s, so only its length is used and the resize can only shrink.
  s.resize(CutUTF8(s, kMaxTextBytes).size());
  return std::move(s);
}

// Standard Base64 with padding. The single byte 0x41 gives n = 0x410000, whose top two groups of
// six bits are both 16, so the result is "QQ==".
std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    // n holds 24 bits, so the top group needs no mask.
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += k[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += k[n >> 18];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Formerly subagentTypeFromInput.
std::string SubagentTypeFromInput(const std::string& name, const std::optional<json::Value>& in) {
  if ((name == "Task" || name == "Agent") && in && in->is_object()) {
    // The keys are tried in this order and the first one holding a string wins, even an empty
    // string; a value of another kind is passed over.
    for (const char* key : {"subagent_type", "agent", "name"}) {
      const json::Value* v = in->Get(key);
      if (v != nullptr && v->is_string()) return v->as_string();
    }
    return "";
  }
  // The prefix is six characters long: "agent_review" gives "review" and a bare "agent_" gives an
  // empty type. A Task or Agent call whose input is no object also arrives here and ends with an
  // empty type.
  if (name.size() >= 6 && strutil::HasPrefix(name, "agent_")) return name.substr(6);
  return "";
}

// Formerly extractOutput.
void ExtractOutput(const Raw& raw, ContentBlock* b) {
  if (raw.kind == Kind::String) {
    std::string s = jsonscan::String(raw);
    // The check runs on the decoded text. Bytes that are not valid UTF-8 are kept whole as Base64,
    // with Encoding telling readers to decode them; the cut to kMaxTextBytes applies to the valid
    // text only.
    if (strutil::ValidUTF8(s)) {
      b->Truncated = s.size() > kMaxTextBytes;
      b->Output = json::Value(CapText(s));
    } else {
      b->Output = json::Value(Base64(s));
      b->Encoding = "base64";
    }
    return;
  }
  // A list is flattened to its text elements, one per line. Objects of other types are left out,
  // so a list without texts gives an empty string as output. An element that is neither object nor
  // null, or a type or text of the wrong kind, gives up the flattening.
  if (raw.kind == Kind::Array) {
    bool ok = true;
    std::string joined;
    bool first = true;
    jsonscan::Elements(raw, [&](const Raw& el) {
      if (el.kind == Kind::Null) return true;
      if (el.kind != Kind::Object) {
        ok = false;
        return false;
      }
      std::string type, txt;
      jsonscan::Members(el, [&](std::string_view key, const Raw& v) {
        Error err;
        if (key == "type")
          err = ReadText(v, key, &type);
        else if (key == "text")
          err = ReadText(v, key, &txt);
        if (err) ok = false;
        return !err;
      });
      if (!ok) return false;
      if (type == "text") {
        // A flag rather than joined.empty(), so that an empty first text still gets its separator:
        // "" and "b" join to a line feed and "b".
        if (!first) joined += "\n";
        joined += txt;
        first = false;
      }
      return true;
    });
    if (ok) {
      b->Truncated = joined.size() > kMaxTextBytes;
      b->Output = json::Value(CapText(joined));
      return;
    }
  }
  // Reached by objects, numbers and booleans, and by lists that could not be flattened; these are
  // kept as decoded JSON, uncut.
  b->Output = DecodeAny(raw);
}

// One element of a content list; false when it does not decode as a block.
bool ParseBlock(const Raw& el, ContentBlock* b) {
  // A null element counts as a block with no type, which IsDisplayableBlock never shows; it does
  // not spoil the list.
  if (el.kind == Kind::Null) return true;
  if (el.kind != Kind::Object) return false;
  std::string thinking, txt;
  // The text, input and content are held aside until the walk ends, because the type that decides
  // their use may come after them in the object.
  std::optional<Raw> input, content;
  bool ok = true;
  jsonscan::Members(el, [&](std::string_view key, const Raw& v) {
    Error err;
    if (key == "type")
      err = ReadText(v, key, &b->Type);
    else if (key == "text")
      err = ReadText(v, key, &txt);
    else if (key == "thinking")
      err = ReadText(v, key, &thinking);
    else if (key == "name")
      err = ReadText(v, key, &b->Name);
    else if (key == "id")
      err = ReadText(v, key, &b->ID);
    else if (key == "tool_use_id")
      err = ReadText(v, key, &b->ToolUseID);
    else if (key == "call_id")
      err = ReadText(v, key, &b->CallID);
    else if (key == "is_error")
      err = ReadFlag(v, key, &b->IsError);
    else if (key == "input") input = v;
    else if (key == "content") content = v;
    if (err) ok = false;
    return ok;
  });
  if (!ok) return false;
  const std::string type = b->Type;
  if (type == "text" || type == "input_text" || type == "output_text") {
    // The three names for text become one here, since readers such as IsDisplayableBlock test for
    // "text" alone.
    b->Type = "text";
    b->Truncated = txt.size() > kMaxTextBytes;
    b->Text = CapText(std::move(txt));
  } else if (type == "thinking") {
    // A thinking block may carry its words under either member; a non-empty "text" wins over
    // "thinking".
    const std::string& chosen = txt.empty() ? thinking : txt;
    b->Truncated = chosen.size() > kMaxTextBytes;
    b->Text = CapText(std::string_view(chosen));
  } else if (type == "tool_use") {
    if (Present(input)) {
      b->Input = DecodeAny(*input);
      b->SubagentType = SubagentTypeFromInput(b->Name, b->Input);
    }
  } else if (type == "tool_result") {
    if (Present(content)) ExtractOutput(*content, b);
  }
  return true;
}

// Formerly parseContentBlocks.
std::vector<ContentBlock> ParseContentBlocks(const std::optional<Raw>& raw) {
  std::vector<ContentBlock> out;
  if (!raw) return out;
  if (raw->kind == Kind::String) {
    ContentBlock b;
    b.Type = "text";
    b.Text = CapText(jsonscan::String(*raw));  // a temporary: kept in place
    out.push_back(std::move(b));
    return out;
  }
  // Content of another kind, such as a number or an object, gives no blocks and no error.
  if (raw->kind != Kind::Array) return out;
  bool ok = true;
  jsonscan::Elements(*raw, [&](const Raw& el) {
    ContentBlock b;
    if (!ParseBlock(el, &b)) {
      ok = false;
      return false;
    }
    out.push_back(std::move(b));
    return true;
  });
  // One element that does not decode empties the whole list, yet the message itself still parses.
  // SummaryContent follows the same rule.
  if (!ok) out.clear();
  return out;
}

// Formerly firstNonEmpty.
std::string FirstNonEmpty(const std::string& a, const std::string& b) {
  // Blankness is judged on the trimmed text, but the text is returned untrimmed.
  if (!strutil::TrimSpace(a).empty()) return a;
  if (!strutil::TrimSpace(b).empty()) return b;
  return "";
}

// The counts as Codex writes them: cached is taken as a part of input and reasoning as a part of
// output. UsageFromCodex separates them.
struct CodexCounters {
  int64_t input = 0, output = 0, cached = 0, reasoning = 0;
};

Error ReadCounters(const Raw& v, std::string_view field, CodexCounters* c) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Object) return Mismatch(v, field, "object");
  // Shared with the callback, which stops the walk as soon as it is set, so the first failure is
  // the one returned.
  Error err;
  jsonscan::Members(v, [&](std::string_view key, const Raw& m) {
    if (key == "input_tokens")
      err = ReadTokenCount(m, key, &c->input);
    else if (key == "output_tokens")
      err = ReadTokenCount(m, key, &c->output);
    else if (key == "cached_input_tokens")
      err = ReadTokenCount(m, key, &c->cached);
    else if (key == "reasoning_output_tokens")
      err = ReadTokenCount(m, key, &c->reasoning);
    return !err;
  });
  return err;
}

// Formerly usageFromCodex.
Usage UsageFromCodex(const CodexCounters& c) {
  // Turns overlapping counts into ones that can be added up. Input 1000 with 800 cached and output
  // 50 with 30 reasoning give 200 input, 800 cache read, 20 output and 30 reasoning, 1050 in
  // total. The clamps keep a cached count above input, or reasoning above output, from making a
  // negative counter.
  auto pos = [](int64_t v) { return v < 0 ? 0 : v; };
  Usage u;
  u.CacheReadTokens = pos(c.cached);
  u.InputTokens = pos(pos(c.input) - u.CacheReadTokens);
  int64_t out = pos(c.output);
  u.ReasoningOutputTokens = std::min(pos(c.reasoning), out);
  u.OutputTokens = out - u.ReasoningOutputTokens;
  return u;
}

// The members of the payload types read here, gathered in one struct; each parser takes those its
// type uses. The Raw members are views into the line, so a payload must not outlive it.
struct CodexPayload {
  std::string id, type, role, name, call_id, model;
  std::optional<Raw> content, arguments, output, summary;
  CodexCounters total, last;
};

// The walk does not look at the payload's type, so a member of the wrong kind fails the line even
// where that type would not use it. The four Raw members are kept unchecked for the caller to
// decode.
Error DecodePayload(const Raw& raw, CodexPayload* p) {
  if (raw.kind != Kind::Object) return Mismatch(raw, "payload", "object");
  Error err;
  jsonscan::Members(raw, [&](std::string_view key, const Raw& v) {
    if (key == "id")
      err = ReadText(v, key, &p->id);
    else if (key == "type")
      err = ReadText(v, key, &p->type);
    else if (key == "role")
      err = ReadText(v, key, &p->role);
    else if (key == "name")
      err = ReadText(v, key, &p->name);
    else if (key == "call_id")
      err = ReadText(v, key, &p->call_id);
    else if (key == "model")
      err = ReadText(v, key, &p->model);
    else if (key == "content")
      p->content = v;
    else if (key == "arguments")
      p->arguments = v;
    else if (key == "output")
      p->output = v;
    else if (key == "summary")
      p->summary = v;
    else if (key == "info") {
      // A null info leaves both sets of counters zero, and CodexTotals::Apply passes over a zero
      // count.
      if (v.kind == Kind::Null) return true;
      if (v.kind != Kind::Object) {
        err = Mismatch(v, key, "object");
        return false;
      }
      jsonscan::Members(v, [&](std::string_view k2, const Raw& u) {
        // An error set here ends the inner walk, and the outer callback returns !err and so ends
        // as well.
        if (k2 == "total_token_usage") err = ReadCounters(u, k2, &p->total);
        else if (k2 == "last_token_usage") err = ReadCounters(u, k2, &p->last);
        return !err;
      });
    }
    return !err;
  });
  return err;
}

// Formerly rawJSONValue.
std::optional<json::Value> RawJSONValue(const std::optional<Raw>& r) {
  if (!r) return std::nullopt;
  return DecodeAny(*r);
}

// The top-level members of one line, gathered before anything is decided, because type may stand
// after the members whose meaning it settles. The Raw members are views into the line.
struct LineFields {
  std::string uuid, type, timestamp, role, toolName, toolUseId, parentToolUseId, parentUuid,
      requestId;
  bool isSidechain = false, isMeta = false, isCompactSummary = false;
  std::optional<Raw> content, payload, message;
};

// Formerly parseCodexResponseItem.
Result<Message> ParseCodexResponseItem(const LineFields& f) {
  CodexPayload p;
  if (Error err = DecodePayload(*f.payload, &p))
    return Errorf("sessions: parse codex payload: {}", err);
  Message m;
  // The payload's own id is preferred; the line's uuid stands in when there is none.
  m.UUID = p.id.empty() ? f.uuid : p.id;
  m.Timestamp = f.timestamp;
  m.Role = p.role;
  m.Type = p.type;
  if (p.type == "message") {
    // A plain message takes its role as its type, so that a Codex line reads like a Claude Code
    // one, whose type is "user" or "assistant".
    m.Type = p.role.empty() ? "message" : p.role;
    m.Content = ParseContentBlocks(p.content);
  } else if (p.type == "function_call") {
    m.Type = "tool_use";
    m.ToolName = p.name;
    // The call and its output line both take call_id first, which is what ties the two together.
    m.ToolUseID = FirstNonEmpty(p.call_id, p.id);
    m.CallID = p.call_id;
    ContentBlock b;
    b.Type = "tool_use";
    b.ID = p.id;
    b.CallID = p.call_id;
    b.Name = p.name;
    // Arguments that come as a JSON string stay a string value. SubagentTypeFromInput then sees no
    // object and goes by the name alone.
    b.Input = RawJSONValue(p.arguments);
    b.SubagentType = SubagentTypeFromInput(p.name, b.Input);
    m.Content.push_back(std::move(b));
  } else if (p.type == "function_call_output") {
    m.Type = "tool_result";
    m.ToolUseID = FirstNonEmpty(p.call_id, p.id);
    m.CallID = p.call_id;
    ContentBlock b;
    b.Type = "tool_result";
    b.ToolUseID = m.ToolUseID;
    b.CallID = p.call_id;
    b.Output = RawJSONValue(p.output);
    m.Content.push_back(std::move(b));
  } else if (Present(p.summary)) {
    m.Type = "assistant";
    m.Role = "assistant";
    m.Content = ParseContentBlocks(p.summary);
  }
  return m;
}

// Formerly parseCodexEvent.
Result<Message> ParseCodexEvent(const LineFields& f) {
  CodexPayload p;
  if (Error err = DecodePayload(*f.payload, &p))
    return Errorf("sessions: parse codex event payload: {}", err);
  Message m;
  m.UUID = f.uuid;
  m.Timestamp = f.timestamp;
  m.Type = p.type;
  m.Model = p.model;
  // Usage gets the running total and TurnUsage the last turn; CodexTotals::Apply compares the two
  // to recognise a restarted counter.
  if (p.type == "token_count") {
    m.Usage = UsageFromCodex(p.total);
    m.TurnUsage = UsageFromCodex(p.last);
  }
  return m;
}

// Formerly parseCodexTurnContext.
Result<Message> ParseCodexTurnContext(const LineFields& f) {
  CodexPayload p;
  if (Error err = DecodePayload(*f.payload, &p))
    return Errorf("sessions: parse codex turn context: {}", err);
  Message m;
  m.UUID = f.uuid;
  m.Type = "turn_context";
  m.Timestamp = f.timestamp;
  m.Model = p.model;
  return m;
}

// Writes straight into m as it walks, so after an error m may be half filled; callers return the
// error and do not use it. The content is only handed back, since ParseLine and WalkSummaryLine
// decode it differently.
Error DecodeMessageObject(const Raw& raw, Message* m, std::optional<Raw>* content) {
  Error err;
  jsonscan::Members(raw, [&](std::string_view key, const Raw& v) {
    if (key == "model")
      err = ReadText(v, key, &m->Model);
    else if (key == "role") {
      std::string role;
      err = ReadText(v, key, &role);
      // A role already set from the top level of the line wins over the one inside the message.
      if (m->Role.empty()) m->Role = role;
    } else if (key == "id")
      err = ReadText(v, key, &m->MessageID);
    else if (key == "content")
      *content = v;
    else if (key == "usage") {
      if (v.kind == Kind::Null) return true;
      if (v.kind != Kind::Object) {
        err = Mismatch(v, key, "object");
        return false;
      }
      jsonscan::Members(v, [&](std::string_view k2, const Raw& n) {
        if (k2 == "input_tokens")
          err = ReadTokenCount(n, k2, &m->Usage.InputTokens);
        else if (k2 == "output_tokens")
          err = ReadTokenCount(n, k2, &m->Usage.OutputTokens);
        else if (k2 == "cache_creation_input_tokens")
          err = ReadTokenCount(n, k2, &m->Usage.CacheCreationTokens);
        else if (k2 == "cache_read_input_tokens")
          err = ReadTokenCount(n, k2, &m->Usage.CacheReadTokens);
        return !err;
      });
    }
    return !err;
  });
  return err;
}

// The fork's parent id of a Codex session_meta payload, when it is a string.
std::string ForkedFrom(const Raw& payload) {
  std::string id;
  if (payload.kind != Kind::Object) return id;
  jsonscan::Members(payload, [&](std::string_view key, const Raw& v) {
    // A parent id that is not a string is ignored rather than failing the line, and the walk goes
    // on to the end, so the last string wins.
    if (key == "forked_from_id" && v.kind == Kind::String) id = jsonscan::String(v);
    return true;
  });
  return id;
}

// ---- the summary readers' parse ----

// The tool calls whose input a summary reader reads: a subagent's type, a
// skill's name.
bool InputRead(std::string_view name) { return name == "Task" || name == "Agent" || name == "Skill"; }

// Whether a text's JSON string can decode to one holding a command name.
bool MayHoldCommand(const Raw& s) {
  return s.text.find("<command-name>") != std::string_view::npos ||
         s.text.find('\\') != std::string_view::npos;
}

// Which texts of one line are decoded (see SummaryTexts).
struct TextWant {
  const SummaryTexts& texts;
  bool user;
  bool previewed = false;  // the first non-empty text was decoded

  // With Previews, texts are decoded until a non-empty one has been found; with Commands, a user
  // line's texts that may hold a command name are decoded wherever they stand.
  bool operator()(const Raw& s) const {
    return (texts.Previews && !previewed) || (texts.Commands && user && MayHoldCommand(s));
  }
};

// One element of a content list as parseBlock reads it, keeping only what
// the summary readers read: a text only when `want` asks for it (it is
// decoded then), a tool call's input only for the calls inputRead names.
// The same members must pass the same checks, since one that fails clears
// the list.
bool SummaryBlock(const Raw& el, TextWant& want, ContentBlock* b) {
  if (el.kind == Kind::Null) return true;
  if (el.kind != Kind::Object) return false;
  std::optional<Raw> txt, input;
  bool ok = true;
  jsonscan::Members(el, [&](std::string_view key, const Raw& v) {
    Error err;
    if (key == "type")
      err = ReadText(v, key, &b->Type);
    else if (key == "text") {
      // The kind is checked even for a text that will not be decoded, since ParseBlock would
      // refuse it and the list would be emptied.
      err = CheckTextKind(v, key);
      if (v.kind == Kind::String) txt = v;  // null keeps an earlier one, as ReadText() does
    } else if (key == "thinking")
      err = CheckTextKind(v, key);
    else if (key == "name")
      err = ReadText(v, key, &b->Name);
    else if (key == "id")
      err = ReadText(v, key, &b->ID);
    else if (key == "tool_use_id")
      err = ReadText(v, key, &b->ToolUseID);
    else if (key == "call_id")
      err = ReadText(v, key, &b->CallID);
    else if (key == "is_error")
      err = ReadFlag(v, key, &b->IsError);
    else if (key == "input") input = v;
    if (err) ok = false;
    return ok;
  });
  if (!ok) return false;
  if (b->Type == "text" || b->Type == "input_text" || b->Type == "output_text") {
    b->Type = "text";
    if (txt && want(*txt)) {
      std::string decoded = jsonscan::String(*txt);
      b->Truncated = decoded.size() > kMaxTextBytes;
      b->Text = CapText(std::move(decoded));
      // Set only by a non-empty text, so an empty first block leaves the preview to the next one.
      if (!b->Text.empty()) want.previewed = true;
    }
  } else if (b->Type == "tool_use" && Present(input)) {
    // For other tools Input stays unset, and SubagentType can then come only from an "agent_"
    // prefix in the name.
    if (InputRead(b->Name)) b->Input = DecodeAny(*input);
    b->SubagentType = SubagentTypeFromInput(b->Name, b->Input);
  }
  return true;
}

// want is taken by value, so each line starts its search for a preview afresh, while SummaryBlock
// gets it by reference to carry the state from block to block.
void SummaryContent(const Raw& raw, TextWant want, std::vector<ContentBlock>* out) {
  if (raw.kind == Kind::String) {
    ContentBlock b;
    // The block is added even when its text is not wanted, so readers still see that the line had
    // a text.
    b.Type = "text";
    if (want(raw)) b.Text = CapText(jsonscan::String(raw));
    out->push_back(std::move(b));
    return;
  }
  if (raw.kind != Kind::Array) return;
  bool ok = true;
  jsonscan::Elements(raw, [&](const Raw& el) {
    ContentBlock b;
    if (!SummaryBlock(el, want, &b)) {
      ok = false;
      return false;
    }
    out->push_back(std::move(b));
    return true;
  });
  if (!ok) out->clear();
}

// Empties a message for the next line, keeping its strings' buffers.
void ClearForReuse(Message* m) {
  // A field added to Message must be cleared here as well, or its value would pass from one line
  // to the next through the reused message.
  for (std::string* s : {&m->UUID, &m->Type, &m->Timestamp, &m->Role, &m->ToolName, &m->ToolUseID,
                         &m->ParentToolUseID, &m->ParentUUID, &m->CallID, &m->Model,
                         &m->MessageID, &m->RequestID, &m->ForkedFromID})
    s->clear();
  m->Content.clear();
  m->IsSidechain = m->IsMeta = m->IsCompactSummary = false;
  m->Usage = Usage{};
  m->TurnUsage = Usage{};
}

}  // namespace

// Walks the top-level members once into LineFields, then chooses by type: three kinds of Codex
// payload have parsers of their own, and other lines, session_meta among them, take the common
// path. Token counts are checked in ReadTokenCount, whose error passes through the prefixes added
// here.
Result<Message> ParseLine(std::string_view line) {
  if (line.size() > kMaxLineBytes)
    return Error::New(fmt::format("sessions: line exceeds {} bytes ({})", kMaxLineBytes, line.size()));
  if (line.empty()) return Error::New("sessions: empty line");
  auto whole = jsonscan::Whole(line);
  if (!whole.ok()) return Errorf("sessions: parse line: {}", whole.error());
  Message m;
  // A line that is just null succeeds with an empty message.
  if (whole->kind == Kind::Null) return m;
  if (whole->kind != Kind::Object)
    return Errorf("sessions: parse line: {}",
                  Error::New(fmt::format("json: cannot unmarshal {} into a transcript line",
                                         jsonscan::KindName(whole->kind))));
  LineFields f;
  Error err;
  jsonscan::Members(*whole, [&](std::string_view key, const Raw& v) {
    // The first character picks the few names worth comparing, so unknown members cost little. The
    // test for an empty key is needed because key[0] would read past its end.
    switch (key.empty() ? 0 : key[0]) {
      case 'u':
        if (key == "uuid") err = ReadText(v, key, &f.uuid);
        break;
      case 't':
        if (key == "type")
          err = ReadText(v, key, &f.type);
        else if (key == "timestamp")
          err = ReadText(v, key, &f.timestamp);
        else if (key == "toolName")
          err = ReadText(v, key, &f.toolName);
        else if (key == "toolUseId")
          err = ReadText(v, key, &f.toolUseId);
        break;
      case 'r':
        if (key == "role")
          err = ReadText(v, key, &f.role);
        else if (key == "requestId")
          err = ReadText(v, key, &f.requestId);
        break;
      case 'c': if (key == "content") f.content = v; break;
      case 'p':
        if (key == "payload") f.payload = v;
        else if (key == "parentToolUseId")
          err = ReadText(v, key, &f.parentToolUseId);
        else if (key == "parentUuid")
          err = ReadText(v, key, &f.parentUuid);
        break;
      case 'i':
        if (key == "isSidechain")
          err = ReadFlag(v, key, &f.isSidechain);
        else if (key == "isMeta")
          err = ReadFlag(v, key, &f.isMeta);
        else if (key == "isCompactSummary")
          err = ReadFlag(v, key, &f.isCompactSummary);
        break;
      case 'm':
        if (key == "message") {
          // Only the kind is checked here. The object is decoded after the walk, when the
          // top-level role, which takes precedence, is known.
          if (v.kind != Kind::Null && v.kind != Kind::Object) err = Mismatch(v, key, "object");
          f.message = v;
        }
        break;
      default: break;
    }
    return !err;
  });
  if (err) return Errorf("sessions: parse line: {}", err);
  if (Present(f.payload)) {
    if (f.type == "response_item") return ParseCodexResponseItem(f);
    if (f.type == "event_msg") return ParseCodexEvent(f);
    if (f.type == "turn_context") return ParseCodexTurnContext(f);
  }
  m.UUID = f.uuid;
  m.Type = f.type;
  m.Timestamp = f.timestamp;
  m.Role = f.role;
  m.ToolName = f.toolName;
  m.ToolUseID = f.toolUseId;
  m.ParentToolUseID = f.parentToolUseId;
  m.ParentUUID = f.parentUuid;
  m.IsSidechain = f.isSidechain;
  m.IsMeta = f.isMeta;
  m.IsCompactSummary = f.isCompactSummary;
  m.RequestID = f.requestId;
  // A message object decides alone: when it has no content, a top-level content member is not used
  // in its place.
  if (Present(f.message)) {
    std::optional<Raw> content;
    if (Error e = DecodeMessageObject(*f.message, &m, &content))
      return Errorf("sessions: parse line: {}", e);
    if (Present(content)) m.Content = ParseContentBlocks(content);
  } else if (Present(f.content)) {
    m.Content = ParseContentBlocks(f.content);
  }
  if (f.type == "session_meta" && Present(f.payload)) m.ForkedFromID = ForkedFrom(*f.payload);
  return m;
}

std::optional<json::Value> DecodeToolInput(std::string_view raw) {
  // DecodeAny looks at the kind only to tell null apart and otherwise decodes the text itself, so
  // Object can stand for a value of another kind.
  return DecodeAny(Raw{raw, raw == "null" ? Kind::Null : Kind::Object});
}

std::string SubagentTypeOf(const std::string& name, const std::optional<json::Value>& input) {
  return SubagentTypeFromInput(name, input);
}

// Tries the quick scan first. When it declines, or the line is empty or too long, the full walk
// decides and words the error.
Error ParseSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m) {
  ClearForReuse(m);
  if (!line.empty() && line.size() <= kMaxLineBytes && ScanSummaryLine(line, texts, m)) return {};
  return WalkSummaryLine(line, texts, m);
}

// Passes on the scan's answer as it is; unlike ParseSummaryLine it does not fall back to the walk.
bool ParseSummaryLineAhead(std::string_view ahead, bool at_end, const SummaryTexts& texts,
                           Message* m, size_t* used, AheadBits* kept) {
  ClearForReuse(m);
  return ScanSummaryLineAhead(ahead, at_end, texts, m, used, kept);
}

Error WalkSummaryLine(std::string_view line, const SummaryTexts& texts, Message* m) {
  // Cleared again, since a scan that declined the line may have written to m before.
  ClearForReuse(m);
  if (line.size() > kMaxLineBytes)
    return Error::New(fmt::format("sessions: line exceeds {} bytes ({})", kMaxLineBytes, line.size()));
  if (line.empty()) return Error::New("sessions: empty line");
  auto whole = jsonscan::Whole(line);
  if (!whole.ok()) return Errorf("sessions: parse line: {}", whole.error());
  if (whole->kind == Kind::Null) return {};
  if (whole->kind != Kind::Object)
    return Errorf("sessions: parse line: {}",
                  Error::New(fmt::format("json: cannot unmarshal {} into a transcript line",
                                         jsonscan::KindName(whole->kind))));
  // The members ParseLine reads, with the same checks in the same order
  // (the first failure decides the error); those no summary reader reads
  // are only checked.
  std::optional<Raw> content, message;
  // Only whether there is a payload matters: such a line is read again by ParseLine.
  bool payload = false;
  Error err;
  jsonscan::Members(*whole, [&](std::string_view key, const Raw& v) {
    switch (key.empty() ? 0 : key[0]) {
      case 'u':
        if (key == "uuid") err = CheckTextKind(v, key);
        break;
      case 't':
        if (key == "type")
          err = ReadText(v, key, &m->Type);
        else if (key == "timestamp")
          err = ReadText(v, key, &m->Timestamp);
        else if (key == "toolName")
          err = ReadText(v, key, &m->ToolName);
        else if (key == "toolUseId")
          err = ReadText(v, key, &m->ToolUseID);
        break;
      case 'r':
        if (key == "role")
          err = ReadText(v, key, &m->Role);
        else if (key == "requestId")
          err = ReadText(v, key, &m->RequestID);
        break;
      case 'c': if (key == "content") content = v; break;
      case 'p':
        if (key == "payload") payload = v.kind != Kind::Null;
        else if (key == "parentToolUseId" || key == "parentUuid")
          err = CheckTextKind(v, key);
        break;
      case 'i':
        if (key == "isSidechain")
          err = ReadFlag(v, key, &m->IsSidechain);
        else if (key == "isMeta" || key == "isCompactSummary") err = FlagKind(v, key);
        break;
      case 'm':
        if (key == "message") {
          if (v.kind != Kind::Null && v.kind != Kind::Object) err = Mismatch(v, key, "object");
          message = v;
        }
        break;
      default: break;
    }
    return !err;
  });
  if (err) return Errorf("sessions: parse line: {}", err);
  if (payload || m->Type == "token_count") {
    // A Codex record or a running token count: read whole, as every reader
    // of them reads it.
    auto full = ParseLine(line);
    if (!full.ok()) return full.error();
    *m = std::move(*full);
    return {};
  }
  if (Present(message)) {
    std::optional<Raw> inner;
    if (Error e = DecodeMessageObject(*message, m, &inner))
      return Errorf("sessions: parse line: {}", e);
    // The role is tested after DecodeMessageObject, which may have just filled it from the
    // message.
    if (Present(inner))
      SummaryContent(*inner, TextWant{texts, m->Role == "user" || m->Type == "user"}, &m->Content);
  } else if (Present(content)) {
    SummaryContent(*content, TextWant{texts, m->Role == "user" || m->Type == "user"}, &m->Content);
  }
  return {};
}

Workspace ExtractWorkspaceContext(std::string_view line) {
  Workspace w;
  auto whole = jsonscan::Whole(line);
  if (!whole.ok() || whole->kind != Kind::Object) return w;
  std::string type, cwd, branch, pcwd, pbranch;
  // One member of the wrong kind, at any of the three levels, makes the whole result empty, even
  // when a directory was already read.
  bool ok = true;
  jsonscan::Members(*whole, [&](std::string_view key, const Raw& v) {
    Error err;
    if (key == "type")
      err = ReadText(v, key, &type);
    else if (key == "cwd")
      err = ReadText(v, key, &cwd);
    else if (key == "gitBranch")
      err = ReadText(v, key, &branch);
    else if (key == "payload" && v.kind != Kind::Null) {
      if (v.kind != Kind::Object) {
        ok = false;
        return false;
      }
      jsonscan::Members(v, [&](std::string_view k2, const Raw& p) {
        if (k2 == "cwd")
          err = ReadText(p, k2, &pcwd);
        else if (k2 == "git" && p.kind != Kind::Null) {
          if (p.kind != Kind::Object) {
            err = Mismatch(p, k2, "object");
            return false;
          }
          jsonscan::Members(p, [&](std::string_view k3, const Raw& g) {
            if (k3 == "branch") err = ReadText(g, k3, &pbranch);
            return !err;
          });
        }
        return !err;
      });
    }
    if (err) ok = false;
    return ok;
  });
  if (!ok) return w;
  // Decided after the walk, since type may follow the other members. A session_meta line uses its
  // payload's values alone, even when they are empty and the top level has some.
  if (type == "session_meta") {
    w.Cwd = std::string(strutil::TrimSpace(pcwd));
    w.GitBranch = std::string(strutil::TrimSpace(pbranch));
  } else {
    w.Cwd = std::string(strutil::TrimSpace(cwd));
    w.GitBranch = std::string(strutil::TrimSpace(branch));
  }
  return w;
}

// Blank text is hidden, while a tool result is shown for its error flag alone, so a failure
// without output stays visible. A type not named here is hidden.
bool IsDisplayableBlock(const ContentBlock& b) {
  if (b.Type == "text" || b.Type == "system" || b.Type == "thinking")
    return !strutil::TrimSpace(b.Text).empty();
  if (b.Type == "tool_use") return !b.Name.empty() || b.Input.has_value() || b.Output.has_value();
  if (b.Type == "tool_result")
    return b.Output.has_value() || !strutil::TrimSpace(b.Text).empty() || b.IsError;
  return false;
}

bool IsDisplayableMessage(const Message& m) {
  for (const ContentBlock& b : m.Content)
    if (IsDisplayableBlock(b)) return true;
  return false;
}

std::string_view TrimNewline(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Back off from a character the cut would split: at most three
  // continuation bytes. For valid text this is the longest valid prefix;
  // bytes that are not UTF-8 anywhere else are kept as they are.
  size_t n = max;
  // s[n] is the first byte left out, and it exists because n is below the size. For the bytes 61
  // E2 82 AC and max 3, it steps back over AC and 82, stops at the lead byte E2 and returns the
  // one byte 61.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  return s.substr(0, n);
}

bool ValidSessionIDText(std::string_view id) {
  // The loop would accept an empty id, while the pattern asks for at least one character.
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Usage ----

Usage& Usage::operator+=(const Usage& o) {
  InputTokens = AddTokens(InputTokens, o.InputTokens);
  OutputTokens = AddTokens(OutputTokens, o.OutputTokens);
  CacheCreationTokens = AddTokens(CacheCreationTokens, o.CacheCreationTokens);
  CacheReadTokens = AddTokens(CacheReadTokens, o.CacheReadTokens);
  ReasoningOutputTokens = AddTokens(ReasoningOutputTokens, o.ReasoningOutputTokens);
  return *this;
}

// a is taken by value and is itself the copy that becomes the sum.
Usage operator+(Usage a, const Usage& b) { return a += b; }

Usage SubtractClamped(const Usage& a, const Usage& b) {
  auto d = [](int64_t x, int64_t y) -> int64_t {
    if (x <= y) return 0;
    int64_t r;
    // With x above y the difference can pass the range only when y is negative; it is then held at
    // INT64_MAX.
    return __builtin_sub_overflow(x, y, &r) ? INT64_MAX : r;
  };
  Usage u;
  u.InputTokens = d(a.InputTokens, b.InputTokens);
  u.OutputTokens = d(a.OutputTokens, b.OutputTokens);
  u.CacheCreationTokens = d(a.CacheCreationTokens, b.CacheCreationTokens);
  u.CacheReadTokens = d(a.CacheReadTokens, b.CacheReadTokens);
  u.ReasoningOutputTokens = d(a.ReasoningOutputTokens, b.ReasoningOutputTokens);
  return u;
}

// ---- CodexTotals ----

void CodexTotals::Apply(Message& m) {
  // Only the first session_meta naming a parent sets the fork's start; forked_ keeps later ones
  // from moving it.
  if (m.Type == "session_meta"sv && !m.ForkedFromID.empty() && !forked_) {
    forked_ = true;
    fork_start_ = m.Timestamp;
    return;
  }
  if (m.Type != "token_count"sv || m.Usage.IsZero()) return;
  const int64_t n = m.Usage.TotalTokens();
  const int64_t c = current_.TotalTokens();
  // A counter has restarted when its total drops and the line has no turn usage, or when the total
  // equals the last turn's usage, as in a first turn. After a run at 500, a count of 80 with a
  // turn of 80 moves 500 to finished_ and gives 580. A repeat of the same total is no restart.
  bool newRun = c != 0 && n != c &&
                ((m.TurnUsage.IsZero() && n < c) || (!m.TurnUsage.IsZero() && m.TurnUsage == m.Usage));
  if (newRun) {
    finished_ += current_;
    current_ = m.Usage;
  } else if (n >= c) {
    current_ = m.Usage;
  }
  Usage total = finished_ + current_;
  // A fork starts with its parent's history copied in, written before the
  // fork's own start: what the copied counters reached is the parent's.
  if (forked_ && !fork_start_.empty() && !m.Timestamp.empty() && m.Timestamp < fork_start_)
    baseline_ = total;
  // With a baseline of 1000, a later total of 1300 becomes 300, and a line copied from the parent
  // becomes zero. The timestamps above are compared as text, which follows time only while they
  // share one format.
  m.Usage = SubtractClamped(total, baseline_);
}

// ---- ResponseOnce ----

std::string ResponseOnce::Key(const Message& m) {
  // Both ids are needed; a line lacking either has no key, and Fold leaves its usage as it is.
  if (m.MessageID.empty() || m.RequestID.empty()) return "";
  std::string k = m.MessageID;
  // The separator keeps different pairs apart: without it "ab" with "c" and "a" with "bc" would
  // make the same key.
  k += '\x1f';
  k += m.RequestID;
  return k;
}

// Records a response without touching its usage. Unlike Fold it remembers a message id that comes
// without a request id.
void ResponseOnce::Note(const Message& m) {
  std::string k = Key(m);
  if (!k.empty()) keys_.insert(std::move(k));
  if (!m.MessageID.empty()) ids_.insert(m.MessageID);
}

bool ResponseOnce::Fold(Message& m) {
  std::string k = Key(m);
  if (k.empty()) return false;
  // insert reports false in second when the key was already there, so the lookup and the recording
  // are one step.
  if (!keys_.insert(std::move(k)).second) {
    m.Usage = Usage{};
    return true;
  }
  ids_.insert(m.MessageID);
  return false;
}

// ---- LineReader ----

LineReader::LineReader(int fd, size_t max_total) : fd_(fd), budget_(max_total) {}

// Overwrites the whole buffer, so it may be called only when pos_ has reached len_. False means
// the end of input or a failed read; Next tells them apart by errno_.
bool LineReader::Fill() {
  if (eof_) return false;
  // A spent budget is reported just like the end of the file, even in the middle of a line.
  if (budget_ == 0) {
    eof_ = true;
    return false;
  }
  size_t want = std::min(sizeof buf_, budget_);
  while (true) {
    ssize_t n = ::read(fd_, buf_, want);
    // A read interrupted by a signal has taken nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errno_ = errno;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    budget_ -= len_;
    return true;
  }
}

// Gathers a line across as many buffers as it needs. A file ending in a line feed gives its last
// line without eof, and then one more, empty line with eof set.
Result<LineReader::Line> LineReader::Next() {
  Line out;
  while (true) {
    if (pos_ == len_ && !Fill()) {
      if (errno_ != 0) {
        int e = errno_;
        // Cleared so that the failure is reported once; a further call tries to read again.
        errno_ = 0;
        return Error::New(std::strerror(e));
      }
      out.eof = true;
      if (out.too_long) out.text.clear();
      return out;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
    if (!out.too_long) {
      // Tested before the append, so the text never grows past the limit however long the line is.
      if (out.text.size() + take > kMaxReadLineBytes) {
        out.too_long = true;
        // Swapping with an empty string gives the memory back, which clear would not do. The rest
        // of the line is then read and skipped up to its line feed.
        std::string().swap(out.text);
      } else {
        out.text.append(start, take);
      }
    }
    pos_ += take;
    if (nl) return out;
  }
}

// ---- BlockLineReader ----

namespace {
// The buffer the thread's last reader left. A fresh buffer for every file
// would be memory the allocator maps, faults in and gives back each time,
// every step of it under the one lock of the process's address space that
// all the pool's threads then queue on. A buffer grown for one very long
// line is let go rather than kept.
constexpr size_t kSpareMaxBytes = (size_t{1} << 20) + 1;
// The buffer and its size travel together; a cap of 0 means there is no spare to take.
struct SpareBlock {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};
// One per thread, so taking and leaving a buffer needs no lock.
thread_local SpareBlock spare;
}  // namespace

BlockLineReader::~BlockLineReader() {
  // Only a buffer larger than the current spare replaces it; otherwise buf_ is freed with the
  // reader.
  if (cap_ > spare.cap && cap_ <= kSpareMaxBytes) {
    spare.buf = std::move(buf_);
    spare.cap = cap_;
  }
}

BlockLineReader::BlockLineReader(int fd, size_t block) : fd_(fd), block_(block) {
  buf_ = std::move(spare.buf);
  cap_ = spare.cap;
  // Set to 0 along with the moved buffer, so that a second reader alive on the same thread
  // allocates its own instead of counting on memory it does not have.
  spare.cap = 0;
}

Error BlockLineReader::Fill() {
  // Keep the unfinished line, at the front, and read a block after it.
  if (start_ > 0) {
    // memmove because the two ranges may overlap. All the offsets shift with the bytes, and views
    // handed out earlier no longer show their lines.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  // The unfinished line may take up to half a block before the buffer
  // grows: a file longer than a block then keeps the thread's one buffer.
  if (cap_ < end_ + (end_ == 0 ? block_ : std::max<size_t>(1, block_ / 2))) {
    // With a block and buffer of 65536 bytes, an unfinished line of 20000 needs 52768 and stays.
    // One of 40000 needs 72768, so the buffer grows to the larger of 105536 and 131072.
    size_t cap = std::max(end_ + block_, cap_ * 2);
    std::unique_ptr<char[]> grown(new char[cap]);  // not zero-filled
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  while (true) {
    // There must be at least one free byte, which the max with 1 above ensures for an unfinished
    // line: a read of zero bytes returns 0 and would pass for the end of input.
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::strerror(errno));
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return {};
  }
}

std::string_view BlockLineReader::Ahead() const {
  // Inside a line being dropped the bytes belong to no line the caller may have.
  if (dropping_) return {};
  return std::string_view(buf_.get() + start_, end_ - start_);
}

void BlockLineReader::Take(size_t n) {
  // n must not exceed the size of what Ahead returned, or start_ would pass end_.
  start_ += n;
  // The search may not begin before the new start, but what was already searched beyond it is not
  // searched again.
  scan_ = std::max(scan_, start_);
}

// Hands out lines from the buffer and calls Fill only when it holds no further line feed. start_
// marks where the current line begins and scan_ how far it has been searched, so a long line is
// not searched again from its start after each read.
Result<BlockLineReader::Line> BlockLineReader::Next() {
  Line out;
  while (true) {
    const void* nl = scan_ < end_ ? std::memchr(buf_.get() + scan_, '\n', end_ - scan_) : nullptr;
    if (nl != nullptr) {
      size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      // The end of a line already being dropped, or of one that turns out too long only now that
      // its line feed is found; both are reported once, without text.
      if (dropping_ || stop - start_ > kMaxReadLineBytes) {
        out.too_long = true;
      } else {
        out.text = std::string_view(buf_.get() + start_, stop - start_);
      }
      dropping_ = false;
      start_ = scan_ = stop;
      return out;
    }
    scan_ = end_;
    if (dropping_ || end_ - start_ > kMaxReadLineBytes) {
      // Past the limit: what was read of the line is dropped unkept.
      dropping_ = true;
      // Leaves Fill nothing to keep, so the buffer does not grow with the rest of the line.
      start_ = end_;
    }
    // Tested only after the search, so complete lines still in the buffer come out before the end
    // is reported.
    if (eof_) {
      out.eof = true;
      if (dropping_) {
        out.too_long = true;
      } else {
        out.text = std::string_view(buf_.get() + start_, end_ - start_);
      }
      dropping_ = false;
      // With everything consumed, a further call returns an empty line with eof set again and
      // makes no read.
      start_ = scan_ = end_;
      return out;
    }
    if (Error err = Fill()) return err;
  }
}

}  // namespace zv::sessions
