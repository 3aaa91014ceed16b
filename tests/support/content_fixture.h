// Content-search tests: memberships in the operational store (nothing in
// the product writes them yet) and documents in a shard, written around the
// stores' own rules.
#pragma once

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ctx/context.h"
#include "state/operationalstore/store.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::testing {

// Creates the store when missing, then gives the bootstrap human actor the
// role in the project (creating the project row). An empty role removes the
// membership.
inline void SetRole(const std::string& zolvane_home, const std::string& project,
                    const std::string& role) {
  const ctx::Context bg = ctx::Context::Background();
  operationalstore::OpenResult r =
      operationalstore::Open(bg, zolvane_home, std::chrono::milliseconds(500));
  ASSERT_EQ(r.health, operationalstore::Health::kReady) << r.err.Message();
  auto tenant = r.service->Readers().Tenants(bg);
  auto actors = r.service->Readers().Actors(bg);
  ASSERT_TRUE(tenant.ok() && actors.ok() && !tenant->empty() && !actors->empty());
  const std::string t = tenant->front().ID, a = actors->front().ID;
  Error e = r.service->Mutate(bg, [&](const ctx::Context&, operationalstore::DBTX& tx) -> Error {
    auto p = tx.Exec(
        "INSERT OR IGNORE INTO projects (id, tenant_id, name, authority_mode, created_at_ms, "
        "updated_at_ms, created_by_actor_id, updated_by_actor_id) VALUES (?, ?, 'p', "
        "'file_authoritative', 1, 1, ?, ?)",
        {project, t, a, a});
    if (!p.ok()) return p.error();
    auto d = tx.Exec("DELETE FROM memberships WHERE project_id = ? AND actor_id = ?", {project, a});
    if (!d.ok()) return d.error();
    if (role.empty()) return {};
    auto m = tx.Exec(
        "INSERT INTO memberships (id, tenant_id, project_id, actor_id, role, created_at_ms, "
        "updated_at_ms, created_by_actor_id, updated_by_actor_id) VALUES (?, ?, ?, ?, ?, 1, 1, "
        "?, ?)",
        {"m-" + project, t, project, a, role, a, a});
    return m.ok() ? Error() : m.error();
  });
  ASSERT_FALSE(e) << e.Message();
  ASSERT_FALSE(r.service->Close(bg));
}

// Adds a document to a shard as a future writer would: the same id in the
// documents table and the full-text table.
inline void AddDocument(const std::string& shard, const std::string& id, const std::string& title,
                        const std::string& body) {
  auto db = sqlitedb::DB::Open(shard, {});
  ASSERT_TRUE(db.ok()) << db.error().Message();
  Error e = db->Exec(
      "INSERT INTO content_documents (document_id, source_revision, title, body, updated_at_ms) "
      "VALUES (?, 'r1', ?, ?, 1)",
      {id, title, body});
  if (!e) e = db->Exec("INSERT INTO content_fts (document_id, title, body) VALUES (?, ?, ?)",
                       {id, title, body});
  ASSERT_FALSE(e) << e.Message();
}

}  // namespace zv::testing
