/*
 * Changes config.yaml by two routes. SetLeaf edits one leaf of the document text under the file's
 * lock: it reads, builds a candidate, checks it, backs up and then writes. Update checks all setup
 * answers against their steps first and then applies them to the typed record inside
 * config::MutateConfig, except that a statuslineLayout answer is sent through SetLeaf. The path
 * and value helpers only check names and build leaf paths, so a bad name is refused before SetLeaf
 * is reached. SetProjectDirPaths joins the scaffold step with leaf edits for a project file.
 */
#include "install/configwriter/configwriter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"
#include "install/agentsettings/backup.h"
#include "state/configschema/configschema.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/userenv/userenv.h"
#include "platform/yamlx/tojson.h"

namespace zv::configwriter {

namespace {

// The whole string must match: "pre-commit" passes, while "", "-a", "a--b" and "Pre" do not. The
// pattern is compiled once and deliberately kept for the life of the process.
bool IsKebab(std::string_view s) {
  static const re2::RE2* re = new re2::RE2("^[a-z0-9]+(?:-[a-z0-9]+)*$");
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), *re);
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The user's own file may be reached through a link (dotfile setups); any
// other file (a project's, which can arrive with a cloned repository) is
// written only where it stands.
bool IsUserConfig(std::string_view home, const std::string& path) {
  std::string h(home);
  // A blank home stands for the default one. When that cannot be found the answer is false, which
  // selects the stricter route that refuses links.
  if (strutil::TrimSpace(h).empty()) {
    auto resolved = userenv::Home();
    if (!resolved.ok()) return false;
    h = *resolved;
  }
  // The comparison is on cleaned path text and resolves no links, so a file counts as the user's
  // only when it is named as config.yaml directly under the home.
  return pathx::Clean(path) == pathx::Join({h, "config.yaml"});
}

// A missing file is an empty optional, not an error. SetLeaf needs the difference between absent
// (nothing to back up) and present but empty.
Result<std::optional<std::string>> ReadCurrent(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  if (fsutil::IsNotExist(data.error())) return std::optional<std::string>();
  return Errorf("configwriter: read config: {}", data.error());
}

// Multiple-choice answers: trimmed entries, no empty ones or repeats, joined
// by "," without spaces.
std::string NormalizeList(const config::Step& step, const std::string& answer) {
  // The first occurrence fixes the order: " b, a,b ," becomes "b,a". The step's EmptyValue, when
  // it is the whole answer, is returned as it stands.
  std::string t(strutil::TrimSpace(answer));
  if (!step.EmptyValue.empty() && t == step.EmptyValue) return t;
  std::vector<std::string> seen;
  for (const std::string& part : strutil::Split(t, ",")) {
    std::string e(strutil::TrimSpace(part));
    if (e.empty() || Contains(seen, e)) continue;
    seen.push_back(e);
  }
  return strutil::Join(seen, ",");
}

// Judges the raw answer, before NormalizeList tidies it. "a,,b" is refused here for its empty
// entry, while a repeat such as "a,a" passes and is reduced to "a" later.
Error CheckList(const config::Step& step, const std::string& answer) {
  std::vector<std::string> items;
  for (const config::StepChoice& c : config::ItemChoices(step)) items.push_back(c.Value);
  const std::string list = strutil::Join(items, ", ");
  std::string t(strutil::TrimSpace(answer));
  if (t.empty())
    return Errorf("invalid value for step {}: choose at least one of {}, or {} for none",
                  strutil::Quote(step.ID), list, strutil::Quote(step.EmptyValue));
  // Must come before the loop, which refuses EmptyValue as one entry among others.
  if (!step.EmptyValue.empty() && t == step.EmptyValue) return {};
  for (const std::string& part : strutil::Split(t, ",")) {
    std::string e(strutil::TrimSpace(part));
    if (e.empty())
      return Errorf(
          "invalid value {} for step {}: empty list entry; separate items with single "
          "commas",
          strutil::Quote(answer), strutil::Quote(step.ID));
    // Tested ahead of the item list so that mixing "none of them" with real items gets its own
    // message and not "unknown item".
    if (!step.EmptyValue.empty() && e == step.EmptyValue)
      return Errorf("invalid value {} for step {}: {} cannot be combined with other items",
                    strutil::Quote(answer), strutil::Quote(step.ID), strutil::Quote(e));
    if (!Contains(items, e))
      return Errorf(
          "invalid value {} for step {}: unknown item {}; valid items: {}, or {} for none",
          strutil::Quote(answer), strutil::Quote(step.ID), strutil::Quote(e), list,
          strutil::Quote(step.EmptyValue));
  }
  return {};
}

// The current value of a secret step's field.
std::string SecretField(const config::Config& cfg, std::string_view id) {
  // Any other id yields an empty string, which Update reads as having no stored secret to compare
  // with.
  if (id == "anthropic_api_key") return cfg.Keys.Anthropic;
  if (id == "openai_api_key") return cfg.Keys.OpenAI;
  return {};
}

// Validates the paths section alone, so a schema problem elsewhere in the file does not block a
// change to paths. A document that is null or has no paths key passes.
Error PathsCheck(std::string_view candidate) {
  auto node = yamlx::ParseNode(candidate);
  if (!node.ok()) return Errorf("configwriter: parse candidate config: {}", node.error());
  if (!node->IsMapping()) {
    if (node->IsNull()) return {};
    return Errorf("configwriter: parse candidate config: {}",
                  Error::New("setup: config document is not a mapping"));
  }
  const yamlx::Node* paths = node->Get("paths");
  if (!paths) return {};
  ZV_ASSIGN_OR_RETURN(const jsonschema::Schema* schema, configschema::Resolved());
  // The section is wrapped again under its own key because the schema describes the whole
  // document, not the bare section.
  yamlx::Node only = yamlx::Node::Mapping();
  only.Append(yamlx::Node::String("paths"), *paths);
  auto doc = yamlx::ToJSON(only);
  if (!doc.ok()) return Errorf("configwriter: encode paths for validation: {}", doc.error());
  if (Error e = schema->Check(*doc))
    return Errorf("configwriter: paths section fails config schema: {}", e);
  return {};
}

}  // namespace

