// The one gate every native Antigravity file passes. A file is replaced only
// when this kit's last emission wrote exactly the bytes on disk, or under
// authorized force; a file the user changed is kept with a warning, one a
// sibling kit owns is left to it with a notice. Every replacement is
// captured first, so a failed emission puts everything back.
//
// What a kit owns is recorded in two JSON files in its lifecycle folder;
// the lifecycle folders of the other kits lie beside it and are read so that
// no kit silently takes another's file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/observer.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::agy {

inline constexpr const char* kPathsFile = ".zolvane/native-skill-paths.json";
inline constexpr const char* kHashesFile = ".zolvane/native-skill-hashes.json";

// One change the rollback can undo.
struct NativeMutation {
  std::string root;
  std::string path;
  bool existed = false;
  std::string data;
  uint32_t mode = 0;
  std::vector<std::string> createdDirs;  // deepest first
};

using HashTable = std::map<std::string, std::string>;
using HashSetTable = std::map<std::string, std::set<std::string>>;

// Observers of the install transaction around every native change: the
// framework's per-runtime observers (framework/observer.h) under agy's id.
ctx::Context WithMutationObserver(const ctx::Context& parent, framework::MutationObserver obs);

struct WriteOutcome {
  bool written = false;
  bool owned = false;
};

class NativeWritePolicy {
 public:
  static Result<NativeWritePolicy> New(const ctx::Context& ctx, const std::string& lifecycle,
                                       const framework::EmitRequest& req);

  Result<WriteOutcome> Write(const std::string& root, const std::string& dest,
                             const std::string& label, std::string_view data);
  Error WriteOwnershipIndexes(const std::string& lifecycle);
  void Commit() { mutations_.clear(); }
  Error Rollback();

  // Removes the agent files the previous emission recorded that this one
  // no longer owns; returns one line per file removed or left.
  Result<std::vector<std::string>> PruneStaleAgents(
      const std::string& root, const std::string& agents,
      const std::map<std::string, std::string>& blocked);

  const std::vector<std::string>& Warnings() const { return warnings_; }
  const std::vector<std::string>& Notices() const { return notices_; }
  const std::vector<std::string>& Preserved() const { return preserved_; }
  const HashTable& Next() const { return next_; }

  // Test seams around the capture of a replacement.
  std::function<Error(const std::string&)> beforeCapture;
  std::function<Error(const std::string&)> afterCapture;

 private:
  // Formerly `record`.
  Error RecordMutation(const NativeMutation& m, std::string_view data, uint32_t mode);

  ctx::Context ctx_ = ctx::Context::Background();
  framework::EmitRequest req_;
  HashTable prior_;
  HashSetTable shared_;
  HashTable next_;
  std::vector<std::string> preserved_;
  std::vector<std::string> warnings_;
  std::vector<std::string> notices_;
  std::vector<NativeMutation> mutations_;
};

std::string HashNativeBytes(std::string_view data);

// Both made absolute against the working folder and cleaned.
Error AbsoluteManagedPaths(const std::string& root, const std::string& path, std::string* aroot,
                           std::string* apath);

Result<NativeMutation> CaptureNativeMutation(const std::string& root, const std::string& path,
                                             std::string* digest);
Error ValidateCapturedNativeState(const std::string& path, bool existed,
                                  const std::string& digest);
std::vector<std::string> MissingManagedDirs(const std::string& root, const std::string& dir);

std::optional<std::string> NativeHashAtPath(const HashTable& t, const std::string& path);
bool NativePathsReferToSameFile(const std::string& a, const std::string& b);
std::string NativeHashSetKey(const HashSetTable& t, const std::string& path);
const std::set<std::string>* NativeHashSetAtPath(const HashSetTable& t, const std::string& path);

struct Ownership {
  std::vector<std::string> paths;
  HashTable hashes;
};
Result<Ownership> LoadNativeOwnership(const std::string& folder, bool strict);
Result<HashSetTable> LoadSiblingNativeHashes(const std::string& lifecycle);

}  // namespace zv::agy
