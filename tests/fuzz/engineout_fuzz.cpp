// What a container engine and a container canary print, read back: the
// engine's self-description, its container listing and creation times, and
// the probe report. Whatever the text, nothing crashes, a listing never
// yields more than 16 names or one without the run prefix, and a report
// beside a flood that did not overrun its limits never proves "limits".
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "install/sandbox/internal.h"

ZV_FUZZ_TARGET(engineout) {
  using namespace zv::sandbox;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* engine : {"docker", "podman"}) {
    auto info = ParseEngineInfo(engine, text);
    if (info.ok()) (void)CheckEngineInfo(engine, *info);
  }
  (void)ParseEngineCreated(text);
  const auto names = SweepNames(text, std::chrono::system_clock::now());
  ZV_FUZZ_CHECK(names.size() <= 16);
  for (const std::string& n : names) ZV_FUZZ_CHECK(n.starts_with("zv-exec-"));
  RunOutcome probe;
  probe.Stdout = text;
  RunOutcome flood;  // ended by itself: limits are never proved
  const Proved proved =
      JudgeContainerCanary({true, false, false, true}, {"HOME", "PATH"}, probe, flood, true);
  ZV_FUZZ_CHECK(!proved.count("limits"));
  ZV_FUZZ_CHECK(!proved.count("network-allowlist") && !proved.count("dependencies"));
  if (proved.count("secrets")) ZV_FUZZ_CHECK(proved.count("fs-read") && proved.count("fs-write"));
  return 0;
}
