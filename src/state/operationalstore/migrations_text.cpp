/*
 * Holds the SQL of the schema migrations as raw string constants and pairs each with its version
 * and checksum in one ordered list, which the applying and checking code walks. Later texts build
 * on earlier ones: sessions refers to tenants from 1, and 7 alters session_metrics from 3. Tenants
 * and actors refer to each other, which SQLite accepts at creation, and the nullable creator
 * columns let the first tenant be inserted before any actor exists. Columns such as entity_id and
 * active_revision_id carry no foreign key, so the database does not check that their targets
 * exist.
 */
#include "state/operationalstore/migrations.h"

namespace zv::operationalstore {

namespace {

// 1: core identity and maintenance.
constexpr const char kMigration1[] = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  checksum TEXT NOT NULL,
  applied_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS store_metadata (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('personal', 'team')),
  name TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_by_actor_id TEXT REFERENCES actors(id),
  updated_by_actor_id TEXT REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS actors (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  kind TEXT NOT NULL CHECK (kind IN ('human', 'service')),
  display_name TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_by_actor_id TEXT REFERENCES actors(id),
  updated_by_actor_id TEXT REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS actors_tenant_idx ON actors(tenant_id);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  actor_id TEXT NOT NULL REFERENCES actors(id),
  label TEXT NOT NULL,
  last_seen_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_by_actor_id TEXT REFERENCES actors(id),
  updated_by_actor_id TEXT REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS devices_tenant_idx ON devices(tenant_id);
CREATE INDEX IF NOT EXISTS devices_actor_idx ON devices(actor_id);
CREATE TABLE IF NOT EXISTS maintenance_runs (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  outcome TEXT NOT NULL CHECK (outcome IN ('running', 'success', 'failed', 'skipped')),
  error_code TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS maintenance_runs_started_idx ON maintenance_runs(started_at_ms);
)sql";

// 2: collaboration.
constexpr const char kMigration2[] = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  name TEXT NOT NULL,
  authority_mode TEXT NOT NULL CHECK (authority_mode IN ('file_authoritative', 'operational_authoritative')),
  source_path TEXT,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  updated_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS projects_tenant_idx ON projects(tenant_id);
CREATE TABLE IF NOT EXISTS memberships (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  actor_id TEXT NOT NULL REFERENCES actors(id),
  role TEXT NOT NULL CHECK (role IN ('owner', 'editor', 'commenter', 'viewer')),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  updated_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  deleted_at_ms INTEGER,
  UNIQUE (project_id, actor_id)
);
CREATE INDEX IF NOT EXISTS memberships_project_idx ON memberships(project_id);
CREATE INDEX IF NOT EXISTS memberships_actor_idx ON memberships(actor_id);
CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  authority_mode TEXT NOT NULL CHECK (authority_mode IN ('file_authoritative', 'operational_authoritative')),
  active_revision_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  updated_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS workflows_project_idx ON workflows(project_id);
CREATE TABLE IF NOT EXISTS workflow_revisions (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  workflow_id TEXT NOT NULL REFERENCES workflows(id),
  parent_revision_id TEXT REFERENCES workflow_revisions(id),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('candidate', 'active', 'superseded')),
  created_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id)
);
CREATE INDEX IF NOT EXISTS workflow_revisions_workflow_idx ON workflow_revisions(workflow_id);
CREATE TABLE IF NOT EXISTS plans (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  name TEXT NOT NULL,
  authority_mode TEXT NOT NULL CHECK (authority_mode IN ('file_authoritative', 'operational_authoritative')),
  active_revision_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  updated_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS plans_project_idx ON plans(project_id);
CREATE TABLE IF NOT EXISTS plan_revisions (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  plan_id TEXT NOT NULL REFERENCES plans(id),
  parent_revision_id TEXT REFERENCES plan_revisions(id),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('candidate', 'active', 'superseded')),
  created_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id)
);
CREATE INDEX IF NOT EXISTS plan_revisions_plan_idx ON plan_revisions(plan_id);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  plan_id TEXT REFERENCES plans(id),
  title TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('open', 'in_progress', 'done', 'cancelled')),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  updated_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  deleted_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS tasks_project_idx ON tasks(project_id);
