// eval decision: one profile consumer of the semantic decision service run
// on a request document, printed beside the program's own (legacy) answers,
// which stay the effective decision. With --validate-only the request and
// every provider wire encoding are checked offline, without configuration,
// credentials or network.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/evalcmd/internal.h"
#include "install/providers/providers.h"
#include "install/semanticdecision/profiles.h"
#include "install/semanticdecision/schemas.h"
#include "platform/userenv/userenv.h"

namespace zv::evalcmd {

namespace {

using cmdtree::Command;
namespace sd = semanticdecision;

// The consumer is known only after decoding, so input is first read under this general limit and
// then measured against its consumer's own. The read limit must therefore not be smaller than
// either of the other two.
constexpr size_t kReadLimit = 139264;
constexpr size_t kRoutingLimit = 139264;
constexpr size_t kConsumerLimit = 32768;

// The 0.2 and 0.8 named here are the bounds AnswerLabel uses, so change them together. The
// trailing blank line separates this text from the schema help appended to it.
const char* const kIntro =
    "Run a shadow profile: domain-routing, fix-complexity, orchestration-risk, skill-routing-eval, test-impact, "
    "or e2e-classification. Input contains consumer, compact state and legacy answers: a criterion for each "
    "choice question, true or false for a boolean, a rubric label for a score. Agreement omits a boolean between "
    "0.2 and 0.8 and a score whose most likely labels tie. The other semantic_decision consumers have their own "
    "commands: review-triage (zv eval triage), workflow-controller (zv eval workflow) and ui-regression (zv eval "
    "ui). User-scope semantic_decision consent and a credential are required for external evaluation. Invoking "
    "this command does not enable the provider. The policy is read under ZOLVANE_HOME, which must then be an "
    "absolute path (default ~/.zolvane); --validate-only reads no home.\n\n";

Error Refuse(std::string reason, std::string location, std::string expected) {
  return sd::ToError(sd::RequestError{std::move(reason), std::move(location), std::move(expected)});
}

// The request as decoded but not yet judged. State is the state member encoded again as JSON text,
// and Legacy maps question ids to answers. A member that is absent or null leaves its field empty
// for the later steps to deal with.
struct DecisionInput {
  std::string Consumer;
  std::string State;
  std::map<std::string, std::string> Legacy;
};

// Checks just the outer shape of the request. Whether the consumer exists, the state fits it and
// the legacy answers are allowed is decided later in RunDecision.
Result<DecisionInput> DecodeDecisionInput(std::string_view bytes) {
  const std::string whole = "object {consumer, state, legacy}";
  Result<json::Value> doc = sd::DecodeStrict(bytes);
  if (!doc.ok()) return Refuse("decision_invalid_json", "request", whole);
  if (!doc->is_object()) return Refuse("decision_field_type", "request", whole);
  // Every member is looked at; the refusals then rank as the request
  // errors do: the consumer's type, the legacy answers' type, an unknown member.
  DecisionInput in;
  bool consumer_type = false, legacy_type = false, unknown = false;
  for (const json::Member& m : doc->as_object()) {
    if (m.first == "consumer") {
      if (m.second.is_string()) {
        in.Consumer = m.second.as_string();
      } else if (!m.second.is_null()) {
        consumer_type = true;
      }
    } else if (m.first == "state") {
      if (m.second.is_null()) continue;
      json::EncodeOptions raw;
      raw.escape_html = false;
      in.State = json::Encode(m.second, raw);
    } else if (m.first == "legacy") {
      if (m.second.is_null()) continue;
      if (!m.second.is_object()) {
        legacy_type = true;
        continue;
      }
      for (const json::Member& a : m.second.as_object()) {
        if (!a.second.is_string()) {
          legacy_type = true;
          // Leaves only the inner loop, so the remaining members are still looked at. The partly
          // filled Legacy is never returned, because legacy_type leads to a refusal below.
          break;
        }
        in.Legacy[a.first] = a.second.as_string();
      }
    } else {
      unknown = true;
    }
  }
  // A request with a numeric consumer and an extra member "note" is refused for the consumer,
  // whichever of the two comes first in the document.
  if (consumer_type) return Refuse("decision_field_type", "consumer", "string, " + ConsumerChoices());
  if (legacy_type) {
    return Refuse("decision_field_type", "legacy", "object mapping each question id to a string answer");
  }
  if (unknown) return Refuse("decision_unknown_field", "request", "consumer, state, legacy");
  return in;
}

// Requires one allowed legacy answer for each question and no others. RunDecision relies on this
// when it later compares answers by question id.
Error CheckLegacy(const std::string& consumer, const sd::Request& request,
                  const std::map<std::string, std::string>& legacy) {
  const sd::ConsumerSchema schema = sd::SchemaFor(consumer).first;
  for (const sd::Question& q : request.Questions) {
    const std::string expected = schema.LegacyFor(q.ID).second;
    auto it = legacy.find(q.ID);
    if (it == legacy.end()) return Refuse("decision_legacy_missing", "legacy." + q.ID, expected);
    // A score answer must be one of the rubric's labels, not its position: with the rubric low,
    // high the answer "low" passes and "1" does not. Other kinds must name a key of Criteria.
    const bool ok = q.Kind == sd::kKindScore
                        ? std::find(q.Rubric.begin(), q.Rubric.end(), it->second) != q.Rubric.end()
                        : q.Criteria.count(it->second) != 0;
    if (!ok) return Refuse("decision_legacy_value", "legacy." + q.ID, expected);
  }
  // The loop has found a key for each question, so with distinct question ids a larger map must
  // hold strays: 3 questions and 4 answers mean one extra key.
  if (legacy.size() > request.Questions.size()) {
    std::vector<std::string> ids;
    for (const sd::Question& q : request.Questions) ids.push_back(q.ID);
    // Sorted so that the message does not depend on the order of the questions.
    std::sort(ids.begin(), ids.end());
    return Refuse("decision_legacy_unexpected", "legacy", "only the keys " + strutil::Join(ids, ", "));
  }
  return {};
}

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

// The output: the result's members, then the comparison.
json::Value Output(const sd::DecisionResult& result, const DecisionInput& in, const json::Object& agreement,
                   const std::string& policy_reason, bool enabled, bool restricted) {
  json::Object o = sd::ResultJSON(result).as_object();
  if (in.Consumer == sd::kRoutingEvalConsumer) o.Set("profile_version", "skill-routing-v1");
  o.Set("consumer", in.Consumer);
  o.Set("legacy_decision", StringMap(in.Legacy));
  // The effective decision is written from the legacy answers, the same source as the member
  // above. Provider answers never feed it, which is what keeps this command a comparison.
  o.Set("effective_decision", StringMap(in.Legacy));
  // Left out when empty, so a missing member can mean validation only, a decision that did not
  // complete, or answers that were all inconclusive.
  if (!agreement.empty()) o.Set("agreement", agreement);
  o.Set("policy_reason", policy_reason);
  if (enabled) o.Set("consent_scope", "user");
  o.Set("project_restriction_applied", restricted);
  return o;
}

// Runs from local checks towards the provider: read, decode, measure, build the profile, check the
// legacy answers, and only then touch home, policy and service. Keep that order, since
// --validate-only must return before any configuration is read.
Error RunDecision(Command& c, const std::vector<std::string>& args, const Options& opts) {
  Frame f = NewFrame(c);
  auto fail = [&f](const Error& e) { return render::EmitError(f.Renderer.get(), f.Flags.JSON, e); };
  ReadOutcome read = ReadCapped(opts, args[0], kReadLimit);
  if (read.Failure == ReadFailure::kOpen || read.Failure == ReadFailure::kRead) {
    return fail(Refuse("decision_request_unreadable", "request", "a readable JSON file path, or - for stdin"));
  }
  if (read.Failure == ReadFailure::kTooLarge) {
    return fail(Refuse("decision_request_too_large", "request", fmt::format("{} bytes", kReadLimit)));
  }
  Result<DecisionInput> in = DecodeDecisionInput(read.Bytes);
  if (!in.ok()) return fail(in.error());
  if (!sd::SchemaFor(in->Consumer).second) {
    return fail(Refuse("decision_unknown_consumer", "consumer", ConsumerChoices()));
  }
  // A 40000-byte request passes the read limit and is decoded, but is refused here unless its
  // consumer is the routing evaluation.
  const size_t limit = in->Consumer == sd::kRoutingEvalConsumer ? kRoutingLimit : kConsumerLimit;
  if (read.Bytes.size() > limit) {
    return fail(Refuse("decision_request_too_large", "request",
                       fmt::format("{} bytes for consumer {}", limit, in->Consumer)));
  }
  Result<sd::Request> request = sd::BuildProfile(in->Consumer, in->State);
  if (!request.ok()) return fail(request.error());
  if (Error e = CheckLegacy(in->Consumer, *request, in->Legacy)) return fail(e);

  Result<bool> validate_only = c.Flags().GetBool("validate-only");
  if (validate_only.ok() && *validate_only) {
    sd::DecisionResult result;
    result.Status = "validated";
    // The payload check below gets the normalized request, not the one BuildProfile returned.
    Result<sd::Request> normalized = sd::ValidateRequest(*request);
    if (!normalized.ok()) {
      result.Status = std::string(sd::kStatusUnavailable);
      result.FallbackReason = normalized.error().Message();
    } else if (Error e = providers::ValidatePayload(normalized->Consumer, normalized->State, normalized->Questions)) {
      result.Status = std::string(sd::kStatusUnavailable);
      result.FallbackReason = e.Message();
    }
    // Rendered even when validation failed, so the output carries the fallback reason before the
    // error ends the command.
    ZV_TRY_STATUS(f.Renderer->Render(EvalView("eval.decision", Output(result, *in, {}, "", false, false))));
    if (result.Status != "validated") return Error::New("semantic request exceeds offline validation contract");
    return {};
  }

  Result<std::string> home = userenv::Home();
  if (!home.ok()) return fail(Error::New("semantic decision configuration unavailable"));
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) return fail(Error::New("semantic decision configuration unavailable: current directory unreadable"));
  configprefs::SemanticResult pol = configprefs::ResolveSemanticDecision(*home, cwd);
  if (pol.err) return fail(Error::New("semantic decision configuration unavailable"));

