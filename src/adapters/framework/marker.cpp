/*
 * Makes the exact bytes of a runtime's marker file, checks kits against them, and words the
 * errors, notices and warnings about files an install will not overwrite. RuntimeMarkerData is the
 * one source of the bytes, and the kit check compares paths through CollisionKey. Each error
 * struct builds its text as a chain: Message asks Recovery, which asks RecoveryCommand, which ends
 * in OwnershipRecoveryCommand. The New...Error functions then wrap struct and text into one typed
 * error. No state is kept between calls; the text builders are pure, except the two warnings that
 * read a link through LinkedLeaf.
 */
#include "adapters/framework/marker.h"

#include <unistd.h>

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {

namespace {

using strutil::Quote;

// The rule names the row's marker folder, else its project folder; a
// runtime with neither gets a rule for every file.
std::string CRLFAdvice(std::string_view target) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(target);
  std::string_view folder;
  if (row != nullptr) folder = runtimeinfo::ProjectNativeFolder(*row);
  return fmt::format(
      "the file has Windows (CRLF) line endings, which Git for Windows writes on checkout when "
      "core.autocrlf=true; keep Zolvane runtime files LF with a `.gitattributes` rule such as "
      "`{} text=auto eol=lf`",
      folder.empty() ? std::string("*") : std::string(folder) + "/**");
}

// Both ownership errors put this phrase right after the quoted path, so it has to read on as the
// rest of that sentence.
std::string OwnershipProblem(bool modified) {
  return modified ? "has foreign or modified content" : "is not owned by an Zolvane install";
}

// The leading space belongs to the note: an empty target then leaves no gap, and the warnings read
// "symbolic link and" rather than "symbolic link (to x) and".
std::string LinkNote(std::string_view link_target) {
  return link_target.empty() ? std::string() : fmt::format(" (to {})", link_target);
}

std::string UpdateCommand(bool global) {
  return global ? "zv update --global --yes" : "zv update --yes";
}

}  // namespace

// Kit markers are compared with this result byte for byte, so the order of the members, the
// compact form and the final newline are all part of the format. Changing one makes markers
// written earlier compare unequal.
Result<std::string> RuntimeMarkerData(std::string_view runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  // An unknown id and a known runtime whose row has no marker fail alike.
  if (row == nullptr || !row->runtime_marker) {
    return zv::Error::New(fmt::format("unsupported hook runtime {}", Quote(runtime)));
  }
  json::Object marker;
  marker.Append("schemaVersion", json::Value(1));
  marker.Append("runtime", json::Value(runtime));
  return json::Compact(json::Value(std::move(marker))) + "\n";
}

// Each kit passes two checks: a file at the marker path itself, then paths under hooks/ that
// merely fold to the same key. The first problem ends the run, so later kits are not looked at.
Status ValidateReservedRuntimeMarkerKits(const ctx::Context& ctx, std::string_view runtime,
                                         const std::vector<kitsource::KitID>& kits,
                                         std::string_view verified_runtime,
                                         const kitsource::Source& source) {
  // Built before the loop, so an unsupported runtime fails even when the kit list is empty.
  Result<std::string> marker = RuntimeMarkerData(runtime);
  if (!marker.ok()) return marker.error();
  const std::string marker_path(kRuntimeMarkerRelPath);
  const std::string marker_key = CollisionKey(marker_path);
  // A verification for another runtime does not count: its marker names that other runtime.
  const bool verified = verified_runtime == runtime;
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(source);

  for (const kitsource::KitID& kit : kits) {
    Result<bool> has = source.Exists(ctx, kit, marker_path);
    if (!has.ok()) {
      return Errorf("check reserved runtime marker in kit {}: {}", Quote(kit.str()), has.error());
    }
    if (has.value()) {
      // Without verification the mere presence of the file is refused, whatever it holds.
      if (!verified) {
        return zv::Error::New(fmt::format("kit {} contains reserved generated path {}",
                                          Quote(kit.str()), Quote(marker_path)));
      }
      Result<std::string> data = source.Read(ctx, kit, marker_path);
      if (!data.ok()) {
        return Errorf("read verified runtime marker in kit {}: {}", Quote(kit.str()), data.error());
      }
      // The comparison is exact, so a marker with a missing final newline or CRLF endings is
      // rejected too.
      if (data.value() != marker.value()) {
        return zv::Error::New(
            fmt::format("kit {} contains invalid generated marker for verified runtime {}",
                        Quote(kit.str()), Quote(runtime)));
      }
    }
    // A source that cannot walk folders gets only the exact-path check above.
    if (!walker) continue;
    Result<bool> hooks = source.Exists(ctx, kit, "hooks");
    if (!hooks.ok()) {
      return Errorf("check hooks directory in kit {}: {}", Quote(kit.str()), hooks.error());
    }
    if (!hooks.value()) continue;
    // When this is true, the marker's content has already been compared above, so the walk may let
    // that one spelling pass.
    const bool exact_allowed = has.value() && verified;
    Error walked = walker->WalkDir(ctx, kit, "hooks/", [&](const std::string& rel) -> zv::Error {
      // If the marker were hooks/m.json, a kit file hooks/M.json would fold to the same key and be
      // refused, since both name one file on a case-insensitive file system. The reported paths
      // must be relative to the kit, as the marker path is.
      if (CollisionKey(rel) != marker_key) return {};
      if (exact_allowed && rel == marker_path) return {};
      return zv::Error::New(
          fmt::format("kit {} contains path {} colliding with reserved generated path {}",
                      Quote(kit.str()), Quote(rel), Quote(marker_path)));
    });
    if (walked) return walked;
  }
  return {};
}

