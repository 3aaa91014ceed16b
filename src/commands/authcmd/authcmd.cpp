/*
 * Builds the login, logout and whoami commands over one credential store. Each handler opens the
 * default store, does its work there, and hands a MessageVM to Render, which picks the output form
 * from the command's universal flags. Login first reads a key from standard input and passes it
 * with the store to the auth client; logout and whoami start from the session the store already
 * holds. AccountJSON and AccountName shape what login and whoami show of a session, so masking
 * rules belong there and not in the handlers.
 */
#include "commands/authcmd/authcmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "secrets/auth/client.h"
#include "secrets/auth/store.h"
#include "platform/fsutil/errors.h"

namespace zv::authcmd {
namespace {

using cmdtree::Command;

// 16 << 10 is 16384 bytes; input of exactly that size is still accepted.
constexpr size_t kMaxKeyBytes = 16 << 10;

// A sign-in shown to the user: never the token itself.
json::Value AccountJSON(const auth::Session& s) {
  json::Object o;
  o.Set("email", s.Email);
  o.Set("authMethod", s.AuthMethod);
  o.Set("registryUrl", s.RegistryURL);
  // The service's session id can stand in for the token (a refresh asks
  // for the session by it), so only enough of it to tell two sessions
  // apart is shown.
  if (!s.SessionID.empty()) {
    const std::string& id = s.SessionID;
    // Ids of up to 12 characters are masked whole, because four visible characters would give away
    // too much of a short id. A 13-character id such as abcdefghijklm becomes ***jklm.
    o.Set("sessionId", id.size() > 12 ? "***" + id.substr(id.size() - 4) : std::string("***"));
  }
  return json::Value(std::move(o));
}

// Sessions from an API key may carry no email, and the sentence built around this name still has
// to read well, hence the fallback wording.
std::string AccountName(const auth::Session& s) {
  return s.Email.empty() ? std::string("an API-key account") : s.Email;
}

// A finished answer in two forms: data_ goes into the JSON envelope under kind_, and text_ is
// written as it stands for plain and pretty output. The text must bring its own line ending, since
// nothing is added here.
class MessageVM : public render::ViewModel {
 public:
  MessageVM(std::string kind, json::Value data, std::string text)
      : kind_(std::move(kind)), data_(std::move(data)), text_(std::move(text)) {}
  Result<json::Value> ToJSON() const override { return render::WrapJSON(kind_, data_).ToValue(); }
  Error ToPlain(io::Writer& out) const override { return out.Write(text_); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  std::string kind_;
  json::Value data_;
  std::string text_;
};

// Normalizes the flags before the renderer is built, since the renderer takes its settings from
// them. A failed write comes back as the command's own error.
Error Render(Command& c, const render::ViewModel& vm) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return r->Render(vm);
}

// Reads until end of input and returns the bytes untouched, including a trailing newline if the
// caller sent one. Empty input is not an error here; it yields an empty string, which login passes
// on to the auth client.
Result<std::string> ReadStdinBounded() {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure and no data was lost, so the read is tried
      // again.
      if (errno == EINTR) continue;
      return Errorf("login: read API key from stdin: {}", fsutil::Errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after every chunk, so an endless stream stops early: the buffer can exceed the limit
    // by at most one chunk of 4096 bytes before the command gives up.
    if (data.size() > kMaxKeyBytes) return Error::New("login: API key on stdin is too long");
  }
  return data;
}

// The sign-in commands are quick, idempotent and answer in the JSON envelope.
help::AgentContract Contract(bool mutates, const char* risk, const char* network,
                             const char* input) {
  help::AgentContract agent;
  agent.Mutates = mutates;
  agent.RiskTier = risk;
  agent.Idempotent = true;
  agent.Network = network;
  agent.LongRunning = false;
  agent.InputFraming = input;
  agent.OutputFraming = "json-envelope";
  return agent;
}

// Marks the error as needing a login and gives it a fixed reason, so callers can recognise the
// case without matching the message text.
Error NotLoggedIn() {
  return Error::New("not logged in: run `zv login` to sign in")
      .WithLoginRequired()
      .WithAuthReason("not_logged_in");
}

}  // namespace

std::unique_ptr<Command> NewLoginCmd() {
  auto cmd = std::make_unique<Command>("login", "Log in to Zolvane");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->Flags().Bool("api-key-stdin", "", false, "Read an API key from standard input");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    // The flag is mandatory, and a failed lookup counts as not given. Returning here keeps the
    // command from waiting on standard input that nobody meant to supply; exit code 2 marks the
    // mistake as one of usage.
    if (!c.Flags().GetBool("api-key-stdin").value_or(false)) {
      return Error::New(
                 "login: pass --api-key-stdin with an API key on standard input (other sign-in "
                 "methods are not available in this build)")
          .WithExitCode(2);
    }
    // The key is read in full before the store is opened, so an oversized or unreadable input ends
    // the command before any credential file is involved.
    ZV_ASSIGN_OR_RETURN(std::string key, ReadStdinBounded());
    ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
    ZV_ASSIGN_OR_RETURN(auth::Session s, auth::LoginAPIKey(c.Context(), store, key, ""));
    return Render(c,
                  MessageVM("auth.login", AccountJSON(s),
                            fmt::format("Logged in as {} at {}\n", AccountName(s), s.RegistryURL)));
  };
  help::HelpSpec spec;
  spec.Details =
      "Sign the command line in to the Zolvane account and registry service. With "
      "--api-key-stdin the API key is read from standard input, so it never appears in the "
      "process list or the shell history. The registry is ZOLVANE_REGISTRY_URL when set, else "
      "the built-in service; the session is stored privately in the Zolvane home and its token "
      "is only ever sent to that registry.";
  spec.Examples = {"printf '%s' \"$ZOLVANE_API_KEY\" | zv login --api-key-stdin"};
  spec.Effects = "Writes auth/session.json and auth/api-key in the Zolvane home (mode 0600).";
  spec.Agent = Contract(true, "reversible", "always", "stdin");
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewLogoutCmd() {
  auto cmd = std::make_unique<Command>("logout", "Clear local Zolvane credentials");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
    auto had = store.LoadCLI();
    bool signed_in = had.ok();
    // This load only decides what to report. A missing file or an empty token means nobody was
    // signed in; any other failure means something was stored that could not be read, which counts
    // as signed in. The message is compared as text, so it must match the store's wording exactly,
    // here and in whoami.
    if (!had.ok() && !fsutil::IsNotExist(had.error()) &&
        had.error().Message() != "auth: session token is empty") {
      signed_in = true;  // unreadable, but still cleared below
    }
    // Both clears run whatever the load said, so leftovers go even when the answer is "Not logged
    // in". If either fails, its error is returned and no success message appears.
    ZV_TRY_STATUS(store.Clear());
    ZV_TRY_STATUS(store.ClearAPIKey());
    json::Object o;
    o.Set("loggedOut", signed_in);
    return Render(c, MessageVM("auth.logout", json::Value(std::move(o)),
                               signed_in ? "Logged out\n" : "Not logged in\n"));
  };
  help::HelpSpec spec;
  spec.Details =
      "Remove the command line's saved session and API key from the Zolvane home. Other "
      "sign-ins kept in the same file (the desktop window's, the one for sync) stay.";
  spec.Examples = {"zv logout"};
  spec.Effects = "Rewrites or removes auth/session.json and removes auth/api-key.";
  spec.Agent = Contract(true, "reversible", "never", "args");
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

std::unique_ptr<Command> NewWhoamiCmd() {
  auto cmd = std::make_unique<Command>("whoami", "Show the signed-in Zolvane account");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    ZV_ASSIGN_OR_RETURN(auth::Store store, auth::DefaultStore());
    auto s = store.LoadCLI();
    if (!s.ok()) {
      // These two cases are the ordinary signed-out state and get the login hint. Other load
      // errors are passed on unchanged, so a damaged session file is not mistaken for being signed
      // out.
      if (fsutil::IsNotExist(s.error()) || s.error().Message() == "auth: session token is empty")
        return NotLoggedIn();
      return s.error();
    }
    const auth::Session& ses = s.value();
    std::string text = fmt::format("Signed in as {}\n", AccountName(ses));
    // The text leaves out empty fields, whereas AccountJSON sets its keys for method and registry
    // even when they are empty.
    if (!ses.AuthMethod.empty()) text += fmt::format("  method:   {}\n", ses.AuthMethod);
    if (!ses.RegistryURL.empty()) text += fmt::format("  registry: {}\n", ses.RegistryURL);
    return Render(c, MessageVM("auth.whoami", AccountJSON(ses), text));
  };
  help::HelpSpec spec;
  spec.Details = "Show the account the command line is signed in to, and its registry.";
  spec.Examples = {"zv whoami", "zv whoami --json"};
  spec.Effects = "Read-only. Reads auth/session.json in the Zolvane home.";
  spec.Agent = Contract(false, "read-only", "never", "args");
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::authcmd
