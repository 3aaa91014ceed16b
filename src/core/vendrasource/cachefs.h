// The registry cache's file guards: nothing below the cache directory is
// read, written or replaced through a symbolic link, and no path leaves it.
//
// Each access opens the cache directory and every folder below it from its
// parent's descriptor without following a link, so a component swapped for
// a link between a look and the use is refused too. Files are written
// atomically with mode 0600; folders are made with mode 0700.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "platform/fsutil/anchored.h"

namespace zv::vendrasource {

inline constexpr uint32_t kCacheFileMode = 0600;
inline constexpr uint32_t kCacheDirMode = 0700;

// The components of path below cacheDir; a path outside it fails with
// "vendrasource: cache path escapes the cache directory".
Result<std::vector<std::string>> CacheParts(const std::string& cacheDir, const std::string& path);

// Fails with the file system's error when path cannot be looked at (missing:
// an error fsutil::IsNotExist recognizes) and with
// "vendrasource: <path> is a link or junction, refused" for a link.
Status RefuseLink(const std::string& path);

// Checks the cache directory and every component down to path; a missing
// one fails as "does not exist".
Status RefuseLinkedPath(const std::string& cacheDir, const std::string& path);

// Makes dir and its parent (mode 0700) without passing through a link.
Status EnsureCacheDir(const std::string& dir);

// The regular file path below cacheDir, opened for reading without following
// a link anywhere on the way.
Result<fsutil::OpenedFile> OpenCacheFile(const std::string& cacheDir, const std::string& path);

// The bytes of path, at most cap of them ("body exceeds its size cap").
Result<std::string> ReadCacheFile(const std::string& cacheDir, const std::string& path, int64_t cap);

// The anchored root of dir (the cache directory or a folder below it),
// opened without following a link on the way; nothing is made.
Result<fsutil::Root> OpenCacheRoot(const std::string& cacheDir, const std::string& dir);

// Sets the access and modification times of the regular file path.
Status TouchCacheFile(const std::string& cacheDir, const std::string& path, std::chrono::system_clock::time_point t);

// Replaces file (directly in dir, below cacheDir) with data, making the
// folders on the way; a link in file's place is refused, never replaced.
Status WriteCacheFile(const std::string& cacheDir, const std::string& dir, const std::string& file,
                      std::string_view data);

}  // namespace zv::vendrasource
