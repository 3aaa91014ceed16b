// Self-improve: a small local record of how skills fared in finished
// agent sessions, so that skills with repeated problems can be offered
// for review.
//
// An Event holds no transcript text, tool output, secret or path: only
// identifiers that match strict patterns, hashes, keyed hashes, line
// numbers and tool names. Session and project references are HMACs under
// a per-user random key (ref-key), stable on one machine but not matched
// against known ids or paths without it. The store under
// <home>/state/self-improve keeps at most 5,000 events of the last 30
// days; events.lock serialises every writer (the session-end recorder,
// the nudge and review commands) across processes. The recorder
// (recorder.h) writes events; screening and the review state (review.h)
// read them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::selfimprove {

using Clock = std::chrono::system_clock;
using RefKey = std::array<unsigned char, 32>;

struct EvidenceRef {
  std::string Kind;  // "tool_use", "tool_result" or "user_turn"
  int64_t Line = 0;
  std::string Tool;
};

struct Skill {
  std::string ID;
  std::string Digest;  // "sha256:<hex>" or "unresolved"
};

struct Signal {
  std::string Type;
  std::string Strength;
  std::string ErrorClass;
};

struct Event {
  int SchemaVersion = 1;
  std::string EventID;
  std::string RecordedAt;
  std::string Runtime;
  std::string HookEvent;
  std::string SessionRef;
  std::string ProjectRef;
  selfimprove::Skill Skill;
  selfimprove::Signal Signal;
  std::string Fingerprint;
  std::vector<EvidenceRef> EvidenceRefs;

  bool Valid() const;
  // RecordedAt parsed; the epoch when it does not parse.
  Clock::time_point RecordedTime() const;
  json::Value ToJSON() const;
};

// An event of a decoded line; false when the line is no event object.
bool EventFromJSON(const json::Value& v, Event* out);

// How the transcripts of one runtime show what the recorder looks for:
// which of the two recorded runtimes a name is decides it, so the table
// is the one place that names them.
struct TranscriptDialect {
  bool SkillTool = false;       // skills invoked through a "Skill" tool call
  bool SlashCommands = false;   // skills invoked as <command-name> slash commands
  bool DollarMentions = false;  // skills named as $name in user text
  bool CommandEvents = false;   // command failures come as exec_command_end events
};
// The dialect of a recorded runtime, or nullptr for any other.
const TranscriptDialect* DialectOf(std::string_view runtime);

// The strength the signal table gives a type, or "" for an unknown type.
std::string StrengthOf(std::string_view type);
bool IsErrorClass(std::string_view cls);
bool IsSkillID(std::string_view id);
bool IsToolName(std::string_view name);

// 16 hex digits of SHA-256 over the parts joined by zero bytes.
std::string Hash16(const std::vector<std::string>& parts);
// prefix "_" and 16 hex digits of HMAC-SHA-256(key, prefix \0 value).
std::string OpaqueRef(const RefKey& key, std::string_view prefix, std::string_view value);
std::string EventIDOf(const Event& e);
std::string FingerprintOf(const Event& e);

// By recorded time, then event id; stable.
void SortOldestFirst(std::vector<Event>& events);

// "self-improve: event store busy".
const zv::Error& ErrStoreBusy();

std::string StoreDir(const std::string& home);
std::string EventsPath(const std::string& home);

// The valid events of the store, oldest first, the first of each id.
Result<std::vector<Event>> Load(const std::string& home);

using BuildFn = std::function<std::vector<Event>(const RefKey& key)>;
struct AppendResult {
  int Added = 0;
  zv::Error Err;
};
// Adds the build function's new, valid events and prunes, under the
// store lock; writes only when something changed.
AppendResult Append(const ctx::Context& ctx, const std::string& home, Clock::time_point now, const BuildFn& build);

// Takes the store lock (2 s at most); the release frees it.
Result<std::function<void()>> LockStore(const ctx::Context& ctx, const std::string& home);

// Keeps at most 5,000 events of the last 30 days, oldest first.
void Prune(std::vector<Event>& events, Clock::time_point now);

// RFC 3339 in UTC with whole seconds.
std::string FormatTime(Clock::time_point t);

}  // namespace zv::selfimprove
