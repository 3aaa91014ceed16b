// The package registries a sandboxed dependency install may reach, per
// dependency kind: the only endpoints its egress proxy lets through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::execbroker {

struct Registry {
  std::string Index;               // the URL handed to the installer
  std::vector<std::string> Hosts;  // "host:port", in order
};

// The registry of "python" or "node"; none for other kinds.
std::optional<Registry> RegistryFor(std::string_view kind);

// "dependencies <kind> from <lockfile> (hashes required, lifecycle scripts
// off), installed in the sandbox from <hosts>".
std::string DependencyLine(std::string_view kind, std::string_view lockfile);

}  // namespace zv::execbroker
