/*
 * Pins how a request to run an entrypoint is judged. A manifest entrypoint is first turned into
 * the capabilities its sandbox must enforce; the request's inputs and arguments are then checked
 * against the entrypoint, and the sandbox against those needs. Evaluate takes the sandbox as a
 * yes-or-no test for one capability, while Decide takes a probe report and looks for a single
 * backend that covers the whole list. Faults gather as an ordered list of refusals, so the tests
 * compare complete lists rather than look for one message. CandidateLines turns the same report
 * and needs into text that explains why no backend fitted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"
#include "core/execbroker/manifest_fixture.h"
#include "install/sandbox/sandbox.h"

namespace zv::execbroker {
namespace {

using testing::EntrypointOf;

// A usable candidate that enforces exactly caps.
sandbox::Candidate CandidateEnforcing(const std::string& name, const std::vector<std::string>& caps) {
  sandbox::Candidate c;
  c.Backend = name;
  c.Kind = "native";
  c.Detected = true;
  c.Implemented = true;
  // The unsupported marks must go in first, so that the map has an entry for every known
  // capability. With the loops swapped, the marks for caps would be overwritten and the candidate
  // would enforce nothing.
  for (const char* cap : sandbox::kCapabilities) c.Capabilities[cap] = sandbox::kUnsupported;
  for (const std::string& cap : caps) c.Capabilities[cap] = sandbox::kEnforced;
  return c;
}

// Reads the sandbox's own array, so a capability added there reaches these tests without an edit
// here.
std::vector<std::string> All() { return {std::begin(sandbox::kCapabilities), std::end(sandbox::kCapabilities)}; }

// Keeps the order of the array. A misspelt cap matches nothing and gives back the full list, which
// would quietly turn a lacking candidate into a complete one.
std::vector<std::string> AllBut(const std::string& cap) {
  std::vector<std::string> out;
  for (const std::string& c : All())
    if (c != cap) out.push_back(c);
  return out;
}

// Joins code and detail with a space, so one vector comparison covers both along with the order
// and any repeats.
std::vector<std::string> Details(const Decision& d) {
  std::vector<std::string> out;
  for (const Refusal& r : d.Refusals) out.push_back(r.Code + " " + r.Detail);
  return out;
}

// The lists are compared in order, because refusal messages print the capabilities in the order
// Required returns them.
TEST(RequiredTest, FollowsTheCapabilitiesInOrder) {
  struct Case {
    std::string name, extra;
    std::vector<std::string> want;
  };
  // The extra text starts with a comma because it continues a JSON object. Dependencies add needs
  // of their own: without hosts the run asks for network-none and network-allowlist together, and
  // with subprocess allowed it still asks for subprocess-deny. Where hosts and dependencies both
  // call for network-allowlist, it is listed once.
  const std::vector<Case> cases = {
      {"minimal", "", {"fs-read", "limits", "network-none", "subprocess-deny"}},
      {"write, hosts, subprocess, secrets",
       R"(,"capabilities":{"filesystem":{"write":["$TMP"]},"network":{"hosts":["a.example.com"]},"subprocess":true,"secrets":[{"grant":"k","delivery":"file"}]})",
       {"fs-read", "limits", "fs-write", "network-allowlist", "secrets"}},
      {"dependencies without hosts",
       R"(,"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true})",
       {"fs-read", "limits", "network-none", "subprocess-deny", "network-allowlist", "dependencies"}},
      {"dependencies with subprocess",
       R"(,"capabilities":{"subprocess":true,"network":{"hosts":["a.example.com"]}},"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true})",
       {"fs-read", "limits", "network-allowlist", "subprocess-deny", "dependencies"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Required(EntrypointOf(c.extra)), c.want) << c.name;
}

TEST(EvaluateTest, CollectsEveryRequestFaultInOrder) {
  const Entrypoint ep = EntrypointOf(
      R"(,"args":{"maxCount":1,"maxBytes":4},"inputs":[{"name":"a","required":true},{"name":"b","required":true}])");
  // Claims that every capability is enforced, so whatever refusals appear come from the request
  // itself.
  auto yes = [](std::string_view) { return true; };
  struct Case {
    std::string name;
    std::vector<std::string> inputs, args;
    bool mcp;
    std::vector<std::string> want;
  };
  // The explicit length of 3 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "x".
  const std::string nul("x\0y", 3);
  // The limits are inclusive: one argument of 4 bytes passes maxCount 1 and maxBytes 4, and the
  // inputs may be bound in either order. Binding the undeclared "z" twice gives three refusals,
  // one per binding and one for the repeat. The two NUL arguments count 3 bytes each, hence 6
  // against 4, and the size fault is added to the NUL faults instead of being hidden by them.
  const std::vector<Case> cases = {
      {"allowed", {"b", "a"}, {"abcd"}, false, {}},
      {"undeclared twice", {"a", "b", "z", "z"}, {}, false,
       {R"(exec.request_denied input "z" is not declared)", R"(exec.request_denied input "z" is not declared)",
        R"(exec.request_denied input "z" is bound twice)"}},
      {"required bound twice", {"a", "a", "b"}, {}, false, {R"(exec.request_denied input "a" is bound twice)"}},
      {"required missing", {}, {}, false,
       {R"(exec.request_denied required input "a" is not bound)",
        R"(exec.request_denied required input "b" is not bound)"}},
      {"two NUL arguments over the limit", {"a", "b"}, {nul, nul}, false,
       {"exec.request_denied an argument holds a NUL byte", "exec.request_denied an argument holds a NUL byte",
        "exec.request_denied 2 arguments of 6 bytes exceed the limit of 1 / 4"}},
      {"through MCP", {"a", "b"}, {}, true, {R"(exec.request_denied entrypoint "run" does not opt in to MCP execution)"}},
  };
  for (const Case& c : cases) {
    Decision d = Evaluate(c.inputs, c.args, c.mcp, yes, ep);
    EXPECT_EQ(Details(d), c.want) << c.name;
    EXPECT_EQ(d.Allowed, c.want.empty()) << c.name;
    EXPECT_EQ(d.Code, c.want.empty() ? "" : "exec.request_denied") << c.name;
    // Evaluate sees a test and not a report, so it has no backend to name even when the run is
    // allowed.
    EXPECT_TRUE(d.Backend.empty()) << c.name;
  }
}

// A manifest without an args block has limits of zero, which means no arguments at all and not
// "unlimited".
TEST(EvaluateTest, ZeroLimitsRefuseOneByte) {
  Decision d = Evaluate({}, {"x"}, false, [](std::string_view) { return true; }, EntrypointOf());
  EXPECT_EQ(Details(d), (std::vector<std::string>{"exec.request_denied 1 arguments of 1 bytes exceed the limit of 0 / 0"}));
}

// A null test is accepted and counts as "no" for each need. Evaluate then refuses once per
// capability, in the order of Required, whereas Decide folds them into one refusal.
TEST(EvaluateTest, WithoutATestNothingIsEnforced) {
  Decision d = Evaluate({}, {}, false, nullptr, EntrypointOf());
  EXPECT_EQ(Details(d), (std::vector<std::string>{"exec.sandbox_unsupported no isolation backend enforces fs-read",
                                                  "exec.sandbox_unsupported no isolation backend enforces limits",
                                                  "exec.sandbox_unsupported no isolation backend enforces network-none",
                                                  "exec.sandbox_unsupported no isolation backend enforces subprocess-deny"}));
  EXPECT_EQ(d.Code, "exec.sandbox_unsupported");
}

TEST(DecideTest, NoBackendGivesOneRefusal) {
  sandbox::Report empty;
  Decision d = Decide({}, {}, false, EntrypointOf(), empty);
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(d.Code, "exec.sandbox_unsupported");
  EXPECT_EQ(Details(d),
            (std::vector<std::string>{"exec.sandbox_unsupported no single isolation backend enforces all of fs-read, "
                                      "limits, network-none, subprocess-deny"}));
  // An unusable candidate counts as none.
  sandbox::Report unusable;
  // This candidate enforces everything, so the cleared Implemented flag is the one reason to pass
  // it over.
  unusable.Candidates.push_back(CandidateEnforcing("bwrap", All()));
  unusable.Candidates.back().Implemented = false;
  EXPECT_EQ(Details(Decide({}, {}, false, EntrypointOf(), unusable)), Details(d));
}

// Order in the report decides, not strength: "first" lacks secrets, yet it wins the plain run
// because that run does not need them. Asking for a secret rules it out and the choice moves on to
// "second".
TEST(DecideTest, PicksTheFirstCandidateEnforcingEverything) {
  sandbox::Report report;
  report.Candidates.push_back(CandidateEnforcing("first", AllBut("secrets")));
  report.Candidates.push_back(CandidateEnforcing("second", All()));
  Decision plain = Decide({}, {}, false, EntrypointOf(), report);
  EXPECT_TRUE(plain.Allowed);
  EXPECT_EQ(plain.Backend, "first");
  EXPECT_TRUE(plain.Code.empty());
  EXPECT_FALSE(plain.Err());
  Decision secret =
      Decide({}, {}, false, EntrypointOf(R"(,"capabilities":{"secrets":[{"grant":"k","delivery":"file"}]})"), report);
  EXPECT_TRUE(secret.Allowed);
  EXPECT_EQ(secret.Backend, "second");
}

// The third argument marks the run as coming through MCP, which this manifest does not opt in to.
// The backend would do, yet a refused decision must leave Backend empty.
TEST(DecideTest, RequestFaultsWithABackendNameNoBackend) {
  sandbox::Report report;
  report.Candidates.push_back(CandidateEnforcing("only", All()));
  Decision d = Decide({}, {}, true, EntrypointOf(), report);
  EXPECT_FALSE(d.Allowed);
  EXPECT_TRUE(d.Backend.empty());
  EXPECT_EQ(d.Code, "exec.request_denied");
}

// Request faults come before the sandbox fault, and the decision takes the code of the first. Err
// keeps that one code and joins the details with "; ", so the sandbox refusal survives in the text
// though its own code does not.
TEST(DecideTest, RequestAndBackendFaultsTogether) {
  Decision d = Decide({"zz"}, {"x"}, false, EntrypointOf(), sandbox::Report{});
  EXPECT_EQ(d.Code, "exec.request_denied");
  EXPECT_EQ(Details(d),
            (std::vector<std::string>{
                R"(exec.request_denied input "zz" is not declared)",
                "exec.request_denied 1 arguments of 1 bytes exceed the limit of 0 / 0",
                "exec.sandbox_unsupported no single isolation backend enforces all of fs-read, limits, network-none, "
                "subprocess-deny",
            }));
  zv::Error err = d.Err();
  EXPECT_EQ(CodeOf(err), "exec.request_denied");
  EXPECT_EQ(err.Message(),
            R"(exec.request_denied: input "zz" is not declared; 1 arguments of 1 bytes exceed the limit of 0 / 0; )"
            "no single isolation backend enforces all of fs-read, limits, network-none, subprocess-deny");
}

// What a refusal for want of a backend shows: one line per candidate the
// probe tried, in probe order, each with the probe's own evidence and, for a
// usable one, what it lacks of the run's needs.
TEST(CandidateLinesTest, NamesEachBackendsStateAndEvidence) {
  sandbox::Report report;
  report.GOOS = "linux";
  // Implemented is left unset here, and Detected is left unset for docker below; those two flags
  // choose between "not implemented" and "not detected".
  sandbox::Candidate bwrap;
  bwrap.Backend = "bubblewrap";
  bwrap.Kind = "native";
  bwrap.Detected = true;
  bwrap.Evidence = {"bwrap at /usr/bin/bwrap", "bwrap version: bubblewrap 0.8.0"};
  sandbox::Candidate docker;
  docker.Backend = "docker";
  docker.Kind = "container";
  docker.Evidence = {"docker not found on PATH"};
  sandbox::Candidate podman = CandidateEnforcing("podman", AllBut("limits"));
  podman.Kind = "container";
  podman.Evidence = {"podman 4.3.1", "cgroup v1: the canary cannot prove limits"};
  // Usable but enforcing nothing: the line says so in a fixed phrase instead of listing each
  // missing need, and without evidence the brackets are left out.
  sandbox::Candidate unproved = CandidateEnforcing("engine", {});
  unproved.Kind = "container";
  report.Candidates = {bwrap, docker, podman, unproved};
  EXPECT_EQ(CandidateLines(report, Required(EntrypointOf())),
            (std::vector<std::string>{
                "bubblewrap (native): detected, not implemented [bwrap at /usr/bin/bwrap; bwrap version: "
                "bubblewrap 0.8.0]",
                "docker (container): not detected [docker not found on PATH]",
                "podman (container): usable, does not enforce limits [podman 4.3.1; cgroup v1: the canary "
                "cannot prove limits]",
                "engine (container): detected, canary proved nothing",
            }));
  // An empty report still gives one line, naming the platform, so the user never sees a blank
  // explanation.
  EXPECT_EQ(CandidateLines(sandbox::Report{"plan9", {}}, {"fs-read"}),
            std::vector<std::string>{"no isolation backend exists for plan9"});
}

}  // namespace
}  // namespace zv::execbroker
