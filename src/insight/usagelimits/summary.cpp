/*
 * Totals the tokens of the current UTC day, week or month, prices them and renders the result as
 * JSON. ReadSummary drives it: ParsePeriod and PeriodStart fix the bounds, then ReadIndexed tries
 * the analytics index. Its state word decides the source: "ready" uses the index totals, anything
 * else leads to a live scan if the caller allows one, or to an empty result. EstimateCost then
 * prices the per-model groups, all or nothing.
 */
#include "insight/usagelimits/summary.h"

#include <fmt/format.h>

#include <map>

#include "base/strutil/strutil.h"
#include "insight/analyticsindex/lifecycle.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::usagelimits {

namespace {

using Days = std::chrono::sys_days;

// The total is passed on as the lanes carry it, not summed here. Reasoning tokens have no figure
// of their own because they are already counted in the output.
json::Value TokensJson(const analyticsindex::UsageLanes& l) {
  json::Object o;
  o.Set("input", l.Input);
  o.Set("output", l.Output);
  o.Set("cache_creation", l.CacheWrite);
  o.Set("cache_read", l.CacheRead);
  o.Set("total", l.Total);
  o.Set("quality", "exact");
  json::Object reasoning;
  reasoning.Set("quality", "unavailable");
  reasoning.Set("reason", "included_in_output");
  o.Set("reasoning", json::Value(std::move(reasoning)));
  return json::Value(std::move(o));
}

json::Value GroupsJson(const std::vector<analyticsindex::UsageGroup>& groups) {
  json::Array out;
  for (const analyticsindex::UsageGroup& g : groups) {
    json::Object o;
    o.Set("key", g.Key);
    if (!g.Runtime.empty()) o.Set("runtime", g.Runtime);
    o.Set("sessions", g.Sessions);
    o.Set("tokens", TokensJson(g.Lanes));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// AmountUSD keeps its default here; ToJSON writes the amount only for "estimated", so that default
// is not shown as a price.
SummaryCost Unavailable(std::string reason) {
  SummaryCost c;
  c.Quality = "unavailable";
  c.Reason = std::move(reason);
  return c;
}

// totals and indexedAt are filled only when state is "ready".
struct Indexed {
  std::string state;
  analyticsindex::UsageTotals totals;
  std::string indexedAt;
};

// An index that can't answer is a state and not an error, which leaves ReadSummary free to scan
// live. A failing open or query is an error and ends the summary without that fallback.
Result<Indexed> ReadIndexed(const ctx::Context& ctx, const analyticsindex::Config& cfg, Time from,
                            Time to) {
  analyticsstore::OpenResult opened = analyticsstore::OpenRead(ctx, cfg.ZolvaneHome, cfg.FreshnessTimeout);
  if (opened.err) return Errorf("usage summary: open analytics store: {}", opened.err);
  Indexed out;
  if (opened.state != analyticsstore::State::kReady || !opened.store) {
    out.state = IndexStateFor(opened.state);
    return out;
  }
  std::unique_ptr<analyticsstore::Store> store = std::move(opened.store);
  auto gen = store->CurrentGeneration(ctx);
  if (!gen.ok()) {
    // A store with no published generation has nothing to total yet, so this one error becomes a
    // state.
    if (errors::Is(gen.error(), analyticsstore::ErrNoCurrentGeneration())) {
      out.state = "not_ready";
      return out;
    }
    return Errorf("usage summary: read index generation: {}", gen.error());
  }
  auto current = store->CurrentCheckpointsUseParser(ctx, analyticsindex::kParserVersion);
  if (!current.ok()) return Errorf("usage summary: check index parser: {}", current.error());
  // Checkpoints written by another parser version may not match what the current parser would
  // count, so the index is not used.
  if (!*current) {
    out.state = "not_ready";
    return out;
  }
  auto totals = analyticsindex::ReadUsageTotals(ctx, *store, from, to);
  if (!totals.ok()) return Errorf("usage summary: query analytics store: {}", totals.error());
  out.state = "ready";
  out.totals = std::move(*totals);
  out.indexedAt = FormatUTCSeconds(gen->PublishedAt);
  return out;
}

}  // namespace

// Blank text means the day. The message quotes the text as typed, not the trimmed, lowercased
// form.
Result<std::string> ParsePeriod(std::string_view text) {
  std::string p = strutil::ToLower(strutil::TrimSpace(text));
  if (p.empty()) return std::string("day");
  if (p == "day" || p == "week" || p == "month") return p;
  return NewInputError(
      fmt::format("usage summary: invalid period \"{}\" (want day, week, or month)", text));
}

// Expects a word from ParsePeriod; anything but "week" or "month" gives midnight UTC of the
// current day.
Time PeriodStart(std::string_view period, Time now) {
  const Days day = std::chrono::floor<std::chrono::days>(now);
  if (period == "week") {
    const unsigned weekday = std::chrono::weekday(day).c_encoding();  // Sunday is 0
    // Weeks start on Monday: Monday (1) goes back 0 days, Wednesday (3) goes back 2 and Sunday (0)
    // goes back 6.
    return day - std::chrono::days((weekday + 6) % 7);
  }
  if (period == "month") {
    const std::chrono::year_month_day ymd(day);
    return Days(ymd.year() / ymd.month() / 1);
  }
  return day;
}

// One model without a price makes the whole cost unavailable, so a partial sum is not passed off
// as the total. With no tokens at all the result is an estimate of 0 with an empty as_of list.
SummaryCost EstimateCost(const std::vector<analyticsindex::UsageGroup>& by_model,
                         const pricing::Catalog* catalog) {
  if (catalog == nullptr) {
    auto def = pricing::Default();
    if (!def.ok()) return Unavailable("pricing_unavailable");
    catalog = *def;
  }
  // Keyed by pricing table, so runtimes that share one are priced in a single call and give one
  // as_of entry.
  std::map<std::string, std::vector<pricing::ModelTokens>> rows;
  for (const analyticsindex::UsageGroup& g : by_model) {
    // Skipped before the lookups, so an unpriced model that used no tokens can't void the
    // estimate.
    if (g.Lanes.Total == 0) continue;
    const runtimeinfo::Descriptor* row = runtimeinfo::Find(g.Runtime);
    if (row == nullptr || row->pricing_table.empty()) return Unavailable("unpriced_runtime");
    const std::string table(row->pricing_table);
    pricing::ModelTokens t;
    t.Model = g.Key;
    t.tokens.Input = g.Lanes.Input;
    t.tokens.Output = g.Lanes.Output;
    t.tokens.CacheRead = g.Lanes.CacheRead;
    t.tokens.CacheWrite = g.Lanes.CacheWrite;
    rows[table].push_back(std::move(t));
  }
  SummaryCost c;
  c.Quality = "estimated";
  // In the tables' name order, which the as_of list keeps.
  for (const auto& [provider, tokens] : rows) {
    const pricing::Table* table = catalog->Find(provider);
    if (table == nullptr) return Unavailable("pricing_unavailable");
    auto [usd, priced] = table->Estimate(tokens);
    // Returns a fresh value, dropping whatever earlier tables had added to c.
    if (!priced) return Unavailable("unpriced_model");
    c.AmountUSD += usd;
    c.AsOf.push_back(provider + "@" + table->AsOf);
  }
  return c;
}

json::Value SummaryResult::ToJSON() const {
  json::Object o;
  o.Set("schema_version", 1);
  o.Set("period", Period);
  o.Set("period_start", PeriodStart);
  o.Set("period_end", PeriodEnd);
  o.Set("source", Source);
  o.Set("index_state", IndexState);
  o.Set("indexed_at", IndexedAt);
  o.Set("sessions", Totals.Sessions);
  o.Set("tokens", TokensJson(Totals.Lanes));
  o.Set("by_runtime", GroupsJson(Totals.ByRuntime));
  o.Set("by_provider", GroupsJson(Totals.ByProvider));
  o.Set("by_model", GroupsJson(Totals.ByModel));
  json::Object cost;
  cost.Set("quality", Cost.Quality);
  // Null, not 0, when there is no estimate, so that unknown can't be read as free.
  cost.Set("amount_usd", Cost.Quality == "estimated" ? json::Value(Cost.AmountUSD) : json::Value());
  if (Cost.Quality == "estimated") cost.Set("basis", "public_api_rates");
  json::Array as_of;
  for (const std::string& a : Cost.AsOf) as_of.emplace_back(a);
  cost.Set("as_of", json::Value(std::move(as_of)));
  if (!Cost.Reason.empty()) cost.Set("reason", Cost.Reason);
  o.Set("cost", json::Value(std::move(cost)));
  json::Array windows;
  // Provider windows are not known from local data, so each runtime with a session provider gets
  // the same fixed "unavailable" entry.
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.session_provider.empty()) continue;
    json::Object w;
    w.Set("runtime", std::string(row.id));
    w.Set("quality", "unavailable");
    w.Set("confidence", "none");
    w.Set("source", "none");
    w.Set("reason", "provider_window_not_local");
    windows.push_back(json::Value(std::move(w)));
  }
  o.Set("usage_windows", json::Value(std::move(windows)));
  o.Set("local_only", true);
  return json::Value(std::move(o));
}

