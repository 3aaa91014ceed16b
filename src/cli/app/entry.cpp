#include "cli/app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/tree.h"
#include "cli/diagview/errorview.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "cli/tui/tui.h"
#include "state/backups/prune.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::app {

// ---- Failure records -----------------------------------------------------------

Error MakeCommandError(int code, Error cause) {
  std::string msg = cause ? cause.Message() : fmt::format("exit status {}", code);
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Typed<CommandError>(std::move(msg), CommandError{code, cause}, std::move(causes))
      .WithExitCode(code);
}

const CommandError* AsCommandError(const Error& err) { return errors::As<CommandError>(err); }

flags::UniversalFlags EffectiveUniversalFlags(cmdtree::Command* cmd) {
  if (!cmd) return {};
  return flags::FromCmd(*cmd).Normalize();
}

bool IsUserCancel(const Error& err) {
  return errors::Is(err, errors::ErrUserCancelled()) || errors::Is(err, errors::ErrCanceled()) ||
         errors::Is(err, tui::ErrCancelled());
}

bool ShouldRenderErrorBox(const Error& err, bool json) {
  if (json || IsUserCancel(err)) return false;
  return !errors::SuppressErrorBox(err);
}

namespace {

// The error view: a box on a wide colour terminal, plain lines elsewhere.
void PrintErrorView(io::Writer& w, const Error& err, bool verbose) {
  diagview::PresentError(w, err, verbose, term::DefaultTheme());
}

std::mutex& OfferMutex() {
  static std::mutex m;
  return m;
}
FailureSupportOffer& Offer() {
  static FailureSupportOffer offer;
  return offer;
}

// Support offers after a failed setup or onboard belong to those commands.
void OfferSetupOnboardSupport(cmdtree::Command* cmd, const flags::UniversalFlags& uf,
                              const Error& err) {
  if (!cmd) return;
  const std::string name = cmd->Name();
  if (name != "setup" && name != "onboard") return;
  FailureSupportOffer offer;
  {
    std::lock_guard<std::mutex> g(OfferMutex());
    offer = Offer();
  }
  if (offer) offer(cmd, uf, cmd->Root().Version, err);
}

}  // namespace

void SetFailureSupportOffer(FailureSupportOffer offer) {
  std::lock_guard<std::mutex> g(OfferMutex());
  Offer() = std::move(offer);
}

int run(const ctx::Context& root_ctx, cmdtree::Command& root, const std::vector<std::string>& args,
        io::Writer& err) {
  // One run retention set per command run: the automatic prune after each
  // snapshot keeps every snapshot this run took.
  cmdtree::ExecResult r = cmdtree::Execute(backups::WithRunRetention(root_ctx), root, args);
  if (!r.err) return 0;

  flags::UniversalFlags uf = EffectiveUniversalFlags(r.cmd);
  if (!uf.JSON && cmdtree::JSONRequested(args)) {
    // A run that failed before its flags were read still answers in JSON.
    uf.JSON = true;
    uf.NoInteractive = true;
  }

  if (const cmdtree::FlagParseError* fpe = cmdtree::AsFlagParseError(r.err)) {
    if (fpe->JSON) render::EnsureJSONErrorEnvelope(err, r.err);
    return 2;
  }

  if (const CommandError* ce = AsCommandError(r.err)) {
    if (ce->Cause && ShouldRenderErrorBox(r.err, uf.JSON))
      PrintErrorView(err, ce->Cause, uf.Verbose);
    OfferSetupOnboardSupport(r.cmd, uf, r.err);
    return ce->Code;
  }

  int code = errors::ExitCodeFor(r.err);
  if (ShouldRenderErrorBox(r.err, uf.JSON)) PrintErrorView(err, r.err, uf.Verbose);
  if (uf.JSON) render::EnsureJSONErrorEnvelope(err, r.err);
  OfferSetupOnboardSupport(r.cmd, uf, r.err);
  return code;
}

// ---- Program names ---------------------------------------------------------------

bool IsDesktopBinaryName(std::string_view file_name) {
  std::string name = strutil::ToLower(file_name);
  if (name.size() > 3 && strutil::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  return name == "zv-gui";
}

namespace {
std::string_view LastElement(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::string ProgramPath(const std::string& argv0) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

bool LaunchedAsDesktopApp(const std::string& program_path) {
  return IsDesktopBinaryName(LastElement(program_path));
}

bool RenameLegacyProgram(std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string_view base = LastElement(argv[0]);
  if (base != "qm" && base != "qm.exe") return false;
  argv[0] = pathx::Join({pathx::Dir(argv[0]), "zv"});
  return true;
}

void PrepareDesktopLaunch(bool desktop, std::vector<std::string>& argv) {
  if (!desktop) return;
  cmdtree::GetFileManagerGuard().Enabled = false;
  if (argv.size() == 1) argv.push_back("gui");
}

// ---- Signals -----------------------------------------------------------------

namespace {
// Signals seen while a registration holds. The handler only counts (an
// atomic increment is safe in a handler); the root context reads the count,
// so the first signal cancels and later ones are absorbed, with no watcher
// thread to start at every run.
std::atomic<int> g_signals_seen{0};

void OnSignal(int) { g_signals_seen.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

struct SignalContext::State {
  struct sigaction old_int {
  }, old_term{};
  bool registered = false;
  std::once_flag released;
};

SignalContext::SignalContext()
    : state_(std::make_unique<State>()), ctx_(ctx::Context::Background()) {
  g_signals_seen.store(0);
  ctx_ = ctx::WithSignalFlag(ctx::Context::Background(), &g_signals_seen);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &state_->old_int);
  ::sigaction(SIGTERM, &sa, &state_->old_term);
  state_->registered = true;
}

int SignalContext::Received() const { return g_signals_seen.load(); }

void SignalContext::Release() {
  State* st = state_.get();
  std::call_once(st->released, [st] {
    if (!st->registered) return;
    ::sigaction(SIGINT, &st->old_int, nullptr);
    ::sigaction(SIGTERM, &st->old_term, nullptr);
  });
}

SignalContext::~SignalContext() { Release(); }

// ---- main ------------------------------------------------------------------------

int Main(std::vector<std::string> argv,
         const std::function<std::unique_ptr<cmdtree::Command>(const std::vector<std::string>&)>&
             build) {
  if (argv.empty()) argv.push_back("zv");
  // OpenSSL would otherwise free every table it built, one by one, at exit;
  // the process is ending and gives its memory back at once.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Programs zv starts (kit hooks, package runners) find the usual tool folders.
  noderunner::HydrateProcessPath();
  RenameLegacyProgram(argv);
  SignalContext signals;
  std::string program = ProgramPath(argv[0]);
  PrepareDesktopLaunch(LaunchedAsDesktopApp(program), argv);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  int code;
  {
    std::unique_ptr<cmdtree::Command> root = build(args);
    code = run(signals.context(), *root, args, io::Stderr());
#if !defined(ZV_SANITIZE)
    // The process ends right after this; tearing the tree down would be
    // wasted work at every start. (Sanitizer builds free it, so leak
    // checking stays meaningful.)
    (void)root.release();
#endif
  }
  signals.Release();
  return code;
}

}  // namespace zv::app
