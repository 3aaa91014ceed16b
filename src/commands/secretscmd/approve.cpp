// `secrets approve`: the operator answers the requests agents left in the
// approval inbox: a listing, one named answer (--state), or a one-key
// prompt per request at a terminal of the operator's own.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/access.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

using secrets::EscapeDisplayText;
using secrets::PendingRequest;

// ApplyAnswer adds this to the warnings of an answer whose recorded project begins with "repo:",
// so it reaches both the JSON and the text output.
constexpr const char* kRepoWideAllow =
    "repository-wide: this covers the same project in every git worktree of the repository, including branches "
    "not reviewed yet; revoke it with `zv secrets revoke --repo`";

// Escapes both names itself, so callers pass them raw. The four placeholders take ref, target,
// ref, target: the name appears once as the alias and once as the stored secret that an allow
// really releases.
std::string ShadowWarning(const std::string& ref, const std::string& target) {
  std::string r = EscapeDisplayText(ref), t = EscapeDisplayText(target);
  return fmt::format(
      "{} is also the name of a local alias for {}; a stored secret wins over an alias, so an allow releases "
      "whatever secret is stored as {} (possibly one a vault sync brought in), never {}",
      r, t, r, t);
}

json::Value ExecJSON(const secrets::ExecTarget& e) {
  return json::Value(json::Object{{"env", e.Env}, {"path", e.Path}, {"hash", e.Hash}});
}

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// --- answers ---

struct AnswerVM {
  // project starts as the slot the request named and is replaced when the grant was recorded on
  // another one, so it tells where the answer applies.
  std::string ref, project, purpose, fingerprint, answer;
  std::optional<Time> expires;
  bool single_use = false;
  secrets::ExecTarget exec;
  std::vector<std::string> warnings;
  // The alias target; empty when the ref is not also the name of a local alias.
  std::string shadows_alias;

  // The first five keys are always written. The others appear only when they say something, so a
  // reader should take a missing singleUse as false and a missing expiresAt as no recorded end.
  // shadowsAlias holds the bare target; the full warning sentence is built only for the text
  // output.
  json::Value ToJSON() const {
    json::Object d;
    d.Set("ref", ref);
    d.Set("project", project);
    d.Set("purpose", purpose);
    d.Set("fingerprint", fingerprint);
    d.Set("answer", answer);
    if (expires) d.Set("expiresAt", timefmt::FormatRFC3339NanoUTC(*expires));
    if (single_use) d.Set("singleUse", true);
    if (!exec.IsZero()) d.Set("exec", ExecJSON(exec));
    if (!warnings.empty()) d.Set("warnings", Strings(warnings));
    if (!shadows_alias.empty()) d.Set("shadowsAlias", shadows_alias);
    return json::Value(std::move(d));
  }
  // A ttl answer with no recorded end reads just "allowed", since there is no time to print. A
  // word outside the four is returned unchanged.
  std::string AnswerText() const {
    if (answer == "deny") return "denied";
    if (answer == "once") return "allowed once";
    if (answer == "persist") return "allowed until revoked";
    if (answer == "ttl") return expires ? "allowed until " + RFC3339Seconds(*expires) : "allowed";
    return answer;
  }
  // Holds more than the exec scope: all the indented detail below an answer is put together here.
  // The project line appears only for a "repo:" slot, where the allow reaches further than the
  // worktree the request came from.
  std::string ExecLines() const {
    std::string out;
    if (!exec.IsZero()) out += "  exec     " + ExecText(exec) + "\n";
    if (strutil::HasPrefix(project, "repo:")) out += "  project  " + EscapeDisplayText(project) + "\n";
    for (const std::string& w : warnings) out += "  warning  " + w + "\n";
    if (!shadows_alias.empty()) out += "  warning  " + ShadowWarning(ref, shadows_alias) + "\n";
    return out;
  }
};

struct RequestRow {
  PendingRequest req;
  std::string shadows_alias;
};

// Carries two independent lists: the answers recorded by this run and the requests still waiting
// after it. A plain listing fills only the second one.
class ApproveVM : public render::ViewModel {
 public:
  std::vector<AnswerVM> answers;
  std::vector<RequestRow> requests;

