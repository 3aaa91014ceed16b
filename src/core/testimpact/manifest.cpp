/*
 * Reads a manifest's JSON into a Manifest, checks it, and writes it back in a fixed encoding that
 * ManifestDigest hashes. LoadManifest hands the bounded file contents to ParseManifest, which
 * fills the struct field by field and returns it only once ValidateManifest accepts it.
 * ReadManifestValue gives access to the field reading alone, so its callers have to validate for
 * themselves. The writing half uses the same member names as the readers, and a change to what it
 * writes changes digests already recorded elsewhere.
 */
#include "core/testimpact/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strutil/strutil.h"
#include "core/testimpact/strict.h"

namespace zv::testimpact {

namespace {

// The error text in ValidateManifest spells this limit out as 1024, so the two have to change
// together.
constexpr size_t kGroupsMax = 1024;
constexpr size_t kArgvMax = 128;
constexpr size_t kArgMax = 8192;
// Shared by a group's depends_on, the full_suite list, the number of required checks and the group
// list of each check.
constexpr size_t kMappingsMax = 1024;
constexpr int64_t kTimeoutMax = 86400;
constexpr std::string_view kExecutionClasses[] = {"parallel-hermetic", "exclusive-process", "serial-global",
                                                  "external-runtime"};

Error ReadGroup(const json::Value& v, Group* g) {
  FieldReader r("testimpact.Group", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.String("id", &g->ID)) return e;
  if (Error e = r.Strings("argv", &g->Argv)) return e;
  if (Error e = r.String("cwd", &g->Cwd)) return e;
  if (Error e = r.Strings("owned_paths", &g->OwnedPaths)) return e;
  if (Error e = r.Strings("depends_on", &g->DependsOn)) return e;
  if (Error e = r.Bool("mandatory", &g->Mandatory)) return e;
  if (Error e = r.Bool("critical", &g->Critical)) return e;
  if (Error e = r.String("execution_class", &g->ExecutionClass)) return e;
  if (Error e = r.Int("timeout_seconds", &g->TimeoutSeconds)) return e;
  return r.Finish();
}

Error ReadManifest(const json::Value& v, Manifest* m) {
  FieldReader r("testimpact.Manifest", v);
  if (Error e = r.Shape()) return e;
  if (Error e = r.Int("schema_version", &m->SchemaVersion)) return e;
  bool present = false;
  std::vector<Group> groups;
  // A null element is kept as a default Group instead of being dropped, so positions in the list
  // stay as written. ValidateManifest then refuses it, at the latest because its argv is absent.
  if (Error e = r.Objects("groups", &present, [&](const json::Value& element) {
        Group g;
        if (!element.is_null()) {
          if (Error err = ReadGroup(element, &g)) return err;
        }
        groups.push_back(std::move(g));
        return Error();
      })) {
    return e;
  }
  // Groups stays unset unless the reader reported the list as present, which lets ManifestJSON
  // write null for an absent list and [] for an empty one.
  if (present) m->Groups = std::move(groups);
  if (Error e = r.Strings("docs_allowlist", &m->DocsAllowlist)) return e;
  if (Error e = r.Strings("full_suite", &m->FullSuite)) return e;
  if (Error e = r.StringListMap("required_checks", &m->RequiredChecks)) return e;
  if (Error e = r.Bool("coverage_complete", &m->CoverageComplete)) return e;
  return r.Finish();
}

// An absent list becomes null and an empty one []. The digest depends on this difference.
json::Value ListJSON(const StringList& list) {
  if (!list) return json::Value();
  json::Array out;
  for (const std::string& s : *list) out.emplace_back(s);
  return out;
}

json::Value ListJSON(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Member order and the omissions are part of the digest. Optional members at their default are
// left out, so a group with "timeout_seconds": 0 encodes like one without that member, while 30 is
// written. owned_paths is written even when absent, as null.
json::Value GroupJSON(const Group& g) {
  json::Object v{{"id", g.ID}, {"argv", ListJSON(g.Argv)}, {"cwd", g.Cwd}, {"owned_paths", ListJSON(g.OwnedPaths)}};
  if (!g.DependsOn.empty()) v.Append("depends_on", ListJSON(g.DependsOn));
  if (g.Mandatory) v.Append("mandatory", true);
  if (g.Critical) v.Append("critical", true);
  v.Append("execution_class", g.ExecutionClass);
  if (g.TimeoutSeconds != 0) v.Append("timeout_seconds", static_cast<long long>(g.TimeoutSeconds));
  return v;
}

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

}  // namespace

Error ReadManifestValue(const json::Value& v, Manifest* m) { return ReadManifest(v, m); }

json::Value ManifestGroupJSON(const Group& g) { return GroupJSON(g); }

Result<Manifest> LoadManifest(const std::string& path) {
  auto data = ReadBounded(path, kManifestMax);
  if (!data.ok()) {
    return Error::Wrapping(fmt::format("test impact: read manifest: {}", data.error().Message()), {data.error()});
  }
  return ParseManifest(*data);
}

Result<Manifest> ParseManifest(std::string_view data) {
  Manifest m;
  // Reading errors get the manifest prefix here; errors from ValidateManifest carry their own
  // wording and are returned as they are.
  if (Error e = StrictJSON(data, [&](const json::Value& doc) { return ReadManifest(doc, &m); })) {
    return Error::Wrapping(fmt::format("test impact manifest: {}", e.Message()), {e});
  }
  if (Error e = ValidateManifest(m)) return e;
  return m;
}

// Stops at the first broken rule. The opening test also establishes that Groups and FullSuite hold
// values, which the dereferences further down rely on, so it has to stay first.
Error ValidateManifest(const Manifest& m) {
  if (m.SchemaVersion != 1 || !m.Groups || m.Groups->empty() || m.Groups->size() > kGroupsMax || !m.FullSuite ||
      m.FullSuite->empty()) {
    return Error::New(
        "test impact: manifest requires schema_version 1, 1..1024 groups and a nonempty full_suite");
  }
  // Filled while the groups are walked and complete only after that loop, which is why full_suite
  // and required_checks are resolved against it afterwards.
  std::set<std::string> ids;
  for (const Group& g : *m.Groups) {
    if (!ValidID(g.ID) || ids.count(g.ID)) {
      return Error::New(fmt::format("test impact: invalid or duplicate group {}", strutil::Quote(g.ID)));
    }
    ids.insert(g.ID);
    // The emptiness test has to come before front(), which is undefined on an empty vector. Only
    // the first entry, the command, must be non-blank; later arguments may be empty.
    if (!g.Argv || g.Argv->empty() || g.Argv->size() > kArgvMax || Blank(g.Argv->front())) {
      return Error::New(fmt::format("test impact: group {} requires argv", g.ID));
    }
    for (const std::string& arg : *g.Argv) {
      // Sizes are in bytes: 8192 passes, 8193 fails. A NUL is refused because process arguments
      // are NUL-terminated strings and would end there.
      if (arg.size() > kArgMax || arg.find('\0') != std::string::npos) {
        return Error::New(fmt::format("test impact: group {} has invalid argv", g.ID));
      }
    }
    // Zero passes as "not set"; an explicit timeout may run from 1 to 86400 seconds.
    if (!RelativePath(g.Cwd, true) || g.TimeoutSeconds < 0 || g.TimeoutSeconds > kTimeoutMax) {
      return Error::New(fmt::format("test impact: group {} has unsafe cwd or timeout", g.ID));
    }
    if (std::find(std::begin(kExecutionClasses), std::end(kExecutionClasses), g.ExecutionClass) ==
        std::end(kExecutionClasses)) {
      return Error::New(fmt::format("test impact: group {} has unknown execution_class", g.ID));
    }
    // Absent owned_paths are checked as an empty list, so leaving them out is no error by itself.
    if (Error e = ValidatePatterns(g.OwnedPaths ? *g.OwnedPaths : std::vector<std::string>{})) return e;
    if (g.DependsOn.size() > kMappingsMax) return Error::New("test impact: excessive dependencies");
    for (const std::string& dep : g.DependsOn) {
      if (!ValidID(dep)) return Error::New("test impact: invalid dependency ID");
    }
  }
  if (Error e = ValidatePatterns(m.DocsAllowlist)) return e;
  if (m.FullSuite->size() > kMappingsMax || m.RequiredChecks.size() > kMappingsMax) {
    return Error::New("test impact: excessive group mappings");
  }
  for (const std::string& id : *m.FullSuite) {
    if (!ids.count(id)) {
      return Error::New(fmt::format("test impact: full_suite references unknown group {}", strutil::Quote(id)));
    }
  }
  // A check mapped to null or to [] is refused: each one has to name at least one group, and each
  // name must be in ids.
  for (const auto& [check, groups] : m.RequiredChecks) {
    if (!ValidID(check) || !groups || groups->empty() || groups->size() > kMappingsMax) {
      return Error::New(
          fmt::format("test impact: required check {} needs explicit group mappings", strutil::Quote(check)));
    }
    for (const std::string& id : *groups) {
      if (!ids.count(id)) return Error::New(fmt::format("test impact: check {} references unknown group {}", check, id));
    }
  }
  return Error();
}

json::Value ManifestJSON(const Manifest& m) {
  json::Object v{{"schema_version", static_cast<long long>(m.SchemaVersion)}};
  if (m.Groups) {
    json::Array groups;
    for (const Group& g : *m.Groups) groups.push_back(GroupJSON(g));
    v.Append("groups", std::move(groups));
  } else {
    v.Append("groups", json::Value());
  }
  if (!m.DocsAllowlist.empty()) v.Append("docs_allowlist", ListJSON(m.DocsAllowlist));
  v.Append("full_suite", ListJSON(m.FullSuite));
  if (!m.RequiredChecks.empty()) {
    json::Object checks;  // a std::map: keys in ascending byte order
    for (const auto& [check, groups] : m.RequiredChecks) checks.Append(check, ListJSON(groups));
    v.Append("required_checks", std::move(checks));
  }
  // Written even when false, unlike a group's mandatory and critical.
  v.Append("coverage_complete", m.CoverageComplete);
  return v;
}

std::string ManifestDigest(const Manifest& m) { return Digest(json::Compact(ManifestJSON(m))); }

// The pointer refers into m.Groups, so it lasts only as long as m does and its group list is not
// changed. An unvalidated manifest is fine here: absent groups give nullptr, and the first of
// several equal IDs wins.
const Group* FindGroup(const Manifest& m, std::string_view id) {
  if (!m.Groups) return nullptr;
  for (const Group& g : *m.Groups) {
    if (g.ID == id) return &g;
  }
  return nullptr;
}

}  // namespace zv::testimpact
