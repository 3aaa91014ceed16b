/*
 * Turns mode bits into text: type and special letters first, then nine permission characters.
 */
#include "platform/fsutil/modetext.h"

#include <sys/stat.h>

namespace zv::fsutil {

std::string ModeText(uint32_t m) {
  std::string out;
  switch (m & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
    case S_IFCHR:
      out += 'D';
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    default:
      break;
  }
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  // Placed between the setgid and sticky letters to keep the documented order, apart from its 'D'.
  if ((m & S_IFMT) == S_IFCHR) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out.push_back('-');
  static constexpr char kRWX[] = "rwxrwxrwx";
  // Tests bits from 0400 down to 0001: 0750 gives "rwxr-x---".
  for (int i = 0; i < 9; ++i) out += (m & (0400u >> i)) ? kRWX[i] : '-';
  return out;
}

}  // namespace zv::fsutil
