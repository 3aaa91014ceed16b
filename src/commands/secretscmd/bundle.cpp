// `secrets bundle`: a dedicated key pair for one CI trust boundary, and an
// encrypted bundle of an explicit list of secrets sealed to its public
// half, which `secrets run --bundle` opens in the CI job.
#include <fcntl.h>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/access.h"
#include "commands/secretscmd/run.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/secrets/cibundle/cibundle.h"
#include "secrets/secrets/home.h"

namespace zv::secretscmd {

namespace {

// Makes a key pair for a CI job and seals chosen secrets to its public recipient as a signed
// bundle. Keygen writes the decryption key to a new file and puts the signing key in the secrets
// store under a name derived from the recipient. Create derives the same name to find that key,
// reads each selected secret from the same store, seals the lot and writes the bundle last. Keygen
// therefore has to come first, on the same backend, unless an earlier build left the signing key
// in a file. Both commands finish by rendering one shared result view.
constexpr size_t kMaxBundlePairs = 64;

// Builds the result for both commands, with the kind choosing the sentence. A zero count and empty
// strings are left out of the data, so keygen passes 0 and an empty profile, and create passes an
// empty recipient, to drop the fields that do not apply to them.
TextVM BundleView(const std::string& kind, const std::string& out, int count, const std::string& profile,
                  const std::string& recipient, const std::string& signer = "") {
  json::Object d;
  d.Set("out", out);
  if (count) d.Set("count", static_cast<long long>(count));
  if (!profile.empty()) d.Set("profile", profile);
  if (!recipient.empty()) d.Set("recipient", recipient);
  if (!signer.empty()) d.Set("signer", signer);
  std::string line =
      kind == "secrets.bundle.keygen"
          ? fmt::format("wrote the CI decryption key to {} (0600); recipient {}; bundles made here are signed by {}, "
                        "which the key file pins",
                        out, recipient, signer)
          : fmt::format("wrote {}: {} {} for profile {}", out, count, count == 1 ? "secret" : "secrets", profile);
  // The sentence is captured by copy because the closure leaves this function inside the returned
  // view and runs only when that view is rendered.
  return TextVM(kind, json::Value(std::move(d)),
                [line](const term::Theme* t) { return MarkerOf(t, "ok") + " " + line + "\n"; });
}

// Where an earlier build kept each key pair's signing key, one 0600 file per
// recipient.
Result<std::string> SigningKeyDir() {
  // Only the path is worked out here, and the folder is not created; with a home of /h it is
  // /h/secrets/bundle-signing.
  ZV_ASSIGN_OR_RETURN(std::string home, secrets::ZolvaneHome());
  return pathx::Join({home, "secrets", "bundle-signing"});
}

// The recipient's signing key from the keyring. One an earlier build kept
// in a file of the home is moved into the keyring first, and the file goes.
Result<std::string> LoadSigningKey(Command& cmd, secrets::Store& store, const std::string& recipient) {
  // RunKeygen derives the entry name with the same function, so a change to the derivation would
  // make the signing keys already stored unreachable.
  const std::string name = cibundle::SigningKeyName(recipient);
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> kept, store.GetInternal(cmd.Context(), name));
  // An entry in the keyring wins, and the old key folder is then not looked at.
  if (kept) {
    age::SecretBytes text = age::SecretBytes::Adopt(std::move(*kept));
    return cibundle::DecodeSigningKey(text.View(), "in the keyring for " + recipient);
  }
  ZV_ASSIGN_OR_RETURN(std::string dir, SigningKeyDir());
  auto legacy = cibundle::LoadLegacySigningKey(dir, recipient);
  if (!legacy.ok()) {
    // Only the missing-key case is reworded to name the recipient. RunCreate tests for this same
    // error to choose exit 2, so the new wording has to keep it recognisable; other failures pass
    // through unchanged.
    if (errors::Is(legacy.error(), cibundle::ErrNoSigningKey()))
      return Errorf("{} (none in the keyring for {})", cibundle::ErrNoSigningKey(), recipient);
    return legacy.error();
  }
  age::SecretBytes secret = age::SecretBytes::Adopt(std::move(legacy).value());
  cibundle::KeyPair pair;
  // The encoder takes a whole key pair, so a temporary one is filled with just the signing secret.
  // That plain copy is overwritten as soon as the encoded form exists, and the value returned at
  // the end comes from the other holder.
  pair.SigningSecret = std::string(secret.View());
  age::SecretBytes encoded(cibundle::EncodeSigningKey(pair));
  std::fill(pair.SigningSecret.begin(), pair.SigningSecret.end(), '\0');
  // The keyring write must come before the file is removed. If it fails, the file is still there
  // as the only copy; in the other order a failed write would lose the key, and nothing more could
  // be signed for this recipient.
  if (Error e = store.SetInternal(cmd.Context(), name, encoded.View()))
    return Errorf("move the signing key into the keyring: {}", e);
  // A failed removal is reported as an error although the key has already moved. Running the
  // command again finds the keyring entry at the top of this function and goes on from there.
  if (Error e = cibundle::RemoveLegacySigningKey(dir, recipient))
    return Errorf("the signing key of {} is now in the keyring, but its old file could not be removed: {}", recipient,
                  e);
  (void)cmd.ErrOrStderr().Write(fmt::format(
      "moved the signing key of {} from {} into the keyring beside the secrets\n", recipient, dir));
  return std::string(secret.View());
}

// Creates the missing folders above an output file with mode 0700. For out/ci/prod.key it asks for
// out/ci; a bare file name has no folder to make and succeeds at once. Both callers run it after
// their argument checks, so a refused command leaves no new folders behind.
Error CreateParentDir(const std::string& path) {
  std::string folder = pathx::Dir(path);
  if (folder.empty() || folder == ".") return {};
  if (Error e = fsutil::MkdirAll(folder, 0700)) return Errorf("create directory: {}", e);
  return {};
}

// Works in an order that keeps failures easy to undo: check the path, generate the pair, make the
// folder, store the signing key, then write the key file. From the moment the signing key is
// stored, each failing path deletes it again, so a stored key without its key file is not left as
// the normal result of a failure.
Error RunKeygen(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](int code, const Error& e) {
    return Emit(*r, uf, CommandError(Errorf("secrets bundle keygen: {}", e), code));
  };
  std::string out = cmd.Flags().GetString("key-out").value_or("");
  if (out.empty())
    return fail(2, Error::New("--key-out PATH is required: the key is written to a 0600 file, never printed"));
  if (Error e = RefuseSymlinkOrDirectoryOutPath(out)) return fail(2, e);
  // Lstat does not follow links, so a dangling symlink also counts as existing. This early check
  // spares the user a passphrase prompt or a generated key for nothing; the exclusive create
  // further down is what decides.
  if (fsutil::Lstat(out).ok())
    return fail(2, Error::New(fmt::format(
                       "{} already exists; remove it or choose another path (a replaced key strands the bundles "
                       "sealed to it)",
                       out)));
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(5, store.error());
  auto pair = cibundle::GenerateKey();
  if (!pair.ok()) return fail(5, pair.error());
  // The file text is taken before the next line moves the secret key out of the pair.
  age::SecretBytes text(pair->KeyText());
  age::SecretBytes wipe_key = age::SecretBytes::Adopt(std::move(pair->SecretKey));
  // This one is a copy and not a move, because encoding the signing key below still reads it from
  // the pair.
  age::SecretBytes wipe_signing = age::SecretBytes::Adopt(std::string(pair->SigningSecret));
  // Making the folder before the keyring is touched means that a failure here has nothing to undo.
  if (Error e = CreateParentDir(out)) return fail(5, e);
  // The signing key goes to the keyring beside the secrets, where same-user
  // code reading the home's files does not find it.
  const std::string signing_name = cibundle::SigningKeyName(pair->Recipient);
  {
    // The inner block ends the life of the encoded key as soon as the store has taken it. The copy
    // in the pair is overwritten before the store call, so that holds on the failing path too.
    age::SecretBytes encoded(cibundle::EncodeSigningKey(*pair));
    std::fill(pair->SigningSecret.begin(), pair->SigningSecret.end(), '\0');
    if (Error e = store.value()->SetInternal(cmd.Context(), signing_name, encoded.View()))
      return fail(StoreExitCode(e), Errorf("keep the signing key: {}", e));
  }
  // A key file that could not be written leaves no signing key behind.
  auto drop_signing = [&] { (void)store.value()->DeleteInternal(cmd.Context(), signing_name); };
  // Folder and name are split from the same cleaned path, so the folder opened next and the name
  // created in it describe one place.
  std::string folder = pathx::Dir(pathx::Clean(out));
  std::string base = pathx::Base(pathx::Clean(out));
  // The create and the later removal both go through this handle, so the clean-up acts in the
  // folder where the file was made.
  auto root = fsutil::Root::Open(folder.empty() ? "." : folder);
  if (!root.ok()) {
    drop_signing();
    return fail(5, Errorf("create {}: {}", out, root.error()));
  }
  // O_EXCL makes the create fail if the name has appeared since the Lstat, so of two runs with the
  // same path only one gets the file. O_CLOEXEC keeps the descriptor from programs this process
  // executes.
  auto file = root->OpenFile(base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file.ok()) {
    drop_signing();
    // Losing that race gives exit 2, the same as the early check, while other create failures give
    // 5.
    if (fsutil::IsExist(file.error()))
      return fail(2, Error::New(fmt::format("{} already exists; choose another path", out)));
    return fail(5, Errorf("create {}: {}", out, file.error()));
  }
  // Each step runs only if the one before it succeeded, and the first error is the one reported.
  // Close is called in every case, and its error counts only when nothing failed earlier.
  Error e = file->Write(text.View());
  // A named fault point: an error returned here takes the same clean-up path as a failed write.
  if (!e) e = fault::Hit("secretscmd.bundle.keygen.write");
  if (!e) e = file->Sync();
  Error closed = file->Close();
  if (!e) e = closed;
  if (e) {
    // A partial key would block every retry ("already exists") and unlock
    // nothing; this run created the file, so it takes it away again.
    (void)root->Remove(base);
    drop_signing();
    return fail(5, Errorf("save {}: {}", out, e));
  }
  return r->Render(BundleView("secrets.bundle.keygen", out, 0, "", pair->Recipient, pair->Signer));
}

