#include "platform/fsutil/modetext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace zv::fsutil {
namespace {

TEST(ModeText, TypeAndSpecialLettersPrecedeThePermissions) {
  struct Case {
    uint32_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0755 | S_ISUID, "urwxr-xr-x"},
      {S_IFDIR | 0750, "drwxr-x---"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0600, "Srw-------"},
      {S_IFBLK | 0660, "Drw-rw----"},
      // A character device is a device that is also a character device; the
      // special bits sit between the two letters.
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFCHR | S_ISGID | 0620, "Dgcrw--w----"},
      {0, "----------"},
  };
  for (const Case& c : cases) EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace zv::fsutil
