/*
 * Backs the agent model bridge with two helpers. One hands out a checker that takes candidate YAML
 * through parsing, a JSON tree and the snake case form before the schema sees it, stopping at the
 * first failure. The other reduces two paths to one normal form and compares the strings.
 */
#include "gui/api/agentmodellock.h"

#include "base/pathx/pathx.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/resolve.h"
#include "platform/yamlx/tojson.h"
#include "state/configschema/configschema.h"

namespace zv::api {
namespace {

// Each step falls back to the result before it, so a folder that does not exist yet still yields a
// comparable string instead of an error.
std::string NormalDir(const std::string& p) {
  std::string abs = p;
  if (Result<std::string> a = pathx::Abs(p); a.ok()) abs = *a;
  std::string resolved = abs;
  if (Result<std::string> r = fsutil::Realpath(abs); r.ok()) resolved = *r;
  return pathx::Clean(resolved);
}

Error CheckCandidate(std::string_view candidate) {
  Result<yamlx::Node> node = yamlx::ParseNode(candidate);
  if (!node.ok()) return Errorf("agent models: parse candidate config: {}", node.error());
  Result<json::Value> tree = yamlx::ToJSON(*node);
  if (!tree.ok()) return Errorf("agent models: parse candidate config: {}", tree.error());
  // A document that parses to null counts as an empty mapping, so the schema decides on it and not
  // the mapping test below.
  if (tree->is_null()) {
    tree = json::Value::MakeObject();
  } else if (!tree->is_object()) {
    return Errorf("agent models: parse candidate config: {}",
                  Error::New("the document must be a mapping with text keys"));
  }
  Result<const jsonschema::Schema*> schema = configschema::Resolved();
  if (!schema.ok()) return schema.error();
  // The schema names keys in the configuration's snake case; a file
  // written with the legacy camel case is checked under those names.
  json::Value doc = configprefs::ToConfigTree(*tree);
  if (Error violation = (*schema)->Check(doc); !violation.ok()) {
    return Errorf("{}: agent models: result fails the config schema: {}",
                  agentmodelsvc::ErrInvalidRequest(), violation);
  }
  return {};
}

}  // namespace

configwriter::Validation AgentModelsSchemaGate(const std::string& /*path*/) {
  return [](std::string_view candidate) { return CheckCandidate(candidate); };
}

bool SameDirectory(const std::string& a, const std::string& b) {
  return NormalDir(a) == NormalDir(b);
}

}  // namespace zv::api
