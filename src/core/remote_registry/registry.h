// The remote kit registry's shared values: its error values, the per-user
// kit cache, the runtimes it publishes packages for, and the package
// extractor that every downloaded or handed-over kit archive goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::remote_registry {

// Marks a package or artifact as invalid; callers test for it with errors::Is.
const Error& ErrInvalidArtifact();  // "invalid remote registry artifact"
// Every refusal of the archive extractor wraps it.
const Error& ErrUnsafeArchive();  // "unsafe kit package archive"

// $ZOLVANE_HOME/cache/kits, else <user-home>/.zolvane/cache/kits.
Result<std::string> CacheBaseDir();

// The runtime ids packages are published for, in publishing order.
const std::vector<std::string>& SupportedRuntimes();

// One kit of a resolved source closure.
struct KitDependency {
  std::string KitID;
  std::string Version;
  std::string SHA256;
};

}  // namespace zv::remote_registry
