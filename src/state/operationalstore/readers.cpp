// The read side: one query per method, outside any transaction, over the
// store's handle.
#include <fmt/format.h>

#include "state/operationalstore/internal.h"

namespace zv::operationalstore {

namespace {

// The three messages of a list reader: the query, a row, the iteration.
struct Messages {
  const char* query;
  const char* row;
  const char* iterate;
};

// Collects the whole result in memory before returning; a failing row discards the rows already
// gathered. The args must follow the order of the placeholders in sql, and scan must read columns
// in the order sql selects them.
template <typename T, typename Scan>
Result<std::vector<T>> List(const ctx::Context& ctx, sqlitedb::DB* db, std::string_view sql,
                            const std::vector<sqlitedb::Arg>& args, const Messages& m,
                            Scan scan) {
  ZV_TRY_STATUS(ctx.Err());
  // Lives until the function returns, so it spans both prepare and iteration, and its Explain gets
  // to reword an iteration error.
  sqlitedb::CancelScope cancel(*db, ctx);
  auto st = db->Prepare(sql);
  if (!st.ok()) return Errorf("operationalstore: {}: {}", m.query, st.error());
  if (Error e = st->BindAll(args)) return Errorf("operationalstore: {}: {}", m.query, e);
  std::vector<T> out;
  // ForEachRow returns one error for both a failed step and a failed scan. The scan branch
  // switches this label, so the final message tells them apart.
  const char* failed_at = m.iterate;
  Error e = sqlitedb::ForEachRow(*st, [&](const sqlitedb::Stmt& r) -> Error {
    T v;
    if (Error bad = scan(r, v)) {
      failed_at = m.row;
      return bad;
    }
    out.push_back(std::move(v));
    return {};
  });
  if (e) return Errorf("operationalstore: {}: {}", failed_at, cancel.Explain(e));
  return out;
}

// Holds the column list together with FROM and the joins, so users add only SELECT and a WHERE.
// The column order is a contract with the indexes 0 to 13 in ScanRuntimeSessionRow. The LEFT JOIN
// and COALESCE keep a session without a metrics row, showing zeros, while the inner join drops a
// session whose source row is gone.
constexpr const char* kSessionColumns =
    "s.id, s.runtime_id, rs.logical_key, s.started_at_ms, s.ended_at_ms, s.message_count, "
    "COALESCE(m.input_tokens, 0), COALESCE(m.output_tokens, 0), "
    "COALESCE(m.cache_creation_tokens, 0), COALESCE(m.cache_read_tokens, 0), "
    "COALESCE(m.reasoning_output_tokens, 0), COALESCE(m.tool_calls, 0), "
    "COALESCE(m.skills_used, 0), COALESCE(m.subagent_spawns, 0) "
    "FROM sessions s JOIN runtime_sources rs ON rs.id = s.source_id "
    "LEFT JOIN session_metrics m ON m.session_id = s.id";

// Formerly scanRuntimeSessionRow.
Error ScanRuntimeSessionRow(const sqlitedb::Stmt& st, RuntimeSessionRow& r) {
  r.ID = st.Text(0);
  r.RuntimeID = st.Text(1);
  r.LogicalKey = st.Text(2);
  // A NULL start stays distinct from 0; RuntimeSessionPage sorts and pages such sessions as a
  // separate block.
  r.StartedAtMS = st.OptInt(3);
  r.EndedAtMS = st.OptInt(4);
  r.MessageCount = st.Int(5);
  r.InputTokens = st.Int(6);
  r.OutputTokens = st.Int(7);
  r.CacheCreationTokens = st.Int(8);
  r.CacheReadTokens = st.Int(9);
  r.ReasoningOutputTokens = st.Int(10);
  r.ToolCalls = st.Int(11);
  r.SkillsUsed = st.Int(12);
  r.SubagentSpawns = st.Int(13);
  return {};
}

}  // namespace

// A LIKE pattern matching texts that begin with prefix, "\" escaping.
std::string LikePrefix(std::string_view prefix) {
  // The prefix a_b% becomes a\_b\%% where only the last % is a wildcard. The query has to say
  // ESCAPE '\', since SQLite's LIKE has no escape character by default. An empty prefix gives a
  // bare % and matches any text.
  std::string out;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Rows marked deleted are filtered out in SQL, so the deleted_at_ms read into the last field is
// empty in the results.
Result<std::vector<Tenant>> Readers::Tenants(const ctx::Context& ctx) const {
  return List<Tenant>(
      ctx, db_,
      "SELECT id, kind, name, created_at_ms, updated_at_ms, revision, created_by_actor_id, "
      "updated_by_actor_id, deleted_at_ms FROM tenants WHERE deleted_at_ms IS NULL ORDER BY "
      "created_at_ms ASC",
      {}, {"list tenants", "scan tenant", "iterate tenants"},
      [](const sqlitedb::Stmt& st, Tenant& t) -> Error {
        // Filled by position: the SELECT order must equal the field order of the struct. Swapping
        // two columns of the same type would compile and mix up values silently.
        t = {st.Text(0), st.Text(1), st.Text(2), st.Int(3), st.Int(4),
             st.Int(5),  st.Text(6), st.Text(7), st.OptInt(8)};
        return {};
      });
}

Result<std::vector<Actor>> Readers::Actors(const ctx::Context& ctx) const {
  return List<Actor>(
      ctx, db_,
      "SELECT id, tenant_id, kind, display_name, created_at_ms, updated_at_ms, revision, "
      "created_by_actor_id, updated_by_actor_id, deleted_at_ms FROM actors WHERE deleted_at_ms "
      "IS NULL ORDER BY created_at_ms ASC",
      {}, {"list actors", "scan actor", "iterate actors"},
      [](const sqlitedb::Stmt& st, Actor& a) -> Error {
        a = {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4),
             st.Int(5),  st.Int(6),  st.Text(7), st.Text(8), st.OptInt(9)};
        return {};
      });
}

Result<std::vector<Device>> Readers::Devices(const ctx::Context& ctx) const {
  return List<Device>(
      ctx, db_,
      "SELECT id, tenant_id, actor_id, label, last_seen_at_ms, created_at_ms, updated_at_ms, "
      "revision, created_by_actor_id, updated_by_actor_id, deleted_at_ms FROM devices WHERE "
      "deleted_at_ms IS NULL ORDER BY created_at_ms ASC",
      {}, {"list devices", "scan device", "iterate devices"},
      [](const sqlitedb::Stmt& st, Device& d) -> Error {
        // A NULL last_seen_at_ms is kept as an absent value, not turned into 0.
        d = {st.Text(0), st.Text(1), st.Text(2), st.Text(3),  st.OptInt(4), st.Int(5),
             st.Int(6),  st.Int(7),  st.Text(8), st.Text(9), st.OptInt(10)};
        return {};
      });
}

// An empty string with no error means the actor has no live membership in the project. Both ids
// are validated before the database is asked, so a malformed id is an error and not an empty role.
Result<std::string> Readers::MembershipRole(const ctx::Context& ctx, std::string_view project_id,
                                            std::string_view actor_id) const {
  ZV_TRY_STATUS(ValidateID(project_id));
  ZV_TRY_STATUS(ValidateID(actor_id));
  ZV_TRY_STATUS(ctx.Err());
  auto role = db_->QueryText(
      "SELECT role FROM memberships WHERE project_id = ? AND actor_id = ? AND deleted_at_ms IS "
      "NULL",
      {project_id, actor_id});
  if (!role.ok()) {
    if (errors::Is(role.error(), sqlitedb::ErrNoRows())) return std::string();
    return Errorf("operationalstore: load membership role: {}", role.error());
  }
  return role;
}

// Newest first. A limit of zero or less becomes 100, while a positive limit is used as given, with
// no upper bound.
Result<std::vector<MaintenanceRun>> Readers::MaintenanceRuns(const ctx::Context& ctx,
                                                             int64_t limit) const {
  return List<MaintenanceRun>(
      ctx, db_,
      "SELECT id, kind, started_at_ms, finished_at_ms, outcome, error_code, created_at_ms FROM "
      "maintenance_runs ORDER BY started_at_ms DESC LIMIT ?",
      {limit <= 0 ? int64_t{100} : limit},
      {"list maintenance runs", "scan maintenance run", "iterate maintenance runs"},
      [](const sqlitedb::Stmt& st, MaintenanceRun& r) -> Error {
        r = {st.Text(0), st.Text(1), st.Int(2), st.OptInt(3), st.Text(4), st.OptText(5),
             st.Int(6)};
        return {};
      });
}

// Returns every session of the runtime in no promised order; RuntimeSessionPage is the one that
// sorts and limits.
Result<std::vector<RuntimeSessionRow>> Readers::RuntimeSessions(const ctx::Context& ctx,
                                                                std::string_view runtime) const {
  return List<RuntimeSessionRow>(
      ctx, db_, fmt::format("SELECT {} WHERE s.runtime_id = ?", kSessionColumns), {runtime},
      {"list runtime sessions", "scan runtime session", "iterate runtime sessions"},
      ScanRuntimeSessionRow);
}

// Keyset paging: the caller passes the start and id of the last row it received, and the query
// continues strictly after it. With rows (200, b), (200, a), (100, c), (NULL, d), the cursor 200
// and b yields a, c, d. Rows inserted ahead of the cursor do not shift later pages, as an offset
// would.
Result<std::vector<RuntimeSessionRow>> Readers::RuntimeSessionPage(
    const ctx::Context& ctx, std::string_view runtime, std::string_view prefix,
    std::optional<int64_t> cursor_started, int64_t limit, std::string_view cursor_id) const {
  std::string sql = fmt::format(
      "SELECT {} WHERE s.runtime_id = ? AND rs.logical_key LIKE ? ESCAPE '\\'", kSessionColumns);
  std::vector<sqlitedb::Arg> args = {runtime, LikePrefix(prefix)};
  // The id alone decides whether there is a cursor; a start without an id is ignored and gives the
  // first page.
  if (!cursor_id.empty()) {
    if (cursor_started) {
      // Sessions without a start sort last, so they still lie ahead of a cursor that has one. They
      // need their own arm because comparing NULL with < is not true in SQL.
      sql +=
          " AND (s.started_at_ms IS NULL OR s.started_at_ms < ? OR (s.started_at_ms = ? AND s.id "
          "< ?))";
      args.insert(args.end(), {*cursor_started, *cursor_started, cursor_id});
    } else {
      // The cursor is already inside the block without a start, where only the id orders the rows.
      sql += " AND s.started_at_ms IS NULL AND s.id < ?";
      args.emplace_back(cursor_id);
    }
  }
  // The first term is 0 for sessions with a start and 1 for those without, which puts the latter
  // last. The cursor conditions above mirror this order; changing one without the other skips or
  // repeats rows.
  sql += " ORDER BY (s.started_at_ms IS NULL) ASC, s.started_at_ms DESC, s.id DESC LIMIT ?";
  // Appended last because LIMIT holds the final placeholder; a limit below 1 becomes 50.
  args.emplace_back(limit < 1 ? int64_t{50} : limit);
  return List<RuntimeSessionRow>(
      ctx, db_, sql, args,
      {"page runtime sessions", "scan runtime session page", "iterate runtime session page"},
      ScanRuntimeSessionRow);
}

// The bound is inclusive: an invocation at exactly since_ms is returned, so a caller passing the
// last time it saw gets that row again. No order is promised.
Result<std::vector<RuntimeSkillInvocationRow>> Readers::RuntimeSkillInvocationsSince(
    const ctx::Context& ctx, int64_t since_ms) const {
  return List<RuntimeSkillInvocationRow>(
      ctx, db_,
      "SELECT si.skill, si.kit, s.runtime_id, si.status, si.occurred_at_ms FROM skill_invocations "
      "si JOIN sessions s ON s.id = si.session_id WHERE si.occurred_at_ms >= ?",
      {since_ms},
      {"list runtime skill invocations", "scan runtime skill invocation",
       "iterate runtime skill invocations"},
      [](const sqlitedb::Stmt& st, RuntimeSkillInvocationRow& r) -> Error {
        r = {st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4)};
        return {};
      });
}

