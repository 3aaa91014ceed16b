// `secrets export`: the versioned inventory of every stored secret, on
// standard output or in a private file; with --include-values only ever in
// a file sealed to a passphrase typed twice at a terminal.
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/hiddenline.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/frame.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/export.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Exit code 2 marks the refusals that come from what the user typed or answered; failures of
// storage or encryption go through CommandError with 5 instead.
Error Refuse(const std::string& text) { return CommandError(Error::New("secrets export: " + text), 2); }

// The extension from the last "." after the last "/" or "\".
std::string Extension(const std::string& path) {
  // A dot before the last separator belongs to a folder: in "dir.d/key" the dot is at 3 and the
  // slash at 5, so there is no extension. "v.tar.age" gives ".age", and a bare ".age" counts as an
  // extension too.
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Folding the case lets V.AGE pass as well.
bool HasAgeExtension(const std::string& path) { return strutil::ToLower(Extension(path)) == ".age"; }

}  // namespace

// Judges the last path component on every platform, as the file may be carried to a Windows host.
// "out/con.txt.age" is cut to "con", raised to "CON" and matches.
bool IsWindowsReservedDeviceName(const std::string& path) {
  std::string clean = pathx::Clean(path);
  std::replace(clean.begin(), clean.end(), '\\', '/');
  std::string last = clean.substr(clean.find_last_of('/') == std::string::npos ? 0 : clean.find_last_of('/') + 1);
  // Cuts at the first dot, not the last, because an extension does not free a reserved name. The
  // spaces left at the end go next, so "nul .age" is still NUL.
  last = last.substr(0, last.find('.'));
  while (!last.empty() && last.back() == ' ') last.pop_back();
  last = strutil::ToUpper(last);
  static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : fixed)
    if (last == n) return true;
  // The length test comes first and keeps last[3] in range. COM1 and LPT9 match; COM10 has five
  // characters and does not.
  return last.size() == 4 && (last.compare(0, 3, "COM") == 0 || last.compare(0, 3, "LPT") == 0) && last[3] >= '0' &&
         last[3] <= '9';
}

// The checks go from the text of the path to the file system: first "-", then the known stream
// names, then Windows names, and last what the path really is. An empty error means none of them
// objected. Messages quote the path as typed, not the cleaned copy.
Error RefuseStdoutOrTTYDestination(const std::string& path) {
  if (path == "-") return Refuse("--out - would write the encrypted export to stdout; name a file instead");
  std::string clean = path;
  std::replace(clean.begin(), clean.end(), '\\', '/');
  // Cleaning turns a spelling such as /dev/../dev/stdout into /dev/stdout, so the plain comparison
  // below finds it. Backslashes are replaced first so that Clean sees them as separators.
  clean = pathx::Clean(clean);
  for (const char* stream : {"/dev/tty", "/dev/fd/0", "/dev/fd/1", "/dev/fd/2", "/dev/stdout", "/dev/stderr"})
    if (clean == stream) return Refuse(fmt::format("--out {} names a terminal or a standard stream, not a file", path));
  if (IsWindowsReservedDeviceName(path))
    return Refuse(fmt::format("--out {} names a Windows reserved device (a character device on some Windows versions, "
                              "an ambiguous file on others), not a file",
                              path));
  // Catches devices missing from the list above, such as another terminal under /dev/pts, and
  // links that lead to one, since Stat follows links. A path that cannot be examined, as a file
  // not yet created, passes.
  if (auto info = fsutil::Stat(path); info.ok() && (info->mode & S_IFMT) == S_IFCHR)
    return Refuse(fmt::format("--out {} is a terminal or character device, not a file", path));
  return {};
}

// Lstat looks at the link itself, where Stat would report its target and hide that there is a
// link.
Error RefuseSymlinkOrDirectoryOutPath(const std::string& path) {
  auto info = fsutil::Lstat(path);
  // A new file does not exist yet, so a failed lookup is no reason to refuse.
  if (!info.ok()) return {};
  if (info->IsSymlink())
    return Refuse(fmt::format(
        "--out {} is a symlink; name a real file so the export is never written through a link to somewhere else",
        path));
  if (info->IsDir()) return Refuse(fmt::format("--out {} is a directory, not a file", path));
  return {};
}

