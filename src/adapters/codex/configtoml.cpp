/*
 * Edits config.toml as text, so that the user's own lines can stay as written, and uses the TOML
 * decoder to judge that text before and after a change. MergeFeaturesToml carries the hooks switch
 * from end to end: it reads the file, rejects text that does not decode, strips the earlier
 * managed block, places a new one and writes when the text changed or the file was absent. The
 * strip has to come before the placing, or the managed setting would be read as the user's own.
 * EditUserConfigText only computes new text and leaves the writing to its caller. Both write
 * functions validate before the write and again on what they read back.
 */
#include "adapters/codex/configtoml.h"

#include <fmt/format.h>

#include <vector>

#include "adapters/codex/outputs.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::codex {
namespace {

// The UTF-8 byte order mark. It is not white space to a trim, so the code below has to allow for
// it wherever it asks whether a fence starts its line or whether nothing precedes a block.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

size_t LineEndingLenAtStart(std::string_view s) {
  if (strutil::HasPrefix(s, "\r\n")) return 2;
  if (strutil::HasPrefix(s, "\n")) return 1;
  return 0;
}

// "\r\n" has to be tested first: it also ends in "\n", and a length of 1 would leave a stray "\r"
// behind when the ending is removed.
size_t LineEndingLenAtEnd(std::string_view s) {
  if (strutil::HasSuffix(s, "\r\n")) return 2;
  if (strutil::HasSuffix(s, "\n")) return 1;
  return 0;
}

// True when the last line is empty: "a\n\n" and "\n" are, "a\n" and "" are not.
bool EndsWithBlankLine(std::string_view s) {
  size_t n = LineEndingLenAtEnd(s);
  if (n == 0) return false;
  if (s.size() == n) return true;
  return LineEndingLenAtEnd(s.substr(0, s.size() - n)) != 0;
}

// At most one line ending goes from each side. "a\n\n" and "\nb" join as "a\n\nb"; "a\n\n" with
// nothing after it becomes "a\n", which undoes the blank line AppendFeaturesBlock puts before its
// block.
std::string JoinAroundStrippedBlock(std::string_view before, std::string_view after) {
  if (before.empty() || before == kBOM || EndsWithBlankLine(before))
    after.remove_prefix(LineEndingLenAtStart(after));
  if (after.empty() && !before.empty() && EndsWithBlankLine(before))
    before.remove_suffix(LineEndingLenAtEnd(before));
  return std::string(before) + std::string(after);
}

using harnessconfig::TOMLKeyPath;

}  // namespace

std::pair<long, long> FenceLine(std::string_view text, std::string_view fence) {
  if (fence.empty()) return {-1, -1};
  size_t from = 0;
  while (true) {
    size_t c = text.find(fence, from);
    if (c == std::string_view::npos) return {-1, -1};
    // For c == 0 there is no earlier character to search from; the result of that search is not
    // used, since the test below requires c > 0.
    size_t nl = text.rfind('\n', c == 0 ? std::string_view::npos : c - 1);
    size_t start = 0;
    if (c > 0 && nl != std::string_view::npos) {
      start = nl + 1;
    } else if (strutil::HasPrefix(text, kBOM) && c >= kBOM.size()) {
      // On the first line the range starts after the byte order mark, so the mark does not count
      // as text before the fence and stays in the file when the block is stripped.
      start = kBOM.size();
    }
    size_t eol = text.find('\n', c);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view lead = text.substr(start, c - start);
    std::string_view tail = text.substr(c + fence.size(), end - (c + fence.size()));
    if (strutil::TrimSpace(lead).empty() && strutil::TrimSpace(tail).empty())
      return {static_cast<long>(start), static_cast<long>(end)};
    // The fence text shares its line with something else, for example inside a string or a longer
    // comment, so the search goes on behind it.
    from = c + fence.size();
  }
}

std::pair<std::string, bool> StripFencedBlock(std::string_view text, std::string_view start,
                                              std::string_view end) {
  auto [s0, s1] = FenceLine(text, start);
  if (s0 < 0) return {std::string(text), false};
  // The end fence is searched from the start fence on, so a stray one further up is ignored. Its
  // offsets are relative to s0, which is why s0 is added back below.
  auto [e0, e1] = FenceLine(text.substr(s0), end);
  std::string_view before = text.substr(0, s0);
  // Without an end fence nothing tells where the managed lines stop, so what follows the start
  // line is kept rather than risk dropping the user's settings.
  if (e0 < 0) return {JoinAroundStrippedBlock(before, text.substr(s1)), true};
  return {JoinAroundStrippedBlock(before, text.substr(s0 + e1)), true};
}