// The subquery picks one rowid for each runtime, so a runtime yields at most one row. Of runs
// started at 10, 20 and 20 with rowids 1, 2 and 3, rowid 3 is chosen.
Result<std::vector<RuntimeIngestionStatus>> Readers::LatestIngestionRuns(
    const ctx::Context& ctx) const {
  // The latest run of a runtime: the greatest start, and among equal starts
  // the row inserted last.
  return List<RuntimeIngestionStatus>(
      ctx, db_,
      "SELECT r.runtime_id, r.status, r.started_at_ms, r.finished_at_ms FROM ingestion_runs r "
      "WHERE r.rowid = (SELECT x.rowid FROM ingestion_runs x WHERE x.runtime_id = r.runtime_id "
      "ORDER BY x.started_at_ms DESC, x.rowid DESC LIMIT 1) ORDER BY r.runtime_id ASC",
      {},
      {"list latest ingestion runs", "scan latest ingestion run",
       "iterate latest ingestion runs"},
      [](const sqlitedb::Stmt& st, RuntimeIngestionStatus& r) -> Error {
        r = {st.Text(0), st.Text(1), st.Int(2), st.OptInt(3)};
        return {};
      });
}

// A source without a checkpoint reports size -1, which keeps it apart from a checkpoint of an
// empty file with size 0. A source without a locator reports an empty path. Only sources in state
// 'active' are listed.
Result<std::vector<RuntimeSourceState>> Readers::RuntimeSourceStates(
    const ctx::Context& ctx, std::string_view runtime) const {
  return List<RuntimeSourceState>(
      ctx, db_,
      "SELECT rs.logical_key, COALESCE(l.absolute_path, ''), COALESCE(c.size_bytes, -1), "
      "COALESCE(c.mod_time_ms, 0), COALESCE(c.byte_offset, 0) FROM runtime_sources rs LEFT JOIN "
      "local_locators l ON l.source_id = rs.id LEFT JOIN source_checkpoints c ON c.source_id = "
      "rs.id WHERE rs.runtime_id = ? AND rs.state = 'active'",
      {runtime},
      {"list runtime sources", "scan runtime source", "iterate runtime sources"},
      [](const sqlitedb::Stmt& st, RuntimeSourceState& r) -> Error {
        r = {st.Text(0), st.Text(1), st.Int(2), st.Int(3), st.Int(4)};
        return {};
      });
}

}  // namespace zv::operationalstore