namespace {

// The extension is tested last, so that --out /dev/stdout is told it names a stream and not merely
// that .age is missing.
Error CheckAgeOutPath(const std::string& out) {
  if (out.empty())
    return Refuse("--include-values requires --out <path>.age; there is no mode where values reach stdout, so give "
                  "it a file to encrypt them into");
  if (Error e = RefuseStdoutOrTTYDestination(out)) return e;
  if (Error e = RefuseSymlinkOrDirectoryOutPath(out)) return e;
  if (!HasAgeExtension(out))
    return Refuse(fmt::format("--out {} must end in .age for --include-values, so its name says it is age-encrypted "
                              "rather than plaintext JSON",
                              out));
  return {};
}

// One hidden entry; input that ends before a line end is no entry at all.
Result<age::SecretBytes> ReadExportEntry(Command& cmd, const std::string& label) {
  // The label is written from the callback, so ReadHiddenLine decides when it appears. The line
  // break after it is needed because the Enter key of the user is not echoed.
  auto line = term::ReadHiddenLine(0, [&] {
    (void)cmd.ErrOrStderr().Write(label + " (input hidden, not echoed to the terminal): ");
  });
  (void)cmd.ErrOrStderr().Write("\n");
  if (!line.ok()) {
    // An error that already carries an exit code keeps it; anything else becomes a read failure
    // with code 5.
    if (errors::ExitCode(line.error())) return line.error();
    return CommandError(Errorf("secrets export: {}", Errorf("secrets: read passphrase: {}", line.error())), 5);
  }
  age::SecretBytes entry = age::SecretBytes::Adopt(std::move(*line));
  std::string& raw = entry.raw();
  // A line end proves that the entry was finished. "abc" followed by end of input is refused,
  // while a bare Enter passes here and is caught as empty by ReadExportPassphrase.
  if (raw.empty() || raw.back() != '\n') return Refuse("no passphrase was entered; nothing was written");
  // Strips "\n" as well as "\r\n", so the passphrase does not depend on the terminal. Each
  // character is overwritten with zero before it is dropped, because pop_back alone only shortens
  // the string. raw refers into entry, so this edits the value that is returned.
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
    raw.back() = '\0';
    raw.pop_back();
  }
  return entry;
}

// Both entries are read before either is judged. Trimming serves the emptiness test alone: an
// entry of blanks is refused, but blanks around a passphrase are kept, compared and used for
// sealing.
Result<age::SecretBytes> ReadExportPassphrase(Command& cmd) {
  ZV_ASSIGN_OR_RETURN(age::SecretBytes first, ReadExportEntry(cmd, "Choose an export passphrase"));
  ZV_ASSIGN_OR_RETURN(age::SecretBytes second, ReadExportEntry(cmd, "Confirm export passphrase"));
  if (strutil::TrimSpace(first.View()).empty()) return Refuse("the passphrase must not be empty; nothing was written");
  if (first.View() != second.View()) return Refuse("the two passphrases did not match; nothing was written");
  // A length of 11 warns and 12 does not; the short passphrase is still accepted.
  if (first.size() < 12)
    (void)cmd.ErrOrStderr().Write(
        "warning: that passphrase is short; the export file is meant to leave this host, so a longer passphrase is "
        "worth choosing\n");
  return first;
}

