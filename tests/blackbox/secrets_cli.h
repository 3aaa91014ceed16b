// A fixture for black-box tests of the `zv secrets` commands: a private
// home and a private session bus with gnome-keyring's Secret Service for
// the default keychain backend, and helpers that run zv piped or on a
// terminal and check that no stored value shows up where none belongs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "support/keyring_standin.h"
#include "support/pty_session.h"
#include "support/testenv.h"

namespace zv::testing {

class SecretsCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!bus_->missing().empty()) GTEST_SKIP() << "needs " << bus_->missing();
    std::filesystem::create_directories(home.home() + "/tmp");
  }
  RunOptions Opts(RunOptions o = {}) const {
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    o.env.emplace("NO_COLOR", "1");
    o.env.emplace("TMPDIR", home.home() + "/tmp");
    return o;
  }
  std::vector<std::string> Args(std::vector<std::string> a) const {
    a.insert(a.begin(), "secrets");
    return a;
  }
  RunResult zv(std::vector<std::string> args, RunOptions o = {}) {
    RunResult r = RunZv(home.home(), Args(args), Opts(std::move(o)));
    NoValueIn(r.out + r.err);
    return r;
  }
  RunResult Pipe(std::vector<std::string> args, const std::string& in) {
    RunOptions o;
    o.stdin_data = in;
    return zv(std::move(args), o);
  }
  // Stores a value under ref through `secrets set`.
  void Store(const std::string& ref, const std::string& value) {
    RunResult r = Pipe({"set", ref, "--value=-"}, value);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Runs zv at a terminal, typing each answer once its prompt shows.
  RunResult AtPty(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& answers, RunOptions o = {}) {
    PtySession pty(home.home(), Args(args), Opts(std::move(o)));
    for (const auto& [prompt, answer] : answers) {
      if (!pty.WaitFor(prompt)) {
        ADD_FAILURE() << "no prompt " << prompt << " in:\n" << pty.Seen();
        return pty.Finish();
      }
      pty.Type(answer + "\r");
    }
    RunResult r = pty.Finish();
    NoValueIn(r.out);
    return r;
  }
  // The JSON document in terminal text that holds prompts before it.
  json::Value JsonAfterPrompts(const std::string& text) const {
    size_t at = text.find("\n{");
    return Json(at == std::string::npos ? text : text.substr(at + 1));
  }
  json::Value Json(const std::string& text) const {
    auto v = json::Decode(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
  }
  // Values a test registers as secret; none may show up in any output.
  void Secret(const std::string& v) { secret_values_.push_back(v); }
  void NoValueIn(const std::string& text) const {
    for (const std::string& v : secret_values_)
      EXPECT_EQ(text.find(v), std::string::npos) << "a stored value leaked into the output";
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  static inline StandIn* bus_ = nullptr;
  ScopedHome home;
  TempDir files;  // inputs and outputs outside the home
  std::vector<std::string> secret_values_;
};

}  // namespace zv::testing
