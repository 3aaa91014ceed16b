// Installs a generated kit natively into a Claude home the way a kit
// install does (prepare, then apply), for bench/emit.sh; or, with "cursor",
// "opencode", "omp", "pi", "grok" or "dsh", a kit as its kit.yaml declares it
// into a Cursor home, an OpenCode configuration root, an OMP profile folder,
// a Grok Build root or a DSH root (global form, its records in the product
// home) or a Pi profile (its records in the profile's extension folder; HOME
// is the product home, so the default profile is not the one written).
// Usage: emit_driver <kits-root> <skill-count> <claude-home> <product-out>
//        emit_driver cursor <kits-root> <kit> <cursor-base> <product-home>
//        emit_driver opencode <kits-root> <kit> <opencode-root> <product-home>
//        emit_driver omp <kits-root> <kit> <omp-profile> <product-home>
//        emit_driver pi <kits-root> <kit> <pi-profile> <product-home>
//        emit_driver grok <kits-root> <kit> <grok-root> <product-home>
//        emit_driver dsh <kits-root> <kit> <dsh-root> <product-home>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "adapters/claude_code/emitter.h"
#include "adapters/cursor/emitter.h"
#include "adapters/dsh/emitter.h"
#include "adapters/grok/emitter.h"
#include "adapters/omp/emitter.h"
#include "adapters/opencode/emitter.h"
#include "adapters/pi/emitter.h"
#include "base/ctx/context.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace {

int globalInstall(char** argv) {
  const std::string runtime = argv[1];
  if (runtime == "cursor") ::setenv("ZOLVANE_CURSOR_HOME", argv[4], 1);
  if (runtime == "omp") ::setenv("ZOLVANE_OMP_HOME", argv[4], 1);
  if (runtime == "pi") {
    ::setenv("PI_CODING_AGENT_DIR", argv[4], 1);
    ::setenv("HOME", argv[5], 1);
  }
  if (runtime == "grok") ::setenv("GROK_HOME", argv[4], 1);
  if (runtime == "dsh") ::setenv("DSH_HOME", argv[4], 1);
  if (runtime == "opencode") {
    ::setenv("ZOLVANE_OPENCODE_HOME", argv[4], 1);
    // No program is asked for its version.
    ::setenv("ZOLVANE_OPENCODE_MAJOR", "2", 1);
  }
  ::setenv("ZOLVANE_HOME", argv[5], 1);
  ::setenv("ZOLVANE_QUIET_EMITTER", "1", 1);
  auto source = zv::kitsource::NewLocalFS(argv[2]);
  if (!source.ok()) {
    std::fprintf(stderr, "%s\n", source.error().Message().c_str());
    return 1;
  }
  auto ctx = zv::ctx::Context::Background();
  auto kit = zv::kitloader::Load(ctx, **source, zv::kitsource::KitID(argv[3]));
  if (!kit.ok()) {
    std::fprintf(stderr, "%s\n", kit.error().Message().c_str());
    return 1;
  }
  zv::framework::EmitRequest req;
  req.Kit = std::make_shared<zv::kitloader::Kit>(std::move(kit).value());
  req.Source = *source;
  req.Global = true;
  req.Merge = true;
  req.LifecycleDir = std::string(argv[5]) + "/adapters/" + runtime + "/" + argv[3];
  req.OutDir = std::string(argv[5]) + "/adapters/" + runtime;
  if (runtime == "pi") req.LifecycleDir.clear();
  zv::cursor::Emitter cursor;
  zv::opencode::Emitter opencode;
  zv::omp::Emitter omp;
  zv::pi::Emitter pi;
  zv::grok::Emitter grok;
  zv::dsh::Emitter dsh;
  zv::framework::Emitter& emitter = runtime == "opencode"
                                        ? static_cast<zv::framework::Emitter&>(opencode)
                                    : runtime == "omp"  ? static_cast<zv::framework::Emitter&>(omp)
                                    : runtime == "pi"   ? static_cast<zv::framework::Emitter&>(pi)
                                    : runtime == "grok" ? static_cast<zv::framework::Emitter&>(grok)
                                    : runtime == "dsh"  ? static_cast<zv::framework::Emitter&>(dsh)
                                                        : cursor;
  auto report = emitter.Emit(ctx, req);
  if (!report.ok()) {
    std::fprintf(stderr, "%s\n", report.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6) {
    for (const char* runtime : {"cursor", "opencode", "omp", "pi", "grok", "dsh"})
      if (std::strcmp(argv[1], runtime) == 0) return globalInstall(argv);
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: emit_driver <kits-root> <skill-count> <claude-home> <out>\n");
    return 2;
  }
  ::setenv("ZOLVANE_CLAUDE_HOME", argv[3], 1);
  ::setenv("ZOLVANE_QUIET_EMITTER", "1", 1);
  int count = std::atoi(argv[2]);
  using zv::kitloader::Value;
  Value::List skills;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s%03d", i);
    skills.push_back(Value::MakeMap({{"name", Value::String(name)},
                                     {"path", Value::String(std::string("skills/") + name + "/")}}));
  }
  auto kit = std::make_shared<zv::kitloader::Kit>();
  kit->Name = "bench";
  kit->Version = "1.0.0";
  kit->Exports = {{"skills", Value::MakeList(std::move(skills))}};
  auto source = zv::kitsource::NewLocalFS(argv[1]);
  if (!source.ok()) {
    std::fprintf(stderr, "%s\n", source.error().Message().c_str());
    return 1;
  }
  zv::framework::EmitRequest req;
  req.Kit = kit;
  req.Source = *source;
  req.Destination = zv::framework::EmitDestination::kNativeGlobal;
  req.Global = true;
  req.OutDir = argv[4];
  zv::claude_code::Emitter emitter;
  auto report = emitter.Emit(zv::ctx::Context::Background(), req);
  if (!report.ok()) {
    std::fprintf(stderr, "%s\n", report.error().Message().c_str());
    return 1;
  }
  return 0;
}
