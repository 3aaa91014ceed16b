#include "gui/api/desktop.h"

#include "gui/api/health.h"
#include "gui/api/surfaces.h"

namespace zv::api {

DesktopAPIs::DesktopAPIs(ctx::Context /*ctx*/, EmitFunc /*emit*/, DesktopOptions opts)
    : opts_(std::move(opts)) {
  services_.push_back(NewHealthAPI(opts_.Version));
  services_.push_back(NewSurfacesAPI());
}

Error DesktopAPIs::SetEmitter(ctx::Context ctx, EmitFunc emit) {
  for (const auto& hub : hubs_) {
    if (Error err = hub->SetEmitter(ctx, emit); !err.ok()) return err;
  }
  return {};
}

void DesktopAPIs::OnShutdown() {
  for (const auto& hub : hubs_) hub->CancelAll();
}

}  // namespace zv::api
