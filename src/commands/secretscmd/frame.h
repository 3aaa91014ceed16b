// The frame every `zv secrets` command follows: failures with their exit
// codes, the store flags and the store opener, the renderer, the
// confirmation and hidden-input readers, and the profile and hint pieces
// several commands share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "secrets/secrets/age/age.h"
#include "secrets/secrets/aliases.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/vault.h"

namespace zv::secretscmd {

using cmdtree::Command;
using Time = std::chrono::system_clock::time_point;

// --- failures ---

// The failure with the exit code the process ends with: the code of an
// error deeper in the chain wins over `fallback`. Codes 3, 4 and 5 name
// their JSON error code themselves, since the frame's table gives those
// numbers other meanings.
Error CommandError(const Error& err, int fallback);
// The exit code of a store error: 0 none, 2 an invalid ref name, invalid
// metadata or an empty search, 3 ref not found, 4 ref exists, 5 anything else.
int StoreExitCode(const Error& err);
// CommandError(err, StoreExitCode(err)).
Error StoreError(const Error& err);

// --- flags and the run's setting ---

void RegisterBackendSelectFlags(Command& cmd);
// The select flags and --unlock-with-recovery.
void RegisterBackendFlag(Command& cmd);
// The universal flags, with --json implying no-interactive and --quiet
// clearing verbose.
flags::UniversalFlags UniversalOf(Command& cmd);
std::unique_ptr<render::Renderer> RendererFor(Command& cmd, const flags::UniversalFlags& uf);
// Writes the JSON error envelope when the run is in JSON mode; returns err.
Error Emit(render::Renderer& r, const flags::UniversalFlags& uf, const Error& err);

// --- the aliases file ---

// The hidden --aliases-path flag of every command that reads aliases.
void RegisterAliasesPathFlag(Command& cmd);
// The alias store at --aliases-path, or the default file when it is empty.
Result<secrets::AliasStore> NewAliasStore(Command& cmd);
// 2 for an invalid alias, 3 for a missing one, 5 for anything else.
int ExitCodeForAlias(const Error& err);

// --- the grants file ---

// The hidden --grants-path flag of every command over grants.
void RegisterGrantsPathFlag(Command& cmd);
// The grants store at --grants-path, or the default file when it is empty.
Result<secrets::GrantsStore> NewGrantsStore(Command& cmd);

// --- the store ---

// A store together with the passphrase cache it asks through; both belong
// to one command run.
struct OpenedStore {
  std::unique_ptr<secrets::PassphraseCache> passphrase;
  std::unique_ptr<secrets::Store> store;
  secrets::Store* operator->() const { return store.get(); }
};
// The configuration from the flags, ZOLVANE_SECRETS_BACKEND and config.yaml.
Result<secrets::Config> StoreConfig(Command& cmd, secrets::PassphraseCache* cache);
// The passphrase prompt of the file backend, on the command's error stream.
secrets::PassphrasePrompt PassphrasePrompt(Command& cmd);
Result<OpenedStore> NewStore(Command& cmd);

// --- the file backend's vault for the recovery commands ---

struct RecoveryVault {
  std::unique_ptr<secrets::PassphraseCache> passphrase;
  std::shared_ptr<secrets::AgeFileBackend> backend;
};
// The hidden --vault-path flag alone.
void RegisterVaultFlags(Command& cmd);
// The vault at --vault-path, else secrets.vault_path of config.yaml, else
// <home>/secrets/vault.age; the passphrase prompt is bound to the command.
Result<RecoveryVault> NewRecoveryVault(Command& cmd);
// The exit code of a vault error: 3 missing vault or recipient, 4 an
// existing vault or recipient, 2 a refused key, passphrase or sequence,
// 5 anything else.
int ExitCodeForRecovery(const Error& err);
// Opens the vault with a pasted recovery private key and re-keys it under a
// new passphrase, which the configuration's cache then holds; terminal only.
Error UnlockWithRecovery(Command& cmd, const secrets::Config& cfg);

// --- terminals and prompts ---

// Standard input and standard error are terminals.
bool IsPassphraseTerminal();
// Standard input and standard output are terminals.
bool IsInteractiveTerminal();
// "<prompt> (input hidden, not echoed to the terminal): " on the error
// stream, one hidden line from standard input, a newline after it; the
// entry without its trailing CR and LF.
Result<age::SecretBytes> ReadPassphrase(Command& cmd, const std::string& prompt);
// One answer line from standard input: true for "y" or "yes" in any case
// and with blanks around; end of input or anything else is false.
Result<bool> ReadConfirmation(Command& cmd, const std::string& prefix);
// The same over a given descriptor.
Result<bool> ReadConfirmationFrom(int fd, const std::string& prefix);
std::string ValueCapSentence(int64_t limit);

// --- value input of set and rotate ---

struct ValueFlags {
  std::string value, file;
  bool value_given = false, file_given = false;
};
ValueFlags ReadValueFlags(Command& cmd);
void RegisterValueFlags(Command& cmd);
// The value from --value=-, --value-file or the hidden prompt. `verb` names
// the command in messages ("set", "rotate").
Result<age::SecretBytes> ResolveSetValue(Command& cmd, const std::string& verb,
                                         const ValueFlags& f);
Result<int64_t> ParseRotateTTLDays(const std::string& text);

// --- profile and hints ---

void RegisterProfileFlags(Command& cmd);
// The sixteen flag names, in their registration order.
std::vector<std::string> ProfileFlagNames();
Result<secrets::ProfilePatch> ProfilePatchFromFlags(Command& cmd);
std::string ProfileSummary(const secrets::Profile& profile);
void RegisterNoHintFlag(Command& cmd);
// No value when --no-hint was not given.
Result<std::optional<bool>> NoHintOption(Command& cmd);
std::string HintLabel(const secrets::Metadata& m);

// --- after a change ---

void RegisterNoPushFlag(Command& cmd);
// Renders, then starts the background push of the change when sync is on
// for this store (sync_push.h); the push never changes the result.
Error RenderThenPush(Command& cmd, render::Renderer& r, const render::ViewModel& vm);

// --- shared view pieces ---

// A subcommand with the frame's silenced library error and usage.
std::unique_ptr<Command> NewLeaf(const char* use, const char* summary);
// A subcommand this build does not have yet: listed in its place and
// failing with "<path>: not available in this build" (exit 1) when run.
std::unique_ptr<Command> NotBuiltCommand(const char* use, const char* summary, bool hidden);

// A result whose text forms come from one function: given the theme for
// pretty output, or null for plain.
class TextVM : public render::ViewModel {
 public:
  using TextFn = std::function<std::string(const term::Theme*)>;
  TextVM(std::string kind, json::Value data, TextFn text)
      : kind_(std::move(kind)), data_(std::move(data)), text_(std::move(text)) {}
  Result<json::Value> ToJSON() const override;
  Error ToPlain(io::Writer& out) const override;
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override;

