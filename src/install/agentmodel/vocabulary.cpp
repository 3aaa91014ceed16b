/*
 * Answers what may be written as an agent's model, role or reasoning effort, and for which
 * runtime. Two lists, the override runtimes and the capability rows, are derived from the
 * runtimeinfo table on first use and kept in function statics, while tiers and role names are
 * fixed here. ValidateModel is the centre: it applies general character rules, then the rules of
 * the runtime's own table row, handing role aliases to ValidateRoleAlias and unmanaged runtimes to
 * UnsupportedRuntimeError. The Codex functions at the end stand apart and work out the sign-in
 * mode from auth.json, which decides whether a model is usable.
 */
#include "install/agentmodel/vocabulary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::agentmodel {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The previous character is kept to refuse doubled hyphens: "a-b" passes, while "a--b" fails at
// its second hyphen. The empty test comes first because front() and back() need at least one
// character.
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

// Filtered from the runtime table once and kept in table order. IsRuntime and the refusal text of
// UnsupportedRuntimeError both read this list, so they agree on what is managed.
const std::vector<std::string>& OverrideRuntimes() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> ids;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (d.agent_models == runtimeinfo::AgentModels::kOverride) ids.emplace_back(d.id);
    }
    return ids;
  }();
  return k;
}

bool IsRuntime(std::string_view runtime) { return Contains(OverrideRuntimes(), runtime); }

bool IsTier(std::string_view tier) { return Contains(CapabilityTiers(), tier); }

bool IsRole(std::string_view name) { return Contains(OMPRoles(), name); }

// " @plan " gives {"plan", true}. A lone "@" is too short, and "@Plan" fails because role names
// are compared exactly; both give an empty name with Ok false.
RoleName RoleOf(std::string_view value) {
  std::string_view v = strutil::TrimSpace(value);
  if (v.size() < 2 || v.front() != '@' || !IsRole(v.substr(1))) return {};
  return {std::string(v.substr(1)), true};
}

std::vector<Capability> Capabilities() {
  static const std::vector<Capability> k = [] {
    std::vector<Capability> rows;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      std::string_view status;
      switch (d.agent_models) {
        case runtimeinfo::AgentModels::kOverride:
          // The limitation text alone separates the two supported states, so adding one to a table
          // row also changes its reported status.
          status = d.agent_model_limitation.empty() ? "supported" : "supported-with-limitations";
          break;
        case runtimeinfo::AgentModels::kGated:
          status = "capability-gated";
          break;
        case runtimeinfo::AgentModels::kNone:
          // The continue skips push_back, so a runtime without agent models gets no row.
          // RuntimeCapability then returns null for it, just as for an unknown id.
          continue;
      }
      rows.push_back({std::string(d.id), std::string(status),
                      std::string(d.agent_model_limitation)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const Capability& a, const Capability& b) { return a.Runtime < b.Runtime; });
    return rows;
  }();
  return k;
}

const Capability* RuntimeCapability(std::string_view runtime) {
  // The rows are a static copy because Capabilities returns by value: a pointer into a temporary
  // would dangle, while one into this copy stays valid after the call.
  static const std::vector<Capability> rows = Capabilities();
  for (const Capability& c : rows)
    if (c.Runtime == runtime) return &c;
  return nullptr;
}

bool InheritsByOmission(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return d != nullptr && d->inherit_by_omission;
}

bool BindsRoles(std::string_view runtime) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  return d != nullptr && d->model_ids.role_aliases;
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
  if (d != nullptr && d->reasoning_effort) return {"model", "reasoning_effort"};
  return {"model"};
}

