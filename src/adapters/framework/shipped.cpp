/*
 * Decides whether a hook file's path and digest match a version listed in a table of known files.
 * The JSON table is parsed strictly, turned into one set of digests per path and built on the
 * first lookup. A mutex guards only the pointer to it: a lookup copies the shared pointer and
 * searches after the lock is released, so replacing the table leaves a running lookup on the old
 * one. The same path rule serves the parser and the combined check.
 */
#include "adapters/framework/shipped.h"

#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/manifest.h"
#include "adapters/framework/textpath.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/sanitize/sanitize.h"

namespace zv::framework {

namespace {

// The release history of the kit's hook runtime. No release of this build
// line has shipped hook runtime files yet, so the table is empty.
constexpr std::string_view kEmbeddedTable = "{\n  \"schemaVersion\": 1,\n  \"files\": {}\n}\n";

using Table = std::map<std::string, std::set<std::string>>;

// The mutex is constant-initialised; the table pointer has a destructor, so it
// lives in a function-local static rather than running an initialiser at
// every start-up.
std::mutex g_mu;
// Hands out the pointer itself so that callers can assign or reset it; g_mu must be held for as
// long as the reference is used.
std::shared_ptr<const Table>& table() {  // guarded by g_mu
  static std::shared_ptr<const Table> t;
  return t;
}

std::shared_ptr<const Table> Build(std::string_view data) {
  auto t = std::make_shared<Table>();
  auto parsed = ParseShippedHookRuntimeHashes(data);
  // A failed parse gives an empty table, not null, so Current does not parse again on the next
  // lookup.
  if (!parsed.ok()) return t;
  for (const auto& [path, digests] : parsed->Files)
    t->emplace(path, std::set(digests.begin(), digests.end()));
  return t;
}

std::shared_ptr<const Table> Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& t = table();
  if (!t) t = Build(kEmbeddedTable);
  return t;
}

// Lookups compare digests as exact text, so one written in upper case could not match its
// lower-case form.
bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool IsShippedHookRuntimePath(std::string_view path) {
  std::string p(strutil::TrimSpace(path));
  for (char& c : p)
    if (c == '\\') c = '/';
  p = pathx::Clean(p);
  if (p.rfind("hooks/", 0) != 0 || p == "hooks/hooks.json") return false;
  static const std::set<std::string> excluded = {
      "test", "tests", ".logs", "fixture", "fixtures", "testdata", "__tests__", "__fixtures__"};
  size_t start = 0;
  // Whole components are compared, the file name included: hooks/Tests/a.js is refused,
  // hooks/test-run.js passes. At the last component end becomes p.size() and start moves past it,
  // which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (excluded.count(strutil::ToLower(p.substr(start, end - start)))) return false;
    start = end + 1;
  }
  return true;
}

std::string ShippedHookRuntimeHash(std::string_view path, std::string_view data) {
  // A NUL byte in the first 512 bytes marks the data as binary whatever its path says, so it is
  // hashed raw.
  if (IsTextPath(path) && data.substr(0, 512).find('\0') == std::string_view::npos)
    return framework::HashBytes(sanitize::Normalize(data).text);
  return framework::HashBytes(data);
}

Result<ShippedHookRuntimeHashes> ParseShippedHookRuntimeHashes(std::string_view data) {
  ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(data));
  if (!v.is_object())
    return Errorf("json: cannot decode {} as a table of hashes", json::TypeName(v));
  ShippedHookRuntimeHashes out;
  for (const auto& [key, val] : v.as_object()) {
    if (key == "schemaVersion") {
      // A null or absent schemaVersion leaves 0, which the version check after the loop refuses.
      if (!val.is_null() && (!val.is_number() || !val.GetInt64(&out.SchemaVersion)))
        return Errorf("json: schemaVersion must be an integer, not {}", json::TypeName(val));
    } else if (key == "files") {
      if (val.is_null()) continue;
      if (!val.is_object())
        return Errorf("json: files must be an object, not {}", json::TypeName(val));
      for (const auto& [path, digests] : val.as_object()) {
        // The entry is made before the null test, so a path with null digests stays with an empty
        // list and is still checked below.
        auto& list = out.Files[path];
        if (digests.is_null()) continue;
        if (!digests.is_array())
          return Errorf("json: files entry {} must be an array", strutil::Quote(path));
        for (const auto& d : digests.as_array()) {
          if (!d.is_string())
            return Errorf("json: files entry {} must hold strings", strutil::Quote(path));
          list.push_back(d.as_string());
        }
      }
    } else {
      return Errorf("json: unknown field {}", strutil::Quote(key));
    }
  }
  if (out.SchemaVersion != 1) return Errorf("unsupported schema version {}", out.SchemaVersion);
  for (const auto& [path, digests] : out.Files) {
    // Lookups search by the cleaned path, so a key in another form could not be found.
    if (!IsShippedHookRuntimePath(path) || pathx::Clean(path) != path)
      return Errorf("invalid hook runtime path {}", strutil::Quote(path));
    for (const auto& d : digests)
      if (!IsLowerHex64(d))
        return Errorf("invalid hash {} for {}", strutil::Quote(d), strutil::Quote(path));
  }
  return out;
}

bool EmbeddedShippedHookRuntimeVersion(std::string_view path, const std::string& hash) {
  auto table = Current();
  auto it = table->find(pathx::Clean(path));
  return it != table->end() && it->second.count(hash) > 0;
}

bool IsShippedHookRuntimeVersion(std::string_view path, const std::string& hash) {
  return IsShippedHookRuntimePath(path) && EmbeddedShippedHookRuntimeVersion(path, hash);
}

std::string_view EmbeddedShippedHookRuntimeTable() { return kEmbeddedTable; }

void SetShippedHookRuntimeTableForTesting(std::string_view data) {
  // Parsed before the lock is taken, so lookups do not wait for it.
  auto t = Build(data);
  std::lock_guard<std::mutex> lock(g_mu);
  table() = std::move(t);
}

void ResetShippedHookRuntimeTableForTesting() {
  std::lock_guard<std::mutex> lock(g_mu);
  // A null pointer makes the next Current build the embedded table again.
  table().reset();
}

}  // namespace zv::framework
