/*
 * Turns the text of a YAML config into a list of findings and, for writers, into a yes or no. The
 * text is parsed, turned into a JSON tree and then into a second tree with the current key
 * spellings. Comparing the two trees gives the legacy warnings, and checking the second one gives
 * the schema errors. Both kinds go through one list sorted by line. The gate runs the same path on
 * a candidate's bytes and refuses it when an error is among the findings.
 */
#include "install/configwriter/schemagate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/file.h"
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"
#include "state/configschema/configschema.h"

namespace zv::configwriter {
namespace {

// A value that is not an object yields no keys, so callers need no type check first. Sorting makes
// the order of findings independent of the object's own order.
std::vector<std::string> SortedKeys(const json::Value& obj) {
  std::vector<std::string> keys;
  if (!obj.is_object()) return keys;
  for (const auto& m : obj.as_object()) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

int LineOf(const yamlx::Node* root, const std::vector<std::string>& path) {
  if (root == nullptr) return 0;
  int line = root->line();
  const yamlx::Node* cur = root;
  for (const std::string& key : path) {
    if (!cur->IsMapping()) break;
    const yamlx::Pair* match = nullptr;
    for (const yamlx::Pair& p : cur->pairs()) {
      if (!p.key.IsScalar()) continue;
      // Paths may carry converted keys while the document still holds the old spelling, so either
      // form matches. The first matching pair in the file wins.
      if (p.key.text() == key || configprefs::ToConfigKey(p.key.text()) == key) {
        match = &p;
        break;
      }
    }
    if (match == nullptr) break;
    line = match->key.line();
    cur = &match->value;
  }
  return line;
}

// Walks the raw and the converted tree in step, since a key's name may differ between them at each
// level.
void LegacySpellingFindings(const yamlx::Node* root, const json::Value& raw,
                            const json::Value& converted, const std::vector<std::string>& path,
                            std::vector<Finding>& out) {
  for (const std::string& rk : SortedKeys(raw)) {
    std::string key = rk;
    // A key counts as legacy only when the converted tree lacks it but holds its converted form. A
    // key found under neither name gives no warning here.
    if (converted.Get(rk) == nullptr) {
      std::string ck = configprefs::ToConfigKey(rk);
      if (converted.Get(ck) != nullptr) key = ck;
    }
    std::vector<std::string> at = path;
    at.push_back(rk);
    if (key != rk) {
      out.push_back({"warning", LineOf(root, at), strutil::Join(at, "."),
                     fmt::format("{} is the legacy spelling; this build still reads it, write {} "
                                 "instead",
                                 strutil::Quote(rk), strutil::Quote(key))});
    }
    const json::Value* rv = raw.Get(rk);
    const json::Value* cv = converted.Get(key);
    if (rv != nullptr && cv != nullptr && rv->is_object() && cv->is_object()) {
      std::vector<std::string> next = path;
      // The path goes on with the converted key, so a nested warning shows its parents in the new
      // spelling and just its own key as written.
      next.push_back(key);
      LegacySpellingFindings(root, *rv, *cv, next, out);
    }
  }
}

void CollectSecrets(const json::Value& v, bool in_secret, std::vector<std::string>& out) {
  if (!v.is_object()) return;
  for (const auto& [k, child] : v.as_object()) {
    const std::string ck = configprefs::ToConfigKey(k);
    const bool secret_section = in_secret || ck == "keys" || ck == "api";
    if (child.is_object()) {
      CollectSecrets(child, secret_section, out);
    } else if (child.is_string() && !child.as_string().empty() &&
               (in_secret || configprefs::IsSecretKey(k))) {
      out.push_back(child.as_string());
    }
  }
}

// Drops the leading "validating ..." parts of an error chain: "validating root: validating a:
// wrong type" becomes "wrong type". The search runs from the end, and a message made up of such
// parts alone comes back whole.
std::string CondenseSchemaError(const std::string& msg) {
  std::vector<std::string> parts = strutil::Split(msg, ": ");
  for (size_t i = parts.size(); i-- > 0;) {
    if (strutil::HasPrefix(parts[i], "validating ")) continue;
    return strutil::Join(
        std::vector<std::string>(parts.begin() + static_cast<long>(i), parts.end()), ": ");
  }
  return msg;
}

// Checks each top-level key as an object of its own, so one bad key does not hide the findings of
// the next.
Result<std::vector<Finding>> SchemaFindings(const yamlx::Node* root, const json::Value& converted,
                                            const std::vector<std::string>& secrets) {
  auto schema = configschema::Resolved();
  if (!schema.ok()) return schema.error();
  std::vector<Finding> out;
  for (const std::string& key : SortedKeys(converted)) {
    json::Object one;
    one.Set(key, *converted.Get(key));
    auto decoded = json::Decode(json::Compact(json::Value(std::move(one))));
    // A failed decode means no judgement was possible, so it ends the call instead of becoming a
    // finding.
    if (!decoded.ok())
      return Errorf("config prefs: decode config for validation: {}", decoded.error());
    Error err = (*schema)->Check(*decoded);
    if (!err) continue;
    std::string msg = CondenseSchemaError(err.Message());
    for (const std::string& s : secrets) msg = strutil::ReplaceAll(msg, s, "[redacted]");
    out.push_back({"error", LineOf(root, {key}), key, std::move(msg)});
  }
  return out;
}

}  // namespace

Result<FileReport> ValidateConfigBytes(std::string_view content, const std::string& path) {
  FileReport report{path, {}};
  auto doc = yamlx::Parse(content);
  if (!doc.ok()) {
    report.Findings.push_back(
        {"error", 0, "", std::string(strutil::TrimSpace(doc.error().Message()))});
    return report;
  }
  // An empty or null document becomes a null root; raw then stays an empty object and yields no
  // findings.
  const yamlx::Node* root = doc->root && !doc->root->IsNull() ? &*doc->root : nullptr;
  json::Value raw = json::Value::MakeObject();
  if (root != nullptr) {
    if (!root->IsMapping()) {
      report.Findings.push_back(
          {"error", 0, "",
           fmt::format("yaml: line {}: the document's top level is not a mapping", root->line())});
      return report;
    }
    auto tree = yamlx::ToJSON(*root);
    if (!tree.ok()) {
      report.Findings.push_back(
          {"error", 0, "", std::string(strutil::TrimSpace(tree.error().Message()))});
      return report;
    }
    raw = std::move(tree).value();
  }
  json::Value converted = configprefs::ToConfigTree(raw);
  std::vector<Finding> findings;
  LegacySpellingFindings(root, raw, converted, {}, findings);
  std::vector<std::string> secrets;
  CollectSecrets(raw, false, secrets);
  auto schema = SchemaFindings(root, converted, secrets);
  if (!schema.ok()) return schema.error();
  findings.insert(findings.end(), schema->begin(), schema->end());
  // Stability matters for equal lines: warnings were added first and stay ahead of errors.
  // Findings without a line have 0 and come first.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.Line < b.Line; });
  report.Findings = std::move(findings);
  return report;
}

Result<FileReport> ValidateConfigFile(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return Errorf("config prefs: read {}: {}", path, data.error());
  return ValidateConfigBytes(*data, path);
}

// Legacy warnings do not block a write, but a failure to judge does, because the report's own
// error is returned as well.
Error GateCheck(std::string_view content, const std::string& path) {
  auto report = ValidateConfigBytes(content, path);
  if (!report.ok()) return report.error();
  std::vector<std::string> msgs;
  for (const Finding& f : report->Findings) {
    if (f.Severity == "error") msgs.push_back(f.Message);
  }
  if (msgs.empty()) return {};
  return Error::New("config prefs: result fails the config schema: " + strutil::Join(msgs, "; "));
}

Validation SchemaGate(const std::string& path) {
  // Captures path by value because the returned gate may outlive the caller's string.
  return [path](std::string_view candidate) { return GateCheck(candidate, path); };
}

}  // namespace zv::configwriter
