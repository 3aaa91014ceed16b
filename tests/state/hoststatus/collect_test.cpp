#include <gtest/gtest.h>

#include <unistd.h>


#include "base/ctx/context.h"
#include "base/timefmt/timefmt.h"
#include "state/hoststatus/collect.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Readings and volumes of its own; counts its calls.
class FakeSampler : public Sampler {
 public:
  RawSample raw;
  std::map<std::string, VolumeID> volumes;  // path -> volume; others fail
  std::map<std::string, SpaceBytes> space;  // mount path -> bytes
  std::function<void(int)> on_interval;      // called before each "wait"
  mutable int calls = 0;
  mutable int asked_count = 0;

  RawSample Sample(const ctx::Context& ctx, int count, std::chrono::nanoseconds) const override {
    ++calls;
    asked_count = count;
    RawSample out = raw;
    for (int i = 0; i < count; ++i) {
      if (on_interval) on_interval(i);
      if (ctx.Done()) return out;
    }
    return out;
  }
  Result<VolumeID> VolumeKey(const std::string& path) const override {
    auto it = volumes.find(path);
    if (it == volumes.end()) return Error::New("no such volume");
    return it->second;
  }
  Result<SpaceBytes> DiskSpace(const std::string& path) const override {
    auto it = volumes.find(path);
    auto s = space.find(it->second.MountPath);
    if (s == space.end()) return Error::New("statvfs refused");
    return s->second;
  }
  int Cores() const override { return 6; }
};

CollectOptions Opts(const FakeSampler& s) {
  CollectOptions o;
  o.Samples = 3;
  o.Interval = std::chrono::milliseconds(1);
  o.Paths = {"/w/a"};
  o.MinFreeGB = 25;
  o.Sampler = &s;
  o.Now = [] { return *timefmt::ParseRFC3339("2027-01-02T03:04:05.75Z"); };
  return o;
}

FakeSampler Healthy() {
  FakeSampler s;
  s.raw.CPUBusy = {10, 30, 20};
  s.raw.Memory = NewMemory(16 * kGiB, 8 * kGiB);
  s.raw.Disks = {{{"vda", {5, 1, 0.5, 0.25, {}}}}, {{"vda", {15, 3, 1.5, 0.75, {}}}}};
  s.volumes = {{"/w/a", {"1", "/"}}, {"/w/b", {"1", "/"}}, {"/m/x", {"2", "/m"}}};
  s.space = {{"/", {100 * kGiB, 200 * kGiB}}, {"/m", {10 * kGiB, 50 * kGiB}}};
  return s;
}

TEST(HostCollect, OptionRefusals) {
  FakeSampler s = Healthy();
  struct Case {
    int samples;
    std::chrono::nanoseconds interval;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, std::chrono::seconds(1), "samples must be at least 1, got 0"},
           {-2, std::chrono::seconds(1), "samples must be at least 1, got -2"},
           {1, std::chrono::nanoseconds(0), "interval must be positive, got 0s"},
           {1, std::chrono::milliseconds(-500), "interval must be positive, got -500ms"},
       }) {
    CollectOptions o = Opts(s);
    o.Samples = c.samples;
    o.Interval = c.interval;
    auto r = Collect(ctx::Context::Background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(s.calls, 0) << "nothing is measured";
}

TEST(HostCollect, CancelledDuringSamplingGivesNoReport) {
  FakeSampler s = Healthy();
  auto c = ctx::WithCancel(ctx::Context::Background());
  s.on_interval = [&](int i) {
    if (i == 1) c.cancel();
  };
  CollectOptions o = Opts(s);
  o.TopIO = true;
  auto r = Collect(c.ctx, o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrCanceled()));
}