// Checks flags, output path, agent and recipient before it opens the store, and finds the signing
// key before it reads any secret. The bundle is written only when everything has been read and
// sealed, so a failure before that leaves an existing bundle as it was.
Error RunCreate(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](int code, const Error& e) {
    return Emit(*r, uf, CommandError(Errorf("secrets bundle create: {}", e), code));
  };
  auto& f = cmd.Flags();
  std::string out = f.GetString("output").value_or("");
  std::string profile = f.GetString("profile").value_or("");
  if (out.empty()) return fail(2, Error::New("--output FILE is required"));
  // A profile has 1 to 64 characters from lower-case letters, digits, hyphen and underscore:
  // ci-production passes, while CI prod fails on its capitals and its space.
  if (profile.empty() || profile.size() > 64 ||
      profile.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
    return fail(2, cibundle::ErrBundleProfile());
  // A missing --secret arrives here as an empty list. The agent refusal below calls front() on the
  // result, which is defined only for a non-empty list, so it depends on the parser refusing an
  // empty one.
  auto bindings =
      ParseBindings(f.GetStringArray("secret").value_or(std::vector<std::string>{}), kMaxBundlePairs, "--secret");
  if (!bindings.ok()) return fail(2, bindings.error());
  if (Error e = RefuseSymlinkOrDirectoryOutPath(out)) return fail(2, e);
  if (Error e = RefuseStdoutOrTTYDestination(out)) return fail(2, e);
  // Sealing a value to a key of one's choosing takes it out of the store
  // past every grant, so an agent may not do it for itself.
  auto above = DetectAgentAbove(cmd, "secrets bundle create");
  // Both agent outcomes are emitted directly and not through fail, which would replace their exit
  // code with one chosen here.
  if (!above.ok()) return Emit(*r, uf, above.error());
  if (above->above)
    return Emit(*r, uf,
                RefuseAgent(cmd, "secrets bundle create", bindings->front().ref, *above,
                            "an agent may not seal secrets to a key of its choosing"));
  // Trimming comes before every use, because the same string is checked, names the keyring entry
  // and is sealed to; a stray newline from a paste would otherwise change the entry name.
  std::string recipient(strutil::TrimSpace(f.GetString("encrypt-for").value_or("")));
  if (!age::ParseX25519Recipient(recipient).ok()) return fail(2, cibundle::ErrBundleRecipient());
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(5, store.error());
  auto signing = LoadSigningKey(cmd, *store.value().store, recipient);
  // A missing signing key or a bad recipient is a usage error with exit 2; the rest take the code
  // that fits the store failure.
  if (!signing.ok())
    return fail(errors::Is(signing.error(), cibundle::ErrNoSigningKey())   ? 2
                : errors::Is(signing.error(), cibundle::ErrBundleRecipient()) ? 2
                                                                              : StoreExitCode(signing.error()),
                signing.error());
  age::SecretBytes signing_key = age::SecretBytes::Adopt(std::move(signing).value());
  // The destructor clears the collected values on each way out, for example when the third secret
  // cannot be read after two were added.
  struct Cleared {
    cibundle::Payload p;
    ~Cleared() { p.Clear(); }
  } payload;
  payload.p.Profile = profile;
  payload.p.CreatedAt = std::chrono::system_clock::now();
  // Entries keep the order of the --secret flags. The first secret that cannot be read ends the
  // run, so no bundle with part of the selection is written, and the message names the variable it
  // was meant for.
  for (const RunBinding& b : *bindings) {
    auto got = store.value()->Get(cmd.Context(), b.ref);
    if (!got.ok()) return fail(StoreExitCode(got.error()), Errorf("read the secret for {}: {}", b.env, got.error()));
    age::SecretBytes value = age::SecretBytes::Adopt(std::move(got->first));
    payload.p.Entries.push_back({b.env, std::string(value.View())});
  }
  // The payload is moved into the call, and the guard then clears what is left in the local
  // object. The callback gives the sealing code the rule for acceptable variable names.
  auto sealed = cibundle::Seal(std::move(payload.p), recipient, signing_key.View(),
                               [](std::string_view n) { return secrets::ValidateExecEnvName(n); });
  if (!sealed.ok()) return fail(2, sealed.error());
  if (Error e = CreateParentDir(out)) return fail(5, e);
  // Unlike the key file, a bundle may replace an existing one, so there is no check that the path
  // is free.
  if (Error e = fsutil::WriteFileAtomicDurable(out, *sealed, 0600)) return fail(5, Errorf("write {}: {}", out, e));
  return r->Render(BundleView("secrets.bundle.create", out, static_cast<int>(bindings->size()), profile, ""));
}

