/*
 * Opens the registry client from the bottom up: the secrets store first, then the token chain that
 * reads from it, then the client that asks the chain. OpenVendraClient runs these steps and
 * returns one provider pointer that keeps client and store alive together. The store reaches its
 * passphrase cache, and the chain reaches the store, through raw pointers, so destruction has to
 * run in the opposite order to opening.
 */
#include "kits/skilltransition/registry_client.h"

#include <mutex>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/term/hiddenline.h"
#include "install/skilltree/identity.h"
#include "platform/env/env.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/resolver.h"
#include "state/config/config.h"

namespace zv::skilltransition {

namespace {

// Keeps the secrets store alive as long as the client that reads from it.
struct OpenedClient {
  // Stands before the client because members are destroyed in reverse order: the client goes
  // first, while the store its tokens come from still exists.
  VendraStore store;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<vendrasource::Client> client;  // NOLINT(readability-identifier-naming)
};

}  // namespace

std::function<std::optional<vendrasource::ClientOptions>()> vendraClientOptions = [] {
  return std::optional<vendrasource::ClientOptions>();
};

std::function<bool()> passphraseTerminal = [] { return io::IsTerminal(0) && io::IsTerminal(2); };

// The returned function keeps a pointer to the writer, which must outlive every use of the prompt;
// the purpose is copied in.
secrets::PassphrasePrompt VendraPassphrasePrompt(io::Writer& prompts, bool allowPrompt, std::string purpose) {
  io::Writer* w = &prompts;
  return [w, allowPrompt, purpose](const ctx::Context&,
                                   secrets::PassphrasePurpose why) -> Result<age::SecretBytes> {
    // Tested before the terminal, so a run that lacks both a vault and a terminal hears about the
    // vault.
    if (why == secrets::PassphrasePurpose::kCreate)
      return Errorf("skills: no secrets vault exists; store {} with zv secrets first", purpose);
    if (!allowPrompt || !passphraseTerminal())
      return Errorf("{}; run from a terminal, or use the keychain backend for scripted runs",
                    secrets::ErrNoTerminal());
    auto line = term::ReadHiddenLine(0, [&] {
      (void)w->Write("Enter vault passphrase to read " + purpose + " (input hidden): ");
    });
    (void)w->Write("\n");
    if (!line.ok()) return Errorf("skills: read passphrase: {}", line.error());
    // Only line ends are cut: "pass \r\n" becomes "pass " with its space, which may belong to the
    // passphrase.
    std::string s = std::move(line).value();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return age::SecretBytes::Adopt(std::move(s));
  };
}

Result<secrets::Config> VendraSecretsConfig(secrets::PassphraseCache* cache) {
  // Read even when the environment names the backend, since the vault path and hints come from
  // here; a section that fails to load stops the call either way.
  ZV_ASSIGN_OR_RETURN(config::SecretsSection section, config::HostSecretsSection(env::Get("ZOLVANE_HOME")));
  std::string backend = env::Trimmed("ZOLVANE_SECRETS_BACKEND");
  std::string source = "the ZOLVANE_SECRETS_BACKEND environment variable";
  if (backend.empty()) {
    backend = section.backend;
    source = "secrets.backend in config.yaml";
  }
  if (Error bad = secrets::ValidateSourcedBackend(backend, source)) return bad;
  ZV_ASSIGN_OR_RETURN(std::string vault, secrets::ExpandVaultPath(section.vault_path));
  secrets::Config cfg;
  cfg.Backend = backend;
  cfg.VaultPath = vault;
  cfg.Passphrase = cache;
  // Hints go off only on an explicit false: unset gives false here, true gives false, false gives
  // true.
  cfg.DisableHints = section.hints.has_value() && !*section.hints;
  return cfg;
}

Result<VendraStore> VendraSecretsStore(io::Writer& prompts, bool allowPrompt, const std::string& purpose) {
  VendraStore out;
  // Made before the configuration, which stores its address. Returning the struct moves the owning
  // pointer and not the cache, so that address stays valid.
  out.passphrase =
      std::make_unique<secrets::PassphraseCache>(VendraPassphrasePrompt(prompts, allowPrompt, purpose));
  ZV_ASSIGN_OR_RETURN(secrets::Config cfg, VendraSecretsConfig(out.passphrase.get()));
  ZV_ASSIGN_OR_RETURN(out.store, secrets::Store::Open(cfg));
  return out;
}

Result<std::string> VendraTokenChain::Token(const ctx::Context& ctx) {
  if (linked_) return linked_->Token(ctx);
  // With neither source the token is empty and there is no error.
  if (!fallback_) return std::string();
  return fallback_->Token(ctx);
}

Result<std::string> VendraTokenChain::OwnerToken(const ctx::Context& ctx) {
  if (linked_) return linked_->OwnerToken(ctx);
  return Token(ctx);
}

void VendraTokenChain::Invalidate(const std::string& token) {
  if (linked_) linked_->Invalidate(token);
}

void VendraTokenChain::BindHost(std::string host) {
  // Passed on before the move below empties it, and outside the lock, which guards only host_.
  if (linked_) linked_->BindHost(host);
  std::lock_guard<std::mutex> lock(mu_);
  host_ = std::move(host);
}

std::string VendraTokenChain::Host() const {
  std::lock_guard<std::mutex> lock(mu_);
  return host_;
}

Result<std::shared_ptr<VendraTokenChain>> VendraTokens(secrets::Store* store) {
  // The home is resolved up front so a broken home fails here, not mid-request.
  auto home = secrets::ZolvaneHome();
  if (!home.ok()) return home.error();
  auto fallback = std::make_shared<vendrasource::SecretsTokenSource>();
  fallback->Store = std::make_shared<vendrasource::StoreSecrets>(store);
  if (store == nullptr) return std::make_shared<VendraTokenChain>(std::move(fallback));
  vendrasource::LinkConfig cfg;
  cfg.Home = *home;
  cfg.Vault = std::make_shared<vendrasource::StoreVault>(store);
  // The linked source and the chain share one fallback, so the pointer is copied here and moved
  // only in the return.
  auto linked = std::make_shared<vendrasource::LinkedTokenSource>(vendrasource::NewLinker(std::move(cfg)), fallback);
  return std::make_shared<VendraTokenChain>(std::move(fallback), std::move(linked));
}

vendrasource::TraceFunc VendraTrace(io::Writer& w, bool verbose) {
  // Copies of the returned function share this one mutex; a mutex per copy would let lines mix.
  auto mu = std::make_shared<std::mutex>();
  io::Writer* out = &w;
  return [mu, out, verbose](const vendrasource::TraceEvent& ev) {
    if (!verbose && ev.Kind != vendrasource::TraceKind::Waiting && ev.Kind != vendrasource::TraceKind::Retry)
      return;
    const std::string line = "[~] " + ev.String() + "\n";
    std::lock_guard<std::mutex> lock(*mu);
    (void)out->Write(line);
  };
}

Result<std::shared_ptr<skillsource::Provider>> OpenVendraClient(io::Writer& prompts, bool allowPrompt,
                                                                vendrasource::TraceFunc trace) {
  auto held = std::make_shared<OpenedClient>();
  ZV_ASSIGN_OR_RETURN(held->store, VendraSecretsStore(prompts, allowPrompt, std::string(kPurposeToken)));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<VendraTokenChain> tokens, VendraTokens(held->store.store.get()));
  ZV_ASSIGN_OR_RETURN(held->client,
                      vendrasource::New("", tokens, "", 0, std::chrono::nanoseconds(0), nullptr, std::move(trace),
                                        vendraClientOptions()));
  // The client needs the chain to be built and the chain needs the client's host, so the chain
  // starts unbound and is bound here, before the provider is handed out.
  tokens->BindHost(held->client->Host());
  // Taken before held is moved away. The returned pointer points at the client but counts
  // references to the whole OpenedClient.
  vendrasource::Client* client = held->client.get();
  return std::shared_ptr<skillsource::Provider>(std::move(held), client);
}

}  // namespace zv::skilltransition
