// The built zv started in the background, for tests of its long-running
// commands (daemons) that signal it or wait for it to stop by itself. Its
// standard output and error go to files, read once it has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zv::testing {

struct SpawnedZv {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Starts zv (or opts.program) with the environment RunZv would give it; its
// output goes to files under dir.
SpawnedZv SpawnZv(const std::string& home, const std::vector<std::string>& args, const RunOptions& opts,
                  const std::string& dir);

struct SpawnedEnd {
  bool ended = false;  // false: still running after the wait, then killed
  int exit_code = -1;  // exit status, or 128+signal
  std::string out, err;
};

// Waits up to timeout_ms for the process to end; kills it after that.
SpawnedEnd WaitSpawned(const SpawnedZv& z, int timeout_ms);

}  // namespace zv::testing
