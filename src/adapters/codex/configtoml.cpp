#include "adapters/codex/configtoml.h"

#include <fmt/format.h>

#include <vector>

#include "adapters/codex/outputs.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/atomic.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"
#include "runtime/harnessconfig/codex_toml.h"

namespace zv::codex {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

size_t LineEndingLenAtStart(std::string_view s) {
  if (strutil::HasPrefix(s, "\r\n")) return 2;
  if (strutil::HasPrefix(s, "\n")) return 1;
  return 0;
}

size_t LineEndingLenAtEnd(std::string_view s) {
  if (strutil::HasSuffix(s, "\r\n")) return 2;
  if (strutil::HasSuffix(s, "\n")) return 1;
  return 0;
}

bool EndsWithBlankLine(std::string_view s) {
  size_t n = LineEndingLenAtEnd(s);
  if (n == 0) return false;
  if (s.size() == n) return true;
  return LineEndingLenAtEnd(s.substr(0, s.size() - n)) != 0;
}

std::string JoinAroundStrippedBlock(std::string_view before, std::string_view after) {
  if (before.empty() || before == kBOM || EndsWithBlankLine(before))
    after.remove_prefix(LineEndingLenAtStart(after));
  if (after.empty() && !before.empty() && EndsWithBlankLine(before))
    before.remove_suffix(LineEndingLenAtEnd(before));
  return std::string(before) + std::string(after);
}

using harnessconfig::TOMLKeyPath;

bool IsAssignmentTo(std::string_view line, const TOMLKeyPath& key) {
  std::optional<TOMLKeyPath> k = harnessconfig::CodexTOMLAssignmentKey(line);
  return k && *k == key;
}

// The line's leading blanks, the new assignment and the line's final CR.
std::string ReplaceTomlAssignment(std::string_view line, std::string_view assignment) {
  size_t indent = line.find_first_not_of(" \t");
  std::string out(line.substr(0, indent == std::string_view::npos ? line.size() : indent));
  out += assignment;
  if (strutil::HasSuffix(line, "\r")) out += '\r';
  return out;
}

}  // namespace

std::pair<long, long> FenceLine(std::string_view text, std::string_view fence) {
  if (fence.empty()) return {-1, -1};
  size_t from = 0;
  while (true) {
    size_t c = text.find(fence, from);
    if (c == std::string_view::npos) return {-1, -1};
    size_t nl = text.rfind('\n', c == 0 ? std::string_view::npos : c - 1);
    size_t start = 0;
    if (c > 0 && nl != std::string_view::npos) {
      start = nl + 1;
    } else if (strutil::HasPrefix(text, kBOM) && c >= kBOM.size()) {
      start = kBOM.size();
    }
    size_t eol = text.find('\n', c);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view lead = text.substr(start, c - start);
    std::string_view tail = text.substr(c + fence.size(), end - (c + fence.size()));
    if (strutil::TrimSpace(lead).empty() && strutil::TrimSpace(tail).empty())
      return {static_cast<long>(start), static_cast<long>(end)};
    from = c + fence.size();
  }
}

std::pair<std::string, bool> StripFencedBlock(std::string_view text, std::string_view start,
                                              std::string_view end) {
  auto [s0, s1] = FenceLine(text, start);
  if (s0 < 0) return {std::string(text), false};
  auto [e0, e1] = FenceLine(text.substr(s0), end);
  std::string_view before = text.substr(0, s0);
  if (e0 < 0) return {JoinAroundStrippedBlock(before, text.substr(s1)), true};
  return {JoinAroundStrippedBlock(before, text.substr(s0 + e1)), true};
}

std::string SetFeatureHooksTrue(std::string_view text) {
  std::vector<std::string> lines = strutil::Split(text, "\n");
  std::vector<harnessconfig::CodexTOMLLine> classes = harnessconfig::ClassifyCodexTOMLLines(lines);
  const TOMLKeyPath features = {"features"};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!classes[i].Table || classes[i].Key != features) continue;
    size_t j = i + 1;
    for (; j < lines.size() && !classes[j].Header(); ++j) {
      if (!classes[j].Continuation && IsAssignmentTo(lines[j], {"hooks"})) {
        lines[j] = ReplaceTomlAssignment(lines[j], "hooks = true");
        return strutil::Join(lines, "\n");
      }
    }
    lines.insert(lines.begin() + static_cast<long>(j), "hooks = true");
    return strutil::Join(lines, "\n");
  }
  for (size_t i = 0; i < lines.size() && !classes[i].Header(); ++i) {
    if (!classes[i].Continuation && IsAssignmentTo(lines[i], {"features", "hooks"})) {
      lines[i] = ReplaceTomlAssignment(lines[i], "features.hooks = true");
      return strutil::Join(lines, "\n");
    }
  }
  std::string out(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += "\n\n";
  out += std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
         std::string(kFeaturesEndFence) + "\n";
  return out;
}

