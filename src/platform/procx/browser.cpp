#include "platform/procx/procx.h"

namespace zv::procx {

Error OpenBrowser(const std::string& url) {
  RunSpec spec;
#if defined(__APPLE__)
  spec.program = "open";
#else
  spec.program = "xdg-open";
#endif
  spec.args = {url};
  spec.discard_stderr = true;
  // The opener hands the address to the browser and returns; the browser
  // it starts is not part of its process group's lifetime here.
  spec.timeout = std::chrono::seconds(10);
  Result<RunOutput> r = Run(ctx::Context::Background(), spec);
  if (!r.ok()) return Errorf("could not open browser: {}", r.error());
  if (!r->ok()) return Errorf("could not open browser: {}", Error::New(DescribeExit(*r, spec.timeout)));
  return {};
}

}  // namespace zv::procx
