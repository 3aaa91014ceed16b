// The process-wide registry of runtimes: every runtime package files its
// agent runner, emitter and setup writer under its runtime id, and commands
// find them there. User-typed target names go through CanonicalTargetID.
//
// DefaultRegistry is built the first time something asks for it, by the
// registration functions of the built-in runtimes, so a command that never
// touches a runtime pays nothing for them.
//
// A runtime adapter: src/adapters/<runtime>/. An emitter becomes usable by kit
// install when its package registers it in framework::RegisterBuiltinRuntimes;
// package projection builds the emitters of adapters/packageservices directly
// (every runtime of the package capability table has one there), whether or
// not they are registered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/contracts.h"
#include "adapters/framework/emit.h"
#include "base/errors/result.h"

namespace zv::framework {

// "adapters: already registered".
const Error& ErrAlreadyRegistered();
// "adapters: Invoke not supported; use Stream".
const Error& ErrInvokeNotSupported();
// "adapters: env references a secret but no secrets resolver is wired".
const Error& ErrNoSecretsResolver();

// Agent runners, emitters and setup writers keyed by runtime id, under a
// reader-writer lock. Nothing is ever removed.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // File the implementation under its ID (Target for an emitter). A taken
  // id gives ErrAlreadyRegistered and keeps the first registration.
  Status Register(std::shared_ptr<AgentAdapter> adapter);
  Status RegisterEmitter(std::shared_ptr<Emitter> emitter);
  Status RegisterInstallable(std::shared_ptr<Installable> installable);

  // The implementation filed under id; null when none is.
  std::shared_ptr<AgentAdapter> GetAdapter(std::string_view id) const;
  std::shared_ptr<Emitter> GetEmitter(std::string_view id) const;
  std::shared_ptr<Installable> GetInstallable(std::string_view id) const;

  // Ids sorted by byte order.
  std::vector<std::string> ListAdapters() const;
  std::vector<std::string> ListEmitters() const;
  // Setup writers sorted by id.
  std::vector<std::shared_ptr<Installable>> ListInstallables() const;
  // The runtimes setup can configure: every setup writer's id and every
  // emitter that is not export-only, trimmed, without empties and repeats,
  // sorted.
  std::vector<std::string> SetupAdapterIDs() const;
  // Every emitter id, an export-only one followed by
  // " (export-only, unsupported)", sorted after the suffix is added.
  std::vector<std::string> ListEmittersForDisplay() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<AgentAdapter>, std::less<>> adapters_;
  std::map<std::string, std::shared_ptr<Emitter>, std::less<>> emitters_;
  std::map<std::string, std::shared_ptr<Installable>, std::less<>> installables_;
};

// The one process-wide registry, filled on first use by
// RegisterBuiltinRuntimes from the rows' install hooks (runtimes.h).
Registry& DefaultRegistry();

// DefaultRegistry's GetEmitter, ListInstallables and ListEmittersForDisplay.
std::shared_ptr<Emitter> GetEmitter(std::string_view id);
std::vector<std::shared_ptr<Installable>> ListInstallables();
std::vector<std::string> ListEmittersForDisplay();

// Points the setup step table's registered-adapter slot at DefaultRegistry's
// SetupAdapterIDs, read afresh at every call.
void InstallSetupAdapterIDsSource();

// Files every built-in runtime's implementations: the registration function
// of each row of Runtimes() that has one.
void RegisterBuiltinRuntimes(Registry& registry);

// Registration at start-up: ErrAlreadyRegistered is ignored; any other
// failure is a programming error that stops the process with
// "<id> adapter|emitter|installable: registration failed: <error>".
void MustRegister(Registry& registry, std::shared_ptr<AgentAdapter> adapter);
void MustRegisterEmitter(Registry& registry, std::shared_ptr<Emitter> emitter);
void MustRegisterInstallable(Registry& registry, std::shared_ptr<Installable> installable);

// The runtime id of a target name: surrounding white space trimmed, then
// the runtime table's aliases ("antigravity", "oh-my-pi", "grok build", ...)
// consulted with the lower-cased name; other names come back trimmed with
// their case unchanged.
std::string CanonicalTargetID(std::string_view name);

// Finds a program on the executable search path.
using LookPathFunc = std::function<Result<std::string>(const std::string& name)>;

// The ids of the registry's agent runners whose program can be found, in
// ListAdapters order. A runner that resolves its own program is found only
// through ResolveBinary; one that names its program is looked up by name.
std::vector<std::string> DetectAdapters(const Registry& registry, const LookPathFunc& look_path);
// The same over DefaultRegistry and the process PATH.
std::vector<std::string> DetectAdapters();

// True when some "KEY=VALUE" entry's value (after the first "=") holds
// "${secret:".
bool EnvCarriesSecretRef(const std::vector<std::string>& env);

// The entries unchanged when none carries a secret reference; otherwise
// what the substituter returns, or ErrNoSecretsResolver without one.
Result<std::vector<std::string>> ResolveEnvSecrets(const ctx::Context& ctx,
                                                   const std::vector<std::string>& env,
                                                   const SecretSubstituter* substituter);

}  // namespace zv::framework
