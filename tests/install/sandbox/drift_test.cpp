/*
 * Drives the code that compares a created container with what was asked for, and the state,
 * removal and sweep code around it, against a scripted fake engine. The fixture creates one
 * container through the real argument builder, then each case edits the description the fake
 * reports and expects either a pass or one exact refusal. The later tests feed canned answers to
 * state parsing, removal and sweeping, and read the fake's call log to see which commands were
 * sent. A Status is true when it holds an error, so a false result means the check passed. Each
 * fake must be configured before the call that reads its answers.
 */
#include <gtest/gtest.h>

#include "install/sandbox/fixture.h"
#include "install/sandbox/internal.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::ContainerSpec;
using testing::FakeEngine;

// Points the client at the fake's program and gives it an environment of PATH alone, with the
// fake's directory first, so that name lookups in it reach the fake before the system directories.
EngineCLI cliFor(const FakeEngine& f, const std::string& engine) {
  EngineCLI c;
  c.engine = engine;
  c.bin = f.program();
  c.env = {"PATH=" + f.bin() + ":/usr/bin:/bin"};
  return c;
}

// One created container in the fake engine, as a run would make it.
struct Created {
  // Declared first, so it is destroyed last: cli and plan hold paths that lie inside this engine's
  // directory.
  FakeEngine f;
  Spec spec;
  ContainerPlan plan;
  EngineCLI cli;
  // The environment the container should report. Cases copy it and edit the copy, while check
  // passes this map on unchanged.
  std::map<std::string, std::string> expected;

  // The order matters. The spec must have its variables and output mode before the env file, the
  // expected environment and the create arguments are derived from it, and the plan's paths must
  // be set before the two files are written to them.
  Created(const std::string& engine, bool rootless = false, bool output_writable = true)
      : f(engine) {
    testing::MakeRunDirs(f.dir());
    spec = ContainerSpec(f.dir());
    spec.OutputWritable = output_writable;
    spec.Env = {{"MY_VAR", "x"}};
    plan.engine = engine;
    plan.rootless = rootless;
    plan.name = "zv-exec-0123456789abcdef";
    plan.envFile = f.dir() + "/tmp/env";
    plan.seccompPath = f.dir() + "/tmp/seccomp.json";
    plan.seccomp = *ContainerSeccompProfile("amd64", false);
    plan.user = RunUser();
    plan.deadline = std::chrono::system_clock::now() + 210s;
    plan.pid = 4242;
    zv::testing::WriteFile(plan.envFile, EnvFileContent(spec));
    zv::testing::WriteFile(plan.seccompPath, plan.seccomp);
    cli = cliFor(f, engine);
    expected = ExpectedEnv({"PATH=/usr/bin:/bin", "LANG=C"}, spec);
    // The create command runs here, so a test that changes plan or spec afterwards changes only
    // what the check compares with, not the container. The result is tested with EXPECT because a
    // fatal gtest assertion cannot be used in a constructor.
    auto made = cli.Query(ctx::Context::Background(), 60s, ContainerCreateArgs(plan, spec));
    EXPECT_TRUE(made.ok()) << made.error().Message();
  }

  // Turns the map into the engine's list form, one "KEY=value" string per entry. A map cannot hold
  // a key twice, so a case that needs a duplicate has to append it to the returned array.
  json::Value envList(const std::map<std::string, std::string>& m) const {
    json::Array a;
    for (const auto& [k, v] : m) a.push_back(json::Value(k + "=" + v));
    return json::Value(std::move(a));
  }
  // Rows are (destination, source, writable), with the destination first. The type is fixed to
  // "bind", so a case that needs another type edits the result.
  json::Value mounts(std::vector<std::tuple<std::string, std::string, bool>> rows) const {
    json::Array a;
    for (const auto& [dest, src, rw] : rows)
      a.push_back(json::Value(
          json::Object{{"Type", "bind"}, {"Source", src}, {"Destination", dest}, {"RW", rw}}));
    return json::Value(std::move(a));
  }
  // Installs the edit in the fake and then runs the check against the description it reports. An
  // empty object leaves the description alone. An edit names only the keys it changes: "Init null"
  // sets one HostConfig key and still passes, which needs the rest of HostConfig to stay in place.
  Status check(json::Object mutate) {
    f.Configure(json::Object{{"mutate", json::Value(std::move(mutate))}});
    return cli.CheckCreated(ctx::Context::Background(), expected, plan, spec);
  }
};