// One shared instance, built on the first call. Update puts it at the front of the refusals it
// makes before writing.
const Error& ErrUpdateRejected() {
  static const Error e =
      Error::Sentinel("configwriter: update rejected before any write was attempted");
  return e;
}

Result<SetLeafResult> SetLeaf(std::string_view home, const std::string& config_path,
                              std::string_view backup_label, const LeafPath& leaf,
                              const yamlx::Node* value, bool del, const Validation& validate) {
  if (config_path.empty()) return Error::New("configwriter: empty config path");
  if (leaf.empty()) return Error::New("configwriter: empty leaf path");
  if (!del && !value) return Error::New("configwriter: nil value for leaf upsert");
  // Decided once and used twice: for the link check just below, before the lock is taken, and for
  // the choice of write function at the end.
  const bool follow = IsUserConfig(home, config_path);
  if (!follow) ZV_TRY_STATUS(config::RefuseLinkedConfig(config_path));

  SetLeafResult out;
  out.config_path = config_path;
  // The read happens inside the lock, so the candidate is built from text that no other holder of
  // the lock can replace before the write.
  Error e = config::WithConfigLock(config_path, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> current, ReadCurrent(config_path));
    const std::string text = current.value_or("");
    std::string candidate;
    if (del) {
      ZV_ASSIGN_OR_RETURN(config::DeleteResult d, config::DeleteConfigLeaf(text, leaf));
      // The leaf was not there: the call succeeds with applied and written both false, and neither
      // validation nor backup runs.
      if (!d.removed) return {};
      candidate = std::move(d.document);
    } else {
      ZV_ASSIGN_OR_RETURN(candidate, config::UpsertConfigLeaf(text, leaf, *value));
      // Identical text counts as applied but not written, and takes no backup. The test on current
      // matters because a missing file also reads as ""; without it, an empty candidate would be
      // reported as applied with no file created.
      if (current && candidate == text) {
        out.applied = true;
        return {};
      }
    }
    // Runs before the backup, so a refused candidate leaves no stray backup behind.
    if (validate) ZV_TRY_STATUS(validate(candidate));
    // Only an existing file is backed up, and a failed backup stops the write. For a new file
    // backup_path stays empty.
    if (current) {
      ZV_ASSIGN_OR_RETURN(out.backup_path, agentsettings::BackupExistingPath(
                                               home, "config", backup_label, config_path));
    }
    ZV_TRY_STATUS(follow ? config::WriteConfigDocument(config_path, candidate)
                         : config::WriteConfigDocumentNoFollow(config_path, candidate));
    out.applied = true;
    out.written = true;
    return {};
  });
  if (e) return e;
  return out;
}

