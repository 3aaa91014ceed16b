/*
 * Collects what the sync commands need from a person, a file or stdin: passwords, the recovery
 * key, a code, a confirmation and a place for the recovery kit. A secret passes through RawSecret,
 * which picks the source, then CheckedSecret, which trims and judges it, and ReadSecretInput wipes
 * it when it is refused. The kit takes two steps: ClaimKitFile creates an empty file early, and
 * KitFile::Deliver later fills it or shows the kit on the terminal. BundleSecrets ties both
 * together, and its Done must run after the kit writer, since it removes a claimed file that was
 * not written.
 */
#include "commands/secretscmd/sync_inputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/term/hiddenline.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "platform/fsutil/errors.h"
#include "secrets/zvv1/recoverykey.h"

namespace zv::secretscmd {

namespace {

// Bounds the line ReadCodeArg takes from stdin, in bytes; reading stops there even without a line
// feed.
constexpr size_t kCodeLimit = 16384;

// For refusals that have only a text and no underlying error to wrap.
Error Fail(std::string_view label, int code, std::string text) {
  return SyncErrorText(label, code, "", std::move(text));
}

// Up to limit bytes from fd; end of input ends the read.
Result<std::string> ReadUpTo(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // Keeps the result within the limit. With a limit of 5000 the first read asks for 4096 bytes
    // and, if that is filled, the next for 904. A pipe may deliver less per read, hence the loop.
    size_t want = std::min(sizeof(buf), limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before it returned data, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return fsutil::Errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> PromptHidden(const Console& con, std::string_view label,
                                 const std::string& prompt) {
  auto line = term::ReadHiddenLine(con.in, [&] {
    (void)con.err->Write(prompt + " (input hidden, not echoed to the terminal): ");
  });
  (void)con.err->Write("\n");
  // The line break above is written before this check, because the hidden Enter moved no cursor
  // and an error message should start on its own line too.
  if (!line.ok()) return SyncError(label, 2, "", Errorf("secrets: read passphrase: {}", line.error()));
  std::string s = std::move(line).value();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Result<std::string> PromptSecret(const Console& con, std::string_view label,
                                 const SecretInputSpec& in) {
  if (!con.promptTerminal)
    return Fail(label, 2,
                fmt::format("no terminal to prompt for {}; pass {} <path> or {} -", in.what,
                            in.flag, in.flag));
  ZV_ASSIGN_OR_RETURN(std::string first, PromptHidden(con, label, in.prompt));
  // An empty confirm text marks a secret that already exists, where one entry is enough.
  if (in.confirm.empty()) return first;
  auto second = PromptHidden(con, label, in.confirm);
  // From here on, a return that does not hand first to the caller must wipe it.
  if (!second.ok()) {
    Wipe(first);
    return second.error();
  }
  // Compared before the wipe, since Wipe also empties the second entry.
  bool same = first == *second;
  Wipe(*second);
  if (!same) {
    Wipe(first);
    return Fail(label, 2, fmt::format("the two entries of {} do not match", in.what));
  }
  return first;
}

Result<std::string> RawSecret(const Console& con, std::string_view label, const std::string& path,
                              const SecretInputSpec& in) {
  if (path == "-") {
    // Typing into a plain stdin read would show the secret, so a terminal is refused here and the
    // hidden prompt is offered instead.
    if (con.inTerminal)
      return Fail(label, 2,
                  fmt::format("{} - would echo {} on this terminal; omit it to get a hidden prompt",
                              in.flag, in.what));
    // One byte over the limit is enough for CheckedSecret to see that the input is too long,
    // instead of accepting a cut-off secret.
    auto read = ReadUpTo(con.in, kSecretInputLimit + 1);
    if (!read.ok())
      return SyncError(label, 5, "", Errorf("read {} from stdin: {}", in.what, read.error()));
    return read;
  }
  if (!path.empty()) return ReadSmallSecretFile(label, in.flag, path);
  return PromptSecret(con, label, in);
}

Error CheckedSecret(std::string_view label, std::string& s, const SecretInputSpec& in) {
  // Measured before trimming, so a line ending counts towards the limit.
  if (s.size() > kSecretInputLimit) return Fail(label, 2, fmt::format("{} is too long", in.what));
  // Takes off a single line ending: "pass\r\n" becomes "pass", but "pass\n\n" keeps one line feed.
  // Spaces stay, as they may belong to a password.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  if (s.empty()) return Fail(label, 2, fmt::format("{} is empty", in.what));
  // The minimum counts characters, not bytes, so an accented letter does not count twice. The test
  // for a positive minimum also keeps a negative one from turning into a huge unsigned number.
  if (in.minimum > 0 && CodePoints(s) < static_cast<size_t>(in.minimum))
    return Fail(label, 2, fmt::format("{} must be at least {} characters", in.what, in.minimum));
  return {};
}

// Showing the kit means waiting for Enter, so a run that asked for no interaction cannot do it,
// and in JSON mode the kit is not shown either.
bool CanShowKit(const Console& con, const flags::UniversalFlags& uf) {
  return !uf.JSON && !uf.Yes && !uf.NoInteractive && con.promptTerminal;
}

// One line from fd for the acknowledgement; false at end of input or on a
// read error before a line feed.
bool ReadAckLine(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Input is taken in blocks, so whatever follows the line feed in the same block is dropped.
    // The text of the line itself does not matter.
    if (std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos)
      return true;
  }
}

}  // namespace

Console ConsoleOf(cmdtree::Command& cmd) {
  Console c;
  c.in = 0;
  // Borrowed from the command, so the Console must not outlive that stream.
  c.err = &cmd.ErrOrStderr();
  c.inTerminal = io::IsTerminal(0);
  c.promptTerminal = IsPassphraseTerminal();
  c.confirmTerminal = IsInteractiveTerminal();
  return c;
}

// Overwrites the bytes before the string lets go of them. The volatile pointer keeps the compiler
// from dropping stores that nothing reads back, and clear comes last because the loop needs the
// size.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Counts the bytes that do not continue a UTF-8 sequence. For "aé", bytes 61 C3 A9, the masked
// values are 40, C0 and 80; only the last is skipped, which gives 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

SecretInputSpec NewVaultPasswordInput() {
  return {"--password-file", "the vault password",
          fmt::format("Choose a vault password (at least {} characters)", kNewPasswordMinimum),
          "Confirm the vault password", kNewPasswordMinimum};
}
// No minimum here, so an existing password is not refused for being shorter than the rule for new
// ones.
SecretInputSpec CurrentVaultPasswordInput() {
  return {"--password-file", "the vault password", "Enter the vault password", "", 0};
}
SecretInputSpec NewPasswordInput() {
  return {"--new-password-file", "the new vault password",
          fmt::format("Choose a new vault password (at least {} characters)", kNewPasswordMinimum),
          "Confirm the new vault password", kNewPasswordMinimum};
}
SecretInputSpec RecoveryKeyInput() {
  return {"--recovery-key-file", "the recovery key", "Enter the recovery key", "", 0};
}

Result<std::string> ReadSecretInput(const Console& con, std::string_view label,
                                    const std::string& path, const SecretInputSpec& in) {
  ZV_ASSIGN_OR_RETURN(std::string s, RawSecret(con, label, path, in));
  // CheckedSecret trims s in place, so the value returned below is already without its line
  // ending.
  if (Error e = CheckedSecret(label, s, in)) {
    Wipe(s);
    return e;
  }
  return s;
}

Result<std::string> ReadSmallSecretFile(std::string_view label, std::string_view flag,
                                        const std::string& path) {
  // Normalizes the text alone: "a/../b" becomes "b" without asking the file system.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as a bad argument, exit code 2; one that opens but fails
  // while being read is exit code 5.
  if (fd < 0) return SyncError(label, 2, "", Errorf("open {}: {}", flag, fsutil::Errno(errno)));
  fsutil::File f(fd, clean);
  auto data = ReadUpTo(f.fd(), kSecretInputLimit + 1);
  if (!data.ok()) return SyncError(label, 5, "", Errorf("read {}: {}", flag, data.error()));
  return data;
}

Result<std::string> DecodeRecoveryKeyText(std::string_view label, std::string_view text) {
  // Surrounding white space is tolerated. The decoder's own error is replaced by a fixed text, so
  // no detail of the input reaches the message.
  auto key = zvv1::DecodeRecoveryKey(strutil::TrimSpace(text));
  if (!key.ok())
    return Fail(label, 2,
                "the recovery key is malformed; copy it exactly as the recovery kit shows it");
  // Moved, not copied: a copy would leave the key's bytes in freed memory.
  return std::move(key).value();
}

Result<std::string> ReadRecoveryKey(const Console& con, std::string_view label,
                                    const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string text, ReadSecretInput(con, label, path, RecoveryKeyInput()));
  auto key = DecodeRecoveryKeyText(label, text);
  // Wiped whether or not decoding worked, because the caller needs just the decoded bytes.
  Wipe(text);
  return key;
}

// Stdin is read to its end by the first input that uses it, so a second "-" would find nothing
// there.
Error RefuseSharedStdin(std::string_view label,
                        const std::vector<std::pair<std::string, std::string>>& inputs) {
  int dashes = 0;
  for (const auto& [flag, value] : inputs)
    if (value == "-") ++dashes;
  if (dashes >= 2)
    return Fail(label, 2, "only one input can be read from stdin (-); use a file for the others");
  return {};
}

// Deliver uses this one text for both the file and the terminal, so the two forms cannot differ.
std::string KitText(const secretsync::RecoveryKit& kit) {
  return fmt::format("Zolvane vault recovery kit\nvault origin: {}\nvault id: {}\nrecovery key: {}\n",
                     kit.VaultOrigin, kit.VaultID, kit.RecoveryKey);
}

// Syncing a file does not by itself make its directory entry durable, so a new kit could vanish in
// a crash. This is best effort: failures are ignored.
void FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

// --- the kit handle ---

KitFile& KitFile::operator=(KitFile&& o) noexcept {
  if (this != &o) {
    // A file this handle has claimed but not written is removed before the new claim replaces it;
    // the self check above keeps a self-assignment from deleting its own file.
    Abandon();
    label_ = std::move(o.label_);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
    parent_ = std::move(o.parent_);
    file_ = std::move(o.file_);
    written_ = o.written_;
    shown_ = o.shown_;
  }
  return *this;
}

void KitFile::RemoveClaimed() {
  (void)file_.Close();
  // Removed by name through the directory opened at claim time, so a parent path that was renamed
  // or replaced since then does not redirect the removal.
  if (parent_.Valid() && !name_.empty()) (void)parent_.Remove(name_);
  path_.clear();
}

void KitFile::Abandon() {
  // An open file means claimed but not yet written. WriteClaimed closes it, so a delivered kit
  // survives a later Abandon.
  if (!file_.is_open()) return;
  RemoveClaimed();
}

// Keeps the first error but closes in either case. The sync comes before the close so that success
// means the kit has reached the disk, and a close error counts as a failed write.
Error KitFile::WriteClaimed(const std::string& text) {
  Error e = file_.Write(text);
  if (!e) e = file_.Sync();
  Error closed = file_.Close();
  if (!e) e = closed;
  return e;
}

Error KitFile::Deliver(const Console& con, bool show, bool json,
                       const secretsync::RecoveryKit& kit) {
  std::string text = KitText(kit);
  if (file_.is_open()) {
    // An Error that tests true is a failure, so this branch handles the failed write.
    if (WriteClaimed(text)) {
      // The handle is closed already; the half-written file goes.
      if (parent_.Valid()) (void)parent_.Remove(name_);
      path_.clear();
      Wipe(text);
      return Fail(label_, 5, "the recovery kit could not be written; nothing was uploaded");
    }
    FsyncDir(parent_.Name());
    // Set before the kit is shown, because the acknowledgement below is judged by it.
    written_ = true;
    if (!json)
      (void)con.err->Write(
          fmt::format("recovery kit written to {} (mode 0600); keep it offline\n", path_));
  }
  if (show) {
    (void)con.err->Write("\n" + text + "\n");
    (void)con.err->Write("Keep this kit and your vault password offline. Losing both, with no enrolled\n");
    (void)con.err->Write("device left, makes the vault unrecoverable.\n");
    (void)con.err->Write("Press Enter once you have saved it: ");
    // End of input is a refusal only when no file holds the kit; with a written file the kit is
    // already saved.
    if (!ReadAckLine(con.in) && !written_) {
      (void)con.err->Write("\n");
      Wipe(text);
      return Fail(label_, 2, "the recovery kit was not acknowledged; nothing was uploaded");
    }
    shown_ = true;
  }
  Wipe(text);
  return {};
}

Result<KitFile> ClaimKitFile(std::string_view label, const std::string& path) {
  KitFile k{std::string(label)};
  // Without a path the handle stays closed, and Deliver then skips the file part.
  if (path.empty()) return k;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(label, 2, ec.message());
  abs = abs.lexically_normal();
  // Tested after normalizing, so "kits/" and "kits/." are both refused: each ends in a separator
  // with no name behind it.
  if (!abs.has_filename()) return Fail(label, 2, fmt::format("{} names a folder, not a file", path));
  std::string parent = abs.parent_path().string();
  if (Error e = fsutil::MkdirAll(parent, 0700))
    return SyncError(label, 5, "", Errorf("create the --recovery-kit-out directory: {}", e));
  auto root = fsutil::Root::Open(parent);
  if (!root.ok())
    return SyncError(label, 5, "", Errorf("create the --recovery-kit-out directory: {}", root.error()));
  std::string name = abs.filename().string();
  // O_EXCL makes the existence test and the creation one step, so no other process can slip a file
  // in between, and an existing link under that name is refused too.
  auto f = root->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f.ok()) {
    if (fsutil::IsExist(f.error()))
      return SyncErrorText(label, 4, "",
                           fmt::format("--recovery-kit-out {} already exists; name a new file so a "
                                       "saved kit is never overwritten",
                                       abs.string()));
    return SyncError(label, 5, "", Errorf("create --recovery-kit-out: {}", f.error()));
  }
  // The umask may have narrowed the mode further; it never widens it, but
  // a fixed 0600 is what the message promises.
  (void)f->Chmod(0600);
  // The handle takes over the claim after the last step that can fail, so the earlier returns
  // leave it nothing to clean up.
  k.path_ = abs.string();
  k.name_ = name;
  k.parent_ = std::move(root).value();
  k.file_ = std::move(f).value();
  return k;
}

// Filled by position: first the text for having no place, then the one for stdin being taken.
KitRefusals DefaultKitRefusals() {
  return {"the new recovery kit is shown once and stored nowhere, so it needs a terminal to show "
          "it on (without --json) or --recovery-kit-out <path>; this run has neither",
          "an input read from stdin (-) leaves nothing to acknowledge the recovery kit with; add "
          "--recovery-kit-out <path>"};
}

// A kit file settles the matter, with or without a terminal. Otherwise the missing terminal is
// reported before the stdin clash, so a --json run that also reads stdin gets the noPlace text.
Error CheckKitPlace(const Console& con, std::string_view label, const flags::UniversalFlags& uf,
                    const std::string& kit_out, bool reads_stdin, const KitRefusals& texts) {
  if (!kit_out.empty()) return {};
  if (!CanShowKit(con, uf)) return Fail(label, 2, texts.noPlace);
  if (reads_stdin) return Fail(label, 2, texts.stdinTaken);
  return {};
}

Result<KitDestination> NewKitDestination(const Console& con, std::string_view label,
                                         const flags::UniversalFlags& uf,
                                         const std::string& kit_out, bool reads_stdin) {
  // Runs before the claim, so a refusal leaves no empty file behind.
  if (Error e = CheckKitPlace(con, label, uf, kit_out, reads_stdin, DefaultKitRefusals())) return e;
  KitDestination d;
  ZV_ASSIGN_OR_RETURN(d.kit, ClaimKitFile(label, kit_out));
  // File and terminal exclude each other: a kit written to a file is not printed as well.
  d.show = kit_out.empty();
  return d;
}

Error ConfirmOnTerminal(const Console& con, std::string_view label,
                        const flags::UniversalFlags& uf, std::string_view question) {
  // Tested first, so --yes is enough even without a terminal or together with the no-interaction
  // setting.
  if (uf.Yes) return {};
  if (uf.NoInteractive || !con.confirmTerminal)
    return Fail(label, 2, "confirm on a terminal or pass --yes");
  (void)con.err->Write(fmt::format("{} [y/N] ", question));
  ZV_ASSIGN_OR_RETURN(bool yes, ReadConfirmationFrom(con.in, std::string(label)));
  if (!yes) return Fail(label, 2, "declined");
  return {};
}

Result<std::string> ReadCodeArg(const Console& con, std::string_view label, std::string_view arg) {
  if (arg != "-") return std::string(strutil::TrimSpace(arg));
  // One byte at a time, so nothing after the code's line is consumed.
  std::string line;
  while (line.size() < kCodeLimit) {
    char c;
    ssize_t n = ::read(con.in, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SyncError(label, 5, "", Errorf("read the code from stdin: {}", fsutil::Errno(errno)));
    }
    // End of input closes the line as well, so a code piped without a final line feed is accepted.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  std::string code(strutil::TrimSpace(line));
  if (code.empty()) return Fail(label, 2, "no code on stdin");
  return code;
}

// --- the bundle-secret flags ---

void RegisterBundleSecretFlags(cmdtree::Command& cmd) {
  auto& f = cmd.Flags();
  f.String("password-file", "", "",
           "Read the vault password from this file, or - for stdin (default: hidden prompt)");
  f.String("recovery-key-file", "", "",
           "Read the current recovery key from this file, or - for stdin (default: hidden prompt)");
  f.Bool("new-recovery-key", "", false,
         "Seal the vault under a new recovery key instead of the current one, and hand out a new "
         "kit");
  f.String("recovery-kit-out", "", "",
           "With --new-recovery-key, write the new kit only to this new file (mode 0600), not the "
           "terminal");
}

void RegisterNewKitOutFlag(cmdtree::Command& cmd) {
  cmd.Flags().String(
      "recovery-kit-out", "", "",
      "Write the new recovery kit only to this new file (mode 0600), not the terminal; "
      "required with --json or without a terminal");
}

// On failure the target keeps its old value, and the error carries exit code 2.
Error ReadTextFlag(cmdtree::Command& cmd, const char* name, std::string& to) {
  auto v = cmd.Flags().GetString(name);
  if (!v.ok()) return CommandError(v.error(), 2);
  to = *v;
  return {};
}

Error ReadBoolFlag(cmdtree::Command& cmd, const char* name, bool& to) {
  auto v = cmd.Flags().GetBool(name);
  if (!v.ok()) return CommandError(v.error(), 2);
  to = *v;
  return {};
}

// Only collects the values. CheckBundleSecretFlags must judge them before ReadBundleSecrets runs,
// which would otherwise ignore a key file given with a new key, or a kit path given without one.
Result<BundleSecretFlags> ReadBundleSecretFlags(cmdtree::Command& cmd) {
  BundleSecretFlags out;
  if (Error e = ReadTextFlag(cmd, "password-file", out.passwordFile)) return e;
  if (Error e = ReadTextFlag(cmd, "recovery-key-file", out.recoveryKeyFile)) return e;
  if (Error e = ReadTextFlag(cmd, "recovery-kit-out", out.kitOut)) return e;
  if (Error e = ReadBoolFlag(cmd, "new-recovery-key", out.newRecoveryKey)) return e;
  return out;
}

Error CheckBundleSecretFlags(std::string_view label, const BundleSecretFlags& f) {
  if (f.newRecoveryKey && !f.recoveryKeyFile.empty())
    return Fail(label, 2, "--recovery-key-file and --new-recovery-key cannot be combined");
  if (!f.kitOut.empty() && !f.newRecoveryKey)
    return Fail(label, 2, "--recovery-kit-out needs --new-recovery-key");
  return RefuseSharedStdin(label, {{"--password-file", f.passwordFile},
                                   {"--recovery-key-file", f.recoveryKeyFile}});
}

void BundleSecrets::Done() {
  // Drops the empty file of a run that stopped early. For a kit that was only shown, Abandon finds
  // no open file and does nothing.
  if (kit && !kit->Written()) kit->Abandon();
  Wipe(password);
  Wipe(recoveryKey);
}

secretsync::KitWriter BundleSecrets::WriteKit(const Console& con) {
  // The writer holds a pointer to this object, so the BundleSecrets must stay alive and in place
  // until the writer has been used. The console is copied.
  return [this, con](const secretsync::RecoveryKit& k) -> Error {
    if (!kit) return Fail(label, 5, "the recovery kit could not be written; nothing was uploaded");
    return kit->Deliver(con, showKit, jsonMode, k);
  };
}

Result<BundleSecrets> ReadBundleSecrets(const Console& con, std::string_view label,
                                        const flags::UniversalFlags& uf,
                                        const BundleSecretFlags& f) {
  BundleSecrets s;
  s.label = std::string(label);
  s.jsonMode = uf.JSON;
  s.newKey = f.newRecoveryKey;
  if (s.newKey) {
    // The kit's place is settled before any secret is asked for, so an unusable path fails before
    // the user has typed a password.
    ZV_ASSIGN_OR_RETURN(KitDestination d,
                        NewKitDestination(con, label, uf, f.kitOut, f.passwordFile == "-"));
    s.kit = std::move(d.kit);
    s.showKit = d.show;
  }
  // A failed read drops s, which abandons the kit claimed above.
  ZV_ASSIGN_OR_RETURN(s.password,
                      ReadSecretInput(con, label, f.passwordFile, CurrentVaultPasswordInput()));
  // With a new key there is no current one to read, and recoveryKey stays empty.
  if (!s.newKey) {
    ZV_ASSIGN_OR_RETURN(s.recoveryKey, ReadRecoveryKey(con, label, f.recoveryKeyFile));
  }
  return s;
}

}  // namespace zv::secretscmd
