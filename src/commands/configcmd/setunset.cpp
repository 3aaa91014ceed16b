// zv config prefs set / unset: one leaf of the user or project config.yaml.

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <variant>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/configcmd/configcmd.h"
#include "commands/configcmd/internal.h"
#include "install/agentmodel/vocabulary.h"
#include "install/configprefs/consent.h"
#include "install/configwriter/configwriter.h"
#include "install/configwriter/schemagate.h"
#include "install/semanticdecision/semanticdecision.h"
#include "platform/fsutil/file.h"
#include "state/featureflags/featureflags.h"

namespace zv::configcmd::detail {
namespace {

using configwriter::LeafPath;
// The typed value of a set: a boolean, a text or an integer.
using TypedValue = std::variant<std::monostate, bool, std::string, int64_t>;

// Sets or removes one preference leaf in the user or project config.yaml. A set turns the dotted
// key into a leaf path, parses the value by the rules for that key and scope, and only then
// resolves the target, because that step may create the project scaffold. SetLeaf changes the
// file, and its result feeds the report. An unset shares the key parsing, except for leaves of
// capability-gated runtimes, and stops early when there is no file. The type here pairs the node
// to write with the plain value to report, so both come from the same parse.
struct ParsedValue {
  yamlx::Node node;
  TypedValue typed;
};

Error Fail(std::string msg) { return Error::New(std::move(msg)); }

// The count includes the leading "semantic_decision", so a plain field has two parts and a
// consumer has three; "semantic_decision.consumers" alone is refused. ParseSemanticValue relies on
// this when it reads leaf[1] without a check.
Result<LeafPath> SemanticLeafPath(std::string_view key) {
  std::vector<std::string> parts = strutil::Split(key, ".");
  if (parts.size() == 2 &&
      (parts[1] == "model" || parts[1] == "enabled" || parts[1] == "base_url" ||
       parts[1] == "provider" || parts[1] == "timeout_ms"))
    return parts;
  if (parts.size() == 3 && parts[1] == "consumers" && configprefs::KnownSemanticConsumer(parts[2]))
    return parts;
  return Fail("config prefs: unknown semantic decision preference");
}

// The name is looked up whole and not split at dots, so the leaf is two levels deep. An unknown
// name gets an error that lists the known ones.
Result<LeafPath> FeatureLeafPath(std::string_view name) {
  if (featureflags::Find(name) != nullptr) return LeafPath{"features", std::string(name)};
  std::vector<std::string> names;
  for (const featureflags::Flag& f : featureflags::Flags()) names.push_back(f.Name);
  return Fail(
      fmt::format("config prefs: unknown feature {}; expected one of {} (see `zv features list`)",
                  strutil::Quote(name), strutil::Join(names, ", ")));
}

// This is the list of keys that may be written: a key that fits no branch is refused, so a
// misspelled key never reaches the file. Unset uses it too, after trying the gated agent-model
// leaves.
Result<LeafPath> ParsePrefKey(std::string_view key) {
  if (strutil::HasPrefix(key, "semantic_decision.")) return SemanticLeafPath(key);
  for (std::string_view fixed : {"journal.auto", "worktree.root", "secret_store.choice",
                                 "updates.channel", "skill_routing.cloud_discovery"}) {
    // These keys must match in full; "journal.auto.x" fits nothing here or below and ends in the
    // final error.
    if (key == fixed) return strutil::Split(key, ".");
  }
  if (strutil::HasPrefix(key, "features.")) return FeatureLeafPath(key.substr(9));
  if (strutil::HasPrefix(key, "agent_models.")) {
    // 13 is the length of "agent_models.". The key
    // agent_models.codex.agents.code-reviewer.reasoning_effort leaves codex, agents, code-reviewer
    // and reasoning_effort, so p[0] is the runtime, p[2] the agent and p[3] the field.
    std::vector<std::string> p = strutil::Split(key.substr(13), ".");
    if (p.size() == 2) return configwriter::AgentModelLeafPath(p[0], p[1]);
    if (p.size() == 4 && p[1] == "agents")
      return configwriter::AgentModelAgentLeafPath(p[0], p[2], p[3]);
    if (p.size() == 4 && p[1] == "roles")
      return configwriter::AgentModelRoleLeafPath(p[0], p[2], p[3]);
    const std::string pre = "agent_models.";
    return Fail(
        fmt::format("config prefs: key {} is malformed; expected {}<runtime>.<tier>, "
                    "{}<runtime>.agents.<agent>.<field>, or {}omp.roles.<role>.<field>",
                    strutil::Quote(key), pre, pre, pre));
  }
  if (strutil::HasPrefix(key, "hooks.")) {
    // 6 is the length of "hooks."; what remains must be a single name, so a further dot is refused
    // before HookLeafPath sees it.
    std::string_view rest = key.substr(6);
    if (rest.find('.') != std::string_view::npos)
      return Fail(fmt::format("config prefs: key {} is too deep; expected hooks.<name>",
                              strutil::Quote(key)));
    return configwriter::HookLeafPath(rest);
  }
  return Fail(fmt::format(
      "config prefs: key {} is not settable; only {}*, {}, {}, {}, {}, {}, {}<feature>, "
      "{}<runtime>.<tier>, and {}<runtime>.agents.<agent>.<field> keys are allowed",
      strutil::Quote(key), "hooks.", "journal.auto", "worktree.root", "secret_store.choice",
      "skill_routing.cloud_discovery", "updates.channel", "features.", "agent_models.",
      "agent_models."));
}

// The match is exact: "True", "1" and " true" are all refused.
Result<bool> ParseBoolValue(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return Fail(fmt::format("config prefs: value {} must be true or false", strutil::Quote(v)));
}

// Outer white space is dropped and inner white space is kept. A blank value is refused rather than
// stored, because removing a leaf is the work of unset.
Result<std::string> ParseStringValue(std::string_view v) {
  std::string t(strutil::TrimSpace(v));
  if (t.empty()) return Fail("config prefs: value must not be empty; use unset to remove the leaf");
  return t;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Accepts the rooted forms of more than one system whatever the host is: "/x", "\x" and a drive
// prefix. "C:x" counts as rooted too, since only the letter and the colon are tested.
bool IsRootedWorktreeValue(std::string_view v) {
  if (pathx::IsAbs(v)) return true;
  if (!v.empty() && (v[0] == '/' || v[0] == '\\')) return true;
  return v.size() >= 2 && IsAsciiLetter(v[0]) && v[1] == ':';
}

// Separators are unified and the path is cleaned before the first segment is taken, so a detour
// does not hide the folder: "a\..\.Zolvane\wt" becomes "a/../.Zolvane/wt", then ".Zolvane/wt", and
// its first segment matches once lowercased. A value without a slash is compared whole.
bool IsZolvaneFirstSegment(std::string_view v) {
  std::string cleaned = pathx::Clean(strutil::ReplaceAll(v, "\\", "/"));
  std::string first = cleaned.substr(0, cleaned.find('/'));
  return strutil::ToLower(first) == ".zolvane";
}

// The order matters: reasoning_effort is tested first, so that field gets the effort check under
// roles as well as under agents. Other role fields get the role model check, and what is left is
// checked as a model ID for the runtime in leaf[1].
Error ValidateAgentModelValue(const LeafPath& leaf, std::string_view value) {
  if (leaf.size() == 5 && leaf[4] == "reasoning_effort")
    return configwriter::ValidateAgentReasoningEffort(value);
  if (leaf.size() == 5 && leaf[2] == "roles") return configwriter::ValidateAgentRoleModel(value);
  return configwriter::ValidateAgentModelID(leaf.size() > 1 ? leaf[1] : "", value);
}

ParsedValue BoolNode(bool b) { return {yamlx::Node::Bool(b), b}; }
ParsedValue TextNode(std::string s) { return {yamlx::Node::String(s), s}; }

// A decimal integer with an optional sign.
std::optional<int64_t> ParseDecimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // Skips one sign; a sign with no digits after it is refused on the next line.
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  // The digits are checked by hand because strtoll skips leading white space and stops quietly at
  // trailing text, so "12ms" would otherwise pass as 12.
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return std::nullopt;
  }
  // strtoll does not clear errno on success, so an older ERANGE would make a good number look out
  // of range.
  errno = 0;
  // A string_view need not end in a null character, which strtoll needs, hence the copy.
  const std::string s(v);
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(n);
}

// Expects a leaf from SemanticLeafPath. Every refusal returns the same error, which names neither
// the value nor the field.
Result<ParsedValue> ParseSemanticValue(const LeafPath& leaf, std::string_view value,
                                       std::string_view scope) {
  const Error invalid = Fail("config prefs: invalid semantic decision value or scope");
  const std::string& field = leaf[1];
  const bool consent_key = field == "enabled" || field == "consumers";
  // A project may only withdraw consent: "false" for enabled or for a consumer is accepted, while
  // "true" for them, or any value for another field, is refused.
  if (scope != "user") {
    if (consent_key && value == "false") return BoolNode(false);
    return invalid;
  }
  if (field == "model") {
    if (!configprefs::ValidSemanticModel(value)) return invalid;
    return TextNode(std::string(value));
  }
  if (field == "provider") {
    if (!semanticdecision::KnownProvider(value)) return invalid;
    return TextNode(std::string(value));
  }
  if (field == "base_url") {
    if (!semanticdecision::ValidBaseURL(value)) return invalid;
    return TextNode(std::string(value));
  }
  if (field == "timeout_ms") {
    std::optional<int64_t> n = ParseDecimal(value);
    // Both ends are allowed: 100 and 30000 pass, 99 and 30001 do not. "+500" passes and is stored
    // as 500.
    if (!n || *n < 100 || *n > 30000) return invalid;
    return ParsedValue{yamlx::Node::Int(*n), *n};
  }
  // Only enabled and the consumers get this far, and both are switches.
  if (value == "true") return BoolNode(true);
  if (value == "false") return BoolNode(false);
  return invalid;
}

// The leaf must come from ParsePrefKey for the same key, since the branches choose by key but some
// validators read the leaf. A failure comes back as a plain error, and the caller turns it into a
// refused input.
Result<ParsedValue> ParseValue(std::string_view key, const LeafPath& leaf, std::string_view value,
                               std::string_view scope) {
  const bool project = scope != "user";
  if (strutil::HasPrefix(key, "semantic_decision.")) return ParseSemanticValue(leaf, value, scope);
  if (strutil::HasPrefix(key, "features.")) {
    // The scope is checked before the value, so a project cannot even set a feature to false.
    if (project)
      return Fail(fmt::format(
          "config prefs: {} is user-scoped; project config can arrive from an untrusted clone "
          "and never switches a feature (use --scope user)",
          key));
    auto b = ParseBoolValue(value);
    if (!b.ok()) return b.error();
    return BoolNode(*b);
  }
  if (key == "skill_routing.cloud_discovery") {
    auto b = ParseBoolValue(value);
    if (!b.ok()) return b.error();
    // The value is parsed first, so "maybe" gets the true-or-false error in either scope. A
    // project may still store false here, unlike for a feature.
    if (*b && project)
      return Fail(fmt::format(
          "config prefs: {} can only be granted in user scope; project scope may only set it to "
          "false",
          key));
    return BoolNode(*b);
  }
  if (strutil::HasPrefix(key, "agent_models.")) {
    auto s = ParseStringValue(value);
    if (!s.ok()) return s.error();
    // The trimmed text is what gets checked and stored, so " low " is handled as "low".
    if (Error e = ValidateAgentModelValue(leaf, *s)) return e;
    return TextNode(*s);
  }
  if (key == "updates.channel") {
    auto s = ParseStringValue(value);
    if (!s.ok()) return s.error();
    // Lowercased before both the comparison and the write, so "Beta" is stored as "beta".
    std::string ch = strutil::ToLower(*s);
    if (ch != "stable" && ch != "beta")
      return Fail(
          fmt::format("config prefs: {} must be stable or beta, got {}", key, strutil::Quote(ch)));
    if (project)
      return Fail(fmt::format(
          "config prefs: {} is read only from the user config; set it with --scope user", key));
    return TextNode(ch);
  }
  if (key == "secret_store.choice") {
    auto s = ParseStringValue(value);
    if (!s.ok()) return s.error();
    if (Error e = configwriter::ValidateSecretStoreChoice(*s)) return e;
    return TextNode(*s);
  }
  if (key == "worktree.root") {
    auto s = ParseStringValue(value);
    if (!s.ok()) return s.error();
    // Computed once for two rules: a project must not use a rooted path, and a relative path in
    // either scope must not start in the .zolvane folder.
    const bool rooted = IsRootedWorktreeValue(*s);
    if (project && rooted)
      return Fail(fmt::format(
          "config prefs: worktree.root at project scope must be a relative path, got {}; project "
          "config can arrive from an untrusted clone, so an absolute path there is never "
          "honored. Set it in user scope instead (--scope user)",
          strutil::Quote(*s)));
    if (!rooted && IsZolvaneFirstSegment(*s))
      return Fail(fmt::format(
          "config prefs: worktree.root {} points inside the .zolvane directory; that location is "
          "reserved for Zolvane configuration and is never honored",
          strutil::Quote(*s)));
    return TextNode(*s);
  }
  // Hooks and journal.auto end here as plain switches. A new key added to ParsePrefKey is treated
  // as a boolean too unless it gets its own branch above.
  auto b = ParseBoolValue(value);
  if (!b.ok()) return b.error();
  return BoolNode(*b);
}

// An agent-model leaf of a capability-gated runtime: stale leaves of
// runtimes whose models are not managed here can still be removed.
std::optional<LeafPath> GatedAgentModelUnsetPath(std::string_view key) {
  // An empty result is not an error: the caller then tries ParsePrefKey, which accepts the key or
  // explains the refusal.
  if (!strutil::HasPrefix(key, "agent_models.")) return std::nullopt;
  std::vector<std::string> parts = strutil::Split(key.substr(13), ".");
  // One to four parts may follow the prefix, so a lone runtime name yields a leaf for that
  // runtime's whole section.
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  if (!agentmodel::IsCapabilityGated(parts[0])) return std::nullopt;
  for (const std::string& p : parts) {
    // A blank part, as in "<runtime>..x", would put an empty name into the path.
    if (strutil::TrimSpace(p).empty()) return std::nullopt;
  }
  LeafPath leaf{"agent_models"};
  leaf.insert(leaf.end(), parts.begin(), parts.end());
  return leaf;
}

// Reports both actions. In text form a set shows the new value, while an unset says whether there
// was something to remove; the JSON form carries that as "found".
Error WritePrefsMutation(cmdtree::Command& cmd, bool json_wanted, std::string_view action,
                         std::string_view key, const TypedValue& value, std::string_view scope,
                         const std::string& config_path, const std::string& backup_path,
                         bool found) {
  io::Writer& out = cmd.OutOrStdout();
  if (json_wanted) {
    json::Object d;
    d.Set("action", action);
    d.Set("key", key);
    // The type picks the field name, so each field keeps one JSON type: value for a boolean,
    // value_string for a text and value_int for an integer. An unset passes monostate and gets
    // none of them.
    if (const bool* b = std::get_if<bool>(&value)) d.Set("value", *b);
    if (const std::string* s = std::get_if<std::string>(&value)) d.Set("value_string", *s);
    if (const int64_t* n = std::get_if<int64_t>(&value))
      d.Set("value_int", static_cast<long long>(*n));
    d.Set("scope", scope);
    d.Set("config_path", config_path);
    // Left out, rather than sent empty, when no backup was made.
    if (!backup_path.empty()) d.Set("backup_path", backup_path);
    d.Set("found", found);
    return render::WriteJSONEnvelope(out, "config.prefs." + std::string(action),
                                     json::Value(std::move(d)));
  }
  std::string text;
  if (action == "set") {
    std::string shown;
    if (const int64_t* n = std::get_if<int64_t>(&value)) {
      shown = std::to_string(*n);
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      shown = *s;
    } else if (const bool* b = std::get_if<bool>(&value)) {
      shown = *b ? "true" : "false";
    }
    text = fmt::format("set {} = {} ({} scope) in {}\n", key, shown, scope, config_path);
  } else if (found) {
    text = fmt::format("unset {} ({} scope) in {}\n", key, scope, config_path);
  } else {
    // Returns at once, so no backup line can follow a removal that did not happen.
    return out.Write(fmt::format("{} was not set in {} scope; nothing to remove\n", key, scope));
  }
  if (!backup_path.empty()) text += fmt::format("backed up prior config to {}\n", backup_path);
  return out.Write(text);
}

// Runs before the key is read, so an unknown scope is the first thing reported. ResolveScopePath
// has the same check, but there the error would lack the "validation_failed" code that InputErr
// adds.
Error CheckScope(std::string_view scope) {
  if (scope == "user" || scope == "project") return {};
  return InputErr(UnknownScopeError(scope));
}

// Refusals of the scope, key or value go through InputErr, while failures of the target and the
// write go through ExitErr, so a caller can tell bad input from a failed write by the JSON code.
Error RunPrefsSet(cmdtree::Command& cmd, const std::string& key, const std::string& value,
                  const std::string& scope, bool json_wanted) {
  if (Error e = CheckScope(scope)) return e;
  auto leaf = ParsePrefKey(key);
  if (!leaf.ok()) return InputErr(leaf.error());
  auto parsed = ParseValue(key, *leaf, value, scope);
  if (!parsed.ok()) return InputErr(parsed.error());
  // The true lets this step create the project scaffold, so it must stay after the parsing;
  // otherwise a refused value would leave new files behind.
  auto target = ResolveScopePath(cmd, scope, true);
  if (!target.ok()) return ExitErr(1, target.error());
  auto home = ResolveZVHome();
  if (!home.ok()) return home.error();
  // A node with false writes the leaf; the unset below passes a null node with true to remove it.
  // The schema gate is given only here.
  auto res = configwriter::SetLeaf(*home, target->path, target->backup_label, *leaf, &parsed->node,
                                   false, configwriter::SchemaGate(target->path));
  if (!res.ok()) return ExitErr(1, res.error());
  if (Error e = WritePrefsMutation(cmd, json_wanted, "set", key, parsed->typed, scope, target->path,
                                   res->backup_path, true))
    return ExitErr(1, e);
  return {};
}

Error RunPrefsUnset(cmdtree::Command& cmd, const std::string& key, const std::string& scope,
                    bool json_wanted) {
  if (Error e = CheckScope(scope)) return e;
  // ParseValue applies this scope rule for a set, but an unset has no value and never calls it, so
  // the rule is repeated here.
  if (key == "updates.channel" && scope == "project")
    return InputErr(Fail(fmt::format(
        "config prefs: {} is read only from the user config; unset it with --scope user", key)));
  LeafPath leaf;
  // Tried first, so that a stale leaf can be removed without having to pass the rules for settable
  // keys.
  if (std::optional<LeafPath> gated = GatedAgentModelUnsetPath(key)) {
    leaf = std::move(*gated);
  } else {
    auto parsed = ParsePrefKey(key);
    if (!parsed.ok()) return InputErr(parsed.error());
    leaf = std::move(parsed).value();
  }
  auto target = ResolveScopePath(cmd, scope, false);
  if (!target.ok()) return ExitErr(1, target.error());
  auto home = ResolveZVHome();
  if (!home.ok()) return home.error();
  // A missing file holds no leaf; looking into it would leave a lock file
  // (and a .zolvane folder) behind in a project that had none.
  if (!fsutil::Lstat(target->path).ok()) {
    // This still counts as success, with found as false. Lstat does not follow links, so a link
    // with a missing target does not end up here.
    if (Error e = WritePrefsMutation(cmd, json_wanted, "unset", key, std::monostate{}, scope,
                                     target->path, "", false))
      return ExitErr(1, e);
    return {};
  }
  auto res = configwriter::SetLeaf(*home, target->path, target->backup_label, leaf, nullptr, true);
  if (!res.ok()) return ExitErr(1, res.error());
  // Here found comes from SetLeaf's applied flag, so an absent leaf in an existing file gives the
  // same report as a missing file.
  if (Error e = WritePrefsMutation(cmd, json_wanted, "unset", key, std::monostate{}, scope,
                                   target->path, res->backup_path, res->applied))
    return ExitErr(1, e);
  return {};
}

constexpr std::string_view kScopeHelp =
    "which config to write: user (the Zolvane home) or project (.zolvane/config.yaml here)";

}  // namespace