Result<UpdateResult> Load(std::string_view home) {
  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
  auto cfg = config::LoadConfig(path);
  if (!cfg.ok()) return Errorf("load config: {}", cfg.error());
  return UpdateResult{std::move(cfg).value(), path, ""};
}

// Keeps the length: "abcdefghij" becomes "******ghij", while "abcd" and anything shorter turn
// wholly into stars, since the last four would reveal everything. Update calls this again to
// recognise a masked value sent back as an answer, so display and check must keep sharing it.
std::string MaskSecret(std::string_view value, config::StepKind kind) {
  if (kind != config::StepKindSecret || value.empty()) return std::string(value);
  if (value.size() > 4)
    return std::string(value.size() - 4, '*') + std::string(value.substr(value.size() - 4));
  return std::string(value.size(), '*');
}

Error ValidateStepValue(const std::string& answer, const config::Step& step) {
  // The validator returns a message, empty when it is satisfied. Passing it does not end the
  // check; the rules for the step's kind still follow.
  if (step.Validator) {
    std::string msg = step.Validator(answer);
    if (!msg.empty()) return Error::New(msg);
  }
  // The match is exact: "True" or " true" is refused, as nothing is trimmed here.
  if (step.Kind == config::StepKindBool) {
    if (answer != "true" && answer != "false")
      return Errorf("invalid value {} for step {}; valid values: true, false",
                    strutil::Quote(answer), strutil::Quote(step.ID));
    return {};
  }
  // A choice step with an empty Choices list falls through and accepts whatever its validator let
  // pass.
  if (step.Kind == config::StepKindChoice && !step.Choices.empty()) {
    if (step.Multiple) return CheckList(step, answer);
    std::vector<std::string> values;
    for (const config::StepChoice& c : step.Choices) {
      if (c.Value == answer) return {};
      values.push_back(c.Value);
    }
    return Errorf("invalid value {} for step {}; valid choices: {}", strutil::Quote(answer),
                  strutil::Quote(step.ID), strutil::Join(values, ", "));
  }
  return {};
}

