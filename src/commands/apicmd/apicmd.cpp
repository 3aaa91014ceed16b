/*
 * Builds the `api` command with its start, stop and status subcommands, which meet through the
 * server state recorded under the Zolvane home. Start settles the token and checks the bind
 * address, refuses a second server for the same home, then runs the server in the background,
 * reports the address it really bound and blocks until it ends. Status and stop load the recorded
 * state and test it for staleness before believing it. Failures go through one helper that sets
 * the exit code, 7 for security violations and 1 for the rest.
 */
#include "commands/apicmd/apicmd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "state/apiserver/apiserver.h"
#include "state/config/config.h"
#include "state/dashboardserver/guards.h"
#include "state/dashboardserver/owner.h"

namespace zv::apicmd {
namespace {

namespace ds = dashboardserver;

Error ExitErr(int code, Error err) { return err.WithExitCode(code); }

flags::UniversalFlags Universal(cmdtree::Command& cmd) { return flags::FromCmd(cmd).Normalize(); }

std::unique_ptr<render::Renderer> RendererOf(cmdtree::Command& cmd, const flags::UniversalFlags& uf) {
  return render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
}

// In JSON mode the error is also written through the renderer; in the other modes it is only
// returned, carrying its exit code, for the caller to report.
Error Fail(render::Renderer& r, int code, Error err) {
  Error e = ExitErr(code, std::move(err));
  if (r.Mode() == render::ModeJSON) r.Error(e);
  return e;
}

// ZOLVANE_HOME is used exactly as set, with nothing appended; only the fallback from the user's
// home gets the "/.zolvane" suffix.
Result<std::string> ResolveZVHome() {
  std::string set = env::Get("ZOLVANE_HOME");
  if (!set.empty()) return set;
  std::string home = env::UserHome();
  if (home.empty()) return Error::New("api: resolve home dir: no home directory");
  return home + "/.zolvane";
}

// The status view's marker: OK for a loopback address, a warning otherwise.
bool LoopbackRecorded(std::string_view addr) {
  if (addr.empty()) return true;
  std::string host(addr);
  size_t colon = host.rfind(':');
  // Cuts at the last colon so that an IPv6 host keeps its own: "[::1]:8765" becomes "[::1]", and
  // the next step strips the brackets to leave "::1". A colon in first place is not cut, since no
  // host would remain.
  if (colon != std::string::npos && colon != 0) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Runs for the server's whole lifetime. The checks go from cheap to lasting: token, bind address,
// recorded state and lock all come before the server is created, so a refusal leaves no listener
// behind.
Error RunStart(cmdtree::Command& cmd, const std::string& version) {
  const flags::UniversalFlags uf = Universal(cmd);
  auto r = RendererOf(cmd, uf);
  // These fallbacks repeat the defaults registered in NewCmd and need to change together with
  // them.
  const std::string bind = cmd.Flags().GetString("bind").value_or("127.0.0.1");
  const int port = cmd.Flags().GetInt("port").value_or(8765);
  const std::string flag_token = cmd.Flags().GetString("auth-token").value_or("");
  io::Writer& err_out = cmd.ErrOrStderr();
  // A value starting with '@' names a file, so only a literal token, which other users can read
  // from the process list, draws the warning. It is a notice and does not stop the start.
  if (!flag_token.empty() && flag_token.front() != '@')
    render::WriteDiagnostic(err_out, uf, "The --auth-token value may be visible in process listings.",
                            "A raw bearer token was supplied on argv and may be exposed through ps or "
                            "/proc/*/cmdline.",
                            "Use ZV_API_TOKEN or --auth-token @/path/to/tokenfile.");
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  // A configuration that cannot be read gives no values, and no failure.
  config::Config cfg;
  if (auto loaded = config::LoadConfig(*home + "/config.yaml"); loaded.ok()) cfg = *loaded;
  Result<std::string> token = ResolveAuthToken(flag_token, cfg.API.Token);
  if (!token.ok()) return Fail(*r, 1, Errorf("auth-token: {}", token.error()));
  const std::string addr = bind + ":" + std::to_string(port);
  // Needs the resolved token, because a non-loopback bind is judged by whether one is present; a
  // refusal exits with 7.
  if (Error e = ds::ValidateBindWithTokenHelp(addr, *token, ds::kAPITokenHint)) return Fail(*r, 7, e);
  // ZV_VERSION overrides the version compiled into the command, and "dev" stands in when both are
  // empty.
  std::string v = env::Get("ZV_VERSION");
  if (v.empty()) v = version.empty() ? "dev" : version;
  // One API server per home: its state file is the one status and stop read.
  const Result<ds::DaemonState> recorded = apiserver::LoadState(*home);
  if (Error e = ds::RefuseSecondStart(recorded, ds::kAPIKind, "api", "an API server")) return Fail(*r, 1, e);
  // The lock is held by this local until RunStart returns, which is after run.Wait, so it covers
  // the server's whole run. It also closes the gap that the state check above leaves when two
  // starts read the state at the same moment.
  Result<lockhome::Lock> one_per_home = ds::HoldServerLock(*home, ds::kAPIKind, "api", "an API server");
  if (!one_per_home.ok()) return Fail(*r, 1, one_per_home.error());

  apiserver::Config sc;
  sc.BindAddr = addr;
  sc.AuthToken = *token;
  sc.Version = v;
  sc.ZolvaneHome = *home;
  sc.AnthropicKey = cfg.Keys.Anthropic;
  sc.OpenAIKey = cfg.Keys.OpenAI;
  auto logf = [&err_out](const std::string& line) { (void)err_out.Write(line + "\n"); };
  auto server = apiserver::Server::New(std::move(sc), logf);
  if (!server.ok()) {
    // Creating the server can itself report a security violation, which keeps exit code 7 and its
    // own message; other errors are prefixed and exit with 1.
    if (ds::AsSecurityViolation(server.error())) return Fail(*r, 7, server.error());
    return Fail(*r, 1, Errorf("api: create server: {}", server.error()));
  }
  if (!uf.JSON && !uf.Quiet) (void)err_out.Write("[i] api: starting on " + addr + "\n");
  apiserver::Server& srv = **server;
  // The callback holds a reference to the server, so run must be declared after it: locals are
  // destroyed in reverse order, and the server then outlives the run.
  ds::BackgroundRun run(cmd.Context(), [&srv](const ctx::Context& c) { return srv.Start(c); });
  // Waits up to two seconds for an address. The bound address is reported instead of the requested
  // one because port 0 lets the system choose.
  Result<std::string> bound_or = run.WaitBound([&srv] { return srv.Addr(); }, std::chrono::seconds(2));
  if (!bound_or.ok())
    return Fail(*r, 1,
                Errorf("api: {}", ds::ExplainTakenPort(bound_or.error(), port, recorded, ds::kAPIKind, "API server")));
  const std::string bound = *bound_or;
  const long long pid = ::getpid();
  json::Object data;
  data.Set("status", "running");
  data.Set("bind_addr", bound);
  data.Set("pid", pid);
  if (uf.JSON) {
    (void)cmd.OutOrStdout().Write(
        render::EncodeCompact(render::WrapJSON("api.start", json::Value(data)).ToValue()));
    // The envelope above went straight to standard output without the renderer, so the render
    // layer has to be told that a result is already there.
    render::MarkJSONResultWritten();
  } else {
    render::FormsView vm(
        "api.start", json::Value(data),
        [bound, pid](const term::Theme& t) {
          return t.Marker("ok") + " api server running on " + bound + " " +
                 t.Faint.Render("(pid " + std::to_string(pid) + ")") + "\n";
        },
        [bound, pid] { return "[OK] api server running on " + bound + " (pid " + std::to_string(pid) + ")\n"; });
    (void)r->Render(vm);
  }
  // Blocks until the server ends; an error at that point exits with 1 even though the running
  // message has already been printed.
  if (Error e = run.Wait(); e) return Fail(*r, 1, Errorf("api: {}", e));
  return {};
}

// A missing state file and a stale record both answer "not running" through the normal render
// path, so neither is a failure. Only a state that exists but cannot be loaded exits with 1.
Error RunStatus(cmdtree::Command& cmd) {
  const flags::UniversalFlags uf = Universal(cmd);
  auto r = RendererOf(cmd, uf);
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  auto st = apiserver::LoadState(*home);
  if (!st.ok() && !errors::Is(st.error(), apiserver::ErrStateNotFound()))
    return Fail(*r, 1, Errorf("api status: {}", st.error()));
  json::Object data;
  // An empty reason means the record still matches a live server. It is also empty when no state
  // was loaded, hence the separate st.ok() test in the condition below.
  const std::string stale = st.ok() ? ds::StaleReason(*st, ds::kAPIKind) : "";
  if (!st.ok() || !stale.empty()) {
    data.Set("running", false);
    std::string note;
    if (st.ok()) {
      // Present only for a stale record, which lets JSON readers tell a leftover state from no
      // state at all.
      data.Set("stale", ds::StaleRecord(*st, stale));
      note = ds::StaleNote(*st, stale, "api");
    }
    render::FormsView vm(
        "api.status", json::Value(std::move(data)),
        [note](const term::Theme& t) { return t.Marker("info") + " api: server is not running\n" + t.Faint.Render(note); },
        [note] { return "[i] api: server is not running\n" + note; });
    return r->Render(vm);
  }
  const ds::DaemonState s = *st;
  // A default time point, the clock's epoch, marks a start time that was not recorded; uptime and
  // started then stay empty rather than being counted from the epoch.
  const bool has_start = s.StartedAt != std::chrono::system_clock::time_point{};
  const std::string uptime = has_start ? ds::UptimeText(s.StartedAt) : "";
  const std::string started = has_start ? ds::LocalStartText(s.StartedAt) : "";
  data.Set("running", true);
  // Zero or empty values are left out of the JSON, so a missing request_count means 0, whereas the
  // text forms below print every row.
  if (s.PID != 0) data.Set("pid", static_cast<long long>(s.PID));
  if (s.Port != 0) data.Set("port", static_cast<long long>(s.Port));
  if (!s.BindAddr.empty()) data.Set("bind_addr", s.BindAddr);
  if (has_start) data.Set("started_at", timefmt::FormatRFC3339NanoUTC(s.StartedAt));
  if (!uptime.empty()) data.Set("uptime", uptime);
  if (s.RequestCount != 0) data.Set("request_count", static_cast<long long>(s.RequestCount));
  render::FormsView vm(
      "api.status", json::Value(std::move(data)),
      [s, started, uptime](const term::Theme& t) {
        return t.Marker(LoopbackRecorded(s.BindAddr) ? "ok" : "warn") + " api server running\n  pid:      " +
               t.Faint.Render(std::to_string(s.PID)) + "\n  addr:     " + t.Faint.Render(s.BindAddr) +
               "\n  started:  " + t.Faint.Render(started) + "\n  uptime:   " + t.Faint.Render(uptime) +
               "\n  requests: " + t.Faint.Render(std::to_string(s.RequestCount)) + "\n";
      },
      [s, started, uptime] {
        return "[OK] api server running\n  pid:      " + std::to_string(s.PID) + "\n  addr:     " + s.BindAddr +
               "\n  started:  " + started + "\n  uptime:   " + uptime +
               "\n  requests: " + std::to_string(s.RequestCount) + "\n";
      });
  return r->Render(vm);
}

// Succeeds when there is nothing to stop: no state file gives a notice, and a stale record gives a
// notice and is removed. Only an unreadable state or home is an error.
Error RunStop(cmdtree::Command& cmd) {
  const flags::UniversalFlags uf = Universal(cmd);
  auto r = RendererOf(cmd, uf);
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  auto st = apiserver::LoadState(*home);
  io::Writer& err_out = cmd.ErrOrStderr();
  if (!st.ok()) {
    if (!errors::Is(st.error(), apiserver::ErrStateNotFound()))
      return Fail(*r, 1, Errorf("api stop: {}", st.error()));
    render::WriteDiagnostic(err_out, uf, "The API server is not running.", "", "");
    return {};
  }
  const int64_t pid = st->PID;
  // Only a live API server of this program is signalled.
  std::string why = ds::StaleReason(*st, ds::kAPIKind);
  // The staleness test short-circuits the kill, because a process ID left in an old file may since
  // have been given to an unrelated process. If the process exits between the two steps, kill
  // fails and its errno text becomes the reason.
  if (why.empty() && ::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    why = std::strerror(errno);
  if (!why.empty()) {
    render::WriteDiagnostic(err_out, uf, "The API server had already stopped; cleaning its saved state.",
                            "api stop: signal " + std::to_string(pid) + ": " + why, "");
    (void)apiserver::RemoveState(*home);
    return {};
  }
  json::Object data;
  data.Set("pid", static_cast<long long>(pid));
  render::FormsView vm(
      "api.stop", json::Value(std::move(data)),
      [pid](const term::Theme& t) {
        return t.Marker("ok") + " api server stopped " + t.Faint.Render("(pid " + std::to_string(pid) + ")") +
               "\n";
      },
      [pid] { return "[OK] api server stopped (pid " + std::to_string(pid) + ")\n"; });
  return r->Render(vm);
}

// Gives each subcommand the same frame: no positional arguments, no usage dump on failure, and the
// universal flags that the handlers read through FromCmd. Flags of its own are added by the caller
// afterwards.
std::unique_ptr<cmdtree::Command> NewSub(const char* use, const char* short_help, help::HelpSpec spec,
                                         cmdtree::RunFunc run) {
  auto cmd = std::make_unique<cmdtree::Command>(use, short_help);
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = std::move(run);
  return cmd;
}

}  // namespace

// The first source that is set wins: the flag, then ZV_API_TOKEN, then the configuration. A flag
// such as "@/run/tok" is final as well: a file that cannot be read is an error, and an empty file
// gives an empty token, without falling through to the other sources.
Result<std::string> ResolveAuthToken(std::string_view flag_value, std::string_view config_token) {
  if (!flag_value.empty() && flag_value.front() != '@') return std::string(flag_value);
  if (!flag_value.empty()) {
    std::string path(flag_value.substr(1));
    Result<std::string> raw = fsutil::ReadFile(path);
    if (!raw.ok()) return Errorf("read token file {}: {}", json::Quote(path, false), raw.error());
    // Only line ends at the tail are dropped, so "abc\r\n" yields "abc" while spaces remain part
    // of the token.
    std::string t = *raw;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }
  std::string from_env = env::Get("ZV_API_TOKEN");
  if (!from_env.empty()) return from_env;
  return std::string(config_token);
}

std::unique_ptr<cmdtree::Command> NewCmd(std::string_view version) {
  auto cmd = std::make_unique<cmdtree::Command>("api", "Run a local API + proxy server for Zolvane");
  cmd->SilenceUsage = true;
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Run a local API and proxy server for Zolvane. Proxies LLM requests and exposes local health, status, "
      "and version endpoints.";
  spec.Examples = {"zv api start", "zv api status", "zv api stop"};
  help::ConfigureHelp(cmd.get(), std::move(spec));

  help::HelpSpec start;
  start.Details =
      "Start the Zolvane local API and proxy server. Binds 127.0.0.1 by default; non-loopback binds require "
      "--auth-token.";
  start.Examples = {"zv api start", "zv api start --port 9000",
                    "zv api start --bind 0.0.0.0 --auth-token @/path/to/token"};
  start.Effects = "Writes ~/.zolvane/api/state.json with server process information.";
  start.ExitCodes =
      std::vector<help::ExitCode>{{0, "success"},
                                  {1, "command failure"},
                                  {2, "invalid flags or arguments"},
                                  {7, "security violation: non-loopback bind without auth token"}};
  auto start_cmd = NewSub("start", "Start the local API + proxy server", std::move(start),
                          [v = std::string(version)](cmdtree::Command& c, const std::vector<std::string>&) {
                            return RunStart(c, v);
                          });
  start_cmd->Flags().String("bind", "", "127.0.0.1",
                            "Bind address (default 127.0.0.1; non-loopback requires --auth-token)");
  start_cmd->Flags().Int("port", "", 8765, "Port to listen on (0 = OS-assigned)");
  start_cmd->Flags().String("auth-token", "", "",
                            "Bearer token for request auth, or @file to read it (env: ZV_API_TOKEN; config: "
                            "api.token)");
  cmd->AddCommand(std::move(start_cmd));

  help::HelpSpec status;
  status.Details = "Read the API server state file and report whether the server is running.";
  status.Examples = {"zv api status", "zv api status --json"};
  status.Effects = "Read-only. Reads ~/.zolvane/api/state.json.";
  status.Output = "Exits 0 whether running or not. Check the running field in JSON output.";
  cmd->AddCommand(NewSub("status", "Show the running state of the API server", std::move(status),
                         [](cmdtree::Command& c, const std::vector<std::string>&) { return RunStatus(c); }));

  help::HelpSpec stop;
  stop.Details =
      "Send SIGTERM to the running Zolvane API server process. Succeeds (exit 0) if the server is not running.";
  stop.Examples = {"zv api stop", "zv api stop --json"};
  stop.Effects = "Removes ~/.zolvane/api/state.json after a successful stop.";
  cmd->AddCommand(NewSub("stop", "Stop the running API server daemon", std::move(stop),
                         [](cmdtree::Command& c, const std::vector<std::string>&) { return RunStop(c); }));
  return cmd;
}

}  // namespace zv::apicmd