  // Both arrays are written even when empty, so a script can read answers and requests without
  // testing for the keys. Refs and projects are left unescaped here, unlike in Text.
  Result<json::Value> ToJSON() const override {
    json::Array a, q;
    for (const AnswerVM& x : answers) a.push_back(x.ToJSON());
    for (const RequestRow& r : requests) {
      const PendingRequest& p = r.req;
      json::Object d;
      d.Set("ref", p.Scope.Ref);
      d.Set("project", p.Scope.Project);
      d.Set("purpose", p.Scope.Purpose);
      d.Set("fingerprint", p.Scope.Fingerprint);
      if (!p.AgentLabel.empty()) d.Set("agentLabel", p.AgentLabel);
      if (!p.SessionID.empty()) d.Set("sessionId", p.SessionID);
      d.Set("count", static_cast<long long>(p.Count));
      d.Set("firstSeen", timefmt::FormatRFC3339NanoUTC(p.FirstSeen));
      d.Set("lastSeen", timefmt::FormatRFC3339NanoUTC(p.LastSeen));
      if (!p.Scope.Exec.IsZero()) d.Set("exec", ExecJSON(p.Scope.Exec));
      if (!r.shadows_alias.empty()) d.Set("shadowsAlias", r.shadows_alias);
      q.push_back(json::Value(std::move(d)));
    }
    json::Object d;
    d.Set("answers", json::Value(std::move(a)));
    d.Set("requests", json::Value(std::move(q)));
    return render::WrapJSON("secrets.approve", json::Value(std::move(d))).ToValue();
  }
  // A null theme selects the plain form and a real one the styled form; both go through Text, so
  // the two cannot disagree on which entries they show.
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }

 private:
  // Prints answers first, then waiting requests, then alias warnings. The branches on the theme
  // choose between a marker and "[OK]", and between an aligned table and one line per request with
  // the cells joined by blanks.
  std::string Text(const term::Theme* t) const {
    std::string out;
    for (const AnswerVM& a : answers) {
      std::string ref = EscapeDisplayText(a.ref);
      std::string fp = secrets::FingerprintShort(a.fingerprint);
      if (t)
        out += fmt::format("{} {} {} for {}\n", MarkerOf(t, "ok"), Styled(t, &term::Theme::Value, ref),
                           a.AnswerText(), fp);
      else
        out += fmt::format("[OK] {} {} {}\n", ref, a.AnswerText(), fp);
      out += a.ExecLines();
    }
    if (!requests.empty()) {
      std::vector<std::vector<std::string>> rows;
      for (const RequestRow& r : requests) {
        const PendingRequest& p = r.req;
        // The order of the cells has to match the header list passed to AlignedTable below. An
        // empty purpose becomes "-", so the plain lines, which have no header, keep a cell in that
        // place. The plain form shows the short fingerprint alone, without the agent's label.
        rows.push_back({EscapeDisplayText(p.Scope.Ref),
                        t ? AgentText(p.Scope.Fingerprint, p.AgentLabel) : secrets::FingerprintShort(p.Scope.Fingerprint),
                        EscapeDisplayText(p.Scope.Project),
                        p.Scope.Purpose.empty() ? "-" : EscapeDisplayText(p.Scope.Purpose), std::to_string(p.Count),
                        RFC3339Seconds(p.FirstSeen), ExecText(p.Scope.Exec)});
      }
      if (t) {
        out += AlignedTable(t, {"REF", "AGENT", "PROJECT", "PURPOSE", "ASKED", "FIRST ASKED", "EXEC"}, rows);
      } else {
        for (const auto& row : rows) out += strutil::Join(row, " ") + "\n";
      }
      // A second pass over the requests, so the warnings follow the last row and do not break up
      // the table.
      for (const RequestRow& r : requests)
        if (!r.shadows_alias.empty()) out += "warning: " + ShadowWarning(r.req.Scope.Ref, r.shadows_alias) + "\n";
    }
    // Said only when nothing was answered either; a run that answers the last request ends with
    // its answers alone.
    if (answers.empty() && requests.empty())
      out += Styled(t, &term::Theme::Muted, "no secret is waiting for approval") + "\n";
    return out;
  }
};

// --- the grammar and the window ---

struct Answer {
  // given separates a run without --state from an explicit "--state ttl". Both hold the text
  // "ttl", but only the first leads to a prompt or a listing.
  std::string text = "ttl";
  bool given = false;
};