TEST(HostCollect, MediansAndStamp) {
  FakeSampler s = Healthy();
  auto r = Collect(ctx::Context::Background(), Opts(s));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(s.asked_count, 3);
  EXPECT_EQ(r->SampledAt, "2027-01-02T03:04:05Z");
  EXPECT_EQ(r->Source, "sampled");
  EXPECT_EQ(r->OS, "linux");
  ASSERT_TRUE(r->CPU);
  EXPECT_EQ(r->CPU->BusyPct, 20);
  EXPECT_EQ(r->CPU->Cores, 6);
  ASSERT_TRUE(r->Memory);
  EXPECT_EQ(r->Memory->UsedPct, 50);
  ASSERT_TRUE(r->Disk);
  EXPECT_EQ(r->Disk->ActivePct, 10);
  EXPECT_EQ(r->Disk->LatencyMs, 2);
  EXPECT_EQ(r->Disk->ThroughputMBs, 1.5);
  EXPECT_EQ(r->Verdict, "go");
  EXPECT_TRUE(r->Reasons.empty());
  EXPECT_FALSE(r->TopIO) << "top I/O not asked for";
  EXPECT_TRUE(r->IOScope.empty());
  EXPECT_TRUE(r->Caches.empty());
}

TEST(HostCollect, UnavailableReasons) {
  struct Case {
    std::string name;
    RawSample raw;
    std::vector<std::string> reasons;
    std::string verdict;
  };
  RawSample failed;
  failed.Notes = {"sampler note"};
  failed.Miss("cpu", Error::New("/proc/stat: no cpu line"));
  failed.Miss("memory", Error::New("/proc/meminfo: no MemAvailable"));
  RawSample empty_disks;
  empty_disks.CPUBusy = {50};
  empty_disks.Memory = NewMemory(16 * kGiB, 8 * kGiB);
  empty_disks.Disks = {{}, {}};
  const std::vector<Case> cases = {
      {"every metric missing",
       failed,
       {"sampler note", "cpu unavailable: /proc/stat: no cpu line",
        "memory unavailable: /proc/meminfo: no MemAvailable", "disk unavailable: no samples",
        "no pressure metric could be sampled"},
       "unknown"},
      {"disks opened but none reported", empty_disks, {"disk unavailable: no samples"}, "go"},
  };
  for (const Case& c : cases) {
    FakeSampler s = Healthy();
    s.raw = c.raw;
    auto r = Collect(ctx::Context::Background(), Opts(s));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Reasons, c.reasons) << c.name;
    EXPECT_EQ(r->Verdict, c.verdict) << c.name;
  }
}

TEST(HostCollect, OneSpaceEntryPerVolume) {
  FakeSampler s = Healthy();
  s.volumes["/w/nospace"] = {"3", "/n"};
  CollectOptions o = Opts(s);
  o.Paths = {"/w/a", "/gone", "/m/x", "/w/b", "/w/nospace"};
  auto r = Collect(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Space.size(), 2u);
  EXPECT_EQ(r->Space[0].Path, "/");
  EXPECT_EQ(r->Space[0].FreeGB, 100);
  EXPECT_EQ(r->Space[0].TotalGB, 200);
  EXPECT_FALSE(r->Space[0].Low);
  EXPECT_EQ(r->Space[1].Path, "/m");
  EXPECT_TRUE(r->Space[1].Low);
  EXPECT_EQ(r->Verdict, "clean");
  EXPECT_EQ(r->Reasons, (std::vector<std::string>{
                            "space unavailable for /gone: no such volume",
                            "space unavailable for /w/nospace: statvfs refused",
                            "space clean: /m has 10.0 GB free (< 25 GB)",
                        }));
}

