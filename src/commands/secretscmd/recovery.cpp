// `secrets recovery init|list|add|remove|accept-rollback` and the
// --unlock-with-recovery way back into a vault whose passphrase is lost.
// These always work on the file backend's vault, whatever backend the
// store is configured to use.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/frame.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"

namespace zv::secretscmd {

// --- the vault of the recovery commands ---

void RegisterVaultFlags(Command& cmd) {
  // NewRecoveryVault reads this flag, so each of the five subcommands registers it. Hidden keeps
  // it out of the help.
  cmd.Flags().String("vault-path", "", "", "Override the file backend's vault path (test/dev only)").Hidden = true;
}

// Finds the vault path from the first source that is not empty: the flag, the host's configured
// vault_path, then secrets/vault.age under the home. It never asks which backend is configured.
Result<RecoveryVault> NewRecoveryVault(Command& cmd) {
  auto flag = cmd.Flags().GetString("vault-path");
  if (!flag.ok()) return Errorf("secrets: read --vault-path flag: {}", flag.error());
  std::string path = *flag;
  if (path.empty()) {
    ZV_ASSIGN_OR_RETURN(config::SecretsSection host,
                        config::HostSecretsSection(env::Get(env::kProductHomeVar)));
    path = host.vault_path;
  }
  if (path.empty()) {
    auto home = secrets::ZolvaneHome();
    if (!home.ok()) return CommandError(Errorf("secrets: resolve home: {}", home.error()), 5);
    path = pathx::Join({*home, "secrets", "vault.age"});
  }
  // Applies to all three sources. A path that is not absolute is the user's mistake and gets code
  // 2; other failures get 5.
  auto expanded = secrets::ExpandVaultPath(path);
  if (!expanded.ok())
    return CommandError(expanded.error(),
                        errors::Is(expanded.error(), secrets::ErrVaultPathNotAbsolute()) ? 2 : 5);
  RecoveryVault v;
  // The cache sits behind a unique_ptr because the backend is given its raw address. Moving the
  // RecoveryVault to the caller moves the pointer and not the cache, so that address stays valid.
  // Holding the cache as a plain member would break this.
  v.passphrase = std::make_unique<secrets::PassphraseCache>(PassphrasePrompt(cmd));
  ZV_ASSIGN_OR_RETURN(v.backend, secrets::AgeFileBackend::New(*expanded, v.passphrase.get(), {}, 0));
  return v;
}

// Maps a backend error to an exit code: 0 for no error, 3 for something not found, 4 for something
// that exists already, 2 for wrong input or a refused request, and 5 for whatever the table does
// not list. A new sentinel that needs a code of its own has to be added here, or it comes out as
// 5.
int ExitCodeForRecovery(const Error& err) {
  if (!err) return 0;
  struct Row {
    const Error& sentinel;
    int code;
  } const rows[] = {
      {secrets::ErrVaultNotInitialized(), 3},  {secrets::ErrRecipientNotFound(), 3},
      {secrets::ErrVaultExists(), 4},          {secrets::ErrRecipientExists(), 4},
      {secrets::ErrNotAgeRecipient(), 2},      {secrets::ErrRecipientIsPrivateKey(), 2},
      {secrets::ErrLastRecipient(), 2},        {secrets::ErrRecoveryKeyMismatch(), 2},
      {secrets::ErrPassphraseEmpty(), 2},      {secrets::ErrVaultSequenceMismatch(), 2},
  };
  // The first matching row wins. For example, ErrVaultExists passes the two rows with code 3 and
  // returns 4.
  for (const Row& r : rows)
    if (errors::Is(err, r.sentinel)) return r.code;
  return 5;
}

// --- the recovery unlock of every store command ---

Error UnlockWithRecovery(Command& cmd, const secrets::Config& cfg) {
  // An empty backend setting is refused too, and the message calls it "keychain".
  if (cfg.Backend != "file")
    return CommandError(Error::New(fmt::format("secrets: --{} applies to the file backend's vault; this run uses "
                                               "the {} backend",
                                               "unlock-with-recovery", cfg.Backend.empty() ? "keychain" : cfg.Backend)),
                        2);
  // Two secrets are read below, one after the other, so a run without a terminal is turned away
  // before the first prompt.
  if (!IsPassphraseTerminal())
    return CommandError(Error::New(fmt::format("secrets: --{} reads a recovery private key and a new passphrase "
                                               "from the terminal and needs an interactive one; it is not "
                                               "available in scripted runs",
                                               "unlock-with-recovery")),
                        2);
  // The configured path comes first, then a vault.age beside the index, then the one under the
  // home. With no VaultPath and an index at /h/secrets/index, the vault is /h/secrets/vault.age.
  std::string vault = cfg.VaultPath;
  if (vault.empty() && !cfg.IndexPath.empty()) vault = pathx::Join({pathx::Dir(cfg.IndexPath), "vault.age"});
  if (vault.empty()) {
    auto home = secrets::ZolvaneHome();
    if (!home.ok()) return CommandError(Errorf("secrets: resolve home: {}", home.error()), 5);
    vault = pathx::Join({*home, "secrets", "vault.age"});
  }
  auto backend = secrets::AgeFileBackend::New(vault, cfg.Passphrase, {}, 0);
  if (!backend.ok()) return CommandError(Errorf("secrets: {}", backend.error()), 5);
  // The key and the new passphrase are both collected before the vault is asked to change, so
  // giving up at either prompt leaves it under its old passphrase.
  auto key = ReadPassphrase(cmd, "Paste the recovery private key");
  if (!key.ok()) return CommandError(key.error(), 5);
  // The new passphrase is asked for as a new vault's would be.
  auto fresh = PassphrasePrompt(cmd)(cmd.Context(), secrets::PassphrasePurpose::kCreate);
  if (!fresh.ok()) return CommandError(Errorf("secrets: {}", fresh.error()), 2);
  // Both secrets are handed over as views, so this function makes no further copy of them. A
  // failure goes through the recovery table, so a key that does not match, for example, gives code
  // 2.
  if (Error e = (*backend)->UnlockWithRecovery(cmd.Context(), key->View(), fresh->View()))
    return CommandError(Errorf("secrets: {}", e), ExitCodeForRecovery(e));
  (void)cmd.ErrOrStderr().Write(fmt::format(
      "vault {} re-keyed under the new passphrase; its recovery keys are unchanged, and the identity it used "
      "before no longer opens it\n",
      (*backend)->VaultPath()));
  // Reports success even if the notice could not be written, because the vault has been re-keyed
  // by then.
  return {};
}

namespace {

// --- views ---

class RecipientsVM : public render::ViewModel {
 public:
  // Shared by four commands: init and add pass the one recipient they made, list and remove pass
  // the full set. The verb is what tells them apart in the JSON.
  RecipientsVM(std::vector<secrets::RecoveryRecipient> rows, std::string vault, std::string verb)
      : rows_(std::move(rows)), vault_(std::move(vault)), verb_(std::move(verb)) {}