// Case and surrounding blanks do not matter: " Deny " becomes "deny" with given set. A blank value
// counts as no --state at all. The error quotes the text as typed, not the trimmed form.
Result<Answer> ParseApprovalAnswer(const std::string& state) {
  std::string s = strutil::ToLower(strutil::TrimSpace(state));
  if (s.empty()) return Answer{};
  if (s == "ttl" || s == "deny" || s == "once" || s == "persist") return Answer{s, true};
  return Error::New(fmt::format("--state must be deny, once, ttl, or persist, got {}", strutil::Quote(state)));
}

// The blank test comes first, so deny and persist pass as long as --ttl is left out; they get the
// default of 24 * 3600 = 86400 seconds, which has no meaning for them. Without --state a --ttl is
// accepted, because the answer is not known yet and the prompt may still lead to a timed allow.
Result<std::chrono::seconds> ApprovalWindow(const std::string& ttl, const Answer& a) {
  if (strutil::TrimSpace(ttl).empty()) return std::chrono::seconds(24 * 3600);
  if (a.given && (a.text == "deny" || a.text == "persist"))
    return Error::New(fmt::format("--ttl has no meaning with --state {}", a.text));
  return ParseGrantTTL(ttl);
}

// --- the filter ---

struct ApprovalFilter {
  // For ref, agent and project an empty text means "do not filter". Purpose and env need flags of
  // their own, because an empty value is a real one there: with env_set and an empty env, only
  // requests without an exec variable remain.
  std::string ref, agent, project, purpose, env;
  bool purpose_set = false, env_set = false;

  // A request has to pass every condition that is set, each by exact comparison and without
  // patterns. The order of the input is kept.
  std::vector<PendingRequest> Apply(const std::vector<PendingRequest>& in) const {
    // The typed ref is brought to NFC before comparing, so an accented letter entered as a base
    // letter plus a combining mark still matches a scope ref that holds the single code point.
    std::string r = secrets::NFC(ref);
    std::vector<PendingRequest> out;
    for (const PendingRequest& p : in) {
      if (!r.empty() && p.Scope.Ref != r) continue;
      if (!agent.empty() && p.Scope.Fingerprint != agent) continue;
      if (!project.empty() && p.Scope.Project != project) continue;
      if (purpose_set && p.Scope.Purpose != purpose) continue;
      if (env_set && p.Scope.Exec.Env != env) continue;
      out.push_back(p);
    }
    return out;
  }
};

// The aliases only feed a warning, so an alias file that cannot be opened or read gives an empty
// map and does not stop the approval.
std::map<std::string, std::string> AliasTargets(Command& cmd) {
  auto store = NewAliasStore(cmd);
  if (!store.ok()) return {};
  auto t = store->Targets();
  return t.ok() ? *t : std::map<std::string, std::string>{};
}

std::vector<RequestRow> RequestRows(const std::vector<PendingRequest>& reqs,
                                    const std::map<std::string, std::string>& aliases) {
  std::vector<RequestRow> out;
  for (const PendingRequest& p : reqs) {
    auto it = aliases.find(p.Scope.Ref);
    out.push_back({p, it == aliases.end() ? "" : it->second});
  }
  return out;
}

// --- the prompt ---

// Lines from standard input, one read at a time so nothing is consumed
// beyond the answer typed.
class LineReader {
 public:
  // No value at the end of input.
  Result<std::optional<std::string>> Next() {
    // Once the end was seen, later calls report it again without reading, so the remaining
    // requests of a run all see the end of input.
    if (eof_) return std::optional<std::string>{};
    // The limit is 65536 bytes and is tested after each byte is added, so the longest line
    // accepted has 65535 bytes.
    constexpr size_t kLimit = 64 * 1024;
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n < 0) {
        // A signal that interrupts the read is not a failure; the same byte is asked for again and
        // the part of the line read so far is kept.
        if (errno == EINTR) continue;
        return Error::New(std::strerror(errno));
      }
      // Text before the end of input counts as a line even without a newline, and the end is
      // reported on the next call. A bare newline, by contrast, gives an empty line and not "no
      // value"; AskOperator depends on that difference.
      if (n == 0) {
        eof_ = true;
        if (line.empty()) return std::optional<std::string>{};
        break;
      }
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() >= kLimit) return Error::New("line too long");
    }
    return std::optional<std::string>{line};
  }

 private:
  bool eof_ = false;
};