std::string NormalizeManagedFeatureHooks(std::string_view text, bool ensure) {
  const bool had = text.find(kFeaturesStartFence) != std::string_view::npos;
  std::string stripped = StripFencedBlock(text, kFeaturesStartFence, kFeaturesEndFence).first;
  if (!ensure && !had) return stripped;
  return SetFeatureHooksTrue(stripped);
}

Status ValidateConfigTomlBytes(const std::string& path, std::string_view data) {
  auto decoded = harnessconfig::DecodeCodexTOML(data);
  if (!decoded.ok()) return Errorf("{} is invalid TOML: {}", path, decoded.error());
  return {};
}

Status WriteConfigTomlFileTracked(const ctx::Context& ctx, const std::string& root,
                                  const std::string& path, const std::string& text,
                                  uint32_t mode) {
  ZV_TRY_STATUS(ValidateConfigTomlBytes(path, text));
  ZV_TRY_STATUS(WriteCodexLinkedConfigFileTracked(ctx, root, path, text, mode));
  auto back = fsutil::ReadFile(path);
  if (!back.ok()) return Errorf("read written {}: {}", path, back.error());
  if (Error e = ValidateConfigTomlBytes(path, *back)) return Errorf("written {}", e);
  return {};
}

Result<UserConfigEdit> EditUserConfigText(const std::string& path, std::string_view current,
                                          const harnessconfig::TOMLTable& desired,
                                          const std::vector<harnessconfig::CodexTextEdit>& edits) {
  Result<harnessconfig::CodexEditResult> edited =
      harnessconfig::EditCodexConfigText(current, desired, edits);
  if (!edited.ok()) return Errorf("encode: {}", edited.error());
  if (Error e = ValidateConfigTomlBytes(path, edited->text)) return Errorf("validate: {}", e);
  UserConfigEdit out;
  out.bytes = std::move(edited->text);
  out.preserved = edited->preserved || strutil::TrimSpace(current).empty();
  if (!out.preserved) {
    out.warnings.push_back(fmt::format(
        "Codex config at {} cannot be edited in place, so Zolvane writes it in canonical TOML "
        "form: every setting is kept but its comments are not. Keep your own copy of the file if "
        "you need them",
        path));
  }
  return out;
}

Status WriteConfigBytesAtomic(const std::string& path, std::string_view bytes) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return Errorf("mkdir parent: {}", e);
  if (Error e = ValidateConfigTomlBytes(path, bytes)) return Errorf("validate encoded config: {}", e);
  if (Error e = fsutil::WriteFileAtomic(path, bytes, 0600)) return Errorf("write config: {}", e);
  auto back = fsutil::ReadFile(path);
  if (!back.ok()) return Errorf("read written config: {}", back.error());
  if (Error e = ValidateConfigTomlBytes(path, *back)) return Errorf("validate written config: {}", e);
  return {};
}

Status MergeFeaturesToml(const ctx::Context& ctx, const std::string& codex_root) {
  const std::string path = pathx::Join({codex_root, "config.toml"});
  if (Error e = MakeCodexManagedParent(codex_root, path, 0750))
    return Errorf("codex emitter: mkdir for config.toml: {}", e);
  auto current = fsutil::ReadFile(path);
  // A file that is there but cannot be read is not an empty one: rewriting
  // it would drop the user's settings.
  if (!current.ok() && !fsutil::IsNotExist(current.error()))
    return Errorf("codex emitter: read config.toml: {}", current.error());
  std::string text = NormalizeManagedFeatureHooks(current.ok() ? *current : std::string(), true);
  if (!strutil::TrimSpace(text).empty()) {
    if (Error e = ValidateConfigTomlBytes(path, text))
      return Errorf("codex emitter: generated config.toml features block is malformed: {}", e);
  }
  if (Error e = WriteConfigTomlFileTracked(ctx, codex_root, path, text, 0600))
    return Errorf("codex emitter: write config.toml features block: {}", e);
  return {};
}

}  // namespace zv::codex
