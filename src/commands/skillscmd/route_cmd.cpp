/*
 * Builds the skills route command and writes its answer as text or as JSON. A run joins the
 * argument words into one intent, finds the catalog roots, asks RouteLocal for the local answer,
 * lets AttachCloud add registry suggestions, renders the result and turns the answer's errors into
 * the exit status. The cloud step changes just the answer's Cloud part or its Warnings, so it has
 * no say in that status. Roots, consent and the registry client come in as functions, which lets a
 * caller replace them without touching the command.
 */
#include "commands/skillscmd/route_cmd.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "platform/userenv/userenv.h"
#include "commands/skillscmd/children.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/enabled.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;
using skillroute::StripControl;

// Adapts the registry client to the router's CloudSearcher interface. client_ is a plain pointer
// into the object that owner_ shares, so owner_ has to stay a member although Search does not use
// it: without it the client could be freed while the searcher still points at it. A failed search
// comes back as an error, not as an empty list.
class VendraSearcher final : public skillroute::CloudSearcher {
 public:
  VendraSearcher(std::shared_ptr<skillsource::Provider> owner, vendrasource::Client* client)
      : owner_(std::move(owner)), client_(client) {}
  Result<std::vector<skillroute::CloudHit>> Search(const ctx::Context& ctx, std::string_view query,
                                                  int maxHits) const override {
    ZV_ASSIGN_OR_RETURN(std::vector<vendrasource::SearchHit> hits, client_->Search(ctx, query, maxHits));
    std::vector<skillroute::CloudHit> out;
    // The fields are filled by position, so this order has to follow the declaration of CloudHit.
    // Swapping two fields of the same type would still compile and mislabel the hit.
    for (auto& h : hits)
      out.push_back({h.Identity, h.Slug, h.Name, h.Description, h.Author, h.Category, h.RiskLabel, h.Paid});
    return out;
  }

 private:
  std::shared_ptr<skillsource::Provider> owner_;
  vendrasource::Client* client_;
};

// Appends one line per diagnostic, such as "Warning [catalog.shadowed]: message (a, b)"; the part
// in parentheses is dropped when there are no subjects. paths may be null, as in WriteCloud, and
// then nothing is shortened.
void WriteDiagnostics(std::string& s, std::string_view label,
                      const std::vector<skillroute::Diagnostic>& ds,
                      const routecatalog::DisplayPaths* paths) {
  auto shown = [&](std::string_view t) { return StripControl(paths ? paths->Shorten(t) : std::string(t)); };
  for (const auto& d : ds) {
    s += fmt::format("{} [{}]: {}", label, StripControl(d.Code), shown(d.Message));
    if (!d.Subjects.empty()) {
      std::vector<std::string> subs;
      for (const auto& sub : d.Subjects) subs.push_back(shown(sub));
      s += " (" + strutil::Join(subs, ", ") + ")";
    }
    s += "\n";
  }
}

// Puts the registry suggestions under a heading marked UNTRUSTED, so a reader can tell them from
// the local candidates that RouteText prints above.
void WriteCloud(std::string& s, const skillroute::CloudDiscovery& c) {
  s += fmt::format("Cloud discovery (UNTRUSTED, {}): {}\n", StripControl(c.Provider), c.Status);
  s += fmt::format("  sent query: {}\n", strutil::Quote(c.SentQuery));
  if (!c.Redactions.empty()) s += "  redacted: " + strutil::Join(c.Redactions, ", ") + "\n";
  for (const auto& cand : c.Candidates) {
    // A hit without an identity is shown by its slug, so the line still has a name to look up.
    const std::string id = cand.Identity.empty() ? cand.Slug : cand.Identity;
    s += fmt::format("  {} ({})", StripControl(id), StripControl(cand.Name));
    if (!cand.RiskLabel.empty()) s += fmt::format(" [risk: {}]", StripControl(cand.RiskLabel));
    s += "\n";
    if (!cand.Intent.empty()) s += "    " + StripControl(cand.Intent) + "\n";
    for (const auto& step : cand.NextSteps) s += "    next: " + StripControl(step) + "\n";
  }
  s += "  " + c.Notice + "\n";
  WriteDiagnostics(s, "Cloud", c.Errors, nullptr);
}

