/*
 * Keeps runtime implementations in three maps behind one reader-writer lock and answers lookups,
 * listings and program detection from them. The templates File, Find and Keys do the locking for
 * work on a single map, while the richer listings take the shared lock themselves. DefaultRegistry
 * fills one process-wide instance on first use, and the free functions forward to it. Target-name
 * lookup and the handling of secret references in environment entries stand apart from the maps.
 */
#include "adapters/framework/registry.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "adapters/framework/runtimes.h"
#include "base/strutil/strutil.h"
#include "platform/procx/procx.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/config/steps.h"

namespace zv::framework {

// A function-local static is built on the first call, so it can be used whatever the
// initialisation order of other units. MustOk recognises this error through errors::Is, not by its
// text.
const Error& ErrAlreadyRegistered() {
  static const Error e = Error::Sentinel("adapters: already registered");
  return e;
}

const Error& ErrInvokeNotSupported() {
  static const Error e = Error::Sentinel("adapters: Invoke not supported; use Stream");
  return e;
}

const Error& ErrNoSecretsResolver() {
  static const Error e =
      Error::Sentinel("adapters: env references a secret but no secrets resolver is wired");
  return e;
}

namespace {

template <typename T>
Status File(std::shared_mutex& mu, std::map<std::string, std::shared_ptr<T>, std::less<>>& m,
            std::shared_ptr<T> value, const std::string& id) {
  if (id.empty()) return Error::New("adapters: runtime id is empty");
  // The lookup and the insertion share one exclusive lock; otherwise two threads could both find
  // the id free. On a taken id the new value is simply dropped.
  std::unique_lock<std::shared_mutex> lock(mu);
  if (m.count(id)) return ErrAlreadyRegistered();
  m.emplace(id, std::move(value));
  return {};
}

// Returns a copy of the shared pointer, so the implementation stays usable after the lock is
// released. The map's transparent comparison lets a string_view be looked up without building a
// string.
template <typename T>
std::shared_ptr<T> Find(std::shared_mutex& mu,
                        const std::map<std::string, std::shared_ptr<T>, std::less<>>& m,
                        std::string_view id) {
  std::shared_lock<std::shared_mutex> lock(mu);
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

template <typename T>
std::vector<std::string> Keys(std::shared_mutex& mu,
                              const std::map<std::string, std::shared_ptr<T>, std::less<>>& m) {
  std::shared_lock<std::shared_mutex> lock(mu);
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& [id, _] : m) out.push_back(id);
  return out;  // std::map keeps byte order
}

[[noreturn]] void RegistrationFailed(const std::string& id, std::string_view kind,
                                     const Error& err) {
  std::string text = fmt::format("{} {}: registration failed: {}\n", id, kind, err.Message());
  std::fputs(text.c_str(), stderr);
  // abort need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void MustOk(const std::string& id, std::string_view kind, const Error& err) {
  if (err && !errors::Is(err, ErrAlreadyRegistered())) RegistrationFailed(id, kind, err);
}

// Unicode simple lower-casing, code point by code point.
std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s, &cp);
    // Zero means nothing could be decoded. The byte is copied unchanged and dropped from the
    // input, so the loop still moves forward.
    if (n == 0) {
      out.push_back(s.front());
      s.remove_prefix(1);
      continue;
    }
    strutil::AppendRune(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(cp))));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

Status Registry::Register(std::shared_ptr<AgentAdapter> adapter) {
  if (!adapter) return Error::New("adapters: cannot register a null agent adapter");
  // The id is read in its own statement because the pointer is moved in the call below. Argument
  // evaluation order is unspecified, so calling ID() inside that call could hit an already emptied
  // pointer.
  std::string id = adapter->ID();
  return File(mu_, adapters_, std::move(adapter), id);
}

Status Registry::RegisterEmitter(std::shared_ptr<Emitter> emitter) {
  if (!emitter) return Error::New("adapters: cannot register a null emitter");
  std::string id = emitter->Target();
  return File(mu_, emitters_, std::move(emitter), id);
}

Status Registry::RegisterInstallable(std::shared_ptr<Installable> installable) {
  if (!installable) return Error::New("adapters: cannot register a null installable");
  std::string id = installable->ID();
  return File(mu_, installables_, std::move(installable), id);
}

std::shared_ptr<AgentAdapter> Registry::GetAdapter(std::string_view id) const {
  return Find(mu_, adapters_, id);
}

std::shared_ptr<Emitter> Registry::GetEmitter(std::string_view id) const {
  return Find(mu_, emitters_, id);
}

std::shared_ptr<Installable> Registry::GetInstallable(std::string_view id) const {
  return Find(mu_, installables_, id);
}

std::vector<std::string> Registry::ListAdapters() const { return Keys(mu_, adapters_); }

std::vector<std::string> Registry::ListEmitters() const { return Keys(mu_, emitters_); }

std::vector<std::shared_ptr<Installable>> Registry::ListInstallables() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::shared_ptr<Installable>> out;
  out.reserve(installables_.size());
  for (const auto& [id, v] : installables_) out.push_back(v);
  return out;
}