  // Whether the policy is enabled is not tested here. It goes into the service's configuration,
  // and the outcome is read from the result's status.
  sd::Service service = providers::NewService(providers::ConfigFromPolicy(pol.decision), *home, opts.Factory);
  sd::DecisionResult result = service.Decide(c.Context(), *request);
  json::Object agreement;
  if (result.Status == sd::kStatusCompleted) {
    for (const sd::Question& q : request->Questions) {
      auto it = result.Answers.find(q.ID);
      // A question without an answer is given an empty Answer, which yields no label. It is then
      // left out of the agreement instead of counting as a disagreement.
      std::optional<std::string> label = AnswerLabel(q, it == result.Answers.end() ? sd::Answer{} : it->second);
      // CheckLegacy has made sure the key exists, so operator[] adds no empty entry to the map
      // that Output prints next.
      if (label) agreement.Set(q.ID, *label == in->Legacy[q.ID]);
    }
  }
  ZV_TRY_STATUS(f.Renderer->Render(EvalView(
      "eval.decision", Output(result, *in, agreement, pol.decision.Reason, pol.decision.Enabled,
                              pol.decision.ProjectRestricted))));
  // Fails after the result has been printed. A disabled provider is not a failure and falls
  // through to success, as the exit code help says.
  if (result.Status == sd::kStatusUnavailable) {
    return Error::New("semantic provider unavailable; legacy decision retained");
  }
  return {};
}

}  // namespace

