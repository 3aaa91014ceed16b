// `secrets audit`: one page of the access ledger, newest first, beside the
// grants recorded now. The ledger has no value column, so nothing here can
// print a value.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

using secrets::EscapeDisplayText;
using Event = operationalstore::SecretsAuditEvent;

// Time{} is the clock's zero point, so the stored milliseconds are added to it as an offset. The
// text carries whole seconds, so rows written close together can show the same time; the JSON id
// still tells them apart.
std::string AtText(int64_t ms) {
  return RFC3339Seconds(Time{} + std::chrono::milliseconds(ms));
}

// The compare check is tested first, so an allow row that is one reads "check" even if it carries
// an error code. Otherwise a code is added in brackets: decision deny with code X prints "deny
// (X)". Only the text table uses this; the JSON keeps the stored decision.
std::string DecisionText(const Event& e) {
  if (e.Decision == "allow" && e.IsCompareCheck()) return "check";
  if (!e.ErrorCode.empty()) return e.Decision + " (" + EscapeDisplayText(e.ErrorCode) + ")";
  return e.Decision;
}

// Holds what RunAudit collected and renders it three ways. JSON is built separately, while plain
// and pretty share Text, told apart by a null or non-null theme. RunAudit must fill the fields
// before Render, since nothing here queries or filters.
class AuditVM : public render::ViewModel {
 public:
  std::vector<secrets::Grant> grants;
  secrets::AuditPage page;
  // Affects only the message for an empty grants list. The narrowing itself has already been done
  // when grants is filled.
  bool grants_filtered = false;
  bool verify = false;
  // Empty unless --since was given as a duration; then it holds the absolute start that the
  // duration resolved to.
  std::string since_pinned;

