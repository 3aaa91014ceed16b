/*
 * SpawnZv forks a child whose output goes to two files and returns at once with its pid and their
 * paths. WaitSpawned takes that value, polls until the child ends or time runs out, and only then
 * reads the files. Call it once for a child, since it reaps the pid.
 */
#include "support/spawned_zv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zv::testing {

SpawnedZv SpawnZv(const std::string& home, const std::vector<std::string>& args, const RunOptions& opts,
                  const std::string& dir) {
  SpawnedZv z;
  z.out_path = dir + "/spawned.out";
  z.err_path = dir + "/spawned.err";
  // opts.program runs instead of zv, as it does for RunZv.
  const std::string bin = opts.program.empty() ? ZvBinary() : opts.program;
  // The strings and pointer arrays are built before the fork, so the child makes little more than
  // system calls. The arrays only point into bin, args and env, which must stay unchanged until
  // then.
  std::vector<std::string> env = ZvEnvironment(home, opts);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = opts.cwd.empty() ? home : opts.cwd;
  z.pid = ::fork();
  if (z.pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(z.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(z.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means the child's set-up failed, 127 that execve did.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return z;
}

SpawnedEnd WaitSpawned(const SpawnedZv& z, int timeout_ms) {
  SpawnedEnd end;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    pid_t r = ::waitpid(z.pid, &status, WNOHANG);
    if (r == z.pid) {
      end.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(z.pid, SIGKILL);
      ::waitpid(z.pid, &status, 0);
      // ended stays false here, and the SIGKILL gives exit code 137 (128 + 9).
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  end.out = ReadFile(z.out_path);
  end.err = ReadFile(z.err_path);
  return end;
}

}  // namespace zv::testing
