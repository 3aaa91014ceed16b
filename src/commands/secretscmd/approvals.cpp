/*
 * Opens the sync engine for a device that is allowed to answer, then either lists the pending
 * requests of other devices or resolves one by id and sends a signed decision on it. Both paths
 * begin in OpenApprover, so listing needs the same right as answering. Engine records are copied
 * into view models, which hold raw text and escape it only when they build a line for the
 * terminal. Errors from the engine pass through ClassifyApprovalsError for an exit code and a
 * reason, and the command functions emit them through EmitSyncError. Approving adds an agent check
 * that has to come before the engine is opened.
 */
#include "commands/secretscmd/approvals.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/frame.h"
#include "commands/secretscmd/sync_errors.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secrets/remediation.h"
#include "secrets/secretsync/errors.h"

namespace zv::secretscmd {

namespace {

// One name serves both the request that opens the engine and the errors of the same command, so a
// failure is reported under the command that was run.
constexpr const char* kListName = "secrets approvals list";
constexpr const char* kApproveName = "secrets approvals approve";
constexpr const char* kDenyName = "secrets approvals deny";

// A time that has no JSON form becomes an empty string, so created_at and expires_at stay present
// as strings in the output.
std::string TimeText(SyncTime t) { return TimeJSON(t).value_or(""); }

// The three commands differ only in these arguments; the other fields are fixed because each of
// them talks to the vault server, needs a login, takes its input from arguments and asks for no
// confirmation.
help::AgentContract Contract(bool mutates, const char* tier, const char* kind) {
  help::AgentContract a;
  a.Mutates = mutates;
  a.RiskTier = tier;
  a.Confirmation = "none";
  a.Network = "always";
  a.Auth = "always";
  a.InputFraming = "args";
  a.OutputFraming = "json-envelope";
  a.OutputKinds = {kind};
  return a;
}

// One table for all three commands, so it also lists cases that a given command cannot reach: the
// agent refusal under 6, for example, comes from approve alone.
std::vector<help::ExitCode> ExitCodes() {
  return {{0, "success"},
          {1, "the vault server does not serve remote approvals, or an unexpected failure"},
          {2, "invalid invocation, an ambiguous id prefix, or the store moved since enable"},
          {3, "no pending request has that id (answered, withdrawn or expired)"},
          {5, "local storage failure"},
          {6, "this device may not answer (a machine device or a reader), or an agent ran approve"},
          {10, "sync is not enabled on this device"},
          {11, "the vault server is unavailable or busy; retry"},
          {13, "integrity alarm; sync halted"},
          {14, "not logged in, or this device was removed"}};
}

}  // namespace

// Works in three steps: resolve the environment, open the engine, check the right to answer. A
// failure of the first step is returned as it is, while the other two are classified under the
// command's name. Callers receive an engine only when all three passed, so they do not repeat the
// check.
Result<OpenedSync> OpenApprover(Command& cmd, std::string_view command) {
  ZV_ASSIGN_OR_RETURN(SyncEnv env, ResolveSyncEnv(cmd));
  auto opened = Ops().openEngine(cmd.Context(), SyncRequest(cmd, command), env);
  if (!opened.ok()) return ClassifyApprovalsError(command, opened.error());
  // This sits in the shared opening step and not in the decision, so a machine device or a reader
  // is refused with 6 before it lists anything, not only when it tries to answer.
  if (Error e = secretsync::CanDecideAccessApprovals(cmd.Context(), *opened->engine))
    return ClassifyApprovalsError(command, e);
  return opened;
}

namespace {

// The engine returns a pair: the requests that passed its checks and the number of those that did
// not. The rows keep the engine's order; nothing is sorted here.
Result<ApprovalsListVM> RunApprovalsList(Command& cmd) {
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, OpenApprover(cmd, kListName));
  auto pending = secretsync::PendingAccessApprovals(cmd.Context(), *opened.engine);
  if (!pending.ok()) return ClassifyApprovalsError(kListName, pending.error());
  ApprovalsListVM vm;
  for (const auto& p : pending->first) vm.approvals.push_back(ApprovalView::From(p));
  vm.skipped = pending->second;
  return vm;
}

// A ttl above zero belongs to "allow_ttl"; the other two decisions carry zero.
struct DecisionAsked {
  std::string decision;  // "allow_once", "allow_ttl" or "deny"
  std::chrono::seconds ttl{0};
};

// Turns the command line into a decision without touching the network. Deny ignores the ttl text,
// a blank text means allow once, and anything else has to parse: "2h" gives allow_ttl with 7200
// seconds, while text that cannot be parsed ends with 2. Whether the duration fits the request is
// not known yet; the engine decides that later and its refusal is mapped to 2 as well.
Result<DecisionAsked> DecisionOf(std::string_view command, bool approve, const std::string& ttl) {
  if (!approve) return DecisionAsked{"deny", {}};
  std::string trimmed(strutil::TrimSpace(ttl));
  if (trimmed.empty()) return DecisionAsked{"allow_once", {}};
  auto d = ParseGrantTTL(trimmed);
  if (!d.ok()) return SyncError(command, 2, "", d.error());
  return DecisionAsked{"allow_ttl", *d};
}

// Opens, resolves and decides in that order, with each step's error classified under the same
// command name. The view combines the request as it was resolved with the decision, duration and
// state that the engine reports back, so the output shows what was recorded and not merely what
// was asked for.
Result<ApprovalDecisionVM> RunApprovalsDecide(Command& cmd, std::string_view command,
                                              const std::string& id, const DecisionAsked& asked) {
  ZV_ASSIGN_OR_RETURN(OpenedSync opened, OpenApprover(cmd, command));
  // The id may be a unique prefix. From here on the resolved request is used and not the typed
  // text, so the request shown is the one the decision was made on.
  auto pending = secretsync::ResolveAccessApproval(cmd.Context(), *opened.engine, id);
  if (!pending.ok()) return ClassifyApprovalsError(command, pending.error());
  auto decided = secretsync::DecideAccessApproval(cmd.Context(), *opened.engine, *pending,
                                                  asked.decision, asked.ttl);
  if (!decided.ok()) return ClassifyApprovalsError(command, decided.error());
  ApprovalDecisionVM vm;
  // This follows the command that was run, and both strings must stay equal to the output kinds
  // declared in NewDecideCmd.
  vm.kind = asked.decision == "deny" ? "secrets.approvals.deny" : "secrets.approvals.approve";
  vm.request = ApprovalView::From(*pending);
  vm.decision = decided->Decision;
  // Zero stands for "no duration" in the view: a negative value is folded into it, and Data then
  // leaves ttl_s out.
  vm.ttlSeconds = decided->TTL.count() > 0 ? decided->TTL.count() : 0;
  vm.state = decided->State;
  return vm;
}

Error RunListCmd(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto vm = RunApprovalsList(cmd);
  if (!vm.ok()) return EmitSyncError(*r, uf, kListName, vm.error());
  return r->Render(*vm);
}

// Shared by approve and deny. The agent check and the parsing of --ttl both finish before
// RunApprovalsDecide opens the engine, so neither kind of refusal costs a network call or depends
// on sync being set up.
Error RunDecideCmd(Command& cmd, bool approve, const std::string& arg) {
  const char* name = approve ? kApproveName : kDenyName;
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return EmitSyncError(*r, uf, name, e); };
  const std::string id(strutil::TrimSpace(arg));
  // The agent check comes before any network call: an agent must not
  // answer a request, not even one of another device.
  if (approve)
    if (Error e = RefuseSelfApproval(cmd, name, "(no ref)")) return fail(e);
  // --ttl is registered on approve alone, so deny does not look it up and passes an empty text.
  std::string ttl = approve ? cmd.Flags().GetString("ttl").value_or("") : "";
  auto asked = DecisionOf(name, approve, ttl);
  if (!asked.ok()) return fail(asked.error());
  auto vm = RunApprovalsDecide(cmd, name, id, *asked);
  if (!vm.ok()) return fail(vm.error());
  return r->Render(*vm);
}