// Turns a provider answer into the same words legacy answers use, so that the two can be compared
// as strings. No value means the answer is missing or not clear enough to compare.
std::optional<std::string> AnswerLabel(const sd::Question& q, const sd::Answer& a) {
  if (q.Kind == sd::kKindBoolean) {
    if (!a.ProbabilityTrue) return std::nullopt;
    // Both bounds are inclusive: 0.8 gives "true", 0.2 gives "false", and 0.79 gives no label.
    if (*a.ProbabilityTrue >= 0.8) return "true";
    if (*a.ProbabilityTrue <= 0.2) return "false";
    return std::nullopt;
  }
  if (q.Kind == sd::kKindScore) {
    if (q.Rubric.empty()) return std::nullopt;
    size_t best = 0;
    // Starts below any probability, so the first label becomes the best one even when its
    // probability is 0.
    double top = -1;
    int at_top = 0;
    for (size_t i = 0; i < q.Rubric.size(); ++i) {
      // Probabilities are keyed by the label's position as text, "0" for the first. One missing
      // position discards the whole answer, since the top label could not be known.
      auto p = a.Probabilities.find(std::to_string(i));
      if (p == a.Probabilities.end()) return std::nullopt;
      if (p->second > top) {
        top = p->second;
        best = i;
        // A new maximum resets the tie count. With 0.3, 0.3, 0.4 the count reaches 2, then returns
        // to 1 and the third label wins; with 0.4, 0.4, 0.2 it stays 2 and no label is returned.
        at_top = 1;
      } else if (p->second == top) {
        ++at_top;
      }
    }
    if (at_top > 1) return std::nullopt;
    return q.Rubric[best];
  }
  if (a.Choice.empty()) return std::nullopt;
  return a.Choice;
}

