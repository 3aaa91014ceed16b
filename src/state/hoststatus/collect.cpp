/*
 * Measures the host and builds the report the other host status code works with. Collect checks
 * its options, samples for the requested time, turns the readings into medians and adds free space
 * and the optional extras before the verdict is set. A metric that could not be read stays empty
 * and leaves a line in Reasons. SpaceReport serves both Collect and AddCallerSpace, so volumes are
 * told apart and rounded the same way in both.
 */
#include "state/hoststatus/collect.h"

#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "platform/env/env.h"
#include "state/hoststatus/caches.h"
#include "state/hoststatus/proctable.h"
#include "state/hoststatus/verdict.h"

namespace zv::hoststatus {

namespace {

constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

std::string WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::vector<std::string> DefaultPaths() {
  std::vector<std::string> out;
  if (std::string wd = WorkingDir(); !wd.empty()) out.push_back(std::move(wd));
  if (std::string home = env::UserHome(); !home.empty()) out.push_back(std::move(home));
  out.push_back(env::TempDir());
  out.emplace_back("/");
  return out;
}

SpaceResult SpaceReport(const std::vector<std::string>& paths, const Sampler& sampler) {
  SpaceResult out;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    auto vol = sampler.VolumeKey(path);
    if (!vol.ok()) {
      out.Notes.push_back(fmt::format("space unavailable for {}: {}", path, vol.error().Message()));
      continue;
    }
    // The key is recorded before the space is read, so a volume whose reading fails leaves one
    // note and is not tried again through another path.
    if (!seen.insert(vol->Key).second) continue;
    auto space = sampler.DiskSpace(path);
    if (!space.ok()) {
      out.Notes.push_back(fmt::format("space unavailable for {}: {}", path, space.error().Message()));
      continue;
    }
    SpaceInfo s;
    s.Path = vol->MountPath;
    s.FreeGB = Round(1, static_cast<double>(space->Free) / kGB);
    s.TotalGB = Round(1, static_cast<double>(space->Total) / kGB);
    out.Entries.push_back(std::move(s));
  }
  return out;
}

// Works on a finished report, so it must adjust the verdict itself. If the volume cannot be read
// the report stays unchanged, since the notes of SpaceReport are not taken over.
void AddCallerSpace(Report& report, const std::string& path, double min_free_gb,
                    const Sampler* sampler) {
  const Sampler& s = sampler != nullptr ? *sampler : PlatformSampler();
  for (SpaceInfo& entry : SpaceReport({path}, s).Entries) {
    bool listed = false;
    for (const SpaceInfo& have : report.Space) listed = listed || have.Path == entry.Path;
    if (listed) continue;
    // The comparison uses the value rounded to one decimal: with a floor of 25, a volume with
    // 24.96 GB free shows 25.0 and is not low.
    entry.Low = entry.FreeGB < min_free_gb;
    if (entry.Low) {
      report.Reasons.push_back(fmt::format("space clean: {} has {:.1f} GB free (< {:g} GB)",
                                           entry.Path, entry.FreeGB, min_free_gb));
      // Raises the verdict only when it ranks below clean, so a more severe one is kept.
      if (Severity(report.Verdict) < Severity(kClean)) report.Verdict = std::string(kClean);
    }
    report.Space.push_back(std::move(entry));
  }
}

Result<Report> Collect(const ctx::Context& ctx, const CollectOptions& options) {
  if (options.Samples < 1) {
    return Errorf("samples must be at least 1, got {}", options.Samples);
  }
  if (options.Interval <= std::chrono::nanoseconds::zero()) {
    return Errorf("interval must be positive, got {}", timefmt::FormatDuration(options.Interval));
  }
  const Sampler& sampler = options.Sampler != nullptr ? *options.Sampler : PlatformSampler();

  // The rates of the top I/O count from the first table, by the steady
  // clock: the injected clock stamps the report only.
  const auto start = ctx::Clock::now();
  // Two layers: an empty optional means the ranking was not asked for, while a held error means it
  // was asked for and failed.
  std::optional<Result<ProcTable>> first;
  if (options.TopIO) first.emplace(ReadProcTable());

  RawSample sample = sampler.Sample(ctx, options.Samples, options.Interval);
  // Checked before any reading is used, so an interrupted sampling gives no partial report.
  if (ctx.Done()) return ctx.Err();

  std::optional<Result<std::vector<ProcIO>>> top;
  // Passes the time that really went by, as sampling can take longer than Samples times Interval.
  if (first) top.emplace(SampleTopIO(*first, ctx::Clock::now() - start));

  Report r;
  const auto now = options.Now ? options.Now() : std::chrono::system_clock::now();
  r.SampledAt = FormatSampledAt(now);
  r.Source = "sampled";
  r.OS = "linux";
  r.Memory = sample.Memory;
  if (top && top->ok()) {
    r.TopIO = **top;
    // The scope note explains the listed processes, so an empty list goes without it.
    if (!r.TopIO->empty()) r.IOScope = std::string(kIOScope);
  }
  r.Reasons = sample.Notes;

  if (std::optional<double> busy = Median(sample.CPUBusy)) {
    r.CPU = CPUInfo{Round(1, *busy), sampler.Cores()};
  }
  r.Disk = SummarizeDisks(sample.Disks, sample.DiskScope);

  // The sampler's own reason for a missing metric, or a general one when it gave none.
  const auto why = [&](const char* metric) {
    auto it = sample.Missing.find(metric);
    return it != sample.Missing.end() ? it->second : std::string("no samples");
  };
  if (!r.CPU) r.Reasons.push_back(fmt::format("cpu unavailable: {}", why("cpu")));
  if (!r.Memory) r.Reasons.push_back(fmt::format("memory unavailable: {}", why("memory")));
  if (!r.Disk) r.Reasons.push_back(fmt::format("disk unavailable: {}", why("disk")));

  SpaceResult space = SpaceReport(options.Paths.empty() ? DefaultPaths() : options.Paths, sampler);
  r.Space = std::move(space.Entries);
  r.Reasons.insert(r.Reasons.end(), space.Notes.begin(), space.Notes.end());

  if (top && !top->ok()) r.Reasons.push_back(top->error().Message());
  // A context that ends from here on does not fail the call; the cache sizes just come out smaller
  // or incomplete.
  if (options.Caches) r.Caches = CacheReport(ctx);

  // Must stay last: it judges the report as filled in above, and reasons or metrics added later
  // would not be seen by it.
  Evaluate(r, options.MinFreeGB);
  return r;
}

}  // namespace zv::hoststatus