namespace {

// The index of the last line in [from, to) that holds a setting (neither
// blank nor a comment: a comment above the next table is that table's), or
// from - 1.
long LastSettingLine(const std::vector<std::string>& lines, size_t from, size_t to) {
  for (size_t i = to; i > from; --i) {
    const std::string_view t = strutil::TrimSpace(lines[i - 1]);
    if (!t.empty() && t[0] != '#') return static_cast<long>(i - 1);
  }
  // The caller inserts after the returned line, so from - 1 puts the new lines at from itself:
  // right below a table's header, or at the top of the file when from is 0 and the result is -1.
  return static_cast<long>(from) - 1;
}

// The fenced assignment inserted after line at: with nothing blank between
// it and the line above, a later strip of the fences gives back the text
// byte for byte.
std::string InsertFencedAssignment(std::vector<std::string> lines, long at,
                                   std::string_view assignment) {
  const auto pos = lines.begin() + (at + 1);
  lines.insert(pos, {std::string(kFeaturesStartFence), std::string(assignment),
                     std::string(kFeaturesEndFence)});
  return strutil::Join(lines, "\n");
}

// Trailing newlines are cut back to one blank line before the block: "a\n" and "a\n\n\n" both give
// "a\n\n" and then the start fence. Empty text gets no leading blank line.
std::string AppendFeaturesBlock(std::string_view text) {
  std::string out(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += "\n\n";
  out += std::string(kFeaturesStartFence) + "\n[features]\nhooks = true\n" +
         std::string(kFeaturesEndFence) + "\n";
  return out;
}

bool DecodesAsToml(std::string_view text) {
  return strutil::TrimSpace(text).empty() || harnessconfig::DecodeCodexTOML(text).ok();
}

}  // namespace

FeatureHooksEdit SetFeatureHooksTrue(std::string_view text) {
  FeatureHooksEdit out;
  out.text = std::string(text);
  harnessconfig::TOMLTable doc;
  if (!strutil::TrimSpace(text).empty()) {
    auto decoded = harnessconfig::DecodeCodexTOML(text);
    if (!decoded.ok()) {
      out.state = FeatureHooksState::Unplaceable;
      return out;
    }
    doc = std::move(decoded).value();
  }
  // The lookup runs on the decoded document, so it finds the setting whether it was written in a
  // table, as a dotted key or in an inline table. A value that is not a boolean counts as UserOff.
  if (const harnessconfig::TOMLValue* v = harnessconfig::LookupTOML(doc, {"features", "hooks"})) {
    const bool* on = v->AsBool();
    out.state = on != nullptr && *on ? FeatureHooksState::UserOn : FeatureHooksState::UserOff;
    return out;
  }
  std::vector<std::string> lines = strutil::Split(text, "\n");
  std::vector<harnessconfig::CodexTOMLLine> classes = harnessconfig::ClassifyCodexTOMLLines(lines);
  const TOMLKeyPath features = {"features"};
  size_t first_header = lines.size();
  bool table = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!classes[i].Header()) continue;
    // lines.size() stands for "no header yet". Without any header the whole text is the root
    // section scanned below.
    if (first_header == lines.size()) first_header = i;
    if (!classes[i].Table || classes[i].Key != features) continue;
    // The user's table ends at the next table or at the next managed block.
    size_t j = i + 1;
    while (j < lines.size() && !classes[j].Header() && !classes[j].Fence) ++j;
    out.text = InsertFencedAssignment(lines, LastSettingLine(lines, i + 1, j), "hooks = true");
    table = true;
    break;
  }
  if (!table) {
    bool dotted = false;
    bool whole = false;
    size_t root_end = 0;  // past the last line of the user's root section
    for (size_t i = 0; i < first_header; ++i) {
      if (classes[i].Fence) break;
      root_end = i + 1;
      // A line that continues a multi-line value must not be read as a key of its own. root_end
      // has already moved past it, so an insertion cannot split the value.
      if (classes[i].Continuation) continue;
      std::optional<TOMLKeyPath> key = harnessconfig::CodexTOMLAssignmentKey(lines[i]);
      if (!key || key->empty() || (*key)[0] != "features") continue;
      (key->size() == 1 ? whole : dotted) = true;
    }
    // TOML closes an inline table where it is written: neither a dotted key nor a [features]
    // header may extend it later.
    if (whole) {
      out.state = FeatureHooksState::Unplaceable;
      return out;
    }
    // Once dotted keys such as features.x have defined the table, TOML forbids a [features] header
    // for it, so the setting has to be a dotted key too and stand before the first header.
    out.text = dotted ? InsertFencedAssignment(lines, LastSettingLine(lines, 0, root_end),
                                               "features.hooks = true")
                      : AppendFeaturesBlock(text);
  }
  // The line scan does not cover every way to define features, so the result is decoded once more.
  // If it fails, the caller gets the input back unchanged instead of a broken file.
  if (!DecodesAsToml(out.text)) {
    out.text = std::string(text);
    out.state = FeatureHooksState::Unplaceable;
  }
  return out;
}