// The Run callback reads its flag by the name registered in the prepare callback. The two strings
// must stay equal, since a flag that is not found falls back to an empty string and looks like a
// missing --key-out.
std::unique_ptr<Command> NewKeygenCmd() {
  auto cmd = NewLeaf("keygen --key-out PATH", "Create a dedicated CI decryption key");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunKeygen(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "The key pair serves one CI trust boundary (for example production, kept apart from staging). The secret "
        "half goes to --key-out with mode 0600 and is never printed: load it into the CI environment's secret "
        "store, then delete the file. The public recipient is printed; it is what `zv secrets bundle create "
        "--encrypt-for` takes. Never reuse the personal vault's passphrase, a recovery key or any device key "
        "here.\n\nKeygen also makes the pair's signing key and keeps it in the keyring beside your secrets (the "
        "Secret Service, or the encrypted file vault with --backend file), never in a file of the zv home: every "
        "bundle made for the recipient is signed with it, and the key file carries its public half on a second "
        "line, so the CI job refuses a bundle that anyone else sealed to the recipient. Load the whole key file, "
        "both lines, into CI.";
    spec.Effects =
        "Writes the 0600 key file (refusing to replace an existing one) and keeps the pair's signing key in the "
        "secrets backend (the file vault asks for its passphrase).";
    spec.Examples = {"zv secrets bundle keygen --key-out ./ci-production.key",
                     "zv secrets bundle keygen --key-out ./ci-staging.key --json"};
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "the key file was written"},
        {2, "no --key-out, or the path exists or is not a plain file path"},
        {5, "the key could not be generated or written"},
    };
    flags::RegisterUniversal(c);
    c.Flags().String("key-out", "", "", "File to write the CI decryption key to (mode 0600, must not exist)");
    RegisterBackendFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

