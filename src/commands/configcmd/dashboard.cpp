// config start, status and stop: the dashboard server in the foreground of
// this process, and the state file through which other processes find it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "commands/configcmd/configcmd.h"
#include "commands/configcmd/internal.h"
#include "platform/env/env.h"
#include "insight/analyticsindex/lifecycle.h"
#include "platform/procx/procx.h"
#include "state/dashboardserver/bundle.h"
#include "state/dashboardserver/guards.h"
#include "state/dashboardserver/owner.h"
#include "state/dashboardserver/server.h"
#include "state/dashboardserver/statefile.h"

namespace zv::configcmd {

// The slot is a function-local static, built on the first call, so code that fills it at startup
// does not depend on the initialization order of other globals. The reference lets a caller assign
// to the single slot of the process; that has to happen before RunDashboardStart copies it into
// the server's config.
DashboardRoutesFunc& DashboardRoutesSlot() {
  static DashboardRoutesFunc slot;
  return slot;
}

namespace detail {
namespace {

namespace ds = dashboardserver;

// The command's writers can differ from the process's standard streams, so the renderer is given
// both pairs.
std::unique_ptr<render::Renderer> RendererOf(cmdtree::Command& cmd, const flags::UniversalFlags& uf) {
  return render::NewFromEnv(cmd.OutOrStdout(), cmd.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
}

// Under --json the error envelope is written here; the frame then adds
// nothing.
Error Fail(render::Renderer& r, int code, Error err) {
  // The exit code is attached first, so the envelope and the returned value come from the same
  // error. In the other modes nothing is printed here and the caller has to report the returned
  // error.
  Error e = ExitErr(code, std::move(err));
  if (r.Mode() == render::ModeJSON) r.Error(e);
  return e;
}

}  // namespace

// Runs the server until it ends, so the command does not return while the dashboard is up. The
// bind is validated before homes, state record and lock are touched; only then is the server
// created and started on a background run. The result is reported once the bound address is known,
// and the last step waits for the server to finish.
Error RunDashboardStart(cmdtree::Command& cmd, const std::string& version) {
  const flags::UniversalFlags uf = UniversalFlagsOf(cmd);
  auto r = RendererOf(cmd, uf);
  std::string bind = cmd.Flags().GetString("bind").value_or("127.0.0.1");
  int port = cmd.Flags().GetInt("port").value_or(8766);
  std::string token = cmd.Flags().GetString("auth-token").value_or("");
  bool no_open = cmd.Flags().GetBool("no-open").value_or(false);
  // The flag wins; the environment is only a fallback for an empty one.
  if (token.empty()) token = env::Get("ZV_DASHBOARD_TOKEN");
  const std::string addr = bind + ":" + std::to_string(port);
  if (Error e = ds::ValidateBindWithTokenHelp(addr, token, ds::kDashboardTokenHint))
    return Fail(*r, 7, e);
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  Result<std::string> claude = ResolveClaudeHome();
  if (!claude.ok()) return Fail(*r, 1, claude.error());
  // One dashboard per home: its state file is the one status and stop read.
  const Result<ds::DaemonState> recorded = ds::LoadState(*home);
  // The record is passed on as a Result, unread or missing included, since a first start normally
  // finds none. It is kept for the port message further down.
  if (Error e = ds::RefuseSecondStart(recorded, ds::kDashboardKind, "config", "a dashboard")) return Fail(*r, 1, e);
  // The record check alone leaves a gap in which two starts could both find no running server; the
  // lock closes it. It is held in a local of this function so that it lasts as long as the server
  // runs.
  Result<lockhome::Lock> one_per_home = ds::HoldServerLock(*home, ds::kDashboardKind, "config", "a dashboard");
  if (!one_per_home.ok()) return Fail(*r, 1, one_per_home.error());
  // The version comes from the environment if set there, then from the argument, and is "dev" when
  // both are empty.
  std::string v = env::Get("ZV_VERSION");
  if (v.empty()) v = version.empty() ? "dev" : version;

  ds::Config cfg;
  cfg.BindAddr = addr;
  cfg.AuthToken = token;
  cfg.Version = v;
  cfg.ZolvaneHome = *home;
  cfg.ClaudeHome = *claude;
  if (DashboardRoutesSlot()) cfg.RegisterRoutes = DashboardRoutesSlot();
  io::Writer& err_out = cmd.ErrOrStderr();
  // The lambda refers to the writer, so the writer must outlive the server and its background
  // work. A failed log write is dropped, because it should not bring the server down.
  auto logf = [&err_out](const std::string& line) { (void)err_out.Write(line + "\n"); };
  // The analytics index kept in step with the session sources while the
  // dashboard runs (first pass after 45 s, then every 5 min, backing off),
  // by the same service the analytics routes plan and apply through.
  std::shared_ptr<analyticsindex::Service> analytics =
      analyticsindex::SharedIndexService(*home, *claude);
  // The shared pointer is captured by value and keeps the service alive for the raw pointer that
  // the reconciler holds. The reconciler itself lives on the stack of this callback for the length
  // of Run, which gets the context that bounds it.
  cfg.Background.push_back([analytics, logf](const ctx::Context& c) {
    analyticsindex::Reconciler rec;
    rec.service = analytics.get();
    // logf adds its own newline, so a message that already ends in one would leave a blank line
    // without the trim.
    rec.Logf = [logf](const std::string& msg) { logf(std::string(strutil::TrimSpace(msg))); };
    rec.Run(c);
  });
  // cfg is moved from here, so every setting, the background work included, has to be in place
  // before this call.
  auto server = ds::Server::New(logf, std::move(cfg));
  if (!server.ok()) {
    // A security refusal found while creating the server gets the same code 7 as the early check,
    // so scripts have one code to test.
    if (ds::AsSecurityViolation(server.error())) return Fail(*r, 7, server.error());
    return Fail(*r, 1, Errorf("config: create server: {}", server.error()));
  }
  const bool quiet_or_json = uf.JSON || uf.Quiet;
  if (!quiet_or_json) {
    (void)err_out.Write("[i] config: starting on " + addr + "\n");
    if (ds::IsPlaceholderBundle())
      render::WriteDiagnostic(err_out, uf, "The dashboard is using its placeholder bundle.",
                              "The committed placeholder bundle is active (fresh-clone state).",
                              "Build the dashboard page with: scripts/build.sh (it runs "
                              "scripts/build-dashboard.sh when npm is available)");
  }
  // The background run below uses this reference. It is declared after the server and so is
  // destroyed before it on every return path.
  ds::Server& srv = **server;
  // Ends on an interrupt or terminate signal (the command's context), or
  // when this command gives up waiting for the bind.
  ds::BackgroundRun run(cmd.Context(), [&srv](const ctx::Context& c) { return srv.Start(c); });
  // Serving happens in the background so that this function can go on and learn the address. The
  // wait is limited to two seconds, and the server's own answer is used because a requested port 0
  // is replaced by a real one at the bind.
  Result<std::string> bound_or = run.WaitBound([&srv] { return srv.Addr(); }, std::chrono::seconds(2));
  if (!bound_or.ok())
    return Fail(*r, 1, ds::ExplainTakenPort(bound_or.error(), port, recorded, ds::kDashboardKind, "dashboard"));
  const std::string bound = *bound_or;
  const std::string url = "http://" + bound;
  // The page reads a token from the fragment and drops it from the address
  // bar; a fragment never travels to the server or into its logs.
  const std::string open_url = token.empty() ? url : url + "/#auth=" + strutil::QueryEscape(token);
  json::Object data;
  data.Set("status", "running");
  data.Set("bind_addr", bound);
  data.Set("url", url);
  data.Set("pid", static_cast<long long>(::getpid()));
  if (uf.JSON) {
    (void)cmd.OutOrStdout().Write(
        render::EncodeCompact(render::WrapJSON("config.start", json::Value(data)).ToValue()));
    // The result is out although the command has not finished; it still waits for the server
    // below, and that wait can end in an error.
    render::MarkJSONResultWritten();
  } else {
    // The view carries the same line in a themed and a plain form. Both lambdas own copies of what
    // they print.
    const long long pid = ::getpid();
    render::FormsView vm(
        "config.start", json::Value(data),
        [url, pid](const term::Theme& t) {
          return t.Marker("ok") + " dashboard running on " + url + " " +
                 t.Faint.Render("(pid " + std::to_string(pid) + ")") + "\n";
        },
        [url, pid] { return "[OK] dashboard running on " + url + " (pid " + std::to_string(pid) + ")\n"; });
    (void)r->Render(vm);
  }
  // The address with the token goes only to the error writer, and not under --json or --quiet, so
  // captured output does not hold the token.
  if (!token.empty() && !uf.JSON && !uf.Quiet)
    (void)err_out.Write("[i] config: open " + open_url + " to use the dashboard with its token\n");
  // The browser is for a person at the screen, so any of the four flags turns it off. A failure to
  // open it is just a diagnostic, since the server is already running and can be reached by hand.
  if (!no_open && !uf.NoInteractive && !uf.JSON && !uf.Quiet) {
    if (Error e = procx::OpenBrowser(open_url))
      render::WriteDiagnostic(err_out, uf,
                              "The dashboard started, but the browser could not be opened automatically.",
                              "config: browser open failed: " + e.Message(),
                              "Open the dashboard URL manually.");
  }
  // Blocks until the server ends. Until then the lock, the server and the log function stay alive
  // as locals of this function.
  if (Error e = run.Wait(); e) return Fail(*r, 1, e);
  return {};
}

// Reports from the state file alone, without a request to the server. A missing record and a stale
// one both count as not running and are rendered as a normal result; only a record that cannot be
// loaded for another reason fails with code 1.
Error RunDashboardStatus(cmdtree::Command& cmd) {
  const flags::UniversalFlags uf = UniversalFlagsOf(cmd);
  auto r = RendererOf(cmd, uf);
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  Result<ds::DaemonState> st = ds::LoadState(*home);
  if (!st.ok() && !errors::Is(st.error(), ds::ErrStateNotFound()))
    return Fail(*r, 1, Errorf("config status: {}", st.error()));
  json::Object data;
  // An empty reason means the record still describes a live dashboard. Without a record it is
  // empty too, so the test below has to look at both.
  const std::string stale = st.ok() ? ds::StaleReason(*st, ds::kDashboardKind) : "";
  if (!st.ok() || !stale.empty()) {
    data.Set("running", false);
    std::string note;
    // Only a stale record adds the "stale" key and a note; with no record the output just says
    // that nothing is running.
    if (st.ok()) {
      data.Set("stale", ds::StaleRecord(*st, stale));
      note = ds::StaleNote(*st, stale, "config");
    }
    render::FormsView vm(
        "config.status", json::Value(std::move(data)),
        [note](const term::Theme& t) {
          return t.Marker("info") + " config: dashboard is not running\n" + t.Faint.Render(note);
        },
        [note] { return "[i] config: dashboard is not running\n" + note; });
    return r->Render(vm);
  }
  const std::string url = st->BindAddr.empty() ? "" : "http://" + st->BindAddr;
  // A default time point stands for an unrecorded start. Without this test the uptime would be
  // counted from the clock's epoch.
  const bool has_start = st->StartedAt != std::chrono::system_clock::time_point{};
  const std::string uptime = has_start ? ds::UptimeText(st->StartedAt) : "";
  data.Set("running", true);
  // Unset fields are left out of the JSON, whereas the text form below prints its rows regardless,
  // with empty text for a missing address or start.
  if (st->PID != 0) data.Set("pid", static_cast<long long>(st->PID));
  if (st->Port != 0) data.Set("port", static_cast<long long>(st->Port));
  if (!st->BindAddr.empty()) data.Set("bind_addr", st->BindAddr);
  if (!url.empty()) data.Set("url", url);
  if (has_start) data.Set("started_at", timefmt::FormatRFC3339NanoUTC(st->StartedAt));
  if (!uptime.empty()) data.Set("uptime", uptime);
  const ds::DaemonState s = *st;
  const std::string started = has_start ? ds::LocalStartText(s.StartedAt) : "";
  render::FormsView vm(
      "config.status", json::Value(std::move(data)),
      [s, url, started, uptime](const term::Theme& t) {
        return t.Marker("ok") + " dashboard running\n  pid:     " +
               t.Faint.Render(std::to_string(s.PID)) + "\n  addr:    " + t.Faint.Render(s.BindAddr) +
               "\n  url:     " + url + "\n  started: " + t.Faint.Render(started) +
               "\n  uptime:  " + t.Faint.Render(uptime) + "\n";
      },
      [s, url, started, uptime] {
        return "[OK] dashboard running\n  pid:     " + std::to_string(s.PID) + "\n  addr:    " +
               s.BindAddr + "\n  url:     " + url + "\n  started: " + started + "\n  uptime:  " +
               uptime + "\n";
      });
  return r->Render(vm);
}

// Finds the server through the state file and sends it SIGTERM. Having nothing to stop is a
// success, so a script can call this without checking status first.
Error RunDashboardStop(cmdtree::Command& cmd) {
  const flags::UniversalFlags uf = UniversalFlagsOf(cmd);
  auto r = RendererOf(cmd, uf);
  Result<std::string> home = ResolveZVHome();
  if (!home.ok()) return Fail(*r, 1, home.error());
  Result<ds::DaemonState> st = ds::LoadState(*home);
  io::Writer& err_out = cmd.ErrOrStderr();
  if (!st.ok()) {
    // Only a missing record means that no server was started; other load errors say nothing about
    // the server and are reported as failures.
    if (!errors::Is(st.error(), ds::ErrStateNotFound()))
      return Fail(*r, 1, Errorf("config stop: {}", st.error()));
    render::WriteDiagnostic(err_out, uf, "The dashboard server is not running.", "", "");
    return {};
  }
  const int64_t pid = st->PID;
  // Only a live dashboard server of this program is signalled: a process
  // that took over a gone server's id is left alone.
  std::string why = ds::StaleReason(*st, ds::kDashboardKind);
  // The signal is sent only when the record is not stale. A process that exits between that check
  // and the call makes kill fail with ESRCH, whose text becomes the reason, so it is handled like
  // a stale record.
  if (why.empty() && ::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    why = std::strerror(errno);
  if (!why.empty()) {
    // The reason is shown together with the process id, for example "config stop: signal 4242: No
    // such process". The record is then removed, and the outcome of that removal does not change
    // the result.
    render::WriteDiagnostic(err_out, uf,
                            "The dashboard server had already stopped; cleaning its saved state.",
                            "config stop: signal " + std::to_string(pid) + ": " + why, "");
    (void)ds::RemoveState(*home);
    return {};
  }
  // Reached only when kill accepted the signal for the recorded process.
  json::Object data;
  data.Set("pid", static_cast<long long>(pid));
  render::FormsView vm(
      "config.stop", json::Value(std::move(data)),
      [pid](const term::Theme& t) {
        return t.Marker("ok") + " dashboard stopped " + t.Faint.Render("(pid " + std::to_string(pid) + ")") +
               "\n";
      },
      [pid] { return "[OK] dashboard stopped (pid " + std::to_string(pid) + ")\n"; });
  return r->Render(vm);
}

}  // namespace detail
}  // namespace zv::configcmd
