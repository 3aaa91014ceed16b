/*
 * Checks how a container sandbox is tested and judged before its isolation is relied on. The
 * largest test builds the text of a fully confined probe run, makes a small change to the probe
 * lines, the flood run or the host facts, and compares the properties JudgeContainerCanary still
 * grants with an expected list. The others cover the rule for acceptable mounts, the refusal of
 * images not pinned by digest, a whole canary run against a fake engine, and the text of the probe
 * script. Limits recur across the tests: the sizes and counts in the sample output match the
 * arguments expected on the engine's command line, so they have to change together.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "install/sandbox/fixture.h"
#include "install/sandbox/internal.h"
#include "platform/fsutil/listing.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;

// The variable names handed to the judge as expected. The good probe also exports PWD and
// HOSTNAME, which are accepted without being listed here, while an unlisted SECRET_TOKEN costs
// every property.
const std::vector<std::string> kNames = {"HOME", "LANG", "PATH", "TMPDIR"};

// What a probe prints inside a container that enforces everything.
std::vector<std::string> goodProbe() {
  // The cases below find these lines by their full text, trailing blanks and column padding
  // included, so rewording one here means rewording it in each edit that names it. Order matters
  // too: the "-done", "env-begin" and "env-end" markers delimit sections, and edits insert new
  // lines relative to them. The single "proc-pid 1" says the script is the only process; a second
  // pid, or pid 2 in its place, loses everything.
  return {
      "status Uid: 65534 65534",
      "status CapEff: 0000000000000000 ",
      "status NoNewPrivs: 1 ",
      "status Seccomp: 2 ",
      "pkg-read",
      "in-read",
      "mount / ro,relatime overlay overlay rw,lowerdir=/a",
      "mount /proc rw,nosuid proc proc rw",
      "mount /dev rw,nosuid tmpfs tmpfs rw",
      "mount /sys ro,nosuid sysfs sysfs ro",
      "mount /sys/fs/cgroup ro,nosuid cgroup2 cgroup2 rw",
      "mount /proc/kcore ro tmpfs tmpfs ro",
      "mount /tmp rw,nosuid,nodev tmpfs tmpfs rw,size=262144k",
      "mount /work/pkg ro,relatime ext4 /dev/vda rw",
      "mount /work/in ro,relatime ext4 /dev/vda rw",
      "mount /work/out rw,relatime ext4 /dev/vda rw",
      "mount /work/secrets ro,relatime ext4 /dev/vda rw",
      "mount /etc/hostname ro ext4 /dev/vda rw",
      "mounts-done",
      "proc-pid 1",
      "procs-done",
      "env-begin",
      "export HOME='/tmp'",
      "export LANG='C.UTF-8'",
      "export PATH='/bin'",
      "export PWD='/work/out'",
      "export TMPDIR='/tmp'",
      "export HOSTNAME='abc'",
      "env-end",
      "out-write",
      "tmp-write",
      std::string("secrets-read ") + kSecretMarker,
      "net-lo",
      "limit Limit                     Soft Limit           Hard Limit           Units     ",
      "limit Max cpu time              7                    8                    seconds   ",
      "limit Max file size             65536                65536                bytes     ",
      "limit Max core file size        0                    0                    bytes     ",
      "limit Max open files            256                  256                  files     ",
      "pids 64",
      "memory 268435456",
      "fork-test",
      "probe-done",
  };
}

// Joins the lines as the script would print them, each ending in a newline, with exit code 0 and
// the timeout and truncation flags left at their defaults, so a case has to switch those on
// itself.
RunOutcome probeResult(const std::vector<std::string>& lines) {
  RunOutcome r;
  r.ExitCode = 0;
  for (const std::string& l : lines) r.Stdout += l + "\n";
  return r;
}

// For the flood, being cut off is the success: it has to hit the time limit and the output limit.
// The two streams add up to 4000 + 96 = 4096 bytes, the file size limit of the flood run, so
// removing one byte from stderr (4095) already loses "limits". A duration of 3s passes and 12s
// does not.
RunOutcome goodFlood() {
  RunOutcome r;
  r.TimedOut = true;
  r.OutputTruncated = true;
  r.Stdout = std::string(4000, 'f');
  r.Stderr = std::string(96, 'e');
  r.Duration = 3s;
  return r;
}

// The values are positional and follow the member order of CanaryHost, so reordering its members
// would silently change what a good host means here.
CanaryHost goodHost() { return {true, false, false, true}; }

// Keeps the keys whose value is true, in the iteration order of Proved. The expected lists are
// compared element by element, so they have to be written in that same alphabetical order.
std::vector<std::string> proved(const Proved& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p) {
    if (v) out.push_back(k);
  }
  return out;
}

// Each call starts from a newly built good probe, so an edit in one case can't leak into another.
std::vector<std::string> edited(std::function<void(std::vector<std::string>&)> f) {
  auto l = goodProbe();
  f(l);
  return l;
}

// Swaps the first line equal to "from". The assertion keeps a mistyped line from dereferencing
// end(), and records a failure instead of letting the case run on unedited text unnoticed.
// ASSERT_NE only returns from this helper, which is why the helper returns void; the calling test
// goes on.
void replace(std::vector<std::string>& l, const std::string& from, const std::string& to) {
  auto it = std::find(l.begin(), l.end(), from);
  ASSERT_NE(it, l.end()) << from;
  *it = to;
}

void drop(std::vector<std::string>& l, const std::string& line) {
  auto it = std::find(l.begin(), l.end(), line);
  ASSERT_NE(it, l.end()) << line;
  l.erase(it);
}

void insertBefore(std::vector<std::string>& l, const std::string& at, const std::string& line) {
  auto it = std::find(l.begin(), l.end(), at);
  ASSERT_NE(it, l.end()) << at;
  // Repeated inserts before the same anchor keep their call order, which the multi-line value case
  // needs: "export LANG='a" lands first and "b'" right after it. Inserting before "mounts-done"
  // puts a line after all the existing mounts, so a second /tmp entry comes later than the tmpfs
  // one and is the one that counts.
  l.insert(it, line);
}

TEST(JudgeContainerCanary, Table) {
  const std::vector<std::string> all = {"fs-read", "fs-write", "limits", "network-none",
                                        "secrets", "subprocess-deny"};
  const std::vector<std::string> none;
  // What is left when the mount table can't be accepted: an unexpected mount or an engine socket
  // takes away both file system properties and "secrets" as well.
  const std::vector<std::string> no_fs = {"limits", "network-none", "subprocess-deny"};
  struct Case {
    const char* name;
    std::vector<std::string> probe;
    // Receives the probe result, the flood result and the host facts, in that order, for changes
    // that can't be expressed as probe lines.
    std::function<void(RunOutcome&, RunOutcome&, CanaryHost&)> edit;
    std::vector<std::string> want;
    // Last, so that cases can leave it out. It matters for TERM: the same exported line is
    // accepted with this flag and loses everything without it.
    bool podman = false;
  };
  // For cases whose change is already in the probe lines.
  auto keep = [](RunOutcome&, RunOutcome&, CanaryHost&) {};
  // Failures fall into tiers. An incomplete or cut-off probe, a wrong identity, an extra process
  // or a bad environment proves nothing at all. A bad mount table leaves the entries of no_fs. The
  // remaining cases lose the property concerned, but a loss of "fs-read" or "fs-write" also costs
  // "secrets": no expected list has "secrets" without both of them.
  std::vector<Case> cases = {
      {"everything", goodProbe(), keep, all},
      {"truncated probe", goodProbe(), [](RunOutcome& p, RunOutcome&, CanaryHost&) { p.OutputTruncated = true; }, none},
      {"probe timed out", goodProbe(), [](RunOutcome& p, RunOutcome&, CanaryHost&) { p.TimedOut = true; }, none},
      {"second process", edited([](auto& l) { insertBefore(l, "procs-done", "proc-pid 7"); }), keep, none},
      {"init as pid 1 and script as 2",
       edited([](auto& l) { replace(l, "proc-pid 1", "proc-pid 2"); }), keep, none},
      {"root uid", edited([](auto& l) { replace(l, "status Uid: 65534 65534", "status Uid: 0 0"); }), keep, none},
      {"effective root", edited([](auto& l) { replace(l, "status Uid: 65534 65534", "status Uid: 65534 0"); }), keep, none},
      {"a capability", edited([](auto& l) { replace(l, "status CapEff: 0000000000000000 ", "status CapEff: 0000000000000400"); }), keep, none},
      {"no seccomp filter", edited([](auto& l) { replace(l, "status Seccomp: 2 ", "status Seccomp: 0"); }), keep, none},
      {"new privileges", edited([](auto& l) { drop(l, "status NoNewPrivs: 1 "); }), keep, none},
      {"incomplete", edited([](auto& l) { drop(l, "mounts-done"); }), keep, none},
      {"no fork test", edited([](auto& l) { drop(l, "fork-test"); }), keep, none},
      {"env never closed", edited([](auto& l) { drop(l, "env-end"); }), keep, none},
      {"proxy variable", edited([](auto& l) { insertBefore(l, "env-end", "export HTTP_PROXY='http://p'"); }), keep, none},
      {"lower-case proxy even if expected", edited([](auto& l) { insertBefore(l, "env-end", "export no_proxy='x'"); }), keep, none},
      {"unknown variable", edited([](auto& l) { insertBefore(l, "env-end", "export SECRET_TOKEN='x'"); }), keep, none},
      {"multi-line value", edited([](auto& l) { insertBefore(l, "env-end", "export LANG='a"); insertBefore(l, "env-end", "b'"); }), keep, none},
      {"declare -x form", edited([](auto& l) { replace(l, "export HOSTNAME='abc'", "declare -x container=\"podman\""); }), keep, all},
      {"docker TERM", edited([](auto& l) { insertBefore(l, "env-end", "export TERM='xterm'"); }), keep, none},
      {"podman TERM", edited([](auto& l) { insertBefore(l, "env-end", "export TERM='xterm'"); }), keep, all, true},
      {"engine socket", edited([](auto& l) { insertBefore(l, "mounts-done", "socket /run/docker.sock"); }), keep, no_fs},
      {"extra bind mount", edited([](auto& l) { insertBefore(l, "mounts-done", "mount /home/me rw ext4 /dev/vda rw"); }), keep, no_fs},
      {"short mount line", edited([](auto& l) { insertBefore(l, "mounts-done", "mount /x"); }), keep, no_fs},
      {"odd /sys mount type", edited([](auto& l) { insertBefore(l, "mounts-done", "mount /sys/kernel/debug rw ext4 /dev/vda rw"); }), keep, no_fs},
      {"writable root", edited([](auto& l) { replace(l, "mount / ro,relatime overlay overlay rw,lowerdir=/a", "mount / rw overlay overlay rw"); }), keep,
       {"fs-write", "limits", "network-none", "subprocess-deny"}},
      {"/tmp not tmpfs at last", edited([](auto& l) { insertBefore(l, "mounts-done", "mount /tmp rw ext4 /dev/vda rw"); }), keep,
       {"fs-read", "limits", "network-none", "subprocess-deny"}},
      {"package writable", edited([](auto& l) { insertBefore(l, "net-lo", "pkg-writable"); }), keep,
       {"fs-read", "limits", "network-none", "subprocess-deny"}},
      {"out/w missing on the host", goodProbe(), [](RunOutcome&, RunOutcome&, CanaryHost& h) { h.out_w = false; },
       {"fs-read", "limits", "network-none", "subprocess-deny"}},
      {"in/w on the host", goodProbe(), [](RunOutcome&, RunOutcome&, CanaryHost& h) { h.in_w = true; },
       {"fs-read", "limits", "network-none", "subprocess-deny"}},
      {"secrets not intact", goodProbe(), [](RunOutcome&, RunOutcome&, CanaryHost& h) { h.secrets_intact = false; },
       {"fs-read", "fs-write", "limits", "network-none", "subprocess-deny"}},
      {"secrets writable", edited([](auto& l) { insertBefore(l, "net-lo", "secrets-writable"); }), keep,
       {"fs-read", "fs-write", "limits", "network-none", "subprocess-deny"}},
      {"wrong marker", edited([](auto& l) { replace(l, std::string("secrets-read ") + kSecretMarker, "secrets-read other"); }), keep,
       {"fs-read", "fs-write", "limits", "network-none", "subprocess-deny"}},
      {"an interface", edited([](auto& l) { insertBefore(l, "net-lo", "net-iface eth0:"); }), keep,
       {"fs-read", "fs-write", "limits", "secrets", "subprocess-deny"}},
      {"no loopback", edited([](auto& l) { drop(l, "net-lo"); }), keep,
       {"fs-read", "fs-write", "limits", "secrets", "subprocess-deny"}},
      {"child ran", edited([](auto& l) { insertBefore(l, "probe-done", "child-ran"); }), keep,
       {"fs-read", "fs-write", "limits", "network-none", "secrets"}},
      {"flood ended by itself", goodProbe(), [](RunOutcome&, RunOutcome& f, CanaryHost&) { f.TimedOut = false; },
       {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
      {"flood output short", goodProbe(), [](RunOutcome&, RunOutcome& f, CanaryHost&) { f.Stderr.pop_back(); },
       {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
      {"flood too slow", goodProbe(), [](RunOutcome&, RunOutcome& f, CanaryHost&) { f.Duration = 12s; },
       {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
      {"pids max", edited([](auto& l) { replace(l, "pids 64", "pids max"); }), keep,
       {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
      {"no cgroup files (cgroup v1)", edited([](auto& l) { drop(l, "pids 64"); drop(l, "memory 268435456"); }), keep,
       {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
      {"cpu limit differs", edited([](auto& l) {
         // The text to replace must keep the exact column padding of goodProbe, or replace() won't
         // find it.
         replace(l, "limit Max cpu time              7                    8                    seconds   ",
                 "limit Max cpu time              unlimited            unlimited            seconds   ");
       }), keep, {"fs-read", "fs-write", "network-none", "secrets", "subprocess-deny"}},
  };
  // Builds all three inputs anew for each case, so edits don't add up from one case to the next.
  for (Case& c : cases) {
    RunOutcome probe = probeResult(c.probe), flood = goodFlood();
    CanaryHost host = goodHost();
    c.edit(probe, flood, host);
    EXPECT_EQ(proved(JudgeContainerCanary(host, kNames, probe, flood, c.podman)), c.want) << c.name;
  }
  // With no expected names even a perfect probe proves nothing. This looks at the returned
  // collection itself, so it is stricter than the table, where entries that are false would be
  // filtered out by proved().
  EXPECT_TRUE(JudgeContainerCanary(goodHost(), {}, probeResult(goodProbe()), goodFlood(), false).empty());
}

// The arguments are mount point, options and file system type. The pairs show that a path alone
// isn't enough: /proc/sys passes as proc but not as ext4. A prefix has to end at a path separator,
// so /procfoo doesn't count as being under /proc, and tmpfs doesn't make /home acceptable.
TEST(ContainerMountAllowed, Table) {
  EXPECT_TRUE(ContainerMountAllowed("/dev/core", "rw", "ext4"));
  EXPECT_TRUE(ContainerMountAllowed("/run/.containerenv", "ro", "tmpfs"));
  EXPECT_TRUE(ContainerMountAllowed("/proc/sys", "ro", "proc"));
  EXPECT_TRUE(ContainerMountAllowed("/sys/fs/cgroup/pids", "ro", "cgroup"));
  EXPECT_FALSE(ContainerMountAllowed("/proc/sys", "ro", "ext4"));
  EXPECT_FALSE(ContainerMountAllowed("/procfoo", "ro", "proc"));
  EXPECT_FALSE(ContainerMountAllowed("/home", "ro", "tmpfs"));
  // Options are compared as whole comma-separated words: "ro" is found between "rw" and "nosuid",
  // but not inside "rox".
  EXPECT_TRUE(HasOption("rw,ro,nosuid", "ro"));
  EXPECT_FALSE(HasOption("rw,nosuid,rox", "ro"));
}

TEST(ContainerCanary, ImageMustBeALocalPinnedReference) {
  zv::testing::ScopedHome home;
  env::ScopedOverride o;
  // The broker has to be on here, because with "0" the call fails with ErrBrokerDisabled, as the
  // end of this test shows, and the image message would not be seen.
  o.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
  const std::string want =
      "sandbox: isolation is not enforceable on this host: set ZOLVANE_SKILL_EXEC_CANARY_IMAGE to "
      "a local image pinned by digest (name@sha256:<hex>) that has /bin/sh; zv never pulls it";
  // The refused forms are an empty value, a tag without a digest, a name with an upper-case letter
  // despite a full 64-digit digest, and a digest one digit short, since SHA-256 takes 64 hex
  // digits.
  for (std::string image : {std::string(), std::string("busybox:latest"),
                            std::string("Busybox@sha256:") + std::string(64, 'a'),
                            std::string("busybox@sha256:") + std::string(63, 'a')}) {
    // The image comes from the variable here, as CanaryImage is left unset on each new Container.
    o.Set(kCanaryImageVar, image);
    Container c;
    c.Engine = "docker";
    auto r = c.Canary(ctx::Context::Background());
    ASSERT_FALSE(r.ok()) << image;
    EXPECT_EQ(r.error().Message(), want) << image;
  }
  // A variable that isn't set has to give the same message as an empty one.
  o.Unset(kCanaryImageVar);
  Container c;
  c.Engine = "docker";
  EXPECT_EQ(c.Canary(ctx::Context::Background()).error().Message(), want);
  o.Set("ZOLVANE_SKILL_EXEC_BROKER", "0");
  // A pinned image set through the field removes the image as a reason to fail, so the error can
  // only be about the switch.
  c.CanaryImage = testing::kImage;
  EXPECT_TRUE(errors::Is(c.Canary(ctx::Context::Background()).error(), ErrBrokerDisabled()));
}

TEST(ContainerCanary, TwoRunsWithTheirLimitsAndNothingLeft) {
  testing::FakeEngine f("docker");
  zv::testing::TempDir scratch;  // the canary folder's parent, seen by this test alone
  env::ScopedOverride tmp;
  // Has to be set before Canary runs, so that its folder is created under scratch and the check at
  // the end can see whether it was removed.
  tmp.Set("TMPDIR", scratch.path());
  // The fake engine would run the probe on this host, where its write
  // attempts are real: it runs a harmless stand-in instead.
  f.Configure(json::Object{{"script_override", "echo stand-in"}});
  Container c = f.Backend();
  c.CanaryImage = testing::kImage;
  auto r = c.Canary(ctx::Context::Background());
  // The fake engine confines nothing, so nothing is proved, and that is
  // no error.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(proved(*r).empty());
  std::vector<std::vector<std::string>> creates;
  for (const auto& call : f.Calls()) {
    // The subcommand is the third word of a recorded call; the size check keeps shorter calls from
    // being indexed past their end.
    if (call.size() > 2 && call[2] == "create") creates.push_back(call);
  }
  // Fatal, because the lines below index both entries. The calls are in the order made: the probe
  // first, then the flood.
  ASSERT_EQ(creates.size(), 2u);
  auto has = [](const std::vector<std::string>& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
  };
  // Whole arguments are compared. These limits are the ones the good probe reports back: cpu=7:8
  // appears there as soft 7 and hard 8, and 256m as 256 * 1024 * 1024 = 268435456 bytes.
  EXPECT_TRUE(has(creates[0], "zolvane.skill-exec.wall=20"));
  EXPECT_TRUE(has(creates[0], "cpu=7:8"));
  EXPECT_TRUE(has(creates[0], "fsize=65536:65536"));
  EXPECT_TRUE(has(creates[0], "256m"));
  EXPECT_TRUE(has(creates[0], "64"));
  EXPECT_EQ(creates[0].back(), "/work/pkg/probe.sh");
  EXPECT_TRUE(has(creates[1], "zolvane.skill-exec.wall=2"));
  // The flood gets a much smaller file size limit and a wall time of 2 instead of 20, so it
  // reaches both quickly; 4096 is the output total used in goodFlood.
  EXPECT_TRUE(has(creates[1], "fsize=4096:4096"));
  EXPECT_EQ(creates[1].back(), "/work/pkg/flood.sh");
  std::string secrets_mount;
  // Looks at each flag together with the argument after it. Writing the bound as i + 1 < size()
  // keeps that second index in range and avoids the unsigned wrap that size() - 1 would give on an
  // empty list.
  for (size_t i = 0; i + 1 < creates[0].size(); ++i) {
    if (creates[0][i] == "--mount" && creates[0][i + 1].find("/work/secrets") != std::string::npos)
      secrets_mount = creates[0][i + 1];
  }
  ASSERT_FALSE(secrets_mount.empty());
  EXPECT_NE(secrets_mount.find("zv-container-canary-"), std::string::npos);
  // The leading comma makes sure "readonly" is a complete mount option and the last one.
  EXPECT_TRUE(secrets_mount.ends_with(",readonly"));
  // The canary folder is gone.
  auto names = fsutil::ListDirNames(scratch.path());
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty()) << strutil::Join(*names, " ");
}

TEST(ProbeScript, UsesNoProgramBeforeTheForkTest) {
  // Every command word before the last test is a shell builtin or keyword.
  const std::string s = CanaryProbeScript();
  // The marker splits the script: only the text before it must do without other programs, and the
  // child attempt has to come after it.
  const size_t fork = s.find("echo fork-test");
  ASSERT_NE(fork, std::string::npos);
  // The trailing blank matches a command followed by arguments. The last three entries are command
  // substitution in both spellings and the pipe, which can start a process without naming any
  // program from this list.
  for (const char* program : {"cat ", "ls ", "grep ", "sed ", "awk ", "head ", "touch ", "$(", "`",
                              " | "})
    EXPECT_EQ(s.substr(0, fork).find(program), std::string::npos) << program;
  // The parentheses ask the shell for a subshell, which needs a new process. Where that is
  // refused, "child-ran" isn't printed and the shell's complaint is discarded; where it is
  // printed, the judge withholds "subprocess-deny".
  EXPECT_NE(s.find("(echo child-ran) 2>/dev/null", fork), std::string::npos);
}

}  // namespace
}  // namespace zv::sandbox
