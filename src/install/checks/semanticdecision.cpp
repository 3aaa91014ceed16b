/*
 * Reports whether semantic decisions are enabled, which provider and model they use, and whether
 * they could run. Run resolves home and project, loads the policy, and returns early if it is
 * invalid or disabled. It then gathers local problems such as a missing credential or model, and
 * only if there are none, and Online is set, may it ask the provider for its model list.
 * ProbeModels turns that answer into either a note for the summary or a problem that makes the
 * check warn.
 */
#include "install/checks/semanticdecision.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/configprefs/consent.h"
#include "platform/userenv/userenv.h"

namespace zv::checks {

namespace {

namespace sd = semanticdecision;

// Bounds the model listing so that a slow provider cannot hold up the doctor run.
constexpr std::chrono::seconds kListingLimit{5};
constexpr size_t kShownModels = 5;

// The providers whose calls need a model named in the policy.
bool NeedsExplicitModel(const std::string& provider) {
  return provider == "cloudflare" || provider == "openrouter" || provider == "openai-compatible";
}

std::string SetModelFix(const std::string& model) {
  return "zv config prefs set semantic_decision.model " + model + " --scope user";
}

// Status goes into the details as model_check. At most one of Note and Problem is filled: a note
// leaves the verdict OK, a problem turns it into a warning, and Fix belongs to the problem.
struct Probe {
  std::string Status, Note, Problem, Fix;
};

Probe Skipped(const std::string& reason) { return {"skipped", "model not verified (" + reason + ")", "", ""}; }

bool ValidListedID(const std::string& id) {
  // Accepts 1 to 128 characters: one letter or digit, then up to 127 from the wider set, so
  // spaces, quotes and control characters are refused. The pattern is built once and deliberately
  // not freed, which avoids destruction order at exit.
  static const re2::RE2* re = new re2::RE2(R"(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$)");
  return re2::RE2::FullMatch(id, *re);
}

}  // namespace

// Keeps the evidence short: 7 ids print the first five followed by ", and 2 more".
std::string SemanticModelList(const std::vector<std::string>& ids) {
  if (ids.size() <= kShownModels) return strutil::Join(ids, ", ");
  std::vector<std::string> head(ids.begin(), ids.begin() + kShownModels);
  return strutil::Join(head, ", ") + fmt::format(", and {} more", ids.size() - kShownModels);
}

// Callers join these names with " and ", so a provider that needs two variables has both named in
// one message. An unknown provider gives an empty list.
std::vector<std::string> SemanticCredentialVars(const std::string& provider) {
  if (provider == "redirezi") return {"REDIREZI_API_KEY"};
  if (provider == "cloudflare") return {"CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_API_TOKEN"};
  if (provider == "openrouter") return {"OPENROUTER_API_KEY"};
  if (provider == "openai-compatible") return {"OPENAI_COMPATIBLE_API_KEY"};
  return {};
}

namespace {

Probe ProbeModels(const ctx::Context& ctx, const SemanticDecisionCheck& check,
                  const configprefs::SemanticDecision& policy, const std::string& home) {
  sd::Config config = providers::ConfigFromPolicy(policy);
  std::shared_ptr<const userenv::Env> env = userenv::New(home);
  providers::Resolved resolved = providers::ResolveConfig(
      config, env, check.Hosts ? *check.Hosts : providers::DefaultHosts());
  sd::ProviderFactory factory = check.Factory ? check.Factory : resolved.Factory;
  // These early exits come before the listing call. Not being able to ask is a skipped probe with
  // a note, not a problem, so it does not turn the check into a warning.
  if (!resolved.Credential || !factory) return Skipped("provider_unavailable");
  const std::string credential(strutil::TrimSpace(resolved.Credential()));
  if (credential.empty()) return Skipped("credential_missing");
  std::unique_ptr<sd::Provider> provider = factory(credential);
  if (!provider) return Skipped("provider_unavailable");

  ctx::Cancellable limited = ctx::WithTimeout(ctx, kListingLimit);
  Result<std::vector<std::string>> listed = provider->Models(limited.ctx);
  // The reason is read while the limit still stands: released first, the
  // limit would read as a cancellation.
  const std::string reason = listed.ok() ? "" : sd::SafeReason(&limited.ctx, listed.error());
  limited.cancel();
  if (!listed.ok()) {
    // Only a refused credential is a problem the user must act on. Other listing failures, a
    // timeout for example, say nothing about the model and stay a note.
    if (reason == "authentication_failed")
      return {reason, "",
              "provider refused the credential (authentication_failed): replace " +
                  strutil::Join(SemanticCredentialVars(policy.Provider), " and "),
              ""};
    return {reason, "model not verified (" + reason + ")", "", ""};
  }
  // The ids end up in the evidence and in a suggested command, so one malformed id, or one that
  // contains the credential, rejects the whole listing. The credential is known to be non-empty
  // here; an empty one would be found in every id.
  for (const std::string& id : *listed)
    if (!ValidListedID(id) || id.find(credential) != std::string::npos)
      return {"invalid_response", "model not verified (invalid_response)", "", ""};

  // Prefers the first id ending in -latest, else the first id listed: "a-1, a-latest" suggests
  // a-latest, and "a-1, a-2" suggests a-1. With an empty list the placeholder stays.
  std::string suggestion = "<model-id>";
  for (const std::string& id : *listed)
    if (id.size() > 7 && strutil::HasSuffix(id, "-latest")) {
      suggestion = id;
      break;
    }
  if (suggestion == "<model-id>" && !listed->empty()) suggestion = listed->front();
  const std::string fix = SetModelFix(suggestion);
  const std::string offered = SemanticModelList(*listed);

  if (!policy.Model.empty()) {
    // An exact listing is tested before an alias, so the pinned note appears only for a model the
    // provider does not list by that name.
    sd::Availability a = sd::ModelAvailability(*listed, policy.Model);
    if (a.Listed) return {"verified", "model verified with the provider", "", ""};
    if (a.Aliased)
      return {"pinned",
              "model pins a version of a listed -latest alias; each call reports the model the "
              "provider served",
              "", ""};
    if (!listed->empty())
      return {"model_unavailable", "",
              fmt::format("model {} is not offered by provider {} and is not a version pin of a "
                          "listed -latest alias, so every call falls back (model_unavailable); "
                          "offered: {}",
                          policy.Model, policy.Provider, offered),
              fix};
    return {"model_unavailable", "",
            fmt::format("model {} unavailable: provider offers no models to this credential "
                        "(model_unavailable)",
                        policy.Model),
            ""};
  }
  // With no model in the policy, a single offer settles the choice. Two or more need a decision
  // from the user, so the suggested id comes as the fix.
  if (listed->size() == 1) return {"verified", "model auto-selects " + listed->front(), "", ""};
  if (listed->size() > 1)
    return {"model_required", "", "model required: provider offers " + offered + " (model_required)", fix};
  return {"model_unavailable", "", "provider offers no models to this credential (model_unavailable)", ""};
}

}  // namespace

Error SemanticDecisionCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  out.Name = Name();
  std::string home = Home;
  if (home.empty()) {
    auto resolved = userenv::Home();
    if (!resolved.ok() || resolved->empty()) {
      out.Status = doctor::kSkip;
      out.Evidence = "Zolvane home is unavailable; semantic decisions stay disabled";
      return {};
    }
    home = *resolved;
  }
  std::string project;
  // A ProjectDir that is set is used even when it is an empty string; only an unset one falls back
  // to the working folder.
  if (ProjectDir) {
    project = *ProjectDir;
  } else if (auto cwd = pathx::Abs("."); cwd.ok()) {
    project = *cwd;
  }
  configprefs::SemanticResult resolved = configprefs::ResolveSemanticDecision(home, project);
  const configprefs::SemanticDecision& policy = resolved.decision;
  // Filled before the early returns below, so an invalid or disabled policy still shows its values
  // in the details.
  out.Details["enabled"] = json::Value(policy.Enabled);
  out.Details["provider"] = json::Value(policy.Provider);
  out.Details["model"] = json::Value(policy.Model);
  out.Details["policy_reason"] = json::Value(policy.Reason);
  out.Details["project_restricted"] = json::Value(policy.ProjectRestricted);