// The key serves for comparing only, not for opening files, as it may spell a name that does not
// exist: Hooks/A.js becomes hooks/a.js.
std::string CollisionKey(std::string_view path) {
  std::string clean = pathx::Clean(path);
  // Composing changes no ASCII text and case folding only lowers its
  // letters: the common all-ASCII path is folded here, without the
  // allocating Unicode mapping (a kit's every path is keyed).
  if (std::all_of(clean.begin(), clean.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : clean)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return clean;
  }
  // utf8proc_map fails on invalid UTF-8, so bad bytes are repaired first.
  std::string valid = strutil::ToValidUTF8(clean);
  utf8proc_uint8_t* out = nullptr;
  // Composing makes an e followed by a combining acute equal to the single letter é, and case
  // folding makes É equal to é. The length is passed explicitly because no null-terminated option
  // is set.
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  // If the mapping fails, the key is the cleaned path without folding, so identical paths still
  // get identical keys.
  if (n < 0) return valid;
  std::string key(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  // The library allocates this buffer with malloc and leaves it to the caller, hence free, and
  // only after the copy into key.
  std::free(out);
  return key;
}

// Kit k, target t, global, with no extra arguments gives `zv kit init k --target t --global
// --force --yes`. Extra arguments go before --force.
std::string OwnershipRecoveryCommand(std::string_view target, std::string_view kit, bool global,
                                     const RecoveryArgs& extra) {
  std::vector<std::string> words = {
      "zv", "kit", "init", std::string(kit), "--target", std::string(target)};
  if (global) words.push_back("--global");
  words.insert(words.end(), extra.begin(), extra.end());
  words.push_back("--force");
  words.push_back("--yes");
  return strutil::Join(words, " ");
}

std::string HookRuntimeCollisionError::RecoveryCommand(const RecoveryArgs& extra) const {
  return OwnershipRecoveryCommand(Target, Kit, Global, extra);
}

// Without RefreshAdoption the advice is one fixed sentence, and extra has no effect on it.
std::string HookRuntimeCollisionError::Recovery(const RecoveryArgs& extra) const {
  if (!RefreshAdoption) return "Re-run with --force to replace selected-kit collisions";
  return fmt::format(
      "Run `{}` to create a recovery snapshot and replace selected-kit collisions; this "
      "overwrites modified Zolvane-managed files",
      RecoveryCommand(extra));
}

// The text promises that no runtime files were changed, so this error has to be raised before the
// first of them is written.
std::string HookRuntimeCollisionError::Message(const RecoveryArgs& extra) const {
  return fmt::format(
      "{} emitter: preserving {} native hook runtime dependency {} would create a mixed-version "
      "hook runtime; no runtime files were changed. {}",
      Target, Kind, Quote(RelPath), Recovery(extra));
}

std::string RuntimeMarkerOwnershipError::RecoveryCommand(const RecoveryArgs& extra) const {
  return OwnershipRecoveryCommand(Target, Kit, Global, extra);
}

// The line-ending advice is added in brackets after the problem, so the sentence in Message still
// reads on.
std::string RuntimeMarkerOwnershipError::Problem() const {
  std::string problem = OwnershipProblem(Modified);
  if (CRLF) problem += " (" + CRLFAdvice(Target) + ")";
  return problem;
}

// Starts in lower case because Message places it after a semicolon; the statusline version follows
// a full stop and starts with a capital.
std::string RuntimeMarkerOwnershipError::Recovery(const RecoveryArgs& extra) const {
  return fmt::format("run `{}` to create a recovery snapshot and replace it",
                     RecoveryCommand(extra));
}

std::string RuntimeMarkerOwnershipError::Message(const RecoveryArgs& extra) const {
  return fmt::format("{} emitter: runtime marker {} {}; {}", Target, Quote(Path), Problem(),
                     Recovery(extra));
}

std::string StatuslineOwnershipError::RecoveryCommand(const RecoveryArgs& extra) const {
  return OwnershipRecoveryCommand(Target, Kit, Global, extra);
}

std::string StatuslineOwnershipError::Problem() const { return OwnershipProblem(Modified); }

std::string StatuslineOwnershipError::Recovery(const RecoveryArgs& extra) const {
  return fmt::format("Run `{}` to create a recovery snapshot and replace it",
                     RecoveryCommand(extra));
}

// Like the collision message, this one states that nothing was changed, which the marker message
// does not.
std::string StatuslineOwnershipError::Message(const RecoveryArgs& extra) const {
  return fmt::format("{} emitter: statusline target {} {}; no runtime files were changed. {}",
                     Target, Quote(Path), Problem(), Recovery(extra));
}

zv::Error NewHookRuntimeCollisionError(HookRuntimeCollisionError e) {
  // The text is taken in its own statement, before e is moved from. Inside the call below, the
  // order of the two arguments would be unspecified. The next two functions keep the same order.
  std::string msg = e.Error();
  return zv::Error::Typed(std::move(msg), std::move(e));
}

zv::Error NewRuntimeMarkerOwnershipError(RuntimeMarkerOwnershipError e) {
  std::string msg = e.Error();
  return zv::Error::Typed(std::move(msg), std::move(e));
}

zv::Error NewStatuslineOwnershipError(StatuslineOwnershipError e) {
  std::string msg = e.Error();
  return zv::Error::Typed(std::move(msg), std::move(e));
}

// The closing words come from the first source that is not empty. With snapshot id s1 and a
// recovery text both given, the notice says "backup s1 holds the previous copy" and drops the
// recovery text.
std::string RuntimeMarkerAdoptionNotice(std::string_view target, std::string_view marker_path,
                                        std::string_view snapshot_id, std::string_view recovery) {
  std::string tail;
  if (!snapshot_id.empty()) {
    tail = fmt::format("backup {} holds the previous copy", snapshot_id);
  } else if (!recovery.empty()) {
    tail = std::string(recovery);
  } else {
    tail = "no recovery snapshot was taken";
  }
  return fmt::format(
      "{} emitter: adopted the runtime marker {}: its bytes are exactly the marker Zolvane "
      "ships, but this kit's install record did not name it; the record names it now and no "
      "other file changed for it, so no action is needed ({})",
      target, Quote(marker_path), tail);
}

// The flag says whether the path itself is a link, the string where it points. Lstat looks at the
// link and not at its target, so a dangling link is still reported; a path that cannot be examined
// counts as no link.
std::pair<std::string, bool> LinkedLeaf(const std::string& path) {
  Result<fsutil::FileInfo> info = fsutil::Lstat(path);
  if (!info.ok() || !info->IsSymlink()) return {"", false};
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // Still a link, only its target is unknown; LinkNote then adds nothing to the warning.
  if (n < 0) return {"", true};
  // readlink writes no terminating zero, so the returned count is the only length: a target of 10
  // bytes cuts the buffer to 10.
  buf.resize(static_cast<size_t>(n));
  return {buf, true};
}

// The caller passes the link target here, while the two warnings below read it from disk when the
// text is made.
std::string LinkedAgentsMDWarning(std::string_view runtime, std::string_view path,
                                  std::string_view link_target, bool global) {
  return fmt::format(
      "{}: kit rules were not merged into {} because it is a symbolic link{} and Zolvane never "
      "writes through links; the link and its target are unchanged. To merge the rules, replace "
      "the link with a regular copy of its target, then run `{}`",
      runtime, path, LinkNote(link_target), UpdateCommand(global));
}

std::string LinkedStaleAgentsMDWarning(std::string_view runtime, const std::string& path,
                                       bool global) {
  return fmt::format(
      "{}: the kit's previous rules section in {} was kept because the file is a symbolic "
      "link{} and Zolvane never writes through links; the link and its target are unchanged. To "
      "remove the section, replace the link with a regular copy of its target, then run `{}`",
      runtime, path, LinkNote(LinkedLeaf(path).first), UpdateCommand(global));
}

std::string LinkedAgentsMDUninstallWarning(std::string_view runtime, const std::string& path,
                                           std::string_view start_marker,
                                           std::string_view end_marker) {
  // The section's first and last lines are quoted so that it can be removed by hand in the target.
  return fmt::format(
      "kit uninstall: {} AGENTS.md {} is a symbolic link{}, so the kit's rules section in it was "
      "kept with its ownership index; Zolvane never writes through links. To remove the "
      "section, delete the lines from {} through {} in the link target, or replace the link "
      "with a regular copy of its target and run the same `zv kit uninstall` command again",
      runtime, path, LinkNote(LinkedLeaf(path).first), start_marker, end_marker);
}

std::string UnprojectedMCPServersText(std::string_view target, std::string_view kit, size_t count) {
  // Nothing was left out, so there is nothing to say; the caller gets an empty string.
  if (count == 0) return {};
  return fmt::format(
      "{}: {} MCP server export(s) from kit {} not installed: Zolvane has no {} MCP projection "
      "yet; add them with {}'s own MCP configuration",
      target, count, Quote(kit), target, target);
}

}  // namespace zv::framework