// Holds the answer by reference, so the answer has to outlive the view. Run keeps to this by
// building the view inside the Render call, while the answer is a local variable.
class RouteVM : public render::ViewModel {
 public:
  RouteVM(const skillroute::RouteResult& r, routecatalog::DisplayPaths paths)
      : r_(r), paths_(std::move(paths)) {}
  Result<json::Value> ToJSON() const override {
    // The display paths are not passed on here; shortening belongs to the text form.
    return render::WrapJSON("skills.route", skillroute::ToJSON(r_)).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(RouteText(r_, paths_)); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  const skillroute::RouteResult& r_;
  routecatalog::DisplayPaths paths_;
};

// The answer's status as the command's: no error box, no second envelope.
Error RouteCommandError(int code) {
  return Error::New(fmt::format("skills route: exit {}", code)).WithExitCode(code).WithSuppressBox();
}

// Turns an unresolved home into a consent value that carries the error, instead of failing the
// command. AttachCloud then adds a warning and the local answer is still printed.
configprefs::Consent ResolveCloudConsent() {
  auto home = userenv::Home();
  if (!home.ok()) {
    configprefs::Consent c;
    c.Reason = "invalid_user_policy";
    c.err = home.error();
    return c;
  }
  // The error_code overload reports a deleted working directory through ec, where the other
  // overload would throw. The lookup then runs with an empty directory.
  std::error_code ec;
  const std::string wd = std::filesystem::current_path(ec).string();
  return configprefs::ResolveSkillCloudDiscovery(*home, ec ? std::string() : wd);
}

}  // namespace

Result<RouteCloud::opened> CloudSearcherOver(std::shared_ptr<skillsource::Provider> provider) {
  auto* client = dynamic_cast<vendrasource::Client*>(provider.get());
  if (client == nullptr) return Error::New("skills route: the registry provider offers no search");
  const std::string host = client->Host();
  // The client pointer and the host are taken before provider is moved into the searcher, which
  // from then on keeps the client alive.
  return RouteCloud::opened{std::make_shared<VendraSearcher>(std::move(provider), client), host};
}

// Opens nothing itself: consent and opener are called in a run, with the command of that run.
// Without an opener openSearcher stays empty, which AttachCloud tests for.
RouteCloud DefaultRouteCloud(VendraOpener opener) {
  RouteCloud c;
  c.consent = ResolveCloudConsent;
  if (opener) {
    c.openSearcher = [opener](Command& cmd) -> Result<RouteCloud::opened> {
      ZV_ASSIGN_OR_RETURN(std::shared_ptr<skillsource::Provider> p, opener(cmd));
      return CloudSearcherOver(std::move(p));
    };
  }
  return c;
}

// Passes several gates before a registry client is opened: consent must resolve and allow it, the
// request must not name a skill explicitly, and CloudQualifies must accept the local answer. A
// closed gate leaves the answer as it was, except for invalid consent, which adds a warning. Past
// the gates Cloud is set, whether or not a search could run.
void AttachCloud(const ctx::Context& ctx, Command& cmd, const RouteCloud& cloud, skillroute::RouteResult& answer,
                 std::string_view intent) {
  if (!cloud.consent) return;
  configprefs::Consent consent = cloud.consent();
  // This goes to Warnings because Run takes the exit status from Errors: an invalid policy leaves
  // a good local answer at exit 0.
  if (consent.err) {
    answer.Warnings.push_back({"cloud.policy_invalid",
                               "skill_routing cloud discovery consent is invalid (" + consent.Reason +
                                   "), so no cloud search ran",
                               {}});
    return;
  }
  if (!consent.Allowed) return;
  if (!answer.Explicit.empty() || !skillroute::CloudQualifies(answer)) return;
  // With the registry source off there is no catalog to ask: the answer
  // says so instead of leaving the user to guess why nothing came.
  std::optional<RouteCloud::opened> opened;
  // An empty opened can mean that the source is off, that there is no opener, or that the opener
  // failed. This flag marks the last case.
  bool openFailed = false;
  if (vendrasource::Enabled() && cloud.openSearcher) {
    auto o = cloud.openSearcher(cmd);
    if (o.ok())
      opened = std::move(o).value();
    else
      openFailed = true;
  }
  skillroute::CloudDiscovery part = skillroute::Discover(ctx, intent, opened ? opened->host : "",
                                                         opened ? opened->searcher.get() : nullptr);
  // Discover sees a null searcher in each of those cases and cannot tell them apart. After a
  // failed open, a skip whose single error is cloud.unavailable is therefore changed to failed,
  // with a message about the client. Other results stay as Discover gave them.
  if (openFailed && part.Status == skillroute::kCloudSkipped && part.Errors.size() == 1 &&
      part.Errors[0].Code == "cloud.unavailable") {
    part.Status = std::string(skillroute::kCloudFailed);
    part.Errors[0].Message = "the cloud catalog client could not be created; the local answer stands";
  }
  answer.Cloud = std::move(part);
}

std::string RouteText(const skillroute::RouteResult& r, const routecatalog::DisplayPaths& paths) {
  std::string s = fmt::format("Route: {}\n", r.Outcome);
  for (const auto& c : r.Candidates) {
    s += fmt::format("  {} ({}) [{}, {}]\n", StripControl(c.Identity), StripControl(c.Alias), c.Exposure,
                     c.Confidence);
    if (!c.Intent.empty()) s += "    " + StripControl(c.Intent) + "\n";
    for (const auto& reason : c.Reasons) s += "    - " + StripControl(reason) + "\n";
  }
  s += fmt::format("Roster: {} skills, {} scored, about {} tokens of metadata\n", r.Roster.Entries,
                   r.Roster.Scored, r.Roster.EstimatedTokens);
  WriteDiagnostics(s, "Warning", r.Warnings, &paths);
  WriteDiagnostics(s, "Error", r.Errors, &paths);
  if (r.Cloud) WriteCloud(s, *r.Cloud);
  return s;
}

