#include "runtime/agentsettings/tomlcheck.h"

// toml++'s internal assertions fire on some malformed documents that its
// parser otherwise rejects cleanly; config files are untrusted input, so the
// assertions stay off in every build type (as they are under NDEBUG).
#ifndef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <exception>

#include <fmt/format.h>

namespace zv::agentsettings {

Error checkTOML(std::string_view text) {
  try {
    (void)toml::parse(text);
    return {};
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error::New(
        fmt::format("toml: {} (line {}, column {})", e.description(), at.line, at.column));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("toml: {}", e.what()));
  }
}

}  // namespace zv::agentsettings
