// The typed record and its YAML form.

#include <fmt/format.h>

#include <map>

#include "state/config/config.h"

namespace zv::config {

// The top-level keys that ToNode can write and FromNode reads, in the order ToNode writes them. A
// section added to one of the three belongs in the other two as well. The list is built on the
// first call and lives until the program ends, so callers may keep the reference.
const std::vector<std::string>& OwnedKeys() {
  static const std::vector<std::string> k = {"keys",    "provider", "kit",          "telemetry",
                                             "api",     "adapters", "codex",        "updates",
                                             "backups", "secrets",  "usage_limits", "auto_update"};
  return k;
}

namespace {

using yamlx::Node;

// Leaves the key out when the value is empty, so the written file does not tell an empty string
// from an unset one.
void PutString(Node& m, std::string_view key, const std::string& v) {
  if (!v.empty()) m.Append(Node::String(std::string(key)), Node::String(v));
}

// Keeps three states apart: an unset value writes nothing, while an explicit false is written as
// false.
void PutBool(Node& m, std::string_view key, std::optional<bool> v) {
  if (v) m.Append(Node::String(std::string(key)), Node::Bool(*v));
}

// Appends a section that has entries.
void PutSection(Node& root, std::string_view key, Node section) {
  if (!section.empty()) root.Append(Node::String(std::string(key)), std::move(section));
}

// Can return an empty mapping. The caller hands it to PutSection, which then drops the "advanced"
// key.
Node UsageAdvanced(const UsageLimitsAdvancedConfig& a) {
  Node m = Node::Mapping();
  PutBool(m, "enabled", a.Enabled);
  if (!a.Providers.empty()) {
    Node p = Node::Mapping();
    // The map iterates in key order, so the same settings give the same text whatever order they
    // were added in: b then a is written as a, b.
    for (const auto& [k, v] : a.Providers) p.Append(Node::String(k), Node::Bool(v));
    m.Append(Node::String("providers"), std::move(p));
  }
  if (!a.AutoDisabled.empty()) {
    Node p = Node::Mapping();
    // Values go in directly and not through PutString, so an entry with an empty text keeps its
    // key in the file.
    for (const auto& [k, v] : a.AutoDisabled) p.Append(Node::String(k), Node::String(v));
    m.Append(Node::String("auto_disabled"), std::move(p));
  }
  PutBool(m, "auto_detect_plan", a.AutoDetectPlan);
  return m;
}

// Reading ------------------------------------------------------------------

class Decoder {
 public:
  // Indexes the anchors of the whole tree up front, so that each later lookup can resolve aliases.
  // The decoder keeps pointers into the tree and owns none of it: root has to outlive the decoder
  // and stay unchanged while it is in use.
  explicit Decoder(const Node& root) { Collect(root); }

  // The node an alias stands for (the node itself otherwise).
  const Node* Deref(const Node& n) const {
    // An alias carries the anchor's name as its text. One lookup is enough, because YAML does not
    // let an alias node have an anchor of its own. Null means that no node has that anchor.
    if (!n.IsAlias()) return &n;
    auto it = anchors_.find(n.text());
    return it == anchors_.end() ? nullptr : it->second;
  }

