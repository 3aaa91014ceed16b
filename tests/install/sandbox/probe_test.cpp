/*
 * Checks how the sandbox probe turns facts about a host into candidates, evidence lines and a
 * choice of backend. Most tests build an Env whose functions answer in place of the real machine,
 * pass it to Probe or to one of the candidate functions and compare the result. Fake backends
 * registered under a candidate's name supply the canary's findings, from which the enforced
 * capabilities follow. Evidence is compared word for word, so rewording a message in the probe
 * means changing it here too. The last tests cover selection, JSON output, the parsers and the
 * refusal to run programs while the broker switch is off.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

// A backend whose canary answers what the test says.
struct FakeBackend : Backend {
  // What Canary returns when err is unset. A set err takes precedence and proved is then ignored.
  Proved proved;
  Error err;
  int calls = 0;
  zv::Result<Proved> Canary(const ctx::Context&) override {
    ++calls;
    if (err) return err;
    return proved;
  }
  std::pair<RunOutcome, Error> Run(const ctx::Context&, const Spec&) override { return {}; }
};

// Offers both interfaces, so the inherited call counter shows which one the probe used:
// CanaryEvidence does not touch it.
struct ExplainingBackend : FakeBackend, EvidenceBackend {
  Outcome CanaryEvidence(const ctx::Context&) override {
    return {{{"fs-read", true}}, {"explained 1", "explained 2"}, err};
  }
};

// Marks the named capabilities as proved and leaves the others out of the map altogether.
Proved proves(std::initializer_list<const char*> caps) {
  Proved p;
  for (const char* c : caps) p[c] = true;
  return p;
}

// A Linux host with a usable bwrap 0.8.0 on kernel 6.1.
Env linuxHost() {
  // Each test gets its own copy and replaces single functions to describe a different host.
  Env e;
  e.GOOS = "linux";
  e.LookPath = [](const std::string& n) -> zv::Result<std::string> {
    // Only bwrap resolves, so docker and podman are reported as not found on this host.
    if (n == "bwrap") return std::string("/usr/bin/bwrap");
    return Error::New("exec: not found");
  };
  // The two flags are regular file and setuid, in that order.
  e.Stat = [](const std::string&) -> zv::Result<FileStat> { return FileStat{true, false}; };
  e.BwrapVersion = [](const ctx::Context&, const std::string&) -> zv::Result<std::string> {
    return std::string("bubblewrap 0.8.0");
  };
  e.ReadFile = [](const std::string& p) -> zv::Result<std::string> {
    if (p == "/proc/sys/kernel/osrelease") return std::string("6.1.0-13-amd64\n");
    // The user namespace and AppArmor settings are unreadable here, which adds no evidence and
    // does not rule bwrap out.
    return Error::New("no such file");
  };
  return e;
}

// The pointer points into the report, so the report must be a named variable that outlives it.
// Null means there is no such candidate, and callers assert on that before using it.
const Candidate* find(const Report& r, const std::string& name) {
  for (const Candidate& c : r.Candidates) {
    if (c.Backend == name) return &c;
  }
  return nullptr;
}

// Needs the whole line to be equal; a part of one does not count.
bool hasLine(const Candidate& c, const std::string& line) {
  return std::find(c.Evidence.begin(), c.Evidence.end(), line) != c.Evidence.end();
}

TEST(Probe, ZeroEnvironmentFindsNothing) {
  Report r = Probe(ctx::Context::Background(), Env{});
  EXPECT_EQ(r.GOOS, "linux");
  ASSERT_EQ(r.Candidates.size(), 3u);
  EXPECT_EQ(r.Candidates[0].Backend, "bubblewrap");
  EXPECT_EQ(r.Candidates[1].Backend, "docker");
  EXPECT_EQ(r.Candidates[2].Backend, "podman");
  for (const Candidate& c : r.Candidates) {
    EXPECT_FALSE(c.Detected) << c.Backend;
    EXPECT_FALSE(c.Implemented) << c.Backend;
    // The full set of eight is present even for a missing backend, each marked unsupported, so a
    // reader need not handle absent entries.
    EXPECT_EQ(c.Capabilities.size(), 8u);
    for (const auto& [cap, s] : c.Capabilities) EXPECT_EQ(s, kUnsupported) << cap;
  }
  EXPECT_EQ(r.Candidates[0].Evidence, std::vector<std::string>{"bwrap not found on PATH"});
  EXPECT_EQ(r.Candidates[1].Evidence, std::vector<std::string>{"docker not found on PATH"});
  // An empty list of requirements still needs a usable candidate, and there is none here.
  EXPECT_FALSE(r.Select({}));
  EXPECT_FALSE(r.Select({"fs-read"}));
}

TEST(Probe, DetectedButNotImplemented) {
  Report r = Probe(ctx::Context::Background(), linuxHost());
  const Candidate* b = find(r, "bubblewrap");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Detected);
  EXPECT_FALSE(b->Implemented);
  // Compares the order as well: location, version, kernel and then the verdict. The last line
  // appears because no backend is registered under this name.
  EXPECT_EQ(b->Evidence, (std::vector<std::string>{"bwrap at /usr/bin/bwrap",
                                                   "bwrap version: bubblewrap 0.8.0",
                                                   "kernel 6.1.0-13-amd64",
                                                   "detected, not implemented"}));
  EXPECT_FALSE(b->Usable());
}

// A proved capability can still be withheld when something it relies on is missing. Each case
// gives the canary's findings and a kernel release, then the capabilities that must remain and the
// lines that explain the rest.
TEST(Probe, WithheldCapabilities) {
  struct Case {
    const char* name;
    Proved proved;
    std::string kernel;
    // Compared as a list, so write the names in the order Capabilities is walked, which is
    // alphabetical.
    std::vector<std::string> enforced;
    std::vector<std::string> lines;
  };
  // The first case shows a chain. The allow-list is proved but falls without network-none, and
  // dependencies then falls because it needs the allow-list, although subprocess-deny is proved.
  // The kernel cases sit on both sides of 5.14, the first release on which limits are kept.
  const Case cases[] = {
      {"allow-list without network-none",
       proves({"fs-read", "network-allowlist", "subprocess-deny", "dependencies"}), "6.1.0",
       {"fs-read", "subprocess-deny"},
       {"network-allowlist withheld: network-none, which denies direct sockets, is unproved",
        "dependencies withheld: the sandboxed install needs network-allowlist and subprocess-deny"}},
      {"dependencies without subprocess-deny",
       proves({"network-none", "network-allowlist", "dependencies"}), "6.1.0",
       {"network-allowlist", "network-none"},
       {"dependencies withheld: the sandboxed install needs network-allowlist and subprocess-deny"}},
      {"all of them", proves({"network-none", "network-allowlist", "subprocess-deny", "dependencies"}),
       "5.14", {"dependencies", "network-allowlist", "network-none", "subprocess-deny"}, {}},
      {"old kernel withholds limits", proves({"limits", "fs-read"}), "5.13.0", {"fs-read"},
       {"kernel older than 5.14 or unknown: the process limit would count every task of the host "
        "user; limits stay unsupported"}},
      {"new kernel keeps limits", proves({"limits"}), "6.1.0-13-amd64", {"limits"}, {}},
  };
  for (const Case& c : cases) {
    Env e = linuxHost();
    const std::string kernel = c.kernel;
    e.ReadFile = [kernel](const std::string& p) -> zv::Result<std::string> {
      if (p == "/proc/sys/kernel/osrelease") return kernel;
      return Error::New("no such file");
    };
    auto b = std::make_shared<FakeBackend>();
    b->proved = c.proved;
    // The key must equal the candidate's name, since that is how the probe finds the canary to
    // run.
    e.Backends["bubblewrap"] = b;
    Report r = Probe(ctx::Context::Background(), e);
    const Candidate* cand = find(r, "bubblewrap");
    ASSERT_TRUE(cand) << c.name;
    std::vector<std::string> enforced;
    for (const auto& [cap, s] : cand->Capabilities) {
      if (s == kEnforced) enforced.push_back(cap);
    }
    EXPECT_EQ(enforced, c.enforced) << c.name;
    for (const std::string& l : c.lines) EXPECT_TRUE(hasLine(*cand, l)) << c.name << ": " << l;
    // With two reasons the cause has to come before its consequence, so the allow-list line must
    // precede the one about dependencies.
    if (c.lines.size() == 2) {
      auto first = std::find(cand->Evidence.begin(), cand->Evidence.end(), c.lines[0]);
      auto second = std::find(cand->Evidence.begin(), cand->Evidence.end(), c.lines[1]);
      EXPECT_LT(first, second) << c.name;
    }
  }
}

// Separates findings that rule bwrap out from those that are only noted. A version below 0.2.0,
// the setuid bit and disabled user namespaces refuse it. A missing --size, an unknown version and
// the AppArmor setting leave it detected.
TEST(Probe, BubblewrapDetectionRules) {
  struct Case {
    const char* name;
    std::string version;  // "" : the query fails
    std::map<std::string, std::string> knobs;
    bool setuid, detected;
    std::string line;
  };
  // Settings are compared as trimmed text and not as numbers: "0\n" counts as off, while "00" is
  // merely reported. Likewise 0.6.1 is above the 0.2.0 minimum and stays detected, but is below
  // 0.7.0 and gets the --size note.
  const Case cases[] = {
      {"too old", "bubblewrap 0.1.9", {}, false, false, "bwrap 0.1.9 is older than the minimum 0.2.0"},
      {"no --size", "bubblewrap 0.6.1", {}, false, true,
       "bwrap 0.6.1 lacks --size (0.7.0): /dev/shm gets no size-capped tmpfs and stays a read-only "
       "directory of /dev"},
      {"unparsable version", "bwrap 9.9.9", {}, false, true, "bwrap version: bwrap 9.9.9"},
      {"version query fails", "", {}, false, true, "bwrap version unknown: version not queried"},
      {"setuid", "bubblewrap 0.8.0", {}, true, false, "bwrap is setuid; refused"},
      {"user namespaces off", "bubblewrap 0.8.0", {{"/proc/sys/user/max_user_namespaces", "0\n"}},
       false, false, "unprivileged user namespaces are disabled"},
      {"two zeros are not zero", "bubblewrap 0.8.0",
       {{"/proc/sys/user/max_user_namespaces", "00"}}, false, true,
       "/proc/sys/user/max_user_namespaces=00"},
      {"userns clone off", "bubblewrap 0.8.0", {{"/proc/sys/kernel/unprivileged_userns_clone", "0"}},
       false, false, "/proc/sys/kernel/unprivileged_userns_clone=0"},
      {"apparmor knob informs only", "bubblewrap 0.8.0",
       {{"/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1"}}, false, true,
       "/proc/sys/kernel/apparmor_restrict_unprivileged_userns=1"},
  };
  for (const Case& c : cases) {
    Env e = linuxHost();
    const std::string version = c.version;
    if (version.empty()) {
      // With no function set, the defaults step leads to the "version not queried" line, and the
      // candidate must still be detected.
      e.BwrapVersion = nullptr;
    } else {
      e.BwrapVersion = [version](const ctx::Context&, const std::string&) -> zv::Result<std::string> {
        return version;
      };
    }
    auto knobs = c.knobs;
    // Added to each case so that the kernel release is readable and only the setting under test
    // varies.
    knobs["/proc/sys/kernel/osrelease"] = "6.1.0";
    // Captures the map by value, so the function owns its answers and does not depend on the
    // loop's variables.
    e.ReadFile = [knobs](const std::string& p) -> zv::Result<std::string> {
      auto it = knobs.find(p);
      if (it == knobs.end()) return Error::New("no such file");
      return it->second;
    };
    const bool setuid = c.setuid;
    e.Stat = [setuid](const std::string&) -> zv::Result<FileStat> { return FileStat{true, setuid}; };
    // Calls the candidate function directly, so the test has to fill the unset members with
    // WithDefaults first. Probe accepts a bare Env.
    Candidate b = BubblewrapCandidate(ctx::Context::Background(), WithDefaults(e));
    EXPECT_EQ(b.Detected, c.detected) << c.name;
    EXPECT_TRUE(hasLine(b, c.line)) << c.name << ": " << strutil::Join(b.Evidence, " / ");
  }
  Env wsl = linuxHost();
  // A non-empty WSL_DISTRO_NAME is what marks the host, and the note must come first in the
  // evidence.
  wsl.Getenv = [](const std::string& n) { return n == "WSL_DISTRO_NAME" ? "Debian" : ""; };
  EXPECT_EQ(BubblewrapCandidate(ctx::Context::Background(), WithDefaults(wsl)).Evidence[0],
            "running under WSL");
}

TEST(Probe, WindowsAndDarwinNativeCandidates) {
  // The two builds on either side of the minimum: 14392 must be refused and 14393 accepted.
  for (uint32_t build : {14392u, 14393u}) {
    Env e;
    e.GOOS = "windows";
    e.WindowsBuild = [build] { return build; };
    Report r = Probe(ctx::Context::Background(), e);
    ASSERT_EQ(r.Candidates[0].Backend, "appcontainer");
    EXPECT_EQ(r.Candidates[0].Detected, build == 14393u);
    EXPECT_EQ(r.Candidates[0].Evidence[0],
              build == 14393u ? "Windows build 14393 supports AppContainer with a job object"
                              : "Windows build 14392 is unknown or older than 14393");
    // podman is not even looked for off Linux.
    const Candidate* p = find(r, "podman");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Evidence, std::vector<std::string>{
                               "podman is supported on Linux only; a podman machine on windows "
                               "is not proved"});
  }
  Env mac;
  mac.GOOS = "darwin";
  // Only the sandbox-exec path exists, so detection on macOS rests on this one file.
  mac.Stat = [](const std::string& p) -> zv::Result<FileStat> {
    if (p == "/usr/bin/sandbox-exec") return FileStat{true, false};
    return Error::New("missing");
  };
  Report r = Probe(ctx::Context::Background(), mac);
  EXPECT_EQ(r.Candidates[0].Backend, "seatbelt");
  EXPECT_TRUE(r.Candidates[0].Detected);
  EXPECT_TRUE(hasLine(r.Candidates[0], "/usr/bin/sandbox-exec present"));
  EXPECT_TRUE(hasLine(r.Candidates[0], "detected, not implemented"));
  Env other;
  other.GOOS = "plan9";
  Report o = Probe(ctx::Context::Background(), other);
  // An unknown system keeps just the two container engines, docker and podman, and its name is
  // passed through unchanged.
  ASSERT_EQ(o.Candidates.size(), 2u);  // no native candidate
  EXPECT_EQ(o.GOOS, "plan9");
}

// A Linux host with both engines installed and no bwrap. The flag changes only whether podman
// reports itself as rootless, and vars holds the environment variables a test wants to be set.
Env enginesHost(bool podman_rootless, std::map<std::string, std::string> vars = {}) {
  Env e;
  e.GOOS = "linux";
  e.LookPath = [](const std::string& n) -> zv::Result<std::string> {
    if (n == "docker" || n == "podman") return "/usr/bin/" + n;
    return Error::New("not found");
  };
  e.Stat = [](const std::string&) -> zv::Result<FileStat> { return FileStat{true, false}; };
  e.Getenv = [vars](const std::string& n) {
    auto it = vars.find(n);
    // An unset variable reads as an empty string, so the probe cannot tell the two apart on this
    // host.
    return it == vars.end() ? std::string() : it->second;
  };
  e.EngineInfo = [podman_rootless](const ctx::Context&, const std::string& engine,
                                   const std::string&) -> zv::Result<EngineInfo> {
    if (engine == "docker") return EngineInfo{"24.0.7", "linux", "amd64", false, false, "unix:///var/run/docker.sock"};
    return EngineInfo{"4.3.1", "linux", "amd64", podman_rootless, false, "local"};
  };
  return e;
}

// Docker comes first by default, and only a rootless podman moves ahead of it.
TEST(ContainerCandidates, Order) {
  auto rootless = ContainerCandidates(ctx::Context::Background(), enginesHost(true));
  ASSERT_EQ(rootless.size(), 2u);
  EXPECT_EQ(rootless[0].Backend, "podman");
  EXPECT_EQ(rootless[0].Evidence.back(), "rootless podman is preferred");
  EXPECT_EQ(rootless[0].Evidence,
            (std::vector<std::string>{"podman at /usr/bin/podman",
                                      "podman server 4.3.1, linux/amd64, rootless",
                                      "endpoint local", "rootless podman is preferred"}));
  auto rootful = ContainerCandidates(ctx::Context::Background(), enginesHost(false));
  EXPECT_EQ(rootful[0].Backend, "docker");
  // Both are usable engines here, so the order comes from the rootless rule and not from one of
  // them being missing.
  EXPECT_TRUE(rootful[0].Detected && rootful[1].Detected);
  // The endpoint is the last line, which shows that no preference note was added for a rootful
  // podman.
  EXPECT_EQ(rootful[1].Evidence.back(), "endpoint local");
}

// Each refusal must leave the engine undetected and give its reason as the final evidence line.
TEST(EngineCandidate, RefusalsBecomeEvidence) {
  struct Case {
    const char* name;
    std::string engine;
    Env env;
    std::string line;
  };
  // EngineInfo on this host would answer happily, so the refusal can only come from the variable.
  // The same holds for the podman connection below.
  Env remote = enginesHost(false, {{"DOCKER_HOST", "tcp://10.0.0.1:2375"}});
  Env redirected = enginesHost(false, {{"CONTAINER_CONNECTION", "box"}});
  Env old = enginesHost(false);
  old.EngineInfo = [](const ctx::Context&, const std::string&,
                      const std::string&) -> zv::Result<EngineInfo> {
    // The members left out take their defaults; the version alone is enough for the refusal, as
    // 3.4.4 is below 4.0.0.
    return EngineInfo{"3.4.4", "linux", "amd64"};
  };
  Env broken = enginesHost(false);
  broken.EngineInfo = [](const ctx::Context&, const std::string&,
                         const std::string&) -> zv::Result<EngineInfo> {
    // Wrapped in the isolation error on purpose: the expected evidence starts at "docker info:",
    // so that prefix must have been stripped.
    return Errorf("{}: docker info: Cannot connect", ErrIsolationUnavailable());
  };
  Env dir = enginesHost(false);
  // Found on PATH but not a regular file, as a directory of that name would be.
  dir.Stat = [](const std::string&) -> zv::Result<FileStat> { return FileStat{false, false}; };
  const Case cases[] = {
      {"remote docker", "docker", remote,
       "DOCKER_HOST \"tcp://10.0.0.1:2375\" is not a local socket or named pipe; not dialed"},
      {"redirected podman", "podman", redirected, "CONTAINER_CONNECTION \"box\" redirects podman; not dialed"},
      {"old podman", "podman", old, "podman server 3.4.4 is older than the minimum 4.0.0"},
      {"unreachable", "docker", broken, "engine not usable: docker info: Cannot connect"},
      {"not a file", "docker", dir, "docker is not a regular file"},
  };
  for (const Case& c : cases) {
    auto [cand, info] = EngineCandidate(ctx::Context::Background(), c.engine, WithDefaults(c.env));
    EXPECT_FALSE(cand.Detected) << c.name;
    EXPECT_EQ(cand.Evidence.back(), c.line) << c.name;
  }
}

// Docker is listed first but its canary fails, so the selection has to move on to podman. A failed
// canary costs the candidate its usability and is explained in its evidence, without ending the
// probe.
TEST(Probe, CanaryFailureAndEvidenceBackends) {
  Env e = enginesHost(false);
  auto docker = std::make_shared<FakeBackend>();
  docker->err = Error::New("sandbox: set the canary image");
  auto podman = std::make_shared<ExplainingBackend>();
  e.Backends = {{"docker", docker}, {"podman", podman}};
  Report r = Probe(ctx::Context::Background(), e);
  const Candidate* d = find(r, "docker");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Evidence.back(), "canary failed: sandbox: set the canary image");
  EXPECT_FALSE(d->Usable());
  const Candidate* p = find(r, "podman");
  ASSERT_TRUE(p);
  EXPECT_EQ(podman->calls, 0);  // CanaryEvidence, not Canary
  // Lines from CanaryEvidence are added after the probe's own and keep their order.
  EXPECT_EQ(p->Evidence[p->Evidence.size() - 2], "explained 1");
  EXPECT_EQ(p->Evidence.back(), "explained 2");
  EXPECT_TRUE(p->Enforces("fs-read"));
  auto sel = r.Select({});
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Backend, "podman");
  // The canary proved fs-read only, and a single unmet requirement is enough to rule a candidate
  // out.
  EXPECT_FALSE(r.Select({"fs-read", "fs-write"}));
}

// Works on a report built by hand, so the choice is tested without any probing.
TEST(Select, FirstCandidateEnforcingEveryRequirement) {
  auto cand = [](std::string name, std::vector<std::string> enforced, bool detected = true) {
    Candidate c{name, "container", detected, true};
    // Starts with each known capability unsupported, as a probed candidate would have, and then
    // raises the named ones.
    for (const char* cap : kCapabilities) c.Capabilities[cap] = kUnsupported;
    for (const std::string& cap : enforced) c.Capabilities[cap] = kEnforced;
    return c;
  };
  Report r{"linux",
           {cand("bubblewrap", {"fs-read", "network-none"}, false),
            cand("docker", {"fs-read"}),
            cand("podman", {"fs-read", "fs-write", "network-none"})}};
  // Without requirements the first usable candidate wins, which is docker and not the more capable
  // podman.
  EXPECT_EQ(r.Select({})->Backend, "docker");
  EXPECT_EQ(r.Select({"fs-read"})->Backend, "docker");
  // Docker lacks network-none, so the choice falls to podman. Asking in the opposite order below
  // must give the same answer.
  EXPECT_EQ(r.Select({"network-none", "fs-read"})->Backend, "podman");
  EXPECT_EQ(r.Select({"fs-read", "network-none"})->Backend, "podman");
  EXPECT_FALSE(r.Select({"secrets"}));
  EXPECT_FALSE(r.Candidates[0].Enforces("fs-read"));  // not detected, so not usable
}

TEST(ReportJSON, Shape) {
  // The first member of Env is GOOS. On an unknown system docker is the first candidate, which
  // keeps the expected text short.
  Report r = Probe(ctx::Context::Background(), Env{"plan9"});
  std::string j = json::Encode(ReportJSON(r));
  // Fixes the order of the keys and the sorting of the capabilities. Only the beginning is
  // compared, so the podman candidate after it is left open.
  EXPECT_TRUE(j.starts_with(R"({"goos":"plan9","candidates":[{"backend":"docker","kind":"container","detected":false,"implemented":false,"evidence":["docker not found on PATH"],"capabilities":{"dependencies":"unsupported","fs-read":"unsupported","fs-write":"unsupported","limits":"unsupported","network-allowlist":"unsupported","network-none":"unsupported","secrets":"unsupported","subprocess-deny":"unsupported"}})"))
      << j;
  Candidate c{"x", "native"};
  // A candidate without evidence is written as null and not as an empty list.
  EXPECT_NE(json::Encode(CandidateJSON(c)).find(R"("evidence":null)"), std::string::npos);
}

TEST(Parsing, VersionsKernelsAndKnobs) {
  EXPECT_EQ(ParseBwrapVersion("  bubblewrap 0.8.0\n")->Text(), "0.8.0");
  // The error quotes the first line only, so "more" is dropped from the message.
  EXPECT_EQ(ParseBwrapVersion("bwrap 1.0.0\nmore").error().Message(),
            "unrecognized bwrap version \"bwrap 1.0.0\"");
  EXPECT_FALSE(ParseBwrapVersion("bubblewrap 0.x.1").ok());
  // Parts are compared as numbers: 10.0 is newer than 5.14 although it sorts lower as text, and a
  // suffix such as -13-amd64 is ignored.
  for (const char* yes : {"5.14", "6.1.0-13-amd64", "5.15.0", "10.0"})
    EXPECT_TRUE(KernelCountsNamespaceProcesses(yes)) << yes;
  // An empty or unreadable release counts as too old, so limits are withheld when the kernel is
  // unknown.
  for (const char* no : {"5.13.0", "4.19.0", "", "x.y"})
    EXPECT_FALSE(KernelCountsNamespaceProcesses(no)) << no;
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("long"), std::string(100, 'k'));
  // The file holds 100 bytes and the result stops at 64 without an error.
  EXPECT_EQ(ReadSmallFile(dir.Join("long"))->size(), 64u);
  // Blank space before the text is skipped, line breaks included, but the space at the end of the
  // line is kept.
  EXPECT_EQ(FirstLine("  \n  a b \n c"), "a b ");
  EXPECT_EQ(TrimUnsupported(Errorf("{}: podman is gone", ErrIsolationUnavailable())), "podman is gone");
  // A message without the isolation prefix comes back unchanged.
  EXPECT_EQ(TrimUnsupported(Error::New("plain")), "plain");
}

// Both queries would start a program, so with the switch unset they must return the broker error
// instead.
TEST(BrokerSwitch, EngineAndBwrapQueriesRefuseWhenOff) {
  zv::testing::ScopedHome home;
  env::ScopedOverride o;
  // Removes a value inherited from the shell running the tests, which could otherwise turn the
  // broker on.
  o.Unset("ZOLVANE_SKILL_EXEC_BROKER");
  EXPECT_TRUE(errors::Is(QueryEngineInfo(ctx::Context::Background(), "docker", "").error(),
                         ErrBrokerDisabled()));
  Env real = DefaultEnv();
  // /bin/true is an ordinary program that could be started, so checking for this particular error
  // shows that the switch stopped the query and not a bad path.
  EXPECT_TRUE(errors::Is(real.BwrapVersion(ctx::Context::Background(), "/bin/true").error(),
                         ErrBrokerDisabled()));
  // The default environment registers backends for the two container engines only, so a detected
  // bwrap has no canary to run.
  EXPECT_EQ(real.Backends.size(), 2u);
  EXPECT_TRUE(real.Backends.count("docker") && real.Backends.count("podman"));
}

}  // namespace
}  // namespace zv::sandbox