Result<UpdateResult> Update(std::string_view home,
                            const std::map<std::string, std::string>& answers) {
  if (answers.empty()) return Load(home);
  // This answer is a JSON object written as a leaf of its own, not through MutateConfig. It must
  // come alone because two separate writes could not be accepted or refused as one set.
  if (auto it = answers.find("statuslineLayout"); it != answers.end()) {
    if (answers.size() > 1)
      return Errorf("{}: step {} must be updated by itself", ErrUpdateRejected(),
                    strutil::Quote("statuslineLayout"));
    // The decoded value serves only to prove that the answer is a JSON object; the node that gets
    // stored is built from the original text.
    auto decoded = json::Decode(it->second);
    if (!decoded.ok())
      return Errorf("{}: step {} value must be a JSON object: {}", ErrUpdateRejected(),
                    strutil::Quote("statuslineLayout"), decoded.error());
    if (!decoded->is_object())
      return Errorf("{}: step {} value must be a JSON object", ErrUpdateRejected(),
                    strutil::Quote("statuslineLayout"));
    auto node = config::JSONValueNode(it->second);
    if (!node.ok())
      return Errorf("{}: step {}: {}", ErrUpdateRejected(), strutil::Quote("statuslineLayout"),
                    node.error());
    ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
    auto set = SetLeaf(home, path, "config", {"statusline_layout"}, &*node, false);
    if (!set.ok()) return Errorf("update config: {}", set.error());
    // Reads the file again so that the returned record shows the state after the edit. BackupPath
    // stays empty when the layout was already the same.
    ZV_ASSIGN_OR_RETURN(UpdateResult loaded, Load(home));
    loaded.ConfigPath = set->config_path;
    loaded.BackupPath = set->backup_path;
    return loaded;
  }

  // Must outlive normalized, whose entries point into this vector; it may not be changed or moved
  // while they are in use.
  const std::vector<config::Step> steps = config::AllSteps(config::RegisteredAdapterIDs());
  struct Answer {
    const config::Step* step;
    std::string value;
  };
  std::vector<Answer> normalized;
  // The map is walked in order of step id, so with several bad answers the one whose id sorts
  // first is reported, and valid ones are later applied in that order.
  for (const auto& [id, value] : answers) {
    auto it =
        std::find_if(steps.begin(), steps.end(), [&](const config::Step& s) { return s.ID == id; });
    if (it == steps.end())
      return Errorf("{}: unknown step_id {}", ErrUpdateRejected(), strutil::Quote(id));
    // Validation sees the raw value. Normalizing first would silently drop the empty list entries
    // that CheckList is meant to refuse.
    if (Error e = ValidateStepValue(value, *it)) return Errorf("{}: {}", ErrUpdateRejected(), e);
    normalized.push_back({&*it, it->Multiple ? NormalizeList(*it, value) : value});
  }

  ZV_ASSIGN_OR_RETURN(std::string path, config::ConfigPathForZolvaneHome(home));
  std::string backup;
  auto saved = config::MutateConfig(path, [&](config::Config& cfg) -> Error {
    // This check needs the stored secrets, so it can only run once the record is loaded. It goes
    // through every secret answer before the backup and before the first change to cfg.
    for (const Answer& a : normalized) {
      if (a.step->Kind != config::StepKindSecret) continue;
      std::string current = SecretField(cfg, a.step->ID);
      // With "abcdefghij" stored, the answer "******ghij" is the display form sent back and would
      // overwrite the real key. An empty stored value is skipped because its mask is also empty
      // and would match an empty answer.
      if (!current.empty() && a.value == MaskSecret(current, config::StepKindSecret))
        return Errorf("{}: step {} value looks masked; re-enter the real secret before saving",
                      ErrUpdateRejected(), strutil::Quote(a.step->ID));
    }
    auto info = fsutil::Lstat(path);
    // An existing file is backed up before the record changes. A missing one leaves the backup
    // path empty, and any other stat failure ends the update.
    if (info.ok()) {
      auto b = agentsettings::BackupExistingPath(home, "config", "config", path);
      if (!b.ok()) return b.error();
      backup = *b;
    } else if (!fsutil::IsNotExist(info.error())) {
      return Errorf("stat config before backup: {}", info.error());
    }
    for (const Answer& a : normalized)
      ZV_TRY_STATUS(config::ApplyStepValue(cfg, a.step->ID, a.value));
    return {};
  });
  if (!saved.ok()) return Errorf("update config: {}", saved.error());
  return UpdateResult{std::move(saved).value(), path, backup};
}

Result<LeafPath> HookLeafPath(std::string_view hook) {
  // The kebab-case rule keeps dots, slashes and capitals out of the key stored under hooks.
  if (!IsKebab(hook))
    return Errorf("configwriter: {} is not a valid hook name (kebab-case script basename)",
                  strutil::Quote(hook));
  return LeafPath{"hooks", std::string(hook)};
}

namespace {

Error CheckOverrideRuntime(std::string_view runtime) {
  if (!Contains(agentmodel::OverrideRuntimes(), runtime))
    return Errorf("configwriter: {}", agentmodel::UnsupportedRuntimeError(runtime));
  return {};
}

}  // namespace

Result<LeafPath> AgentModelLeafPath(std::string_view runtime, std::string_view tier) {
  ZV_TRY_STATUS(CheckOverrideRuntime(runtime));
  // The tier becomes a key under the runtime, so a valid pair gives a path of three parts:
  // agent_models, the runtime, the tier.
  if (!Contains(agentmodel::CapabilityTiers(), tier))
    return Errorf("configwriter: {} is not a capability tier ({})", strutil::Quote(tier),
                  strutil::Join(agentmodel::CapabilityTiers(), ", "));
  return LeafPath{"agent_models", std::string(runtime), std::string(tier)};
}

