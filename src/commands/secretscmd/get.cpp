// `secrets get`: a ref's metadata with its value redacted, or after a
// confirmed reveal at a terminal, the value.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Holds the revealed value only until the process writes it; wiped after.
class GetVM : public render::ViewModel {
 public:
  // RunGet keeps the two arguments in step: value stays empty whenever revealed is false, so a
  // redacted view holds no secret to leak through either output form.
  GetVM(secrets::Metadata m, age::SecretBytes value, bool revealed)
      : meta_(std::move(m)), value_(std::move(value)), revealed_(revealed) {}

  // Creator, rotatedAt and hintReason are left out when unset, while hint is written on every call
  // and is null when the metadata has none. A consumer can therefore read hint without testing for
  // the key.
  Result<json::Value> ToJSON() const override {
    json::Object d;
    d.Set("ref", meta_.Ref);
    if (!meta_.Creator.empty()) d.Set("creator", meta_.Creator);
    d.Set("createdAt", timefmt::FormatRFC3339Nano(meta_.CreatedAt));
    if (meta_.RotatedAt != Time{}) d.Set("rotatedAt", timefmt::FormatRFC3339Nano(meta_.RotatedAt));
    // Profile and source are copied from the shared metadata encoding instead of being built here,
    // so their shape and the choice to omit them follow MetadataToJSON. Other keys of that object
    // are not passed on.
    json::Object full = secrets::MetadataToJSON(meta_).as_object();
    if (const json::Value* p = full.Find("profile")) d.Set("profile", *p);
    if (const json::Value* s = full.Find("source")) d.Set("source", *s);
    d.Set("hint", meta_.Hint ? json::Value(*meta_.Hint) : json::Value());
    if (!meta_.HintReason.empty()) d.Set("hintReason", meta_.HintReason);
    d.Set("revealed", revealed_);
    // An empty stored value leaves the key out even when revealed is true, so a reader must look
    // at revealed, not at the presence of value, to learn whether a reveal took place.
    if (revealed_ && value_.size() > 0) d.Set("value", std::string(value_.View()));
    return render::WrapJSON("secrets.get", json::Value(std::move(d))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Line(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write(Line(&theme));
  }

 private:
  // A null theme gives the plain form and a real one the coloured form; the wording is the same in
  // both. The hint is shown only on the redacted line, since it is pointless beside the value
  // itself.
  std::string Line(const term::Theme* t) const {
    std::string ref = Styled(t, &term::Theme::Value, secrets::EscapeDisplayText(meta_.Ref));
    if (revealed_) return fmt::format("{}: {}\n", ref, value_.View());
    return fmt::format("{}: [redacted]  {}\n", ref,
                       Styled(t, &term::Theme::Muted, HintLabel(meta_)));
  }
  secrets::Metadata meta_;
  age::SecretBytes value_;
  bool revealed_;
};

// Order matters here. The refusals come first, then the metadata lookup, the prompt, the fetch,
// the audit row and last the rendering. Without --reveal the run goes from Describe straight to
// Render and Get is not called.
Error RunGet(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  bool reveal = cmd.Flags().GetBool("reveal").value_or(false);
  // Exit code 2 marks this as a usage error, decided before the store is opened. It also keeps the
  // prompt below from being written into JSON output or a pipe.
  if (reveal && (uf.JSON || !IsInteractiveTerminal()))
    return fail(CommandError(
        Error::New("secrets get: --reveal requires an interactive terminal on stdin and stdout "
                   "and is not available with --json"),
        2));
  // The terminal test is passed by any pty wrapper, so an agent could drive
  // the confirmation itself; only the operator may reveal.
  if (reveal)
    if (Error e = RefuseSelfApproval(cmd, "secrets get", ref)) return fail(e);
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets get: {}", store.error()), 5));
  const ctx::Context& ctx = cmd.Context();
  // Metadata is looked up before the prompt, so a ref that cannot be described fails here and the
  // operator is not asked to confirm a reveal that could not happen.
  auto meta = (*store)->Describe(ctx, ref);
  if (!meta.ok())
    return fail(StoreError(Errorf("secrets get {}: {}", strutil::Quote(ref), meta.error())));
  // Stays empty, with revealed false, on each path that does not complete a confirmed reveal.
  age::SecretBytes value;
  bool revealed = false;
  if (reveal) {
    (void)cmd.OutOrStdout().Write(
        fmt::format("Reveal the value of {}? [y/N]: ", strutil::Quote(ref)));
    auto yes = ReadConfirmation(cmd, "secrets get");
    if (!yes.ok()) return fail(yes.error());
    // Declining is not an error. Answering N skips this block and prints the same redacted line as
    // a run without --reveal, and the command succeeds.
    if (*yes) {
      // The value is read from the store only after the yes, so a declined prompt leaves it
      // unread.
      auto got = (*store)->Get(ctx, ref);
      if (!got.ok())
        return fail(StoreError(Errorf("secrets get {}: {}", strutil::Quote(ref), got.error())));
      value = age::SecretBytes::Adopt(std::move(got->first));
      // A reveal the ledger does not hold does not happen: the row is
      // written before the value is shown.
      secrets::AuditRecord row;
      row.Ref = ref;
      row.Project = std::string(secrets::kDefaultProject);
      row.Decision = "allow";
      row.Source = "cli";
      row.Context = "secrets get --reveal";
      // Returning here drops the fetched value unshown. Exit code 5 puts the failure with the
      // other storage failures, not with bad usage.
      if (Error e = RecordApprovalAudit(ctx, row))
        return fail(CommandError(
            Errorf("secrets get {}: the reveal could not be written to the audit ledger, so the value is not shown: {}",
                   strutil::Quote(ref), e),
            5));
      // Set only once the audit row is recorded; moving it above that call would break the rule
      // that each shown value has a row.
      revealed = true;
    }
  }
  return r->Render(GetVM(std::move(*meta), std::move(value), revealed));
}

}  // namespace

std::unique_ptr<Command> NewGetCmd() {
  auto cmd =
      std::make_unique<Command>("get <ref>", "Show a secret's metadata, redacted by default");
  // RunGet is handed args[0] without a length check, so it depends on this exact count.
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunGet(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Shows the ref's metadata and its value hint: a recognised public prefix and the last 4 "
        "characters, or "
        "none with the reason. Compare the hint, or run `zv secrets compare`, before reaching for "
        "--reveal.\n\n"
        "The value prints as \"[redacted]\" unless --reveal is passed. --reveal requires an "
        "interactive terminal "
        "on both standard input and standard output and an explicit y/N confirmation; it never "
        "applies with "
        "--json or in piped output.\n\nUse it to confirm that a ref is stored or, with --reveal, "
        "to check a value "
        "during troubleshooting.";
    spec.Examples = {
        "zv secrets get ${REF}           # metadata only, value shown as [redacted]",
        "zv secrets get ${REF} --reveal  # interactive confirm, then shows the value",
    };
    spec.Effects =
        "Reads the index, and (only with --reveal, after confirmation) the backend for the value; a "
        "reveal writes one row to the secrets audit ledger before the value is shown, and a ledger that "
        "cannot take it refuses the reveal.";
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                                 {2, "invalid flags or arguments"},
                                                 {3, "ref has no stored value"},
                                                 {5, "backend, index or audit ledger failure"},
                                                 {6, "--reveal was run with an agent adapter above this process, "
                                                     "or the check for one failed"}};
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    // The name must match the lookup in RunGet, where a failed lookup counts as false and the
    // value stays redacted.
    c.Flags().Bool("reveal", "", false, "Show the actual value after an interactive confirmation");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