// Returns whether a file was already at the path, which the receipt reports as replaced. Every
// failure leaves with exit code 5.
Result<bool> WriteExportFile(const std::string& out, bool include_values, std::string_view passphrase,
                             const secrets::Export& doc) {
  auto fail = [](const Error& e) { return CommandError(e, 5); };
  // Asks the document itself whether it holds values, so the flag is not the sole guard. Values
  // without the flag are refused, and the flag without a passphrase is refused even when the
  // document is empty of values.
  bool holds = doc.HoldsValues();
  if (include_values || holds) {
    if (passphrase.empty())
      return fail(Errorf("secrets export: {} would carry stored values with no passphrase to seal them; refusing to "
                         "write plaintext",
                         out));
    if (!include_values)
      return fail(Errorf("secrets export: {} would carry stored values on the unsealed metadata path; refusing to "
                         "write plaintext",
                         out));
  }
  // Sealed and plain output end in the same buffer, so the write below is one path for both.
  age::SecretBytes bytes;
  if (include_values) {
    auto sealed = secrets::EncryptExportDocument(doc, passphrase);
    if (!sealed.ok()) return fail(Errorf("secrets export: encrypt {}: {}", out, sealed.error()));
    bytes = age::SecretBytes::Adopt(std::move(*sealed));
  } else {
    bytes = age::SecretBytes::Adopt(json::Encode(secrets::ExportToJSON(doc), {.indent = "  ", .escape_html = false,
                                                                              .trailing_newline = true}));
  }
  // The folder is made after the document was encoded or sealed, so a failed encryption leaves no
  // new folder behind. A bare file name has "." as its folder and needs none made.
  std::string dir = pathx::Dir(out);
  if (!dir.empty() && dir != ".")
    if (Error e = fsutil::MkdirAll(dir, 0700)) return fail(Errorf("secrets export: create --out directory: {}", e));
  // Has to be looked up before the write, since afterwards the path exists either way.
  bool replaced = fsutil::Lstat(out).ok();
  if (Error e = fsutil::WriteFileAtomicDurable(out, bytes.View(), 0600))
    return fail(Errorf("secrets export: write {}: {}", out, e));
  return replaced;
}

// Lays out five columns with the header as row 0, so that titles count towards the widths. An
// empty store gets a sentence instead of a lone header.
std::string TableText(const secrets::Export& doc, const term::Theme* t) {
  auto muted = [&](const std::string& s) { return Styled(t, &term::Theme::Muted, s); };
  if (doc.Secrets.empty()) return muted("(no secrets stored)") + "\n";
  std::vector<std::array<std::string, 5>> rows;
  rows.push_back({"REF", "CREATED", "ROTATED", "TTL(DAYS)", "GRANTS"});
  for (const auto& s : doc.Secrets)
    rows.push_back({secrets::EscapeDisplayText(s.Name), RFC3339Seconds(s.CreatedAt),
                    s.RotatedAt == Time{} ? "never" : RFC3339Seconds(s.RotatedAt), std::to_string(s.RotateTTLDays),
                    std::to_string(s.GrantCount)});
  // Each width is the maximum over its column, so the subtraction in the padding below cannot go
  // under zero.
  std::array<size_t, 5> width{};
  for (const auto& r : rows)
    for (size_t i = 0; i < 5; ++i) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (size_t n = 0; n < rows.size(); ++n) {
    std::string line;
    for (size_t i = 0; i < 5; ++i) {
      std::string cell = rows[n][i];
      // Padding is worked out from the plain cell: width 8 and a cell of 3 give 8 - 3 + 2 = 7
      // blanks. Styling comes after, as its codes would count as characters and push the columns
      // apart. The last column gets none, so lines carry no trailing blanks.
      std::string pad = i + 1 < 5 ? std::string(width[i] - cell.size() + 2, ' ') : "";
      if (n > 0 && i == 0) cell = Styled(t, &term::Theme::Value, cell);
      line += cell + pad;
    }
    out += (n == 0 ? muted(line) : line) + "\n";
  }
  return out;
}

