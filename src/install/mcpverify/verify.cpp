#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/mcpcatalog/mcpcatalog.h"
#include "install/mcpverify/mcpverify.h"
#include "platform/procx/procx.h"

extern char** environ;

namespace zv::mcpverify {
namespace {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

struct LaunchSpec {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  Env Environment;
};

// The launch spec of a Claude JSON source: the server object at the entry's
// scope replaces the command (when not empty), the arguments (when given)
// and supplies the string-valued variables.
zv::Error FromClaudeJSON(const std::string& bytes, const mcpdiscovery::ServerEntry& entry,
                         LaunchSpec* spec) {
  auto doc = json::Decode(bytes);
  if (!doc.ok()) return Errorf("mcp verify: parse source JSON: {}", doc.error());
  if (!doc->is_object()) {
    return Errorf("mcp verify: parse source JSON: {}",
                  zv::Error::New(fmt::format("json: cannot unmarshal {} into a config object",
                                             json::TypeName(doc.value()))));
  }
  const json::Value* servers = mcpdiscovery::ServersAt(doc.value(), entry.Scope);
  const json::Value* server = servers && servers->is_object() ? servers->Get(entry.Name) : nullptr;
  if (server == nullptr || !server->is_object()) return {};
  if (const json::Value* c = server->Get("command"); c && c->is_string() && !c->as_string().empty())
    spec->Command = c->as_string();
  if (const json::Value* a = server->Get("args"); a && !a->is_null()) {
    if (!a->is_array()) {
      return Errorf("mcp verify: parse source JSON: {}",
                    zv::Error::New("json: cannot unmarshal args into []string"));
    }
    std::vector<std::string> args;
    for (const json::Value& v : a->as_array()) {
      if (!v.is_string()) {
        return Errorf("mcp verify: parse source JSON: {}",
                      zv::Error::New("json: cannot unmarshal args into []string"));
      }
      args.push_back(v.as_string());
    }
    spec->Args = std::move(args);
  }
  if (const json::Value* env = server->Get("env"); env && env->is_object()) {
    for (const auto& [k, v] : env->as_object()) {
      if (v.is_string()) spec->Environment[k] = v.as_string();
    }
  }
  return {};
}

// The launch spec of a Codex config.toml: the server's table, read as TOML
// (its command, args and env table of texts).
zv::Error FromCodexTOML(const std::string& bytes, const mcpdiscovery::ServerEntry& entry,
                        LaunchSpec* spec) {
  auto doc = harnessconfig::DecodeCodexTOML(bytes);
  if (!doc.ok()) {
    return Errorf("mcp verify: parse source TOML: {}", harnessconfig::CodexTOMLSyntaxError(doc.error()));
  }
  const harnessconfig::TOMLValue* server =
      harnessconfig::LookupTOML(doc.value(), {"mcp_servers", entry.Name});
  if (server == nullptr || !server->IsTable()) return {};
  const harnessconfig::TOMLTable& t = *server->AsTable();
  if (auto c = t.find("command"); c != t.end() && c->second.AsString() && !c->second.AsString()->empty())
    spec->Command = *c->second.AsString();
  if (auto a = t.find("args"); a != t.end() && a->second.AsArray()) {
    std::vector<std::string> args;
    for (const harnessconfig::TOMLValue& v : *a->second.AsArray()) {
      if (!v.AsString()) return {};
      args.push_back(*v.AsString());
    }
    spec->Args = std::move(args);
  }
  if (auto env = t.find("env"); env != t.end() && env->second.AsTable()) {
    for (const auto& [k, v] : *env->second.AsTable()) {
      if (v.AsString()) spec->Environment[k] = *v.AsString();
    }
  }
  return {};
}

zv::Error LaunchSpecFromEntry(const mcpdiscovery::ServerEntry& entry, LaunchSpec* spec) {
  spec->Name = entry.Name;
  spec->Command = entry.Command;
  spec->Args = entry.Args;
  if (entry.Source.empty()) return {};
  auto bytes = fsutil::ReadFile(entry.Source);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return {};
    return Errorf("mcp verify: read source {}: {}", strutil::Quote(entry.Source), bytes.error());
  }
  if (entry.Harness == "codex") return FromCodexTOML(bytes.value(), entry, spec);
  return FromClaudeJSON(bytes.value(), entry, spec);
}

std::string JoinMessages(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string_view t = strutil::TrimSpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// The catalog's check of a known server's required variables: the rows, and
// the message ("" when the catalog has nothing to say); false when one is
// missing.
bool CatalogPreflight(const LaunchSpec& spec, ServerVerdict* res, std::string* message) {
  mcpcatalog::Entry entry;
  if (!mcpcatalog::Lookup(spec.Name, &entry) || entry.RequiredEnv.empty()) return true;
  res->EnvDocsURL = entry.DocsURL;
  std::vector<std::string> missing;
  for (const std::string& key : entry.RequiredEnv) {
    EnvPresence row{key, false, "missing"};
    if (auto it = spec.Environment.find(key); it != spec.Environment.end()) {
      row.Present = !it->second.empty();
      row.Source = row.Present ? "config" : "config-empty";
    } else if (!env::Get(key).empty()) {
      row.Present = true;
      row.Source = "process";
    }
    if (!row.Present) missing.push_back(key);
    res->Presence.push_back(std::move(row));
  }
  if (!missing.empty()) {
    *message = fmt::format("missing required env keys: {} (see {})", strutil::Join(missing, ", "),
                           entry.DocsURL);
    return false;
  }
  *message = "required env present: " + strutil::Join(entry.RequiredEnv, ", ");
  return true;
}

// This process's environment with the configured variables laid over it.
std::vector<std::string> ChildEnvironment(const Env& configured) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (configured.count(name)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : configured) out.push_back(k + "=" + v);
  return out;
}

bool SameID(const json::Value* id) {
  if (id == nullptr) return false;
  if (id->is_string()) return id->as_string() == "1";
  double d = 0;
  return id->is_number() && id->GetDouble(&d) && d == 1.0;
}

}  // namespace

