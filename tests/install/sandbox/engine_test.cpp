/*
 * Checks how an engine is found, judged and queried before a container is made, again with a
 * scripted fake in its place. The first tests cover the separate steps: choosing a local endpoint,
 * parsing and judging the engine's info, finding its binary, and running a command with bounded
 * output. ConnectEngine is then tested as the whole chain, including the private docker
 * configuration it creates and must remove. The last test covers the image check, which relies on
 * the same queries. Refusals are matched by text and, in several tests, by error category.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/pathx/pathx.h"
#include "install/sandbox/fixture.h"
#include "install/sandbox/internal.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "support/testenv.h"

namespace zv::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// Makes an environment lookup from a map. The map is captured by value, so the function can
// outlive its argument. A name that is not in the map gives an empty string, so unset and empty
// look the same to the code under test.
std::function<std::string(const std::string&)> vars(std::map<std::string, std::string> m) {
  return [m](const std::string& n) {
    auto it = m.find(n);
    return it == m.end() ? std::string() : it->second;
  };
}

// Sets neither global arguments nor a private configuration directory; those are what
// ConnectEngine adds. Tests that use this client call single methods directly.
EngineCLI cliFor(const FakeEngine& f, const std::string& engine) {
  EngineCLI c;
  c.engine = engine;
  c.bin = f.program();
  c.env = {"PATH=" + f.bin() + ":/usr/bin:/bin"};
  return c;
}

TEST(LocalEngineHost, Table) {
  struct Case {
    std::string engine;
    std::map<std::string, std::string> env;
    std::string host, err;
  };
  // Docker may be redirected, but only to a unix socket or a named pipe, which is then returned
  // unchanged; TCP is refused even on the loopback address. For podman a set CONTAINER_HOST or
  // CONTAINER_CONNECTION is itself the reason to refuse. An empty host with no error means that
  // nothing was configured.
  const Case cases[] = {
      {"docker", {}, "", ""},
      {"docker", {{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}},
       "unix:///run/user/1000/docker.sock", ""},
      {"docker", {{"DOCKER_HOST", "npipe:////./pipe/docker_engine"}}, "npipe:////./pipe/docker_engine", ""},
      {"docker", {{"DOCKER_HOST", "tcp://127.0.0.1:2375"}}, "",
       "sandbox: isolation is not enforceable on this host: DOCKER_HOST \"tcp://127.0.0.1:2375\" "
       "is not a local socket or named pipe; not dialed"},
      {"podman", {}, "", ""},
      {"podman", {{"CONTAINER_HOST", "ssh://me@box/run/podman.sock"}}, "",
       "sandbox: isolation is not enforceable on this host: CONTAINER_HOST "
       "\"ssh://me@box/run/podman.sock\" redirects podman; not dialed"},
      {"podman", {{"CONTAINER_CONNECTION", "box"}}, "", "CONTAINER_CONNECTION \"box\" redirects"},
      {"lxc", {}, "", "\"lxc\" is not a container engine"},
  };
  for (const Case& c : cases) {
    auto r = LocalEngineHost(c.engine, vars(c.env));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.host);
    } else {
      ASSERT_FALSE(r.ok());
      // A substring match, because some cases give only the telling part of the message.
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
      EXPECT_TRUE(errors::Is(r.error(), ErrNotEnforceable()));
    }
  }
}

TEST(ParseEngineInfo, DockerAndPodman) {
  // The fields are version, system, architecture and a JSON list of security options. The machine
  // name x86_64 becomes amd64, and rootless is read from the list's "name=rootless" entry. Only
  // the first line counts; the second must not spoil the JSON.
  auto d = ParseEngineInfo("docker",
                           "24.0.7|linux|x86_64|[\"name=apparmor\",\"name=seccomp,profile=builtin\","
                           "\"name=rootless\"]\nsecond line");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Version, "24.0.7");
  EXPECT_EQ(d->OS, "linux");
  EXPECT_EQ(d->Arch, "amd64");
  EXPECT_TRUE(d->Rootless);
  EXPECT_FALSE(d->Remote);
  EXPECT_FALSE(ParseEngineInfo("docker", "24.0.7|linux|x86_64|[\"name=seccomp\"]")->Rootless);
  // A field holding "|" stays whole in the last field.
  EXPECT_EQ(ParseEngineInfo("docker", "24.0.7|linux|aarch64|[\"a|b\"]")->Arch, "arm64");

  // Podman's line needs five fields, the last two being rootless and remote. With four it cannot
  // be known whether the service is remote, so the line is refused instead of assuming a local
  // one.
  auto p4 = ParseEngineInfo("podman", "4.3.1|linux|amd64|true");
  ASSERT_FALSE(p4.ok());
  EXPECT_EQ(p4.error().Message(),
            "sandbox: isolation is not enforceable on this host: unrecognized podman info "
            "\"4.3.1|linux|amd64|true\"");
  auto p5 = ParseEngineInfo("podman", "4.3.1|linux|amd64|true|true");
  ASSERT_TRUE(p5.ok());
  EXPECT_TRUE(p5->Rootless);
  EXPECT_TRUE(p5->Remote);
}

TEST(CheckEngineInfo, Table) {
  struct Case {
    std::string engine, version, os, arch, err;
  };
  // Versions are compared as numbers: "v20.10" passes without a patch part and with its prefix,
  // and 19.03.12 is printed back as 19.3.12. A version that is no number is an error. The
  // windows/s390x case is wrong in two ways and fixes the order, system before architecture.
  const Case cases[] = {
      {"docker", "v20.10", "linux", "amd64", ""},
      {"docker", "24.0.7", "linux", "arm64", ""},
      {"docker", "19.03.12", "linux", "amd64",
       "docker server 19.3.12 is older than the minimum 20.10.0"},
      {"podman", "3.4.4", "linux", "amd64", "podman server 3.4.4 is older than the minimum 4.0.0"},
      {"podman", "4.3.1", "linux", "amd64", ""},
      {"docker", "latest", "linux", "amd64", "unrecognized docker server version \"latest\""},
      {"docker", "24.0.7", "windows", "s390x",
       "the docker server runs \"windows\" containers, not linux"},
      {"docker", "24.0.7", "linux", "s390x",
       "no seccomp profile for the docker server architecture \"s390x\""},
  };
  for (const Case& c : cases) {
    // Only the first three fields are given. The rootless and remote flags keep their defaults, as
    // this check is not about them.
    Status st = CheckEngineInfo(c.engine, EngineInfo{c.version, c.os, c.arch});
    if (c.err.empty()) {
      EXPECT_FALSE(st) << c.version << ": " << st.Message();
    } else {
      EXPECT_EQ(st.Message(), "sandbox: isolation is not enforceable on this host: " + c.err);
    }
  }
}

TEST(ImageEnvRefused, Table) {
  // Proxy names are refused in lower case as well as upper. "BASH_FUNC_x%%" is the form in which
  // Bash exports a function, so a name with unusual characters must be matched too.
  for (const char* refused : {"PYTHONPATH", "RUBYLIB", "LD_PRELOAD", "all_proxy", "HTTPS_PROXY",
                              "NO_PROXY", "JEMALLOC_PRELOAD", "BASH_FUNC_x%%", "GEM_HOME",
                              "RUBYOPT", "CLASSPATH", "PROMPT_COMMAND", "NVIDIA_VISIBLE_DEVICES"})
    EXPECT_TRUE(ImageEnvRefused(refused)) << refused;
  // These mark the limits of the rule. PYTHON and PYTHON_VERSION pass although PYTHONPATH does
  // not, so the prefix alone is not the test, and lower-case ld_library_path passes because the
  // loader's names are case-sensitive.
  for (const char* allowed : {"PYTHON_VERSION", "RUBY_VERSION", "LANG", "PATH", "ld_library_path",
                              "PYTHON", "HOME"})
    EXPECT_FALSE(ImageEnvRefused(allowed)) << allowed;
}

TEST(ValidImageInterpreterPath, Table) {
  // The path must be absolute, name something below the root and already be in normal form, so
  // "//" and ".." are refused and not cleaned up. A comma, a quote, a control character or a byte
  // that is not valid UTF-8 also rules it out.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin/python3", true}, {"/", false},          {"usr/bin/python3", false},
      {"/usr//bin/python3", false}, {"/usr/../bin/sh", false}, {"/usr/bin/a,b", false},
      {"/usr/bin/a\"b", false},   {"/usr/bin/a\rb", false}, {"/usr/bin/\xff", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ValidImageInterpreterPath(p), want) << p;
}

TEST(ResolveEngineBinary, RegularFilesOnly) {
  FakeEngine f("docker");
  // With an empty second argument the binary is searched for by name, and the search must find the
  // fake. With a path given, that path is used, and a directory is refused.
  auto ok = ResolveEngineBinary("docker", "");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, f.program());
  auto dir = ResolveEngineBinary("docker", f.bin());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Message(), "sandbox: isolation is not enforceable on this host: " +
                                       f.bin() + " is not a regular file");
  env::ScopedOverride only_fake;
  only_fake.Set("PATH", f.bin());  // a podman of this machine stays out of sight
  auto missing = ResolveEngineBinary("podman", "");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, since the text after the colon comes from the search itself.
  EXPECT_TRUE(missing.error().Message().starts_with(
      "sandbox: isolation is not enforceable on this host: podman not found: "));
}

TEST(Query, OneBudgetAndCommandErrors) {
  FakeEngine f("docker");
  json::Object answers;
  // 70000 bytes is more than the 65536 a query may collect. The two floods differ only in exit
  // status: with 0 the size is the error, with 1 the failed exit is reported instead.
  answers.Set("flood out", json::Object{{"repeat", "x"}, {"times", 70000}, {"exit", 0}});
  answers.Set("flood fail", json::Object{{"repeat", "x"}, {"times", 70000}, {"exit", 1}});
  // Two lines of error text, of which only the first may appear in the message.
  answers.Set("container inspect",
              json::Object{{"stderr", "Error response from daemon: boom\nsecond line\n"},
                           {"exit", 1}});
  // Prints nothing, so the message has to fall back on the exit status.
  answers.Set("quiet fail", json::Object{{"exit", 3}});
  f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
  EngineCLI cli = cliFor(f, "docker");
  auto bg = ctx::Context::Background();

  auto big = cli.Query(bg, 15s, {"flood", "out"});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "sandbox: docker flood printed more than 65536 bytes");
  auto failed = cli.Query(bg, 15s, {"flood", "fail"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "docker flood fail: exit status 1");

  auto insp = cli.Query(bg, 15s, {"container", "inspect", "--format", "{{.Id}}", "zv-exec-1"});
  ASSERT_FALSE(insp.ok());
  // The command is named by its subcommand words. The options and the container name from the call
  // are left out.
  EXPECT_EQ(insp.error().Message(), "docker container inspect: Error response from daemon: boom");
  auto quiet = cli.Query(bg, 15s, {"quiet", "fail"});
  EXPECT_EQ(quiet.error().Message(), "docker quiet fail: exit status 3");

  auto done = ctx::WithCancel(bg);
  // Cancelled before the query starts. The failure that results says nothing about the container,
  // so it must not count as proof that the container is gone.
  done.cancel();
  auto cancelled = cli.Query(done.ctx, 15s, {"container", "inspect", "--format", "x", "zv-exec-1"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_FALSE(IsNotFound("docker", "zv-exec-1", cancelled.error()));

  auto info = cli.Query(bg, 15s, {"info", "--format", "x"});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, "24.0.7|linux|x86_64|[\"name=seccomp,profile=builtin\"]");  // trimmed
}

TEST(IsNotFound, OnlyTheEnginesExactReply) {
  struct Case {
    std::string engine, stderr_text;
    int exit;
    bool want;
  };
  // A match needs the engine's own wording, the exact container name, nothing after it and a
  // failing exit. Docker's reply about zv-exec-2, the reply with " (gone)" added and podman's
  // wording under docker all fail. Podman has several phrasings, and the one that quotes the name
  // must still quote the right one.
  const Case cases[] = {
      {"docker", "Error response from daemon: No such container: zv-exec-1", 1, true},
      {"docker", "Error: No such object: zv-exec-1", 1, true},
      {"docker", "Error response from daemon: No such container: zv-exec-1", 0, false},
      {"docker", "Error response from daemon: No such container: zv-exec-2", 1, false},
      {"docker", "Error response from daemon: No such container: zv-exec-1 (gone)", 1, false},
      {"docker", "Error: no such container zv-exec-1", 1, false},
      {"podman", "Error: no such container zv-exec-1", 125, true},
      {"podman", "Error: inspecting object: no such container zv-exec-1", 125, true},
      {"podman", "Error: no container with name or ID \"zv-exec-1\" found: no such container", 125,
       true},
      {"podman", "Error: no container with name or ID \"zv-exec-2\" found: no such container", 125,
       false},
  };
  for (const Case& c : cases) {
    FakeEngine f(c.engine);
    json::Object answers;
    answers.Set("container inspect",
                json::Object{{"stderr", c.stderr_text + "\n"}, {"exit", c.exit}});
    f.Configure(json::Object{{"answers", json::Value(std::move(answers))}});
    EngineCLI cli = cliFor(f, c.engine);
    auto r = cli.Query(ctx::Context::Background(), 15s,
                       {"container", "inspect", "--format", "x", "zv-exec-1"});
    // A query that exits 0 gives no error to examine, so an empty one is used until the block
    // below builds one with that exit code.
    Error err = r.ok() ? Error() : r.error();
    if (c.exit == 0) {
      // A reply that exits 0 is no failure at all; build the error it would be.
      err = MakeEngineCmdError({"docker container inspect", c.stderr_text, true, 0, "exit status 0"});
    }
    EXPECT_EQ(IsNotFound(c.engine, "zv-exec-1", err), c.want) << c.engine << ": " << c.stderr_text;
  }
  // A command killed by its time limit is never a not-found reply.
  EXPECT_FALSE(IsNotFound(
      "docker", "zv-exec-1",
      MakeEngineCmdError({"docker container inspect",
                          "Error response from daemon: No such container: zv-exec-1", false, -1,
                          "timed out after 30s"})));
  // The text is exactly right, but the error did not come from an engine command. Wording alone is
  // not enough.
  EXPECT_FALSE(IsNotFound("docker", "zv-exec-1", Error::New("Error: No such object: zv-exec-1")));
}

TEST(ConnectEngine, DockerContextAndPrivateConfig) {
  FakeEngine f("docker");
  f.Configure(json::Object{{"context", "unix:///var/run/docker.sock"}});
  Container c = f.Backend();
  // The lookup passed to ConnectEngine. DOCKER_CONTEXT and HTTP_PROXY are in it so that the check
  // on variable names below would notice if they were passed on.
  auto getenv = vars({{"PATH", f.bin() + ":/usr/bin:/bin"},
                      {"HOME", f.dir()},
                      {"DOCKER_CONFIG", f.dir() + "/user-docker"},
                      {"DOCKER_CONTEXT", "mine"},
                      {"HTTP_PROXY", "http://proxy:3128"}});
  auto conn = ConnectEngine(ctx::Context::Background(), getenv, c);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn->info.Endpoint, "unix:///var/run/docker.sock");
  // The endpoint read from the context is pinned: later commands name it with --host and do not
  // resolve the context again.
  EXPECT_EQ(conn->cli.global, (std::vector<std::string>{"--host", "unix:///var/run/docker.sock"}));
  // Copied now because it is needed after Close, to see that the directory is gone.
  const std::string cfg = conn->cli.cfgDir;
  ASSERT_FALSE(cfg.empty());
  EXPECT_TRUE(pathx::Base(cfg).starts_with("zv-engine-config-"));
  EXPECT_TRUE(fsutil::Stat(cfg).ok());

  // The context is read with the user's configuration; later commands with
  // the private one, and nothing else of the environment.
  std::ifstream in(f.bin() + "/calls.jsonl");
  // The log has one JSON object per line. The first call reads the context and the second asks for
  // the engine's info.
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  auto a = json::Decode(first);
  auto b = json::Decode(second);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->GetString("docker_config"), f.dir() + "/user-docker");
  EXPECT_EQ(b->GetString("docker_config"), cfg);
  std::vector<std::string> env_names;
  for (const json::Value& v : b->Get("env")->as_array()) env_names.push_back(v.as_string());
  // PATH, HOME and DOCKER_CONFIG are the names that may be passed on. The others are tolerated
  // because they can appear without being passed: a shell, for example, sets PWD, SHLVL and _
  // itself.
  for (const std::string& n : env_names) {
    EXPECT_TRUE(n == "PATH" || n == "HOME" || n == "DOCKER_CONFIG" || n == "PWD" || n == "SHLVL" ||
                n == "_" || n == "LC_CTYPE")
        << n;
  }
  EXPECT_EQ(f.Calls()[1], (std::vector<std::string>{
                              "--host", "unix:///var/run/docker.sock", "info", "--format",
                              "{{.ServerVersion}}|{{.OSType}}|{{.Architecture}}|{{json "
                              ".SecurityOptions}}"}));
  // Close owns the removal of the private configuration; until then the directory must exist, as
  // checked above.
  conn->cli.Close();
  EXPECT_FALSE(fsutil::Stat(cfg).ok());
}

TEST(ConnectEngine, Refusals) {
  struct Case {
    std::string engine, goos;
    std::map<std::string, std::string> env;
    json::Object cfg;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"docker", "", {}, json::Object{{"context", "ssh://me@box"}},
                   "the docker context endpoint \"ssh://me@box\" is not a local socket or named pipe"});
  cases.push_back({"docker", "", {{"DOCKER_HOST", "tcp://127.0.0.1:2375"}}, json::Object{},
                   "DOCKER_HOST \"tcp://127.0.0.1:2375\" is not a local socket or named pipe; not dialed"});
  // CONTAINER_HOST is set here too, yet the platform is the reason given, so that test comes
  // first. The next case has the same variable without the foreign platform and gets the redirect
  // message.
  cases.push_back({"podman", "darwin", {{"CONTAINER_HOST", "x"}}, json::Object{},
                   "podman is supported on Linux only; a podman machine on darwin is not proved"});
  cases.push_back({"podman", "", {{"CONTAINER_HOST", "x"}}, json::Object{},
                   "CONTAINER_HOST \"x\" redirects podman; not dialed"});
  // The fifth field reports a remote service. Version 4.3.1 is accepted, so only that flag can
  // cause the refusal.
  cases.push_back({"podman", "", {}, json::Object{{"info", "4.3.1|linux|amd64|false|true"}},
                   "podman reports a remote service; only a local one is used"});
  cases.push_back({"podman", "", {}, json::Object{{"info", "3.4.4|linux|amd64|false|false"}},
                   "podman server 3.4.4 is older than the minimum 4.0.0"});
  // A valid local DOCKER_HOST takes this case past the endpoint step and on to the info reply, so
  // it fails later than the other docker cases.
  cases.push_back({"docker", "", {{"DOCKER_HOST", "unix:///x.sock"}},
                   json::Object{{"info", "24.0.7|linux|s390x|[]"}},
                   "no seccomp profile for the docker server architecture \"s390x\""});
  for (Case& c : cases) {
    FakeEngine f(c.engine);
    f.Configure(c.cfg);
    env::ScopedOverride tmp;  // docker's private configuration would go here
    // Set for the process as well as in the lookup passed in below. Whichever of the two is used
    // for the private directory, it lands in the fake's directory, where the listing at the end
    // can find it.
    tmp.Set("TMPDIR", f.dir());
    Container backend = f.Backend();
    backend.goos = c.goos;
    c.env["PATH"] = f.bin() + ":/usr/bin:/bin";
    c.env["TMPDIR"] = f.dir();
    auto conn = ConnectEngine(ctx::Context::Background(), vars(c.env), backend);
    ASSERT_FALSE(conn.ok()) << c.err;
    EXPECT_EQ(conn.error().Message(), "sandbox: isolation is not enforceable on this host: " + c.err);
    EXPECT_TRUE(errors::Is(conn.error(), ErrNotEnforceable()));
    // Nothing is left behind: no private docker configuration.
    auto names = fsutil::ListDirNames(f.dir());
    ASSERT_TRUE(names.ok());
    for (const std::string& n : *names) EXPECT_FALSE(n.starts_with("zv-engine-config-")) << n;
  }
}

TEST(CheckImage, Table) {
  struct Case {
    std::string line;  // "" : the image is missing
    std::string err;   // "" passes
  };
  // A name pinned by digest: a SHA-256 digest is 64 hexadecimal digits.
  const std::string img = "img@sha256:" + std::string(64, 'a');
  // A line is system, architecture, number of volumes and the environment as JSON. A null
  // environment counts as empty, and x86_64 is taken as amd64, while a wrong architecture is
  // quoted as the engine wrote it. With two refused variables the first in the list is named. An
  // object in place of the list, a list entry that is not a string or a missing field makes the
  // description unrecognized.
  const Case cases[] = {
      {"linux|amd64|0|[\"PATH=/usr/bin\",\"PYTHON_VERSION=3.11\"]", ""},
      {"linux|x86_64|0|null", ""},
      {"", img + " is not present locally and is never pulled: docker image inspect: Error: No such image: " + img},
      {"linux|amd64|1|[]", img + " declares volumes, which the engine would mount writable"},
      {"linux|aarch64|0|[]", img + " is built for linux/aarch64, not linux/amd64"},
      {"windows|amd64|0|[]", img + " is built for windows/amd64, not linux/amd64"},
      {"linux|amd64|0|[\"LANG=C\",\"LD_PRELOAD=/x.so\",\"PYTHONPATH=/y\"]",
       img + " sets LD_PRELOAD, a loader, interpreter or proxy control, in its environment"},
      {"linux|amd64|0|{}", "unrecognized image description \"linux|amd64|0|{}\""},
      {"linux|amd64|0", "unrecognized image description \"linux|amd64|0\""},
      {"linux|amd64|0|[1]", "unrecognized image description"},
  };
  for (const Case& c : cases) {
    FakeEngine f("docker");
    json::Object images;
    // An empty line leaves the image out of the fake's table, so the inspect command fails as it
    // does for an image that is not present.
    if (!c.line.empty()) images.Set(img, c.line);
    f.Configure(json::Object{{"images", json::Value(std::move(images))}});
    auto r = cliFor(f, "docker").CheckImage(ctx::Context::Background(), img, "amd64");
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.line << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
      EXPECT_TRUE(r.error().Message().starts_with(
          "sandbox: the bound container image is not usable on this engine: "));
      // Image problems have their own category, apart from the one used when the engine itself
      // cannot enforce isolation.
      EXPECT_TRUE(errors::Is(r.error(), ErrImageUnusable()));
    }
  }
  FakeEngine f("docker");
  // "B" has no equals sign. The accepted environment is returned entry by entry as the image
  // declares it, without adding or dropping anything.
  f.Configure(json::Object{{"images", json::Value(json::Object{{img, "linux|amd64|0|[\"A=1\",\"B\"]"}})}});
  auto env = cliFor(f, "docker").CheckImage(ctx::Context::Background(), img, "amd64");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, (std::vector<std::string>{"A=1", "B"}));
  // The last command is a local inspect of the pinned name, and its format gives the four fields
  // in the order used by the table above.
  EXPECT_EQ(f.Calls().back(),
            (std::vector<std::string>{
                "image", "inspect", "--format",
                "{{.Os}}|{{.Architecture}}|{{len .Config.Volumes}}|{{json .Config.Env}}", img}));
}

}  // namespace
}  // namespace zv::sandbox
