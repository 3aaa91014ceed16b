// The plan index's own helpers, shared by its source files: row mapping,
// full-text rows, private storage checks and the folder classification of
// a plans directory. Not for other packages.
#pragma once

#include <string>
#include <vector>

#include "platform/sqlitedb/sqlitedb.h"
#include "state/planstore/planstore.h"

namespace zv::planstore {

// The nineteen plan columns and the eleven phase columns, in record order.
extern const char* const kPlanColumns;
extern const char* const kPhaseColumns;

Result<Plan> ScanPlan(const sqlitedb::Stmt& st);
Result<Phase> ScanPhase(const sqlitedb::Stmt& st);
std::vector<sqlitedb::Arg> PlanArgs(const Plan& p);
sqlitedb::Arg NullableText(const std::string& s);
sqlitedb::Arg NullableTime(TimePoint t);

Error ValidateNewPlan(const Plan& p);
Result<std::string> AllocatePlanID(sqlitedb::DB& db, const std::string& slug,
                                   const std::string& stamp);
Error InsertPlanRow(sqlitedb::DB& db, const Plan& p);
Error InsertPhaseRow(sqlitedb::DB& db, const Phase& ph);
Error RebuildPlanFTS(sqlitedb::DB& db, const Plan& p);
Error RebuildPhaseFTS(sqlitedb::DB& db, const Phase& ph);
std::string FTSPhaseContent(const Phase& ph);
// Runs a plan query on any connection (inside a transaction or not).
Result<std::vector<Plan>> RunPlanQuery(sqlitedb::DB& db, const std::string& sql,
                                       const std::vector<sqlitedb::Arg>& args);
// The list order: parsed update time, then parsed creation time, each
// falling back to the text, then the later insert first.
extern const char* const kListOrder;

Error EnsurePrivateDir(const std::string& path);
Error EnsurePrivateFile(const std::string& path, bool create);
std::string SQLiteLiteral(const std::string& s);
std::string RandomToken(size_t n);

std::string ReadPhaseBodySafe(const std::string& dir, const planfile::Phase& ph);

// The folder classification of a plans directory, shared by the import
// and the rebuild.
struct CandidateCheck {
  bool Ignore = false;  // not a folder: not reported by a whole-directory walk
  bool Refused = false;
  FolderOutcome Outcome;
  std::string Dir;  // the checked path
};
// resolved_plans_dir, when given, is plans_dir with its links resolved,
// so that a scan of many folders resolves the plans folder once.
CandidateCheck ResolveCandidateFolder(const std::string& plans_dir, const std::string& name,
                                      const std::string* resolved_plans_dir = nullptr);
struct ParsedCandidate {
  MigrateStatus Status;
  std::string Reason;
  planfile::Plan Parsed;
};
ParsedCandidate ParseCandidateFolder(const std::string& dir);
// The first plan.md or phase file that is a link or cannot be looked at;
// the listing error when the folder cannot be listed.
Result<std::string> InnerMarkdownSymlink(const std::string& dir);
std::string PlansDirOf(const std::string& canonical_root, const std::string& name);

}  // namespace zv::planstore