  // The only form that carries the public key, the vault path and the verb; the two text forms
  // show the label, fingerprint and time.
  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const auto& r : rows_)
      list.emplace_back(json::Object{{"label", r.Label},
                                     {"public_key", r.PublicKey},
                                     {"fingerprint", r.Fingerprint},
                                     {"added_at", timefmt::FormatRFC3339NanoUTC(r.AddedAt)}});
    json::Object d;
    d.Set("recipients", json::Value(std::move(list)));
    d.Set("vault_path", vault_);
    d.Set("verb", verb_);
    return render::WrapJSON("secrets.recovery", json::Value(std::move(d))).ToValue();
  }
  // One line for each recipient, without a header row or padding. An empty set gives a fixed line
  // instead of no output.
  Error ToPlain(io::Writer& out) const override {
    if (rows_.empty()) return out.Write("(no recovery recipients)\n");
    std::string text;
    for (const auto& r : rows_) text += fmt::format("{} {} {}\n", r.Label, r.Fingerprint, RFC3339Seconds(r.AddedAt));
    return out.Write(text);
  }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    if (rows_.empty()) return out.Write(theme.Muted.Render("(no recovery recipients)") + "\n");
    // The starting widths are the lengths of the headers "LABEL" and "FINGERPRINT", so a column is
    // never narrower than its title.
    size_t label_w = 5, fp_w = 11;
    for (const auto& r : rows_) {
      label_w = std::max(label_w, r.Label.size());
      fp_w = std::max(fp_w, r.Fingerprint.size());
    }
    // Pads to the column width plus a gap of two: a 4-character label in an 11-wide column gets 11
    // - 4 + 2 = 9 spaces. The width must not be more than two below the text's length, or the
    // unsigned subtraction wraps round to a huge count; the loop above guarantees this by taking
    // the maximum.
    auto pad = [](const std::string& s, size_t w) { return s + std::string(w - s.size() + 2, ' '); };
    std::string text = theme.Muted.Render(pad("LABEL", label_w) + pad("FINGERPRINT", fp_w) + "ADDED") + "\n";
    // The label's padding is worked out from the raw text and added after styling. Padding the
    // styled string instead would count its invisible style codes and shift the columns.
    for (const auto& r : rows_)
      text += theme.Value.Render(r.Label) + std::string(label_w - r.Label.size() + 2, ' ') + pad(r.Fingerprint, fp_w) +
              RFC3339Seconds(r.AddedAt) + "\n";
    return out.Write(text);
  }

 private:
  std::vector<secrets::RecoveryRecipient> rows_;
  std::string vault_, verb_;
};

