/*
 * Checks the parsing of Linux counter text and the arithmetic that turns two readings into rates,
 * then the loop that takes the readings. The parsers get literal /proc text, so no test here
 * depends on the machine. BusyPct and DiskRates compare an earlier with a later reading and leave
 * a value out where the pair makes no sense. SampleHost gets its readers and its clock as
 * functions, which lets the tests count calls and make a reader fail at a chosen moment.
 */
#include <gtest/gtest.h>

#include "state/hoststatus/linuxcounters.h"

namespace zv::hoststatus {
namespace {

TEST(HostCounters, CPUTimes) {
  auto t = ParseCPUTimes("cpu  100 5 50 800 40 3 2 0 7 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(t.ok());
  // Idle is 800 + 40. The total adds the first eight numbers, 100 + 5 + 50 + 800 + 40 + 3 + 2 + 0
  // = 1000; adding the 7 of guest time would count it twice.
  EXPECT_EQ(t->Idle, 840u) << "idle and iowait";
  EXPECT_EQ(t->Total, 1000u) << "guest time is part of user already";
  EXPECT_FALSE(ParseCPUTimes("intr 1 2 3\n").ok());
  EXPECT_FALSE(ParseCPUTimes("cpu  x y z w\n").ok());

  // The pairs are idle, then total. Of 100 ticks passed 50 were idle, so the host was 50% busy.
  EXPECT_EQ(BusyPct({800, 1000}, {850, 1100}), 50);
  EXPECT_EQ(BusyPct({800, 1000}, {900, 1100}), 0);
  EXPECT_FALSE(BusyPct({800, 1000}, {800, 1000})) << "no time passed";
  EXPECT_FALSE(BusyPct({800, 1000}, {790, 1100})) << "idle went down";
}

TEST(HostCounters, MemInfo) {
  auto m = ParseMemInfo("MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    4194304 kB\n");
  ASSERT_TRUE(m.ok());
  // 16777216 kB divided by 1048576 is 16, and 4194304 kB is 4. Used is what is not available, 12
  // of 16 or 75%, and the small MemFree does not enter into it.
  EXPECT_EQ(m->TotalGB, 16);
  EXPECT_EQ(m->AvailableGB, 4);
  EXPECT_EQ(m->UsedPct, 75);
  struct Case {
    std::string text, want;
  };
  // A total of zero gets its own error, as the used share would have to be divided by it.
  for (const Case& c : std::vector<Case>{
           {"MemAvailable: 5 kB\n", "/proc/meminfo: no MemTotal"},
           {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", "/proc/meminfo reported zero physical memory"},
           {"MemTotal: 10 kB\n", "/proc/meminfo: no MemAvailable"},
       }) {
    auto r = ParseMemInfo(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The predicate in the test below accepts loop0, ram0 and zram0, so the parser itself has to drop
// them.
constexpr const char* kDiskStats =
    "   7       0 loop0 10 0 20 3 0 0 0 0 0 4 3 0 0 0 0\n"
    "   1       0 ram0 10 0 20 3 0 0 0 0 0 4 3 0 0 0 0\n"
    " 252       0 zram0 10 0 20 3 0 0 0 0 0 4 3 0 0 0 0\n"
    " 253       0 vda 1000 10 8000 500 2000 20 16000 1500 0 900 2000 0 0 0 0\n"
    " 253       1 vda1 900 10 7000 400 1900 20 15000 1400 0 800 1800 0 0 0 0\n"
    "   8       0 sda 1 0 8 1 1 0 8 1 0 1 2\n";

TEST(HostCounters, DiskStatsWholeDisksOnly) {
  // vda1 is a partition: it has no folder of its own in /sys/block.
  auto disks = ParseDiskStats(kDiskStats, [](const std::string& n) { return n != "vda1"; });
  ASSERT_EQ(disks.size(), 2u);
  // The numbers after the name are reads, merged reads, sectors and ticks, then the same four for
  // writes, then requests in flight and busy ticks. The merged counts 10 and 20 must be skipped,
  // or the later fields would shift.
  const DiskCounters& v = disks.at("vda");
  EXPECT_EQ(v.Reads, 1000u);
  EXPECT_EQ(v.ReadSectors, 8000u);
  EXPECT_EQ(v.ReadTicks, 500u);
  EXPECT_EQ(v.Writes, 2000u);
  EXPECT_EQ(v.WriteSectors, 16000u);
  EXPECT_EQ(v.WriteTicks, 1500u);
  EXPECT_EQ(v.IOTicks, 900u);
  EXPECT_TRUE(disks.count("sda")) << "an older kernel's 14 fields";
}

TEST(HostCounters, DiskRates) {
  DiskCounters b{1000, 8000, 500, 2000, 16000, 1500, 900};
  DiskCounters a = b;
  a.Reads += 10;
  a.ReadTicks += 30;
  a.Writes += 40;
  a.WriteTicks += 70;
  a.IOTicks += 1500;
  a.WriteSectors += 4000000;  // 2.048e9 bytes
  a.ReadSectors += 1000000;
  DiskCounters idle = b;
  DiskCounters reset = b;
  // Busy ticks fall from 900 to 1, as when a device starts counting anew, so no difference can be
  // formed.
  reset.IOTicks = 1;
  auto rates = DiskRates({{"vda", b}, {"vdb", b}, {"vdc", b}}, {{"vda", a}, {"vdb", idle}, {"vdc", reset}, {"new", a}}, 2.0);
  ASSERT_EQ(rates.size(), 2u) << "a disk new in the later reading or reset is left out";
  const DiskRate& r = rates.at("vda");
  // Over 2 seconds: 1500 ms busy of 2000 is 75%; 30 + 70 ms over 10 + 40 transfers is 2 ms each;
  // 4000000 sectors of 512 bytes are 2048 MB, or 1024 MB/s; 1000000 sectors give 256 MB/s.
  EXPECT_DOUBLE_EQ(*r.Active, 75);
  EXPECT_DOUBLE_EQ(*r.LatencyMs, 2);
  EXPECT_DOUBLE_EQ(*r.WriteMBs, 1024);
  EXPECT_DOUBLE_EQ(*r.ReadMBs, 256);
  EXPECT_FALSE(r.ThroughputMBs);
  // With no transfers a mean latency would divide by zero, so it stays empty, while the active
  // share is a true 0.
  EXPECT_FALSE(rates.at("vdb").LatencyMs) << "nothing transferred";
  EXPECT_EQ(*rates.at("vdb").Active, 0);

  DiskCounters busy = b;
  busy.IOTicks += 5000;  // the kernel's ticks may run ahead of the wall clock
  // 5000 ms of ticks in one second would be 500%, so the share is capped.
  EXPECT_EQ(*DiskRates({{"vda", b}}, {{"vda", busy}}, 1.0).at("vda").Active, 100);
}

TEST(HostCounters, Mounts) {
  auto points = ParseMountPoints(
      "22 1 253:1 / / rw,relatime - ext4 /dev/vda1 rw\n"
      "30 22 0:26 / /home rw - ext4 /dev/vdb rw\n"
      "31 22 0:27 / /mnt/my\\040disk rw - ext4 /dev/vdc rw\n"
      "32 22 0:28 / /home/user/work rw - ext4 /dev/vdd rw\n");
  ASSERT_EQ(points.size(), 4u);
  // The kernel writes a space in a mount point as the octal escape \040, which must be decoded
  // before paths are compared.
  EXPECT_EQ(points[2], "/mnt/my disk");
  struct Case {
    std::string path, mount;
  };
  // A mount matches whole path components: /home/user/workshop begins with the text
  // /home/user/work but lies under /home.
  for (const Case& c : std::vector<Case>{{"/home/user/work/repo", "/home/user/work"},
                                          {"/home/user/workshop", "/home"},
                                          {"/home", "/home"},
                                          {"/mnt/my disk/x", "/mnt/my disk"},
                                          {"/tmp", "/"}}) {
    EXPECT_EQ(LongestMount(points, c.path), c.mount) << c.path;
  }
}

TEST(HostCounters, SampleHostLoop) {
  int cpu_reads = 0, disk_reads = 0;
  HostReaders r;
  r.Memory = [] { return Result<MemoryInfo>(NewMemory(100, 50)); };
  r.CPU = [&]() -> Result<CPUTimes> {
    ++cpu_reads;
    if (cpu_reads == 3) return Error::New("stat went away");
    // Reading n has idle 50n and total 100n, so two neighbouring readings always give 50% busy.
    return CPUTimes{uint64_t(cpu_reads) * 50, uint64_t(cpu_reads) * 100};
  };
  ctx::Clock::time_point t0 = ctx::Clock::now();
  int ticks = 0;
  // Each call moves this clock on by one second, so the rates see whole seconds while the real
  // wait is a nanosecond.
  r.Now = [&] { return t0 + std::chrono::seconds(ticks++); };
  r.Disks = [&]() -> Result<std::map<std::string, DiskCounters>> {
    ++disk_reads;
    return std::map<std::string, DiskCounters>{{"vda", {uint64_t(disk_reads), 0, 0, 0, 0, 0, 0}}};
  };
  RawSample s = SampleHost(ctx::Context::Background(), 3, std::chrono::nanoseconds(1), r);
  EXPECT_EQ(s.CPUBusy, (std::vector<double>{50})) << "the reading after the failure is not taken";
  EXPECT_EQ(s.Missing.at("cpu"), "stat went away");
  EXPECT_EQ(cpu_reads, 3) << "baseline, then one a interval until it failed";
  EXPECT_EQ(s.Disks.size(), 3u);
  // One baseline and one reading for each of three intervals: the CPU failure does not stop the
  // disk readings.
  EXPECT_EQ(disk_reads, 4);
  ASSERT_TRUE(s.Memory);
  EXPECT_FALSE(s.Missing.count("disk"));

  // Both CPU and disk failing at their baseline: no wait at all.
  HostReaders dead;
  dead.Memory = [] { return Result<MemoryInfo>(Error::New("no meminfo")); };
  dead.CPU = [] { return Result<CPUTimes>(Error::New("no stat")); };
  dead.Disks = [] { return Result<std::map<std::string, DiskCounters>>(Error::New("no diskstats")); };
  dead.Now = [] { return ctx::Clock::now(); };
  // (An interval of an hour: a loop that waited would never end.)
  RawSample none = SampleHost(ctx::Context::Background(), 1000, std::chrono::hours(1), dead);
  EXPECT_EQ(none.Missing, (std::map<std::string, std::string>{
                              {"cpu", "no stat"}, {"memory", "no meminfo"}, {"disk", "no diskstats"}}));

  // A context that ends during a wait gives what it has, with no failures.
  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  // The readers are reused on purpose: the CPU count already stands at 3, so its next call
  // succeeds and the baseline adds no failure. The hour-long wait ends at once because the context
  // is already cancelled.
  RawSample cut = SampleHost(c.ctx, 5, std::chrono::hours(1), r);
  EXPECT_TRUE(cut.CPUBusy.empty());
  EXPECT_TRUE(cut.Disks.empty());
  EXPECT_FALSE(cut.Missing.count("cpu"));
}

}  // namespace
}  // namespace zv::hoststatus
