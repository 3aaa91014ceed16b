#include "base/io/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <istream>

#if defined(__GLIBCXX__)
#include <ext/stdio_sync_filebuf.h>
#else
#include <iostream>
#endif

namespace zv::io {

Error FdWriter::Write(std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("write: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

namespace {
class DiscardWriter : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};
}  // namespace

Writer& Stdout() {
  static FdWriter w(1);
  return w;
}
Writer& Stderr() {
  static FdWriter w(2);
  return w;
}
std::istream& Stdin() {
#if defined(__GLIBCXX__)
  // What std::cin is while it is synced with C's stdin, built on first use:
  // <iostream> would construct all eight standard streams and their locales
  // at every start, and most runs never read their input.
  static __gnu_cxx::stdio_sync_filebuf<char> buf(stdin);
  static std::istream in(&buf);
  return in;
#else
  return std::cin;
#endif
}
Writer& Discard() {
  static DiscardWriter w;
  return w;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

}  // namespace zv::io
