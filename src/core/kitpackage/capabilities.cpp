/*
 * Builds the table that pairs a runtime id with its required archive entries and its projection
 * function, checks it, and answers lookups from it. The table is built on first use and then
 * shared here by const reference, while callers outside get copies. A lookup first checks the rows
 * themselves, then compares their ids with the registry's list in both directions, and only then
 * scans for the id. One bad row therefore fails lookups for the good runtimes too.
 */
#include "core/kitpackage/capabilities.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "core/kitpackage/projection.h"
#include "core/remote_registry/registry.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitpackage {
namespace {

using strutil::Quote;

// The projection of a package layout of the runtime table; null for none.
packageRuntimeEmitter EmitterFor(runtimeinfo::PackageLayout layout) {
  switch (layout) {
    case runtimeinfo::PackageLayout::kNone:
      return nullptr;
    case runtimeinfo::PackageLayout::kPlugin:
      return EmitPluginRuntimeProjection;
    case runtimeinfo::PackageLayout::kBuildFolder:
      return EmitBuildFolderRuntimeProjection;
    case runtimeinfo::PackageLayout::kProjectTree:
      return EmitProjectTreeRuntimeProjection;
    case runtimeinfo::PackageLayout::kPiExtension:
      return EmitPiRuntimeProjection;
  }
  // Reached when the value is none of the enumerators above. The null emitter then makes
  // ValidateCapabilityRows refuse the row, so an unhandled layout shows up as an error instead of
  // a call through a null pointer.
  return nullptr;
}

// Every runtime row that lays out a package, and the distribution-only
// Kestrune, which has no row: in the registry's order, a row the registry
// does not list last, so that validation names it.
const std::vector<RuntimeCapability>& table() {
  static const std::vector<RuntimeCapability> rows = [] {
    std::vector<RuntimeCapability> out;
    out.push_back({std::string(remote_registry::kDistributionOnlyRuntime),
                   {"skills/zv-cook/SKILL.md"},
                   EmitKestruneRuntimeProjection});
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      if (d.package_layout == runtimeinfo::PackageLayout::kNone) continue;
      out.push_back({std::string(d.id),
                     std::vector<std::string>(d.package_entries.begin(), d.package_entries.end()),
                     EmitterFor(d.package_layout)});
    }
    const std::vector<std::string>& order = remote_registry::SupportedRuntimes();
    // An id missing from the registry's list gets the list's size as its rank, which is above any
    // real index: with three listed ids the ranks are 0 to 2 and an unlisted one gets 3. The
    // stable sort keeps several unlisted rows in the order they were added.
    auto rank = [&](const RuntimeCapability& c) {
      return std::find(order.begin(), order.end(), c.ID) - order.begin();
    };
    std::stable_sort(out.begin(), out.end(), [&](const RuntimeCapability& a,
                                                 const RuntimeCapability& b) {
      return rank(a) < rank(b);
    });
    return out;
  }();
  return rows;
}

// Accepts a slash-separated path in which each segment is a real name. "skills/zv-cook/SKILL.md"
// passes; "a//b", "a/./b" and "a/../b" do not.
bool CleanRelative(const std::string& e) {
  if (e.empty() || e == "." || e[0] == '/') return false;
  if (e.rfind("../", 0) == 0) return false;
  // The bytes are read as unsigned so that those above 0x7f, as in UTF-8 names, are not negative
  // and do not fall under the control-character test.
  for (unsigned char c : e)
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  size_t start = 0;
  // The loop takes one more segment after the last slash, so "a/" yields "a" and then an empty
  // segment, which is refused.
  while (true) {
    size_t slash = e.find('/', start);
    std::string seg =
        e.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string ListText(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + ids[i];
  return out + "]";
}

}  // namespace

// Stops at the first broken rule. The rows are checked before the registry comparison, which
// relies on both id lists being free of duplicates.
Error ValidateCapabilityRows(const std::vector<RuntimeCapability>& rows,
                             const std::vector<std::string>& registry) {
  std::set<std::string> ids;
  for (const RuntimeCapability& row : rows) {
    if (strutil::TrimSpace(row.ID).empty())
      return Error::New("package runtime capability id is required");
    if (!ids.insert(row.ID).second)
      return Error::New(fmt::format("duplicate package runtime capability {}", Quote(row.ID)));
    if (row.emit == nullptr)
      return Error::New(fmt::format("package runtime capability {} has no emitter", Quote(row.ID)));
    if (row.RequiredArchiveEntries.empty())
      return Error::New(
          fmt::format("package runtime capability {} has no archive requirements", Quote(row.ID)));
    std::set<std::string> seen;
    for (const std::string& e : row.RequiredArchiveEntries) {
      if (!CleanRelative(e))
        return Error::New(
            fmt::format("package runtime capability {} has invalid archive requirement {}",
                        Quote(row.ID), Quote(e)));
      if (!seen.insert(e).second)
        return Error::New(
            fmt::format("package runtime capability {} repeats archive requirement {}",
                        Quote(row.ID), Quote(e)));
    }
  }
  std::set<std::string> reg;
  for (const std::string& id : registry)
    if (!reg.insert(id).second)
      return Error::New(fmt::format("remote registry repeats runtime capability {}", Quote(id)));
  // Both sets iterate in sorted order, so the message does not depend on table order. Rows a and b
  // against a registry of b and c give missing=[c] unexpected=[a].
  std::vector<std::string> missing, unexpected;
  for (const std::string& id : reg)
    if (ids.count(id) == 0) missing.push_back(id);
  for (const std::string& id : ids)
    if (reg.count(id) == 0) unexpected.push_back(id);
  if (!missing.empty() || !unexpected.empty())
    return Error::New(fmt::format(
        "package and remote-registry runtime capabilities differ (missing={} unexpected={})",
        ListText(missing), ListText(unexpected)));
  return {};
}

std::vector<RuntimeCapability> RuntimeCapabilities() { return table(); }

Error ValidateRuntimeCapabilities() {
  return ValidateCapabilityRows(table(), remote_registry::SupportedRuntimes());
}

Result<RuntimeCapability> RuntimeCapabilityFor(const std::string& runtimeID) {
  if (Error e = ValidateRuntimeCapabilities()) return e;
  for (const RuntimeCapability& row : table())
    if (row.ID == runtimeID) return row;
  return Error::New(fmt::format("unsupported runtime {}", Quote(runtimeID)));
}

}  // namespace zv::kitpackage
