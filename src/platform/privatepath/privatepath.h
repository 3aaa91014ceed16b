// Private local storage: the trust levels of a store's home, folder and
// files, checked from each path's own status (never through a link), and the
// repairs a writer makes.
//
// Three levels:
//   - a safe home: a directory, not a link, owned by the user or root, that
//     no group or other can write (reading is fine);
//   - a private directory: a directory, not a link, owned by the user or
//     root, with no group or other bits at all;
//   - a private file: a regular file, not a link, owned by the user or root,
//     with no group or other bits.
// A store names its own refusal (its "unsafe local storage path" sentinel)
// and its message prefix in a Policy; the checks return that sentinel, or the
// status error as it came. The operational store and the analytics store both
// use these.
//
// A store's private folder and files are checked and repaired by
// platform/privatepath: a safe home (a directory, not a link, owned by the user
// or root, not group- or other-writable), a private directory and private
// files (no group or other bits, never a link). Each store passes its own
// refusal sentinel and message prefix. The Windows form of the same tests
// (over a descriptor's SDDL text) lives beside it as pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::privatepath {

struct Policy {
  std::string prefix;  // "operationalstore": the start of every message
  Error unsafe;        // the store's refusal sentinel
};

// The Zolvane home a store lives under, absolute and clean: home as given
// (relative to the working folder), or $HOME/.zolvane when empty. Messages
// start with the policy's prefix.
Result<std::string> AbsoluteHome(const Policy& policy, const std::string& home);

// The owner is the current user or root.
bool TrustedOwner(uint32_t uid);
// The owner of the look (its st_uid); FileInfo carries no owner.
Result<uint32_t> OwnerOf(const std::string& path);

// The checks, which only read. nil, the status error as it came, or
// policy.unsafe.
Error InspectSafeHome(const Policy& policy, const std::string& path);
Error InspectPrivateDir(const Policy& policy, const std::string& path);
Error InspectPrivateFile(const Policy& policy, const std::string& path);

// The repairs, which a writer runs.
//  - EnsureSafeHome creates a missing home (and its parents) with 0700
//    ("<prefix>: create home: ..."); an existing home is only checked, never
//    changed.
//  - EnsurePrivateDir creates the folder (0700, "<prefix>: create
//    directory: ..."), refuses a link, a non-directory or a foreign owner,
//    sets it to 0700 ("<prefix>: protect directory: ...") and checks it.
//  - EnsurePrivateFiles sets each existing path to 0600 and checks it;
//    missing paths are skipped, the first failure ends the loop.
Error EnsureSafeHome(const Policy& policy, const std::string& home);
Error EnsurePrivateDir(const Policy& policy, const std::string& root);
Error EnsurePrivateFiles(const Policy& policy, const std::vector<std::string>& paths);

// Sets mode on the entry at path through a handle opened without following a
// link (a link fails with ELOOP). Failures are path errors.
Error Protect(const std::string& path, uint32_t mode);

}  // namespace zv::privatepath