// Wraps one key as {"HostConfig": {key: value}}, the nesting that the fake's edit expects.
json::Object hc(std::string key, json::Value v) {
  json::Object o;
  o.Set("HostConfig", json::Value(json::Object{{std::move(key), std::move(v)}}));
  return o;
}

// The baseline for the deviation table: an unedited container must pass on both engines, or a
// refusal there could come from the fixture instead of the edit. The streamed message runs the
// check a second time, but only when the expectation fails.
TEST(CheckCreated, AsAskedPasses) {
  for (const char* engine : {"docker", "podman"}) {
    Created c(engine);
    EXPECT_FALSE(c.check({})) << engine << ": " << c.check({}).Message();
  }
}

TEST(CheckCreated, EveryDeviationIsRefused) {
  // The shared start of the refusals. The table compares whole messages, so a case also fails if a
  // different deviation from the one it set up is reported.
  const std::string d = "sandbox: isolation is not enforceable on this host: the engine changed "
                        "the container: ";
  struct Case {
    const char* name;
    std::string engine;
    bool rootless, output_writable;
    std::function<json::Object(Created&)> mutate;
    std::string want;  // "" passes
  };
  // Edits a copy of the expected variables and returns the complete Env list, since the case
  // replaces the list as a whole. Variables the edit does not touch therefore stay correct and
  // cannot cause the refusal.
  auto env_with = [](Created& c, std::function<void(std::map<std::string, std::string>&)> edit) {
    auto m = c.expected;
    edit(m);
    return json::Object{{"Config", json::Value(json::Object{{"Env", c.envList(m)}})}};
  };
  // The three run mounts as they should be for a writable output. Their order is relied on below:
  // index 0 is /work/pkg, 1 is /work/in and 2 is /work/out.
  auto base_mounts = [](Created& c) {
    return std::vector<std::tuple<std::string, std::string, bool>>{
        {"/work/pkg", c.spec.Package, false},
        {"/work/in", c.spec.Inputs, false},
        {"/work/out", c.spec.Output, true}};
  };
  // Some rules depend on the engine. A shareable IPC mode passes for podman but not for docker,
  // and an empty user namespace mode is refused for rootless podman, whose unedited container
  // passes. Null is not treated alike either: a null Init counts as no init process, while a null
  // PidsLimit is refused just as 0 is, because neither is the limit that was asked for. One empty
  // object in Devices is enough to be refused.
  std::vector<Case> cases = {
      {"PATH twice", "docker", false, true,
       [](Created& c) {
         // The second PATH has the same value as the first, so only the repetition can be the
         // reason for the refusal.
         json::Value l = c.envList(c.expected);
         l.as_array().push_back(json::Value("PATH=" + c.expected["PATH"]));
         return json::Object{{"Config", json::Value(json::Object{{"Env", l}})}};
       },
       d + "environment variable PATH is set twice"},
      {"docker HOSTNAME", "docker", false, true,
       [&](Created& c) { return env_with(c, [](auto& m) { m["HOSTNAME"] = "abc"; }); },
       d + "environment variable HOSTNAME was added or changed"},
      {"podman container and HOSTNAME", "podman", false, true,
       [&](Created& c) {
         // Podman may add these three names with values of its own. The same HOSTNAME is refused
         // for docker in the case above, and a proxy variable is refused for podman below.
         return env_with(c, [](auto& m) {
           m["HOSTNAME"] = "abc";
           m["container"] = "podman";
           m["TERM"] = "xterm";
         });
       },
       ""},
      {"changed value", "docker", false, true,
       [&](Created& c) { return env_with(c, [](auto& m) { m["MY_VAR"] = "y"; }); },
       d + "environment variable MY_VAR was added or changed"},
      {"dropped variable", "docker", false, true,
       [&](Created& c) { return env_with(c, [](auto& m) { m.erase("LANG"); }); },
       d + "environment variable LANG is missing"},
      {"proxy added", "podman", false, true,
       [&](Created& c) { return env_with(c, [](auto& m) { m["HTTP_PROXY"] = "http://p"; }); },
       d + "environment variable HTTP_PROXY was added or changed"},
      {"user", "docker", false, true,
       [](Created&) {
         // Only User is replaced. The refusal quotes both the reported user and the one wanted.
         return json::Object{{"Config", json::Value(json::Object{{"User", "1000:1000"}})}};
       },
       d + "user \"1000:1000\", not \"65534:65534\""},
      {"CapAdd", "docker", false, true,
       [](Created&) { return hc("CapAdd", json::Value(json::Array{json::Value("NET_ADMIN")})); },
       d + "privileges, capabilities or devices were added"},
      {"Devices", "docker", false, true,
       [](Created&) { return hc("Devices", json::Value(json::Array{json::Value(json::Object{})})); },
       d + "privileges, capabilities or devices were added"},
      {"Privileged", "docker", false, true, [](Created&) { return hc("Privileged", true); },
       d + "privileges, capabilities or devices were added"},
      {"bridge network", "docker", false, true,
       [](Created&) { return hc("NetworkMode", "bridge"); }, d + "network \"bridge\" or a writable root"},
      {"writable root", "docker", false, true,
       [](Created&) { return hc("ReadonlyRootfs", false); }, d + "network \"none\" or a writable root"},
      {"PidsLimit null", "docker", false, true, [](Created&) { return hc("PidsLimit", json::Value()); },
       d + "the process limit differs"},
      {"PidsLimit 0", "docker", false, true, [](Created&) { return hc("PidsLimit", 0); },
       d + "the process limit differs"},
      {"Init", "docker", false, true, [](Created&) { return hc("Init", true); },
       d + "an init process was added"},
      {"Init null", "docker", false, true, [](Created&) { return hc("Init", json::Value()); }, ""},
      {"host pid", "docker", false, true, [](Created&) { return hc("PidMode", "host"); },
       d + "pid namespace mode \"host\" is not a private namespace"},
      {"ipc none", "docker", false, true, [](Created&) { return hc("IpcMode", "none"); }, ""},
      {"docker ipc shareable", "docker", false, true,
       [](Created&) { return hc("IpcMode", "shareable"); },
       d + "ipc namespace mode \"shareable\" is not a private namespace"},
      {"podman ipc shareable", "podman", false, true,
       [](Created&) { return hc("IpcMode", "shareable"); }, ""},
      {"docker empty cgroupns", "docker", false, true,
       [](Created&) { return hc("CgroupnsMode", ""); },
       d + "cgroup namespace mode \"\" is not a private namespace"},
      {"host uts", "podman", false, true, [](Created&) { return hc("UTSMode", "host"); },
       d + "uts namespace mode \"host\" is not a private namespace"},
      {"docker user namespace", "docker", false, true,
       [](Created&) { return hc("UsernsMode", "host"); },
       d + "user namespace mode \"host\" is not a private namespace"},
      {"rootless podman without keep-id", "podman", true, true,
       [](Created&) { return hc("UsernsMode", ""); },
       d + "user namespace mode \"\" is not a private namespace"},
      {"rootless podman keep-id", "podman", true, true, [](Created&) { return json::Object{}; }, ""},
      {"seccomp as respaced JSON", "docker", false, true,
       [](Created& c) {
         // Decoding the profile and encoding it again with an indent changes the text but not the
         // JSON, so this passes only if the profiles are compared as parsed values. The case also
         // covers the "no-new-privileges:true" spelling, where other cases use the bare name.
         auto v = json::Decode(c.plan.seccomp);
         json::EncodeOptions o;
         o.indent = "  ";
         return hc("SecurityOpt",
                   json::Value(json::Array{json::Value("no-new-privileges:true"),
                                           json::Value("seccomp=" + json::Encode(*v, o))}));
       },
       ""},
      {"another profile", "docker", false, true,
       [](Created&) {
         // A well-formed profile that allows system calls by default. It has the right option name
         // and parses, so its content must be what gets it refused.
         return hc("SecurityOpt",
                   json::Value(json::Array{json::Value("no-new-privileges"),
                                           json::Value("seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}")}));
       },
       d + "the seccomp profile is not the one passed"},
      {"label=disable added", "docker", false, true,
       [](Created& c) {
         // Both required options are present, with the profile given by its path, so the extra
         // option alone causes the refusal. Having what is needed is not enough; nothing may be
         // added.
         return hc("SecurityOpt", json::Value(json::Array{json::Value("no-new-privileges"),
                                                          json::Value("seccomp=" + c.plan.seccompPath),
                                                          json::Value("label=disable")}));
       },
       d + "security option \"label=disable\" was added"},
      {"no no-new-privileges", "docker", false, true,
       [](Created& c) {
         // The profile is given with a colon in place of the equals sign. It is not reported as an
         // added option, so what is missing here is no-new-privileges.
         return hc("SecurityOpt", json::Value(json::Array{json::Value("seccomp:" + c.plan.seccompPath)}));
       },
       d + "no-new-privileges or the seccomp profile is missing"},
      {"tmpfs /run", "docker", false, true,
       [](Created&) { return hc("Tmpfs", json::Value(json::Object{{"/tmp", ""}, {"/run", ""}})); },
       d + "tmpfs /run was added"},
      {"bind of a run folder", "podman", false, true,
       [](Created& c) {
         // Binds that repeat the run's own folders at their own container paths are accepted, both
         // with a list of mount options and with none. The next case keeps the path /work/pkg but
         // changes the host folder, and is refused.
         return hc("Binds", json::Value(json::Array{
                                json::Value(c.spec.Package + ":/work/pkg:ro,rprivate,rbind"),
                                json::Value(c.spec.Output + ":/work/out")}));
       },
       ""},
      {"bind of another host folder", "podman", false, true,
       [](Created&) { return hc("Binds", json::Value(json::Array{json::Value("/host/p:/work/pkg:ro")})); },
       d + "bind \"/host/p:/work/pkg:ro\" was added"},
      {"bind of /etc", "docker", false, true,
       [](Created&) { return hc("Binds", json::Value(json::Array{json::Value("/host/etc:/etc")})); },
       d + "bind \"/host/etc:/etc\" was added"},
      {"output writable though asked read-only", "docker", false, false,
       [&](Created& c) {
         // This container was created with a read-only output, but the base rows mark /work/out as
         // writable, so the unedited rows are already the deviation.
         return json::Object{{"Mounts", c.mounts(base_mounts(c))}};
       },
       d + "mount /work/out (bind) was added or changed"},
      {"mount listed twice", "docker", false, true,
       [&](Created& c) {
         // The added row is identical to the one for /work/out, so comparing row by row would find
         // nothing wrong. The check also has to notice that a destination comes up twice.
         auto rows = base_mounts(c);
         rows.push_back({"/work/out", c.spec.Output, true});
         return json::Object{{"Mounts", c.mounts(rows)}};
       },
       d + "mount /work/out (bind) was added or changed"},
      {"no inputs mount", "docker", false, true,
       [&](Created& c) {
         // Removes /work/in. The rows that remain are all correct, so the check must also count
         // what is absent, and it reports that with a message of its own.
         auto rows = base_mounts(c);
         rows.erase(rows.begin() + 1);
         return json::Object{{"Mounts", c.mounts(rows)}};
       },
       d + "a run directory is not mounted"},
      {"swapped host folder", "docker", false, true,
       [&](Created& c) {
         // Element 1 of a row is the host source. The destination and mode stay right, which shows
         // that the source is compared too.
         auto rows = base_mounts(c);
         std::get<1>(rows[0]) = "/home/someone";
         return json::Object{{"Mounts", c.mounts(rows)}};
       },
       d + "mount /work/pkg (bind) was added or changed"},
      {"volume at a run path", "docker", false, true,
       [&](Created& c) {
         // The type is changed after the JSON is built, on index 1, which is /work/in. The source,
         // destination and mode still match, so the type is the only difference, and it appears in
         // the message.
         auto rows = base_mounts(c);
         json::Value m = c.mounts(rows);
         m.as_array()[1].as_object().Set("Type", "volume");
         return json::Object{{"Mounts", m}};
       },
       d + "mount /work/in (volume) was added or changed"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new engine and container for each case, so no edit carries over into the next one. The
    // mutate function gets the fixture because many edits need its run folders or its expected
    // environment.
    Created c(k.engine, k.rootless, k.output_writable);
    Status st = c.check(k.mutate(c));
    if (k.want.empty()) {
      EXPECT_FALSE(st) << st.Message();
    } else {
      // Both the text and the error category are checked, since callers can tell this kind of
      // refusal apart with errors::Is.
      EXPECT_EQ(st.Message(), k.want);
      EXPECT_TRUE(errors::Is(st, ErrNotEnforceable()));
    }
  }
}

// The limit wanted is worked out from the spec at the time of the check. Without subprocesses 64
// is right. With Subprocess set and Processes at 8 it becomes 64 + 8 = 72, and the earlier 64 is
// then refused.
TEST(CheckCreated, ProcessLimitFollowsTheSpec) {
  Created c("docker");
  EXPECT_FALSE(c.check(hc("PidsLimit", 64)));
  c.spec.Subprocess = true;
  c.spec.Limits.Processes = 8;
  EXPECT_FALSE(c.check(hc("PidsLimit", 72)));
  EXPECT_TRUE(c.check(hc("PidsLimit", 64)));
}

// Two ways to get no usable description: an answer of the wrong shape, and a container the engine
// does not have. Both must end in a refusal, not a pass.
TEST(CheckCreated, UnreadableDescriptions) {
  Created c("docker");
  json::Object answers;
  // Valid JSON, but with two descriptions where one container was asked for.
  answers.Set("container inspect", json::Object{{"stdout", "[{},{}]"}});
  c.f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
  EXPECT_EQ(c.cli.CheckCreated(ctx::Context::Background(), c.expected, c.plan, c.spec).Message(),
            "sandbox: isolation is not enforceable on this host: unrecognized container description");
  // This name was not created. The empty configuration on the next line drops the canned answer,
  // so the fake replies from its own list of containers with its not-found error.
  c.plan.name = "zv-exec-ffffffffffffffff";
  c.f.Configure({});
  Status st = c.cli.CheckCreated(ctx::Context::Background(), c.expected, c.plan, c.spec);
  EXPECT_TRUE(st.Message().starts_with(
      "sandbox: isolation is not enforceable on this host: inspect the created container: docker "
      "container inspect: Error response from daemon: No such container: zv-exec-ffffffffffffffff"))
      << st.Message();
}

// The option's value may be the profile's path or the profile itself. Whitespace between JSON
// tokens is ignored, but whitespace inside a string counts: "x y" and "xy" differ.
TEST(SameSeccomp, PathOrEqualJSON) {
  ContainerPlan p;
  p.seccompPath = "/r/tmp/zv-ctl-1/seccomp.json";
  p.seccomp = R"({"a":[1,2],"b":"x y"})";
  EXPECT_TRUE(SameSeccomp("/r/tmp/zv-ctl-1/seccomp.json", p));
  EXPECT_TRUE(SameSeccomp("{ \"a\" : [ 1,\n 2 ],\n \"b\":\"x y\" }", p));
  EXPECT_FALSE(SameSeccomp(R"({"a":[1,2],"b":"xy"})", p));
  EXPECT_FALSE(SameSeccomp("{not json", p));
  // The two texts are now identical but do not parse, and the answer is still no. There is no
  // fallback to comparing bytes.
  p.seccomp = "{broken";
  EXPECT_FALSE(SameSeccomp("{broken", p));
}

TEST(State, FieldsAndRefusals) {
  struct Case {
    std::string line;
    std::string err;
    std::string status;
    int code;
    bool started;
  };
  // A line is status, exit code and start time. An empty start time and the zero time of year 1
  // both mean the container did not start. In "running|0|x|y" the rest, "x|y", is kept as the
  // third field and counts as started without being read as a date. Two fields are too few, and a
  // code that is not a number is an error, not 0.
  const Case cases[] = {
      {"exited|3|2027-01-01T10:00:00.5Z", "", "exited", 3, true},
      {"created|0|0001-01-01T00:00:00Z", "", "created", 0, false},
      {"created|0|", "", "created", 0, false},
      {"running|0|x|y", "", "running", 0, true},
      {"exited|3", "sandbox: unrecognized container state \"exited|3\"", "", 0, false},
      {"exited|x|", "sandbox: unrecognized container exit code \"x\"", "", 0, false},
  };
  for (const Case& c : cases) {
    FakeEngine f("docker");
    json::Object answers;
    // The newline imitates command output. The expected errors quote the line without it, so it
    // has to be trimmed before parsing.
    answers.Set("container inspect", json::Object{{"stdout", c.line + "\n"}});
    f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
    auto st = cliFor(f, "docker").State(ctx::Context::Background(), "zv-exec-1");
    if (!c.err.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->status, c.status);
    EXPECT_EQ(st->exit_code, c.code);
    EXPECT_EQ(st->started, c.started) << c.line;
  }
}

// Removal is judged by what the engine says about the container afterwards, not by the exit status
// of rm. The three blocks cover a normal removal, a failed rm with the container gone, and a
// successful rm with the container still there.
TEST(RemoveCtx, ProvedOnlyByTheEnginesNotFound) {
  {
    Created c("docker");
    EXPECT_FALSE(c.cli.RemoveCtx(ctx::Context::Background(), c.plan.name));
    // The last command must be the state query, which shows that the container is looked up again
    // after the removal.
    EXPECT_EQ(c.f.CallLines().back(),
              "container inspect --format {{.State.Status}}|{{.State.ExitCode}}|{{.State.StartedAt}} " +
                  c.plan.name);
  }
  {
    // rm fails, yet the engine says the container does not exist.
    Created c("podman");
    json::Object answers;
    // Only rm is scripted to fail. The name was never created, so the lookup that follows gets the
    // fake's own not-found reply, and that is enough for success.
    answers.Set("rm --force", json::Object{{"stderr", "Error: something\n"}, {"exit", 2}});
    c.f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
    EXPECT_FALSE(c.cli.RemoveCtx(ctx::Context::Background(), "zv-exec-gone"));
  }
  {
    // rm succeeds but the container is still there.
    Created c("docker");
    c.f.Configure(json::Object{{"rm_keeps", true}});
    Status st = c.cli.RemoveCtx(ctx::Context::Background(), c.plan.name);
    ASSERT_TRUE(st);
    // The one error must match both categories, so a caller that tests for either of them
    // recognises it.
    EXPECT_TRUE(errors::Is(st, ErrSurvivedTeardown()));
    EXPECT_TRUE(errors::Is(st, ErrTeardownIncomplete()));
    EXPECT_TRUE(st.Message().starts_with("sandbox: a sandboxed process survived teardown: container " +
                                         c.plan.name + " was not proved removed: "))
        << st.Message();
  }
}

// Writes a time in the form of the engines' creation column, to whole seconds. The offset is
// literal text, which is right only because the fields come from gmtime_r. The result has 29
// characters, so it fits the buffer with its terminator.
std::string created(std::chrono::system_clock::time_point t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Seconds since the epoch in decimal, the form in which the sweep reads the deadline label.
std::string secs(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

TEST(ParseEngineCreated, BothEnginesColumns) {
  // 10:00 at +0100 is 09:00 UTC, which is 1798794000. The next value is the same instant with a
  // fraction, so the two differ by exactly 123456789 ns.
  auto d = ParseEngineCreated("2027-01-01 10:00:00 +0100 CET");
  ASSERT_TRUE(d);
  EXPECT_EQ(secs(*d), "1798794000");
  auto p = ParseEngineCreated("2027-01-01 09:00:00.123456789 +0000 UTC");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(*p - *d).count(), 123456789);
  // The zone name may be left out, but the numeric offset may not. The bad values below include
  // one with a name and no offset, and ones whose month or hour is not padded to two digits.
  EXPECT_TRUE(ParseEngineCreated("2027-01-01 09:00:00 -0530"));
  for (const char* bad : {"2027-01-01 09:00:00", "yesterday at noon", "2027-1-01 09:00:00 +0000",
                          "2027-01-01 9:00:00 +0000", "2027-01-01 09:00:00 UTC"})
    EXPECT_FALSE(ParseEngineCreated(bad)) << bad;
}

TEST(SweepEntry, Expiry) {
  const auto made = std::chrono::system_clock::from_time_t(1798790400);
  auto gone = [](int64_t) { return true; };
  auto alive = [](int64_t) { return false; };
  struct Case {
    const char* name;
    std::string deadline, wall, pid;
    std::chrono::seconds now_after;
    bool gone, want;
  };
  // With a wall of 10, an entry 100 s old is kept although its deadline passed 1 s ago; at 201 s
  // it expires, unless its deadline is still ahead. A wall that is missing, negative or above
  // seven days (604800 s, so 604801 is over) is not used. Age and creator decide then: 25 h with
  // the creator gone expires, while 23 h, a live creator or no pid label keeps the entry.
  const Case cases[] = {
      {"190 s not yet passed", secs(made + 99s), "10", "1", 100s, true, false},
      {"past deadline and 190 s", secs(made + 99s), "10", "1", 201s, true, true},
      {"deadline not passed", secs(made + 300s), "10", "1", 201s, true, false},
      {"wall over seven days, 25 h, creator gone", secs(made), "604801", "77", 25h, true, true},
      {"no wall label, 23 h", secs(made), "", "77", 23h, true, false},
      {"no labels, 25 h, creator alive", "", "", "77", 25h, false, false},
      {"no labels, no pid", "", "", "", 25h, true, false},
      {"negative wall falls back", secs(made), "-1", "77", 25h, true, true},
  };
  for (const Case& c : cases) {
    SweepEntry e{"zv-exec-1", c.deadline, c.wall, c.pid, created(made)};
    // The two lambdas have different types, so each is wrapped in std::function to give the
    // conditional operator a common one.
    EXPECT_EQ(e.Expired(made + c.now_after, c.gone ? std::function<bool(int64_t)>(gone)
                                                    : std::function<bool(int64_t)>(alive)),
              c.want)
        << c.name;
  }
  // Everything else here speaks for expiry: the deadline is 48 h past and the creator is gone. A
  // creation time that cannot be read still keeps the container.
  EXPECT_FALSE((SweepEntry{"zv-exec-1", secs(made), "1", "1", "garbage"}.Expired(made + 48h, gone)));
}

TEST(ProcessGone, IdsAndLiveness) {
  // Zero and negative numbers are not ids of single processes; kill gives them group meanings.
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits. For all of these the answer must
  // be "not gone", so that a bad label does not lead to a removal.
  EXPECT_FALSE(ProcessGone(0));
  EXPECT_FALSE(ProcessGone(-5));
  EXPECT_FALSE(ProcessGone(4294967296LL));
  EXPECT_FALSE(ProcessGone(::getpid()));
  EXPECT_FALSE(ProcessGone(1));  // alive, maybe someone else's (EPERM)
}

TEST(Sweep, AtMostSixteenExpiredNeverALiveOne) {
  FakeEngine f("podman");
  const auto now = std::chrono::system_clock::now();
  std::string listing;
  // Twenty entries, each 600 s old with a deadline 600 s past and a wall of 10, so all of them are
  // expired and the limit of 16 has to stop the sweep.
  for (int i = 0; i < 20; ++i)
    listing += fmt::format("zv-exec-{:016x}|{}|10|1|{}\n", i, secs(now - 600s), created(now - 600s));
  // Three entries that must not be removed: one whose deadline is still 100 s ahead, one with
  // expired labels but a name without the zv-exec- prefix, and one with three fields instead of
  // five.
  listing += "zv-exec-live|" + secs(now + 100s) + "|10|1|" + created(now - 5s) + "\n";
  listing += "other-container|" + secs(now - 600s) + "|10|1|" + created(now - 600s) + "\n";
  listing += "zv-exec-short|" + secs(now - 600s) + "|10\n";
  f.Configure(json::Object{{"ps", listing}});
  EngineCLI cli = cliFor(f, "podman");
  EXPECT_EQ(cli.Sweep(ctx::Context::Background(), now), 16);
  int kills = 0, rms = 0;
  for (const auto& call : f.Calls()) {
    if (call[0] == "ps") {
      // The listing is narrowed by label in the engine itself, and --all brings in stopped
      // containers as well. The five columns follow the field order of SweepEntry.
      EXPECT_EQ(call, (std::vector<std::string>{
                          "ps", "--all", "--filter", "label=zolvane.skill-exec=1", "--format",
                          "{{.Names}}|{{index .Labels \"zolvane.skill-exec.deadline\"}}|{{index "
                          ".Labels \"zolvane.skill-exec.wall\"}}|{{index .Labels "
                          "\"zolvane.skill-exec.pid\"}}|{{.CreatedAt}}"}));
    }
    if (call[0] == "kill") ++kills;
    if (call[0] == "rm") {
      ++rms;
      EXPECT_NE(call.back(), "zv-exec-live");
      EXPECT_NE(call.back(), "other-container");
    }
  }
  // One kill and one rm for each removed container, matching the count that Sweep returned.
  EXPECT_EQ(kills, 16);
  EXPECT_EQ(rms, 16);
  // Docker reads a label with the .Label function, where podman indexes the .Labels map. The
  // columns and their order are the same, so one parser can serve both.
  EXPECT_EQ(SweepTemplate("docker"),
            "{{.Names}}|{{.Label \"zolvane.skill-exec.deadline\"}}|{{.Label "
            "\"zolvane.skill-exec.wall\"}}|{{.Label \"zolvane.skill-exec.pid\"}}|{{.CreatedAt}}");
}

TEST(Sweep, FailedListingRemovesNothing) {
  FakeEngine f("docker");
  json::Object answers;
  answers.Set("ps --all", json::Object{{"stderr", "Cannot connect\n"}, {"exit", 1}});
  f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
  EXPECT_EQ(cliFor(f, "docker").Sweep(ctx::Context::Background(), std::chrono::system_clock::now()), 0);
  // The listing is the only command sent. When it fails, nothing is known about any container, so
  // no kill or rm may follow.
  EXPECT_EQ(f.Calls().size(), 1u);
}

}  // namespace
}  // namespace zv::sandbox
