// Installs a generated kit natively into a Claude home the way a kit
// install does (prepare, then apply), for bench/emit.sh.
// Usage: emit_driver <kits-root> <skill-count> <claude-home> <product-out>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "adapters/claude_code/emitter.h"
#include "base/ctx/context.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

int main(int argc, char** argv) {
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
  zv::adapter::EmitRequest req;
  req.Kit = kit;
  req.Source = *source;
  req.Destination = "claude-native-global";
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
