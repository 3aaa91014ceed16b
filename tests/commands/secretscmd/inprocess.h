// Runs `zv secrets` commands in this process, with their output captured,
// for tests that stand in the caller identification or the child runner.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "commands/secretscmd/secretscmd.h"

namespace zv::secretscmd {

struct Ran {
  Error err;
  std::string out, err_text;
  int code() const { return err ? errors::ExitCode(err).value_or(1) : 0; }
};

// The words after "zv secrets".
inline Ran RunCmd(std::vector<std::string> args) {
  auto root = NewCmd();
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs(std::move(args));
  Ran r;
  r.err = root->ExecuteC().err;
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

}  // namespace zv::secretscmd