CREATE INDEX IF NOT EXISTS tasks_plan_idx ON tasks(plan_id);
CREATE TABLE IF NOT EXISTS comments (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('project', 'workflow', 'plan', 'task')),
  entity_id TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  tombstoned_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS comments_entity_idx ON comments(entity_type, entity_id);
CREATE TABLE IF NOT EXISTS evidence_references (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  project_id TEXT NOT NULL REFERENCES projects(id),
  entity_type TEXT NOT NULL CHECK (entity_type IN ('project', 'workflow', 'plan', 'task')),
  entity_id TEXT NOT NULL,
  label TEXT NOT NULL,
  locator TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id),
  tombstoned_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS evidence_references_entity_idx ON evidence_references(entity_type, entity_id);
CREATE TABLE IF NOT EXISTS audit_events (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  actor_id TEXT NOT NULL REFERENCES actors(id),
  action TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_events_entity_idx ON audit_events(entity_type, entity_id);
CREATE INDEX IF NOT EXISTS audit_events_tenant_idx ON audit_events(tenant_id, created_at_ms);
CREATE TABLE IF NOT EXISTS change_log (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  change_kind TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  created_by_actor_id TEXT NOT NULL REFERENCES actors(id)
);
CREATE INDEX IF NOT EXISTS change_log_entity_idx ON change_log(entity_type, entity_id);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  payload_bytes INTEGER NOT NULL CHECK (payload_bytes <= 262144),
  created_at_ms INTEGER NOT NULL,
  acked_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS outbox_pending_idx ON outbox(acked_at_ms, created_at_ms);
)sql";

// 3: runtime ingestion.
constexpr const char kMigration3[] = R"sql(
CREATE TABLE IF NOT EXISTS runtimes (
  id TEXT PRIMARY KEY,
  parser_version INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_accounts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  runtime_id TEXT NOT NULL REFERENCES runtimes(id),
  device_id TEXT NOT NULL REFERENCES devices(id),
  display_label TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (tenant_id, runtime_id, device_id)
);
CREATE INDEX IF NOT EXISTS runtime_accounts_tenant_idx ON runtime_accounts(tenant_id);
CREATE TABLE IF NOT EXISTS runtime_sources (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  runtime_id TEXT NOT NULL REFERENCES runtimes(id),
  logical_key TEXT NOT NULL,
  physical_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('active', 'gone')) DEFAULT 'active',
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (runtime_id, logical_key)
);
CREATE INDEX IF NOT EXISTS runtime_sources_tenant_idx ON runtime_sources(tenant_id);
CREATE TABLE IF NOT EXISTS local_locators (
  source_id TEXT PRIMARY KEY REFERENCES runtime_sources(id),
  absolute_path TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS source_checkpoints (
  source_id TEXT PRIMARY KEY REFERENCES runtime_sources(id),
  parser_version INTEGER NOT NULL,
  byte_offset INTEGER NOT NULL,
  record_offset INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  mod_time_ms INTEGER NOT NULL,
  head_sentinel TEXT NOT NULL,
  tail_sentinel TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  source_id TEXT NOT NULL REFERENCES runtime_sources(id),
  session_key TEXT NOT NULL,
  runtime_id TEXT NOT NULL REFERENCES runtimes(id),
  started_at_ms INTEGER,
  ended_at_ms INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  parser_version INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (runtime_id, session_key)
);
CREATE INDEX IF NOT EXISTS sessions_tenant_idx ON sessions(tenant_id);
CREATE INDEX IF NOT EXISTS sessions_source_idx ON sessions(source_id);
CREATE TABLE IF NOT EXISTS session_metrics (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id),
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  reasoning_output_tokens INTEGER NOT NULL DEFAULT 0,
  tool_calls INTEGER NOT NULL DEFAULT 0,
  skills_used INTEGER NOT NULL DEFAULT 0,
  subagent_spawns INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS skill_invocations (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL REFERENCES tenants(id),
  session_id TEXT NOT NULL REFERENCES sessions(id),
  event_key TEXT NOT NULL,
  skill TEXT NOT NULL,
  kit TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('succeeded', 'failed', 'unknown')),
  occurred_at_ms INTEGER NOT NULL,
  UNIQUE (session_id, event_key)
);
CREATE INDEX IF NOT EXISTS skill_invocations_tenant_idx ON skill_invocations(tenant_id);
CREATE TABLE IF NOT EXISTS ingestion_runs (
  id TEXT PRIMARY KEY,
  runtime_id TEXT NOT NULL REFERENCES runtimes(id),
  status TEXT NOT NULL CHECK (status IN ('running', 'completed', 'incomplete', 'failed')),
  sources_discovered INTEGER NOT NULL DEFAULT 0,
  sources_processed INTEGER NOT NULL DEFAULT 0,
  records_applied INTEGER NOT NULL DEFAULT 0,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ingestion_runs_runtime_idx ON ingestion_runs(runtime_id, started_at_ms);
CREATE TABLE IF NOT EXISTS ingestion_failures (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES ingestion_runs(id),
  failure_code TEXT NOT NULL,
  occurrence_count INTEGER NOT NULL DEFAULT 1,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (run_id, failure_code)
);
)sql";

