// The driver of bench/bridge.sh: N HealthAPI.GetHealth calls through the
// bridge dispatcher, or N JSON decode+encode round trips of the same reply
// (the floor any bridge call pays), so the script can time the two side by
// side. Prints the last reply so the work cannot be optimised away.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "gui/api/desktop.h"
#include "gui/api/dispatch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zv_bridge_bench dispatch|json N\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const long n = std::strtol(argv[2], nullptr, 10);
  zv::api::DesktopAPIs apis(zv::ctx::Context::Background(), zv::api::NoopEmitter(),
                            {"1.0.0", "/nonexistent", ""});
  zv::api::Dispatcher d(apis.Bind(), nullptr);
  const std::string call = R"({"name":"api.HealthAPI.GetHealth","args":[]})";
  std::string reply = d.Call(call);
  if (mode == "dispatch") {
    for (long i = 0; i < n; ++i) reply = d.Call(call);
  } else if (mode == "json") {
    for (long i = 0; i < n; ++i) {
      auto v = zv::json::Decode(reply);
      if (!v.ok()) return 1;
      reply = zv::json::Compact(*v);
    }
  } else {
    return 2;
  }
  std::printf("%s\n", reply.c_str());
  return 0;
}