std::unique_ptr<Command> NewRouteCmdWith(RouteRootsFunc roots, RouteCloud cloud) {
  auto cmd = std::make_unique<Command>("route [intent...]", "Pick the local skill for an intent, or answer NONE");
  // No word count is enforced, so an intent needs no quotes, and a missing one reaches the router,
  // whose answer decides the outcome.
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  help::HelpSpec spec;
  spec.Details =
      "Routes an intent over the local skills: the Claude home skills directory, the project .claude/skills, "
      "the plugin root and the kits source, in that precedence (as in Claude Code). Answers NONE when no "
      "skill applies, one selected skill, or up to three candidates to clarify. Several words form one intent. "
      "--explicit resolves a name exactly (identity, alias, /zv-name, $zv-name, the legacy /zv:name or "
      "$zv:name spelling, or kit/alias, which names that kit's copy); names inside the intent text are never "
      "treated as explicit. An alias claimed by several skills fails closed. A higher-precedence copy whose "
      "exposure differs from a shadowed copy is reported as catalog.shadowed. In the Claude home and project "
      "skills directories every plain (not linked) skill directory is routed: zv-<slug> as @zolvane/<slug>, "
      "any other as the identity Zolvane recorded when it projected that directory for Claude Code (a "
      "personal kit's @local/<alias>, or a Vendra identity), else @local/<dir>; pass that alias or identity "
      "to --explicit. A user skill shadows a project skill of the same name (catalog.shadowed). Linked "
      "directories and names that cannot form an identity are reported as catalog.entry_skipped. The plugin "
      "root routes only zv- plugin trees.";
  spec.Examples = {"zv skills route \"review this pull request for security issues\"",
                   "zv skills route --explicit /zv-plan --json",
                   "ZOLVANE_VENDRA=1 zv skills route \"convert figma frames to tailwind\" --json"};
  spec.Effects =
      "Read-only. Reads SKILL.md frontmatter from the local skill roots; writes nothing and follows no link "
      "below each root. Opens no network connection unless cloud discovery is enabled and the local answer "
      "leaves room for it; then one anonymous Vendra search is sent with the redacted query.";
  // These rows have to stay in step with the end of Run below, which picks 0, 1 or 2.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "routed with no errors: NONE, selected, or clarify; unreadable roots or kits are warnings only"},
      {1, "errors[] is non-empty and not a usage error: an alias collision, an unknown or internal --explicit "
          "name, a cancelled read, or no catalog at all (catalog.unavailable)"},
      {2, "invalid arguments, such as no intent, a malformed --explicit name or an unknown flag"}};
  help::AgentContract agent;
  agent.Mutates = false;
  agent.RiskTier = "read-only";
  agent.Idempotent = true;
  agent.Network = "conditional";
  agent.Auth = "never";
  agent.LongRunning = false;
  agent.InputFraming = "args";
  agent.OutputFraming = "json-envelope";
  agent.OutputKinds = {"skills.route"};
  spec.Agent = agent;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("explicit", "", "", "Resolve this skill name exactly instead of inferring from the intent");
  cmd->Run = [roots = std::move(roots), cloud = std::move(cloud)](Command& c,
                                                                  const std::vector<std::string>& words) -> Error {
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto rdr = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto rs = roots();
    // Without roots there is no answer to render, so this failure goes out as an ordinary error.
    if (!rs.ok()) return render::EmitError(rdr.get(), uf.JSON, rs.error());
    const std::string intent = strutil::Join(words, " ");
    const std::string explicitName = c.Flags().GetString("explicit").value_or("");
    const ctx::Context ctx = c.Context();
    skillroute::RouteResult answer = routecatalog::RouteLocal(ctx, *rs, intent, explicitName);
    AttachCloud(ctx, c, cloud, answer, intent);
    // A failure to write the output is returned first and so wins over the answer's own status.
    if (Error e = rdr->Render(RouteVM(answer, routecatalog::DisplayPathsFromEnv()))) return e;
    if (answer.Errors.empty()) return {};
    // One usage error is enough for exit 2, wherever it stands in the list: catalog.unavailable
    // followed by identity.invalid gives 2, while catalog.unavailable alone gives 1.
    for (const auto& d : answer.Errors)
      if (d.Code == "route.invalid_request" || d.Code == "identity.invalid") return RouteCommandError(2);
    return RouteCommandError(1);
  };
  return cmd;
}

std::unique_ptr<Command> NewRouteCmd(VendraOpener opener) {
  return NewRouteCmdWith(routecatalog::RouteRootsFromEnv, DefaultRouteCloud(std::move(opener)));
}

}  // namespace zv::skillscmd
