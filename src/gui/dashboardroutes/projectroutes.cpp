/*
 * Serves the project registry: listing, adding, removing and describing projects, and showing
 * their manifest files. Requests below the projects prefix go through one dispatcher, which
 * decodes the path, offers session and plan paths to the handlers passed in at registration, and
 * treats the rest as a config or detail request. Names are validated before the registry is asked,
 * and lookup errors are mapped to statuses in one function that the plan routes use too. The
 * registry is read on each request; nothing is cached here.
 */
#include "gui/dashboardroutes/projectroutes.h"

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/projects/detect.h"
#include "core/projects/enrich.h"
#include "core/projects/ownership.h"
#include "gui/api/projects.h"
#include "install/harnessconfig/url.h"
#include "platform/fsutil/file.h"
#include "state/dashboardserver/responses.h"

namespace zv::dashboardroutes {
namespace {

namespace ds = dashboardserver;

// Serves both as the mux pattern and as the text cut off the decoded path. The final slash
// matters: the remainder then starts directly with the project name.
constexpr std::string_view kProjectsPrefix = "/api/projects/";

void NotFound(ds::ResponseWriter& w) { ds::PlainError(w, 404, "404 page not found"); }

void RegistryUnavailable(ds::ResponseWriter& w) { ds::WriteError(w, 500, "registry unavailable"); }

// Looks at the project's folder twice, once to enrich the entry and once to detect kits, and does
// so for each row of a list, so listing costs grow with the number of projects. The fingerprint is
// left out when empty.
json::Value EnrichedJSON(const ctx::Context& c, const projectregistry::Entry& e) {
  projects::EnrichedProject p = projects::Enrich(c, e);
  projects::Detection d = projects::Detect(e.Dir);
  json::Object o{{"name", e.Name},
                 {"dir", e.Dir},
                 {"registered_at", p.RegisteredAt},
                 {"updated_at", p.UpdatedAt},
                 {"exists", p.Exists},
                 {"manifest_status", p.ManifestStatus},
                 {"tracked_files", p.TrackedFiles},
                 {"user_modified", p.UserModified}};
  if (!p.DriftFingerprint.empty()) o.Set("drift_fingerprint", p.DriftFingerprint);
  o.Set("detected_kits", api::DetectionKits(d));
  o.Set("runtime_surfaces", api::DetectionSurfaces(d, strutil::KeyCase::kSnake));
  o.Set("project_scoped_installs", api::DetectionInstalls(d, strutil::KeyCase::kSnake));
  return json::Value(std::move(o));
}

// The install time in UTC, whole seconds; a text that does not read as a
// time is shown as recorded.
std::string UTCSeconds(const std::string& recorded) {
  auto t = timefmt::ParseRFC3339(recorded);
  if (!t.ok()) return recorded;
  // For example, a recorded 10:00:00.75+02:00 becomes 08:00:00 in UTC, the fraction dropped.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::floor<std::chrono::seconds>(*t));
}

void HandleList(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  json::Array rows;
  // An unreadable registry shows as no projects; the page has nothing
  // better to show for it.
  if (auto entries = projectregistry::ListFrom(r.Context, home); entries.ok()) {
    for (const projectregistry::Entry& e : *entries) rows.push_back(EnrichedJSON(r.Context, e));
  }
  json::Object o;
  // Must come before the move in the next statement, which leaves the array without a dependable
  // size.
  const auto total = static_cast<long long>(rows.size());
  o.Set("projects", json::Value(std::move(rows)));
  o.Set("total", total);
  o.Set("schema_version", 1);
  ds::WriteJSON(w, 200, json::Value(std::move(o)));
}

void HandleAdd(ds::Request& r, ds::ResponseWriter& w, const std::string& home) {
  // Comes first, so a refused request neither has its body decoded nor touches the disk.
  if (ds::RefuseMutation(r, w)) return;
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(r.Body, &end);
  if (!v.ok() || !v->is_object()) return ds::WriteError(w, 400, "invalid JSON body");
  // Both members may be missing or null, but a value of another type is refused here, before it is
  // read as a string below: {"path":5} gets a 400.
  for (const char* key : {"path", "alias"}) {
    const json::Value* m = v->Get(key);
    if (m != nullptr && !m->is_null() && !m->is_string()) {
      return ds::WriteError(w, 400, "invalid JSON body");
    }
  }
  // An alias is refused openly instead of being dropped, so the caller does not believe it took
  // effect; an empty one passes.
  if (!v->GetString("alias").empty()) {
    return ds::WriteError(w, 400, "project aliases are not supported yet");
  }
  const std::string path = v->GetString("path");
  // Checked before the registry is written, so a path that does not exist or names a file gets a
  // 400 and leaves no entry behind.
  Result<fsutil::FileInfo> info = fsutil::Stat(path);
  if (!info.ok()) return ds::WriteError(w, 400, "stat path: " + info.error().Message());
  if (!info->IsDir()) return ds::WriteError(w, 400, "path is not a directory");
  if (Error err = projectregistry::AddFrom(r.Context, home, path); !err.ok()) {
    return ds::WriteError(w, 500, err.Message());
  }
  // The request gave only a path; reading the entry back supplies the name and directory as the
  // registry holds them, and the answer has the same shape as a list row.
  Result<projectregistry::Entry> e = projectregistry::GetFrom(r.Context, home, path);
  if (!e.ok()) return ds::WriteError(w, 500, e.error().Message());
  ds::WriteJSON(w, 200, EnrichedJSON(r.Context, *e));
}

void HandleRemove(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                  const std::string& name) {
  if (ds::RefuseMutation(r, w)) return;
  // Removal does not go through LookupProjectByName, so the name check is repeated here to keep
  // malformed names away from the registry.
  if (!projects::ValidateProjectName(name).ok()) return NotFound(w);
  if (Error err = projectregistry::RemoveFrom(r.Context, home, name); !err.ok()) {
    if (!WriteProjectLookupError(w, err)) RegistryUnavailable(w);
    return;
  }
  ds::WriteJSON(w, 200, json::Value(json::Object{{"removed", true}}));
}

// rest: the decoded path after the prefix; the whole of it is the name.
void HandleDetail(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                  const std::string& name) {
  // Handled before the GET test, since the two methods share this path; other methods get a 405.
  if (r.Method == "DELETE") return HandleRemove(r, w, home, name);
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  Result<projectregistry::Entry> e = LookupProjectByName(r, home, name);
  if (!e.ok()) {
    if (!WriteProjectLookupError(w, e.error())) RegistryUnavailable(w);
    return;
  }
  projects::EnrichedProject p = projects::Enrich(r.Context, *e);
  projects::Detection d = projects::Detect(e->Dir);
  json::Array files;
  // A project whose folder is gone is still described with a 200, only with an empty
  // manifest_files.
  if (p.Exists) {
    for (const projects::ManifestFile& f : projects::LoadManifestFiles(r.Context, e->Dir)) {
      files.emplace_back(json::Object{{"rel_path", f.RelPath},
                                      {"sha256", f.SHA256},
                                      {"created_by", f.CreatedBy},
                                      {"installed_at", f.InstalledAt}});
    }
  }
  ds::WriteJSON(
      w, 200,
      json::Value(json::Object{
          {"name", e->Name},
          {"dir", e->Dir},
          {"registered_at", p.RegisteredAt},
          {"updated_at", p.UpdatedAt},
          {"exists", p.Exists},
          {"manifest_files", json::Value(std::move(files))},
          {"detected_kits", api::DetectionKits(d)},
          {"runtime_surfaces", api::DetectionSurfaces(d, strutil::KeyCase::kSnake)},
          {"project_scoped_installs", api::DetectionInstalls(d, strutil::KeyCase::kSnake)}}));
}

void HandleConfig(ds::Request& r, ds::ResponseWriter& w, const std::string& home,
                  std::string_view rest) {
  if (r.Method != "GET") return ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  // "/api/projects/config" itself ends in "/config" but names nothing.
  if (!rest.ends_with("/config")) return NotFound(w);
  // Cuts "shop/config" down to "shop". What remains must be one whole name: "a/b/config" leaves
  // "a/b" and "/config" leaves nothing, and both get a 404.
  rest.remove_suffix(std::string_view("/config").size());
  const std::string name(rest);
  if (name.empty() || name.find('/') != std::string::npos ||
      !projects::ValidateProjectName(name).ok()) {
    return NotFound(w);
  }
  Result<projectregistry::Entry> e = LookupProjectByName(r, home, name);
  if (!e.ok()) {
    if (!WriteProjectLookupError(w, e.error())) RegistryUnavailable(w);
    return;
  }
  json::Array rows;
  std::string raw;
  projects::EnrichedProject p = projects::Enrich(r.Context, *e);
  if (p.Exists) {
    for (const projects::ManifestFile& f : projects::LoadManifestFiles(r.Context, e->Dir)) {
      rows.emplace_back(json::Object{{"rel_path", f.RelPath},
                                     {"sha256", f.SHA256},
                                     {"created_by", f.CreatedBy},
                                     {"installed_at", UTCSeconds(f.InstalledAt)}});
    }
    // Without manifest files raw_json stays an empty string, not a document with an empty list.
    if (!rows.empty()) {
      json::EncodeOptions indent;
      indent.indent = "  ";
      // The rows are copied here, not moved, because the answer below still needs them. The text
      // therefore shows the same UTC times as the rows.
      raw = json::Encode(
          json::Object{{"project_name", e->Name}, {"dir", e->Dir}, {"files", json::Value(rows)}},
          indent);
    }
  }
  ds::WriteJSON(w, 200,
                json::Value(json::Object{{"name", e->Name},
                                         {"dir", e->Dir},
                                         {"manifest_files", json::Value(std::move(rows))},
                                         {"raw_json", raw},
                                         {"schema_version", 1}}));
}

}  // namespace

// Validates first, so a malformed name never reaches the registry. The error returned for it is
// one that WriteProjectLookupError answers like an unknown project, with a 404.
Result<projectregistry::Entry> LookupProjectByName(const ds::Request& r, const std::string& home,
                                                    const std::string& name) {
  if (!projects::ValidateProjectName(name).ok()) return projects::ErrInvalidProjectName();
  return projectregistry::GetByNameFrom(r.Context, home, name);
}

// True means the answer has been written and the caller must only return. False means nothing was
// written, be it for no error or for one not known here, and the caller has to answer, usually
// with a 500.
bool WriteProjectLookupError(ds::ResponseWriter& w, const Error& err) {
  if (err.ok()) return false;
  if (Is(err, projects::ErrInvalidProjectName()) ||
      Is(err, projectregistry::ErrProjectNotFound())) {
    NotFound(w);
    return true;
  }
  if (Is(err, projectregistry::ErrAmbiguousProjectName())) {
    ds::WriteError(w, 409, "ambiguous project name");
    return true;
  }
  return false;
}

// Splits "/api/projects/shop/sessions/42/x" for the family "sessions" into the project shop and
// the segment 42; whatever follows the segment is dropped. Another family, an empty name or a
// foreign prefix gives nothing.
std::optional<ProjectFamilyPath> SplitProjectFamilyPath(std::string_view path,
                                                        std::string_view family) {
  if (!path.starts_with(kProjectsPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kProjectsPrefix.size());
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Cuts at no more than three slashes; the push after the loop adds what is left, so there are
  // between one and four parts.
  while (parts.size() < 3) {
    const size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(rest.substr(start));
  // The count is tested first because parts[1] does not exist for a bare "/api/projects/shop".
  if (parts.size() < 2 || parts[1] != family || parts[0].empty()) return std::nullopt;
  ProjectFamilyPath p{std::string(parts[0]), ""};
  // A path that ends at the family and one with just a slash after it both give an empty segment,
  // so callers cannot tell them apart.
  if (parts.size() >= 3) p.Segment = std::string(parts[2]);
  return p;
}

// The handler keeps its own copies of the home path and the subroutes. A subroute left unset is
// skipped, and its paths fall through to the config and detail handling.
void RegisterProjectRoutes(ds::Mux& mux, const ds::Config& cfg, ProjectSubroutes subroutes) {
  const std::string home = cfg.ZolvaneHome;
  mux.Handle("/api/projects", [home](ds::Request& r, ds::ResponseWriter& w) {
    if (r.Method == "GET") return HandleList(r, w, home);
    if (r.Method == "POST") return HandleAdd(r, w, home);
    ds::MethodNotAllowed(w, ds::MethodForm::kJSONText);
  });
  mux.Handle(std::string(kProjectsPrefix), [home, subroutes](ds::Request& r,
                                                             ds::ResponseWriter& w) {
    // The decoded path is used only for choosing here and for the names passed on; the request
    // itself is unchanged, so a subroute sees the path as it came in.
    Result<std::string> decoded = harnessconfig::Unescape(r.Path, false);
    // The prefix is tested again on the decoded text, because the substr below needs it to be
    // there.
    if (!decoded.ok() || !decoded->starts_with(kProjectsPrefix)) return NotFound(w);
    const std::string path = std::move(*decoded);
    // A view into path, which must therefore stay alive and unchanged until the handlers below
    // return.
    const std::string_view rest = std::string_view(path).substr(kProjectsPrefix.size());
    // At most four parts; the fourth keeps any further slashes.
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 3) {
      const size_t slash = rest.find('/', start);
      if (slash == std::string_view::npos) break;
      parts.emplace_back(rest.substr(start, slash - start));
      start = slash + 1;
    }
    parts.emplace_back(rest.substr(start));
    if (parts.size() >= 2 && !parts[0].empty()) {
      // The families come before the config ending, so "/api/projects/shop/plans/config" asks for
      // a plan with the slug config, not for a project's configuration.
      if (parts[1] == "sessions" && subroutes.Sessions) return subroutes.Sessions(r, w);
      if (parts[1] == "plans" && subroutes.Plans) return subroutes.Plans(r, w);
    }
    // Has to come before the detail handler, which takes the whole remainder as the name and would
    // look for a project called "shop/config".
    if (path.size() >= 7 && path.ends_with("/config")) return HandleConfig(r, w, home, rest);
    HandleDetail(r, w, home, std::string(rest));
  });
}

}  // namespace zv::dashboardroutes
