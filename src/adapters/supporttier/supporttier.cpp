/*
 * Looks up how well a runtime is supported on a platform. For maps the os and arch pair to a grid
 * key and copies the runtime's matching cell, or builds an assumed, blocked entry when none
 * matches.
 */
#include "adapters/supporttier/supporttier.h"

#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::supporttier {

namespace {

constexpr std::string_view kOutsideReason =
    "this operating system is not in the certification grid; shipped on source and unit tests, "
    "patched after user feedback";

}  // namespace

std::string PlatformKey(std::string_view os, std::string_view arch) {
  if (os == "darwin" && arch == "arm64") return "macos-arm64";
  if (os == "windows" && arch == "amd64") return "windows-11";
  if (os == "linux" && arch == "amd64") return "linux-wsl";
  return {};
}

std::optional<TierEntry> For(std::string_view runtime, std::string_view os, std::string_view arch) {
  // The cells are the runtime table's support column.
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(runtime);
  if (d == nullptr || d->support.empty()) return std::nullopt;
  std::string key = PlatformKey(os, arch);
  for (const runtimeinfo::SupportCell& c : d->support) {
    // An empty key stands for a pair outside the grid and must not match a cell whose platform is
    // empty.
    if (!key.empty() && c.platform == key) {
      return TierEntry{std::string(d->id),     std::string(c.platform), std::string(c.tier),
                       std::string(c.result),  std::string(c.reason),   std::string(c.issue)};
    }
  }
  // Also reached when the key is known but the runtime has no cell for it: linux/amd64 is then
  // reported as "linux-amd64", not "linux-wsl".
  return TierEntry{std::string(runtime),
                   std::string(os) + "-" + std::string(arch),
                   "assumed",
                   "blocked",
                   std::string(kOutsideReason),
                   ""};
}

}  // namespace zv::supporttier
