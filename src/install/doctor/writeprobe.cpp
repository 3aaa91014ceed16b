/*
 * Tests a folder by opening it as a root and creating, closing and removing one file through that
 * handle.
 */
#include "install/doctor/writeprobe.h"

#include <fcntl.h>

#include <random>

#include <fmt/format.h>

#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::doctor {

Error ProbeDirWritable(const std::string& dir) {
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return root.error();
  std::random_device rd;
  // Zero padding to eight hex digits keeps the random part at least sixteen characters long.
  const std::string name =
      fmt::format("{}{:08x}{:08x}", kWriteProbePrefix, rd(), rd());
  auto f = root->OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f.ok()) {
    (void)root->Close();
    return f.error();
  }
  (void)f->Close();
  (void)root->Remove(name);
  (void)root->Close();
  return {};
}

}  // namespace zv::doctor
