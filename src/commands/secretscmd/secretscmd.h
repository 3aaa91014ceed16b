// `zv secrets`: named secret values in the active backend (the system
// credential store, an encrypted vault file, or a throwaway memory store),
// with their metadata in the secrets index.
//
// zv secrets and its subcommands, all on one frame (frame.cpp): a failure
// keeps the exit code of the innermost error that has one (CommandError), and
// codes 3, 4 and 5 (missing ref, existing ref, store failure) name their JSON
// error codes themselves since the frame's table gives those numbers other
// meanings. StoreConfig picks the backend: --backend verbatim, then
// ZOLVANE_SECRETS_BACKEND, then secrets.backend in config.yaml; only the flag
// may name memory. Values come from standard input, a file or the hidden
// prompt of cli/term/hiddenline (echo off, restored on every way out, signals
// passed on to the handler in place), which prints its prompt on standard
// error once echo is off; an empty value is refused. Subcommands not in this
// build are registered in their place and fail with "not available in this
// build". RenderThenPush renders, then starts the background sync push of
// the change (sync_push.h) when sync is on for the command's store.
//
// secrets sync (sync_cmd.cpp) runs every command over the opening steps of
// sync_open.h (environment, config, store, pinned keystore, transports,
// engine; the replaceable operations in SyncOps) and reports every failure
// as a sync error (sync_errors.h): its own exit codes 0-7 and 10-14, a
// reason and the server's code, the guidance the error box and the JSON
// envelope show. Views are sync_views.h; the watch loop, rate-limit waits
// and the index mark sync_now.h; the pace sync_pace.h; the sign-in checks
// and the email step-up into the vault slot sync_signin.h.
//
// The aliases file is reached through NewAliasStore (hidden --aliases-path)
// and the grants file through NewGrantsStore (hidden --grants-path), so every
// command over them shares one opener. The recovery commands (recovery.cpp)
// always open the file backend's vault (NewRecoveryVault), whatever backend is
// configured; --unlock-with-recovery runs UnlockWithRecovery inside NewStore,
// which re-keys the vault and leaves the new passphrase in the run's cache so
// the command goes on without a second prompt. A recovery key is handed over
// exactly once: init settles where it goes (a terminal, or a --print-to file
// created exclusively before the vault) and removes that file again when the
// vault cannot be created. export checks its --out path
// (RefuseStdoutOrTTYDestination, RefuseSymlinkOrDirectoryOutPath) before any
// prompt, and writes values only sealed to a passphrase typed twice at a
// terminal.
//
// The access commands (grant, grants, revoke, resolve, request, approve,
// audit) share access.cpp. A value shown or taken out at the operator's
// terminal (get --reveal, export --include-values) is written to the ledger
// first (RecordApprovalAudit), and a ledger that cannot take the row stops it.
// RefuseSelfApproval runs before grant and approve change anything: it walks
// the parent processes through CallerHook (replaceable in tests) and refuses
// with exit 6 and a self_approval ledger row when an agent adapter is above,
// when a known adapter's binary is not its pinned one, and when the process
// tree cannot be read, since that is what an agent hiding its ancestry
// produces. Under an agent, revoke removes allows only: a revoke that would
// lift a block is refused the same way, so a narrow block cannot be deleted to
// let a wider allow answer. The release commands build one resolver per run
// (NewResolverWithStore: the grants file, the home ledger, the approval inbox,
// the throttle of 12 requests a minute and five minutes' rest, and the policy
// gate, which without a secret-sync engine governs nothing), identify the
// caller before the store or the ledger is opened, and map refusals to exit
// codes in one table (ExitCodeForResolve). The offer of a waiting request to
// other synced devices answers "not offered" at once while this device has no
// vault.
//
// run (run.cpp) releases values only after every scope passed and the program
// was hashed again; the child runner (run_child.cpp) then starts the program
// through procx::RunForeground (procx/foreground.h): in zv's own process group
// with zv's standard input, so the terminal's Ctrl-C reaches it, never killed,
// its exit status (128 + signal) passed on as zv's. While it runs an interrupt
// is absorbed and SIGTERM and SIGHUP are passed on to it; its two output pipes
// are read on the calling thread into secrets::StreamRedactors and drained for
// at most 5 s after it exits. An ELF program starts from the descriptor that
// was verified last (execveat), so a file swapped in after the check cannot
// run; a #! script starts from a sealed memory-file copy of the bytes read
// through that descriptor (SealedScriptCopy, hashed again while copied), which
// the kernel hands its interpreter as /dev/fd/N. RuntimeEnv starts python with
// PYTHONSAFEPATH and PYTHONNOUSERSITE and node with --preserve-symlinks-main
// (a memory file has no real path), and each ledger row of the run carries
// program:<hash> in its context. The agent-facing releases (resolve, request,
// run) take the project only when it is the project of the agent's own working
// folder (/proc/<pid>/cwd, CallerProject). ChildRunnerHook and CallerHook are
// the two seams the tests replace. run --bundle (run_bundle.cpp) opens a CI
// bundle with the key in one environment variable and hands its entries to the
// program through the same relay, writing nothing.
//
// bundle keygen creates its key file exclusively through an anchored
// fsutil::Root and removes it again when the write fails; bundle create runs
// the agent check before the store is opened, since sealing a value to a key
// of one's choosing would take it past every grant. trust (trust.cpp, its view
// in trust.h) shows an adapter's pins from the allow-list of
// secrets/secrets/trust.h; --refresh, --add and --remove refuse an agent above
// the process (exit 6, self_approval row), need a terminal and a typed y, and
// leave the concurrent-change check to the allow-list's writers. The version
// probe runs the candidate for at most 10 s with only the inherited names of a
// granted program's environment.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::secretscmd {

// The group with every subcommand in its listed order; those not in this
// build answer "not available in this build" with exit status 1.
std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::secretscmd
