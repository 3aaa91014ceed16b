#include <gtest/gtest.h>

#include <map>

#include "adapters/claude_code/statuslinecmd.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {
namespace {

std::string Fold(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A Windows volume as the comparison sees it: attributes, long names and
// file identities by path, looked up without regard to case as NTFS does.
struct FakeVolume {
  std::map<std::string, uint32_t> attrs;  // 0x10 folder, 0x400 reparse point, 0x80 file
  std::map<std::string, std::string> long_names;
  std::map<std::string, uint64_t> inode;
  WindowsPathPlatform Platform() const {
    WindowsPathPlatform p;
    p.attributes = [this](const std::string& path) -> Result<uint32_t> {
      auto it = attrs.find(Fold(path));
      if (it == attrs.end()) return fsutil::WinErr(fsutil::kWinFileNotFound);
      return it->second;
    };
    p.longPath = [this](const std::string& path) -> Result<std::string> {
      auto it = long_names.find(Fold(path));
      if (it == long_names.end()) return path;
      return it->second;
    };
    p.lstat = [this](const std::string& path) -> Result<fsutil::FileInfo> {
      auto it = inode.find(Fold(path));
      if (it == inode.end()) return fsutil::WinErr(fsutil::kWinFileNotFound);
      fsutil::FileInfo info;
      info.mode = 0100644;
      info.ino = it->second;
      info.dev = 1;
      return info;
    };
    return p;
  }
};

TEST(StatuslineWindowsPaths, SameFileRules) {
  FakeVolume v;
  v.attrs = {{"C:\\", 0x10},
             {"C:\\Users", 0x10},
             {"C:\\Users\\Me", 0x10},
             {"C:\\Users\\Me\\zv-demo-statusline.cjs", 0x80},
             {"C:\\Link", 0x410},
             {"C:\\Link\\zv-demo-statusline.cjs", 0x80},
             {"C:\\PROGRA~1", 0x10},
             {"C:\\PROGRA~1\\s.cjs", 0x80},
             {"C:\\Program Files", 0x10},
             {"C:\\Program Files\\s.cjs", 0x80}};
  v.long_names = {{"C:\\PROGRA~1\\s.cjs", "C:\\Program Files\\s.cjs"}};
  v.inode = {{"C:\\PROGRA~1\\s.cjs", 7}, {"C:\\Program Files\\s.cjs", 7}};
  auto fold = [](auto m) {
    std::decay_t<decltype(m)> out;
    for (auto& [k, val] : m) out[Fold(k)] = val;
    return out;
  };
  v.attrs = fold(v.attrs);
  v.long_names = fold(v.long_names);
  v.inode = fold(v.inode);
  auto p = v.Platform();
  // Case and separators differ: the same, unless a component is a reparse point.
  EXPECT_TRUE(SameStatuslineCommandPathWindows(p, "c:/users/me/ZV-DEMO-statusline.cjs",
                                               "C:\\Users\\Me\\zv-demo-statusline.cjs"));
  EXPECT_FALSE(SameStatuslineCommandPathWindows(p, "c:/link/ZV-DEMO-statusline.cjs",
                                                "C:\\Link\\zv-demo-statusline.cjs"));
  // Missing trailing components are tolerated below existing ones.
  EXPECT_TRUE(
      SameStatuslineCommandPathWindows(p, "C:/Users/Me/new/x.cjs", "c:\\users\\me\\NEW\\x.cjs"));
  // A short name reaches the same file through its long form.
  EXPECT_TRUE(
      SameStatuslineCommandPathWindows(p, "C:\\PROGRA~1\\s.cjs", "C:\\Program Files\\s.cjs"));
  // Device prefixes match only byte-identical twins; relative paths likewise.
  EXPECT_FALSE(SameStatuslineCommandPathWindows(p, "\\\\?\\C:\\Users\\Me\\zv-demo-statusline.cjs",
                                                "C:\\Users\\Me\\zv-demo-statusline.cjs"));
  EXPECT_TRUE(SameStatuslineCommandPathWindows(p, "\\\\?\\C:\\x", "\\\\?\\C:\\x"));
  EXPECT_FALSE(SameStatuslineCommandPathWindows(p, "a\\b.cjs", "A\\b.cjs"));
  EXPECT_TRUE(HasWindowsDevicePathPrefix(" //./pipe/x"));
  EXPECT_EQ(CleanWindowsCommandPath(" C:/a/../b/./c "), "C:\\b\\c");
  EXPECT_FALSE(WalkWindowsPathReparseComponents(p, "D:\\nothing", true));
}

}  // namespace
}  // namespace zv::claude_code