std::string ConsumerChoices() { return sd::ConsumerList(); }

std::string DecisionSchemaHelp() {
  std::string out =
      "Request: one JSON object {consumer, state, legacy}. Field types are strict; an invalid request names the "
      "failing location (consumer, state.<field>, legacy.<id>) and the expected type or values.";
  // The text is generated from the schema table, so a consumer added there appears in the help
  // without a change here.
  for (const sd::ConsumerSchema& s : sd::DecisionSchemas()) {
    out += fmt::format("\n\n{}\n  state: {}", s.Consumer, s.Shape);
    for (const sd::FieldSchema& field : s.State) {
      // A path that starts with an index is joined without a dot: "[0]" becomes "state[0]", while
      // "files" becomes "state.files".
      const std::string path = strutil::HasPrefix(field.Path, "[") ? "state" + field.Path : "state." + field.Path;
      out += fmt::format("\n    {} {}", path, field.Type);
      if (!field.Rule.empty()) out += fmt::format(" ({})", field.Rule);
    }
    for (const sd::LegacySchema& l : s.Legacy) out += fmt::format("\n  legacy.{}: {}", l.Key, l.Allowed);
  }
  return out;
}

std::unique_ptr<Command> NewDecisionCmd(const Options& opts) {
  auto cmd = NewLeaf("decision <request.json|->",
                     "Compare an explicitly enabled semantic judgment with a legacy decision");
  cmd->Flags().Bool("validate-only", "", false,
                    "Validate all request encodings locally without provider or credential access");
  help::HelpSpec hs;
  hs.Details = std::string(kIntro) + DecisionSchemaHelp();
  hs.Examples = {"zv eval decision request.json --json", "zv eval decision - --json"};
  hs.Effects =
      "When explicitly configured, sends bounded redacted facts to the provider and may incur charges. Prints "
      "local comparison only; never changes the legacy decision or persists input.";
  hs.ExitCodes = std::vector<help::ExitCode>{{0, "completed or disabled; inspect status"},
                                             {1, "invalid input or enabled provider unavailable"},
                                             {2, "invalid flags or arguments"}};
  help::ConfigureHelp(cmd.get(), std::move(hs));
  // The options are copied into the handler, which outlives this call. The copy still borrows the
  // input stream that In points to.
  cmd->Run = [opts](Command& c, const std::vector<std::string>& args) { return RunDecision(c, args, opts); };
  return cmd;
}

}  // namespace zv::evalcmd