  // Tested before Enabled, so a broken policy warns instead of passing as merely disabled.
  if (resolved.err) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format(
        "semantic_decision policy is invalid ({}); provider calls stay disabled", policy.Reason);
    out.FixCmd = "zv config prefs validate";
    return {};
  }
  if (!policy.Enabled) {
    out.Status = doctor::kSkip;
    out.Evidence = policy.Reason == configprefs::kProjectDisabled
                       ? "disabled for this project by project policy; no provider calls are made here"
                       : "disabled (default); no provider calls are made";
    return {};
  }

  const std::vector<std::string> consumers = policy.AllowedConsumers();
  const bool credential = providers::CredentialAvailable(policy.Provider, home);
  out.Details["consumers"] =
      consumers.empty() ? json::Value() : json::Value(json::Array(consumers.begin(), consumers.end()));
  out.Details["credential_available"] = json::Value(credential);

  std::string summary = fmt::format(
      "enabled: provider {}, model {}, consumers {}; decision calls happen only when a permitted "
      "consumer runs",
      policy.Provider, policy.Model.empty() ? "auto" : policy.Model,
      consumers.empty() ? "none" : strutil::Join(consumers, ", "));
  if (policy.ProjectRestricted) summary += "; narrowed by project policy";
  if (policy.Provider == "cloudflare")
    summary += "; requests go directly to Workers AI, not through AI Gateway";
  if (policy.Provider == "openai-compatible") summary += "; requests go to " + policy.BaseURL;

  std::vector<std::string> problems;
  // A missing credential adds a problem but no FixCmd, since the remedy is a value the user must
  // supply.
  if (!credential)
    problems.push_back("credential missing: set " +
                       strutil::Join(SemanticCredentialVars(policy.Provider), " and ") +
                       " in the environment or the Zolvane home .env");
  if (NeedsExplicitModel(policy.Provider) && policy.Model.empty()) {
    if (policy.Provider == "cloudflare") {
      problems.push_back("model required: choose clef or clef-flash");
      out.FixCmd = SetModelFix("clef-flash");
    } else {
      problems.push_back("model required: set the provider's model id");
      out.FixCmd = SetModelFix("<model-id>");
    }
  }

  // Local problems rule out the network probe, and so does a provider that needs an explicit
  // model, whose configured id is therefore not checked against a listing. In those cases
  // model_check is absent from the details.
  if (problems.empty() && Online && !NeedsExplicitModel(policy.Provider)) {
    // Without a permitted consumer no decision call would be made, so the provider is not
    // contacted either.
    Probe p = consumers.empty() ? Skipped("no_permitted_consumer") : ProbeModels(ctx, *this, policy, home);
    out.Details["model_check"] = json::Value(p.Status);
    if (!p.Problem.empty()) {
      problems.push_back(p.Problem);
      // Problems were empty on entry, so no earlier fix is overwritten. The probe's own fix may be
      // empty, as it is for a refused credential.
      out.FixCmd = p.Fix;
    } else if (!p.Note.empty()) {
      summary += "; " + p.Note;
    }
  }

  if (!problems.empty()) {
    out.Status = doctor::kWarn;
    out.Evidence = summary + "; " + strutil::Join(problems, "; ");
  } else {
    out.Status = doctor::kOK;
    out.Evidence = summary;
  }
  return {};
}

}  // namespace zv::checks
