// Does one configured MCP server start and answer the MCP initialize request
// within a time limit?
//
// Verify starts the server's command with pipes on its standard streams,
// writes one initialize request as a line of JSON (MCP's stdio framing),
// reads replies until the one that answers it, and kills the server's
// process group, so no child outlives the call. For a server the built-in
// catalog knows, it also reports whether each required environment variable
// is supplied by the configuration or by this process. Verify never fails:
// every outcome, a server that cannot start included, is a ServerVerdict.
//
// install/mcpverify starts one server through procx (its process group is
// killed at the end, so no child outlives the check), writes the initialize
// request as one JSON line and reads line-framed replies (1 MiB a line; a
// Content-Length framed reply is read too). bench/mcpverify.sh times it
// against a Python script doing the same handshake with the reference server
// pinned in tools/mcp/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "install/mcpdiscovery/mcpdiscovery.h"

namespace zv::mcpverify {

struct EnvPresence {
  std::string Key;
  bool Present = false;
  // "config", "config-empty", "process" or "missing".
  std::string Source;
};

struct ServerVerdict {
  mcpdiscovery::ServerEntry Server;  // as handed to Verify
  std::string Status;                // "ok" or "failed"
  bool OK = false;
  int64_t DurationMs = 0;
  std::string Message;
  std::vector<EnvPresence> Presence;  // the catalog's required variables, in its order
  std::string EnvDocsURL;             // set only with required variables

  json::Value ToJSON() const;
};

// The time limit used for a limit of zero or less.
inline constexpr int64_t kDefaultTimeoutMs = 3000;
// The longest reply line (or Content-Length body) read, in bytes.
inline constexpr size_t kMaxMessageBytes = 1048576;

ServerVerdict Verify(const ctx::Context& ctx, int64_t timeout_ms,
                     const mcpdiscovery::ServerEntry& entry);

// The initialize request as written: one compact JSON line, members in
// lexical order, ending in a line feed.
std::string InitializeRequest();

// Reads the server's standard output as it arrives and judges the reply to
// the initialize request. Replies are lines of JSON; a reply framed with a
// Content-Length header block is read too.
class ReplyReader {
 public:
  enum class State { kPending, kOK, kFailed };
  // Takes the next bytes; the state once they are read.
  State Feed(std::string_view bytes);
  // The output ended (the server exited).
  State End();
  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  State Fail(std::string msg);
  State Run();
  State Judge(std::string_view body);
  // The next whole line from pos_, without its line ending; false when none
  // is complete yet (or a line is over the cap, which fails).
  bool NextLine(std::string* line, bool at_end);

  enum class Mode { kMessage, kHeaders, kBody };
  Mode mode_ = Mode::kMessage;
  std::string buf_;
  size_t pos_ = 0;
  int64_t length_ = -1;
  State state_ = State::kPending;
  std::string error_;
};

}  // namespace zv::mcpverify
