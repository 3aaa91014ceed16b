#include "runtime/runtimeinfo/runtimeinfo.h"

namespace zv::runtimeinfo {

const Descriptor* Find(std::string_view id) {
  for (const Descriptor& d : Table()) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace zv::runtimeinfo