Result<LeafPath> AgentModelAgentLeafPath(std::string_view runtime, std::string_view agent,
                                         std::string_view field) {
  ZV_TRY_STATUS(CheckOverrideRuntime(runtime));
  if (Error e = agentmodel::ValidateAgentSlug(agent)) return Errorf("configwriter: {}", e);
  // The permitted fields depend on the runtime, which is why the runtime is checked first.
  std::vector<std::string> fields = agentmodel::AgentFields(runtime);
  if (!Contains(fields, field))
    return Errorf("configwriter: {} is not a per-agent override for {} ({})", strutil::Quote(field),
                  runtime, strutil::Join(fields, ", "));
  return LeafPath{"agent_models", std::string(runtime), "agents", std::string(agent),
                  std::string(field)};
}

Result<LeafPath> AgentModelRoleLeafPath(std::string_view runtime, std::string_view role,
                                        std::string_view field) {
  // Model roles are the role bindings an agent's "@<role>" names.
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  // An unknown runtime and a known one without role aliases get the same refusal. The names it
  // lists are gathered from the runtime table, so a new row with role aliases appears without an
  // edit here.
  if (row == nullptr || !row->model_ids.role_aliases) {
    std::vector<std::string> with_roles;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table())
      if (d.model_ids.role_aliases) with_roles.emplace_back(d.id);
    return Errorf("configwriter: model roles exist only for {}, not {}",
                  strutil::Join(with_roles, ", "), strutil::Quote(runtime));
  }
  if (!Contains(agentmodel::OMPRoles(), role))
    return Errorf("configwriter: {} is not an OMP model role ({})", strutil::Quote(role),
                  strutil::Join(agentmodel::OMPRoles(), ", "));
  if (field != "model" && field != "reasoning_effort")
    return Errorf("configwriter: {} is not a role override for {} (model, reasoning_effort)",
                  strutil::Quote(field), runtime);
  return LeafPath{"agent_models", std::string(runtime), "roles", std::string(role),
                  std::string(field)};
}

Error ValidateSecretStoreChoice(std::string_view value) {
  // The anchors enclose all three alternatives. "external:my-vault" passes, while "external:" and
  // "external:My" fail.
  static const re2::RE2* re =
      new re2::RE2("^(zv-vault|env-file|external:[a-z0-9]+(?:-[a-z0-9]+)*)$");
  if (re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *re)) return {};
  return Errorf(
      "configwriter: secret_store.choice {} is not valid; expected zv-vault, env-file, or "
      "external:<name> in lowercase kebab-case (for example external:1password)",
      strutil::Quote(value));
}

// The rule itself lives in agentmodel; this and the next two checks add the rejected value and the
// configwriter prefix to its error.
Error ValidateAgentModelID(std::string_view runtime, std::string_view model) {
  if (Error e = agentmodel::ValidateModel(runtime, model))
    return Errorf("configwriter: model ID {} is unusable: {}", strutil::Quote(model), e);
  return {};
}

Error ValidateAgentReasoningEffort(std::string_view value) {
  if (Error e = agentmodel::ValidateReasoningEffort(value))
    return Errorf("configwriter: reasoning effort {} is unusable: {}", strutil::Quote(value), e);
  return {};
}

Error ValidateAgentRoleModel(std::string_view value) {
  if (Error e = agentmodel::ValidateRoleModel(value))
    return Errorf("configwriter: model ID {} is unusable: {}", strutil::Quote(value), e);
  return {};
}

Error SetProjectDirPaths(std::string_view home, const std::string& project_dir,
                         std::string_view docs, std::string_view plans) {
  // With nothing to set, no scaffold is created either.
  if (docs.empty() && plans.empty()) return {};
  ZV_ASSIGN_OR_RETURN(config::ScaffoldResult scaffold, config::ScaffoldProjectConfig(project_dir));
  // Each value is a locked edit of its own, docs before plans, so an error on plans leaves docs
  // already written. PathsCheck sees the whole paths section each time, including what the first
  // edit stored.
  for (const auto& [key, value] : {std::pair<const char*, std::string_view>{"docs", docs},
                                   std::pair<const char*, std::string_view>{"plans", plans}}) {
    if (value.empty()) continue;
    yamlx::Node node = yamlx::Node::String(std::string(value));
    auto set =
        SetLeaf(home, scaffold.path, "project-config", {"paths", key}, &node, false, PathsCheck);
    if (!set.ok()) return set.error();
  }
  return {};
}

}  // namespace zv::configwriter
