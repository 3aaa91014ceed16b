#include "adapters/framework/emitruns.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/env/env.h"
#include "platform/fsutil/file.h"

namespace zv::framework {
namespace {

std::mutex& RunsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, int, std::less<>>& Runs() {
  static std::map<std::string, int, std::less<>> runs;
  return runs;
}

}  // namespace

void NoteEmitterRun(std::string_view runtime) {
  {
    std::lock_guard<std::mutex> lock(RunsMu());
    ++Runs()[std::string(runtime)];
  }
  const std::string trace = env::Get(kEmitTraceVariable);
  if (trace.empty()) return;
  // A trace is a measurement aid: a file that cannot be written loses the
  // line, never the install.
  auto f = fsutil::OpenAppend(trace, 0600);
  if (!f.ok()) return;
  (void)f->Write("emit " + std::string(runtime) + "\n");
  (void)f->Close();
}

int EmitterRuns(std::string_view runtime) {
  std::lock_guard<std::mutex> lock(RunsMu());
  auto it = Runs().find(runtime);
  return it == Runs().end() ? 0 : it->second;
}

}  // namespace zv::framework