// Shows one request in full and returns one of five words: deny, once, ttl, persist or skip. The
// first four are answers ApplyAnswer understands; skip is meant for the loop in AnswerRequests and
// must not be passed on. Texts that came with the request are escaped before they are printed.
Result<std::string> AskOperator(Command& cmd, LineReader& in, const std::string& alias_target,
                                const PendingRequest& req) {
  std::string out = "\n" + EscapeDisplayText(req.Scope.Ref) + "\n";
  out += "  agent    " + AgentText(req.Scope.Fingerprint, req.AgentLabel) + "\n";
  out += "  project  " + EscapeDisplayText(req.Scope.Project) + "\n";
  out += "  purpose  " + (req.Scope.Purpose.empty() ? std::string("(none)") : EscapeDisplayText(req.Scope.Purpose)) +
         "\n";
  if (!req.Scope.Exec.IsZero()) {
    out += "  exec     " + ExecText(req.Scope.Exec) + "\n";
    // The exec warnings are computed from the scope here, since the operator has to see them
    // before choosing; ApplyAnswer computes them again for the final output.
    for (const std::string& w : secrets::ExecScopeWarnings(req.Scope.Exec)) out += "  warning  " + w + "\n";
  }
  if (!alias_target.empty()) out += "  warning  " + ShadowWarning(req.Scope.Ref, alias_target) + "\n";
  out += fmt::format("  asked    asked {} time(s), first {}\n", req.Count, RFC3339Seconds(req.FirstSeen));
  // The policy behind such a request accepts only a recent allow once, so the timed and the
  // lasting allow are not offered and the default changes from allowing to skipping.
  if (req.FreshApproval) {
    out += fmt::format("  policy   a synced vault policy accepts only an allow once used within {}\n",
                       secrets::CompactDuration(std::chrono::seconds(secrets::kFreshApprovalWindowS)));
    out += "  [d] deny once  [o] allow once  [s] skip (default)\nAnswer [d/o/S]: ";
  } else {
    out += "  [d] deny once  [o] allow once  [t] allow 24h (default)  [p] allow until revoked  [s] skip\n"
           "Answer [d/o/T/p/s]: ";
  }
  (void)cmd.OutOrStdout().Write(out);
  auto line = in.Next();
  if (!line.ok()) return CommandError(Errorf("secrets approve: read answer: {}", line.error()), 5);
  // The end of input is not the same as pressing Enter: it skips the request and does not take the
  // 24h default, so a closed input grants nothing.
  if (!*line) return std::string("skip");
  std::string a = strutil::ToLower(strutil::TrimSpace(**line));
  if (a == "d" || a == "deny") return std::string("deny");
  if (a == "o" || a == "once") return std::string("once");
  if (a == "s" || a == "skip") return std::string("skip");
  // Has to stay below the three answers that every request accepts and above the two that a fresh
  // approval rules out. Moved lower, "p" would return persist for such a request, and Enter would
  // return ttl.
  if (req.FreshApproval) return std::string("skip");
  if (a == "p" || a == "persist" || a == "always") return std::string("persist");
  // An empty line ends up here, which makes Enter the timed allow that the prompt marks as its
  // default.
  return std::string("ttl");
}

// Gives 2 only when both conditions hold: the failure happened while writing the grant, and the
// grant itself was invalid, which points to what the operator asked for. The same error at another
// stage, or another error at this one, is a storage matter and gives 5.
int ExitCodeForApproval(const Error& err) {
  const secrets::ApprovalFailure* f = secrets::AsApprovalError(err);
  if (f && f->stage == secrets::ApprovalStage::kGrant && errors::Is(err, secrets::ErrInvalidGrant())) return 2;
  return 5;
}

