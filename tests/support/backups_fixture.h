// Shared helpers of the snapshot store tests: a private home with the
// runtime folders inside it, files with modes, and looks at a tree.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "state/backups/store.h"
#include "platform/fsutil/file.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::backups::testing {

using zv::testing::ReadFile;
using zv::testing::WriteFile;

// A fresh home: HOME, ZOLVANE_HOME and the Claude home point into a
// temporary folder; the plugin folder override is cleared.
class Home {
 public:
  Home() {
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
  }
  const std::string& path() const { return home_.home(); }
  std::string zolvane() const { return home_.zolvane_home(); }
  std::string claude() const { return home_.home() + "/.claude"; }
  std::string backups() const { return zolvane() + "/backups"; }
  std::string Join(const std::string& rel) const { return home_.home() + "/" + rel; }

 private:
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
};

inline ctx::Context Bg() { return ctx::Context::Background(); }

inline void WriteMode(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every path below dir with its content ("<dir>" for folders, "-> target"
// for links), so a test can compare whole trees.
inline std::map<std::string, std::string> Tree(const std::string& dir,
                                               const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    std::string full = dir + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[prefix + n] = "<dir>";
      auto sub = Tree(full, prefix + n + "/");
      out.insert(sub.begin(), sub.end());
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
      out[prefix + n] = "-> " + std::string(buf, len > 0 ? static_cast<size_t>(len) : 0);
    } else {
      out[prefix + n] = ReadFile(full);
    }
  }
  return out;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Rewrites a snapshot's manifest through fn (and reseals when asked).
template <typename F>
void EditManifest(const std::string& snapshot_dir, F fn, bool reseal) {
  auto rec = ReadManifest(snapshot_dir);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  fn(*rec);
  if (reseal) SealManifestMetadata(*rec);
  ASSERT_FALSE(WriteManifest(snapshot_dir, *rec));
}

}  // namespace zv::backups::testing