// Gives errors of all five subcommands the same prefix, such as "secrets recovery add: ...", and
// attaches the exit code.
Error Failure(const std::string& verb, const Error& err, int code) {
  return CommandError(Errorf("secrets recovery {}: {}", verb, err), code);
}

// --- init ---

// Where the one copy of the recovery private key goes: a file created
// before the vault, removed again when the vault cannot be created, or the
// terminal.
struct KeyDelivery {
  std::string path;  // empty: the terminal
  // Kept open so that UndoDelivery removes the file by its base name from the very directory it
  // was created in, without resolving the path again.
  fsutil::Root dir;
  std::string base;
  // Stays open from its creation until HandOver, so the key is written to the file that was
  // exclusively created and not to whatever has that name later.
  fsutil::File file;
};

// Accepts a path, or an interactive run on a terminal. With --yes or --no-interactive a path is
// required even on a terminal, because nobody is expected to read and confirm the key. RunInit
// calls this before its first prompt, and PrepareDelivery calls it again for itself.
Error EnsureKeyDestination(const std::string& print_to, bool interactive) {
  if (!print_to.empty() || (interactive && IsPassphraseTerminal())) return {};
  return CommandError(Error::New("secrets recovery init: the recovery private key is shown once and stored nowhere, "
                                 "so it needs either an interactive terminal to show it on or --print-to <path> to "
                                 "write it to; this run has neither"),
                      2);
}

// Creates the target file, still empty, before there is a vault. A destination that cannot be used
// is thus found while nothing would be lost, and not after a key exists that has nowhere to go.
Result<KeyDelivery> PrepareDelivery(const std::string& print_to, bool interactive) {
  if (Error e = EnsureKeyDestination(print_to, interactive)) return e;
  KeyDelivery d;
  // Returns with an empty path, which UndoDelivery and HandOver both read as "the terminal".
  if (print_to.empty()) return d;
  d.path = pathx::Clean(print_to);
  std::string folder = pathx::Dir(d.path);
  // A bare file name lies in the current directory, which needs no creating: "./recovery.key" is
  // cleaned to "recovery.key" and its folder is ".". For "./keys/r.key" the folder "keys" is made
  // with mode 0700.
  if (folder != ".")
    if (Error e = fsutil::MkdirAll(folder, 0700))
      return CommandError(Errorf("secrets recovery init: create --print-to directory: {}", e), 5);
  auto refuse = [&](const Error& e) {
    return CommandError(Errorf("secrets recovery init: --print-to {} must name a file that does not exist yet, so a "
                               "key already saved there is never overwritten: {}",
                               d.path, e),
                        2);
  };
  auto root = fsutil::Root::Open(folder);
  if (!root.ok()) return refuse(root.error());
  d.dir = std::move(*root);
  d.base = pathx::Base(d.path);
  // O_EXCL makes the open fail when the name exists, even as a symbolic link, so an earlier key is
  // not overwritten. The file is private to its owner from the moment it appears, and O_CLOEXEC
  // keeps the descriptor from programs started later.
  auto f = d.dir.OpenFile(d.base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f.ok()) return refuse(f.error());
  d.file = std::move(*f);
  return d;
}

