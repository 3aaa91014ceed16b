/*
 * Pins the rules that turn raw host figures into a report and its verdict. Small helpers come
 * first (severity rank, rounding, median, memory, cancellable sleep), then the exact JSON text,
 * then the two steps that build on them. SummarizeDisks reduces per-interval disk rates to one
 * device, and Evaluate compares a report's figures with fixed thresholds, appends reasons and
 * keeps the most severe verdict. Reason strings and JSON are compared character for character, so
 * a wording or key order change fails here.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "state/hoststatus/report.h"
#include "state/hoststatus/verdict.h"

namespace zv::hoststatus {
namespace {

// Matching is exact and case-sensitive. Anything else, such as "" or "HOLD", falls to rank 0
// beside "go", so a verdict that was never set cannot outrank one of the four real warnings.
TEST(HostRecord, SeverityOrder) {
  struct Case {
    std::string_view verdict;
    int rank;
  };
  for (const Case& c : std::vector<Case>{
           {"hold", 4}, {"clean", 3}, {"unknown", 2}, {"throttle", 1}, {"go", 0}, {"", 0}, {"HOLD", 0}}) {
    EXPECT_EQ(Severity(c.verdict), c.rank) << c.verdict;
  }
  // A low volume outranks throttle and unknown; only hold outranks it.
  EXPECT_GT(Severity(kClean), Severity(kThrottle));
  EXPECT_GT(Severity(kClean), Severity(kUnknown));
  EXPECT_GT(Severity(kHold), Severity(kClean));
}

TEST(HostRecord, RoundMedianMemory) {
  // 12.25 is exact in binary, so this is a true tie. It goes away from zero in both directions,
  // where rounding half to even would give 12.2 and -12.2.
  EXPECT_EQ(Round(1, 12.25), 12.3);
  EXPECT_EQ(Round(1, -12.25), -12.3);
  // 3.745 has no exact binary form, so this fixes the result expected from its decimal reading
  // instead of from a genuine tie.
  EXPECT_EQ(Round(2, 3.745), 3.75);
  EXPECT_EQ(Round(1, 0.04), 0);

  EXPECT_EQ(Median({3}), 3);
  // An even count takes the mean of the two middle values, (1 + 5) / 2 = 3. An odd count takes the
  // middle one after sorting, so {5, 1, 4} gives 4, and an empty list gives no value.
  EXPECT_EQ(Median({1, 5}), 3);
  EXPECT_EQ(Median({5, 1, 4}), 4);
  EXPECT_FALSE(Median({}).has_value());
  std::vector<double> v{5, 1, 4};
  (void)Median(v);
  EXPECT_EQ(v, (std::vector<double>{5, 1, 4})) << "the caller's list stays unsorted";

  const uint64_t gb = uint64_t{1} << 30;
  // The total comes first, then the available bytes: (16 - 4) / 16 is 75% used.
  MemoryInfo m = NewMemory(16 * gb, 4 * gb);
  EXPECT_EQ(m.UsedPct, 75);
  EXPECT_EQ(m.AvailableGB, 4);
  EXPECT_EQ(m.TotalGB, 16);
  // More available than total is cut back to the total, giving 0% used. Without that limit, 8 - 9
  // GB on unsigned byte counts would wrap to a huge figure.
  MemoryInfo over = NewMemory(8 * gb, 9 * gb);
  EXPECT_EQ(over.UsedPct, 0);
  EXPECT_EQ(over.AvailableGB, over.TotalGB);
}

TEST(HostRecord, SleepCtxEndsWithTheContext) {
  auto c = ctx::WithCancel(ctx::Context::Background());
  // Cancelling before the call means the one-hour sleep has to return at once with the context's
  // error. The second call below runs its full millisecond and returns an empty error.
  c.cancel();
  Error err = SleepCtx(c.ctx, std::chrono::hours(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, errors::ErrCanceled()));
  EXPECT_FALSE(SleepCtx(ctx::Context::Background(), std::chrono::milliseconds(1)));
}

TEST(HostRecord, MissKeepsTheFirstFailure) {
  RawSample s;
  s.Miss("disk", Error::New("first"));
  s.Miss("disk", Error::New("second"));
  EXPECT_EQ(s.Missing.at("disk"), "first");
  // The scope is already "host" on a fresh sample, and recording a disk failure does not change
  // it.
  EXPECT_EQ(s.DiskScope, "host");
}

TEST(HostRecord, JSONShape) {
  Report r;
  r.Verdict = "unknown";
  r.SampledAt = "2027-01-02T03:04:05Z";
  r.Source = "sampled";
  r.OS = "linux";
  // Absent figures still appear as null, and the empty reasons and space lists as []. The snapshot
  // path, I/O scope and caches have no key at all while they are empty.
  EXPECT_EQ(json::Compact(ReportJSON(r)),
            R"({"verdict":"unknown","reasons":[],"sampled_at":"2027-01-02T03:04:05Z","source":"sampled",)"
            R"("os":"linux","cpu":null,"memory":null,"disk":null,"space":[],"top_io":null})");

  r.CPU = CPUInfo{12.3, 8};
  // The two absent optionals are treated differently: active_pct is written as null, while the
  // missing throughput leaves no key. The empty fifth field of the process entry below is dropped
  // in the same way.
  r.Disk = DiskInfo{"vda", std::nullopt, 4.5, 1.25, 2.5, std::nullopt, "host"};
  r.Space = {{"/", 10.5, 100, true}};
  r.TopIO = std::vector<ProcIO>{{7, "dd", 3.5, 0, "", "/w/r", "terminal"}};
  r.IOScope = "storage I/O (read_bytes and write_bytes)";
  r.Caches = {{"npm-cache", "/h/.npm", 0.5}};
  r.SnapshotPath = "/h/.zolvane/host/status.json";
  // The last piece needs the R"x( delimiter because the I/O scope text ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(json::Compact(ReportJSON(r)),
            R"({"verdict":"unknown","reasons":[],"sampled_at":"2027-01-02T03:04:05Z","source":"sampled",)"
            R"("os":"linux","snapshot_path":"/h/.zolvane/host/status.json","cpu":{"busy_pct":12.3,"cores":8},)"
            R"("memory":null,"disk":{"device":"vda","active_pct":null,"latency_ms":4.5,"write_mb_s":1.25,)"
            R"("read_mb_s":2.5,"scope":"host"},"space":[{"path":"/","free_gb":10.5,"total_gb":100,"low":true}],)"
            R"("top_io":[{"pid":7,"name":"dd","write_mb_s":3.5,"read_mb_s":0,"worktree":"/w/r","runtime":"terminal"}],)"
            R"x("io_scope":"storage I/O (read_bytes and write_bytes)","caches":[{"name":"npm-cache","path":"/h/.npm","gb":0.5}]})x");
  // A list that is set but empty prints as [], unlike the unset list above, which prints as null.
  // Readers can tell "none found" from "no figure".
  r.TopIO = std::vector<ProcIO>{};
  EXPECT_NE(json::Compact(ReportJSON(r)).find(R"("top_io":[])"), std::string::npos);
}

// Sets just the two figures that Evaluate judges a disk by; the transfer rates stay at their
// defaults.
DiskInfo Disk(std::optional<double> active, std::optional<double> latency) {
  DiskInfo d;
  d.Device = "vda";
  d.ActivePct = active;
  d.LatencyMs = latency;
  d.Scope = "host";
  return d;
}

TEST(HostVerdict, Thresholds) {
  struct Case {
    std::string name;
    std::optional<DiskInfo> disk;
    std::optional<double> cpu;
    std::optional<double> mem;
    std::string verdict;
    std::vector<std::string> reasons;
  };
  // Lower bounds are inclusive: disk activity throttles at 70 and holds at 90, latency at 50 and
  // 100 ms, cpu at 85 and 95, memory at 88 and 95. Comparison uses the unrounded figure and only
  // the text is rounded, so 89.9% with 99.9 ms stays a throttle although its reason reads 90% and
  // 100 ms. Either disk figure is enough alone. Reasons follow the order disk, cpu, memory,
  // whichever is worst.
  const std::vector<Case> cases = {
      {"disk active 90 holds", Disk(90.0, std::nullopt), {}, {}, "hold", {"disk hold: active 90%"}},
      {"disk 89.9 and 99.9 ms throttle", Disk(89.9, 99.9), {}, {}, "throttle",
       {"disk throttle: active 90% latency 100 ms"}},
      {"latency 100 alone holds", Disk(std::nullopt, 100.0), {}, {}, "hold", {"disk hold: latency 100 ms"}},
      {"latency 120 without active", Disk(std::nullopt, 120.0), {}, {}, "hold", {"disk hold: latency 120 ms"}},
      {"disk 69.9 and 49.9 go", Disk(69.9, 49.9), {}, {}, "go", {}},
      {"disk 70 throttles", Disk(70.0, 0.0), {}, {}, "throttle", {"disk throttle: active 70% latency 0 ms"}},
      {"disk latency 50 throttles", Disk(0.0, 50.0), {}, {}, "throttle", {"disk throttle: active 0% latency 50 ms"}},
      {"disk without figures is not sampled", Disk(std::nullopt, std::nullopt), {}, {}, "unknown",
       {"no pressure metric could be sampled"}},
      {"cpu 84.9 go", {}, 84.9, {}, "go", {}},
      {"cpu 85 throttles", {}, 85.0, {}, "throttle", {"cpu throttle: busy 85%"}},
      {"cpu 95 holds", {}, 95.0, {}, "hold", {"cpu hold: busy 95%"}},
      {"memory 88 throttles", {}, {}, 88.0, "throttle", {"memory throttle: used 88%"}},
      {"memory 94.9 still throttles", {}, {}, 94.9, "throttle", {"memory throttle: used 95%"}},
      {"memory 95 holds", {}, {}, 95.0, "hold", {"memory hold: used 95%"}},
      {"disk throttle cpu hold memory go", Disk(75.0, std::nullopt), 96.0, 10.0, "hold",
       {"disk throttle: active 75%", "cpu hold: busy 96%"}},
      {"disk hold outranks cpu throttle", Disk(91.0, std::nullopt), 86.0, {}, "hold",
       {"disk hold: active 91%", "cpu throttle: busy 86%"}},
      {"nothing sampled", {}, {}, {}, "unknown", {"no pressure metric could be sampled"}},
  };
  for (const Case& c : cases) {
    Report r;
    // Evaluate must append to reasons that are already there, so this note has to survive in first
    // place.
    r.Reasons = {"earlier note"};
    r.Disk = c.disk;
    if (c.cpu) r.CPU = CPUInfo{*c.cpu, 4};
    // The 1 of 2 GB deliberately does not drive the outcome: memory is judged by the used
    // percentage alone.
    if (c.mem) r.Memory = MemoryInfo{*c.mem, 1, 2};
    Evaluate(r, 25);
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
    std::vector<std::string> want{"earlier note"};
    want.insert(want.end(), c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(r.Reasons, want) << c.name;
  }
}

TEST(HostVerdict, LowVolumes) {
  struct Case {
    std::string name;
    std::optional<double> mem;
    double floor;
    std::string verdict;
    std::vector<std::string> reasons;
    std::vector<bool> low;
  };
  // A volume is low when its free space is strictly below the floor, so at 25 GB the 10 GB volume
  // is low and the 25 GB one is not. Low space ranks as clean (3), which beats throttle (1) and
  // unknown (2) but leaves a memory hold (4) in place. When nothing else was sampled, both reasons
  // are kept, with space first.
  const std::vector<Case> cases = {
      {"memory hold and a low volume hold", 96.0, 25, "hold",
       {"memory hold: used 96%", "space clean: /a has 10.0 GB free (< 25 GB)"}, {true, false}},
      {"memory throttle and a low volume clean", 90.0, 25, "clean",
       {"memory throttle: used 90%", "space clean: /a has 10.0 GB free (< 25 GB)"}, {true, false}},
      {"go and a low volume clean", 10.0, 25, "clean",
       {"space clean: /a has 10.0 GB free (< 25 GB)"}, {true, false}},
      {"nothing sampled and a low volume clean", {}, 25, "clean",
       {"space clean: /a has 10.0 GB free (< 25 GB)", "no pressure metric could be sampled"},
       {true, false}},
      {"floor 0 never low", {}, 0, "unknown", {"no pressure metric could be sampled"}, {false, false}},
      {"free equal to the floor is not low", 10.0, 10, "go", {}, {false, false}},
      {"fractional floor", 10.0, 25.5, "clean",
       {"space clean: /a has 10.0 GB free (< 25.5 GB)", "space clean: /b has 25.0 GB free (< 25.5 GB)"},
       {true, true}},
  };
  for (const Case& c : cases) {
    Report r;
    if (c.mem) r.Memory = MemoryInfo{*c.mem, 1, 2};
    // The flags start opposite to what a 25 GB floor yields, so Evaluate has to both set one and
    // clear the other.
    r.Space = {{"/a", 10.0, 100, false}, {"/b", 25.0, 100, true}};
    Evaluate(r, c.floor);
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
    EXPECT_EQ(r.Reasons, c.reasons) << c.name;
    EXPECT_EQ(r.Space[0].Low, c.low[0]) << c.name;
    EXPECT_EQ(r.Space[1].Low, c.low[1]) << c.name << ": an earlier flag is replaced";
  }
}

std::map<std::string, DiskRate> One(const std::string& name, DiskRate r) { return {{name, r}}; }

TEST(HostVerdict, SummarizeDisks) {
  // Four intervals of one disk: the median of each figure.
  std::vector<std::map<std::string, DiskRate>> four;
  // Activity is 10, 20, 30, 90, so the median is (20 + 30) / 2 = 25, where a mean would give 37.5.
  // Latency is a tenth of that, hence 2.5. The rates' own throughput is left empty, so the
  // summary's 3.75 can only come from 1.25 + 2.5.
  for (double a : {10.0, 20.0, 30.0, 90.0}) four.push_back(One("vda", {a, a / 10, 1.25, 2.5, {}}));
  auto d = SummarizeDisks(four, "host");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Device, "vda");
  EXPECT_EQ(d->ActivePct, 25);
  EXPECT_EQ(d->LatencyMs, 2.5);
  EXPECT_EQ(d->WriteMBs, 1.25);
  EXPECT_EQ(d->ReadMBs, 2.5);
  EXPECT_EQ(d->ThroughputMBs, 3.75) << "derived from the write and read medians";
  EXPECT_EQ(d->Scope, "host");

  // One interval: each figure its single value; an absent figure stays absent.
  auto single = SummarizeDisks({One("sda", {12.34, {}, {}, 0.5, {}})}, "host");
  ASSERT_TRUE(single);
  // Figures are rounded on the way out: 12.34 becomes 12.3.
  EXPECT_EQ(single->ActivePct, 12.3);
  EXPECT_FALSE(single->LatencyMs);
  EXPECT_FALSE(single->WriteMBs);
  EXPECT_FALSE(single->ThroughputMBs) << "no throughput without both rates";

  EXPECT_FALSE(SummarizeDisks({}, "host"));
  EXPECT_FALSE(SummarizeDisks({{}, {}}, "host")) << "intervals that saw no disk";

  struct Case {
    std::string name;
    std::map<std::string, DiskRate> rates;
    std::string busiest;
  };
  // Devices are ranked by activity, then latency, then throughput, and at last by name. Each row
  // ties on the earlier keys to reach the next one. Byte order puts "Sdz" before "sdb" because
  // capitals sort below small letters.
  const std::vector<Case> cases = {
      {"higher active wins", {{"a", {10, 5, {}, {}, 1}}, {"b", {20, 1, {}, {}, 0}}}, "b"},
      {"equal active: higher latency", {{"a", {10, 5, {}, {}, 1}}, {"b", {10, 6, {}, {}, 0}}}, "b"},
      {"equal latency: higher throughput", {{"a", {10, 5, {}, {}, 1}}, {"b", {10, 5, {}, {}, 2}}}, "b"},
      {"all equal: first name", {{"b", {10, 5, {}, {}, 1}}, {"a", {10, 5, {}, {}, 1}}}, "a"},
      {"absent counts as zero", {{"a", {{}, {}, {}, {}, {}}}, {"b", {0.1, {}, {}, {}, {}}}}, "b"},
      {"names in byte order", {{"sdb", {10, 5, {}, {}, 1}}, {"Sdz", {10, 5, {}, {}, 1}}}, "Sdz"},
  };
  for (const Case& c : cases) {
    auto got = SummarizeDisks({c.rates}, "host");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Device, c.busiest) << c.name;
  }
}

}  // namespace
}  // namespace zv::hoststatus
