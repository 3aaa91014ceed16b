// Shared by the sandbox tests: a private home with the exec broker switched
// on, run folders, and the fake engine program (fake_engine.py) put on PATH
// as "docker" or "podman", answering from a config file of the test's own.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::sandbox::testing {

inline constexpr const char* kImage =
    "zv/canary@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid container run of a script in folders below dir.
inline Spec ContainerSpec(const std::string& dir) {
  Spec s;
  s.Package = dir + "/pkg";
  s.Inputs = dir + "/in";
  s.Output = dir + "/out";
  s.Tmp = dir + "/tmp";
  s.OutputWritable = true;
  s.Interpreter = {"/bin/sh", "", kImage};
  s.Entrypoint = "run.sh";
  s.Limits = {std::chrono::seconds(20), 7, 256, 1, 65536};
  return s;
}

inline void MakeRunDirs(const std::string& dir) {
  for (const char* sub : {"pkg", "in", "out", "tmp", "secrets"})
    ::mkdir((dir + "/" + sub).c_str(), 0700);
}

// The fake engine in <dir>/bin, first on PATH, with the broker switched on
// and a private home.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& engine) : engine_(engine) {
    ::mkdir(bin().c_str(), 0700);
    zv::testing::WriteFile(program(), "#!/bin/sh\nexec /usr/bin/python3 " +
                                          zv::testing::SourceDir() +
                                          "/tests/install/sandbox/fake_engine.py \"$0\" \"$@\"\n");
    ::chmod(program().c_str(), 0755);
    env_.Set("PATH", bin() + ":/usr/bin:/bin");
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
    env_.Set("DOCKER_HOST", "");
    env_.Set("CONTAINER_HOST", "");
    env_.Set("CONTAINER_CONNECTION", "");
    Configure(json::Object{});
  }

  const std::string& dir() const { return dir_.path(); }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string program() const { return bin() + "/" + engine_; }

  // Replaces config.json; the image kImage is present and clean unless the
  // config names images of its own.
  void Configure(json::Object cfg) {
    if (!cfg.Has("images")) {
      json::Object images;
      images.Set(kImage, "linux|amd64|0|[\"PATH=/usr/bin:/bin\",\"LANG=C\"]");
      cfg.Set("images", json::Value(std::move(images)));
    }
    if (!cfg.Has("image_env"))
      cfg.Set("image_env", json::Value(json::Array{json::Value("PATH=/usr/bin:/bin"),
                                                   json::Value("LANG=C")}));
    if (!cfg.Has("info"))
      cfg.Set("info", engine_ == "docker" ? "24.0.7|linux|x86_64|[\"name=seccomp,profile=builtin\"]"
                                          : "4.3.1|linux|amd64|false|false");
    zv::testing::WriteFile(bin() + "/config.json", json::Encode(json::Value(std::move(cfg))));
  }

  // Every call's arguments, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(bin() + "/calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Decode(line);
      if (!v.ok()) continue;
      std::vector<std::string> args;
      for (const json::Value& a : v->Get("args")->as_array()) args.push_back(a.as_string());
      out.push_back(args);
    }
    return out;
  }
  std::vector<std::string> CallLines() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(strutil::Join(c, " "));
    return out;
  }

  Container Backend() const {
    Container c;
    c.Engine = engine_;
    c.Path = program();
    return c;
  }

 private:
  std::string engine_;
  zv::testing::ScopedHome home_;
  zv::testing::TempDir dir_;
  env::ScopedOverride env_;
};

}  // namespace zv::sandbox::testing