// 4: retention and roll-ups.
constexpr const char kMigration4[] = R"sql(
CREATE TABLE IF NOT EXISTS retention_policies (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL CHECK (scope IN ('tenant', 'data_class', 'runtime')),
  scope_key TEXT NOT NULL DEFAULT '',
  data_class TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('forever', 'fixed')),
  retain_days INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision >= 1),
  created_by_actor_id TEXT REFERENCES actors(id),
  updated_by_actor_id TEXT REFERENCES actors(id),
  CHECK (
    (mode = 'forever' AND retain_days IS NULL) OR
    (mode = 'fixed' AND retain_days IS NOT NULL AND retain_days > 0)
  )
);
CREATE UNIQUE INDEX IF NOT EXISTS retention_policies_scope_idx
  ON retention_policies(scope, scope_key, data_class);
CREATE TABLE IF NOT EXISTS retention_operations (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('preview', 'apply')),
  data_class TEXT NOT NULL,
  policy_mode TEXT NOT NULL,
  cutoff_ms INTEGER NOT NULL,
  eligible_count INTEGER NOT NULL DEFAULT 0,
  eligible_bytes INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 1,
  cursor_json TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('open', 'applied', 'expired', 'cancelled')),
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL,
  applied_at_ms INTEGER,
  created_by_actor_id TEXT REFERENCES actors(id)
);
CREATE INDEX IF NOT EXISTS retention_operations_status_idx ON retention_operations(status, expires_at_ms);
CREATE TABLE IF NOT EXISTS session_metric_rollups_daily (
  day_ms INTEGER NOT NULL,
  runtime_id TEXT NOT NULL,
  session_count INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  tool_call_count INTEGER NOT NULL DEFAULT 0,
  token_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day_ms, runtime_id)
);
CREATE TABLE IF NOT EXISTS session_metric_rollups_monthly (
  month_ms INTEGER NOT NULL,
  runtime_id TEXT NOT NULL,
  session_count INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  tool_call_count INTEGER NOT NULL DEFAULT 0,
  token_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (month_ms, runtime_id)
);
CREATE TABLE IF NOT EXISTS maintenance_cursors (
  kind TEXT PRIMARY KEY,
  cursor_json TEXT NOT NULL DEFAULT '',
  updated_at_ms INTEGER NOT NULL
);
)sql";

// 5: effectiveness.
constexpr const char kMigration5[] = R"sql(
CREATE TABLE effectiveness_executions (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX effectiveness_task_idx ON effectiveness_executions(task_id, started_at_ms);
CREATE INDEX effectiveness_started_idx ON effectiveness_executions(started_at_ms);
CREATE TABLE effectiveness_evaluations (
  id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES effectiveness_executions(id),
  created_at_ms INTEGER NOT NULL,
  body TEXT NOT NULL
);
CREATE INDEX effectiveness_evaluation_idx ON effectiveness_evaluations(execution_id, created_at_ms);
CREATE TABLE effectiveness_consent (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  body TEXT NOT NULL
);
CREATE TABLE effectiveness_contributions (
  id TEXT PRIMARY KEY,
  created_at_ms INTEGER NOT NULL,
  body TEXT NOT NULL
);
)sql";

