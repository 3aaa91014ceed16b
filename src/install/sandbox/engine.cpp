// The container engine's command line: which engine may be used at all (a
// local one, reached over a local socket), how its program is started (a
// fixed pass-through environment, a private docker configuration), how one
// command runs (a time limit, one output budget), and what the engine and
// the bound image must report before anything is created.
#include <unistd.h>

#include <re2/re2.h>

#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/tempdir.h"
#include "platform/procx/procx.h"

namespace zv::sandbox {

namespace {

// The cap is shared by both output streams of a command; RunQuery reports an error when it is
// exceeded.
constexpr size_t kQueryBudget = 65536;

bool LocalScheme(std::string_view v) {
  return v.starts_with("unix://") || v.starts_with("npipe://");
}

// What EngineCmdError carries for errors::As.
struct CmdFailure {
  EngineCmdError e;  // NOLINT(readability-identifier-naming)
};

// Names at most the first two arguments, as in "docker container inspect", which keeps long
// templates and paths out of error messages.
std::string CommandName(const std::string& engine, const std::vector<std::string>& args) {
  std::string c = engine;
  for (size_t i = 0; i < args.size() && i < 2; ++i) c += " " + args[i];
  return c;
}

// Engines and images may use either the kernel's name or Go's name for the same processor. Unknown
// names pass through unchanged, and the later architecture checks then refuse or compare them as
// they are.
std::string NormaliseArch(const std::string& a) {
  if (a == "x86_64") return "amd64";
  if (a == "aarch64") return "arm64";
  return a;
}

// Splits at "|" into at most n fields, the last keeping any further "|".
std::vector<std::string> SplitN(const std::string& s, size_t n) {
  // With n as 3, "a|b|c|d" gives "a", "b" and "c|d". The callers put JSON in the last field, where
  // a bar may be part of the data. Too few bars give fewer fields, which callers must check.
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    const size_t bar = s.find('|', start);
    if (bar == std::string::npos) break;
    out.push_back(s.substr(start, bar - start));
    start = bar + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// The generated comparison goes through the members in order, so they must stay major, minor,
// patch. Being numbers, 20.9.5 sorts below 20.10.0, which a comparison of text would get wrong.
struct Version3 {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version3&) const = default;
  std::string Text() const { return fmt::format("{}.{}.{}", major, minor, patch); }
};

}  // namespace

// The message prefers the engine's own error line and falls back to the cause when there is none.
// It is built before e is moved into the payload, from which IsNotFound later reads the exit code
// and that line.
Error MakeEngineCmdError(EngineCmdError e, Error cause) {
  std::string msg = e.stderr_line.empty() ? fmt::format("{}: {}", e.command, e.cause)
                                          : fmt::format("{}: {}", e.command, e.stderr_line);
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Typed(std::move(msg), CmdFailure{std::move(e)}, std::move(causes));
}

// Decides from the environment alone, before any program is started. For docker an empty result
// means that no host is set, and ConnectEngine then asks the docker context. For podman any value
// in either variable is refused, even one that names a local socket.
zv::Result<std::string> LocalEngineHost(
    const std::string& engine, const std::function<std::string(const std::string&)>& var_of) {
  if (engine == "docker") {
    std::string host = var_of("DOCKER_HOST");
    if (!host.empty() && !LocalScheme(host))
      return Errorf("{}: DOCKER_HOST {} is not a local socket or named pipe; not dialed",
                    ErrNotEnforceable(), strutil::Quote(host));
    return host;
  }
  if (engine == "podman") {
    for (const char* var : {"CONTAINER_HOST", "CONTAINER_CONNECTION"}) {
      std::string v = var_of(var);
      if (!v.empty())
        return Errorf("{}: {} {} redirects podman; not dialed", ErrNotEnforceable(), var,
                      strutil::Quote(v));
    }
    return std::string();
  }
  return Errorf("{}: {} is not a container engine", ErrNotEnforceable(), strutil::Quote(engine));
}

// An empty path means a search by engine name. The result is made absolute, so that it does not
// change meaning with the working directory, and it must be a regular file.
zv::Result<std::string> ResolveEngineBinary(const std::string& engine, const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    auto found = procx::LookPath(engine);
    if (!found.ok())
      return Errorf("{}: {} not found: {}", ErrNotEnforceable(), engine, found.error());
    p = *found;
  }
  if (!pathx::IsAbs(p)) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) return Errorf("{}: {}", ErrNotEnforceable(), ec.message());
    p = pathx::Clean(abs.string());
  }
  auto st = fsutil::Stat(p);
  if (!st.ok() || !st->IsRegular())
    return Errorf("{}: {} is not a regular file", ErrNotEnforceable(), p);
  return p;
}

