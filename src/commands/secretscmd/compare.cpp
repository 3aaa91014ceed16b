// `secrets compare <ref>`: whether a candidate equals the stored value, as
// one word, printing neither. Each attempt leaves an audit row when the
// ledger exists; the command never creates the ledger.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "platform/digest/sha256.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Tells whether a candidate equals a stored secret and gives back one word, never either value.
// The steps run from cheap to costly: confirm that the ref exists, read the candidate, refuse a
// short one, and only then fetch the stored value and hold it to the same minimum. Equality is
// decided on digests of the complete values. Both answers and both refusals also go to an audit
// helper, whose own failures become warnings and leave the answer alone.
constexpr size_t kMinCompareChars = 16;

// The digests of both, folded with no early exit: the time depends on the
// lengths of the values only, never on where they differ.
bool ValuesEqual(std::string_view stored, std::string_view candidate) {
  // SHA-256 in hex is 64 characters for any input, so the loop below runs the same number of times
  // whatever the values are.
  auto digest = [](std::string_view v) {
    digest::Sha256 h;
    h.Update(v);
    return h.HexDigest();
  };
  std::string a = digest(stored), b = digest(candidate);
  // Collects the differing bits of all positions. Equal characters add 0; 'a' against 'c' is 0x61
  // ^ 0x63 = 0x02, and since OR never clears a bit, later equal characters cannot bring the total
  // back to 0.
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // The loop stops at the shorter string, so the lengths are compared as well to keep a mere
  // prefix from passing as equal.
  return acc == 0 && a.size() == b.size();
}

// Best effort by design of its return type: it gives nothing back, so a ledger failure can only
// warn on standard error. The callers pass match, differs or refused as the result.
void RecordCompareAudit(Command& cmd, const std::string& ref, const std::string& result) {
  auto warn = [&](const Error& e) {
    (void)cmd.ErrOrStderr().Write(
        fmt::format("warning: secrets compare {}: the attempt could not be written to the audit ledger: {}\n",
                    strutil::Quote(secrets::EscapeDisplayText(ref)), e.Message()));
  };
  auto sink = secrets::HomeAuditSink::New();
  if (!sink.ok()) return warn(sink.error());
  auto exists = sink->LedgerExists();
  if (!exists.ok()) return warn(exists.error());
  // A missing ledger is a normal case and ends quietly. The check has to come before the write,
  // because this command must not be the one that creates the ledger.
  if (!*exists) return;
  secrets::AuditRecord rec;
  rec.Ref = ref;
  rec.Project = "default";
  rec.Purpose = "compare";
  // The decision tells whether the comparison took place, not how it came out: differs is recorded
  // as allow with context compare:differs, and refused as deny with short_value and
  // compare:refused.
  rec.Decision = result == "refused" ? "deny" : "allow";
  rec.Source = "cli";
  if (result == "refused") rec.ErrorCode = "short_value";
  rec.Context = "compare:" + result;
  // The second half of the returned pair is the error, and the first is not needed here.
  if (Error e = sink->RecordAll(cmd.Context(), {rec}).second) warn(e);
}

// Records the refusal and builds the exit 2 error, which the caller still has to emit. The message
// names the side that was too short and the minimum, not the length found.
Error RefuseShortCompare(Command& cmd, const std::string& ref, const char* what) {
  RecordCompareAudit(cmd, ref, "refused");
  return CommandError(Error::New(fmt::format("secrets compare {}: {} is shorter than {} characters after any public "
                                             "prefix; compare is refused for short values",
                                             strutil::Quote(ref), what, kMinCompareChars)),
                      2);
}