// Fills the view from the request first and then overwrites it with what the recorder reports, so
// the expiry, single use and project shown are the recorded ones. If the recorder fails the view
// is half filled, and the caller drops it.
Error ApplyAnswer(const ctx::Context& ctx, const secrets::GrantsStore& grants, const secrets::PendingStore& pending,
                  const std::string& answer, std::chrono::seconds window, bool repo, const PendingRequest& req,
                  AnswerVM* vm) {
  vm->ref = req.Scope.Ref;
  vm->project = req.Scope.Project;
  vm->purpose = req.Scope.Purpose;
  vm->fingerprint = req.Scope.Fingerprint;
  vm->answer = answer;
  vm->exec = req.Scope.Exec;
  // A denial lets no program run with the secret, so the warnings about the exec scope would have
  // nothing to warn of.
  if (answer != "deny") vm->warnings = secrets::ExecScopeWarnings(req.Scope.Exec);
  // The recorder keeps plain pointers to the ledger and to the two stores, so they have to live
  // until Apply returns.
  HomeLedger ledger;
  secrets::ApprovalRecorder rec;
  rec.Grants = &grants;
  rec.Pending = &pending;
  rec.Audit = &ledger;
  // RunApprove rejects --repo together with an explicit deny, but in a run with prompts the
  // operator can still type "d". That one answer is then recorded without the wide scope, while
  // the allows of the same run keep it.
  rec.RepoWide = repo && answer != "deny";
  auto outcome = rec.Apply(ctx, answer, window, req);
  if (!outcome.ok())
    return CommandError(Errorf("secrets approve: {}", outcome.error()), ExitCodeForApproval(outcome.error()));
  vm->expires = outcome->ExpiresAt;
  vm->single_use = outcome->SingleUse;
  // An empty project in the outcome means there is no other slot to report, so the one from the
  // request stays.
  if (!outcome->Project.empty()) {
    vm->project = outcome->Project;
    if (strutil::HasPrefix(outcome->Project, "repo:")) vm->warnings.push_back(kRepoWideAllow);
  }
  return {};
}

// Looks at all requests before the first is answered. With one git worktree and one plain
// directory in the batch, the whole run is refused with 2 before an answer is recorded. The slot
// is computed only to learn whether it exists; its value is not used here.
Error CheckRepoWideRequests(const std::vector<PendingRequest>& reqs, bool repo) {
  if (!repo) return {};
  for (const PendingRequest& p : reqs) {
    auto slot = secrets::RepoProjectSlot(p.Scope.Project);
    if (!slot.ok())
      return CommandError(
          Errorf("secrets approve: --repo: the request for {} from project {} has no repository-wide slot ({}); "
                 "answer it without --repo to allow that project only, or narrow with --project to requests from a "
                 "git worktree",
                 EscapeDisplayText(p.Scope.Ref), strutil::Quote(EscapeDisplayText(p.Scope.Project)), slot.error()),
          2);
  }
  return {};
}

// Opens both stores and checks --repo before the loop, so these failures come before any prompt.
// Requests are then answered one by one, and each answer is recorded before the next prompt
// appears. An error ends the loop, but answers recorded before it stay recorded.
Error AnswerRequests(Command& cmd, const std::vector<PendingRequest>& reqs, const Answer& given,
                     std::chrono::seconds window, const std::map<std::string, std::string>& aliases, bool repo,
                     std::vector<AnswerVM>* answers) {
  const ctx::Context ctx = cmd.Context();
  auto grants = NewGrantsStore(cmd);
  if (!grants.ok()) return CommandError(Errorf("secrets approve: {}", grants.error()), 5);
  auto pending = secrets::PendingStore::Open();
  if (!pending.ok()) return CommandError(Errorf("secrets approve: {}", pending.error()), 5);
  if (Error e = CheckRepoWideRequests(reqs, repo)) return e;
  // One reader for the whole loop, because it remembers the end of input: after that, each further
  // request is skipped.
  LineReader in;
  for (const PendingRequest& req : reqs) {
    auto it = aliases.find(req.Scope.Ref);
    std::string target = it == aliases.end() ? "" : it->second;
    std::string answer = given.text;
    if (!given.given) {
      auto asked = AskOperator(cmd, in, target, req);
      if (!asked.ok()) return asked.error();
      answer = *asked;
    }
    // Nothing is written for a skipped request. It stays in the inbox and shows up again in the
    // list that RunApprove reads afterwards.
    if (answer == "skip") continue;
    AnswerVM vm;
    if (Error e = ApplyAnswer(ctx, *grants, *pending, answer, window, repo, req, &vm)) return e;
    // Comes after the answer has been recorded here, so a failed ApplyAnswer does not take back
    // the request that other devices may still answer.
    WithdrawRemoteApproval(cmd, req);
    vm.shadows_alias = target;
    answers->push_back(std::move(vm));
  }
  return {};
}

