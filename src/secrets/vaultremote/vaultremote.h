// The vault remote client: a machine that must not hold secrets (a cloud
// coding-agent sandbox) signs in to the vault service with an OAuth device
// authorization grant (RFC 8628) and asks the vault's remote MCP endpoint
// to run one program on an online relay device of the user, under that
// device's own exec grants. No secret value reaches this machine; what
// comes back is the program's status and its redacted output.
//
// The sign-in lives in <home>/state/vault-remote.json (0600): the refresh
// token rotates on every use and a used one sent again revokes the grant,
// so every renewal runs under one lock and writes the rotated token before
// the new access token is used. A sandbox without a kept home can carry the
// refresh token in ZV_VAULT_MCP_REFRESH_TOKEN instead; such a seed is spent
// on its first use, and the record remembers its digest so it is never
// sent twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "platform/httpx/httpx.h"

namespace zv::vaultremote {

inline constexpr std::string_view kDefaultScope = "vault-mcp:use";
inline constexpr std::string_view kRecordSchema = "zolvane.vault-remote/v1";
inline constexpr std::string_view kRecordPath = "state/vault-remote.json";
inline constexpr std::string_view kSeedVar = "ZV_VAULT_MCP_REFRESH_TOKEN";
inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// One binding of a run: the variable on the device and the secret's name
// there.
struct Binding {
  std::string Var;
  std::string Ref;
};

struct RunRequest {
  std::vector<std::string> Argv;
  std::vector<Binding> Env;
  std::string Project;  // empty: not sent
  int64_t TimeoutS = 0;  // 0: not sent
  std::string VaultID;  // empty: not sent
};

// The checks of a run request, in order; the first failure is returned.
Error Validate(const RunRequest& r);

struct RunOutcome {
  int64_t ExitCode = 0;
  std::string Stdout;  // terminal-safe
  std::string Stderr;  // terminal-safe
  bool Truncated = false;
};

// A failure of the vault's secrets_run tool.
struct ToolError {
  std::string Code;
  int64_t RetryAfterS = 0;
};
const ToolError* AsToolError(const Error& err);

// What Login shows the user once: the code to confirm and where.
struct DeviceCodePrompt {
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;  // may be empty
  int64_t ExpiresInS = 0;
};
using PromptFn = std::function<void(const DeviceCodePrompt&)>;

using HTTPDo = std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;
using SleepFn = std::function<Error(const ctx::Context&, std::chrono::nanoseconds)>;

struct Config {
  std::string Home;         // the product home
  std::string Issuer;       // empty: the account service's origin
  std::string VaultOrigin;  // empty: the vault service's origin
  HTTPDo HTTP;              // empty: httpx, 120 s, no redirect followed
  std::function<std::string(std::string_view)> Getenv;  // empty: the process environment
  std::function<std::chrono::system_clock::time_point()> Now;
  SleepFn Sleep;
  io::Writer* Warnings = nullptr;  // none: standard error
};

// Text without escape sequences, control characters other than tab, line
// feed and carriage return, U+007F..U+009F, undecodable bytes and the
// bidirectional controls.
std::string TerminalSafe(std::string_view text);

class Client {
 public:
  static Result<Client> New(Config c);

  const std::string& Issuer() const { return c_.Issuer; }
  const std::string& VaultOrigin() const { return c_.VaultOrigin; }
  std::string RecordFile() const;

  // The device-code sign-in. With export_only the refresh token is
  // returned and nothing is stored; otherwise the record is written and
  // the text is empty.
  Result<std::string> Login(const ctx::Context& ctx, std::string_view scope,
                            const PromptFn& prompt, bool export_only);
  Result<RunOutcome> Run(const ctx::Context& ctx, const RunRequest& r);

 private:
  struct Metadata;
  struct Tokens;
  Result<Metadata> ReadMetadata(const ctx::Context& ctx) const;
  Result<Tokens> AccessToken(const ctx::Context& ctx, bool force_renew);
  Error DropAccessToken(const ctx::Context& ctx);
  Result<httpx::Response> CallMCP(const ctx::Context& ctx, const std::string& body,
                                  const std::string& token) const;
  Result<httpx::Response> PostForm(const ctx::Context& ctx, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& form) const;
  std::string ClientID() const;

  Config c_;
};

}  // namespace zv::vaultremote
