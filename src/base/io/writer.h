// Output streams as values that report their failures. Commands write through
// a Writer so tests can capture output and a broken standard output (EPIPE,
// ENOSPC on /dev/full) becomes an error instead of a silent loss.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace zv::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of s, or fails.
  virtual Error Write(std::string_view s) = 0;
  // The file descriptor behind the writer, or -1 (buffers, discard).
  virtual int Fd() const { return -1; }
};

// The process's standard streams: unbuffered, every Write goes to the fd.
// Stdout() and Stderr() are singletons, so identity comparison tells whether a
// writer is the process's standard output.
Writer& Stdout();
Writer& Stderr();
// A writer that drops everything.
Writer& Discard();
// The process's standard input, read as std::cin reads it. Commands that
// prompt reach it here rather than through <iostream>, whose stream
// initialiser would run at every start of the program.
std::istream& Stdin();

// Collects output in memory.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view s) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// True when fd is a terminal.
bool IsTerminal(int fd);

}  // namespace zv::io