// With --include-values the run must pass the path checks, the terminal and agent checks, the
// confirmation, the passphrase and the ledger row, in that order, before the store is opened.
// Without it that block is skipped and the passphrase stays empty. Then the inventory is read, and
// it is either written to --out and answered with a receipt, or rendered directly.
Error RunExport(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  bool include_values = cmd.Flags().GetBool("include-values").value_or(false);
  std::string out = cmd.Flags().GetString("out").value_or("");
  age::SecretBytes passphrase;
  if (include_values) {
    if (Error e = CheckAgeOutPath(out)) return fail(e);
    // The prompts depend on the terminals alone: --yes, --json and
    // --no-interactive neither answer nor skip them.
    if (!IsPassphraseTerminal())
      return fail(Refuse(fmt::format("--include-values needs an interactive terminal on stdin and stderr to confirm "
                                     "and to choose the passphrase that encrypts {}; there is no non-interactive "
                                     "passphrase source for this command",
                                     out)));
    // A terminal is no proof of the operator (any pty wrapper passes), so
    // an agent above this process may not take the values out.
    if (Error e = RefuseSelfApproval(cmd, "secrets export", "")) return fail(e);
    // Chooses the wording of the question; WriteExportFile looks again at the time of writing, and
    // its answer goes into the receipt.
    bool exists = fsutil::Lstat(out).ok();
    (void)cmd.ErrOrStderr().Write(
        exists ? fmt::format("Replace existing {} with an age-encrypted export of every stored secret? [y/N]: ", out)
               : fmt::format("Encrypt the plaintext of every stored secret to {}? [y/N]: ", out));
    auto yes = ReadConfirmation(cmd, "secrets export");
    // A failed read and a "no" are different ends: the first keeps its own error, the second is a
    // refusal with code 2.
    if (!yes.ok()) return fail(yes.error());
    if (!*yes) return fail(Refuse("--include-values was declined at the confirmation prompt; nothing was written"));
    auto pass = ReadExportPassphrase(cmd);
    if (!pass.ok()) return fail(pass.error());
    passphrase = std::move(*pass);
    // Values leave the store only with a ledger row that says so.
    secrets::AuditRecord row;
    // One row covers the whole export instead of one per secret. It is recorded before the store
    // is opened, so a ledger that cannot be written stops the run with no value read.
    row.Ref = "(every stored secret)";
    row.Project = std::string(secrets::kDefaultProject);
    row.Decision = "allow";
    row.Source = "cli";
    row.Context = "secrets export --include-values";
    if (Error e = RecordApprovalAudit(cmd.Context(), row))
      return fail(CommandError(
          Errorf("secrets export: the export could not be written to the audit ledger, so no value was read: {}", e),
          5));
  }
  auto backend = cmd.Flags().GetString("backend");
  if (!backend.ok()) return fail(CommandError(Errorf("secrets export: {}", backend.error()), 2));
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets export: {}", store.error()), 5));
  auto grants = NewGrantsStore(cmd);
  if (!grants.ok()) return fail(CommandError(Errorf("secrets export: {}", grants.error()), 2));
  // include_values decides here whether the document carries values. The store and the grants are
  // lent as pointers into locals that live to the end of the function.
  auto doc = secrets::ExportInventory(cmd.Context(), store->store.get(), &*grants, *backend, include_values);
  if (!doc.ok()) return fail(StoreError(Errorf("secrets export: {}", doc.error())));
  // The error sits inside a document that is otherwise good, so it is reported as a warning and
  // does not end the run.
  if (Error e = doc->GrantCountsUnavailable) {
    // The inventory still stands; its counts say 0 because the grants file
    // could not be read, and the run says so rather than let 0 pass as true.
    (void)cmd.ErrOrStderr().Write(fmt::format("warning: secrets export: grant counts unavailable: {}\n", e.Message()));
    // Repeats the warning in the envelope, so a reader of --json learns of it without watching
    // standard error.
    render::AddEnvelopeNotice("grant_counts_unavailable", "grant counts unavailable: " + e.Message());
  }
  bool replaced = false;
  if (!out.empty()) {
    if (!include_values && HasAgeExtension(out))
      (void)cmd.ErrOrStderr().Write(
          fmt::format("warning: --out {} ends in .age but --include-values was not passed; it will hold the "
                      "plaintext metadata document, not an age-encrypted one\n",
                      out));
    // Without --include-values the passphrase is empty here, which WriteExportFile accepts as long
    // as the document holds no values.
    auto wrote = WriteExportFile(out, include_values, passphrase.View(), *doc);
    if (!wrote.ok()) return fail(wrote.error());
    replaced = *wrote;
  }
  // Sealing was its last use, so it is wiped before anything is rendered.
  passphrase.Wipe();

  // This branch cannot carry values: CheckAgeOutPath has already refused --include-values with an
  // empty --out.
  if (out.empty()) {
    const secrets::Export& d = *doc;
    // The lambda borrows d, which is sound because doc is still alive while Render runs.
    return r->Render(TextVM("secrets.export", secrets::ExportToJSON(d), [&d](const term::Theme* t) {
      std::string text = TableText(d, t);
      if (t) text += Styled(t, &term::Theme::Muted, "--json emits the machine document; --out <path> writes it to a 0600 file") + "\n";
      return text;
    }));
  }
  size_t count = doc->Secrets.size();
  // One secret in a file that existed gives "replaced ./v.age: 1 secret, values included,
  // age-encrypted".
  std::string summary = fmt::format("{} {}: {} {}, {}", replaced ? "replaced" : "wrote", out, count,
                                    count == 1 ? "secret" : "secrets",
                                    include_values ? "values included, age-encrypted" : "metadata only");
  // The receipt describes the written file and holds no part of the inventory beyond its count,
  // schema version and time.
  json::Object receipt;
  receipt.Set("out", out);
  receipt.Set("replaced", replaced);
  receipt.Set("count", static_cast<int64_t>(count));
  receipt.Set("includedValues", include_values);
  receipt.Set("schemaVersion", doc->SchemaVersion);
  receipt.Set("exportedAt", timefmt::FormatRFC3339NanoUTC(doc->ExportedAt));
  return r->Render(TextVM("secrets.export.receipt", json::Value(std::move(receipt)),
                          [summary](const term::Theme* t) { return MarkerOf(t, "ok") + " " + summary + "\n"; }));
}

}  // namespace