// Goes through fixed stages: refuse an agent, check the flags, read the inbox, filter it, then
// answer or list. The stages up to the filter record no answer, so a refusal there leaves the
// grants and the waiting requests as they were.
Error RunApprove(Command& cmd, const std::vector<std::string>& args) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto& f = cmd.Flags();
  const ctx::Context ctx = cmd.Context();

  std::string ref = args.empty() ? "" : std::string(strutil::TrimSpace(args[0]));
  // Stands before the flags are parsed and the inbox is opened, so an agent is turned away
  // whatever it passes and does not even get the listing.
  if (Error e = RefuseSelfApproval(cmd, "secrets approve", ref)) return fail(e);
  auto answer = ParseApprovalAnswer(f.GetString("state").value_or(""));
  if (!answer.ok()) return fail(CommandError(Errorf("secrets approve: {}", answer.error()), 2));
  auto window = ApprovalWindow(f.GetString("ttl").value_or(""), *answer);
  if (!window.ok()) return fail(CommandError(Errorf("secrets approve: {}", window.error()), 2));
  bool repo = f.GetBool("repo").value_or(false);
  // Only an explicit deny can be refused this early. Without --state the answers are not known
  // yet, and ApplyAnswer deals with a denial typed at the prompt.
  if (repo && answer->given && answer->text == "deny")
    return fail(CommandError(
        Error::New("secrets approve: --repo has no meaning with --state deny; a denial records no grant"), 2));
  auto pending = secrets::PendingStore::Open();
  if (!pending.ok()) return fail(CommandError(Errorf("secrets approve: {}", pending.error()), 5));
  auto listed = pending->List(ctx);
  if (!listed.ok()) return fail(CommandError(Errorf("secrets approve: {}", listed.error()), 5));

  ApprovalFilter filter;
  filter.ref = ref;
  // The filter compares fingerprints byte for byte, so upper-case hex digits in the flag would
  // match nothing without this.
  filter.agent = strutil::ToLower(strutil::TrimSpace(f.GetString("agent").value_or("")));
  filter.project = std::string(strutil::TrimSpace(f.GetString("project").value_or("")));
  // Not trimmed, unlike its neighbours: a purpose is a literal label, in which blanks count.
  filter.purpose = f.GetString("purpose").value_or("");
  // Changed tells an empty value that was passed from a flag that was left out, which the text
  // alone cannot show.
  filter.purpose_set = f.Changed("purpose");
  filter.env = std::string(strutil::TrimSpace(f.GetString("env").value_or("")));
  filter.env_set = f.Changed("env");
  std::vector<PendingRequest> matching = filter.Apply(*listed);
  auto aliases = AliasTargets(cmd);

  ApproveVM vm;
  // --state is tested before --json and the terminal, so with it the command answers even in a
  // script. In return exactly one request must match: none and several both end with 2 before
  // anything is written.
  if (answer->given) {
    if (matching.empty())
      return fail(CommandError(Error::New("secrets approve: nothing matching is waiting for approval"), 2));
    if (matching.size() > 1)
      return fail(CommandError(
          Error::New(fmt::format("secrets approve: {} waiting requests match; narrow it with --agent, --project, "
                                 "--purpose or --env",
                                 matching.size())),
          2));
  } else if (uf.JSON || !IsInteractiveTerminal()) {
    // No --state, and no one to prompt or JSON asked for: list the matching requests and record
    // nothing.
    vm.requests = RequestRows(matching, aliases);
    return r->Render(vm);
  }
  if (Error e = AnswerRequests(cmd, matching, *answer, *window, aliases, repo, &vm.answers)) return fail(e);
  // The inbox is read again and not patched from the earlier list, so the output shows skipped
  // requests as well as those that arrived during the prompts. The same filter applies, so
  // requests outside it are not mentioned.
  auto again = pending->List(ctx);
  if (!again.ok()) return fail(CommandError(Errorf("secrets approve: {}", again.error()), 5));
  vm.requests = RequestRows(filter.Apply(*again), aliases);
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewApproveCmd() {
  auto cmd = std::make_unique<Command>("approve [<ref>]", "Answer the secret requests agents left waiting");
  // The ref is optional. RunApprove turns a missing one into an empty text, which the filter takes
  // as "all refs".
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunApprove(c, args); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "A resolve that no grant covers does not prompt; it files the request here and fails closed, and the "
        "operator answers it in a terminal of their own. There are four answers: deny once refuses this request "
        "and stores nothing, so the next request asks again; allow once releases the secret exactly once; allow "
        "for a while is the default and expires on its own; allow until revoked never expires. Each writes the "
        "same grant rows as `zv secrets grant`, keyed by the same four fields, so `zv secrets grants` and `zv "
        "secrets revoke` work on them unchanged.\n\n"
        "With no --state and a terminal each waiting request is shown in turn and answered by a single key; "
        "without a terminal, or with --json, the command only lists; --state answers without the prompt and needs "
        "the request named unambiguously.\n\n"
        "The command refuses to run when an agent adapter sits above it in the process tree, or when that tree "
        "cannot be read, and records that attempt in the audit ledger. The check follows the parent processes, "
        "however many shells deep, until init or until they leave your account (a login service such as sshd); "
        "a process of yours on the way that cannot be read (one that made itself non-dumpable) or a chain that "
        "cannot be followed to its end is refused like an agent. It depends on recognising an adapter in that "
        "chain, so a process detached from the agent or a redirected ZOLVANE_HOME looks like the operator's own "
        "terminal to it.\n\n"
        "A request made with `zv secrets request --exec` asks for an exec scope; its EXEC column and prompt line "
        "name the variable, the program and its hash, and answering it writes an exec grant; --env narrows to the "
        "requests for one variable and an empty --env to the ordinary ones.\n\n"
        "--repo records each allow on the request's repository-wide slot instead of its own worktree, as `zv "
        "secrets grant --repo` does, so the same project in every git worktree of the repository matches, "
        "including branches nobody has reviewed yet; it is refused for a request outside a git repository and "
        "with --state deny.";
    // The limits text is a shared constant, so it is appended as a paragraph of its own and not
    // written into the literal above.
    spec.Details += std::string("\n\n") + kSameUserLimits;
    spec.Examples = {
        "zv secrets approve                              # review everything waiting",
        "zv secrets approve ${REF} --state ttl --ttl 30d  # allow for 30 days",
        "zv secrets approve ${REF} --state ttl --repo     # allow in every worktree of this repository",
        "zv secrets approve ${REF} --state deny           # refuse this request",
    };
    spec.Effects =
        "Reads the approval inbox and the alias file under the home; a request for a name that is also a local "
        "alias carries a warning, since an allow reaches whatever secret is stored under that name, never the "
        "alias target; an answer writes one row into the grants file and clears that request; a denial writes an "
        "audit row and clears it; stored secret values are never read or printed.";
    // The 2 has two sources: the checks in RunApprove and CheckRepoWideRequests, and a grant
    // rejected as invalid, which ExitCodeForApproval maps to the same code.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags, the answer matches no request or more than one, or --repo for a request outside a git "
            "repository"},
        {5, "the inbox, grant file, or audit ledger could not be used"},
        {6, "an agent adapter is above this process, or the check for one failed; an agent may not answer its own "
            "request"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    // The text flags default to an empty string, which RunApprove reads as "not given" for
    // --state, --ttl, --agent and --project. For --purpose and --env it asks Changed instead.
    f.String("state", "", "", "Answer without the prompt: deny, once, ttl, or persist");
    f.String("agent", "", "", "Narrow to one agent fingerprint, sha256:<64 hex>");
    f.String("project", "", "", "Narrow to one project slot");
    f.String("purpose", "", "", "Narrow to one purpose label; an empty value is a literal, not a wildcard");
    f.String("env", "", "",
             "Narrow to exec requests for one environment variable; an empty value names the ordinary requests");
    f.String("ttl", "", "", "How long an allow lives, e.g. 12h, 30d, 2w (default 24h)");
    f.Bool("repo", "", false,
           "Record each allow on the repository-wide slot so every git worktree of the request's repository "
           "matches (opt-in, wider scope)");
    RegisterGrantsPathFlag(c);
    RegisterAliasesPathFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
