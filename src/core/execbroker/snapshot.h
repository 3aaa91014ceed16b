// The run snapshot: the private directory one entrypoint runs in.
//
// It holds a byte-for-byte copy of the store tree a grant names by digest,
// verified file by file while it is copied and then sealed read-only, the
// bound inputs, and empty output and scratch folders. The script never sees
// the store, so a change there during the run cannot reach it. A run holds
// its lock from before its directory exists until after it is gone, so the
// sweep of crashed runs never removes a live one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/skilltree/tree.h"
#include "platform/lockhome/lockhome.h"

namespace zv::execbroker {

inline constexpr std::string_view kCodeSnapshotRefused = "exec.snapshot_refused";

class Snapshot {
 public:
  std::string ID;       // 32 hex digits
  std::string Dir;      // <home>/tmp/exec-runs/<ID>
  std::string Package;  // <Dir>/pkg
  std::string Inputs;   // <Dir>/in
  std::string Output;   // <Dir>/out
  std::string Tmp;      // <Dir>/tmp
  std::string Digest;
  std::vector<skilltree::Entry> Files;  // the store entry's, in manifest order

  Snapshot() = default;
  Snapshot(Snapshot&&) = default;
  Snapshot& operator=(Snapshot&&) = default;
  ~Snapshot();

  // Copies the file at path into in/<name>, at most maxBytes, sealed.
  zv::Result<std::string> AddInput(const std::string& name, const std::string& path, int64_t maxBytes);
  // Writes secrets/<name> (0600, in a private 0700 folder) holding value.
  Status AddSecret(const std::string& name, std::string_view value);
  // Removes secrets/ and everything in it; nothing when it is gone.
  Status RemoveSecrets();
  // Re-verifies one file of pkg/ against Files.
  Status Recheck(const std::string& path) const;
  // Removes the snapshot; later calls do nothing.
  Status Close();

 private:
  friend zv::Result<std::unique_ptr<Snapshot>> NewSnapshot(const ctx::Context&, const std::string&,
                                                           const std::string&);
  friend zv::Result<std::unique_ptr<Snapshot>> NewPreviewSnapshot(const ctx::Context&, const std::string&,
                                                                  const std::string&);
  std::string home_;
  std::string previewBase_;  // a preview's throw-away base; empty for a run
  lockhome::Lock lock_;
  std::map<std::string, std::string> bound_;
  bool closed_ = true;
};

// Builds a run snapshot of the store entry digest ("sha256:<hex>").
zv::Result<std::unique_ptr<Snapshot>> NewSnapshot(const ctx::Context& ctx, const std::string& home,
                                                  const std::string& digest);
// The same layout for a dry run, in a throw-away zv-exec-preview-* folder
// of the system's temporary folder, with no run lock.
zv::Result<std::unique_ptr<Snapshot>> NewPreviewSnapshot(const ctx::Context& ctx, const std::string& home,
                                                         const std::string& digest);
// Removes this user's preview folders in tmp untouched for 24 hours.
void SweepStalePreviews(const std::string& tmp, std::chrono::system_clock::time_point now);
// Removes run directories whose run lock is free.
Status SweepStaleRuns(const std::string& home);

}  // namespace zv::execbroker
