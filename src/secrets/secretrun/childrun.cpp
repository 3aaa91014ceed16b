// The child process runner of `secrets run`: the program starts directly
// (never through a shell) from what was checked, in zv's own process group, its two output
// streams pass through redactors that strike every released value out, and
// its status becomes zv's.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "secrets/secretrun/secretrun.h"
#include "platform/procx/foreground.h"
#include "secrets/secrets/redactor.h"

namespace zv::secretrun {

namespace {

struct NotStarted {};

// The two redactors over the command's streams, and what failed writing.
class Relay {
 public:
  Relay(io::Writer* out, io::Writer* err, const std::map<std::string, age::SecretBytes>& values)
      : out_(out, Plain(values)), err_(err, Plain(values)) {}

  bool Write(procx::OutputStream s, std::string_view chunk) {
    const bool is_out = s == procx::OutputStream::Stdout;
    Error e = (is_out ? out_ : err_).Write(chunk);
    if (!e) return true;
    (is_out ? out_failed_ : err_failed_) = true;
    if (!write_err_) write_err_ = e;
    return false;
  }
  // The held-back end of each stream that still works, output first.
  Error Flush() {
    Error a = out_failed_ ? Error() : out_.Flush();
    Error b = err_failed_ ? Error() : err_.Flush();
    if (a && b) return Errorf("{}\n{}", a, b);
    return a ? a : b;
  }
  const Error& WriteError() const { return write_err_; }

 private:
  // The redactor keeps its own forms; the temporary copies are wiped.
  static std::map<std::string, std::string> Plain(const std::map<std::string, age::SecretBytes>& values) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : values) m.emplace(k, std::string(v.View()));
    return m;
  }

  secrets::StreamRedactor out_, err_;
  bool out_failed_ = false, err_failed_ = false;
  Error write_err_;
};

Result<int> RelayRun(procx::ForegroundSpec spec, io::Writer* out, io::Writer* err,
                     const std::map<std::string, age::SecretBytes>& values) {
  Relay relay(out, err, values);
  spec.on_output = [&](procx::OutputStream s, std::string_view chunk) { return relay.Write(s, chunk); };
  auto ran = procx::RunForeground(spec);
  if (!ran.ok()) return ChildNotStarted(Errorf("start {}: {}", spec.argv[0], ran.error()));
  Error flushed = relay.Flush();
  // A destination that broke while the program ran matters only when the
  // program itself reports success; otherwise its own status says more.
  if (relay.WriteError() && ran->exit_code == 0) return Errorf("wait for program: {}", relay.WriteError());
  if (flushed) return Errorf("relay program output: {}", flushed);
  return ran->exit_code;
}

}  // namespace

Error ChildExitError(int code) {
  return Error::New(fmt::format("program exited with status {}", code)).WithExitCode(code).WithSuppressBox();
}

Error ChildNotStarted(const Error& reason) { return Error::Typed(reason.Message(), NotStarted{}, {reason}); }

bool IsChildNotStarted(const Error& err) { return errors::As<NotStarted>(err) != nullptr; }

Result<int> RunChild(const ctx::Context& ctx, const ChildRun& run) {
  if (ctx.Err()) return ChildNotStarted(Error::New("interrupted before the program started"));
  // The last check and the start are one: an ELF program runs from the
  // descriptor that was hashed, and a script from a sealed copy of the bytes
  // read through it, so no file swapped in afterwards can run.
  auto fd = secrets::OpenVerifiedExec(run.Resolved);
  if (!fd.ok()) return ChildNotStarted(fd.error());
  int open_fd = *fd;
  char head[4] = {};
  ssize_t n = ::pread(open_fd, head, sizeof head, 0);
  procx::ForegroundSpec spec;
  spec.program = run.Resolved.Target.Path;
  spec.argv = run.Argv;
  spec.env = run.Env;
  spec.cwd = run.Dir;
  spec.exit_drain = run.Drain;
  std::string_view start(head, n > 0 ? static_cast<size_t>(n) : 0);
  if (start.size() == sizeof head && secrets::IsELFHead(start)) {
    spec.exec_fd = open_fd;
  } else if (start.substr(0, 2) == "#!") {
    auto copy = secrets::SealedScriptCopy(open_fd, run.Resolved);
    ::close(open_fd);
    if (!copy.ok()) return ChildNotStarted(copy.error());
    open_fd = *copy;
    spec.exec_fd = open_fd;
  } else {
    ::close(open_fd);
    open_fd = -1;
  }
  for (const std::string& entry : secrets::RuntimeEnv(run.Resolved)) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::erase_if(spec.env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    spec.env.push_back(entry);
  }
  static const std::map<std::string, age::SecretBytes> none;
  auto code = RelayRun(std::move(spec), run.Stdout, run.Stderr, run.Values ? *run.Values : none);
  if (open_fd >= 0) ::close(open_fd);
  return code;
}

Result<int> RunFoundProgram(const ctx::Context& ctx, const std::string& path, const std::vector<std::string>& argv,
                            const std::string& dir, const std::vector<std::string>& env, io::Writer* out,
                            io::Writer* err, const std::map<std::string, age::SecretBytes>& values) {
  if (ctx.Err()) return ChildNotStarted(Error::New("interrupted before the program started"));
  procx::ForegroundSpec spec;
  spec.program = path;
  spec.argv = argv;
  spec.env = env;
  spec.cwd = dir;
  return RelayRun(std::move(spec), out, err, values);
}

}  // namespace zv::secretrun