Result<SummaryResult> ReadSummary(const ctx::Context& ctx, const SummaryOptions& o) {
  ZV_ASSIGN_OR_RETURN(std::string period, ParsePeriod(o.Period));
  // A zero Now means the current time. It is read once, so both bounds come from the same instant
  // even around midnight.
  const Time now = o.Now.time_since_epoch().count() == 0 ? std::chrono::system_clock::now() : o.Now;
  const Time start = PeriodStart(period, now);
  analyticsindex::Config cfg = analyticsindex::DefaultIndexConfig(o.ZolvaneHome, o.ClaudeHome);
  ZV_ASSIGN_OR_RETURN(Indexed indexed, ReadIndexed(ctx, cfg, start, now));

  SummaryResult r;
  r.Period = period;
  r.PeriodStart = FormatUTCSeconds(start);
  r.PeriodEnd = FormatUTCSeconds(now);
  r.IndexState = indexed.state;
  if (indexed.state == "ready") {
    r.Source = "index";
    r.Totals = std::move(indexed.totals);
    r.IndexedAt = indexed.indexedAt;
  } else if (o.Live) {
    // Called before the scan starts, with the state that made it necessary.
    if (o.OnLiveScan) o.OnLiveScan(indexed.state);
    auto live = analyticsindex::CollectUsageTotalsLive(ctx, start, now, cfg);
    if (!live.ok()) return Errorf("usage summary: live scan: {}", live.error());
    r.Source = "live";
    r.Totals = std::move(*live);
  } else {
    r.Source = "unavailable";
  }
  // Without a source the totals are empty, which EstimateCost would price at 0; "no_data" keeps
  // that from looking like a real estimate.
  r.Cost = r.Source == "unavailable" ? Unavailable("no_data") : EstimateCost(r.Totals.ByModel, o.Catalog);
  return r;
}

}  // namespace zv::usagelimits
