/*
 * Gives the secrets commands their shared start and finish. NewStore builds a passphrase cache
 * around a terminal prompt, has StoreConfig settle backend and paths, runs the recovery unlock if
 * asked for, and then opens the store; the cache, the configuration and the store share one
 * passphrase that way. Failures pass through CommandError, which settles the exit code and the
 * JSON error code. Results go out through a renderer, with TextVM serving both text forms from one
 * function, and changes end in RenderThenPush. The flag registration functions must run before the
 * functions that read those flags.
 */
#include "commands/secretscmd/frame.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/render/error_envelope.h"
#include "cli/term/hiddenline.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "commands/secretscmd/sync_push.h"

namespace zv::secretscmd {

// --- failures ---

Error CommandError(const Error& err, int fallback) {
  std::optional<int> inner = errors::ExitCode(err);
  // A code already in the chain wins: an error carrying 3 with a fallback of 5 stays at 3, and
  // only an error without a code is given the fallback.
  int code = inner.value_or(fallback);
  Error out = inner ? err : err.WithExitCode(code);
  // A JSON code set deeper in the chain is kept. Otherwise the final code decides, not the
  // fallback, so the error with 3 above becomes kCodeNotFound. Code 2 passes through with no JSON
  // code added.
  if (errors::JSONErrorCode(err).empty()) {
    switch (code) {
      case 3:
        out = out.WithJSONCode(render::kCodeNotFound);
        break;
      case 4:
        out = out.WithJSONCode(render::kCodeConflict);
        break;
      case 5:
        out = out.WithJSONCode(render::kCodeUnknown);
        break;
      default:
        break;
    }
  }
  return out;
}

int StoreExitCode(const Error& err) {
  if (!err) return 0;
  if (errors::Is(err, secrets::ErrInvalidMetadata()) || errors::Is(err, secrets::ErrInvalidRef()) ||
      errors::Is(err, secrets::ErrSearchNeedsQuery()))
    return 2;
  if (errors::Is(err, secrets::ErrRefNotFound())) return 3;
  if (errors::Is(err, secrets::ErrRefExists())) return 4;
  return 5;
}

// For example, ErrRefExists without a code of its own gets 4 and then kCodeConflict, while an
// error that already carries 2 keeps 2.
Error StoreError(const Error& err) { return CommandError(err, StoreExitCode(err)); }

// --- flags and the run's setting ---

void RegisterBackendSelectFlags(Command& cmd) {
  // The empty defaults stand for "not given": StoreConfig tests for empty text, so an explicit
  // empty value acts like a missing flag.
  auto& fs = cmd.Flags();
  fs.String("backend", "", "",
            "Storage backend: keychain (default), file (age-encrypted vault), or memory (dev/test; "
            "values and its "
            "index are throwaway)");
  fs.String("index-path", "", "", "Override the on-disk index path (test/dev only)").Hidden = true;
  fs.String("vault-path", "", "", "Override the file backend's vault path (test/dev only)").Hidden =
      true;
}

void RegisterBackendFlag(Command& cmd) {
  RegisterBackendSelectFlags(cmd);
  cmd.Flags().Bool(
      "unlock-with-recovery", "", false,
      "Open the file backend's vault with a recovery private key and set a new passphrase");
}

flags::UniversalFlags UniversalOf(Command& cmd) { return flags::FromCmd(cmd).Normalize(); }

std::unique_ptr<render::Renderer> RendererFor(Command& cmd, const flags::UniversalFlags& uf) {
  return render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
}

Error Emit(render::Renderer& r, const flags::UniversalFlags& uf, const Error& err) {
  return render::EmitError(&r, uf.JSON, err);
}

// --- the store ---

namespace {

std::string Env(const char* name) {
  return env::Get(name);
}

Result<std::string> FlagText(Command& cmd, const char* name) {
  auto v = cmd.Flags().GetString(name);
  if (!v.ok()) return Errorf("secrets: read --{} flag: {}", name, v.error());
  return v;
}

}  // namespace

// The returned callback keeps a pointer to the command, so the command must outlive the callback
// and the cache that holds it.
secrets::PassphrasePrompt PassphrasePrompt(Command& cmd) {
  Command* c = &cmd;
  return [c](const ctx::Context&, secrets::PassphrasePurpose purpose) -> Result<age::SecretBytes> {
    // Checked when a passphrase is asked for, not when the prompt is built, so a run that never
    // needs one works without a terminal.
    if (!IsPassphraseTerminal())
      return Error::New(
          "secrets: no terminal to enter the vault passphrase on; run this command from a "
          "terminal, or use the "
          "keychain backend for scripted runs");
    if (purpose == secrets::PassphrasePurpose::kCreate) {
      ZV_ASSIGN_OR_RETURN(age::SecretBytes first, ReadPassphrase(*c, "Choose a vault passphrase"));
      ZV_ASSIGN_OR_RETURN(age::SecretBytes second, ReadPassphrase(*c, "Confirm vault passphrase"));
      // A mismatch fails this call at once; the callback does not ask again.
      if (first.View() != second.View())
        return Error::New("secrets: the two passphrases do not match");
      return first;
    }
    return ReadPassphrase(*c, "Enter vault passphrase");
  };
}

// Each setting is taken from the first source that has it: for the backend the flag, then the
// environment, then config.yaml; for the vault path the flag, then config.yaml. The cache is only
// borrowed and must outlive every use of the configuration.
Result<secrets::Config> StoreConfig(Command& cmd, secrets::PassphraseCache* cache) {
  ZV_ASSIGN_OR_RETURN(std::string index_path, FlagText(cmd, "index-path"));
  ZV_ASSIGN_OR_RETURN(std::string vault_path, FlagText(cmd, "vault-path"));
  ZV_ASSIGN_OR_RETURN(std::string backend, FlagText(cmd, "backend"));
  // The home is checked before config.yaml in it is read.
  if (auto home = secrets::ZolvaneHome(); !home.ok()) return home.error();
  auto host = config::HostSecretsSection(Env("ZOLVANE_HOME"));
  secrets::Config cfg;
  // Hints go off only when config.yaml was read and sets them to false. A missing setting or an
  // unreadable file leaves them on; testing host.ok() first keeps the failed result from being
  // dereferenced.
  cfg.DisableHints = host.ok() && host->hints.has_value() && !*host->hints;
  // With both flags given, config.yaml could only add the hints setting, so failing to read it is
  // just a warning. With one of them missing, the file may have to supply the other, and the same
  // failure ends the command.
  if (!backend.empty() && !vault_path.empty()) {
    if (!host.ok())
      (void)cmd.ErrOrStderr().Write(
          fmt::format("warning: secrets: config.yaml could not be read, so value hints stay on "
                      "(secrets.hints is not applied): "
                      "{}\n",
                      host.error().Message()));
  } else {
    if (!host.ok()) return host.error();
    if (backend.empty()) {
      // Trimming comes before the check, so a value of blanks alone is handled like an empty one.
      backend = std::string(strutil::TrimSpace(Env("ZOLVANE_SECRETS_BACKEND")));
      if (Error e = secrets::ValidateSourcedBackend(
              backend, "the ZOLVANE_SECRETS_BACKEND environment variable"))
        return CommandError(e, 2);
    }
    if (backend.empty()) {
      backend = host->backend;
      if (Error e = secrets::ValidateSourcedBackend(backend, "secrets.backend in config.yaml"))
        return CommandError(e, 2);
    }
    if (vault_path.empty()) vault_path = host->vault_path;
  }
  auto expanded = secrets::ExpandVaultPath(vault_path);
  // A path that is not absolute is a usage error, 2; other expansion failures give 5, unless the
  // error brings its own code.
  if (!expanded.ok())
    return CommandError(expanded.error(),
                        errors::Is(expanded.error(), secrets::ErrVaultPathNotAbsolute()) ? 2 : 5);
  cfg.Backend = backend;
  cfg.IndexPath = index_path;
  cfg.VaultPath = *expanded;
  cfg.Passphrase = cache;
  return cfg;
}

Result<OpenedStore> NewStore(Command& cmd) {
  OpenedStore o;
  // The cache lives on the heap, so the raw pointer put in the configuration stays valid when the
  // OpenedStore is moved to the caller. In that struct it is declared before the store and is
  // therefore destroyed after it.
  o.passphrase = std::make_unique<secrets::PassphraseCache>(PassphrasePrompt(cmd));
  ZV_ASSIGN_OR_RETURN(secrets::Config cfg, StoreConfig(cmd, o.passphrase.get()));
  // This flag comes from RegisterBackendFlag; RegisterBackendSelectFlags alone does not add it.
  auto recovery = cmd.Flags().GetBool("unlock-with-recovery");
  if (!recovery.ok())
    return Errorf("secrets: read --unlock-with-recovery flag: {}", recovery.error());
  // Must come before the open: the unlock re-keys the vault and leaves the new passphrase in the
  // cache that the store then asks through.
  if (*recovery)
    if (Error e = UnlockWithRecovery(cmd, cfg)) return e;
  ZV_ASSIGN_OR_RETURN(o.store, secrets::Store::Open(cfg));
  // A store made by an earlier build is set up on its first use by the
  // operator.
  secrets::SetUpHomeNamespaces(cmd.Context());
  return o;
}

// --- the grants file ---

void RegisterGrantsPathFlag(Command& cmd) {
  cmd.Flags().String("grants-path", "", "", "Override the on-disk grants path (test/dev only)").Hidden = true;
}

Result<secrets::GrantsStore> NewGrantsStore(Command& cmd) {
  auto path = cmd.Flags().GetString("grants-path");
  if (!path.ok()) return Errorf("secrets: read --grants-path flag: {}", path.error());
  // An empty path is handed on as it is; the choice of the default file is left to Open.
  return secrets::GrantsStore::Open(*path);
}

// --- terminals and prompts ---

bool IsPassphraseTerminal() { return io::IsTerminal(0) && io::IsTerminal(2); }
bool IsInteractiveTerminal() { return io::IsTerminal(0) && io::IsTerminal(1); }

namespace {
std::string TrimLineEnds(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

Result<age::SecretBytes> ReadPassphrase(Command& cmd, const std::string& prompt) {
  auto line = term::ReadHiddenLine(0, [&] {
    (void)cmd.ErrOrStderr().Write(prompt + " (input hidden, not echoed to the terminal): ");
  });
  (void)cmd.ErrOrStderr().Write("\n");
  // Checked after the newline is written, so a failure message also starts on a line of its own.
  if (!line.ok()) return Errorf("secrets: read passphrase: {}", line.error());
  std::string s = std::move(line).value();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.back() = '\0';
    s.pop_back();
  }
  return age::SecretBytes::Adopt(std::move(s));
}

Result<bool> ReadConfirmationFrom(int fd, const std::string& prefix) {
  constexpr size_t kLimit = 65536;
  std::string line;
  for (;;) {
    char c;
    // Reading one byte at a time takes nothing past the newline, so later input stays in the
    // descriptor for the next reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before any data came; the answer so far is kept and the read
      // is repeated.
      if (errno == EINTR) continue;
      return CommandError(
          Errorf("{}: read confirmation: {}", prefix, Error::New(std::strerror(errno))), 5);
    }
    if (n == 0) {
      if (line.empty()) return false;  // input ended before a line
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    // Bounds the memory used by input that has no newline: 65535 bytes and a newline pass, while a
    // 65536th byte before the newline is an error.
    if (line.size() >= kLimit)
      return CommandError(Errorf("{}: read confirmation: {}", prefix, Error::New("line too long")),
                          5);
  }
  // For "  YES " followed by CR and LF, the loop stops at the LF, the CR is cut here, and trimming
  // and lowering leave "yes". An empty line leaves "", which counts as no.
  std::string answer = strutil::ToLower(strutil::TrimSpace(TrimLineEnds(line)));
  return answer == "y" || answer == "yes";
}

Result<bool> ReadConfirmation(Command&, const std::string& prefix) {
  return ReadConfirmationFrom(0, prefix);
}

std::string ValueCapSentence(int64_t limit) {
  // Zero and negative limits both mean that there is no limit.
  if (limit <= 0) return "The active backend sets no size limit per value.";
  return fmt::format("The active backend allows up to {} bytes per value.", limit);
}

// --- after a change ---

void RegisterNoPushFlag(Command& cmd) {
  cmd.Flags().Bool("no-push", "", false,
                   "Do not push this change to the sync vault in the background (it syncs at the "
                   "next `zv secrets "
                   "sync now`)");
}

Error RenderThenPush(Command& cmd, render::Renderer& r, const render::ViewModel& vm) {
  // A failed render returns here, so no push is started for that run.
  if (Error e = r.Render(vm)) return e;
  // The push never changes this command's outcome: it only notes or warns.
  AutoPushAfterMutation(cmd);
  return {};
}

// --- shared view pieces ---

std::unique_ptr<Command> NewLeaf(const char* use, const char* summary) {
  auto cmd = std::make_unique<Command>(use, summary);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  return cmd;
}

json::Object ListRow(const secrets::Metadata& m, Time now) {
  json::Object row = secrets::MetadataToJSON(m).as_object();
  // Worked out against the caller's time, so all rows of a listing can be judged at the same
  // moment.
  row.Set("needsRotation", m.NeedsRotation(now));
  return row;
}

// JSON output uses only the kind and the data; the text function plays no part in it, so a fact
// shown in the text must also be in the data to reach JSON readers.
Result<json::Value> TextVM::ToJSON() const { return render::WrapJSON(kind_, data_).ToValue(); }
Error TextVM::ToPlain(io::Writer& out) const { return out.Write(text_(nullptr)); }
Error TextVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return out.Write(text_(&theme));
}

std::string Styled(const term::Theme* theme, const term::Style term::Theme::*style,
                   std::string_view text) {
  // Plain output returns before the member pointer is applied, since there is no theme to apply it
  // to.
  if (!theme) return std::string(text);
  return (theme->*style).Render(text);
}

std::string MarkerOf(const term::Theme* theme, std::string_view kind) {
  if (theme) return theme->Marker(kind);
  const term::MarkerSet& m = term::ASCIIMarkers();
  if (kind == "ok") return m.OK;
  if (kind == "warn") return m.Warn;
  if (kind == "fail") return m.Error;
  // In plain output an unknown kind gets the Info marker instead of failing.
  return m.Info;
}

std::string RFC3339Seconds(Time t) {
  // Fractions are floored, not rounded: 1.9 seconds after the epoch prints as
  // 1970-01-01T00:00:01Z, and half a second before it as 1969-12-31T23:59:59Z.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so January 2024 is held as 124 and 0. The fixed Z
  // is right because gmtime_r fills the fields in UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zv::secretscmd
