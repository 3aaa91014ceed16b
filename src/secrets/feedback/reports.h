// The local record of submitted feedback and the live state of its issues.
//
// Each successful submission is appended to <home>/feedback/reports.json
// (a JSON array, oldest first, at most 200 entries), written atomically under
// a lock beside it so that writers in any process take turns; readers take no
// lock and rely on the atomic replace. A file that does not decode is moved
// aside under a time-stamped name before a new list starts, never
// overwritten; when it cannot be moved, recording is refused and the file
// kept.
//
// The desktop window and the dashboard list the records with each issue's
// state fetched from the tracker's public API (no credentials sent), cached
// per process: 120 s for a status that came back, 30 s for one that did not,
// nothing for one a cancelled caller gave up on. Enriching a list fetches at
// most 25 statuses, at most 4 at a time, under one shared time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::feedback {

using Time = std::chrono::system_clock::time_point;

struct Report {
  int64_t IssueNumber = 0;
  std::string IssueURL;
  std::string Title;
  std::string Type;
  Time SubmittedAt{};
};

inline constexpr size_t kMaxReports = 200;

// <home>/feedback/reports.json.
std::string ReportsPath(const std::string& home);
// Appends one record; a zero SubmittedAt becomes now (UTC).
Error RecordReport(const std::string& home, Report report);
// Every record, the most recent first; missing, empty or corrupt content
// gives an empty list.
Result<std::vector<Report>> ListReports(const std::string& home);

// Replaces the no-replace rename that moves a corrupt records file aside
// (tests make it fail); the result restores the real one.
using QuarantineRename = std::function<Error(const std::string& dir, const std::string& from, const std::string& to)>;
std::function<void()> SetQuarantineRename(QuarantineRename rename);

// ---- issue status ---------------------------------------------------------------

// Where issues live: the web host issue links name, and the REST API's base.
struct IssueHosts {
  std::string Web = "github.com";
  std::string API = "https://api.github.com";
};
IssueHosts CurrentIssueHosts();
// Replaces the hosts (tests point them at a loopback server); the result
// restores the previous ones.
std::function<void()> SetIssueHosts(IssueHosts hosts);

struct IssueRef {
  std::string Owner, Repo;
  int64_t Number = 0;
  // https://<web host>/<owner>/<repo>/issues/<number>
  std::string URL() const;
};
Result<IssueRef> ParseIssueURL(std::string_view raw);

struct IssueStatus {
  std::string State;
  int64_t Comments = 0;
  Time UpdatedAt{};
  bool Available = false;
};
// The cached or freshly fetched status; never fails.
IssueStatus FetchIssueStatus(const ctx::Context& ctx, const IssueRef& ref);
// Empties the process's status cache (tests).
void ResetIssueStatusCache();

struct EnrichedReport {
  feedback::Report Report;
  std::string IssueHref;  // "" when the stored address does not parse
  IssueStatus Status;
};

inline constexpr std::chrono::seconds kEnrichLimit{8};
inline constexpr size_t kEnrichedReports = 25;
inline constexpr int kEnrichConcurrency = 4;

// One result per report, in order, under one 8-second limit.
std::vector<EnrichedReport> EnrichReports(const ctx::Context& ctx, const std::vector<Report>& reports);
std::vector<EnrichedReport> EnrichReportsWithin(const ctx::Context& ctx, const std::vector<Report>& reports,
                                                std::chrono::milliseconds limit);

}  // namespace zv::feedback
