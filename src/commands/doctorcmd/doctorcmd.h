// `zv doctor`: runs the installation's health checks (kits/doctorreport)
// and reports them in five groups with suggested fixes; `--fix` runs the fix
// commands of failing checks after asking, `--list` prints the check ids
// instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "kits/doctorreport/doctorreport.h"

namespace zv::doctorcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

class DoctorVM : public render::ViewModel {
 public:
  doctorreport::DoctorResult Result;
  bool Verbose = false;
  bool ExplicitCheck = false;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

class CheckListVM : public render::ViewModel {
 public:
  std::vector<std::string> Names;

  zv::Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
};

}  // namespace zv::doctorcmd