// Pairs RunCreate with the flags it reads by name. As with keygen, a name changed on one side only
// would show up as an empty value at run time and not as a build error.
std::unique_ptr<Command> NewCreateCmd() {
  auto cmd = NewLeaf(
      "create --profile NAME --encrypt-for AGE_RECIPIENT --secret VAR=REF [--secret VAR=REF ...] --output FILE",
      "Seal the selected secrets into an encrypted CI bundle");
  cmd->Args = cmdtree::NoArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunCreate(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Each --secret REF is read from this device's vault and sealed under VAR to the CI key's public "
        "recipient. The selection is an explicit allowlist; there is no export-all. The bundle never carries "
        "grants, membership, device keys, recovery material, the ref names or any metadata. --profile names the "
        "trust boundary, and `zv secrets run --bundle` refuses a bundle whose profile is not the one it expects: "
        "use one bundle and one key per boundary. The bundle is signed with the signing key `zv secrets bundle "
        "keygen` made with the recipient, which it keeps in this machine's keyring; a recipient without one is "
        "refused. A signing key an earlier zv kept in ~/.zolvane/secrets/bundle-signing/ is moved into the keyring "
        "here, and its file removed. The vault may ask for its passphrase here, never in CI. An agent cannot seal "
        "secrets for itself: run this in a terminal you opened yourself.";
    spec.Effects = "Reads the selected secrets and writes the 0600 bundle file (replacing an existing one at --output).";
    spec.Examples = {
        "zv secrets bundle create --profile ci-production --encrypt-for age1... --secret DEPLOY_TOKEN=${REF} "
        "--output ci-production.zvv",
        "zv secrets bundle create --profile ci-staging --encrypt-for age1... --secret A=${REF_A} --secret "
        "B=${REF_B} --output ci-staging.zvv",
    };
    // RunCreate has no literal 3 or 6: those codes depend on what StoreExitCode and the agent
    // check return, so this table has to follow them.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "the bundle was written"},
        {2, "invalid flags, profile, recipient or selection, or no signing key for the recipient on this machine"},
        {3, "a selected secret does not exist"},
        {5, "the vault could not be read or the file could not be written"},
        {6, "an agent adapter runs above this process"},
    };
    flags::RegisterUniversal(c);
    auto& f = c.Flags();
    f.String("profile", "", "", "Trust-boundary label stored in the bundle, e.g. ci-production");
    f.String("encrypt-for", "", "", "Public age recipient (age1...) from `zv secrets bundle keygen`");
    f.StringArray("secret", "", {}, "VAR=REF: include secret REF, delivered as VAR (repeatable)");
    f.String("output", "", "", "Bundle file to write (mode 0600)");
    RegisterBackendFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace

// The parent command has no Run of its own. Both subcommands are built and attached inside the
// prepare callback, so they do not exist until it has run.
std::unique_ptr<Command> NewBundleCmd() {
  auto cmd = NewLeaf("bundle", "Seal selected secrets into an encrypted CI bundle");
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "A bundle carries an explicit allowlist of secrets in a versioned file sealed in the age format to a "
        "dedicated key. A protected CI job decrypts it locally and gives the values to one child process (`zv "
        "secrets run --bundle`): no cloud access and no interactive step in CI. It is not cloud sync: whoever "
        "holds the bundle and its key reads every value, the CI provider holds the key, the runner sees plaintext "
        "while the job runs, and a copy of a bundle cannot be revoked remotely.\n\nWhat a signature proves: the "
        "bundle was sealed by a program that could read the pair's signing key from this machine's keyring, where "
        "keygen put it, so nobody who merely knows the recipient, or holds the CI key file, can make one the job "
        "accepts. What it does not prove: who ran that program. Code running as your user reads the keyring as zv "
        "does (see `zv secrets run --help`) and can sign with the key; the signature says nothing either about "
        "whether the values are current or the bundle the newest one, since an older signed bundle opens until "
        "the pair is replaced.";
    spec.Effects = "Subcommands write only the file they are given.";
    spec.Examples = {
        "zv secrets bundle keygen --key-out ./ci-production.key",
        "zv secrets bundle create --profile ci-production --encrypt-for age1... --secret DEPLOY_TOKEN=${REF} "
        "--output ci-production.zvv",
    };
    flags::RegisterUniversal(c);
    c.AddCommand(NewKeygenCmd());
    c.AddCommand(NewCreateCmd());
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd
