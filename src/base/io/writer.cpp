#include "base/io/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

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
std::istream& Stdin() { return std::cin; }
Writer& Discard() {
  static DiscardWriter w;
  return w;
}

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

}  // namespace zv::io
