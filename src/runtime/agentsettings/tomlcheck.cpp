#include "runtime/agentsettings/tomlcheck.h"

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