json::Value ServerVerdict::ToJSON() const {
  json::Object o;
  o.Set("server", Server.ToJSON());
  o.Set("status", Status);
  o.Set("ok", OK);
  o.Set("durationMs", DurationMs);
  o.Set("message", Message);
  if (!Presence.empty()) {
    json::Array rows;
    for (const EnvPresence& p : Presence)
      rows.push_back(json::Object{{"key", p.Key}, {"present", p.Present}, {"source", p.Source}});
    o.Set("envPresence", json::Value(std::move(rows)));
  }
  if (!EnvDocsURL.empty()) o.Set("envDocsUrl", EnvDocsURL);
  return json::Value(std::move(o));
}

std::string InitializeRequest() {
  return "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},"
         "\"clientInfo\":{\"name\":\"zolvane\",\"version\":\"dev\"},\"protocolVersion\":\"2024-11-05\"}}\n";
}

// --- Reading replies. ---

ReplyReader::State ReplyReader::Fail(std::string msg) {
  state_ = State::kFailed;
  error_ = std::move(msg);
  return state_;
}

ReplyReader::State ReplyReader::Feed(std::string_view bytes) {
  if (state_ != State::kPending) return state_;
  buf_.append(bytes);
  return Run();
}

bool ReplyReader::NextLine(std::string* line, bool at_end) {
  size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) {
    // One byte over the cap for a carriage return before the line feed.
    if (buf_.size() - pos_ > kMaxMessageBytes + 1) {
      Fail(fmt::format("MCP response line exceeds {} bytes", kMaxMessageBytes));
      return false;
    }
    if (!at_end || pos_ == buf_.size()) return false;
    nl = buf_.size();
  }
  std::string_view l(buf_.data() + pos_, nl - pos_);
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  pos_ = nl < buf_.size() ? nl + 1 : nl;
  if (l.size() > kMaxMessageBytes) {
    Fail(fmt::format("MCP response line exceeds {} bytes", kMaxMessageBytes));
    return false;
  }
  *line = std::string(l);
  return true;
}

