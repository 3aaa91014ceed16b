/*
 * Answers questions about runtimes by scanning Table() in order, so the first matching row wins
 * and the first scan closes the table to AddRow.
 */
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::runtimeinfo {

const Descriptor* Find(std::string_view id) {
  for (const Descriptor& d : Table()) {
    // Compares the id exactly; an alias finds nothing here.
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string_view DefaultTarget() {
  for (const Descriptor& d : Table()) {
    if (d.default_target) return d.id;
  }
  return {};
}

std::string PluginFolderName(std::string_view id, std::string_view kit) {
  // An id without a row leaves the prefix empty, so the result is kit alone.
  const Descriptor* d = Find(id.empty() ? DefaultTarget() : id);
  std::string out(d != nullptr ? d->plugin_folder_prefix : std::string_view());
  out += kit;
  return out;
}

std::string_view RemoteDefaultTarget() {
  for (const Descriptor& d : Table()) {
    if (d.remote_default_target) return d.id;
  }
  return {};
}

std::string_view ZipExportTarget() {
  for (const Descriptor& d : Table()) {
    if (d.zip_export) return d.id;
  }
  return {};
}

bool OffersDestination(const Descriptor& row, Destination d) {
  // None and build are refused whatever the row, so DestinationName answers them before its scan.
  if (!d.IsRouted() || row.project != ProjectLayout::kDestination) return false;
  return d.IsNative() || row.plugin_delivery;
}

std::string DestinationName(Destination d) {
  if (d.Delivery == Delivery::kNone) return "";
  if (d.Delivery == Delivery::kBuild) return "build";
  for (const Descriptor& row : Table()) {
    // Without the prefix check a name could start with a dash; prefix "claude" turns
    // kPluginProject into "claude-plugin-project".
    if (!OffersDestination(row, d) || row.destination_prefix.empty()) continue;
    std::string name(row.destination_prefix);
    name += d.IsPlugin() ? "-plugin" : "-native";
    name += d.Scope == Scope::kProject ? "-project" : "-global";
    return name;
  }
  return "";
}

}  // namespace zv::runtimeinfo
