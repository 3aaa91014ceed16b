// `secrets trust`: the view of one adapter's trusted binaries that every
// form of the command renders, and the helpers its show, re-pin, add and
// remove forms share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/trust.h"

namespace zv::secretscmd {

struct TrustBinaryView {
  std::string path, fingerprint, version_hint;
  Time pinned_at{};
};

struct RefusedCallerView {
  std::string path, fingerprint;
  Time observed_at{};
  std::string command;  // the command that would pin it; "" when none is safe
};

class TrustView : public render::ViewModel {
 public:
  std::string adapter;
  bool pinned = false;
  std::string path, fingerprint, version_hint;  // the first binary, or the one just written
  Time pinned_at{};
  std::vector<TrustBinaryView> binaries;
  bool refreshed = false, added = false;
  std::string previous_fingerprint, previous_path;
  bool removed = false;
  std::string removed_path, removed_fingerprint, revoke_command;
  std::optional<RefusedCallerView> last_refused;

  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(&t)); }
  std::string Text(const term::Theme* t) const;
  std::string Verb() const;
  std::string GrantHint() const;

 private:
  std::string LastRefusedText(const std::string& marker) const;
};

// The view of an entry as it stands (the show, and a declined change).
TrustView ViewOfEntry(const std::string& adapter, const secrets::TrustEntry* entry);
// The binary block: path (or "(any path with this name)"), short
// fingerprint, and the version when there is one.
std::string WriteTrustedBinary(const std::string& path, const std::string& fingerprint, const std::string& version_hint);
// The copyable re-pin command, or the generic one ending "--path <absolute path>".
std::string RefreshCommandOrPlain(const std::string& adapter, const std::string& path);
// The last refused caller unless the pin already covers it with its
// fingerprint.
std::optional<RefusedCallerView> LastRefusedView(const std::string& adapter, const secrets::TrustEntry* entry,
                                                 const std::optional<secrets::ObservedCaller>& refused);
std::string RemovedGrantsNote(const std::string& adapter, const std::string& revoke_command,
                              const std::string& removed_fingerprint);
Error TrustWriteError(const std::string& adapter, const std::string& flag_text, const Error& err);
// The text quoted for the platform's shell when it needs quoting.
std::string ShellQuoteFor(std::string_view platform, const std::string& text);
// The first line of `<path> --version` (at most 200 characters), run with
// only the inherited names of a granted program's environment for at most
// 10 seconds; "" when it fails in any way.
std::string ProbeVersion(const ctx::Context& ctx, const std::string& path, const std::vector<std::string>& parent_env);

}  // namespace zv::secretscmd