ReplyReader::State ReplyReader::Run() {
  while (state_ == State::kPending) {
    if (mode_ == Mode::kBody) {
      if (buf_.size() - pos_ < static_cast<size_t>(length_)) break;
      std::string body = buf_.substr(pos_, static_cast<size_t>(length_));
      pos_ += static_cast<size_t>(length_);
      mode_ = Mode::kMessage;
      length_ = -1;
      Judge(body);
      continue;
    }
    std::string line;
    if (!NextLine(&line, false)) break;
    std::string_view t = strutil::TrimSpace(line);
    if (mode_ == Mode::kMessage) {
      if (t.empty()) continue;
      if (t.front() == '{' || t.front() == '[') {
        Judge(line);
        continue;
      }
      mode_ = Mode::kHeaders;  // a Content-Length framed reply
    }
    if (line.empty()) {
      if (length_ < 0) return Fail("MCP response missing content length");
      mode_ = Mode::kBody;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return Fail("invalid MCP response header");
    if (strutil::ToLower(strutil::TrimSpace(line.substr(0, colon))) == "content-length") {
      std::string_view v = strutil::TrimSpace(std::string_view(line).substr(colon + 1));
      int64_t n = 0;
      bool ok = !v.empty();
      for (char ch : v) {
        // Digits only, and no further once past the cap (no overflow).
        if (ch < '0' || ch > '9' || n > static_cast<int64_t>(kMaxMessageBytes)) {
          ok = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      if (!ok || n > static_cast<int64_t>(kMaxMessageBytes))
        return Fail("invalid MCP response content length");
      length_ = n;
    }
  }
  // Keep the buffer small: drop what was read.
  if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return state_;
}

ReplyReader::State ReplyReader::End() {
  if (state_ != State::kPending) return state_;
  if (mode_ == Mode::kMessage) {
    // A last line without its line feed still counts.
    std::string line;
    if (NextLine(&line, true)) {
      std::string_view t = strutil::TrimSpace(line);
      if (!t.empty() && (t.front() == '{' || t.front() == '[')) Judge(line);
    }
    if (state_ != State::kPending) return state_;
  }
  if (mode_ == Mode::kBody) return Fail("incomplete MCP response body");
  return Fail("server exited before MCP initialize response");
}

ReplyReader::State ReplyReader::Judge(std::string_view body) {
  auto doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return Fail("invalid MCP JSON response");
  const json::Value* err = doc->Get("error");
  int64_t code = 0;
  if (err != nullptr && !err->is_null()) {
    const json::Value* c = err->is_object() ? err->Get("code") : nullptr;
    if (!err->is_object() || (c != nullptr && !c->is_null() && !c->GetInt64(&code)))
      return Fail("invalid MCP JSON response");
    const json::Value* m = err->Get("message");
    if (m != nullptr && !m->is_null() && !m->is_string()) return Fail("invalid MCP JSON response");
  }
  if (!SameID(doc->Get("id"))) return state_;  // a notification, or a request of the server's
  if (err != nullptr && !err->is_null())
    return Fail(fmt::format("initialize rejected with JSON-RPC code {}", code));
  const json::Value* result = doc->Get("result");
  if (result == nullptr || result->is_null()) return Fail("initialize response missing result");
  state_ = State::kOK;
  return state_;
}

// --- Verify. ---

ServerVerdict Verify(const ctx::Context& ctx, int64_t timeout_ms,
                     const mcpdiscovery::ServerEntry& entry) {
  const auto start = Clock::now();
  ServerVerdict res;
  res.Server = entry;
  res.Status = "failed";
  auto finish = [&](std::string message, bool ok) {
    res.Message = std::move(message);
    res.OK = ok;
    res.Status = ok ? "ok" : "failed";
    res.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return res;
  };

  LaunchSpec spec;
  if (zv::Error e = LaunchSpecFromEntry(entry, &spec)) return finish(e.Message(), false);
  std::string preflight;
  const bool preflight_ok = CatalogPreflight(spec, &res, &preflight);
  if (strutil::TrimSpace(spec.Command).empty()) return finish("server command is empty", false);
  auto outcome = [&](const std::string& text, bool handshake_ok) {
    return finish(JoinMessages({preflight, text}), handshake_ok && preflight_ok);
  };

  const int64_t limit_ms = timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs;
  const std::chrono::milliseconds limit(limit_ms);

  // A missing program is told apart from one that cannot be started.
  if (spec.Command.find('/') == std::string::npos) {
    if (!procx::LookPath(spec.Command).ok()) return outcome("start server failed: command not found", false);
  } else if (auto st = fsutil::Stat(spec.Command); !st.ok() && fsutil::IsNotExist(st.error())) {
    return outcome("start server failed: command not found", false);
  }

  ReplyReader reader;
  procx::RunSpec run;
  run.program = spec.Command;
  run.args = spec.Args;
  run.env = ChildEnvironment(spec.Environment);
  run.timeout = limit;
  run.discard_stderr = true;  // read by no one: nothing of it reaches the result
  run.stdin_data = InitializeRequest();
  run.hold_stdin = true;
  run.end_group = true;
  run.exit_drain = std::chrono::milliseconds(50);
  run.on_output = [&reader](procx::OutputStream stream, std::string_view chunk) {
    if (stream == procx::OutputStream::Stdout) reader.Feed(chunk);
  };
  run.stop_when = [&reader] { return reader.state() != ReplyReader::State::kPending; };

  auto out = procx::Run(ctx, run);
  if (!out.ok()) {
    if (ctx.Done()) return outcome("timeout after " + timefmt::FormatDuration(limit), false);
    return outcome("start server failed: unable to launch command", false);
  }
  if (reader.state() == ReplyReader::State::kPending) {
    if (out->timed_out) {
      return outcome("timeout after " + timefmt::FormatDuration(limit), false);
    }
    reader.End();
  }
  if (reader.state() == ReplyReader::State::kOK) return outcome("initialize handshake completed", true);
  return outcome(reader.error(), false);
}

}  // namespace zv::mcpverify
