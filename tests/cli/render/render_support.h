// Shared pieces of the renderer tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/capabilities.h"
#include "cli/term/theme.h"

namespace zv::render::testsupport {

inline term::Lookup EnvOf(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// A writer that refuses every write, as standard output on a full disk does.
class FailingWriter : public io::Writer {
 public:
  Error Write(std::string_view) override {
    ++attempts;
    return Error::New("write: no space left on device");
  }
  int attempts = 0;
};

// A result with a fixed text per form; ToJSON fails when json_error is set.
class FakeVM : public ViewModel {
 public:
  json::Value doc = json::Value("doc");
  std::string json_error;

  Result<json::Value> ToJSON() const override {
    if (!json_error.empty()) return Error::New(json_error);
    return doc;
  }
  Error ToPlain(io::Writer& out) const override { return out.Write("plain\n"); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override {
    return out.Write("pretty " + std::to_string(theme.Caps.Width) + " " + term::StripANSI(theme.Marker("ok")) +
                     "\n");
  }
};

// Points file descriptor 1 at a file (or /dev/full) for the object's life,
// so that io::Stdout() writes there.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutRedirect() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_ = -1;
};

// Every test starts as a new command execution does.
inline void ResetRun() {
  ResetJSONOutputState();
  ResetEnvelopeNotices();
}

// A test that starts and ends with a clean run state.
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRun(); }
  void TearDown() override { ResetRun(); }
};

}  // namespace zv::render::testsupport