std::vector<std::string> Registry::ListEmittersForDisplay() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(emitters_.size());
  for (const auto& [id, e] : emitters_) {
    // An emitter that does not implement ExportOnlyEmitter gives null here and is listed as an
    // ordinary one.
    const auto* export_only = dynamic_cast<const ExportOnlyEmitter*>(e.get());
    if (export_only && export_only->ExportOnly()) {
      out.push_back(id + " (export-only, unsupported)");
    } else {
      out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Registry::SetupAdapterIDs() const {
  // ID() and ExportOnly() run below while the shared lock is held, so an implementation must not
  // register anything from inside them: that would wait for the exclusive lock on the same mutex.
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, inst] : installables_) out.emplace_back(strutil::TrimSpace(inst->ID()));
  for (const auto& [id, e] : emitters_) {
    const auto* export_only = dynamic_cast<const ExportOnlyEmitter*>(e.get());
    if (export_only && export_only->ExportOnly()) continue;
    out.emplace_back(strutil::TrimSpace(id));
  }
  // A runtime with both a setup writer and an emitter appears twice. Sorting puts repeats side by
  // side for unique and moves an empty id to the front, so checking the first element is enough.
  // For example "b", "", "a", "b" becomes "", "a", "b" and then "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!out.empty() && out.front().empty()) out.erase(out.begin());
  return out;
}

void InstallSetupAdapterIDsSource() {
  // The registry is touched only when the lambda is called, so installing the source does not
  // build it.
  config::SetRegisteredAdapterIDsSource([] { return DefaultRegistry().SetupAdapterIDs(); });
}

Registry& DefaultRegistry() {
  static Registry registry;
  static std::once_flag filled;
  // The registry is passed in because a registration function that called DefaultRegistry itself
  // would wait on the flag it is running under. InstallRuntimeHooks must have run before this
  // point, or Runtimes aborts the process.
  std::call_once(filled, [] { RegisterBuiltinRuntimes(registry); });
  return registry;
}

std::shared_ptr<Emitter> GetEmitter(std::string_view id) {
  return DefaultRegistry().GetEmitter(id);
}

std::vector<std::shared_ptr<Installable>> ListInstallables() {
  return DefaultRegistry().ListInstallables();
}

std::vector<std::string> ListEmittersForDisplay() {
  return DefaultRegistry().ListEmittersForDisplay();
}

void MustRegister(Registry& registry, std::shared_ptr<AgentAdapter> adapter) {
  // A null adapter leaves the id empty; Register then refuses it and MustOk stops the process. The
  // id is taken before the move because the failure message needs it afterwards.
  std::string id = adapter ? adapter->ID() : std::string();
  MustOk(id, "adapter", registry.Register(std::move(adapter)));
}

void MustRegisterEmitter(Registry& registry, std::shared_ptr<Emitter> emitter) {
  std::string id = emitter ? emitter->Target() : std::string();
  MustOk(id, "emitter", registry.RegisterEmitter(std::move(emitter)));
}

void MustRegisterInstallable(Registry& registry, std::shared_ptr<Installable> installable) {
  std::string id = installable ? installable->ID() : std::string();
  MustOk(id, "installable", registry.RegisterInstallable(std::move(installable)));
}

std::string CanonicalTargetID(std::string_view name) {
  std::string_view trimmed = strutil::TrimSpace(name);
  std::string lower = LowerUnicode(trimmed);
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    for (std::string_view alias : d.aliases) {
      // The comparison is exact against the lowered name, so a table alias has to be in lower case
      // to match. " Grok Build " is looked up as "grok build", while an unmatched " MyTool " comes
      // back as "MyTool".
      if (lower == alias) return std::string(d.id);
    }
  }
  return std::string(trimmed);
}

std::vector<std::string> DetectAdapters(const Registry& registry, const LookPathFunc& look_path) {
  std::vector<std::string> found;
  for (const std::string& id : registry.ListAdapters()) {
    // The registry lock is held only inside this call, so the program searches below do not block
    // registration.
    std::shared_ptr<AgentAdapter> runner = registry.GetAdapter(id);
    if (!runner) continue;
    if (const auto* resolver = dynamic_cast<const BinaryResolverAdapter*>(runner.get())) {
      Result<std::string> path = resolver->ResolveBinary();
      if (path.ok() && !strutil::TrimSpace(path.value()).empty()) found.push_back(id);
      // Reached on failure too: an adapter that resolves its own program is never retried by name,
      // even if it also has one.
      continue;
    }
    // An adapter with neither interface offers no way to find a program and is left out.
    if (const auto* backed = dynamic_cast<const BinaryBackedAdapter*>(runner.get())) {
      std::string name(strutil::TrimSpace(backed->BinaryName()));
      if (name.empty()) continue;
      Result<std::string> path = look_path(name);
      if (path.ok() && !strutil::TrimSpace(path.value()).empty()) found.push_back(id);
    }
  }
  return found;
}

std::vector<std::string> DetectAdapters() {
  return DetectAdapters(DefaultRegistry(),
                        [](const std::string& name) { return procx::LookPath(name); });
}

bool EnvCarriesSecretRef(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // The search starts after the first "=", so a marker in the key does not count. For
    // "A=x${secret:k}" it starts at index 2; for "KEY=" it starts at the end of the string, which
    // is valid and finds nothing.
    if (entry.find("${secret:", eq + 1) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<std::string>> ResolveEnvSecrets(const ctx::Context& ctx,
                                                   const std::vector<std::string>& env,
                                                   const SecretSubstituter* substituter) {
  if (!EnvCarriesSecretRef(env)) return env;
  if (substituter) return substituter->SubstituteEnv(ctx, env);
  return ErrNoSecretsResolver();
}

}  // namespace zv::framework
