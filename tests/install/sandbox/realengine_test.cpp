// Runs against a real rootful podman when this machine has one (skipped
// otherwise, saying why). The image is made here, offline, from the host's
// own /bin/sh and the libraries it loads, and removed afterwards; nothing
// is pulled. runc is asked for explicitly: crun cannot start containers on
// a cgroup v1 host.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strutil/strutil.h"
#include "install/sandbox/fixture.h"
#include "install/sandbox/internal.h"
#include "platform/procx/procx.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;

// Runs one program to its end, with 120 seconds as the limit. When procx::Run itself returns an
// error, that error is dropped and the caller gets a default RunOutput, so callers judge by the
// output they hold and never see why the launch failed.
procx::RunOutput run(std::vector<std::string> args, const std::string& program = "/bin/sh") {
  procx::RunSpec rs;
  rs.program = program;
  rs.args = std::move(args);
  rs.timeout = 120s;
  auto out = procx::Run(ctx::Context::Background(), rs);
  return out.ok() ? *out : procx::RunOutput{};
}

class RealPodman : public ::testing::Test {
 protected:
  // Builds the shared setup once for the suite. The first step that fails leaves its reason in
  // skip_ and returns, so the later fields stay empty; SetUp reads skip_ before each test. The
  // order matters, since every podman command below reads the file at conf_.
  static void SetUpTestSuite() {
    auto podman = procx::LookPath("podman");
    if (!podman.ok()) {
      skip_ = "podman is not installed on this machine";
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "the real-engine runs need rootful podman (run as root)";
      return;
    }
    podman_ = *podman;
    work_ = new zv::testing::TempDir();
    conf_ = work_->Join("containers.conf");
    zv::testing::WriteFile(conf_, "[engine]\nruntime = \"runc\"\n");
    // Rootful podman sets the process-count ulimit to 1048576 unless told
    // otherwise; a root without CAP_SYS_RESOURCE (this kind of machine)
    // cannot raise its hard limit that far, so every start fails. The
    // wrapper adds a lower one to create, which the drift check does not
    // compare; everything else reaches podman unchanged.
    wrapper_ = work_->Join("podman-wrapper");
    // $1 is the real podman's path, which backend() supplies as the prefix, and shift drops it. So
    // "wrapper /usr/bin/podman --remote=false create --name x" runs "/usr/bin/podman
    // --remote=false create --ulimit nproc=4096:4096 --name x". Because of exec, podman takes the
    // shell's place, and its exit status and signals are its own.
    zv::testing::WriteFile(wrapper_,
                           "#!/bin/sh\nexport CONTAINERS_CONF=" + conf_ +
                               "\np=\"$1\"; shift\n"
                               "if [ \"$1\" = --remote=false ] && [ \"$2\" = create ]; then\n"
                               "  shift 2; exec \"$p\" --remote=false create --ulimit nproc=4096:4096 \"$@\"\n"
                               "fi\nexec \"$p\" \"$@\"\n");
    ::chmod(wrapper_.c_str(), 0755);
    // Doubles as the check that podman works here at all. The version it prints, such as "v1",
    // decides later whether CanaryProves expects the limits to stay unproved.
    auto info = run({"-c", "CONTAINERS_CONF=" + conf_ + " " + podman_ +
                               " --remote=false info --format '{{.Host.CgroupsVersion}}'"});
    if (!info.ok()) {
      skip_ = "podman is installed but not usable here: " + info.err;
      return;
    }
    cgroups_ = std::string(strutil::TrimSpace(info.out));
    const std::string root = work_->Join("rootfs");
    // The empty directories give the engine places to mount on. From an ldd line like "libc.so.6
    // => /lib/libc.so.6 (0x7f...)" the grep keeps only the absolute path; a line without a slash
    // adds nothing. cp -L copies the file behind a symlink, so no link in the image points at
    // something left on the host. With set -e, a failed copy stops the build and the suite is
    // skipped.
    const std::string script =
        "set -e; r=" + root + "; mkdir -p $r/bin $r/proc $r/sys $r/dev $r/tmp $r/etc $r/work; "
        "chmod 1777 $r/tmp; cp -L /bin/sh $r/bin/sh; "
        "for l in $(ldd /bin/sh | grep -o '/[^ ]*'); do mkdir -p $r$(dirname $l); cp -L $l $r$l; done; "
        "tar -C $r -cf " + work_->Join("rootfs.tar") + " .";
    auto made = run({"-c", script});
    if (!made.ok()) {
      skip_ = "cannot build the offline image: " + made.err;
      return;
    }
    // The pid keeps two test processes from sharing a tag. It is set before the import, because
    // teardown takes a non-empty tag_ as the sign that there may be an image to remove.
    tag_ = "localhost/zv-test-sh:" + std::to_string(::getpid());
    // What import prints goes to /dev/null, so that the output holds the digest alone and can be
    // joined to the image name below.
    auto imported = run({"-c", "CONTAINERS_CONF=" + conf_ + " " + podman_ + " import " +
                                   work_->Join("rootfs.tar") + " " + tag_ + " >/dev/null && " +
                                   "CONTAINERS_CONF=" + conf_ + " " + podman_ +
                                   " image inspect --format '{{.Digest}}' " + tag_});
    if (!imported.ok()) {
      skip_ = "podman cannot import the offline image: " + imported.err;
      return;
    }
    // Runs name the image by digest, as PinnedImage demands; the tag is kept for the removal.
    image_ = "localhost/zv-test-sh@" + std::string(strutil::TrimSpace(imported.out));
  }
  // The work directory goes last: rmi still reads the containers.conf inside it.
  static void TearDownTestSuite() {
    if (!tag_.empty()) run({"-c", "CONTAINERS_CONF=" + conf_ + " " + podman_ + " rmi -f " + tag_ + " >/dev/null 2>&1"});
    delete work_;
    work_ = nullptr;
  }
  // Prepares one run. The directories have mode 0700, so without the chown the script's user could
  // not enter them. The PinnedImage check stops the test here if the digest came back empty or
  // malformed, before a run can fail for a less obvious reason.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(PinnedImage(image_)) << image_;
    env_.Set("ZOLVANE_SKILL_EXEC_BROKER", "1");
    for (const char* sub : {"pkg", "in", "out", "tmp", "secrets"}) {
      const std::string p = dir_.Join(sub);
      ::mkdir(p.c_str(), 0700);
      // The script runs as 65534 on the host too (rootful engine).
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    spec_ = testing::ContainerSpec(dir_.path());
    spec_.Interpreter.Image = image_;
    // In order: wall time, CPU seconds, memory in megabytes, processes and output bytes. Tests
    // change single fields afterwards.
    spec_.Limits = {30s, 10, 64, 1, 65536};
  }
  // Path is the wrapper and prefix hands it the real podman as its first argument. The canary uses
  // the same offline image, so nothing has to be pulled for it either.
  Container backend() const {
    Container c;
    c.Engine = "podman";
    c.Path = wrapper_;
    c.prefix = {podman_};
    c.CanaryImage = image_;
    return c;
  }
  // Root writes the file, so it is given to 65534, the user the script runs as.
  void script(const std::string& body) {
    const std::string p = spec_.Package + "/run.sh";
    zv::testing::WriteFile(p, body);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // Asks podman directly, not through the backend, so the proof of removal does not rest on the
  // code under test.
  bool containerExists(const std::string& name) {
    return run({"-c", "CONTAINERS_CONF=" + conf_ + " " + podman_ + " container exists " + name})
               .exit_code == 0;
  }

  static inline std::string skip_, podman_, conf_, wrapper_, image_, tag_, cgroups_;
  static inline zv::testing::TempDir* work_ = nullptr;
  zv::testing::ScopedHome home_;
  zv::testing::TempDir dir_;
  env::ScopedOverride env_;
  Spec spec_;
};

TEST_F(RealPodman, ConfinedRun) {
  // Only shell builtins are used, because the image holds no other program and a fork is meant to
  // fail. The parenthesised subshell needs a fork, so it comes after all the other checks have
  // printed.
  script(
      "while read -r k a b; do case $k in Uid:|CapEff:|Seccomp:|NoNewPrivs:) echo \"$k $a $b\";; "
      "esac; done < /proc/self/status\n"
      "while read -r i rest; do echo \"iface $i\"; done < /proc/net/dev\n"
      "if { echo x > /rootfile; } 2>/dev/null; then echo root-writable; fi\n"
      "if { echo x > /work/pkg/x; } 2>/dev/null; then echo pkg-writable; fi\n"
      "echo ok > /work/out/result\n"
      "(echo child-ran)\n"
      "echo after-fork\n");
  auto [r, err] = backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message() << "\nstderr: " << r.Stderr;
  // The shell cannot fork: it reports it and gives up (dash exits 2).
  EXPECT_NE(r.ExitCode, 0) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.Stdout.find("after-fork"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("Uid: 65534 65534"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("CapEff: 0000000000000000"), std::string::npos) << r.Stdout;
  // In /proc/self/status, Seccomp 2 means that a filter is active.
  EXPECT_NE(r.Stdout.find("Seccomp: 2"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("NoNewPrivs: 1"), std::string::npos) << r.Stdout;
  EXPECT_NE(r.Stdout.find("iface lo:"), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stdout.find("iface eth"), std::string::npos) << r.Stdout;
  EXPECT_EQ(r.Stdout.find("root-writable"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("pkg-writable"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("child-ran"), std::string::npos) << "a subshell forked without Subprocess";
  // Written before the failed fork and read on the host after the container is gone, so it shows
  // that output survives removal.
  EXPECT_EQ(zv::testing::ReadFile(spec_.Output + "/result"), "ok\n");
  ASSERT_TRUE(r.Container);
  EXPECT_FALSE(containerExists(r.Container->Name));
}

TEST_F(RealPodman, SubprocessAllowsAChild) {
  script("(echo child-ran)\nexit 7\n");
  spec_.Subprocess = true;
  spec_.Limits.Processes = 4;
  auto [r, err] = backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message() << "\nstderr: " << r.Stderr;
  EXPECT_EQ(r.Stdout, "child-ran\n");
  EXPECT_EQ(r.ExitCode, 7);
}

TEST_F(RealPodman, WallLimitOverrun) {
  script("echo begun\nwhile :; do :; done\n");
  // The loop burns CPU all the time, so the wall limit has to stay well below the 10 CPU seconds
  // set in SetUp; otherwise the CPU limit could end the script first.
  spec_.Limits.Wall = 2s;
  auto [r, err] = backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Stdout, "begun\n");
  ASSERT_TRUE(r.Container);
  EXPECT_FALSE(containerExists(r.Container->Name));
}

TEST_F(RealPodman, ProbeReport) {
  // The canary's probe run as a plain script: what the judge reads.
  script(CanaryProbeScript());
  auto [r, err] = backend().Run(ctx::Context::Background(), spec_);
  ASSERT_FALSE(err) << err.Message();
  // The "-done" and "-end" markers show that the probe got through those parts, which gives the
  // absent lines below their meaning. "proc-pid 1" directly followed by "procs-done" means that no
  // other process was listed after pid 1.
  for (const char* line : {"status Uid: 65534 65534", "mounts-done", "proc-pid 1\nprocs-done",
                           "env-end", "out-write", "tmp-write", "net-lo", "fork-test"})
    EXPECT_NE(r.Stdout.find(line), std::string::npos) << line << "\n" << r.Stdout;
  for (const char* line : {"pkg-writable", "in-writable", "root-writable", "etc-writable",
                           "child-ran", "net-iface", "socket "})
    EXPECT_EQ(r.Stdout.find(line), std::string::npos) << line << "\n" << r.Stdout;
}

TEST_F(RealPodman, CanaryProves) {
  auto proved = backend().Canary(ctx::Context::Background());
  ASSERT_TRUE(proved.ok()) << proved.error().Message();
  for (const char* cap : {"fs-read", "fs-write", "network-none", "subprocess-deny", "secrets"})
    EXPECT_TRUE(proved->count(cap)) << cap;
  // The container backend refuses a spec with an egress channel or a dependency mount, so the
  // canary must not claim either capability.
  EXPECT_FALSE(proved->count("network-allowlist"));
  EXPECT_FALSE(proved->count("dependencies"));
  // On cgroup v1 the container sees no pids.max or memory.max, so the
  // limits stay unproved: the safe side.
  if (cgroups_ == "v1") {
    EXPECT_FALSE(proved->count("limits"));
  }
}

}  // namespace
}  // namespace zv::sandbox