// 6: secrets audit.
constexpr const char kMigration6[] = R"sql(
CREATE TABLE secrets_audit (
  id TEXT PRIMARY KEY,
  created_at_ms INTEGER NOT NULL,
  ref TEXT NOT NULL,
  project TEXT NOT NULL,
  agent_fingerprint TEXT NOT NULL,
  agent_label TEXT,
  purpose TEXT NOT NULL,
  decision TEXT NOT NULL CHECK (decision IN ('allow', 'block', 'deny')),
  source TEXT NOT NULL CHECK (source IN ('cli', 'adapter', 'desktop')),
  session_id TEXT,
  error_code TEXT,
  context TEXT
);
CREATE INDEX secrets_audit_created_idx ON secrets_audit(created_at_ms);
CREATE INDEX secrets_audit_ref_idx ON secrets_audit(ref, created_at_ms);
CREATE INDEX secrets_audit_agent_idx ON secrets_audit(agent_fingerprint, created_at_ms);
)sql";

// 7: per-run token lanes.
constexpr const char kMigration7[] = R"sql(
ALTER TABLE session_metrics ADD COLUMN run_input_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_metrics ADD COLUMN run_output_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_metrics ADD COLUMN run_cache_creation_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_metrics ADD COLUMN run_cache_read_tokens INTEGER NOT NULL DEFAULT 0;
ALTER TABLE session_metrics ADD COLUMN run_reasoning_output_tokens INTEGER NOT NULL DEFAULT 0;
UPDATE session_metrics SET
  run_input_tokens = input_tokens,
  run_output_tokens = output_tokens,
  run_cache_creation_tokens = cache_creation_tokens,
  run_cache_read_tokens = cache_read_tokens,
  run_reasoning_output_tokens = reasoning_output_tokens;
)sql";

}  // namespace

// The checksums are part of the format: a store records them as it applies
// each text, and the ledger check compares them. Changing a text means a
// new migration, never an edit.
const std::vector<Migration>& Migrations() {
  // Keep the entries ascending: applying follows list order, and the prefix check stops at the
  // first higher version. Texts 1 to 4 use IF NOT EXISTS throughout, but 5 and 6 create plainly
  // and 7 adds columns, so running those three twice fails; the `from` bound keeps applied ones
  // out. Text 7 also fills old rows: input_tokens of 500 gives run_input_tokens 500, not the
  // default 0. The checksums are literals that nothing here computes, so a new entry needs its own
  // worked out over the exact text, including the line feed right after the opening parenthesis,
  // and kCurrentSchemaVersion raised to match.
  static const std::vector<Migration> all = {
      {1, "abf47460de1763b0b651085d4de6ea00334e9b1fddcc96aee16f7d650cd37444", kMigration1},
      {2, "de3165295bebde988a57f3369d299d13f4c389e21104049a528805333c485d30", kMigration2},
      {3, "c37af6143a903a96ccae7b564c74d5dad716baa5be45cc7c6ead0d9acf1ef4ba", kMigration3},
      {4, "71beba5616cc52c33463c33befa4d70cc22911e253a4b9f4ff49e01dab42b66a", kMigration4},
      {5, "efb33dab44e306c52d42be53cc5e0d7c6ef2dacb9237db0a072061ecaf4fe1ae", kMigration5},
      {6, "4d5a688a134d1988cb5250f6911e81a6cce2cc90205f24d829d82f45d56b2ff7", kMigration6},
      {7, "3930cfe6ff557116373da3f1e83c516f067c089fe8aa6ccf936d98ace51be245", kMigration7},
  };
  // The list is built once, on the first call, and every caller gets a reference to the same one.
  // Its views point at constant arrays and literals that last as long as the program, so a
  // Migration, or a view taken from it, can be kept without copying the text.
  return all;
}

}  // namespace zv::operationalstore
