// `secrets grants`: every grant that applies right now, and the table the
// audit command shows beside its ledger page.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Used when the caller passes no text of its own for an empty list.
constexpr const char* kEmptyGrants = "(no grants recorded)";

}  // namespace

// Hands each grant to the shared encoder as stored; the display escaping in Text is not applied.
// An empty list gives an empty array, so a consumer can iterate without a null check.
json::Value GrantsVM::Rows() const {
  json::Array rows;
  for (const secrets::Grant& g : grants_) rows.push_back(secrets::GrantToJSON(g));
  return json::Value(std::move(rows));
}

Result<json::Value> GrantsVM::ToJSON() const { return render::WrapJSON("secrets.grants", Rows()).ToValue(); }

// A null theme selects the plain form, one space-joined line per grant with a short fingerprint
// and no headings. With a theme it builds an aligned table whose agent cell also takes the label
// into account.
std::string GrantsVM::Text(const term::Theme* t) const {
  if (grants_.empty()) return Styled(t, &term::Theme::Muted, empty_.empty() ? kEmptyGrants : empty_) + "\n";
  auto esc = [&](const std::string& s) { return escape_ ? secrets::EscapeDisplayText(s) : s; };
  std::vector<std::vector<std::string>> rows;
  for (const secrets::Grant& g : grants_) {
    // The ten cells must stay in the order of the ten headings below. Unset values get a
    // placeholder so that no column goes missing: an allow with no use limit, purpose, expiry or
    // hosts shows "-", "-", "never" and "any" in those places.
    rows.push_back({
        esc(g.Scope.Ref),
        t ? AgentText(g.Scope.Fingerprint, g.AgentLabel) : secrets::FingerprintShort(g.Scope.Fingerprint),
        g.State,
        g.UsesRemaining > 0 ? std::to_string(g.UsesRemaining) : "-",
        esc(g.Scope.Project),
        esc(g.Scope.Purpose.empty() ? "-" : g.Scope.Purpose),
        g.ExpiresAt ? RFC3339Seconds(*g.ExpiresAt) : "never",
        RFC3339Seconds(g.CreatedAt),
        esc(g.AllowedHosts.empty() ? "any" : strutil::Join(g.AllowedHosts, ",")),
        ExecText(g.Scope.Exec),
    });
  }
  // Returns before the table is built, so plain output stays one grant per line, without padding.
  if (!t) {
    std::string out;
    for (const auto& r : rows) out += strutil::Join(r, " ") + "\n";
    return out;
  }
  return AlignedTable(t, {"REF", "AGENT", "STATE", "USES", "PROJECT", "PURPOSE", "EXPIRES", "CREATED",
                          "ALLOWED HOSTS", "EXEC"},
                      rows);
}

namespace {

// Only lists; it makes no access decision and needs no self-approval check.
Error RunGrants(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto store = NewGrantsStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets grants: {}", store.error()), 5));
  // Expired rows are pruned during this read, so the result holds what applies now and the file
  // itself may be rewritten.
  auto rows = store->List(cmd.Context());
  // A file holding an invalid grant exits 2, other read failures 5, the same split that `secrets
  // grant` uses when recording.
  if (!rows.ok())
    return fail(CommandError(Errorf("secrets grants: {}", rows.error()),
                             errors::Is(rows.error(), secrets::ErrInvalidGrant()) ? 2 : 5));
  // The empty last argument selects the default text for an empty list.
  return r->Render(GrantsVM(std::move(rows).value(), false, ""));
}

}  // namespace

std::unique_ptr<Command> NewGrantsCmd() {
  auto cmd = std::make_unique<Command>("grants", "List recorded agent grants");
  // Nothing may follow the command name, which is why the Run lambda leaves its argument vector
  // unnamed.
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunGrants(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Every grant recorded under {ZOLVANE_HOME}/secrets/grants.json is shown, where that home is ~/.zolvane "
        "unless ZOLVANE_HOME says otherwise. Grants whose expiry has passed are pruned as they are read, so the "
        "listing is what would apply now. A block outranks any allow on the same scope. EXEC names the variable "
        "and program an exec grant (`zv secrets grant --exec`) is limited to, or \"-\" for an ordinary grant.";
    spec.Examples = {
        "zv secrets grants           # table",
        "zv secrets grants --json    # machine-readable",
    };
    spec.Effects =
        "Reads the grants file. Rows that have already expired are compacted out of it as housekeeping, so a "
        "listing can rewrite the file even though it decides nothing. Stored secret values are not read.";
    flags::RegisterUniversal(c);
    // Has to be registered here for NewGrantsStore, which receives only the command, to be able to
    // honour it.
    RegisterGrantsPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
