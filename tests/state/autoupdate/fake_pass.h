// A background pass over stand-in children and operations: each child's
// exit code is looked up by its step, every call is recorded, and a step
// can run a hook (to cancel the run, take a lock, write standard error).
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "state/autoupdate/runner.h"
#include "support/testenv.h"

namespace zv::autoupdate {

struct FakeWorld {
  // "global", "self", "version" or a project directory -> exit code.
  std::map<std::string, int> exits;
  // Run while the child of that step "runs"; may cancel or write.
  std::map<std::string, std::function<void(const ctx::Context&, const ChildCommand&)>> during;
  // The step waits for its context to end, then reports this code.
  std::map<std::string, bool> hangs;
  std::string version_out = "zv 1.0.0\n";
  std::vector<std::string> steps;  // keys of the children run, in order
  std::vector<ChildCommand> commands;
  int probes = 0;
  Result<binaryupdate::LifecycleProbe> probe = binaryupdate::LifecycleProbe{"current", "", ""};
  Result<bool> rollback = false;
  Error redactor_err;  // set: the home's redactor cannot be built
  bool rollback_set = true;
  Result<bool> replacement = false;
  bool busy = false;
  std::map<std::string, std::string> git;  // dir -> state; "clean" when absent
  std::map<std::string, Error> registry;   // dir -> lookup error
  std::map<std::string, bool> live;
  bool runtime_installs = false;

  static std::string KeyOf(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--version") return "version";
    if (!args.empty() && args[0] == "self-update") return "self";
    if (args.size() > 1 && args[0] == "update" && args[1] == "--global") return "global";
    if (args.size() > 1 && args[0] == "update") return args[1];
    return "?";
  }

  Deps Make() {
    Deps d;
    d.RunChild = [this](const ctx::Context& c, const ChildCommand& cmd) -> Result<int> {
      const std::string key = KeyOf(cmd.Args);
      if (key == "version") {
        if (cmd.Stdout) (void)cmd.Stdout->Write(version_out);
        return exits.count("version") ? exits["version"] : 0;
      }
      steps.push_back(key);
      commands.push_back(cmd);
      if (auto it = during.find(key); it != during.end()) it->second(c, cmd);
      if (hangs[key]) {
        while (!c.Done()) (void)c.SleepFor(std::chrono::milliseconds(5));
        return -1;
      }
      return exits.count(key) ? exits[key] : 0;
    };
    d.ProbeLifecycle = [this](const ctx::Context&, const binaryupdate::LifecycleOptions&) {
      ++probes;
      return probe;
    };
    d.Now = [] { return std::chrono::system_clock::now(); };
    d.ReplacementPending = [this](const std::string&, const std::string&) { return replacement; };
    d.LifecycleBusy = [this](const ctx::Context&, const std::string&) { return busy; };
    d.LiveSession = [this](const std::string&, const std::string& dir, Time,
                           std::chrono::nanoseconds) -> Result<bool> { return live[dir]; };
    d.GitState = [this](const ctx::Context&, const std::string& dir) -> Result<std::string> {
      auto it = git.find(dir);
      return it == git.end() ? std::string("clean") : it->second;
    };
    d.WaitParent = [](const ctx::Context&, int64_t) { return true; };
    d.LookupProject = [this](const ctx::Context&, const std::string&, const std::string& dir) {
      auto it = registry.find(dir);
      return it == registry.end() ? Error() : it->second;
    };
    d.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    d.HasRuntimeInstalls = [this](const std::string&) { return runtime_installs; };
    d.HomeRedactor = [this](const std::string&) -> Result<TextRedactor> {
      if (redactor_err) return redactor_err;
      return TextRedactor([](std::string_view text) { return std::string(text); });
    };
    if (rollback_set) d.RollbackJournal = [this] { return rollback; };
    return d;
  }
};

// A home with a daily schedule and initialised project folders a, b, c.
class PassHome {
 public:
  explicit PassHome(const std::vector<std::string>& names = {"a", "b", "c"}) {
    std::string projects;
    for (const std::string& n : names) {
      const std::string dir = root_.Join(n);
      testing::WriteFile(dir + "/.zolvane/ownership.json", "{}");
      dirs_.push_back(dir);
      projects += "    - " + dir + "\n";
    }
    WriteConfig("daily", projects);
  }
  void WriteConfig(const std::string& schedule, const std::string& projects_yaml) {
    std::string text = "auto_update:\n  schedule: \"" + schedule + "\"\n";
    if (!projects_yaml.empty()) text += "  projects:\n" + projects_yaml;
    testing::WriteFile(home_ + "/config.yaml", text);
  }
  RunnerOptions Options() const {
    RunnerOptions o;
    o.Paths = autoupdate::PathsFor(home_);
    o.Executable = "/nonexistent/zv";
    o.Version = "1.0.0";
    return o;
  }
  const std::vector<std::string>& dirs() const { return dirs_; }
  const std::string& home() const { return home_; }

 private:
  testing::TempDir root_;
  std::string home_ = root_.Join("home");
  std::vector<std::string> dirs_;
};

}  // namespace zv::autoupdate
