/*
 * Resolves whether the user has agreed to model-based decisions, cloud skill discovery and skill
 * self-improvement. The user's file is the only source of a grant; a project file is consulted
 * after a grant and can only take away. Both are read strictly: an unknown key, a wrong type or an
 * old spelling refuses consent with an error instead of being skipped. Semantic decisions have
 * their own key handling and per-consumer switches, while the other two share one routine for a
 * single boolean.
 */
#include "install/configprefs/consent.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/pathx/pathx.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"
#include "platform/projectroot/projectroot.h"
#include "install/semanticdecision/semanticdecision.h"
#include "platform/yamlx/yamlx.h"

namespace zv::configprefs {
namespace {

using semanticdecision::KnownProvider;
using semanticdecision::ProviderAcceptsModel;
using semanticdecision::ValidBaseURL;

// Used where no consumers mapping is given; each name must also be in SemanticConsumers, since
// Allows tests that before it looks at the defaults.
const std::vector<std::string>& DefaultConsumers() {
  static const std::vector<std::string> k = {"domain-routing", "fix-complexity",
                                             "orchestration-risk"};
  return k;
}

bool IsDefaultConsumer(std::string_view name) {
  const auto& d = DefaultConsumers();
  return std::find(d.begin(), d.end(), name) != d.end();
}

// One section of a configuration file, read strictly. ok=false is a failure
// (unreadable, undecodable, legacy spelling, not a mapping); section empty
// with ok=true means "no section".
struct SectionRead {
  bool ok = true;
  std::optional<yamlx::Node> section;
};

SectionRead ConsentSection(const std::string& folder, std::string_view name,
                           std::string_view legacy, std::string_view rel) {
  SectionRead out;
  if (folder.empty()) return out;
  auto doc = config::ReadConfigDocument(pathx::Join({folder, rel}));
  if (!doc.ok()) {  // unreadable, oversized, not YAML, or several documents
    out.ok = false;
    return out;
  }
  const auto& root = doc->root;
  if (!root) return out;
  if (!root->IsMapping()) {
    out.ok = false;
    return out;
  }
  // Tested before the current name, so a file holding both spellings fails too. Ignoring the old
  // key could silently drop a restriction.
  if (root->Get(legacy) != nullptr) {
    out.ok = false;
    return out;
  }
  const yamlx::Node* s = root->Get(name);
  if (s == nullptr) return out;
  if (!s->IsMapping()) {
    out.ok = false;
    return out;
  }
  out.section = *s;
  return out;
}

// The folder whose .zolvane/config.yaml may restrict: the nearest one at or
// above the project directory that has that file, found as a project's
// configuration is: above the project directory only in real folders no
// other account owns, and never at or above the user's home or in the
// product home. A restriction arrives with cloned repositories, so a file
// someone else placed higher up must not switch the user's consent off.
std::string RestrictionRoot(const std::string& product_home, const std::string& project_dir) {
  if (project_dir.empty()) return "";
  static const std::vector<projectroot::Marker> kConfig = {{".zolvane/config.yaml", true}};
  projectroot::MarkedRoot found = projectroot::NearestMarkedRoot(
      product_home, env::UserHome(), pathx::Clean(project_dir), kConfig);
  if (!found.Root.empty()) return found.Root;
  // When the project directory is the parent of the product home, .zolvane/config.yaml is the
  // user's own file. Read as a project file, its enabled: true would be refused as an invalid
  // project policy.
  if (!product_home.empty() &&
      fsutil::SamePath(pathx::Join({project_dir, ".zolvane"}), product_home))
    return "";
  return project_dir;
}

// None means not a boolean, which callers must keep apart from false.
std::optional<bool> BoolOf(const yamlx::Node& n) {
  if (!n.IsBool()) return std::nullopt;
  return n.AsBool();
}

// Applies the user's semantic_decision keys; false on any invalid key.
bool ApplyUserSemantic(const yamlx::Node& section, SemanticDecision& d) {
  // d is changed key by key, so after a false return it may be half filled; the caller must switch
  // it off.
  for (const auto& pair : section.pairs()) {
    const std::string& key = pair.key.text();
    const yamlx::Node& v = pair.value;
    if (key == "enabled") {
      auto b = BoolOf(v);
      if (!b) return false;
      d.Enabled = *b;
    } else if (key == "provider") {
      if (!v.IsString() || !KnownProvider(v.text())) return false;
      d.Provider = v.text();
    } else if (key == "model") {
      if (!v.IsString() || !ValidSemanticModel(v.text())) return false;
      d.Model = v.text();
    } else if (key == "base_url") {
      if (!v.IsString() || !ValidBaseURL(v.text())) return false;
      d.BaseURL = v.text();
    } else if (key == "timeout_ms") {
      auto i = v.IsInt() ? v.AsInt() : std::nullopt;
      // Both ends are allowed: 100 and 30000 pass, 99 and 30001 fail.
      if (!i || *i < 100 || *i > 30000) return false;
      d.TimeoutMS = *i;
    } else if (key == "consumers") {
      if (!v.IsMapping()) return false;
      std::map<std::string, bool> c;
      for (const auto& cp : v.pairs()) {
        auto b = BoolOf(cp.value);
        if (!KnownSemanticConsumer(cp.key.text()) || !b) return false;
        c[cp.key.text()] = *b;
      }
      // Set even for an empty mapping, which then allows no consumer; leaving the key out gives
      // the defaults.
      d.Consumers = std::move(c);
    } else {
      return false;
    }
  }
  // Checks across keys wait until the loop is done, because provider, model and base_url may come
  // in any order. A disabled section may leave them out.
  if (d.Enabled && !KnownProvider(d.Provider)) return false;
  // A model the provider cannot serve would fail every call later.
  if (!d.Provider.empty() && !d.Model.empty() && !ProviderAcceptsModel(d.Provider, d.Model))
    return false;
  if (d.Enabled && d.Provider == "openai-compatible" && d.BaseURL.empty()) return false;
  return true;
}

bool ApplyProjectSemantic(const yamlx::Node& section, SemanticDecision& d) {
  // Here d already holds the user's grant, and each accepted key can only narrow it.
  for (const auto& pair : section.pairs()) {
    const std::string& key = pair.key.text();
    const yamlx::Node& v = pair.value;
    if (key == "enabled") {
      auto b = BoolOf(v);
      if (!b || *b) return false;  // a project cannot grant
      d.Enabled = false;
      d.ProjectRestricted = true;
      d.Reason = std::string(kProjectDisabled);
    } else if (key == "consumers") {
      if (!v.IsMapping()) return false;
      std::vector<std::string> off;
      for (const auto& cp : v.pairs()) {
        auto b = BoolOf(cp.value);
        if (!KnownSemanticConsumer(cp.key.text()) || !b || *b) return false;
        off.push_back(cp.key.text());
      }
      // Without a user mapping the defaults are implied, so they are written out before single
      // names are switched off. Turning off fix-complexity then leaves domain-routing and
      // orchestration-risk on; a map with just the one false entry would switch those off as well.
      if (!d.Consumers) {
        std::map<std::string, bool> c;
        if (!off.empty()) {
          for (const auto& name : DefaultConsumers()) c[name] = true;
        }
        d.Consumers = std::move(c);
      }
      // An empty project mapping turns off every consumer.
      if (off.empty()) {
        d.Consumers->clear();
      } else if (!d.Consumers->empty()) {
        // Not reached for an empty user mapping, which allows nothing already and is left as it
        // is.
        for (const auto& name : off) (*d.Consumers)[name] = false;
      }
      d.ProjectRestricted = true;
    } else {
      return false;  // a project cannot configure the provider
    }
  }
  return true;
}

Consent ResolveSwitch(const std::string& product_home, const std::string& project_dir,
                      std::string_view section, std::string_view legacy, std::string_view key,
                      std::string_view prefix) {
  auto fail = [&](std::string_view reason, bool restricted) {
    Consent c;
    c.Reason = std::string(reason);
    c.ProjectRestricted = restricted;
    c.err = Error::New(std::string(prefix) + std::string(reason));
    return c;
  };
  SectionRead user = ConsentSection(product_home, section, legacy, "config.yaml");
  if (!user.ok) return fail(kInvalidUserPolicy, false);
  bool granted = false;
  if (user.section) {
    // The section may hold this one key only. Without it granted stays false and the result is
    // user-disabled, not an error.
    for (const auto& pair : user.section->pairs()) {
      auto b = BoolOf(pair.value);
      if (pair.key.text() != key || !b) return fail(kInvalidUserPolicy, false);
      granted = *b;
    }
  }
  // Returning here means a broken project file raises no error while the user has not agreed.
  if (!granted) return Consent{false, std::string(kUserDisabled), false, {}};
  SectionRead proj = ConsentSection(RestrictionRoot(product_home, project_dir), section, legacy,
                                    ".zolvane/config.yaml");
  if (!proj.ok) return fail(kInvalidProjectPolicy, true);
  bool disabled = false;
  if (proj.section) {
    for (const auto& pair : proj.section->pairs()) {
      auto b = BoolOf(pair.value);
      // The only accepted project entry is the key set to false; true is an error even though the
      // user has granted.
      if (pair.key.text() != key || !b || *b) return fail(kInvalidProjectPolicy, true);
      disabled = true;
    }
  }
  if (disabled) return Consent{false, std::string(kProjectDisabled), true, {}};
  return Consent{true, std::string(kUserGranted), false, {}};
}

}  // namespace

// AllowedConsumers keeps this order. A name added here becomes accepted in both files but stays
// off by default unless DefaultConsumers has it too.
const std::vector<std::string>& SemanticConsumers() {
  static const std::vector<std::string> k = {
      "domain-routing",     "e2e-classification", "fix-complexity",
      "orchestration-risk", "review-triage",      "skill-routing-eval",
      "test-impact",        "ui-regression",      "workflow-controller"};
  return k;
}

bool KnownSemanticConsumer(std::string_view name) {
  const auto& k = SemanticConsumers();
  return std::find(k.begin(), k.end(), name) != k.end();
}

bool ValidSemanticModel(std::string_view model) {
  // One to 128 characters, the first a letter or digit: "clef-flash" passes, "@cf/clef" fails at
  // its first character.
  static const RE2 kModel("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$");
  return RE2::FullMatch(model, kModel);
}

bool SemanticDecision::Allows(std::string_view consumer) const {
  if (!Enabled || !KnownSemanticConsumer(consumer)) return false;
  // A mapping replaces the defaults instead of adding to them: with only test-impact: true,
  // domain-routing is off.
  if (Consumers) {
    auto it = Consumers->find(std::string(consumer));
    return it != Consumers->end() && it->second;
  }
  return IsDefaultConsumer(consumer);
}

std::vector<std::string> SemanticDecision::AllowedConsumers() const {
  std::vector<std::string> out;
  for (const auto& c : SemanticConsumers()) {
    if (Allows(c)) out.push_back(c);
  }
  return out;
}

SemanticResult ResolveSemanticDecision(const std::string& product_home,
                                       const std::string& project_dir) {
  SemanticResult r;
  SemanticDecision& d = r.decision;
  SectionRead user = ConsentSection(product_home, "semantic_decision", "semanticDecision",
                                    "config.yaml");
  if (!user.ok || (user.section && !ApplyUserSemantic(*user.section, d))) {
    d.Enabled = false;
    d.Reason = std::string(kInvalidUserPolicy);
    r.err = Error::New("semantic decision: invalid_user_policy");
    return r;
  }
  // Reason keeps its initial value here, and the project file is not read.
  if (!d.Enabled) return r;
  // Set before the project step, which overwrites it when the project disables the feature; a
  // project that only switches off consumers leaves it.
  d.Reason = std::string(kUserGranted);
  SectionRead proj = ConsentSection(RestrictionRoot(product_home, project_dir),
                                    "semantic_decision", "semanticDecision",
                                    ".zolvane/config.yaml");
  // A failure may leave Consumers partly changed; that has no effect on Allows, which tests
  // Enabled first.
  if (!proj.ok || (proj.section && !ApplyProjectSemantic(*proj.section, d))) {
    d.Enabled = false;
    d.ProjectRestricted = true;
    d.Reason = std::string(kInvalidProjectPolicy);
    r.err = Error::New("semantic decision: invalid_project_policy");
  }
  return r;
}

// The section admits cloud_discovery and no other key, in either file.
Consent ResolveSkillCloudDiscovery(const std::string& product_home,
                                   const std::string& project_dir) {
  return ResolveSwitch(product_home, project_dir, "skill_routing", "skillRouting",
                       "cloud_discovery", "skill routing: ");
}

Consent ResolveSkillSelfImprove(const std::string& product_home, const std::string& project_dir) {
  return ResolveSwitch(product_home, project_dir, "skill_self_improve", "skillSelfImprove",
                       "enabled", "skill self-improve: ");
}

}  // namespace zv::configprefs
