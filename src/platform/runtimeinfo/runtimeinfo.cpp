#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::runtimeinfo {

const Descriptor* Find(std::string_view id) {
  for (const Descriptor& d : Table()) {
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

std::string_view DestinationName(Destination d) {
  switch (d) {
    case Destination::kNone:
      return "";
    case Destination::kBuild:
      return "build";
    case Destination::kNativeGlobal:
      return "claude-native-global";
    case Destination::kNativeProject:
      return "claude-native-project";
    case Destination::kPluginGlobal:
      return "claude-plugin-global";
    case Destination::kPluginProject:
      return "claude-plugin-project";
  }
  return "";
}

}  // namespace zv::runtimeinfo
