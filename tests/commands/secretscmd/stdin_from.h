// Standard input of this process read from a given text for the life of a
// value: a pipe put in place of descriptor 0, for the commands that read
// an answer or a code from it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace zv::secretscmd {

class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;
  // What the command left unread.
  std::string Rest() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
};

}  // namespace zv::secretscmd
