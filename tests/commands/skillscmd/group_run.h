// The skills group run in process over a registry opener of the test's
// choosing, as the command line would run it, with what it wrote kept.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/skillscmd.h"

namespace zv::skillscmd {

struct Ran {
  int exit = 0;
  std::string out, err, message, jsonCode;
};

inline Ran RunGroup(VendraOpener opener, std::vector<std::string> words) {
  auto cmd = NewSkillsCmdWithVendra(std::move(opener));
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  render::ResetJSONOutputState();
  cmd->SetArgs(std::move(words));
  cmdtree::ExecResult r = cmd->ExecuteC();
  return {r.err ? errors::ExitCodeFor(r.err) : 0, out.str(), err.str(), r.err ? r.err.Message() : "",
          r.err ? errors::JSONErrorCode(r.err) : ""};
}

// An opener handing out one provider the test keeps.
inline VendraOpener OpenerOf(std::shared_ptr<skillsource::Provider> p) {
  return [p](cmdtree::Command&) -> Result<std::shared_ptr<skillsource::Provider>> { return p; };
}

}  // namespace zv::skillscmd
