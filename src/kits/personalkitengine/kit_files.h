// The files of one personal kit folder (kits/personal/<name>/ under the
// home) as one in-memory set: read within fixed caps, edited in memory,
// optionally written to a scratch folder to preview what it composes, and
// turned into a list of store changes bound to the bytes that were read.
// The commit writes that list in one skill-store transaction under the kit
// lifecycle lock, after a rollback snapshot of the folder whenever an
// existing file is rewritten or removed; nothing writes a personal kit's
// files any other way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skillstore/store.h"

namespace zv::personalkitengine {

inline constexpr size_t kMaxKitFiles = 10000;
inline constexpr int64_t kMaxKitBytes = 67108864;

struct kitFiles {
  std::map<std::string, std::string> files;  // "/"-separated path -> bytes
  std::map<std::string, bool> dirs;
  std::map<std::string, bool> exec;

  kitFiles Clone() const { return *this; }
  void Remove(const std::string& path);
  Error CheckSize() const;
  // The set written into a new scratch folder; the caller removes it.
  Result<std::string> Materialize() const;
  void RemoveTree(const std::string& dir);
  void DropListLines(const std::string& listPath, const std::string& value,
                     const std::function<std::string(const std::string&)>& normalize);
  void KeepExecOfUnchanged(const kitFiles& old, const std::string& dir);
};

Result<kitFiles> ReadKitFiles(const std::string& dir);
// The changes that turn old into edited, sorted by path; Root stays empty.
std::vector<skillstore::Change> FileChanges(const kitFiles& old, const kitFiles& edited);

// Commits changes (kit-relative paths) for personal kit name whose folder
// is kitDir; before runs under the lock before anything is written. The
// snapshot id is empty when none was taken.
Result<std::string> CommitKitFiles(const ctx::Context& ctx, const std::string& name,
                                   const std::string& kitDir,
                                   std::vector<skillstore::Change> changes,
                                   const std::function<void(const std::string&)>& warn,
                                   const std::function<Error()>& before);

// Under the kit lifecycle lock: finishes or undoes an interrupted
// skill-store transaction, then removes what killed writers left in kitDir
// (when given), so that a plan reads the folder as the last finished write
// left it. CommitKitFiles does the same before it writes.
Error RecoverPersonalKit(const ctx::Context& ctx, const std::string& kitDir);

// The name: of a SKILL.md front matter, or "".
std::string SkillName(std::string_view data);

}  // namespace zv::personalkitengine