TEST(HostCollect, AddCallerSpace) {
  FakeSampler s = Healthy();
  struct Case {
    std::string name;
    std::string verdict;
    std::string path;
    std::string want_verdict;
    size_t want_entries;
  };
  for (const Case& c : std::vector<Case>{
           {"throttle becomes clean", "throttle", "/m/x", "clean", 2},
           {"go becomes clean", "go", "/m/x", "clean", 2},
           {"unknown becomes clean", "unknown", "/m/x", "clean", 2},
           {"hold stays", "hold", "/m/x", "hold", 2},
           {"a listed volume changes nothing", "throttle", "/w/b", "throttle", 1},
           {"an unresolved path adds nothing", "throttle", "/gone", "throttle", 1},
       }) {
    Report r;
    r.Verdict = c.verdict;
    r.Space = {{"/", 100, 200, false}};
    AddCallerSpace(r, c.path, 25, &s);
    EXPECT_EQ(r.Verdict, c.want_verdict) << c.name;
    ASSERT_EQ(r.Space.size(), c.want_entries) << c.name;
    if (c.want_entries == 2) {
      EXPECT_EQ(r.Space[1].Path, "/m");
      EXPECT_TRUE(r.Space[1].Low);
      EXPECT_EQ(r.Reasons, (std::vector<std::string>{"space clean: /m has 10.0 GB free (< 25 GB)"}))
          << c.name;
    } else {
      EXPECT_TRUE(r.Reasons.empty()) << c.name;
    }
  }
  Report roomy;
  roomy.Verdict = "throttle";
  AddCallerSpace(roomy, "/m/x", 5, &s);
  ASSERT_EQ(roomy.Space.size(), 1u);
  EXPECT_FALSE(roomy.Space[0].Low);
  EXPECT_EQ(roomy.Verdict, "throttle");
}

TEST(HostCollect, TopIOFromTheRealTables) {
  FakeSampler s = Healthy();
  CollectOptions o = Opts(s);
  o.TopIO = true;
  auto r = Collect(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->TopIO) << "the tables of this machine can be read";
  EXPECT_LE(r->TopIO->size(), 5u);
  EXPECT_EQ(r->IOScope.empty(), r->TopIO->empty());
}

TEST(HostCollect, RealMachineSmoke) {
  testing::ScopedHome home;
  CollectOptions o;
  o.Samples = 2;
  o.Interval = std::chrono::milliseconds(50);
  o.MinFreeGB = 0;
  auto r = Collect(ctx::Context::Background(), o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->OS, "linux");
  EXPECT_NE(r->Verdict, "");
  EXPECT_TRUE(timefmt::IsRFC3339(r->SampledAt));
  ASSERT_TRUE(r->Memory) << (r->Reasons.empty() ? "" : r->Reasons[0]);
  EXPECT_GT(r->Memory->TotalGB, 0);
  EXPECT_GE(r->Memory->UsedPct, 0);
  EXPECT_LE(r->Memory->UsedPct, 100);
  EXPECT_LE(r->Memory->AvailableGB, r->Memory->TotalGB);
  if (r->CPU) {
    EXPECT_GE(r->CPU->BusyPct, 0);
    EXPECT_LE(r->CPU->BusyPct, 100);
    EXPECT_GE(r->CPU->Cores, 1);
  }
  if (r->Disk) {
    EXPECT_GE(r->Disk->ActivePct.value_or(0), 0);
    EXPECT_LE(r->Disk->ActivePct.value_or(0), 100);
    EXPECT_GE(r->Disk->WriteMBs.value_or(0), 0);
  }
  ASSERT_FALSE(r->Space.empty());
  EXPECT_EQ(r->Space.back().Path.empty(), false);
  for (const SpaceInfo& sp : r->Space) {
    EXPECT_GE(sp.FreeGB, 0);
    EXPECT_LE(sp.FreeGB, sp.TotalGB + 0.1);
    EXPECT_FALSE(sp.Low) << "a floor of 0 marks nothing low";
  }
}

TEST(HostCollect, DefaultPaths) {
  testing::ScopedHome home;
  std::vector<std::string> p = DefaultPaths();
  ASSERT_EQ(p.size(), 4u);
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(p[0], buf);
  EXPECT_EQ(p[1], home.home());
  EXPECT_EQ(p[3], "/");
}

}  // namespace
}  // namespace zv::hoststatus
