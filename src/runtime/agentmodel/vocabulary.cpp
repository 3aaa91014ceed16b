/*
 * Decides which agent model settings a runtime accepts and words the refusals. The runtimeinfo
 * table says whether a runtime takes overrides or is gated, while the capability tiers and OMP
 * roles are fixed lists here. ValidateModel checks the runtime first, then the characters of the
 * id, then its first character and the rules of single runtimes, so the later checks can rely on a
 * non-empty, valid UTF-8 id. The validators return an empty Error on success.
 */
#include "runtime/agentmodel/vocabulary.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "runtime/runtimeinfo/runtimeinfo.h"

namespace zv::agentmodel {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Remembers the previous character so that a doubled hyphen fails: "code-review" passes, while
// "code--review", "-code" and "Code" do not. The empty test comes first because front() and back()
// are undefined on an empty view.
bool IsKebab(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& OverrideRuntimes() {
  // Filled once, on the first call; the ids keep the table's order, which is also the order error
  // messages list them in.
  static const std::vector<std::string> k = [] {
    std::vector<std::string> ids;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (d.agent_models == runtimeinfo::AgentModels::kOverride) ids.emplace_back(d.id);
    }
    return ids;
  }();
  return k;
}

const std::vector<std::string>& CapabilityTiers() {
  static const std::vector<std::string> k = {"inherit", "sonnet", "opus", "fable", "haiku"};
  return k;
}

const std::vector<std::string>& OMPRoles() {
  static const std::vector<std::string> k = {"advisor", "commit", "default", "designer", "plan",
                                             "slow",    "smol",   "task",    "tiny",     "vision"};
  return k;
}

std::vector<std::string> AgentFields(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  // An unknown runtime is treated like one without reasoning effort and still gets the model
  // field.
  if (d != nullptr && d->reasoning_effort) return {"model", "reasoning_effort"};
  return {"model"};
}

// Folds a free-form name into a hyphenated key: " Code_ Review! (v2)" becomes "code-review-v2".
// Characters that are neither separators, ASCII letters nor digits vanish without leaving a
// hyphen, and a name of separators alone gives an empty key.
std::string AgentKey(std::string_view name) {
  std::string out;
  for (char c : strutil::ToLower(name)) {
    if (c == ' ' || c == '-' || c == '_') {
      // Testing the output instead of the input drops leading separators and merges runs of them,
      // even when discarded characters stand in between.
      if (!out.empty() && out.back() != '-') out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

const Error& ErrCapabilityGated() {
  static const Error e = Error::Sentinel("subagent model management is capability-gated");
  return e;
}

bool IsCapabilityGated(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return d != nullptr && d->agent_models == runtimeinfo::AgentModels::kGated;
}

Error UnsupportedRuntimeError(std::string_view runtime) {
  // An unknown runtime is not gated, so it falls through to the second message, which lists the
  // runtimes that do take overrides.
  if (IsCapabilityGated(runtime))
    return Errorf("{} for {}: zv cannot set the models of its agents yet", ErrCapabilityGated(),
                  runtime);
  return Errorf("{} has no agent model override surface ({})", strutil::Quote(runtime),
                strutil::Join(OverrideRuntimes(), ", "));
}

std::string GatedPolicyWarning(std::string_view label, std::string_view runtime,
                               const std::vector<std::string>& tier_keys,
                               const std::vector<std::string>& agent_keys,
                               const std::vector<std::string>& role_keys) {
  // An empty result means there is nothing to warn about: the runtime is not gated, or no key was
  // given.
  if (!IsCapabilityGated(runtime)) return "";
  std::vector<std::string> keys = tier_keys;
  for (const auto& a : agent_keys) keys.push_back("agents." + a);
  for (const auto& r : role_keys) keys.push_back("roles." + r);
  if (keys.empty()) return "";
  // Tier keys stay bare and the others carry their prefix, so tier "opus" and agent "reviewer"
  // sort as agents.reviewer, opus. The prefix added next is the same for all keys and leaves this
  // order intact.
  std::sort(keys.begin(), keys.end());
  for (auto& k : keys) k = fmt::format("agent_models.{}.{}", runtime, k);
  std::string place = label.empty() ? std::string("config") : fmt::format("{} config", label);
  return fmt::format(
      "{} {} is not applied: {} (`zv agents model` rejects {} for the same reason); `zv config "
      "prefs unset agent_models.{}` removes it (add `--scope project` for project config)",
      place, strutil::Join(keys, ", "), UnsupportedRuntimeError(runtime).Message(), runtime,
      runtime);
}

Error ValidateAgentSlug(std::string_view name) {
  if (IsKebab(name)) return {};
  return Errorf("{} is not a valid kebab-case agent name", strutil::Quote(name));
}

Error ValidateModel(std::string_view runtime, std::string_view model) {
  // The runtime is judged before the id, so an unsupported runtime is reported even when the id is
  // bad too.
  if (!Contains(OverrideRuntimes(), runtime)) return UnsupportedRuntimeError(runtime);
  // Must stay ahead of model.front() below, which is undefined on an empty view.
  if (model.empty()) return Error::New("the model id is empty");
  // The bytes are read as unsigned because those of multi-byte characters, 0x80 and up, could be
  // negative as plain char and would then fail the control character test.
  for (unsigned char c : model) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      return Errorf("the model id {} holds white space", strutil::Quote(model));
    if (c < 0x20 || c == 0x7F)
      return Errorf("the model id {} holds non-printable characters", strutil::Quote(model));
  }
  if (!strutil::ValidUTF8(model))
    return Errorf("the model id {} holds non-printable characters", strutil::Quote(model));
  char first = model.front();
  if (first == '@') {
    if (runtime != "omp")
      return Errorf("the model id {} may not start with \"@\" (role aliases are OMP's)",
                    strutil::Quote(model));
    // A known role such as "@plan" is accepted at once; the checks further down are for real model
    // ids.
    if (!Contains(OMPRoles(), model.substr(1)))
      return Errorf("{} names no OMP model role ({})", strutil::Quote(model),
                    strutil::Join(OMPRoles(), ", "));
    return {};
  }
  if (first == '-' || first == '#' || first == '/' || first == '.' || first == ':')
    return Errorf("the model id {} may not start with {}", strutil::Quote(model),
                  strutil::Quote(std::string_view(&first, 1)));
  // Claude Code takes its own aliases opus, sonnet and haiku as models; a
  // tier name anywhere else is a tier given where a model belongs.
  bool claude_alias =
      runtime == "claude-code" && (model == "opus" || model == "sonnet" || model == "haiku");
  // For claude-code, "inherit" and "fable" are still refused here, since the exemption covers
  // three names only.
  if (Contains(CapabilityTiers(), model) && !claude_alias)
    return Errorf("{} is a capability tier, not a model", strutil::Quote(model));
  // The check above refuses a slash only in first place; here one anywhere fails, so "a/b" is
  // refused for cursor but not for other override runtimes.
  if (runtime == "cursor" && model.find('/') != std::string_view::npos)
    return Errorf("Cursor model ids are not provider-qualified: {}", strutil::Quote(model));
  return {};
}

Error ValidateReasoningEffort(std::string_view value) {
  // all_of is true for an empty range, so emptiness needs its own test.
  bool ok = !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (ok) return {};
  return Error::New("a reasoning effort is one lowercase word, e.g. low, medium, high");
}

Error ValidateRoleModel(std::string_view value) {
  // ValidateModel accepts role aliases for omp, so they have to be caught first. Trimming serves
  // this test alone: the value is passed on untrimmed, and surrounding white space is refused
  // there.
  if (strutil::HasPrefix(strutil::TrimSpace(value), "@"))
    return Error::New("a role binding must name a model, not another role");
  return ValidateModel("omp", value);
}

}  // namespace zv::agentmodel