// Only for a vault that could not be created, while the file is still empty. Once HandOver has
// started, the file may hold the only copy of the key and must not be removed. Failures are
// ignored, since the caller already has an error to report.
void UndoDelivery(KeyDelivery& d) {
  if (d.path.empty()) return;
  (void)d.file.Close();
  (void)d.dir.Remove(d.base);
}

// Runs after the vault exists, so no path through here undoes anything. It either shows the key
// and waits, or writes it to the prepared file.
Error HandOver(Command& cmd, KeyDelivery& d, const age::SecretBytes& key, const secrets::RecoveryRecipient& rec) {
  // A view into key and not a copy, so key has to outlive each use of it below.
  std::string_view trimmed = strutil::TrimSpace(key.View());
  if (d.path.empty()) {
    age::SecretBytes shown(fmt::format(
        "\nRecovery key {} (fingerprint {})\n{}\n\nThis is the only copy. Treat it like a password: nothing on this "
        "host keeps it,\nand it is the only way into the vault if the passphrase is lost.\nPress Enter once you have "
        "saved it: ",
        strutil::Quote(rec.Label), rec.Fingerprint, trimmed));
    (void)cmd.ErrOrStderr().Write(shown.View());
    // The key was written to the error stream, which leaves standard output to the rendered
    // result. This becomes true only when a newline is really read.
    bool acknowledged = false;
    // Reads one byte at a time straight from descriptor 0, so nothing after the newline is
    // consumed. An interrupted read is repeated and other characters are skipped: typing "ok" and
    // Enter takes three reads. End of input or a read error ends the loop without an
    // acknowledgement.
    for (;;) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && c != '\n') continue;
      acknowledged = n == 1;
      break;
    }
    // Not an error: the vault exists and the key has been sent to the terminal, so a failure code
    // would wrongly suggest that init can simply be run again.
    if (!acknowledged)
      (void)cmd.ErrOrStderr().Write(
          "\nnot acknowledged; the vault was created and the key above is the only copy\n");
    return {};
  }
  // The leading "#" line is a comment in age key files, so the label and fingerprint can travel
  // with the key without changing it.
  age::SecretBytes body(fmt::format("# Zolvane recovery key {} (fingerprint {})\n{}\n", strutil::Quote(rec.Label),
                                    rec.Fingerprint, trimmed));
  // The first failure of write, sync and close is the one kept, and close runs in any case.
  // Syncing before success is reported matters because no other copy of the key is stored.
  Error e = d.file.Write(body.View());
  if (!e) e = d.file.Sync();
  Error closed = d.file.Close();
  if (!e) e = closed;
  // The vault is kept, since the user knows its passphrase and can still register another key. The
  // file is left in place too.
  if (e)
    return CommandError(
        Errorf("secrets recovery init: the vault was created but its recovery key could not be written to {}; with "
               "the passphrase you just chose, run `zv secrets recovery add` to register a key you hold and then "
               "`zv secrets recovery remove` to drop the unreachable one: {}",
               d.path, e),
        5);
  (void)cmd.ErrOrStderr().Write(
      fmt::format("recovery private key written to {} (mode 0600); treat that file like a password\n", d.path));
  return {};
}