std::unique_ptr<Command> NewExportCmd() {
  auto cmd = NewLeaf("export", "Emit a versioned inventory of every stored secret");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunExport(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "The inventory carries schema version 1 and, per stored ref, its name, creator, creation and rotation times, "
        "rotation window in days and grant count. Values are left out unless --include-values is given, which needs "
        "--out <path>.age: a value never reaches standard output or a terminal in any mode, --json included. "
        "--include-values asks for a y/N confirmation on standard error and then twice for a new passphrase, and "
        "seals the document to it before writing; the passphrase is stored nowhere on this host, so losing it loses "
        "the export.\n\nWithout --include-values, --out (any extension) writes the plaintext document with mode "
        "0600, and without --out the document goes to standard output, in the envelope under --json or as a "
        "table.\n\nUse it to inventory a host before a migration, or to hand an auditor the list of refs without "
        "the secrets.";
    h.Examples = {"zv secrets export --json                          # inventory on stdout, metadata only",
                  "zv secrets export --out ./inventory.json          # bare document in a 0600 file",
                  "zv secrets export --include-values --out ./v.age  # prompts, writes an age-encrypted file"};
    h.Effects =
        "Reads the index and the grants file, and the backend once per ref only with --include-values; writes the "
        "--out path with mode 0600, replacing a file already there and saying so; with --include-values the file is "
        "encrypted to a passphrase entered at the prompt and stored nowhere on this host.";
    h.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags; for --include-values, --out is missing, does not end in .age, names stdout/a terminal/a "
            "symlink/a directory, or the confirmation/passphrase was declined, did not match, or was never entered "
            "(stdin closed or Ctrl-D at the prompt)"},
        {3, "a listed ref has no stored value (only with --include-values)"},
        {5, "backend, index, encryption, or --out write failure"},
        {6, "--include-values was run with an agent adapter above this process, or the check for one failed"}};
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterGrantsPathFlag(c);
    // The default of false makes metadata the normal export; the tie to --out is enforced in
    // CheckAgeOutPath, not by the flag parser.
    c.Flags().Bool("include-values", "", false,
                   "Include every value, age-encrypted to a passphrase you enter (requires --out <path>.age)");
    c.Flags().String("out", "", "",
                     "Write the export to this path (mode 0600) instead of stdout; --include-values requires this and "
                     "a .age extension");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

}  // namespace zv::secretscmd