// Separators are added only after a kept character and never twice in a row, and a trailing one is
// popped at the end. "My  Agent_1!" becomes "my-agent-1". A name with no ASCII letter or digit
// gives an empty key, which callers must expect.
std::string AgentKey(std::string_view name) {
  std::string out;
  for (char c : strutil::ToLower(name)) {
    if (c == ' ' || c == '-' || c == '_') {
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
  const Capability* c = RuntimeCapability(runtime);
  return c != nullptr && c->Status == "capability-gated";
}

Error UnsupportedRuntimeError(std::string_view runtime) {
  // A gated runtime is known to have a row, so the lookup below can be dereferenced without a null
  // test.
  if (IsCapabilityGated(runtime))
    return Errorf("{} for {}: {}", ErrCapabilityGated(), runtime,
                  RuntimeCapability(runtime)->Limitation);
  return Errorf("{} has no agent model override surface ({})", strutil::Quote(runtime),
                strutil::Join(OverrideRuntimes(), ", "));
}

// Returns early for a runtime that is not gated, so the UnsupportedRuntimeError text used below is
// the gated one with its limitation.
std::string GatedPolicyWarning(std::string_view label, std::string_view runtime,
                               const std::vector<std::string>& tier_keys,
                               const std::vector<std::string>& agent_keys,
                               const std::vector<std::string>& role_keys) {
  if (!IsCapabilityGated(runtime)) return "";
  std::vector<std::string> keys = tier_keys;
  for (const auto& a : agent_keys) keys.push_back("agents." + a);
  for (const auto& r : role_keys) keys.push_back("roles." + r);
  if (keys.empty()) return "";
  // Sorting before the prefix is added gives the same order, since the prefix is common to all
  // keys. For grok, tier "opus" and agent "tarsel" come out as agent_models.grok.agents.tarsel,
  // agent_models.grok.opus.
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
  return Errorf("{} is not a valid agent name (kebab-case, e.g. tarsel)", strutil::Quote(name));
}

namespace {

std::string RoleAliasList() {
  std::vector<std::string> out;
  for (const auto& r : OMPRoles()) out.push_back("@" + r);
  return strutil::Join(out, ", ");
}

// Expects lower-cased input. Unlike IsTier it leaves out "inherit", so ValidateModel's tier
// refusal does not catch that value.
bool IsTierName(std::string_view lower) {
  return lower == "sonnet" || lower == "opus" || lower == "fable" || lower == "haiku";
}

}  // namespace

// The order of the checks decides which message the user sees: malformed text is reported before
// an unsupported runtime, and that before the provider and tier rules of the row.
Error ValidateModel(std::string_view runtime, std::string_view model) {
  std::string_view m = strutil::TrimSpace(model);
  if (m.empty()) return Error::New("it is empty");
  // This scans the untrimmed value, so " opus" is refused although its trimmed form is not empty.
  for (char c : model)
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
      return Error::New("a model ID must not contain whitespace");
  // Read as unsigned so that bytes from 128 up do not count as negative and fail the control test;
  // whether they form valid text is left to the UTF-8 check.
  for (unsigned char c : m)
    if (c <= 32 || c == 127) return Error::New("a model ID must contain only printable characters");
  if (!strutil::ValidUTF8(m)) return Error::New("a model ID must contain only printable characters");
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  // An unknown runtime gets default rules here and is refused further down, once the first
  // character has been checked.
  const runtimeinfo::ModelIDs rules = row != nullptr ? row->model_ids : runtimeinfo::ModelIDs{};
  // Must come before the first-character check, which lists "@" and would refuse each alias. For a
  // runtime without role aliases, "@plan" falls through and is refused there.
  if (rules.role_aliases && m.front() == '@') return ValidateRoleAlias(m);
  static constexpr std::string_view kBadFirst = "-\"'[{&*!|>%@`#";
  if (kBadFirst.find(m.front()) != std::string_view::npos)
    return Errorf("a model ID must not start with {}", strutil::Quote(m.substr(0, 1)));
  if (row == nullptr || row->agent_models != runtimeinfo::AgentModels::kOverride)
    return UnsupportedRuntimeError(runtime);
  if (!rules.provider_refusal.empty() && m.find('/') != std::string_view::npos)
    return Error::New(std::string(rules.provider_refusal));
  // The refusal is a format template held in the table row, hence fmt::runtime. It may use up to
  // two arguments, the quoted model and the alias list; a placeholder beyond those makes fmt
  // throw.
  if (!rules.tier_refusal.empty() && IsTierName(strutil::ToLower(m)))
    return Error::New(
        fmt::format(fmt::runtime(rules.tier_refusal), strutil::Quote(m), RoleAliasList()));
  return {};
}

Error ValidateRoleAlias(std::string_view value) {
  if (RoleOf(value).Ok) return {};
  return Errorf("{} is not an OMP role alias ({})", strutil::Quote(value), RoleAliasList());
}

// Checks the form and not a list of known levels: "high" passes, "High" and "x-high" do not. The
// empty test is needed because all_of is true for an empty range.
Error ValidateReasoningEffort(std::string_view value) {
  bool ok = !value.empty() &&
            std::all_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (ok) return {};
  return Error::New("a reasoning effort is one lowercase word, e.g. low, medium, high");
}

Error ValidateRoleModel(std::string_view value) {
  // Tested before ValidateModel, which accepts a valid alias for a runtime whose row has role
  // aliases; without this a role could be bound to another role.
  if (strutil::HasPrefix(strutil::TrimSpace(value), "@"))
    return Error::New("a role binding must name a model, not another role");
  return ValidateModel(runtimeinfo::kOmp, value);
}

bool CodexModelRequiresAPIKey(std::string_view model) {
  return strutil::ToLower(strutil::TrimSpace(model)) == "gpt-5.4-mini";
}

std::string CodexModelUnusableReason(std::string_view model, std::string_view mode) {
  // The mode is compared exactly, in the lower-case form CodexAuthMode returns. Its "" for an
  // undetermined login yields no reason, so a model is not reported unusable on a guess.
  if (mode != "chatgpt" || !CodexModelRequiresAPIKey(model)) return "";
  return fmt::format(
      "model {} is not available to a ChatGPT-account Codex login, so Codex rejects the agent's "
      "tasks",
      strutil::Quote(strutil::TrimSpace(model)));
}

// An explicit auth_mode wins, then tokens, then an API key. A blank folder, an unreadable file or
// a document that is not an object all end in "", so callers cannot tell these cases apart.
std::string CodexAuthMode(const std::string& folder) {
  if (strutil::TrimSpace(folder).empty()) return "";
  auto data = fsutil::ReadFile(pathx::Join({std::string(strutil::TrimSpace(folder)), "auth.json"}));
  if (!data.ok()) return "";
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return "";
  std::string mode = strutil::ToLower(strutil::TrimSpace(doc->GetString("auth_mode")));
  // Another auth_mode value is not an error; the mode is then inferred from the credentials
  // present.
  if (mode == "apikey" || mode == "chatgpt") return mode;
  // A file holding both tokens and a key counts as "chatgpt", because tokens are looked at first.
  if (const json::Value* t = doc->Get("tokens"); t && !t->is_null()) {
    std::string text(strutil::TrimSpace(json::Compact(*t)));
    if (!text.empty() && text != "null") return "chatgpt";
  }
  if (const json::Value* k = doc->Get("OPENAI_API_KEY");
      k && k->is_string() && !strutil::TrimSpace(k->as_string()).empty())
    return "apikey";
  return "";
}

// A relative override is resolved against the process's current folder and cleaned. If that fails,
// the override is returned as given.
std::string CodexHome() {
  std::string over = env::CodexHomeOverride();
  if (!over.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(over, ec);
    return ec ? over : pathx::Clean(abs.string());
  }
  return env::CodexHome();
}

}  // namespace zv::agentmodel
