// The self-improve recorder: one finished agent session into skill
// problem events.
//
// The Claude Code and Codex session-end hooks run it once per session. It
// streams the transcript (64 MiB at most), works out which skills the
// session invoked, charges every later problem to the skill invoked most
// recently (denied tool calls, interrupts, failed tool calls, repeated
// identical calls, a failed skill invocation, an explicit review request)
// and appends one event per finding. Its skip conditions are checked
// before the transcript is opened, so a hook costs nothing when the
// feature is off; a skipped call touches no store, lock or key. Nothing
// of the transcript's text reaches the store.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "core/selfimprove/event.h"

namespace zv::selfimprove {

struct RecordRequest {
  std::string Home;
  std::string Runtime;     // Claude Code's or Codex's runtime id
  std::string HookEvent;   // "Stop" or "SessionEnd"
  std::string SessionID;
  std::string TranscriptPath;
  std::string WorkingDir;
  std::vector<std::string> SkillRoots;
  Clock::time_point Now;
};

struct RecordResult {
  int Recorded = 0;
  int Findings = 0;
  std::string Skipped;  // a skip code, or empty
  zv::Error Err;
};

RecordResult Record(const ctx::Context& ctx, const RecordRequest& req);

// Wraps every failure to open or read the transcript (a link, a FIFO or a
// device at its path, a missing or unreadable file): the payload's fault,
// never the event store's.
const zv::Error& ErrTranscriptRefused();

// "sha256:<hex>" of the first root's <base>/SKILL.md (1 MiB at most), or
// "unresolved".
std::string SkillDigest(const std::vector<std::string>& roots, const std::string& skill_id);

}  // namespace zv::selfimprove