 private:
  std::string kind_;
  json::Value data_;
  TextFn text_;
};
// The value in the theme's style, or as it is for plain output.
std::string Styled(const term::Theme* theme, const term::Style term::Theme::*style,
                   std::string_view text);
// The theme's marker of the kind, or its ASCII form for plain output.
std::string MarkerOf(const term::Theme* theme, std::string_view kind);

// The list row: the metadata's JSON members and needsRotation.
json::Object ListRow(const secrets::Metadata& m, Time now);
std::string RFC3339Seconds(Time t);

// The commands of the group.
std::unique_ptr<Command> NewSetCmd();
std::unique_ptr<Command> NewGetCmd();
std::unique_ptr<Command> NewListCmd();
std::unique_ptr<Command> NewSearchCmd();
std::unique_ptr<Command> NewDescribeCmd();
std::unique_ptr<Command> NewAnnotateCmd();
std::unique_ptr<Command> NewDeleteCmd();
std::unique_ptr<Command> NewRotateCmd();
std::unique_ptr<Command> NewAliasCmd();
std::unique_ptr<Command> NewRecoveryCmd();
std::unique_ptr<Command> NewCompareCmd();
std::unique_ptr<Command> NewImportEnvCmd();
std::unique_ptr<Command> NewNamespaceCmd();
std::unique_ptr<Command> NewExportCmd();

// --- destinations of files that leave the store ---

// Whether the last element of the path, cut at its first "." and without
// trailing blanks, names a Windows device (CON, NUL, COM1, ...) in any case.
bool IsWindowsReservedDeviceName(const std::string& path);
// Exit code 2 when the path names a standard stream, a terminal or a device.
Error RefuseStdoutOrTTYDestination(const std::string& path);
// Exit code 2 when the path itself is a symbolic link or a directory.
Error RefuseSymlinkOrDirectoryOutPath(const std::string& path);

}  // namespace zv::secretscmd