// The order is the point of this function: check the destination, take the passphrase, create the
// key file, create the vault, hand over the key. Each step that can fail harmlessly comes before
// the vault exists; from then on nothing is rolled back.
Error RunInit(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  bool interactive = !uf.Yes && !uf.NoInteractive;
  std::string print_to = cmd.Flags().GetString("print-to").value_or("");
  std::string label = cmd.Flags().GetString("label").value_or("");
  // Asked before the vault path is worked out and the passphrase is prompted for, so nobody
  // chooses a passphrase for a run that could not deliver its key.
  if (Error e = EnsureKeyDestination(print_to, interactive)) return fail(e);
  auto vault = NewRecoveryVault(cmd);
  if (!vault.ok()) return fail(Failure("init", vault.error(), 5));
  const ctx::Context& ctx = cmd.Context();
  // The value itself is not used here. Asking now puts the prompt ahead of PrepareDelivery, so a
  // cancelled prompt leaves no empty file at --print-to. InitVault takes no passphrase argument;
  // the backend was given this cache when it was made.
  if (auto pass = vault->passphrase->Value(ctx, secrets::PassphrasePurpose::kCreate); !pass.ok())
    return fail(Failure("init", pass.error(), 5));
  auto delivery = PrepareDelivery(print_to, interactive);
  if (!delivery.ok()) return fail(delivery.error());
  secrets::InitResult made = vault->backend->InitVault(ctx, label);
  // Reported before the error check, so the user learns about moved files even when creating the
  // vault then failed.
  for (const std::string& moved : made.Moved)
    (void)cmd.ErrOrStderr().Write(
        fmt::format("a stray file from an earlier init was moved aside to {} before sealing the new vault\n", moved));
  // The one place where the key file is taken back: without a vault there is no key that it could
  // hold.
  if (made.Err) {
    UndoDelivery(*delivery);
    return fail(Failure("init", made.Err, ExitCodeForRecovery(made.Err)));
  }
  // On failure the command exits with an error although the vault exists; HandOver's message tells
  // the user how to carry on.
  if (Error e = HandOver(cmd, *delivery, made.RecoveryKey, made.Recipient)) return fail(e);
  // Only the recipient, which is the public side, goes to the renderer. The private key never
  // enters the JSON or text result.
  return r->Render(RecipientsVM({made.Recipient}, vault->backend->VaultPath(), "init"));
}

// --- list, add, remove ---

Error RunList(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vault = NewRecoveryVault(cmd);
  if (!vault.ok()) return Emit(*r, uf, Failure("list", vault.error(), 5));
  auto rows = vault->backend->RecoveryRecipients(cmd.Context());
  // The recovery table supplies the code here, so a vault that is not there gives 3 and not the
  // general 5.
  if (!rows.ok()) return Emit(*r, uf, Failure("list", rows.error(), ExitCodeForRecovery(rows.error())));
  return r->Render(RecipientsVM(std::move(*rows), vault->backend->VaultPath(), "list"));
}

// The first line that is neither blank nor a "#" comment.
std::string FirstRecipientLine(std::string_view text) {
  // "# colleague", a blank line and "age1abc" give "age1abc". Lines after the first match are
  // ignored. Trimming also removes the carriage return of a file with Windows line ends.
  for (std::string_view line : strutil::Split(text, "\n")) {
    std::string_view t = strutil::TrimSpace(line);
    if (!t.empty() && t[0] != '#') return std::string(t);
  }
  // Text with no usable line gives an empty string, which RecipientPublicKey returns as a success.
  // It is then up to AddRecoveryRecipient to judge it.
  return "";
}

// Takes the key from exactly one source: a file, standard input for "-", or the argument itself.
// The first two may contain comments and blank lines, the argument may not.
Result<std::string> RecipientPublicKey(const std::vector<std::string>& args, const std::string& file) {
  if (!file.empty() && !args.empty())
    return CommandError(
        Error::New("secrets recovery add: pass the public key as an argument or --from-file, not both"), 2);
  if (!file.empty()) {
    auto text = fsutil::ReadFile(file);
    if (!text.ok()) return CommandError(Errorf("secrets recovery add: read --from-file: {}", text.error()), 2);
    return FirstRecipientLine(*text);
  }
  if (args.size() == 1 && args[0] == "-") {
    std::string in;
    char buf[4096];
    // Reads until end of input. A read may return less than the buffer holds, so only a count of
    // zero ends the loop; an interrupted read is repeated, and any other error gives code 5.
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return CommandError(Errorf("secrets recovery add: read stdin: {}", Error::New(std::strerror(errno))), 5);
      if (n == 0) break;
      // The count is needed because the buffer has no terminating zero and may still hold bytes of
      // an earlier, longer read.
      in.append(buf, static_cast<size_t>(n));
    }
    return FirstRecipientLine(in);
  }
  if (args.size() == 1) return std::string(strutil::TrimSpace(args[0]));
  // Reached when neither an argument nor a file was given; more than one argument has already been
  // refused by the command.
  return CommandError(Error::New("secrets recovery add: give the age public key as an argument, or use --from-file"),
                      2);
}