Error RunCompare(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets compare: {}", store.error()), 5));
  const ctx::Context& ctx = cmd.Context();
  // Looking up the ref first means that an unknown one fails before the user is asked to type a
  // candidate. Only success matters here; the metadata is not used.
  auto meta = (*store)->Describe(ctx, ref);
  if (!meta.ok()) return fail(StoreError(Errorf("secrets compare {}: {}", strutil::Quote(ref), meta.error())));
  // The candidate may come from a prompt, standard input or a file, by the same rules as for
  // storing a value.
  auto candidate = ResolveSetValue(cmd, "compare", ReadValueFlags(cmd));
  if (!candidate.ok()) return fail(candidate.error());
  // A short candidate is refused before the backend is read.
  if (secrets::SecretPartChars(candidate->View()) < kMinCompareChars)
    return fail(RefuseShortCompare(cmd, ref, "the candidate"));
  auto got = (*store)->Get(ctx, ref);
  if (!got.ok()) return fail(StoreError(Errorf("secrets compare {}: {}", strutil::Quote(ref), got.error())));
  age::SecretBytes stored = age::SecretBytes::Adopt(std::move(got->first));
  // The stored value needs its own check, since a long candidate says nothing about it. Exactly 16
  // counted characters pass; a value of 20 with a recognised public prefix of 8 counts as 12 and
  // is refused.
  if (secrets::SecretPartChars(stored.View()) < kMinCompareChars)
    return fail(RefuseShortCompare(cmd, ref, "the stored value"));
  // The full values are compared, including the prefix and line end that the length count leaves
  // out.
  bool match = ValuesEqual(stored.View(), candidate->View());
  std::string result = match ? "match" : "differs";
  // The row is written before rendering, so an output failure does not keep the attempt out of the
  // ledger.
  RecordCompareAudit(cmd, ref, result);
  json::Object d;
  d.Set("ref", ref);
  d.Set("match", match);
  d.Set("result", result);
  // A null theme means plain text without marker or colour. Both answers return whatever Render
  // returns, so a script has to read the result from the output and not from the exit code.
  return r->Render(TextVM("secrets.compare", json::Value(std::move(d)), [ref, match, result](const term::Theme* t) {
    std::string shown = secrets::EscapeDisplayText(ref);
    if (!t) return fmt::format("{}: {}\n", shown, result);
    return fmt::format("{} {}: {}\n", MarkerOf(t, match ? "ok" : "warn"), Styled(t, &term::Theme::Value, shown),
                       result);
  }));
}

}  // namespace

// Run may index the first argument because ExactArgs(1) admits only calls with one ref.
std::unique_ptr<Command> NewCompareCmd() {
  auto cmd = NewLeaf("compare <ref>", "Check whether a value matches a stored secret, printing neither");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->Run = [](Command& c, const std::vector<std::string>& a) { return RunCompare(c, a[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    // The minimum is formatted into the help and the exit code text from the constant, so changing
    // the constant changes the documented limit too.
    h.Details = fmt::format(
        "Answers whether a candidate equals the stored value of <ref>: match or differs. The candidate is read as "
        "`zv secrets set` reads a value (--value=- for standard input, --value-file=<path>, or a hidden interactive "
        "prompt; never a literal --value). The comparison is byte for byte, so a trailing newline counts; the two "
        "SHA-256 digests are compared in constant time. Neither value is printed, logged or put in --json "
        "output.\n\nThe command refuses with exit 2 when the candidate or the stored value is shorter than {} "
        "characters, not counting a recognised public prefix of a provider's key or one trailing line end, and "
        "counting bytes for a value that is not UTF-8 (the rule the value hint uses); a short candidate is refused "
        "before the backend is read. When the audit ledger exists, each call adds one row with the ref and the "
        "result (match, differs or refused), never a value or a hash of one; a ledger that cannot take the row "
        "gives a warning on standard error and the answer still stands.\n\nUse it to check a dotenv entry or a "
        "pasted token against the store without revealing it, after the value hint in `list`, `get` and `search` "
        "has narrowed the candidates.",
        kMinCompareChars);
    h.Examples = {"zv secrets compare ${REF} --value-file ${PATH}           # match or differs",
                  "printf %s \"${VALUE}\" | zv secrets compare ${REF} --value=- --json"};
    h.Effects =
        "Reads the index and the stored value from the backend, which may prompt for keychain consent or the vault "
        "passphrase. Appends one row to the secrets audit ledger when it already exists; never creates it.";
    h.ExitCodes = std::vector<help::ExitCode>{
        {0, "compared: the answer (match or differs) is in the output"},
        {2, fmt::format("invalid flags or arguments, an unreadable --value-file, or a candidate or stored value "
                        "shorter than {} characters",
                        kMinCompareChars)},
        {3, "ref has no stored value"},
        {5, "backend or index failure"}};
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    c.Flags().String("value", "", "",
                     "Candidate value source: '-' reads from stdin. A literal value is rejected \xE2\x80\x94 use "
                     "--value=- or --value-file");
    c.Flags().String("value-file", "", "", "Path to a file containing the candidate value");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

}  // namespace zv::secretscmd
