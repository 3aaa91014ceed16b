#include "core/kitguidance/kitguidance.h"

namespace zv::kitguidance {

std::string lifecycleCommand(const std::string& base, const kitsource::KitID& kit,
                             const std::vector<std::string>& args) {
  if (kit.str() == "core") return {};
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
  return lifecycleCommand("zv kit init", kit, args);
}

std::string RefreshCommand(const kitsource::KitID& kit, const std::vector<std::string>& args) {
  return lifecycleCommand("zv kit refresh", kit, args);
}

}  // namespace zv::kitguidance
