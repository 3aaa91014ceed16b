// Window and usage queries over the current generation, for the usage
// services. They only read, on the caller's open store.
#include <fmt/format.h>

#include "insight/analyticsstore/database.h"

namespace zv::analyticsstore {

// Takes the largest value of each source and adds those up, so repeated rows of one source do not
// add to each other: 5 and 8 from one source and 3 from another give 11. A row without a
// source_hmac is grouped by its identity_hmac instead. With no matching row, or no complete
// current generation, the outer COALESCE gives 0.
Result<int64_t> Store::SumFactValuesSince(const ctx::Context& ctx, std::string_view kind,
                                          std::string_view metric, std::string_view dimension,
                                          std::string_view bucket, Time since) {
  ZV_TRY_STATUS(ctx.Err());
  // The window lookup holds the usage facts only; the others are scanned.
  const bool usage = kind == "usage";
  // The kind is written as a literal for usage because SQLite uses a partial index only when the
  // query text proves its condition, which a bound parameter does not. INDEXED BY makes the
  // statement fail, rather than scan, if the index cannot serve it.
  const std::string sql = fmt::format(
      "SELECT COALESCE(SUM(source_value), 0) FROM (SELECT MAX(value) AS source_value FROM facts "
      "{} WHERE generation_id = (SELECT id FROM generations WHERE is_current = 1 AND complete = "
      "1) AND kind = {} AND metric = ? AND dimension = ? AND bucket = ? AND "
      "occurred_at_unix_nano >= ? GROUP BY COALESCE(source_hmac, identity_hmac))",
      usage ? "INDEXED BY facts_window_lookup" : "", usage ? "'usage'" : "?");
  if (usage) return db_.QueryInt(sql, {metric, dimension, bucket, UnixNano(since)});
  // The general form has five placeholders, kind first; the usage form has four, since its kind is
  // already in the text.
  return db_.QueryInt(sql, {kind, metric, dimension, bucket, UnixNano(since)});
}

// Works in two steps: it finds the sources with a provider token fact in the window, then sums the
// model facts of those sources by model and lane. DISTINCT matters, because a source with two
// provider rows would otherwise join twice and double its sums.
Result<std::vector<ModelLanes>> Store::SumUsageLanesByModelSince(const ctx::Context& ctx,
                                                                std::string_view provider,
                                                                Time since) {
  ZV_TRY_STATUS(ctx.Err());
  const int64_t ns = UnixNano(since);
  // CROSS JOIN keeps SQLite from reordering the tables, so the sources drive the lookups into the
  // model facts. The start time is bound twice because provider and model rows must each fall in
  // the window.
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
    // ORDER BY puts a model's rows next to each other, so comparing with the last entry is enough.
    // Rows (a, input 10), (a, output 4), (b, input 7) make two entries; without the order, a could
    // appear twice.
    if (out.empty() || out.back().Model != model) out.push_back(ModelLanes{model});
    ModelLanes& m = out.back();
    const int64_t sum = st.Int(2);
    if (metric == "input_tokens") m.Input = sum;
    else if (metric == "output_tokens") m.Output = sum;
    else if (metric == "cache_write_tokens") m.CacheWrite = sum;
    else if (metric == "cache_read_tokens") m.CacheRead = sum;
  }
}

// The window includes its start and excludes its end, so a fact at exactly 200 belongs to 200–300
// and not to 100–200, and adjoining windows do not share it. Facts arrive singly, neither summed
// nor reduced per source, and in no promised order. Rows without a source are left out.
Error Store::ForEachUsageFactBetween(const ctx::Context& ctx, Time from, Time to,
                                     const std::function<Error(const UsageFactView&)>& row) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(
      sqlitedb::Stmt st,
      db_.Query("SELECT source_hmac, metric, dimension, bucket, runtime, value FROM facts "
                "INDEXED BY facts_window_lookup WHERE generation_id = (SELECT id FROM generations "
                "WHERE is_current = 1 AND complete = 1) AND metric IN ('tokens', 'input_tokens', "
                "'output_tokens', 'cache_write_tokens', 'cache_read_tokens') AND dimension IN "
                "('provider', 'model') AND kind = 'usage' AND occurred_at_unix_nano >= ? AND "
                "occurred_at_unix_nano < ? AND source_hmac IS NOT NULL",
                {UnixNano(from), UnixNano(to)}));
  return sqlitedb::ForEachRow(st, [&](const sqlitedb::Stmt& r) -> Error {
    return row(UsageFactView{r.View(0), r.View(1), r.View(2), r.View(3), r.View(4), r.Int(5)});
  });
}

Result<std::vector<UsageFact>> Store::UsageFactsBetween(const ctx::Context& ctx, Time from,
                                                        Time to) {
  std::vector<UsageFact> out;
  ZV_TRY_STATUS(ForEachUsageFactBetween(ctx, from, to, [&](const UsageFactView& f) -> Error {
    // The view's fields belong to the row being visited, so they are copied into strings before
    // the statement moves on.
    out.push_back(UsageFact{std::string(f.Source), std::string(f.Metric), std::string(f.Dimension),
                            std::string(f.Bucket), std::string(f.Runtime), f.Value});
    return {};
  }));
  return out;
}

}  // namespace zv::analyticsstore
