// Stand-in agent programs for the runner tests: small shell scripts that
// replay lines, record their arguments, start grandchildren or hold the
// output pipes, and the checks that a process tree is gone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/procstat.h"
#include "support/testenv.h"

namespace zv::testing {

// Writes an executable /bin/sh script at dir/name and returns its path.
inline std::string WriteScript(const std::string& dir, const std::string& name,
                               const std::string& body) {
  const std::string path = dir + "/" + name;
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// True when pid no longer runs: gone, or a zombie waiting for its reaper.
inline bool ProcessGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::optional<char> state = zv::testing::ProcState(pid);
  return !state || *state == 'Z';
}

// A killed process takes a moment to be torn down by the kernel: looks
// until it is gone, for at most bound.
inline bool GoneWithin(int pid, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in announces a step by creating a file: looks until it is there,
// for at most bound.
inline bool AppearsWithin(const std::string& path,
                          std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The pid a stand-in wrote to path (0 when there is none).
inline int ReadPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

}  // namespace zv::testing