  static std::string Kind(const Node& n) {
    if (n.IsMapping()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    return n.tag();
  }
  static Error Wrong(const Node& n, std::string_view where, std::string_view want) {
    return Errorf("yaml: line {}: cannot unmarshal {} into {} ({})", n.line(), Kind(n), where,
                  want);
  }

  // A mapping or null (an empty section).
  Result<const Node*> Section(const Node* n, std::string_view where) const {
    // A missing key and a null value both succeed with a null pointer. The field readers accept
    // that pointer as their mapping and find nothing in it, so callers need no check of their own
    // before using them.
    if (!n) return static_cast<const Node*>(nullptr);
    const Node* d = Deref(*n);
    if (!d) return Errorf("yaml: line {}: unknown anchor in {}", n->line(), where);
    if (d->IsNull()) return static_cast<const Node*>(nullptr);
    if (!d->IsMapping()) return Wrong(*d, where, "a mapping");
    return d;
  }

  // An absent or null value leaves *out as it was, so the default in Config stands. Any scalar is
  // accepted by its text, so an unquoted number is a valid string here.
  Error String(const Node* m, std::string_view key, std::string_view where,
               std::string* out) const {
    const Node* v = Value(m, key);
    if (!v || v->IsNull()) return {};
    if (!v->IsScalar()) return Wrong(*v, Join(where, key), "a string");
    *out = v->text();
    return {};
  }

  Error Bool(const Node* m, std::string_view key, std::string_view where,
             std::optional<bool>* out) const {
    const Node* v = Value(m, key);
    if (!v || v->IsNull()) return {};
    // Unlike String, this does not fall back to the text of other scalars: a value that is not a
    // YAML boolean is an error.
    if (!v->IsBool()) return Wrong(*v, Join(where, key), "a boolean");
    *out = *v->AsBool();
    return {};
  }

  Error PlainBool(const Node* m, std::string_view key, std::string_view where, bool* out) const {
    // Goes through an optional so that an absent key leaves the plain bool at its default instead
    // of forcing it to false.
    std::optional<bool> b;
    ZV_TRY_STATUS(Bool(m, key, where, &b));
    if (b) *out = *b;
    return {};
  }

  Error Int(const Node* m, std::string_view key, std::string_view where,
            std::optional<int64_t>* out) const {
    const Node* v = Value(m, key);
    if (!v || v->IsNull()) return {};
    std::optional<int64_t> i = v->AsInt();
    // A float without a fraction still counts as an integer. 5.0 casts to 5, compares equal and is
    // taken; 5.5 casts to 5, differs and is refused below.
    if (!i && v->IsFloat()) {
      auto f = v->AsFloat();
      if (f && *f == static_cast<double>(static_cast<int64_t>(*f))) i = static_cast<int64_t>(*f);
    }
    if (!i) return Wrong(*v, Join(where, key), "an integer");
    *out = *i;
    return {};
  }

  // Appends to *out. On a bad item the earlier ones are already in it, which does no harm in
  // FromNode, since the half-filled Config is dropped with the error.
  Error Strings(const Node* m, std::string_view key, std::string_view where,
                std::vector<std::string>* out) const {
    const Node* v = Value(m, key);
    if (!v || v->IsNull()) return {};
    if (!v->IsSequence()) return Wrong(*v, Join(where, key), "a list of strings");
    for (const Node& item : v->items()) {
      const Node* d = Deref(item);
      // A null item is refused although a null list is accepted above. The error is given the item
      // and not its target, so the line points into the list itself.
      if (!d || !d->IsScalar() || d->IsNull()) return Wrong(item, Join(where, key), "a string");
      out->push_back(d->text());
    }
    return {};
  }

  // Reads a mapping whose keys the user chooses. The callback gets each value with aliases
  // resolved, the full dotted path for its messages, and a slot to fill; its first error ends the
  // loop.
  template <typename T, typename F>
  Error Map(const Node* m, std::string_view key, std::string_view where,
            std::map<std::string, T>* out, F&& read) const {
    const Node* v = Value(m, key);
    if (!v || v->IsNull()) return {};
    if (!v->IsMapping()) return Wrong(*v, Join(where, key), "a mapping");
    for (const yamlx::Pair& p : v->pairs()) {
      const Node* val = Deref(p.value);
      if (!val) return Errorf("yaml: line {}: unknown anchor", p.value.line());
      // The slot starts value-initialised, so a callback that succeeds without writing stores
      // false or an empty string under the key.
      T t{};
      ZV_TRY_STATUS(read(*val, Join(Join(where, key), p.key.text()), &t));
      (*out)[p.key.text()] = std::move(t);
    }
    return {};
  }

  // Resolves the alias here, so the readers check the kind of the target and not of the alias.
  const Node* Value(const Node* m, std::string_view key) const {
    if (!m) return nullptr;
    const Node* v = m->Get(key);
    if (!v) return nullptr;
    return Deref(*v);
  }

  // Joins dotted paths for messages: "usage_limits" and "ack_last_at" give
  // "usage_limits.ack_last_at", and an empty first part adds no dot.
  static std::string Join(std::string_view a, std::string_view b) {
    return a.empty() ? std::string(b) : std::string(a) + "." + std::string(b);
  }

 private:
  // Visits keys as well as values, since either can carry an anchor. Aliases are not followed, so
  // the depth of the recursion is the nesting depth of the tree.
  void Collect(const Node& n) {
    if (!n.anchor().empty()) anchors_[n.anchor()] = &n;
    for (const yamlx::Pair& p : n.pairs()) {
      Collect(p.key);
      Collect(p.value);
    }
    for (const Node& item : n.items()) Collect(item);
  }

  // Anchor name to node. The pointers are borrowed from the tree given to the constructor.
  std::map<std::string, const Node*> anchors_;
};

}  // namespace

// Writes the sections in a fixed order and leaves out those with nothing set. Two are exceptions
// and always appear: with every field empty or off, the result is an empty kit mapping and
// telemetry with enabled: false.
yamlx::Node ToNode(const Config& c) {
  Node root = Node::Mapping();

  Node keys = Node::Mapping();
  PutString(keys, "anthropic", c.Keys.Anthropic);
  PutString(keys, "openai", c.Keys.OpenAI);
  PutSection(root, "keys", std::move(keys));

  Node provider = Node::Mapping();
  PutString(provider, "default", c.Provider.Default);
  PutString(provider, "model", c.Provider.Model);
  PutString(provider, "image", c.Provider.Image);
  PutSection(root, "provider", std::move(provider));

  Node kit = Node::Mapping();
  PutString(kit, "default", c.Kit.Default);
  PutString(kit, "channel", c.Kit.Channel);
  // Block style has no way to write an empty mapping, so an empty kit is replaced by a flow
  // mapping, which prints as {}.
  if (kit.empty()) kit = Node::Mapping(/*flow=*/true);
  root.Append(Node::String("kit"), std::move(kit));

  Node telemetry = Node::Mapping();
  // Written also when false, so the file always states the telemetry choice.
  telemetry.Append(Node::String("enabled"), Node::Bool(c.Telemetry.Enabled));
  root.Append(Node::String("telemetry"), std::move(telemetry));

  Node api = Node::Mapping();
  PutString(api, "token", c.API.Token);
  PutSection(root, "api", std::move(api));

  Node adapters = Node::Mapping();
  PutString(adapters, "enabled", c.Adapters.Enabled);
  PutSection(root, "adapters", std::move(adapters));

  Node codex = Node::Mapping();
  PutString(codex, "api_key_env_var", c.Codex.APIKeyEnvVar);
  PutString(codex, "default_model", c.Codex.DefaultModel);
  PutString(codex, "provider", c.Codex.Provider);
  PutSection(root, "codex", std::move(codex));

  const UpdatesConfig& u = c.Updates;
  // One set field brings in the whole section, and enabled is then written even when false: only a
  // channel of "beta" gives enabled: false and channel: beta. KitRecovery counts as set when it
  // holds a value, false included.
  if (u.Enabled || !u.Channel.empty() || !u.RegistryURL.empty() || !u.CLIPath.empty() ||
      u.KitRecovery) {
    Node updates = Node::Mapping();
    updates.Append(Node::String("enabled"), Node::Bool(u.Enabled));
    PutString(updates, "channel", u.Channel);
    PutString(updates, "registry_url", u.RegistryURL);
    PutString(updates, "cli_path", u.CLIPath);
    PutBool(updates, "kit_recovery", u.KitRecovery);
    root.Append(Node::String("updates"), std::move(updates));
  }

  Node backups = Node::Mapping();
  // Here enabled is written only when true, unlike in updates, so a scope alone yields a section
  // with just the scope.
  if (c.Backups.Enabled) backups.Append(Node::String("enabled"), Node::Bool(true));
  PutString(backups, "scope", c.Backups.Scope);
  // Tests whether a value is held, not whether it is nonzero, so an explicit 0 is written.
  if (c.Backups.KeepLast) backups.Append(Node::String("keep_last"), Node::Int(*c.Backups.KeepLast));
  PutSection(root, "backups", std::move(backups));

  Node secrets = Node::Mapping();
  PutString(secrets, "backend", c.Secrets.Backend);
  PutString(secrets, "vault_path", c.Secrets.VaultPath);
  PutBool(secrets, "hints", c.Secrets.Hints);
  PutSection(root, "secrets", std::move(secrets));

  Node usage = Node::Mapping();
  PutSection(usage, "advanced", UsageAdvanced(c.UsageLimits.Advanced));
  // Zero stands for "not set" and is left out; FromNode turns the missing key back into 0.
  if (c.UsageLimits.RefreshIntervalSeconds != 0)
    usage.Append(Node::String("refresh_interval_seconds"),
                 Node::Int(c.UsageLimits.RefreshIntervalSeconds));
  PutString(usage, "ack_last_at", c.UsageLimits.AckLastAt);
  PutString(usage, "opted_out_at", c.UsageLimits.OptedOutAt);
  PutSection(root, "usage_limits", std::move(usage));

  Node auto_update = Node::Mapping();
  PutString(auto_update, "schedule", c.AutoUpdate.Schedule);
  if (!c.AutoUpdate.Projects.empty()) {
    Node projects = Node::Sequence();
    for (const std::string& p : c.AutoUpdate.Projects) projects.Push(Node::String(p));
    auto_update.Append(Node::String("projects"), std::move(projects));
  }
  PutSection(root, "auto_update", std::move(auto_update));
  return root;
}

// Starts from a default Config and overwrites only what the document sets. The first error ends
// the read and no partial Config is returned. Top-level keys that are not looked up here are
// ignored without an error.
Result<Config> FromNode(const yamlx::Node& root) {
  Config c;
  // An empty document has a null root and counts as a configuration with nothing set.
  if (root.IsNull()) return c;
  if (!root.IsMapping()) return Decoder::Wrong(root, "the configuration", "a mapping");
  Decoder d(root);
  // The key serves both for the lookup and as the name in error messages. Get may return null for
  // a missing section, which Section accepts.
  auto section = [&](std::string_view key) { return d.Section(root.Get(key), key); };

  ZV_ASSIGN_OR_RETURN(const Node* keys, section("keys"));
  ZV_TRY_STATUS(d.String(keys, "anthropic", "keys", &c.Keys.Anthropic));
  ZV_TRY_STATUS(d.String(keys, "openai", "keys", &c.Keys.OpenAI));

  ZV_ASSIGN_OR_RETURN(const Node* provider, section("provider"));
  ZV_TRY_STATUS(d.String(provider, "default", "provider", &c.Provider.Default));
  ZV_TRY_STATUS(d.String(provider, "model", "provider", &c.Provider.Model));
  ZV_TRY_STATUS(d.String(provider, "image", "provider", &c.Provider.Image));

  ZV_ASSIGN_OR_RETURN(const Node* kit, section("kit"));
  ZV_TRY_STATUS(d.String(kit, "default", "kit", &c.Kit.Default));
  ZV_TRY_STATUS(d.String(kit, "channel", "kit", &c.Kit.Channel));

  ZV_ASSIGN_OR_RETURN(const Node* telemetry, section("telemetry"));
  ZV_TRY_STATUS(d.PlainBool(telemetry, "enabled", "telemetry", &c.Telemetry.Enabled));

  ZV_ASSIGN_OR_RETURN(const Node* api, section("api"));
  ZV_TRY_STATUS(d.String(api, "token", "api", &c.API.Token));

  ZV_ASSIGN_OR_RETURN(const Node* adapters, section("adapters"));
  ZV_TRY_STATUS(d.String(adapters, "enabled", "adapters", &c.Adapters.Enabled));

  ZV_ASSIGN_OR_RETURN(const Node* codex, section("codex"));
  ZV_TRY_STATUS(d.String(codex, "api_key_env_var", "codex", &c.Codex.APIKeyEnvVar));
  ZV_TRY_STATUS(d.String(codex, "default_model", "codex", &c.Codex.DefaultModel));
  ZV_TRY_STATUS(d.String(codex, "provider", "codex", &c.Codex.Provider));

  ZV_ASSIGN_OR_RETURN(const Node* updates, section("updates"));
  ZV_TRY_STATUS(d.PlainBool(updates, "enabled", "updates", &c.Updates.Enabled));
  ZV_TRY_STATUS(d.String(updates, "channel", "updates", &c.Updates.Channel));
  ZV_TRY_STATUS(d.String(updates, "registry_url", "updates", &c.Updates.RegistryURL));
  ZV_TRY_STATUS(d.String(updates, "cli_path", "updates", &c.Updates.CLIPath));
  ZV_TRY_STATUS(d.Bool(updates, "kit_recovery", "updates", &c.Updates.KitRecovery));

  ZV_ASSIGN_OR_RETURN(const Node* backups, section("backups"));
  ZV_TRY_STATUS(d.PlainBool(backups, "enabled", "backups", &c.Backups.Enabled));
  ZV_TRY_STATUS(d.String(backups, "scope", "backups", &c.Backups.Scope));
  ZV_TRY_STATUS(d.Int(backups, "keep_last", "backups", &c.Backups.KeepLast));

  ZV_ASSIGN_OR_RETURN(const Node* secrets, section("secrets"));
  ZV_TRY_STATUS(d.String(secrets, "backend", "secrets", &c.Secrets.Backend));
  ZV_TRY_STATUS(d.String(secrets, "vault_path", "secrets", &c.Secrets.VaultPath));
  ZV_TRY_STATUS(d.Bool(secrets, "hints", "secrets", &c.Secrets.Hints));

  ZV_ASSIGN_OR_RETURN(const Node* usage, section("usage_limits"));
  // The check is needed because Get is called on the section directly below; the other sections
  // are reached only through the decoder, which accepts null.
  if (usage) {
    ZV_ASSIGN_OR_RETURN(const Node* adv,
                        d.Section(usage->Get("advanced"), "usage_limits.advanced"));
    UsageLimitsAdvancedConfig& a = c.UsageLimits.Advanced;
    const std::string where = "usage_limits.advanced";
    ZV_TRY_STATUS(d.Bool(adv, "enabled", where, &a.Enabled));
    ZV_TRY_STATUS(d.Map(adv, "providers", where, &a.Providers,
                        [&](const Node& v, const std::string& at, bool* out) -> Error {
                          if (!v.IsBool()) return Decoder::Wrong(v, at, "a boolean");
                          *out = *v.AsBool();
                          return {};
                        }));
    ZV_TRY_STATUS(d.Map(adv, "auto_disabled", where, &a.AutoDisabled,
                        [&](const Node& v, const std::string& at, std::string* out) -> Error {
                          // A null value keeps its key with an empty text instead of failing, and
                          // ToNode writes that entry back.
                          if (v.IsNull()) return {};
                          if (!v.IsScalar()) return Decoder::Wrong(v, at, "a string");
                          *out = v.text();
                          return {};
                        }));
    ZV_TRY_STATUS(d.Bool(adv, "auto_detect_plan", where, &a.AutoDetectPlan));
    std::optional<int64_t> refresh;
    ZV_TRY_STATUS(d.Int(usage, "refresh_interval_seconds", "usage_limits", &refresh));
    // A missing interval becomes 0, the value ToNode leaves out.
    c.UsageLimits.RefreshIntervalSeconds = refresh.value_or(0);
    ZV_TRY_STATUS(d.String(usage, "ack_last_at", "usage_limits", &c.UsageLimits.AckLastAt));
    ZV_TRY_STATUS(d.String(usage, "opted_out_at", "usage_limits", &c.UsageLimits.OptedOutAt));
  }

  ZV_ASSIGN_OR_RETURN(const Node* au, section("auto_update"));
  ZV_TRY_STATUS(d.String(au, "schedule", "auto_update", &c.AutoUpdate.Schedule));
  ZV_TRY_STATUS(d.Strings(au, "projects", "auto_update", &c.AutoUpdate.Projects));
  return c;
}

}  // namespace zv::config
