// Relay frames: the text messages a device exchanges with the vault service
// over its one WebSocket connection, so that an outside client holding a
// grant can call a fixed set of vault tools that run where the secrets are.
// Each frame is one canonical JSON object; "hello" and "result" frames are
// signed by the device (the service verifies them with the device's public
// signing key; the parser here checks their form only).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "secrets/zvv1/value.h"

namespace zv::zvv1 {

inline constexpr std::array<std::string_view, 5> kRelayFrameTypes = {"hello", "ready", "reauth", "call",
                                                                     "result"};
// The first seven are the base tools, the last two the input tools.
inline constexpr std::array<std::string_view, 9> kRelayTools = {
    "search", "list", "describe", "set", "delete", "request", "run", "request_input", "input_deliver"};
inline constexpr std::array<std::string_view, 3> kRelayScopes = {"vault-mcp:read", "vault-mcp:write",
                                                                 "vault-mcp:use"};
inline constexpr std::array<std::string_view, 9> kRelayResultCodes = {
    "denied",   "pending_approval", "not_found", "invalid_args",  "conflict",
    "unsupported", "internal",      "expired",   "decrypt_failed"};
inline constexpr int64_t kDefaultRelayFrameCap = 131072;
inline constexpr size_t kMaxRelayVaults = 16;

// The scope a caller needs for the tool; "" for a name not in the table.
std::string_view ToolScope(std::string_view tool);

// The remote client on whose behalf a call is made.
struct RelayCaller : Valuer {
  std::string ClientID;
  std::string GrantID;
  std::vector<std::string> Scopes;
  Value JSONValue() const override;
  // The caller's scopes hold the one the tool needs (false for an unknown
  // tool).
  bool Covers(std::string_view tool) const;
};

// One record for every frame type; each type uses some members.
struct RelayFrame : Valuer {
  std::string Type;
  std::string DeviceID;             // hello
  std::vector<std::string> Vaults;  // hello
  std::vector<std::string> Tools;   // hello
  int64_t TS = 0;                   // hello
  int64_t Exp = 0;                  // ready
  std::string Token;                // reauth
  std::string Proof;                // reauth
  std::string CallID;               // call, result
  std::string VaultID;              // call
  std::string Tool;                 // call
  Object Args;                      // call
  RelayCaller Caller;               // call
  int64_t DeadlineMs = 0;           // call
  bool OK = false;                  // result
  Object Result;                    // result when OK
  std::string ErrorCode;            // result when not OK
  std::string Sig;                  // hello, result
  // The canonical object: what is sent, and (without "sig") what is signed.
  Value JSONValue() const override;
};

// Parses one received message: text only, at most cap bytes (cap <= 0:
// the default), already canonical, every key of its type present and no
// other.
Result<RelayFrame> ParseRelayFrame(std::string_view bytes, bool is_binary, int64_t cap = 0);

// Sign with the device's signing seed; the signed frame is parsed again, so
// what is returned is always a frame the parser accepts.
Result<RelayFrame> SignHello(RelayFrame hello, std::string_view seed);
Result<RelayFrame> SignResult(RelayFrame result, std::string_view seed);

}  // namespace zv::zvv1
