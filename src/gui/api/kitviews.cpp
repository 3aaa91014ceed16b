/*
 * Answers two page requests about kits: an audit of scripts and an explanation of one kit's
 * effective configuration. A bound method checks its JSON request, asks its KitFolders for a
 * directory where it needs one, runs the scan or the build under a background context and converts
 * the report to JSON. KitFolders is a pair of functions, filled either from the shared resolver or
 * from one fixed directory, and its answers are not cached here. Where no directory is found, both
 * methods return an empty report.
 */
#include "gui/api/kitviews.h"

#include <map>

#include "base/ctx/context.h"
#include "base/pathx/pathx.h"
#include "core/effectiveconfig/effectiveconfig.h"
#include "gui/api/kitsresolver.h"
#include "platform/fsutil/file.h"
#include "state/scriptaudit/scan.h"

namespace zv::api {
namespace {

// The request document: the first argument, an object; an absent or null
// one is the empty request.
Result<json::Value> RequestArg(const json::Array& args, std::string_view method) {
  // Both [] and [null] become {}, so callers can read members straight away. For AuditScripts,
  // ["x"] fails with "AuditScripts: argument 1 must be an object".
  if (args.empty() || args[0].is_null()) return json::Value::MakeObject();
  if (!args[0].is_object()) return Errorf("{}: argument 1 must be an object", method);
  return args[0];
}

// An absent or null member reads as "", which callers treat as not given. Another type is an error
// naming method and member: a kitId of 5 gives "GetEffectiveConfig: kitId must be a text".
Result<std::string> TextMember(const json::Value& req, std::string_view key,
                               std::string_view method) {
  const json::Value* v = req.Get(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("{}: {} must be a text", method, key);
  return v->as_string();
}

// A key the map lacks is missing from the object, not 0, so the page must read absence as no
// count.
template <typename K, typename V>
json::Value CountMap(const std::map<K, V>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Value(std::move(o));
}

json::Value TextList(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value AuditJSON(const scriptaudit::Report& r) {
  json::Array scripts;
  for (const scriptaudit::Script& s : r.Scripts) {
    json::Array findings;
    for (const scriptaudit::Finding& f : s.Findings) {
      json::Object fo{{"code", f.Code}, {"level", f.Level}, {"message", f.Message}};
      if (f.Line != 0) fo.Set("line", f.Line);
      if (!f.Evidence.empty()) fo.Set("evidence", f.Evidence);
      findings.emplace_back(std::move(fo));
    }
    json::Object o{{"relPath", s.RelPath}};
    if (!s.AbsPath.empty()) o.Set("absPath", s.AbsPath);
    o.Set("kind", s.Kind);
    o.Set("language", s.Language);
    if (!s.Shebang.empty()) o.Set("shebang", s.Shebang);
    o.Set("executable", s.Executable);
    o.Set("sizeBytes", s.SizeBytes);
    o.Set("riskLevel", s.RiskLevel);
    if (!s.Entrypoint.empty()) o.Set("entrypoint", s.Entrypoint);
    o.Set("dependencies", TextList(s.Dependencies));
    o.Set("findings", json::Value(std::move(findings)));
    scripts.emplace_back(std::move(o));
  }
  // The totals are the report's own; they are not counted again from the scripts above.
  json::Object summary{{"total", r.Summary.Total},
                       {"byRisk", CountMap(r.Summary.ByRisk)},
                       {"byLanguage", CountMap(r.Summary.ByLanguage)},
                       {"findings", r.Summary.Findings},
                       {"executableOnly", r.Summary.ExecutableOnly}};
  return json::Object{{"schemaVersion", r.SchemaVersion},
                      {"roots", TextList(r.Roots)},
                      {"summary", json::Value(std::move(summary))},
                      {"scripts", json::Value(std::move(scripts))}};
}

json::Value EffectiveJSON(const effectiveconfig::Report& r) {
  json::Array records;
  for (const kitloader::ExplainRecord& rec : r.Records) {
    json::Object o{{"itemType", rec.ItemType},
                   {"itemKey", rec.ItemKey},
                   {"kit", rec.Kit},
                   {"sourcePath", rec.SourcePath}};
    if (!rec.Path.empty()) o.Set("path", rec.Path);
    o.Set("operator", std::string(kitloader::OperatorText(rec.Operator)));
    o.Set("adapterTarget", rec.AdapterTarget);
    o.Set("preview", rec.Preview);
    if (!rec.BaselinePreview.empty()) o.Set("baselinePreview", rec.BaselinePreview);
    o.Set("changedFromBaseline", rec.ChangedFromBaseline);
    records.emplace_back(std::move(o));
  }
  json::Object o{{"schemaVersion", r.SchemaVersion},
                 {"kitId", r.KitID},
                 {"kitName", r.KitName},
                 {"version", r.Version},
                 {"description", r.Description}};
  if (!r.ProjectDir.empty()) o.Set("projectDir", r.ProjectDir);
  if (!r.AdapterTarget.empty()) o.Set("adapterTarget", r.AdapterTarget);
  o.Set("summary", json::Object{{"total", r.Summary.Total},
                                {"changed", r.Summary.Changed},
                                {"overrides", r.Summary.Overrides}});
  o.Set("records", json::Value(std::move(records)));
  o.Set("byOperator", CountMap(r.ByOperator));
  o.Set("byItemType", CountMap(r.ByItemType));
  // Warnings and metadata are left out when empty, unlike the two count maps above, which are then
  // sent as empty objects.
  if (!r.Warnings.empty()) o.Set("warnings", TextList(r.Warnings));
  if (!r.Metadata.empty()) {
    json::Object m;
    for (const auto& [k, v] : r.Metadata) m.Set(k, v);
    o.Set("metadata", json::Value(std::move(m)));
  }
  return json::Value(std::move(o));
}

}  // namespace

// Both functions share ownership of the resolver and call Resolve each time, so the effect of an
// Invalidate shows at the next request. Storing the resolution here would keep serving the old
// folders.
KitFolders ResolverKitFolders(std::shared_ptr<KitsSourceResolver> resolver) {
  KitFolders f;
  f.DirForKit = [resolver](const std::string& kit_id) -> std::optional<std::string> {
    auto [dir, ok] = resolver->Resolve().KitsDirForKit(kit_id);
    if (!ok) return std::nullopt;
    return dir;
  };
  f.AuditRoots = [resolver] { return resolver->Resolve().ScriptAuditRoots(); };
  return f;
}

KitFolders LocalKitFolders(std::string kits_dir) {
  // Checked on each call, so a tree that appears or goes away while the program runs is noticed.
  // An empty path is answered without touching the disk; a failed Stat, or a core/kit.yaml that is
  // not a regular file, counts as no tree.
  auto is_tree = [kits_dir] {
    if (kits_dir.empty()) return false;
    Result<fsutil::FileInfo> info = fsutil::Stat(pathx::Join({kits_dir, "core", "kit.yaml"}));
    return info.ok() && info->IsRegular();
  };
  KitFolders f;
  // The kit id is not looked at: any id gets the whole tree, and a kit missing from it is left for
  // the reader of the folder to find.
  f.DirForKit = [kits_dir, is_tree](const std::string&) -> std::optional<std::string> {
    if (!is_tree()) return std::nullopt;
    return kits_dir;
  };
  f.AuditRoots = [kits_dir, is_tree]() -> std::vector<std::string> {
    if (!is_tree()) return {};
    return {kits_dir};
  };
  return f;
}

std::shared_ptr<BoundObject> NewScriptAuditAPI(KitFolders folders) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "ScriptAuditAPI";
  obj->Methods["AuditScripts"] = [folders](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, RequestArg(args, "AuditScripts"));
    std::vector<std::string> roots;
    // One entry that is not a text rejects the request, so no audit runs over just part of the
    // list.
    if (const json::Value* v = req.Get("roots"); v != nullptr && !v->is_null()) {
      if (!v->is_array()) return Error::New("AuditScripts: roots must be a list of texts");
      for (const json::Value& r : v->as_array()) {
        if (!r.is_string()) return Error::New("AuditScripts: roots must be a list of texts");
        roots.push_back(r.as_string());
      }
    }
    int64_t max_bytes = 0;
    if (const json::Value* v = req.Get("maxFileBytes"); v != nullptr && !v->is_null()) {
      if (!v->GetInt64(&max_bytes)) {
        return Error::New("AuditScripts: maxFileBytes must be an integer");
      }
    }
    // Roots in the request win; a missing, null or empty list falls back to the folders.
    // AuditRoots is tested first because calling an unset std::function throws.
    if (roots.empty() && folders.AuditRoots) roots = folders.AuditRoots();
    // With no roots from either place, Scan is not called and the page gets a report without
    // scripts.
    if (roots.empty()) return AuditJSON(scriptaudit::Report{});
    // The audit's own rule: 0 or less is its default limit.
    ZV_ASSIGN_OR_RETURN(scriptaudit::Report report,
                        scriptaudit::Scan(ctx::Context::Background(), roots, max_bytes));
    return AuditJSON(report);
  };
  return obj;
}

std::shared_ptr<BoundObject> NewEffectiveConfigAPI(KitFolders folders) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "EffectiveConfigAPI";
  obj->Methods["GetEffectiveConfig"] = [folders](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(json::Value req, RequestArg(args, "GetEffectiveConfig"));
    ZV_ASSIGN_OR_RETURN(std::string kit, TextMember(req, "kitId", "GetEffectiveConfig"));
    ZV_ASSIGN_OR_RETURN(std::string project, TextMember(req, "projectDir", "GetEffectiveConfig"));
    ZV_ASSIGN_OR_RETURN(std::string target,
                        TextMember(req, "adapterTarget", "GetEffectiveConfig"));
    // id is what gets looked up, kit is what was asked. They stay apart because the empty answer
    // echoes the request: for {} with no source, kitId is "" although "core" was looked up.
    const std::string id = kit.empty() ? "core" : kit;
    std::optional<std::string> dir = folders.DirForKit ? folders.DirForKit(id) : std::nullopt;
    if (!dir) {
      // No source holds the kit: an empty explanation, as the page expects.
      effectiveconfig::Report empty;
      empty.SchemaVersion = 0;
      empty.KitID = kit;
      return EffectiveJSON(empty);
    }
    ZV_ASSIGN_OR_RETURN(effectiveconfig::Report report,
                        effectiveconfig::Build(ctx::Context::Background(), *dir, id, project,
                                               target));
    return EffectiveJSON(report);
  };
  return obj;
}

}  // namespace zv::api
