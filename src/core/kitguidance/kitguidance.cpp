/*
 * Turns a command prefix, a kit id and arguments into one printable line, with a single joiner
 * behind both the install and refresh forms.
 */
#include "core/kitguidance/kitguidance.h"

namespace zv::kitguidance {

std::string LifecycleCommand(const std::string& base, const kitsource::KitID& kit,
                             const std::vector<std::string>& args) {
  if (kit.str() == "core") return {};
  // Prefix "zv kit refresh", kit "web" and argument "-x" give "zv kit refresh web -x".
  std::string out = base;
  out += ' ';
  out += kit.str();
  for (const std::string& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

std::string InitCommand(const kitsource::KitID& kit, const std::vector<std::string>& args) {
  return LifecycleCommand("zv kit init", kit, args);
}

std::string RefreshCommand(const kitsource::KitID& kit, const std::vector<std::string>& args) {
  return LifecycleCommand("zv kit refresh", kit, args);
}

}  // namespace zv::kitguidance
