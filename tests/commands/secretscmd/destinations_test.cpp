/*
 * Checks which export destinations are turned away before anything is written: reserved Windows
 * device names on any platform, and paths that lead to standard streams, terminals or character
 * devices.
 */
#include <gtest/gtest.h>

#include "base/errors/error.h"
#include "commands/secretscmd/frame.h"

namespace zv::secretscmd {
namespace {

// Only the last path component counts, up to its first dot and without trailing spaces. So "aux
// .json" is reserved, while "nul/inside.age" and "COM10" are ordinary names.
TEST(ExportDestinations, WindowsDeviceNamesOnEveryPlatform) {
  struct Case {
    std::string path;
    bool reserved;
  } cases[] = {
      {"nul", true},        {"NUL.age", true},     {"nul.txt", true},      {"dir/COM1.age", true},
      {"Com1", true},       {"aux .json", true},   {"con .age", true},     {"LPT9", true},
      {"CONIN$", true},     {"conout$.age", true}, {"dir\\prn.age", true}, {"xcon", false},
      {"console.age", false}, {"COM10", false},    {"com.age", false},     {"nul/inside.age", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWindowsReservedDeviceName(c.path), c.reserved) << c.path;
}

TEST(ExportDestinations, StandardStreamsTerminalsAndDevicesAreRefused) {
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {"-", "secrets export: --out - would write the encrypted export to stdout; name a file instead"},
      {"/dev/stdout", "secrets export: --out /dev/stdout names a terminal or a standard stream, not a file"},
      {"/dev/./fd/1", "names a terminal or a standard stream"},
      {"\\dev\\stderr", "names a terminal or a standard stream"},
      {"/dev/tty", "names a terminal or a standard stream"},
      {"/dev/null", "secrets export: --out /dev/null is a terminal or character device, not a file"},
      {"out/NUL.age", "names a Windows reserved device"},
      {"/nonexistent/dir/export.age", ""},
      {"./-", ""},
  };
  // Messages are searched for as substrings, so rows may hold only a fragment. A path that does
  // not exist is accepted, and "./-" names a file, unlike a bare dash.
  for (const Case& c : cases) {
    Error e = RefuseStdoutOrTTYDestination(c.path);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << c.path << ": " << e.Message();
      continue;
    }
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(errors::ExitCode(e), 2) << c.path;
    EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace zv::secretscmd
