// `secrets run --bundle`: the CI mode of the run command. The bundle is
// decrypted locally with the key a protected job holds, and its entries go
// to one program; the key is the whole authorization, so nothing is read
// from the vault, the grants or the ledger, and nothing is written.
#include "secrets/secretrun/secretrun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/cibundle/cibundle.h"

// The process environment as NAME=value strings ending in a null pointer; RunBundle copies from it
// and leaves it unchanged.
extern char** environ;

namespace zv::secretrun {

// RunBundle and RunLease both look the event name up here by exact text, so a name added to the
// set blocks both modes.
const std::set<std::string>& UntrustedCIEvents() {
  static const std::set<std::string> events = {"pull_request_target"};
  return events;
}

namespace {

std::string EnvOf(const char* name) {
  return env::Get(name);
}

// Owns one descriptor so that the early returns of RunBundle close it; a negative fd means there
// is nothing to close.
struct ClosedFD {
  int fd;
  ~ClosedFD() {
    if (fd >= 0) ::close(fd);
  }
};

struct ClearedPayload {
  cibundle::Payload p;
  ~ClearedPayload() { p.Clear(); }
};

}  // namespace

Error RunBundle(const ctx::Context& ctx, const BundleRunOptions& o) {
  const std::vector<std::string>& argv = o.Argv;
  const RunFail& fail = o.Fail;
  if (o.EnvGiven)
    return fail(2, Error::New("--env is not used with --bundle: the bundle's own entries name the variables"));
  if (o.Profile.empty())
    return fail(2, Error::New("--profile is required with --bundle: name the environment this job expects, so a "
                              "bundle made for another one is refused"));
  // The key variable's name passes the same check that Open applies to entry names below; a
  // refused name ends with exit code 2 before the key is looked up.
  if (Error e = secrets::ValidateExecEnvName(o.KeyEnv)) return fail(2, Errorf("--key-env: {}", e));
  std::string event = EnvOf("GITHUB_EVENT_NAME");
  if (EnvOf("GITHUB_ACTIONS") == "true" && UntrustedCIEvents().count(event))
    return fail(6, Error::New(fmt::format("refusing to open a bundle under the {} event: it runs with secrets while "
                                          "the code may come from an untrusted pull request",
                                          event)));
  // The trimmed view only decides whether the variable is blank; Open receives the key with its
  // surrounding whitespace as it stands.
  age::SecretBytes key(EnvOf(o.KeyEnv.c_str()));
  if (strutil::TrimSpace(key.View()).empty())
    return fail(6, Error::New(fmt::format("the decryption key variable {} is not set or is empty (a fork pull "
                                          "request, a missing environment approval or a wrong --key-env look like "
                                          "this)",
                                          o.KeyEnv)));
  ClosedFD file{::open(o.Path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(2, Error::New(fmt::format("open bundle: {}", std::strerror(errno))));
  // A read interrupted by a signal is tried again, because EINTR says nothing about the file; a
  // result of 0 marks its end.
  cibundle::ReadFn reader = [fd = file.fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Error::New(fmt::format("read bundle: {}", std::strerror(errno)));
    }
  };
  // Declared outside the block so that the decrypted entries last until the program has ended and
  // are cleared on each return path from here on.
  ClearedPayload opened;
  {
    auto p = cibundle::Open(reader, key.View(), o.Profile,
                            [](std::string_view name) { return secrets::ValidateExecEnvName(name); });
    ::close(file.fd);
    // The descriptor is already closed; -1 keeps the destructor from closing the same number
    // again, when it could belong to another file.
    file.fd = -1;
    if (!p.ok()) return fail(6, p.error());
    opened.p = std::move(p).value();
  }
  auto found = procx::LookPath(argv[0]);
  if (!found.ok()) return fail(2, Error::New(fmt::format("program {} not found on PATH", strutil::Quote(argv[0]))));

  std::map<std::string, age::SecretBytes> values;
  std::set<std::string> bundle_names;
  const std::string key_upper = strutil::ToUpper(o.KeyEnv);
  for (const cibundle::Entry& e : opened.p.Entries) {
    // Names are compared in upper case: with KeyEnv "CI_KEY", an entry "ci_key" is refused as
    // well.
    if (strutil::ToUpper(e.Env) == key_upper)
      return fail(2, Error::New("the bundle names the decryption key variable; refusing"));
    values[e.Env] = age::SecretBytes(e.Value);
    bundle_names.insert(strutil::ToUpper(e.Env));
  }
  // The job's own variables stay (proxies, tool options); only the key and
  // the names the bundle sets are taken out.
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    std::string name = strutil::ToUpper(entry.substr(0, entry.find('=')));
    // An inherited variable gives way whatever its case: "token=a" is dropped when the bundle sets
    // "TOKEN", so the program doesn't see two spellings of one name.
    if (name == key_upper || bundle_names.count(name)) continue;
    env.emplace_back(entry);
  }
  for (const cibundle::Entry& e : opened.p.Entries) env.push_back(e.Env + "=" + e.Value);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd))
    return fail(5, Error::New(fmt::format("read the working directory: {}", std::strerror(errno))));
  auto code = RunFoundProgram(ctx, *found, argv, cwd, env, o.Out, o.Err, values);
  // The assembled entries are wiped before the result is looked at, so a failed start and a
  // nonzero exit pass through here too.
  for (std::string& s : env) ::explicit_bzero(s.data(), s.size());
  if (!code.ok()) return fail(5, code.error());
  if (*code != 0) return ChildExitError(*code);
  return {};
}

}  // namespace zv::secretrun
