// Small transcript fixtures for the session tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "insight/sessions/sessions.h"
#include "support/testenv.h"

namespace zv::sessions::fixtures {

// Adds a response of the given key to a list made by hand, its key written
// after the list's others, as a reader lays them out.
inline void AddResponse(std::vector<CountedResponse>& list, std::string& keys, std::string_view key,
                        const Usage& usage) {
  CountedResponse& r = list.emplace_back();
  r.Usage = usage;
  // The offset is read before the append below, while the buffer's size is still where this key
  // will begin: with "ab" held, adding "cde" gives KeyAt 2 and KeySize 3.
  r.KeyAt = keys.size();
  r.KeySize = key.size();
  keys.append(key);
}

// One Claude Code line, compact as Claude Code writes it.
inline std::string userLine(const std::string& ts, const std::string& text,
                            const std::string& cwd = "") {
  // The piece brings its own trailing comma, so leaving it out for an empty cwd still gives valid
  // JSON.
  std::string c = cwd.empty() ? "" : fmt::format(R"("cwd":"{}",)", cwd);
  return fmt::format(
      R"({{"type":"user",{}"timestamp":"{}","message":{{"role":"user","content":[{{"type":"text","text":"{}"}}]}}}})",
      c, ts, text);
}

// Calls sharing msg_id and req_id stand for one response written over several lines, so two with
// 100 in and 10 out are expected to total 110, not 220. The text is pasted in unescaped: a caller
// wanting quotes or newlines passes them already escaped for JSON.
inline std::string assistantLine(const std::string& ts, const std::string& msg_id,
                                 const std::string& req_id, int in, int out,
                                 const std::string& text = "ok", bool sidechain = false) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","requestId":"{}","isSidechain":{},"message":{{"id":"{}","model":"claude-x","role":"assistant","content":[{{"type":"text","text":"{}"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}}}}})",
      ts, req_id, sidechain ? "true" : "false", msg_id, text, in, out);
}

inline std::string codexMeta(const std::string& ts, const std::string& cwd,
                             const std::string& forked_from = "") {
  // Here the comma leads, since the field follows cwd as the last in the payload.
  std::string f = forked_from.empty() ? "" : fmt::format(R"(,"forked_from_id":"{}")", forked_from);
  return fmt::format(R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"x","cwd":"{}"{}}}}})",
                     ts, cwd, f);
}

// The totals are the session's running counters and the last_ values one step's share, so after a
// total of 1000 a step of 1500 is written with 2500. Nothing ties them together here, which lets a
// test repeat an event or restart the counter.
inline std::string codexTokens(const std::string& ts, int total_in, int total_out, int last_in,
                               int last_out) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0}}}}}}}})",
      ts, total_in, total_out, last_in, last_out);
}

inline std::string codexMessage(const std::string& ts, const std::string& role,
                                const std::string& text) {
  return fmt::format(
      R"({{"type":"response_item","timestamp":"{}","payload":{{"type":"message","role":"{}","content":[{{"type":"input_text","text":"{}"}}]}}}})",
      ts, role, text);
}

inline std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  // The last line gets its newline too, so more text can be appended directly; an empty string
  // becomes a blank line.
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// Sets a file's modification time (seconds since 1970).
inline void setMtime(const std::string& path, long seconds, long nanos = 0) {
  struct timespec ts[2];
  ts[0].tv_sec = seconds;
  ts[0].tv_nsec = nanos;
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace zv::sessions::fixtures