  Result<json::Value> ToJSON() const override {
    json::Array entries;
    for (const Event& e : page.rows) {
      json::Object o;
      o.Set("id", e.ID);
      o.Set("at", AtText(e.CreatedAtMS));
      o.Set("ref", e.Ref);
      o.Set("project", e.Project);
      o.Set("fingerprint", e.AgentFingerprint);
      o.Set("short", secrets::FingerprintShort(e.AgentFingerprint));
      o.Set("agentLabel", e.AgentLabel);
      o.Set("purpose", e.Purpose);
      o.Set("decision", e.Decision);
      o.Set("source", e.Source);
      o.Set("sessionId", e.SessionID);
      o.Set("errorCode", e.ErrorCode);
      o.Set("context", e.Context);
      // Present only on compare checks, so a consumer counting real releases must look at kind as
      // well as decision, which still says allow on these entries.
      if (e.IsCompareCheck()) o.Set("kind", "check");
      entries.push_back(json::Value(std::move(o)));
    }
    json::Object d;
    d.Set("grants", GrantsVM(grants, false, "").Rows());
    d.Set("entries", json::Value(std::move(entries)));
    d.Set("hasMore", page.has_more);
    d.Set("nextCursor", page.next_cursor);
    d.Set("limit", static_cast<long long>(page.limit));
    json::Object chain;
    chain.Set("intact", page.chain_intact);
    // The chain object changes shape: problem appears only when the chain is broken, rows only
    // when it is intact. A consumer should read intact first. The verified field is there in both
    // cases.
    if (!page.chain_intact) chain.Set("problem", page.chain_problem);
    chain.Set("verified", page.chain_verified_whole ? "every row" : "from checkpoint");
    if (page.chain_intact) chain.Set("rows", static_cast<long long>(page.chain_rows));
    d.Set("chain", json::Value(std::move(chain)));
    return render::WrapJSON("secrets.audit", json::Value(std::move(d))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }

 private:
  // The cursor only makes sense with the same filters, and a relative --since moves between runs:
  // 1h run at 12:00 starts at 11:00, but run again at 12:05 it starts at 11:05. That is why the
  // resolved start is offered for pinning when there is one.
  std::string Hint() const {
    std::string h = "more rows exist; re-run with the same filters plus --cursor " + page.next_cursor;
    if (!since_pinned.empty())
      h += " (pin --since " + since_pinned + " in place of a relative duration to keep this exact window)";
    return h;
  }
  // A null theme means plain output: fixed [!] and [ok] markers and space-joined rows. With a
  // theme, the markers come from MarkerOf and the rows go into an aligned table. A new section has
  // to handle both.
  std::string Text(const term::Theme* t) const {
    std::string out = Styled(t, &term::Theme::Muted, "GRANTS") + "\n";
    out += GrantsVM(grants, true, grants_filtered ? "(no grants matched)" : "").Text(t);
    out += "\n" + Styled(t, &term::Theme::Muted, "LEDGER") + "\n";
    // A broken chain is reported whether or not --verify was given, and ahead of the rows, so that
    // nobody reads them as complete. The intact line appears only under --verify, because only
    // then does it claim a row by row check.
    if (!page.chain_intact)
      out += (t ? MarkerOf(t, "warn") : std::string("[!]")) + " the ledger's chain is broken: " +
             EscapeDisplayText(page.chain_problem) + "; the rows below are not the whole record, and no secret is "
             "released until the chain is repaired\n";
    else if (verify)
      out += (t ? MarkerOf(t, "ok") : std::string("[ok]")) + " the ledger's chain is intact: " +
             std::to_string(page.chain_rows) + " rows verified one by one\n";
    // This return comes after the chain line, so an empty ledger still shows a broken chain. It
    // also skips the table header and the paging hint.
    if (page.rows.empty()) return out + Styled(t, &term::Theme::Muted, "(no ledger rows matched)") + "\n";
    std::vector<std::vector<std::string>> rows;
    for (const Event& e : page.rows)
      rows.push_back({AtText(e.CreatedAtMS), EscapeDisplayText(e.Ref), AgentText(e.AgentFingerprint, e.AgentLabel),
                      DecisionText(e), e.Source, EscapeDisplayText(e.Project),
                      e.Purpose.empty() ? "-" : EscapeDisplayText(e.Purpose)});
    if (t) {
      out += AlignedTable(t, {"AT", "REF", "AGENT", "DECISION", "SOURCE", "PROJECT", "PURPOSE"}, rows, 1);
      if (page.has_more) out += MarkerOf(t, "warn") + " " + Hint() + "\n";
    } else {
      // Plain rows have no header and no padding, just the cells in table order with one space
      // between them.
      for (const auto& r : rows) out += strutil::Join(r, " ") + "\n";
      if (page.has_more) out += "[!] " + Hint() + "\n";
    }
    return out;
  }
};

// An ms of 0 means no lower bound, which is why ParseAuditSince never returns 0 for text that was
// actually given.
struct Since {
  int64_t ms = 0;
  std::string pinned;
};

// Blank text gives no bound, a timestamp is used as it stands, and a duration is taken back from
// now. With now at 1,700,000,000,000 ms, "24h" subtracts 86,400,000 and gives 1,699,913,600,000.
// Only the duration form fills pinned, since a timestamp already names the same instant on each
// run.
Result<Since> ParseAuditSince(const std::string& text, Time now) {
  std::string t(strutil::TrimSpace(text));
  if (t.empty()) return Since{};
  // Shared by both forms; the argument is the advice that ends the message, a later timestamp for
  // one and a shorter duration for the other.
  auto epoch_error = [&](const char* what) {
    return Error::New(fmt::format(
        "secrets audit: --since {} resolves to at or before the Unix epoch (1970-01-01T00:00:00Z), which the ledger "
        "treats as no filter at all; pass a {}",
        strutil::Quote(t), what));
  };
  // Text that looks like a timestamp but does not parse falls through to the duration attempt,
  // whose error names both accepted forms.
  if (timefmt::IsRFC3339(t)) {
    auto at = timefmt::ParseRFC3339(t);
    if (at.ok()) {
      int64_t ms = secrets::UnixMillis(*at);
      // A bound of 0 would be taken as no filter and quietly list everything, so the smallest
      // accepted value is 1 ms.
      if (ms < 1) return epoch_error("later timestamp");
      return Since{ms, ""};
    }
  }
  auto d = timefmt::ParseDuration(t);
  if (!d.ok())
    return Error::New(fmt::format("secrets audit: --since {} is not an RFC3339 timestamp or a duration like 24h, 30m",
                                  strutil::Quote(t)));
  // Zero or a negative duration would put the start at now or in the future, a window with no past
  // rows in it.
  if (d->count() <= 0)
    return Error::New(fmt::format("secrets audit: --since must be a positive duration, got {}", strutil::Quote(t)));
  // The cast brings the parsed duration to the clock's own tick, so the subtraction stays a Time.
  // A duration longer than the time since the epoch lands below 1 ms and is refused just after.
  Time bound = now - std::chrono::duration_cast<Time::duration>(*d);
  int64_t ms = secrets::UnixMillis(bound);
  if (ms < 1) return epoch_error("shorter duration");
  return Since{ms, RFC3339Seconds(bound)};
}

// A chain broken behind zv's back stays broken until the operator, at a
// terminal of their own, accepts the rows as they stand; an agent that
// emptied the ledger cannot also wipe the evidence of it.
Error RunRestartChain(Command& cmd, const flags::UniversalFlags& uf, render::Renderer& r) {
  auto fail = [&](const Error& e) { return Emit(r, uf, e); };
  const std::string label = "secrets audit --restart-chain";
  // The agent check comes before the terminal check and the prompt, so an agent is refused
  // whatever flags it passes. A failed detection also ends the command rather than counting as no
  // agent.
  auto above = DetectAgentAbove(cmd, label);
  if (!above.ok()) return fail(above.error());
  if (above->above)
    return fail(RefuseAgent(cmd, label, "", *above, "an agent may not restart the ledger's chain"));
  // --yes is refused here instead of standing in for the answer: consent has to be typed. --json
  // and --no-interactive are refused with it, all with exit code 2.
  if (uf.Yes || uf.NoInteractive || uf.JSON || !IsInteractiveTerminal())
    return fail(CommandError(
        Error::New("secrets audit: --restart-chain accepts the ledger as it stands and needs an interactive terminal "
                   "to confirm; run `zv secrets audit --restart-chain` in a terminal you opened yourself"),
        2));
  // The home is resolved before the question is asked, so a bad home fails before the operator has
  // agreed to anything.
  auto home = secrets::ZolvaneHome();
  if (!home.ok()) return fail(CommandError(Errorf("secrets audit: {}", home.error()), 5));
  if (Error e = cmd.OutOrStdout().Write(
          "The ledger's chain no longer matches its rows: rows were removed, added or changed outside zv. "
          "Restarting accepts the rows as they stand, and its first row records what was wrong.\n"
          "Restart the ledger's chain? [y/N] "))
    return fail(CommandError(e, 5));
  auto yes = ReadConfirmation(cmd, "secrets audit");
  if (!yes.ok()) return fail(CommandError(yes.error(), 5));
  // Declining exits with 1 and changes nothing, because RestartAuditChain has not been called yet.
  if (!*yes) return fail(CommandError(Error::New("secrets audit: not confirmed; the chain stays as it is"), 1));
  auto restarted = secrets::RestartAuditChain(cmd.Context(), *home);
  if (!restarted.ok()) return fail(CommandError(restarted.error(), 5));
  // False is not a failure: it means there was nothing to restart, and the command still succeeds
  // with restarted set to false.
  std::string line = *restarted ? "restarted the ledger's chain from the rows as they stand"
                                : "the ledger's chain is intact; nothing changed";
  json::Object d;
  d.Set("restarted", *restarted);
  return r.Render(TextVM("secrets.audit.restart", json::Value(std::move(d)),
                         [line](const term::Theme* t) { return MarkerOf(t, "ok") + " " + line + "\n"; }));
}

// Each filter flag is checked before the home is resolved or a store is touched. Bad input leaves
// through bad with exit code 2; home, ledger and grants failures leave through fail with 5.
Error RunAudit(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto bad = [&](const Error& e) { return fail(CommandError(e, 2)); };
  auto& f = cmd.Flags();
  const ctx::Context ctx = cmd.Context();
  // Restarting takes over before the other filters are read, so --secret, --since and the like
  // have no effect beside it and are not checked.
  if (f.GetBool("restart-chain").value_or(false)) return RunRestartChain(cmd, uf, *r);

  auto [limit, limit_err] = secrets::ResolveAuditPageLimit(f.GetInt64("limit").value_or(0));
  if (limit_err) return bad(limit_err);
  std::string secret(strutil::TrimSpace(f.GetString("secret").value_or("")));
  std::string agent_raw = f.GetString("agent").value_or("");
  std::string agent(strutil::TrimSpace(agent_raw));
  if (!agent.empty() && !secrets::FingerprintValid(agent))
    return bad(Error::New(fmt::format(
        "secrets audit: --agent must be a full sha256:<64 hex> fingerprint, which `zv secrets trust <adapter> "
        "--json` and `zv secrets grants` print, got {}",
        strutil::Quote(agent_raw))));
  // Lowercased only after validation, so the ledger filter and the grants comparison below use one
  // spelling of the fingerprint.
  agent = strutil::ToLower(agent);
  std::string decision(strutil::TrimSpace(f.GetString("decision").value_or("")));
  // There is no "check" in this list although the table prints it: compare checks are stored as
  // allow, so allow is the word to filter on.
  if (Error e = secrets::CheckAuditVocabulary("decision", decision, {"allow", "block", "deny"})) return bad(e);
  std::string source(strutil::TrimSpace(f.GetString("source").value_or("")));
  if (Error e = secrets::CheckAuditVocabulary("source", source, {"adapter", "cli", "desktop"})) return bad(e);
  auto since = ParseAuditSince(f.GetString("since").value_or(""), std::chrono::system_clock::now());
  if (!since.ok()) return bad(since.error());
  auto cursor = secrets::ParseAuditCursor(f.GetString("cursor").value_or(""));
  if (!cursor.ok()) return bad(cursor.error());
  auto home = secrets::ZolvaneHome();
  if (!home.ok()) return fail(CommandError(Errorf("secrets audit: {}", home.error()), 5));

  operationalstore::SecretsAuditFilter filter;
  // Normalised so that one name typed in two Unicode forms, such as é as one code point or as e
  // plus an accent, gives the same ref. The grants loop compares with filter.Ref, not with the raw
  // secret, for the same reason.
  filter.Ref = secrets::NFC(secret);
  filter.AgentFingerprint = agent;
  filter.Decision = decision;
  filter.Source = source;
  filter.SinceMS = since->ms;
  // Both halves of the cursor are needed: a time alone could not mark a place between two rows
  // written in the same millisecond.
  filter.BeforeCreatedAtMS = cursor->ms;
  filter.BeforeID = cursor->id;
  bool verify = f.GetBool("verify").value_or(false);
  // The ledger is queried before the grants are listed. Listing can compact the grants file, so a
  // ledger failure returns with that file untouched. A broken chain is not an error here: it
  // arrives inside the page and is rendered.
  auto page = secrets::QueryAudit(ctx, *home, limit, filter, verify);
  if (!page.ok()) return fail(CommandError(page.error(), 5));
  auto store = NewGrantsStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets audit: {}", store.error()), 5));
  auto grants = store->List(ctx);
  if (!grants.ok()) return fail(CommandError(Errorf("secrets audit: {}", grants.error()), 5));

  AuditVM vm;
  // Only --secret and --agent count, since they are the only filters applied to grants; --decision
  // or --since alone leaves the full list.
  vm.grants_filtered = !secret.empty() || !agent.empty();
  for (const secrets::Grant& g : *grants) {
    if (!secret.empty() && g.Scope.Ref != filter.Ref) continue;
    // The stored fingerprint is lowercased too, because agent already is and the comparison is
    // exact.
    if (!agent.empty() && strutil::ToLower(g.Scope.Fingerprint) != agent) continue;
    vm.grants.push_back(g);
  }
  vm.page = std::move(page).value();
  vm.since_pinned = since->pinned;
  vm.verify = verify;
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewAuditCmd() {
  auto cmd = std::make_unique<Command>("audit", "Show the secrets access ledger and matching grants");
  cmd->Args = cmdtree::NoArgs();
  // RunAudit sends its failures out through Emit, so the command tree is told not to print errors
  // or usage on top.
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunAudit(c); };
  // Help text and flags are set up in this callback. A flag added here also has to be read by name
  // in RunAudit, where a missing value falls back through value_or.
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "One page of the secrets access ledger, newest first, beside the grants recorded now. The ledger holds "
        "every release decision with an identifiable caller, a release and a refusal alike, and each `zv secrets "
        "compare` check; it has no value column.\n\n"
        "A compare check released nothing, so its decision reads check rather than allow, and --json gives it "
        "kind check. --since takes an RFC 3339 timestamp or a duration back from now. --decision and --source "
        "must be words of the ledger's closed vocabularies, and anything else is refused rather than answered "
        "with an empty page.\n\n"
        "--secret and --agent narrow both the ledger and the grants list; --since, --decision, --source, --limit "
        "and --cursor narrow only the ledger rows.\n\n"
        "Each row is chained to the one before it, the chain's head is kept beside the database, and its length "
        "beside the seal key (~/.zolvane/secrets/state.key): when rows were removed, added or changed outside zv, "
        "the ledger was removed or cut short together with its head, or a trigger sits on the database, the "
        "listing says the chain is broken and no secret is released until you drop the trigger and run `zv secrets audit "
        "--restart-chain` at a terminal of your own.\n\n"
        "A full check of the chain leaves a checkpoint sealed with the seal key, and each write after it checks the "
        "ledger's row count and newest row against it and folds only its own row, so writing costs the same however "
        "long the ledger grows. When the checkpoint does not match (rows removed or added, the newest row changed, "
        "the checkpoint itself edited or gone), the next write or listing folds every row again. --verify folds every "
        "row now, which also finds an older row changed in place; a broken chain found this way stops releases like "
        "any other.";
    spec.Examples = {
        "zv secrets audit                                    # newest 100 rows, all grants",
        "zv secrets audit --secret ${REF}                    # one secret's history and grants",
        "zv secrets audit --agent sha256:${HASH} --since 24h # one agent, last day",
        "zv secrets audit --decision deny --json             # machine-readable refusals",
        "zv secrets audit --verify --limit 1                 # check every row of the chain",
    };
    // Although the command only shows data, it can create the store and rewrite the grants file,
    // so this text must change if those side effects do.
    spec.Effects =
        "Reads the operational store's secrets_audit table (creating the operational store on first use, like "
        "every other reader) and the grants file under ZOLVANE_HOME. Listing the grants also compacts the grants "
        "file, dropping grants whose expiry has passed, the same housekeeping that `zv secrets grants` does. "
        "Stored values are not read.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags (bad fingerprint, decision, source, since, or cursor)"},
        {5, "the operational store or grants file could not be read"},
        {6, "--restart-chain under an agent"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.String("secret", "", "", "Narrow to one secret ref");
    f.String("agent", "", "", "Narrow to one agent binary fingerprint, sha256:<64 hex>");
    f.String("since", "", "", "Only rows at or after this RFC3339 timestamp or duration ago, e.g. 24h");
    f.String("decision", "", "", "Narrow to one decision: allow, block, or deny");
    f.String("source", "", "", "Narrow to one source: adapter, cli, or desktop");
    // The registered default of 0 stands for "not given"; ResolveAuditPageLimit turns it into the
    // real page size.
    f.Int64("limit", "", 0, "Maximum ledger rows to return (default 100, capped at 500)");
    f.Bool("restart-chain", "", false,
           "After the ledger was changed outside zv: accept its rows as they stand and start a new chain (terminal "
           "only, never under an agent)");
    f.String("cursor", "", "", "Resume paging after the nextCursor a previous page returned");
    f.Bool("verify", "", false, "Verify the ledger's chain row by row rather than from its sealed checkpoint");
    RegisterGrantsPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
