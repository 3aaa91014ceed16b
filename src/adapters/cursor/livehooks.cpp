/*
 * Reads an install's hooks.json back from disk and reports the events and scripts that the
 * ownership index can vouch for. The summary loads the index, finds the Cursor root, decodes the
 * file, and keeps an entry when its recorded hash matches and the scripts it names still have
 * their recorded digests. An entry that fails this is skipped, while a malformed document, or one
 * where no entry passes, is an error. Nothing is written.
 */
#include "adapters/cursor/livehooks.h"

#include <algorithm>
#include <fmt/format.h>

#include "adapters/cursor/hooks.h"
#include "adapters/cursor/ownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/anchor.h"

namespace zv::cursor {

Result<std::string> EmittedCursorRoot(const std::string& base_dir, bool global,
                                      const CursorGlobalPaths& global_paths) {
  if (!global) return pathx::Join({base_dir, ".cursor"});
  if (!global_paths) return Error::New("resolved Cursor mutation roots do not include .cursor");
  auto paths = global_paths();
  if (!paths.ok()) return paths.error();
  for (const std::string& p : *paths) {
    // Cleaning first lets a trailing slash through: "/h/.cursor/" becomes "/h/.cursor", whose last
    // element matches.
    const std::string c = pathx::Clean(p);
    if (pathx::Base(c) == ".cursor") return c;
  }
  return Error::New("resolved Cursor mutation roots do not include .cursor");
}

// There are three outcomes: no script for a value without hooks/, a script with a path for one
// inside the hooks folder, and a script without a path for one that mentions hooks/ but cannot be
// placed there. The last makes VerifiedCursorHookScripts give up on the whole entry.
CursorScriptRef EmittedCursorHookScriptPath(const std::string& root, const std::string& value) {
  std::string v(strutil::TrimSpace(value));
  // Backslashes become slashes so that .cursor\hooks\a.sh meets the same prefix tests as
  // .cursor/hooks/a.sh.
  std::replace(v.begin(), v.end(), '\\', '/');
  CursorScriptRef out;
  if (v.find("hooks/") == std::string::npos) return out;
  // A program run on a quoted script path: the quoted part is the script.
  if (size_t q1 = v.find('"'); q1 != std::string::npos) {
    // For node "/p/.cursor/hooks/a.js" the second call sees just the path. The text between two
    // neighbouring quotes holds no quote, so the recursion is one level deep.
    if (size_t q2 = v.find('"', q1 + 1); q2 != std::string::npos)
      return EmittedCursorHookScriptPath(root, v.substr(q1 + 1, q2 - q1 - 1));
  }
  out.isScript = true;
  std::string candidate;
  if (pathx::IsAbs(v)) {
    candidate = pathx::Clean(v);
  } else if (v.starts_with(".cursor/hooks/")) {
    // The value already contains .cursor, so it is joined to the parent of root: with root
    // /p/.cursor it becomes /p/.cursor/hooks/a.sh.
    candidate = pathx::Join({pathx::Dir(root), v});
  } else if (v.starts_with("./hooks/")) {
    candidate = pathx::Join({root, v.substr(2)});
  } else if (v.starts_with("hooks/")) {
    candidate = pathx::Join({root, v});
  } else {
    // An unquoted command line such as bash hooks/a.sh ends here, marked as a script but without a
    // path.
    return out;
  }
  candidate = pathx::Clean(candidate);
  // The test runs on the cleaned path, so hooks/../a.sh has become <root>/a.sh and gets no path.
  if (installtxn::PathWithinRoot(candidate, pathx::Join({root, "hooks"}))) out.path = candidate;
  return out;
}

std::optional<std::set<std::string>> VerifiedCursorHookScripts(
    const std::string& root, const json::Value& entry,
    const std::map<std::string, std::string>& path_hashes) {
  std::vector<std::string> candidates;
  if (const json::Value* args = entry.Get("args"); args && args->is_array())
    for (const json::Value& a : args->as_array())
      if (a.is_string()) candidates.push_back(a.as_string());
  if (const json::Value* cmd = entry.Get("command");
      cmd && cmd->is_string() && !cmd->as_string().empty())
    candidates.push_back(cmd->as_string());
  // An entry that names no script returns this set empty, which the caller accepts; nullopt is
  // what marks an entry as unproven.
  std::set<std::string> scripts;
  for (const std::string& c : candidates) {
    CursorScriptRef ref = EmittedCursorHookScriptPath(root, c);
    if (!ref.isScript) continue;
    if (!ref.path) return std::nullopt;
    auto want = path_hashes.find(*ref.path);
    if (want == path_hashes.end() || want->second.empty()) return std::nullopt;
    auto got = digest::Sha256File(*ref.path);
    // A file that cannot be read counts as changed. The recorded digest is lowercased so that the
    // case of its hex digits does not matter.
    if (!got.ok() || *got != strutil::ToLower(want->second)) return std::nullopt;
    scripts.insert(*ref.path);
  }
  return scripts;
}

Result<EmittedCursorHooks> SummarizeEmittedCursorHooks(const std::string& base_dir,
                                                       const std::string& out_dir, bool global,
                                                       const CursorGlobalPaths& global_paths) {
  const std::string index_path = pathx::Join({out_dir, cursor::kOwnershipFile});
  // A missing index means nothing can be proven: unlike an emission,
  // which starts from an empty one, the summary refuses it.
  auto present = fsutil::Lstat(index_path);
  if (!present.ok()) return Errorf("read ownership index: {}", present.error());
  auto idx = cursor::LoadOwnership(index_path, out_dir);
  if (!idx.ok()) return idx.error();
  EmittedCursorHooks out;
  // An index without hooks gives a valid, empty report, before the root is resolved or hooks.json
  // is read.
  if (idx->HookIDs.empty()) return out;
  auto root = EmittedCursorRoot(base_dir, global, global_paths);
  if (!root.ok()) return root.error();
  std::string hooks_file;
  // A missing hooks.json is an error here, because the index has just said that hooks were
  // written.
  if (Error e = cursor::ValidateCursorRuntimeConfigPath(pathx::Dir(*root), *root,
                                                        pathx::Join({*root, "hooks.json"}), false,
                                                        &hooks_file)) {
    return e;
  }
  auto text = fsutil::ReadFile(hooks_file);
  if (!text.ok()) return text.error();
  auto doc = json::Decode(*text);
  if (!doc.ok()) return Errorf("parse emitted hooks: {}", doc.error());
  if (!doc->is_object()) return Error::New("parse emitted hooks: the document is not an object");
  const json::Value* version = doc->Get("version");
  const json::Value* hooks = doc->Get("hooks");
  if (hooks != nullptr && !hooks->is_object() && !hooks->is_null())
    return Error::New("parse emitted hooks: hooks is not an object");
  int64_t v = 0;
  // Past this test hooks is known to be an object, which the as_object call below depends on.
  if (version == nullptr || !version->GetInt64(&v) || v != 1 || hooks == nullptr ||
      hooks->is_null()) {
    return Error::New("emitted hooks are not the Cursor v1 wrapper");
  }
  const std::set<std::string> owned(idx->HookIDs.begin(), idx->HookIDs.end());
  std::set<std::string> events, scripts;
  for (const auto& [event, entries] : hooks->as_object()) {
    if (!entries.is_array()) return Errorf("parse emitted hooks: {} is not a list", event);
    for (const json::Value& entry : entries.as_array()) {
      if (!entry.is_object()) return Errorf("parse emitted hooks: an entry of {} is not an object", event);
      const std::string key = cursor::HookOwnershipKey(event, entry);
      auto hash = idx->HookHashes.find(key);
      // The entry must be listed, have a recorded hash, and still hash to it. A user's own entry
      // or an edited one is passed over without an error.
      if (owned.count(key) == 0 || hash == idx->HookHashes.end() ||
          hash->second != cursor::HookHash(entry))
        continue;
      auto verified = VerifiedCursorHookScripts(*root, entry, idx->PathHashes);
      if (!verified) continue;
      // Both are sets, so two entries of one event that run the same script count as one event and
      // one script.
      events.insert(event);
      scripts.insert(verified->begin(), verified->end());
    }
  }
  if (events.empty()) return Error::New("ownership records no exact live hook entries");
  out.events.assign(events.begin(), events.end());
  out.scripts = static_cast<int>(scripts.size());
  out.hooksDir = pathx::Join({*root, "hooks"});
  return out;
}

}  // namespace zv::cursor