// A wrong word count is an invalid invocation (2), as every other refusal
// of the command line is.
cmdtree::PositionalArgs ExactlyOneID() { return cmdtree::UsageError(cmdtree::ExactArgs(1)); }

// An argument such as -3f2a would otherwise be read as a flag. The leading blank joins the note to
// the help sentence before it, and the placeholder takes the subcommand, giving "zv secrets
// approvals deny -- -3f2a." for deny.
constexpr const char* kDashNote =
    " An id that begins with a dash goes after a double dash: zv secrets approvals {} -- -3f2a.";

std::unique_ptr<Command> NewApprovalsListCmd() {
  auto cmd = NewLeaf("list", "List pending requests from your other devices");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunListCmd(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "List the account's pending requests this device can open and verify, newest first: the "
        "secret name, project, agent, purpose, the device that asked and when the request "
        "expires. A request that fails a check is left out and counted as skipped.";
    spec.Examples = {"zv secrets approvals list", "zv secrets approvals list --json"};
    spec.Effects = "Read-only. Sends one request to the vault server.";
    spec.ExitCodes = ExitCodes();
    spec.Agent = Contract(false, "read-only", "secrets.approvals.list");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// Builds both commands, so their argument rule, exit codes and effects cannot drift apart. The
// flag is captured by value in both closures because they run after this function has returned.
std::unique_ptr<Command> NewDecideCmd(bool approve) {
  auto cmd = approve ? NewLeaf("approve <id>", "Allow a pending request from another device")
                     : NewLeaf("deny <id>", "Deny a pending request from another device");
  cmd->Args = ExactlyOneID();
  // ExactlyOneID has already required a single argument, which makes args[0] valid.
  cmd->Run = [approve](Command& c, const std::vector<std::string>& args) {
    return RunDecideCmd(c, approve, args[0]);
  };
  cmd->SetPrepare([approve](Command& c) {
    help::HelpSpec spec;
    if (approve) {
      spec.Details =
          "Allow the pending request <id> (or a unique prefix of it) with a decision signed by "
          "this device. Without --ttl the requesting device may release the secret once; with "
          "--ttl it may release it for that long (at least 1m, at most what the request accepts, "
          "24h by default). The command refuses to run when an agent is among its parent "
          "processes." +
          fmt::format(kDashNote, "approve");
      spec.Examples = {"zv secrets approvals approve 3f2a",
                       "zv secrets approvals approve 3f2a --ttl 2h --json"};
    } else {
      spec.Details =
          "Deny the pending request <id> (or a unique prefix of it) with a decision signed by "
          "this device. The requesting device refuses the release and does not ask again until "
          "the request expires." +
          fmt::format(kDashNote, "deny");
      spec.Examples = {"zv secrets approvals deny 3f2a", "zv secrets approvals deny 3f2a --json"};
    }
    spec.Effects =
        "Signs one decision with this device's key and sends it to the vault server. The first "
        "answer wins; a request already answered, withdrawn or expired is refused with 3.";
    spec.ExitCodes = ExitCodes();
    // The last argument repeats the kind that RunApprovalsDecide puts into its view; change the
    // two together.
    spec.Agent = Contract(true, "reversible",
                          approve ? "secrets.approvals.approve" : "secrets.approvals.deny");
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    if (approve)
      c.Flags().String("ttl", "", "",
                       "Allow releases for this long (e.g. 30m, 2h) instead of once");
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace

// Flattens the engine's record: what is asked for comes from Subject, who asked and when from the
// record itself. The texts are copied unescaped, which ToJSON relies on and Line makes up for.
ApprovalView ApprovalView::From(const secretsync::PendingAccessApproval& p) {
  ApprovalView v;
  v.requestID = p.RequestID;
  v.ref = p.Subject.Secret;
  v.project = p.Subject.Project;
  v.agent = p.Subject.Agent;
  v.fingerprint = p.Subject.Fingerprint;
  v.purpose = p.Subject.Purpose;
  v.reason = p.Subject.Reason;
  v.maxTTLSeconds = p.Subject.MaxTTLS;
  v.requester = p.Requester;
  v.requesterLabel = p.RequesterLabel;
  v.requesterKind = p.RequesterKind;
  v.createdAt = p.CreatedAt;
  v.expiresAt = p.ExpiresAt;
  return v;
}

// The two optional texts are treated differently: an empty reason drops its key, while an empty
// requester_label stays as null, so a reader can count on that key. Texts go out unescaped for
// display, as JSON consumers need the original values.
json::Value ApprovalView::ToJSON() const {
  json::Object o;
  o.Set("request_id", requestID)
      .Set("ref", ref)
      .Set("project", project)
      .Set("agent", agent)
      .Set("fingerprint", fingerprint)
      .Set("purpose", purpose);
  if (!reason.empty()) o.Set("reason", reason);
  o.Set("max_ttl_s", maxTTLSeconds)
      .Set("requester", requester)
      .Set("requester_label", requesterLabel.empty() ? json::Value() : json::Value(requesterLabel))
      .Set("requester_kind", requesterKind)
      .Set("created_at", TimeText(createdAt))
      .Set("expires_at", TimeText(expiresAt));
  return o;
}

// Every text that came with the request is escaped before it reaches the terminal; the time is
// formatted locally and needs no escaping. A request without a label shows the requester's id in
// its place. The fingerprint, the reason and the longest accepted duration appear only in the
// JSON.
std::string ApprovalView::Line() const {
  using secrets::EscapeDisplayText;
  return fmt::format("{}  {}  project {}  agent {}  purpose {}  from {}  expires {}",
                     EscapeDisplayText(requestID), EscapeDisplayText(ref),
                     EscapeDisplayText(project), EscapeDisplayText(agent),
                     EscapeDisplayText(purpose.empty() ? "(none)" : purpose),
                     EscapeDisplayText(requesterLabel.empty() ? requester : requesterLabel),
                     TimeText(expiresAt));
}

json::Value ApprovalsListVM::Data() const {
  json::Array rows;
  for (const ApprovalView& a : approvals) rows.push_back(a.ToJSON());
  return json::Object().Set("approvals", std::move(rows)).Set("skipped", skipped);
}

std::vector<std::string> ApprovalsListVM::Lines() const {
  if (approvals.empty()) return {"No requests from your other devices are waiting."};
  std::vector<std::string> lines;
  for (const ApprovalView& a : approvals) lines.push_back(a.Line());
  if (skipped > 0)
    lines.push_back(fmt::format("{} request(s) failed a check and are not shown.", skipped));
  return lines;
}

// ttl_s is present only for a positive duration, so an allow once or a denial has no such key and
// does not show a zero.
json::Value ApprovalDecisionVM::Data() const {
  json::Object o;
  o.Set("request", request.ToJSON()).Set("decision", decision);
  if (ttlSeconds > 0) o.Set("ttl_s", ttlSeconds);
  o.Set("state", state);
  return o;
}

// Goes by the decision the engine returned. With "allow_ttl" and 7200 seconds the line opens with
// "Allowed for" and the formatted duration, followed by the same request line the listing shows.
std::vector<std::string> ApprovalDecisionVM::Lines() const {
  std::string what = "Denied";
  if (decision == "allow_once") what = "Allowed once";
  if (decision == "allow_ttl")
    what = "Allowed for " + timefmt::FormatDuration(std::chrono::seconds(ttlSeconds));
  return {what + ": " + request.Line()};
}

// Works from the most specific case to the least: no error stays no error, an error already
// classified is kept, one of the refusals in the table gets its own code and reason, and the rest
// goes to ClassifySyncError. An ambiguous prefix, for example, matches its row and becomes 2 with
// an empty reason.
Error ClassifyApprovalsError(std::string_view command, const Error& err) {
  if (!err) return err;
  // Wrapping an error that already carries a sync failure would replace the code and reason given
  // to it earlier.
  if (AsSyncFailure(err)) return err;
  struct Row {
    const Error& sentinel;
    int code;
    const char* reason;
  };
  const Row rows[] = {
      {secretsync::ErrApproverNotAllowed(), 6, "approver_not_allowed"},
      {secretsync::ErrNoPendingApproval(), 3, ""},
      {secretsync::ErrAmbiguousApprovalPrefix(), 2, ""},
      {secretsync::ErrAllowDurationOutOfRange(), 2, ""},
      {secretsync::ErrApprovalsNotServed(), 1, "remote_approvals_off"},
  };
  // Matched with errors::Is and not by text, so rewording an engine message does not change the
  // exit code. The first matching row wins.
  for (const Row& row : rows)
    if (errors::Is(err, row.sentinel)) return SyncError(command, row.code, row.reason, err);
  return ClassifySyncError(command, err);
}

// A parent without a Run of its own; the work is done by its three children.
std::unique_ptr<Command> NewApprovalsCmd() {
  auto cmd = std::make_unique<Command>(
      "approvals", "Answer secret requests sent from another synced machine");
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "When an agent on one of your synced devices asks for a secret no grant covers, that "
        "device sends a sealed, signed request to your other devices. Answer it here: the "
        "requesting device checks the signed answer before it grants anything, and an answer "
        "given there first withdraws the request. Only a human owner or editor device can "
        "answer. Requests asked on this device are answered with `zv secrets approve`.";
    spec.Examples = {"zv secrets approvals list", "zv secrets approvals approve 3f2a --ttl 2h",
                     "zv secrets approvals deny 3f2a --json"};
    flags::RegisterUniversal(c);
    // The children are attached inside the prepare hook, so they do not exist on the command until
    // that hook has run. Code that walks the tree has to prepare this command first.
    c.AddCommand(NewApprovalsListCmd());
    c.AddCommand(NewDecideCmd(true));
    c.AddCommand(NewDecideCmd(false));
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
