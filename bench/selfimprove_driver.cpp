// Records one finished Claude Code session into a self-improve store, as
// the session-end hook does: the whole transcript is scanned and the
// findings appended. Run by bench/selfimprove.sh beside jq over the same
// transcript.
// Usage: selfimprove_driver HOME TRANSCRIPT SKILL_ROOT
#include <chrono>
#include <cstdio>

#include "core/selfimprove/recorder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: selfimprove_driver HOME TRANSCRIPT SKILL_ROOT\n");
    return 2;
  }
  zv::selfimprove::RecordRequest req;
  req.Home = argv[1];
  req.Runtime = "claude-code";
  req.HookEvent = "SessionEnd";
  req.SessionID = "bench-session";
  req.TranscriptPath = argv[2];
  req.WorkingDir = "/work/bench";
  req.SkillRoots = {argv[3]};
  req.Now = std::chrono::system_clock::now();
  auto r = zv::selfimprove::Record(zv::ctx::Context::Background(), req);
  if (r.Err) {
    std::fprintf(stderr, "selfimprove: %s\n", r.Err.Message().c_str());
    return 1;
  }
  if (!r.Skipped.empty() || r.Findings == 0) {
    std::fprintf(stderr, "selfimprove: nothing recorded (%s)\n", r.Skipped.c_str());
    return 1;
  }
  std::printf("%d findings, %d new\n", r.Findings, r.Recorded);
  return 0;
}