Error RunAdd(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  // The key is worked out before the vault is touched, so a usage mistake is reported without a
  // passphrase prompt. An unreadable --from-file value counts as not given.
  auto key = RecipientPublicKey(args, cmd.Flags().GetString("from-file").value_or(""));
  if (!key.ok()) return fail(key.error());
  auto vault = NewRecoveryVault(cmd);
  if (!vault.ok()) return fail(Failure("add", vault.error(), 5));
  auto added = vault->backend->AddRecoveryRecipient(cmd.Context(), cmd.Flags().GetString("label").value_or(""), *key);
  if (!added.ok()) return fail(Failure("add", added.error(), ExitCodeForRecovery(added.error())));
  // Shows just the new recipient. The full set is what `list` prints.
  return r->Render(RecipientsVM({*added}, vault->backend->VaultPath(), "add"));
}

Error RunRemove(Command& cmd, const std::string& fingerprint) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto vault = NewRecoveryVault(cmd);
  if (!vault.ok()) return fail(Failure("remove", vault.error(), 5));
  const ctx::Context& ctx = cmd.Context();
  // The fingerprint is passed on exactly as typed. An unknown one gives code 3, and the last
  // remaining recipient gives code 2.
  if (Error e = vault->backend->RemoveRecoveryRecipient(ctx, fingerprint))
    return fail(Failure("remove", e, ExitCodeForRecovery(e)));
  // Reads the set again to show what is left. The removal has been made by now, so an error from
  // this read does not mean that the recipient is still there.
  auto rows = vault->backend->RecoveryRecipients(ctx);
  if (!rows.ok()) return fail(Failure("remove", rows.error(), ExitCodeForRecovery(rows.error())));
  return r->Render(RecipientsVM(std::move(*rows), vault->backend->VaultPath(), "remove"));
}

// --- accept-rollback ---

Error RunAcceptRollback(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  // Zero stands for "no sequence named", which is also the flag's default.
  int64_t seq = cmd.Flags().GetInt64("seq").value_or(0);
  // On a terminal, running the command is the confirmation; a scripted run
  // must name the sequence it means.
  bool consent = (!uf.Yes && !uf.NoInteractive) ? IsPassphraseTerminal() : (seq > 0 && uf.Yes);
  // `--seq 41 --yes` passes with or without a terminal. `--yes` alone fails because the sequence
  // is 0, and `--seq 41 --no-interactive` fails because --yes is missing. Without either switch,
  // only a terminal is needed.
  if (!consent)
    return fail(CommandError(
        Error::New("secrets recovery accept-rollback: accepting an older vault drops this host's record of every "
                   "write made after it; confirm it from an interactive terminal, or name the sequence you mean with "
                   "--seq <n> --yes"),
        2));
  // Only an interactive run can get here with a negative number, since the scripted form already
  // requires one above zero.
  if (seq < 0)
    return fail(CommandError(
        Error::New(fmt::format("secrets recovery accept-rollback: --seq {} is not a vault sequence", seq)), 2));
  auto vault = NewRecoveryVault(cmd);
  if (!vault.ok()) return fail(Failure("accept-rollback", vault.error(), 5));
  // From a terminal the sequence may be 0, so none is demanded. When a named one does not match
  // the vault, the sequence mismatch error maps to code 2. The value returned is the sequence that
  // was accepted, and that is what gets reported.
  auto accepted = vault->backend->AcceptRollback(cmd.Context(), seq);
  if (!accepted.ok())
    return fail(Failure("accept-rollback", accepted.error(), ExitCodeForRecovery(accepted.error())));
  std::string path = vault->backend->VaultPath();
  int64_t at = *accepted;
  json::Object d;
  d.Set("sequence", at);
  d.Set("vault_path", path);
  d.Set("verb", "accept-rollback");
  return r->Render(TextVM("secrets.recovery", json::Value(std::move(d)), [path, at](const term::Theme* t) {
    // A null theme means plain output, for example "accepted /h/vault.age 41", with no marker or
    // styling. The other form dereferences the theme, so this test has to come first.
    if (!t) return fmt::format("accepted {} {}\n", path, at);
    return fmt::format("[OK] accepted {} at sequence {}\n", path, t->Value.Render(std::to_string(at)));
  }));
}

