// Session evidence: a few explicitly selected Claude Code transcripts of
// one registered project turned into a bounded, redacted evidence report
// about one skill.
//
// The report ("zolvane.skill-evidence/v1") says what the user asked for,
// which tools and verification commands failed or passed, and where the
// user corrected, interrupted or confirmed the agent. It is the first
// stage of a skill's evolution: the drafting brief and the candidate
// store build on it and pin it by its evidence digest, which depends only
// on what was read, never on the order of the selections, so a stored
// report recomputes to the same digest. A run is local and read-only: it
// makes no model call, opens no connection, runs nothing and writes
// nothing. Selection (scope.h), transcript reading (transcript.h) and the
// sanitizer (sanitizer.h) are its stages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skillevolve/sanitizer.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::skillevolve {

inline constexpr std::string_view kEvidenceSchema = "zolvane.skill-evidence/v1";
inline constexpr int kMaxSessions = 5;
inline constexpr int kMaxItemsPerKind = 8;
inline constexpr int64_t kMaxSessionBytes = 10485760;
inline constexpr std::string_view kEvidenceNotice =
    "Dry run: no model call or network access happened, no script ran, and nothing was written, uploaded or "
    "changed. Redaction is best-effort: review the excerpts before sharing them.";

struct CollectRequest {
  std::string Skill;
  std::vector<std::string> Sessions;  // ids, or the single word "latest"
  std::string Project;                // registered name, or empty
  std::string WorkingDir;             // used when Project is empty
  std::string Home;                   // the Zolvane home
  std::string ClaudeHome;
  std::string RunningSession;         // CLAUDE_CODE_SESSION_ID, or empty
};

struct Citation {
  std::string Session;
  int64_t From = 0;
  int64_t To = 0;
};

struct Item {
  std::string ID;
  std::string Kind;   // intended_outcome, failure, verified_success, correction
  std::string Basis;
  std::string Summary;
  skillevolve::Citation Citation;
  bool Untrusted = true;
  std::vector<std::string> Flags;
  bool Holdout = false;

  json::Value ToJSON() const;
};

struct SessionScope {
  std::string Session;
  std::string Source = std::string(runtimeinfo::kClaudeCode);
  int64_t Lines = 0;
  int64_t MalformedLines = 0;
  bool Truncated = false;
  bool SkillObserved = false;
  std::string TaskCategory = "unknown";
  std::string Outcome = "unverified";
  std::string Workspace;  // "matches" once a line recorded an in-project folder

  json::Value ToJSON() const;
};

struct Conflict {
  std::string Kind = "outcome_disagreement";
  std::string TaskCategory;
  std::vector<std::string> Sessions;
  std::string Detail;
};

struct Bounds {
  bool Truncated = false;
  json::Value ToJSON() const;
};

// What a run did outside memory; evidence collection does none of it.
struct SideEffects {
  int64_t FilesWritten = 0;
  bool SkillChanged = false;
  int64_t ModelCalls = 0;
  bool Network = false;
  int64_t ScriptsRun = 0;
  int64_t Uploads = 0;

  json::Value ToJSON() const;
};

// Where each stage of a skill's evolution stands for this report.
struct Stages {
  std::string Evidence = "dry-run";
  std::string Candidate = "not_run";
  std::string Evaluation = "not_run";
  std::string Apply = "not_available";
  std::string Publish = "not_available";

  json::Value ToJSON() const;
};

struct Report {
  std::string Mode = "dry-run";
  std::string Status;
  std::string SkillRef;
  std::string SkillNormalized;
  std::string Selection;
  std::string Project;
  std::string ProjectSource;
  std::vector<SessionScope> Sessions;
  std::vector<Item> Evidence;
  std::vector<Conflict> Conflicts;
  skillevolve::Redaction Redaction;
  skillevolve::Bounds Bounds;
  std::vector<std::string> Warnings;
  std::string EvidenceDigest;
  std::string ModelAnalysis = "not-requested";
  skillevolve::SideEffects SideEffects;
  skillevolve::Stages Stages;
  std::string Notice = std::string(kEvidenceNotice);
  // Set by the drafting brief and the proposal; left out when absent.
  std::optional<json::Value> Brief;
  std::optional<json::Value> Candidate;
  std::string CandidateStatus;

  // The report in its member order, empty lists as [].
  json::Value ToJSON() const;
};

// The report of a stored JSON text (as ToJSON wrote it), for recomputing
// its digest.
Result<Report> ReportFromJSON(const json::Value& v);

Result<Report> Collect(const ctx::Context& ctx, const CollectRequest& req);

// Marks the first third of each group (routing: intended_outcome and
// verified_success; coverage: failure and correction), ordered by the
// SHA-256 of each item's id, as held out.
void MarkHoldout(std::vector<Item>& items);
// Outcome disagreements among the sessions, sorted by task category.
std::vector<Conflict> Conflicts(const std::vector<SessionScope>& sessions);
// "sha256:<hex>" over the canonical record of the report's evidence.
Result<std::string> EvidenceDigest(const Report& report);
// The shortened reason of a redactor that could not be prepared.
std::string RedactorReason(const zv::Error& err);

// How a run builds its transcript redactor; tests put a stand-in here.
using RedactorFactory = std::function<Result<TextRedactFn>(const std::string& home)>;
RedactorFactory& NewTextRedactorFn();

}  // namespace zv::skillevolve