std::unique_ptr<cmdtree::Command> NewSetCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("set <key> <value>",
                                                "Set a supported preference in config.yaml");
  // Run reads args[0] and args[1] without checking the size and relies on this count.
  cmd->Args = cmdtree::ExactArgs(2);
  flags::RegisterUniversal(*cmd);
  // With "user" as the default, a project file is touched only when asked for by name.
  cmd->Flags().String("scope", "", "user", std::string(kScopeHelp));
  help::HelpSpec spec;
  spec.Details =
      "Write a hook, journal, worktree, secret_store, updates.channel, agent model, "
      "skill_routing, features, or semantic_decision preference. features.<name> mirrors a "
      "preview feature env var (see `zv features list`); the env var still wins when set. "
      "Semantic provider and skill cloud discovery consent are user-scoped; project scope can "
      "only disable them. Provider credentials never belong in config.";
  spec.Examples = {
      "zv config prefs set hooks.simplify-gate false",
      "zv config prefs set semantic_decision.provider cloudflare --scope user",
      "zv config prefs set updates.channel stable",
      "zv config prefs set agent_models.codex.agents.code-reviewer.reasoning_effort low --scope "
      "project"};
  spec.Effects = "Backs up then rewrites the selected scope's config.yaml file.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    auto scope = c.Flags().GetString("scope");
    if (!scope.ok()) return scope.error();
    return RunPrefsSet(c, args[0], args[1], *scope, UniversalFlagsOf(c).JSON);
  };
  return cmd;
}

std::unique_ptr<cmdtree::Command> NewUnsetCmd() {
  auto cmd = std::make_unique<cmdtree::Command>(
      "unset <key>", "Remove a supported preference so it returns to default");
  // As for set, this count is what lets Run read args[0] unchecked.
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("scope", "", "user", std::string(kScopeHelp));
  help::HelpSpec spec;
  spec.Details =
      "Delete a supported preference from config.yaml. Removing user semantic_decision.enabled "
      "disables the provider; removing a project restriction restores user policy.";
  spec.Examples = {"zv config prefs unset hooks.simplify-gate",
                   "zv config prefs unset worktree.root --scope project",
                   "zv config prefs unset updates.channel",
                   "zv config prefs unset agent_models.cursor.sonnet"};
  spec.Effects =
      "Backs up then rewrites the selected scope's config.yaml when the key was present.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    auto scope = c.Flags().GetString("scope");
    if (!scope.ok()) return scope.error();
    return RunPrefsUnset(c, args[0], *scope, UniversalFlagsOf(c).JSON);
  };
  return cmd;
}

}  // namespace zv::configcmd::detail