std::unique_ptr<Command> NewInitCmd() {
  auto cmd = NewLeaf("init", "Create the vault and print its first recovery key once");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunInit(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Creates the file backend's vault in the age format, sealed under a passphrase you choose now, with one "
        "recovery key pair. The private half of the recovery key is shown once (or written to --print-to) and "
        "stored nowhere else: save it like a password somewhere this host cannot reach. If both the passphrase and "
        "every recovery key are lost, nobody, Zolvane included, can open the vault. Refused where a vault already "
        "exists.";
    h.Examples = {"zv secrets recovery init --label laptop-card",
                  "zv secrets recovery init --label ci-card --print-to ./recovery.key   # non-interactive"};
    h.Effects =
        "Prompts twice for a new passphrase, then writes vault.age and vault.key.age (both 0600) under the home; "
        "prints the recovery private key to the error stream and waits for you to acknowledge it, or writes it to "
        "--print-to with mode 0600.";
    h.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                              {2, "no safe place to put the private key, or an empty label"},
                                              {4, "a vault already exists at that path"},
                                              {5, "the vault could not be written"}};
    flags::RegisterUniversal(c);
    RegisterVaultFlags(c);
    // Has a default so that init works without naming the key; the label flag of `add` has none.
    c.Flags().String("label", "", "recovery-key-1", "Label recorded for this recovery key");
    c.Flags().String("print-to", "", "",
                     "Write the recovery private key to this path (created 0600) instead of showing it on the "
                     "terminal");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

std::unique_ptr<Command> NewListRecipientsCmd() {
  auto cmd = NewLeaf("list", "List the vault's recovery recipients");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunList(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Prints each recipient's label, fingerprint and time added. Private keys are never stored, so none can be "
        "printed; --json includes each public key for reconciling a key card against the vault.";
    h.Examples = {"zv secrets recovery list",
                  "zv secrets recovery list --json   # includes each recipient's public key"};
    h.Effects = "Opens the vault, which prompts for the passphrase on a terminal; reads only.";
    h.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                              {2, "invalid flags or arguments"},
                                              {3, "no vault at that path"},
                                              {5, "the vault could not be opened"}};
    flags::RegisterUniversal(c);
    RegisterVaultFlags(c);
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

std::unique_ptr<Command> NewAddRecipientCmd() {
  auto cmd = NewLeaf("add [public-key]", "Add another recovery recipient to the vault");
  // The argument is optional because --from-file can supply the key. RecipientPublicKey reports
  // the case where both or neither are given.
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& a) { return RunAdd(c, a); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Adds an age public key to the vault's recipient set and re-encrypts the vault to it, so the matching "
        "private key opens the vault from then on: a second recovery card, a colleague's key, a key on separate "
        "hardware. Only the public half is ever given to Zolvane; \"-\" reads it from standard input.";
    h.Examples = {"zv secrets recovery add age1abc... --label backup-card",
                  "zv secrets recovery add --from-file ./colleague.pub --label \"Ada Lovelace\""};
    h.Effects =
        "Opens the vault with the current passphrase, adds the recipient, and rewrites vault.age encrypted to the "
        "expanded set.";
    h.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                              {2, "no key given, or it is not an age recipient"},
                                              {3, "no vault at that path"},
                                              {4, "that public key is already a recipient"},
                                              {5, "the vault could not be rewritten"}};
    flags::RegisterUniversal(c);
    RegisterVaultFlags(c);
    c.Flags().String("label", "", "", "Label recorded for this recovery key (required)");
    c.Flags().String("from-file", "", "", "Read the age public key from this file instead of an argument");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

std::unique_ptr<Command> NewRemoveRecipientCmd() {
  auto cmd = NewLeaf("remove <fingerprint>", "Remove a recovery recipient from the vault");
  // Guarantees that a[0] exists when the run function below reads it.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& a) { return RunRemove(c, a[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Drops the recipient by fingerprint and re-encrypts the vault without it. That cuts the key out of every "
        "future write but does not reach a copy of the vault someone already kept: what was encrypted to the key "
        "before stays readable with it, so a leaked key is a reason to rotate the secrets themselves. Fingerprints "
        "are matched in full, never by prefix. Removing the last recovery recipient is refused, because the "
        "passphrase would be the only way in.";
    h.Examples = {"zv secrets recovery remove 4f2a1c9d0e7b3a56",
                  "zv secrets recovery list   # print the fingerprints first"};
    h.Effects = "Opens the vault with the current passphrase and rewrites vault.age encrypted to the reduced set.";
    h.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                              {2, "that recipient is the last one left"},
                                              {3, "no vault at that path, or no recipient with that fingerprint"},
                                              {5, "the vault could not be rewritten"}};
    flags::RegisterUniversal(c);
    RegisterVaultFlags(c);
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

std::unique_ptr<Command> NewAcceptRollbackCmd() {
  auto cmd = NewLeaf("accept-rollback", "Accept a vault that is older than the last one this host saw");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunAcceptRollback(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Every write to the vault raises its sequence counter, and this host records the highest one it has seen. "
        "A vault below that record has gone backwards (restored from an old backup, synced over by a stale copy, "
        "or swapped in by someone else) and is refused. Accept it only when you know why and have chosen that "
        "vault: the writes recorded after it are gone.";
    h.Examples = {"zv secrets recovery accept-rollback",
                  "zv secrets recovery accept-rollback --seq 41 --yes   # scripted; fails if the vault is not at 41"};
    h.Effects =
        "Rewrites the high-water mark file to the vault's current counter so the file backend opens it again; the "
        "vault is not changed. The mark notices a vault gone backwards but stops nobody who can write both files.";
    h.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "no interactive terminal and no --seq <n> --yes, or the vault is at a different sequence"},
        {3, "no vault at that path"},
        {5, "the vault could not be opened, or the mark could not be written"}};
    flags::RegisterUniversal(c);
    RegisterVaultFlags(c);
    // A default of 0 lets RunAcceptRollback tell "not given" from a real sequence.
    c.Flags().Int64("seq", "", 0, "The sequence the vault must currently carry; required to accept a rollback "
                                  "without a terminal");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewRecoveryCmd() {
  auto group = NewLeaf("recovery", "Manage the file backend's vault and its recovery keys");
  // The subcommands are created and attached inside this function, so they do not exist until it
  // has run. The group itself has no run function.
  group->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "The file backend keeps every secret in one vault file encrypted in the age format and opened with a "
        "passphrase. A recovery key is a second way in: an age X25519 key pair whose public half the vault is also "
        "encrypted to, and whose private half you keep somewhere this host cannot reach. Without one, a forgotten "
        "passphrase means the vault is lost; there is no reset.\n\n`init` creates the vault, `list`, `add` and "
        "`remove` manage its recovery keys, and `accept-rollback` accepts a vault that has moved backwards in time. "
        "These commands always work on the file backend's vault, whatever backend the store is configured to use.";
    spec.Examples = {"zv secrets recovery init --label laptop-card   # create the vault and its first key",
                     "zv secrets recovery list                       # labels and fingerprints, never keys",
                     "zv secrets recovery add age1... --label backup-card",
                     "zv secrets recovery remove <fingerprint>       # cut a lost key out of future writes"};
    flags::RegisterUniversal(c);
    c.AddCommand(NewInitCmd());
    c.AddCommand(NewListRecipientsCmd());
    c.AddCommand(NewAddRecipientCmd());
    c.AddCommand(NewRemoveRecipientCmd());
    c.AddCommand(NewAcceptRollbackCmd());
    help::ConfigureHelp(&c, spec);
  });
  return group;
}

}  // namespace zv::secretscmd