// Stripping first also makes repeated runs settle: "a\n" gains the block, the next run strips it
// back to "a\n" and builds the same text again. When neither ensure nor an old fence asks for the
// switch, UserOn is returned without a lookup; it only means that there is nothing to warn about.
FeatureHooksEdit EnsureManagedFeatureHooks(std::string_view text, bool ensure) {
  const bool had = text.find(kFeaturesStartFence) != std::string_view::npos;
  std::string stripped = StripFencedBlock(text, kFeaturesStartFence, kFeaturesEndFence).first;
  if (!ensure && !had) return FeatureHooksEdit{std::move(stripped), FeatureHooksState::UserOn};
  return SetFeatureHooksTrue(stripped);
}

std::string NormalizeManagedFeatureHooks(std::string_view text, bool ensure) {
  return EnsureManagedFeatureHooks(text, ensure).text;
}

std::string FeatureHooksWarning(const std::string& path, FeatureHooksState state) {
  switch (state) {
    case FeatureHooksState::UserOff:
      return fmt::format(
          "codex: hooks disabled in config.toml: kit hooks not enabled ({} sets features.hooks "
          "to something other than true, and that setting is yours, so it was left as written; "
          "set it to true to let Codex run the kit's hooks)",
          path);
    // SetFeatureHooksTrue also gives this state for text that does not decode, but
    // MergeFeaturesToml turns such a file away before it asks for a warning.
    case FeatureHooksState::Unplaceable:
      return fmt::format(
          "codex: kit hooks not enabled: {} defines features in a form no line can be added to "
          "(an inline table), so it was left as written; add hooks = true to it to let Codex run "
          "the kit's hooks",
          path);
    default:
      return {};
  }
}

Status CheckUserConfigToml(const std::string& path, std::string_view text) {
  if (strutil::TrimSpace(text).empty()) return {};
  auto decoded = harnessconfig::DecodeCodexTOML(text);
  if (decoded.ok()) return {};
  std::string cause = decoded.error().Message();
  // Drops the decoder's six-character prefix, as the message around it already says TOML.
  if (strutil::HasPrefix(cause, "toml: ")) cause = cause.substr(6);
  return Errorf(
      "codex: your Codex config {} is not valid TOML ({}); fix it and run the command again, "
      "nothing was changed",
      path, cause);
}

Status ValidateConfigTomlBytes(const std::string& path, std::string_view data) {
  auto decoded = harnessconfig::DecodeCodexTOML(data);
  if (!decoded.ok()) return Errorf("{} is invalid TOML: {}", path, decoded.error());
  return {};
}

// The first check keeps malformed text from reaching the file. The last one proves only that the
// file parses, not that it equals text, and a failure there returns an error without restoring the
// earlier content.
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
  // A blank file has no comments to lose, so it counts as preserved even if the editor fell back
  // to the canonical form, and no warning is given.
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

// Writes straight through fsutil and takes no context, unlike WriteConfigTomlFileTracked, which
// passes its context on to the tracked write.
Status WriteConfigBytesAtomic(const std::string& path, std::string_view bytes) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750)) return Errorf("mkdir parent: {}", e);
  if (Error e = ValidateConfigTomlBytes(path, bytes)) return Errorf("validate encoded config: {}", e);
  if (Error e = fsutil::WriteFileAtomic(path, bytes, 0600)) return Errorf("write config: {}", e);
  auto back = fsutil::ReadFile(path);
  if (!back.ok()) return Errorf("read written config: {}", back.error());
  if (Error e = ValidateConfigTomlBytes(path, *back)) return Errorf("validate written config: {}", e);
  return {};
}

// The returned string is a warning, not a failure: a file whose own setting keeps the hooks off
// still gives a successful result.
Result<std::string> MergeFeaturesToml(const ctx::Context& ctx, const std::string& codex_root) {
  const std::string path = pathx::Join({codex_root, "config.toml"});
  if (Error e = MakeCodexManagedParent(codex_root, path, 0750))
    return Errorf("codex emitter: mkdir for config.toml: {}", e);
  auto current = fsutil::ReadFile(path);
  // A file that is there but cannot be read is not an empty one: rewriting
  // it would drop the user's settings.
  if (!current.ok() && !fsutil::IsNotExist(current.error()))
    return Errorf("codex emitter: read config.toml: {}", current.error());
  // An absent file is handled as empty text, so it is created holding just the managed block.
  const std::string before = current.ok() ? *current : std::string();
  ZV_TRY_STATUS(CheckUserConfigToml(path, before));
  FeatureHooksEdit edit = EnsureManagedFeatureHooks(before, true);
  // Unchanged text means no write at all, which covers a repeated install and a user setting that
  // is left alone. The warning is still returned, so it shows up on each run.
  if (current.ok() && edit.text == before) return FeatureHooksWarning(path, edit.state);
  if (!strutil::TrimSpace(edit.text).empty()) {
    if (Error e = ValidateConfigTomlBytes(path, edit.text))
      return Errorf("codex emitter: generated config.toml features block is malformed: {}", e);
  }
  if (Error e = WriteConfigTomlFileTracked(ctx, codex_root, path, edit.text, 0600))
    return Errorf("codex emitter: write config.toml features block: {}", e);
  return FeatureHooksWarning(path, edit.state);
}

}  // namespace zv::codex
