// Window and usage queries over the current generation, for the usage
// services. They only read, on the caller's open store.
#include "insight/analyticsstore/database.h"

namespace zv::analyticsstore {

Result<int64_t> Store::SumFactValuesSince(const ctx::Context& ctx, std::string_view kind,
                                          std::string_view metric, std::string_view dimension,
                                          std::string_view bucket, Time since) {
  ZV_TRY_STATUS(ctx.Err());
  return db_.QueryInt(
      "SELECT COALESCE(SUM(source_value), 0) FROM (SELECT MAX(value) AS source_value FROM facts "
      "INDEXED BY facts_window_lookup WHERE generation_id = (SELECT id FROM generations WHERE "
      "is_current = 1 AND complete = 1) AND kind = ? AND metric = ? AND dimension = ? AND bucket "
      "= ? AND occurred_at_unix_nano >= ? GROUP BY COALESCE(source_hmac, identity_hmac))",
      {kind, metric, dimension, bucket, UnixNano(since)});
}

Result<std::vector<ModelLanes>> Store::SumUsageLanesByModelSince(const ctx::Context& ctx,
                                                                std::string_view provider,
                                                                Time since) {
  ZV_TRY_STATUS(ctx.Err());
  const int64_t ns = UnixNano(since);
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Query(
          "WITH current AS (SELECT id FROM generations WHERE is_current = 1 AND complete = 1), "
          "sessions AS (SELECT DISTINCT provider.source_hmac AS source_hmac FROM facts AS "
          "provider INDEXED BY facts_window_lookup WHERE provider.generation_id = (SELECT id FROM "
          "current) AND provider.kind = 'usage' AND provider.dimension = 'provider' AND "
          "provider.metric = 'tokens' AND provider.bucket = ? AND provider.occurred_at_unix_nano "
          ">= ? AND provider.source_hmac IS NOT NULL) SELECT model.bucket, model.metric, "
          "COALESCE(SUM(model.value), 0) FROM sessions CROSS JOIN facts AS model INDEXED BY "
          "facts_source_lookup WHERE model.generation_id = (SELECT id FROM current) AND "
          "model.source_hmac = sessions.source_hmac AND model.kind = 'usage' AND model.dimension "
          "= 'model' AND model.metric IN ('input_tokens', 'output_tokens', 'cache_write_tokens', "
          "'cache_read_tokens') AND model.occurred_at_unix_nano >= ? GROUP BY model.bucket, "
          "model.metric ORDER BY model.bucket",
          {provider, ns, ns}));
  std::vector<ModelLanes> out;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    std::string model = st.Text(0), metric = st.Text(1);
    if (out.empty() || out.back().Model != model) out.push_back(ModelLanes{model});
    ModelLanes& m = out.back();
    const int64_t sum = st.Int(2);
    if (metric == "input_tokens") m.Input = sum;
    else if (metric == "output_tokens") m.Output = sum;
    else if (metric == "cache_write_tokens") m.CacheWrite = sum;
    else if (metric == "cache_read_tokens") m.CacheRead = sum;
  }
}

Result<std::vector<UsageFact>> Store::UsageFactsBetween(const ctx::Context& ctx, Time from,
                                                        Time to) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Query("SELECT source_hmac, metric, dimension, bucket, runtime, value FROM facts WHERE "
                "generation_id = (SELECT id FROM generations WHERE is_current = 1 AND complete = "
                "1) AND kind = 'usage' AND dimension IN ('provider', 'model') AND metric IN "
                "('tokens', 'input_tokens', 'output_tokens', 'cache_write_tokens', "
                "'cache_read_tokens') AND occurred_at_unix_nano >= ? AND occurred_at_unix_nano < "
                "? AND source_hmac IS NOT NULL ORDER BY source_hmac, dimension, metric",
                {UnixNano(from), UnixNano(to)}));
  std::vector<UsageFact> out;
  ZV_TRY_STATUS(sqlitedb::ForEachRow(st, [&](const sqlitedb::Stmt& r) -> Error {
    out.push_back(UsageFact{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5)});
    return {};
  }));
  return out;
}

}  // namespace zv::analyticsstore
