/*
 * Scans the descriptor table in order: the first matching row wins, and a miss gives null or an
 * empty view.
 */
#include "runtime/runtimeinfo/runtimeinfo.h"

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

}  // namespace zv::runtimeinfo
