#include "adapters/grok/agentfront.h"

#include <set>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::grok {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string_view LineKey(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return {};
  return line.substr(0, i);
}

bool Incompatible(std::string_view key) {
  static const std::set<std::string, std::less<>> keys = {
      "model", "tools", "allowedTools", "disallowedTools", "allowed-tools", "disallowed-tools"};
  return keys.count(key) != 0;
}

}  // namespace

std::string StripAgentFrontmatter(std::string_view data) {
  std::string_view text = data;
  std::string_view bom;
  if (text.starts_with(kBOM)) {
    bom = kBOM;
    text.remove_prefix(kBOM.size());
  }
  std::string_view lb;
  if (text.starts_with("---\r\n"))
    lb = "\r\n";
  else if (text.starts_with("---\n"))
    lb = "\n";
  else
    return std::string(data);
  std::string_view rest = text.substr(3 + lb.size());
  std::string closing = std::string(lb) + "---";
  size_t close = rest.find(closing);
  if (close == std::string_view::npos) return std::string(data);
  std::string_view block = rest.substr(0, close);

  std::vector<std::string> kept;
  bool dropping = false;
  for (const std::string& line : strutil::Split(block, lb)) {
    if (dropping && !line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    dropping = Incompatible(LineKey(line));
    if (!dropping) kept.push_back(line);
  }
  std::string joined = strutil::Join(kept, lb);
  if (joined == block) return std::string(data);
  std::string out(bom);
  out += "---";
  out += lb;
  out += joined;
  out += closing;
  out += rest.substr(close + closing.size());
  return out;
}

}  // namespace zv::grok
