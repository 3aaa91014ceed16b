// The opening of the registry client: the secrets store the credentials
// live in, the token chain, the trace, and the client itself (registry_ref.h
// parses and checks the reference first). A command opens it through
// skillscmd's OpenVendra, which reads its prompts and trace from the flags.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors/result.h"
#include "core/skillsource/provider.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/link.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"

namespace zv::io {
class Writer;
}

namespace zv::skilltransition {

inline constexpr std::string_view kPurposeToken = "the Vendra token";
inline constexpr std::string_view kPurposeLink = "the Vendra link";

Result<std::shared_ptr<skillsource::Provider>> OpenVendraClient(io::Writer& prompts,
                                                                bool allowPrompt,
                                                                vendrasource::TraceFunc trace);

// A secrets store opened for registry use, with the passphrase cache it
// asks through; both belong to one command execution.
struct VendraStore {
  std::unique_ptr<secrets::PassphraseCache> passphrase;  // NOLINT(readability-identifier-naming)
  std::unique_ptr<secrets::Store> store;  // NOLINT(readability-identifier-naming)
};

// The configuration for registry use: backend from ZOLVANE_SECRETS_BACKEND
// or secrets.backend, vault path expanded, hints from secrets.hints.
Result<secrets::Config> VendraSecretsConfig(secrets::PassphraseCache* cache);
Result<VendraStore> VendraSecretsStore(io::Writer& prompts, bool allowPrompt,
                                       const std::string& purpose);

// The prompt a vendra store asks its passphrase through: refuses a new
// vault, and any run without a terminal or without prompts.
secrets::PassphrasePrompt VendraPassphrasePrompt(io::Writer& prompts, bool allowPrompt,
                                                 std::string purpose);
// The client options the opener passes; none in the program (the built-in
// key and the system's roots). Tests set a key of their own.
extern std::function<std::optional<vendrasource::ClientOptions>()> vendraClientOptions;
// Whether standard input and standard error are terminals; replaceable so
// tests can pretend.
extern std::function<bool()> passphraseTerminal;

// The credential chain over an open store: the account link's token for
// the default registry host while a link exists, else the stored
// VENDRA_TOKEN; the owner routes prefer VENDRA_TOKEN. Without a link the
// chain is the fallback alone.
class VendraTokenChain : public vendrasource::TokenSource,
                         public vendrasource::TokenInvalidator,
                         public vendrasource::OwnerTokenSource {
 public:
  explicit VendraTokenChain(std::shared_ptr<vendrasource::TokenSource> fallback,
                            std::shared_ptr<vendrasource::LinkedTokenSource> linked = nullptr)
      : fallback_(std::move(fallback)), linked_(std::move(linked)) {}
  Result<std::string> Token(const ctx::Context& ctx) override;
  Result<std::string> OwnerToken(const ctx::Context& ctx) override;
  void Invalidate(const std::string& token) override;
  void BindHost(std::string host);
  std::string Host() const;

 private:
  std::shared_ptr<vendrasource::TokenSource> fallback_;
  std::shared_ptr<vendrasource::LinkedTokenSource> linked_;
  mutable std::mutex mu_;
  std::string host_;
};
Result<std::shared_ptr<VendraTokenChain>> VendraTokens(secrets::Store* store);

// The trace lines of a command's registry client: every event with --verbose, else only the
// waiting and retry ones; one lock keeps lines whole.
vendrasource::TraceFunc VendraTrace(io::Writer& w, bool verbose);

}  // namespace zv::skilltransition