// Global options such as --host have to stand before the subcommand, and the prefix before both:
// with no prefix, "info" becomes "--host", the endpoint, "info".
std::vector<std::string> EngineCLI::Argv(const std::vector<std::string>& args) const {
  std::vector<std::string> out = prefix;
  out.insert(out.end(), global.begin(), global.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

namespace {

// Takes program, arguments and environment separately, since ConnectEngine needs one query before
// its EngineCLI is complete. A command that could not be run and one that ended badly both give a
// typed error; success gives standard output with the surrounding space trimmed.
zv::Result<std::string> RunQuery(const ctx::Context& ctx, const std::string& engine,
                                 const std::string& bin, std::vector<std::string> argv,
                                 const std::vector<std::string>& cmd_args,
                                 std::vector<std::string> env, std::chrono::milliseconds limit) {
  procx::RunSpec rs;
  rs.program = bin;
  rs.args = std::move(argv);
  rs.env = std::move(env);
  rs.timeout = limit;
  rs.shared_output_cap = kQueryBudget;
  rs.wait_grace = std::chrono::seconds(1);
  rs.end_group = true;
  auto out = procx::Run(ctx, rs);
  if (!out.ok())
    return MakeEngineCmdError({CommandName(engine, cmd_args), "", false, -1, out.error().Message()},
                              out.error());
  if (!out->ok()) {
    EngineCmdError e{CommandName(engine, cmd_args), FirstLine(out->err), false, out->exit_code,
                     procx::DescribeExit(*out, limit)};
    // True only when the command ended by itself. IsNotFound insists on this, because whatever a
    // killed or timed-out command managed to print proves nothing about the container.
    e.exited = !out->timed_out && out->signal == 0;
    // The caller's end (cancelled, or its deadline) stays recognisable.
    Error cause = out->timed_out && ctx.Err() ? ctx.Err() : Error::New(e.cause);
    // Overwritten so that the message and the wrapped cause tell the same story when the caller's
    // own context ended the command.
    e.cause = cause.Message();
    return MakeEngineCmdError(std::move(e), cause);
  }
  // Cut output is an error even after exit code 0, because the callers would otherwise read half a
  // listing or half a JSON text as the whole.
  if (out->truncated())
    return Error::New(fmt::format("sandbox: {} {} printed more than {} bytes", engine,
                                  cmd_args.empty() ? "" : cmd_args[0], kQueryBudget));
  return std::string(strutil::TrimSpace(out->out));
}

}  // namespace

zv::Result<std::string> EngineCLI::Query(const ctx::Context& ctx, std::chrono::milliseconds limit,
                                         const std::vector<std::string>& args) const {
  return RunQuery(ctx, engine, bin, Argv(args), args, env, limit);
}

// Copies of an EngineCLI share the one folder, so closing any of them ends the use of docker's
// private configuration for all. Podman has no such folder and returns at once.
void EngineCLI::Close() const {
  if (cfgDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(cfgDir, ec);  // best effort: a private scratch folder
}

// Expects the fields in the order that Info puts them in its template, four for docker and five
// for podman. Docker's last field is a JSON list and podman's last is the remote flag, which for
// docker keeps its default.
zv::Result<EngineInfo> ParseEngineInfo(const std::string& engine, const std::string& output) {
  const std::string line = FirstLine(output);
  const size_t n = engine == "docker" ? 4 : 5;
  std::vector<std::string> f = SplitN(line, n);
  if (f.size() < n)
    return Errorf("{}: unrecognized {} info {}", ErrNotEnforceable(), engine, strutil::Quote(line));
  EngineInfo info;
  info.Version = f[0];
  info.OS = f[1];
  info.Arch = NormaliseArch(f[2]);
  if (engine == "docker") {
    // The quotes are part of the search, so a whole entry of the JSON list has to match and not
    // just the beginning of a longer one.
    info.Rootless = f[3].find("\"name=rootless\"") != std::string::npos;
  } else {
    info.Rootless = f[3] == "true";
    info.Remote = f[4] == "true";
  }
  return info;
}

zv::Result<EngineInfo> EngineCLI::Info(const ctx::Context& ctx) const {
  const std::string tmpl =
      engine == "docker"
          ? "{{.ServerVersion}}|{{.OSType}}|{{.Architecture}}|{{json .SecurityOptions}}"
          : "{{.Version.Version}}|{{.Host.OS}}|{{.Host.Arch}}|{{.Host.Security.Rootless}}|"
            "{{.Host.ServiceIsRemote}}";
  auto out = Query(ctx, std::chrono::seconds(15), {"info", "--format", tmpl});
  if (!out.ok()) return Errorf("{}: {}", ErrNotEnforceable(), out.error());
  return ParseEngineInfo(engine, *out);
}

// Judges the server and not the command-line client. A seccomp profile must exist for its
// architecture, since the container could not be given one otherwise.
Status CheckEngineInfo(const std::string& engine, const EngineInfo& info) {
  // The patch number is optional and stays 0 when absent, so "4.0" reads as 4.0.0 and just meets
  // podman's minimum. The pattern is not tied to the end of the text, so a suffix after the
  // numbers is ignored.
  static const RE2 kVersion(R"(^v?(\d+)\.(\d+)(?:\.(\d+))?)");
  std::string a, b, c;
  Version3 v;
  if (!RE2::PartialMatch(info.Version, kVersion, &a, &b, &c) ||
      !ParseDec(a, v.major) || !ParseDec(b, v.minor) || (!c.empty() && !ParseDec(c, v.patch)))
    return Errorf("{}: unrecognized {} server version {}", ErrNotEnforceable(), engine,
                  strutil::Quote(info.Version));
  const Version3 min = engine == "docker" ? Version3{20, 10, 0} : Version3{4, 0, 0};
  if (v < min)
    return Errorf("{}: {} server {} is older than the minimum {}", ErrNotEnforceable(), engine,
                  v.Text(), min.Text());
  if (info.OS != "linux")
    return Errorf("{}: the {} server runs {} containers, not linux", ErrNotEnforceable(), engine,
                  strutil::Quote(info.OS));
  if (SeccompArch(info.Arch).empty())
    return Errorf("{}: no seccomp profile for the {} server architecture {}", ErrNotEnforceable(),
                  engine, strutil::Quote(info.Arch));
  return {};
}

// Settles the endpoint first, fixes it for all later commands, and only then asks the engine about
// itself. On success the caller owns the docker configuration folder through the returned cli and
// has to call Close.
zv::Result<Connected> ConnectEngine(const ctx::Context& ctx,
                                    const std::function<std::string(const std::string&)>& var_of,
                                    const Container& c) {
  const std::string goos = c.goos.empty() ? "linux" : c.goos;
  if (c.Engine == "podman" && goos != "linux")
    return Errorf("{}: podman is supported on Linux only; a podman machine on {} is not proved",
                  ErrNotEnforceable(), goos);
  auto host = LocalEngineHost(c.Engine, var_of);
  if (!host.ok()) return host.error();
  EngineCLI cli;
  cli.engine = c.Engine;
  cli.prefix = c.prefix;
  // With a prefix, Path is used exactly as given, without a search or a file check, and the prefix
  // goes in front of each command's arguments.
  if (!c.prefix.empty()) {
    cli.bin = c.Path;
  } else {
    auto bin = ResolveEngineBinary(c.Engine, c.Path);
    if (!bin.ok()) return bin.error();
    cli.bin = *bin;
  }
  static constexpr const char* kPass[] = {
      "PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "TEMP", "TMP", "XDG_RUNTIME_DIR",
      "XDG_CONFIG_HOME", "XDG_DATA_HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "ProgramData",
      "SystemRoot", "SystemDrive", "windir"};
  // Nothing else from the caller's environment reaches the engine's program, apart from
  // DOCKER_CONFIG, which is set below. Variables that are empty are left out instead of being
  // passed on as empty.
  for (const char* name : kPass) {
    std::string v = var_of(name);
    if (!v.empty()) cli.env.push_back(std::string(name) + "=" + v);
  }
  std::string endpoint;
  if (c.Engine == "docker") {
    std::string h = *host;
    if (h.empty()) {
      // A copy, so that the user's own docker configuration and context are seen by this one query
      // only. Later commands use cli.env, which points to the private folder.
      std::vector<std::string> env = cli.env;
      for (const char* name : {"DOCKER_CONFIG", "DOCKER_CONTEXT"}) {
        std::string v = var_of(name);
        if (!v.empty()) env.push_back(std::string(name) + "=" + v);
      }
      const std::vector<std::string> args = {"context", "inspect", "--format",
                                             "{{.Endpoints.docker.Host}}"};
      std::vector<std::string> argv = cli.prefix;
      argv.insert(argv.end(), args.begin(), args.end());
      auto out = RunQuery(ctx, cli.engine, cli.bin, argv, args, env, std::chrono::seconds(15));
      if (!out.ok()) return Errorf("{}: {}", ErrNotEnforceable(), out.error());
      // A context can name a remote machine just as DOCKER_HOST can, so its endpoint has to pass
      // the same test.
      if (!LocalScheme(*out))
        return Errorf("{}: the docker context endpoint {} is not a local socket or named pipe",
                      ErrNotEnforceable(), strutil::Quote(*out));
      h = *out;
    }
    // Naming the endpoint on every command keeps later ones on the address that was just checked,
    // even if the user switches context in the meantime.
    cli.global = {"--host", h};
    auto dir = fsutil::MakeTempDir("zv-engine-config-");
    if (!dir.ok()) return dir.error();
    cli.cfgDir = *dir;
    cli.env.push_back("DOCKER_CONFIG=" + cli.cfgDir);
    endpoint = h;
  } else {
    cli.global = {"--remote=false"};
    endpoint = "local";
  }
  // From here on a private folder may exist, so each refusal has to go through this helper, or the
  // folder would be left behind.
  auto refuse = [&](Error e) -> zv::Result<Connected> {
    cli.Close();
    return e;
  };
  auto info = cli.Info(ctx);
  if (!info.ok()) return refuse(info.error());
  if (Status st = CheckEngineInfo(c.Engine, *info)) return refuse(st);
  if (info->Remote)
    return refuse(Errorf("{}: podman reports a remote service; only a local one is used",
                         ErrNotEnforceable()));
  info->Endpoint = endpoint;
  return Connected{cli, *info};
}

// Refuses names by which an image could steer the loader, shell or interpreter, or redirect
// traffic. Prefixes and exact names are compared as written; the _proxy and _preload endings in
// either letter case, so http_proxy and HTTP_PROXY are both caught.
bool ImageEnvRefused(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"LD_",      "DYLD_",    "PERL5",
                                                   "BASH_FUNC_", "NVIDIA_", "LUA_INIT",
                                                   "LUA_PATH", "LUA_CPATH", "GEM_"};
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  const std::string lower = strutil::ToLower(name);
  if (strutil::HasSuffix(lower, "_proxy") || strutil::HasSuffix(lower, "_preload")) return true;
  static constexpr std::string_view kExact[] = {
      "BASH_ENV", "ENV", "IFS", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "GCONV_PATH",
      "LOCPATH", "GLIBC_TUNABLES", "NODE_OPTIONS", "NODE_PATH", "NODE_REPL_EXTERNAL_MODULE",
      "PERLLIB", "PERLIO", "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS", "CLASSPATH",
      "PHPRC", "PHP_INI_SCAN_DIR"};
  for (std::string_view e : kExact) {
    if (name == e) return true;
  }
  // The interpreters' own controls follow the word directly, as in PYTHONPATH or RUBYOPT, and are
  // refused. PYTHON_VERSION, RUBY_VERSION and the bare word pass, as images commonly carry such
  // names for information.
  for (std::string_view lang : {std::string_view("PYTHON"), std::string_view("RUBY")}) {
    if (name.starts_with(lang)) {
      std::string_view rest = name.substr(lang.size());
      if (!rest.empty() && rest[0] != '_') return true;
    }
  }
  return false;
}

// Returns the image's environment entries, so the caller knows what the image itself contributes.
// arch must already be in the form NormaliseArch gives, since only the image's side is converted
// here.
zv::Result<std::vector<std::string>> EngineCLI::CheckImage(const ctx::Context& ctx,
                                                           const std::string& image,
                                                           const std::string& arch) const {
  auto out = Query(ctx, std::chrono::seconds(15),
                   {"image", "inspect", "--format",
                    "{{.Os}}|{{.Architecture}}|{{len .Config.Volumes}}|{{json .Config.Env}}", image});
  if (!out.ok()) {
    // A cancelled caller gets its own error back; otherwise the cancellation would be reported as
    // an image that is not present.
    if (Error e = ctx.Err()) return e;
    return Errorf("{}: {} is not present locally and is never pulled: {}", ErrImageUnusable(),
                  image, out.error());
  }
  const std::string line = FirstLine(*out);
  std::vector<std::string> f = SplitN(line, 4);
  std::vector<std::string> envs;
  bool ok = f.size() == 4;
  if (ok) {
    auto v = json::Decode(f[3]);
    // An image without variables may report null, which is accepted as an empty list. Any other
    // shape, or an element that is not text, makes the description unrecognized.
    ok = v.ok() && (v->is_null() || v->is_array());
    if (ok && v->is_array()) {
      for (const json::Value& e : v->as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        envs.push_back(e.as_string());
      }
    }
  }
  if (!ok)
    return Errorf("{}: unrecognized image description {}", ErrImageUnusable(),
                  strutil::Quote(line));
  if (f[0] != "linux" || NormaliseArch(f[1]) != arch)
    return Errorf("{}: {} is built for {}/{}, not linux/{}", ErrImageUnusable(), image, f[0], f[1],
                  arch);
  if (f[2] != "0")
    return Errorf("{}: {} declares volumes, which the engine would mount writable",
                  ErrImageUnusable(), image);
  for (const std::string& e : envs) {
    const std::string name = e.substr(0, e.find('='));
    if (ImageEnvRefused(name))
      return Errorf("{}: {} sets {}, a loader, interpreter or proxy control, in its environment",
                    ErrImageUnusable(), image, name);
  }
  return envs;
}

// The proof that RemoveCtx rests on. The command must have ended by itself with a positive code,
// and its error line must equal a known text followed by this exact name. Comparing the whole line
// keeps an answer about a longer name from matching. Unknown wording gives false, so the container
// is then treated as not proved removed.
bool IsNotFound(const std::string& engine, const std::string& name, const Error& err) {
  const CmdFailure* f = errors::As<CmdFailure>(err);
  if (f == nullptr || !f->e.exited || f->e.exit_code <= 0) return false;
  const std::string& line = f->e.stderr_line;
  static const std::vector<std::string> kDocker = {
      "Error response from daemon: No such container: ", "Error: No such container: ",
      "Error response from daemon: No such object: ", "Error: No such object: "};
  static const std::vector<std::string> kPodman = {"Error: no such container ",
                                                   "Error: inspecting object: no such container "};
  for (const std::string& t : engine == "docker" ? kDocker : kPodman) {
    if (line == t + name) return true;
  }
  return engine == "podman" &&
         line == "Error: no container with name or ID \"" + name + "\" found: no such container";
}

}  // namespace zv::sandbox
