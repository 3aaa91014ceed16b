// The view of the report of every store-backed skill transition
// (plan_report.h): the JSON envelope, and the plain text, which passes every
// value that comes from a release, a receipt or the disk through neutralize,
// so no skill or file name can drive the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {

class VendraPlanVM : public render::ViewModel {
 public:
  explicit VendraPlanVM(skilltransition::VendraPlanData data) : data_(std::move(data)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;
  std::string PlainText() const;
  const skilltransition::VendraPlanData& data() const { return data_; }

 private:
  skilltransition::VendraPlanData data_;
};

}  // namespace zv::skillscmd
