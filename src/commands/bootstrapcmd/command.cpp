/*
 * Fetches one release archive and commits it to a new file. Run builds a release client, Download
 * resolves the manifest and picks the artifact for this platform, and WriteVerifiedArchive stores
 * the bytes in a temporary file that Commit links to the final name. Two things tie the file steps
 * together: the open handle on the parent folder, and the identity of the temporary file taken
 * from its descriptor. Later checks compare against these two rather than trusting a path, so both
 * must be recorded before Commit runs.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/help/configure.h"
#include "commands/bootstrapcmd/bootstrapcmd.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/modetext.h"
#include "platform/fsutil/root.h"
#include "platform/registryurl/registryurl.h"
#include "state/binaryupdate/client.h"
#include "state/binaryupdate/target.h"

namespace zv::bootstrapcmd {

namespace {

using cmdtree::Command;
using fsutil::FileInfo;

// Bounds the retries after a name collision; another kind of open error ends the search at once.
constexpr int kTempAttempts = 10;

// Puts the command's prefix on the cause and sets the exit code on the outer error, the one that
// is returned.
Error Fail(int code, Error cause) {
  return Errorf("bootstrap-download: {}", cause).WithExitCode(code);
}

// Calling an empty std::function throws, so the hook is tested first.
void Step(std::string_view name) {
  if (CommitStepHook()) CommitStepHook()(name);
}

// ".zv-bootstrap-" + 26 characters of base 32 (128 random bits) + ".verified".
std::string TempName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  std::string out = ".zv-bootstrap-";
  // acc takes in bytes from the right and bits counts those not yet written out. The first byte
  // gives one character and leaves 3 bits; the next makes 11, which gives two more and leaves 1.
  // Bits already used stay in acc and are shifted out at the top, which does no harm because at
  // most 12 low bits are needed and the mask keeps 5.
  unsigned bits = 0, acc = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 128 bits make 25 full groups of 5 with 3 bits left over. These move to the top of a last group
  // padded with zeros: 101 becomes 10100, which is 20, the letter U.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out + ".verified";
}

// The result is absolute because the parent is looked up by path again during the commit, and a
// relative path would then depend on the working directory. A directory name too long for the
// buffer makes getcwd fail, and that error is returned.
Result<std::string> Absolute(const std::string& path) {
  if (pathx::IsAbs(path)) return pathx::Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::Errno(errno);
  return pathx::Clean(pathx::Join({buf, path}));
}

// The open root's own identity.
Result<FileInfo> RootIdentity(const fsutil::Root& root) { return root.Lstat("."); }

// Removes name inside root only while it still names the file recorded.
Error RemoveIfSame(const fsutil::Root& root, const std::string& name, const FileInfo& want) {
  auto look = root.Lstat(name);
  // A missing name counts as success. WriteVerifiedArchive relies on this, since after a good
  // commit the temporary name is already gone when it cleans up.
  if (!look.ok()) return fsutil::IsNotExist(look.error()) ? Error() : look.error();
  if (!fsutil::SameFile(*look, want)) return Error::New("path changed before cleanup");
  return root.Remove(name);
}

// Compares the folder behind the open handle with the one the path names now. If the folder was
// renamed and another put in its place, the handle still reaches the old one, and the archive
// would not be where the user asked for it. Lstat does not follow a link, so a symlink put in the
// folder's place is noticed as well.
Error CheckAnchored(const fsutil::Root& root, const std::string& parent) {
  auto self = RootIdentity(root);
  if (!self.ok()) return Errorf("inspect anchored output parent: {}", self.error());
  auto now = fsutil::Lstat(parent);
  if (!now.ok()) return Errorf("inspect current output parent: {}", now.error());
  if (!now->IsDir() || now->IsSymlink() || !fsutil::SameFile(*now, *self))
    return Error::New("output parent changed during commit");
  return {};
}

// The temporary file is written; link it in under the final name and make
// sure every name still means what it should.
Error Commit(const fsutil::Root& root, const std::string& parent, fsutil::File& file,
             const std::string& tmp, const FileInfo& tmp_info, const std::string& base,
             bool* committed) {
  // The bytes are written and synced before this link, so the final name never shows a partial
  // archive. A file that took the name after the earlier existence check is reported here instead
  // of being replaced.
  if (Error e = fsutil::LinkRootNoReplace(root, tmp, base)) {
    if (fsutil::IsExist(e)) return Error::New("output already exists");
    return Errorf("commit verified archive without replacement: {}", e);
  }
  *committed = true;
  // committed is set before the first check, so a failure from here on makes WriteVerifiedArchive
  // try to take the final name away again.
  Step("linked");
  auto final_look = root.Lstat(base);
  if (!final_look.ok()) return Errorf("inspect committed archive: {}", final_look.error());
  // The link was made by name, so another file placed under the temporary name would have been
  // linked instead. Comparing with the identity taken from the open descriptor detects that.
  if (!tmp_info.IsRegular() || !final_look->IsRegular() ||
      !fsutil::SameFile(*final_look, tmp_info))
    return Error::New("temporary archive changed before commit");
  ZV_TRY_STATUS(CheckAnchored(root, parent));
  // The temporary name goes only after the final one has been confirmed. Both are links to the
  // same file, so removing this one leaves the data in place.
  if (Error e = RemoveIfSame(root, tmp, tmp_info))
    return Errorf("remove temporary archive after commit: {}", e);
  Step("temporary removed");
  // Looks at the final name again, because the first check says nothing about changes made while
  // the temporary name was being removed.
  auto again = root.Lstat(base);
  if (!again.ok()) return Errorf("reinspect committed archive: {}", again.error());
  if (!again->IsRegular() || !fsutil::SameFile(*again, tmp_info))
    return Error::New("committed archive changed before success");
  ZV_TRY_STATUS(CheckAnchored(root, parent));
  if (auto st = file.Stat(); !st.ok())
    return Errorf("reinspect verified archive handle: {}", st.error());
  return {};
}

Result<std::string> Download(const ctx::Context& ctx, const binaryupdate::Client& client,
                             const std::string& channel, const std::string& version) {
  // Without a key no signature can be checked, so the command stops before it asks for a manifest.
  if (client.Keys.empty()) return Error::New("no embedded release public keys are available");
  auto m = client.Resolve(ctx, binaryupdate::NormalizeChannel(channel), version);
  if (!m.ok()) return Errorf("authenticate release metadata: {}", m.error());
  const std::string os = binaryupdate::PlatformOS(), arch = binaryupdate::PlatformArch();
  const binaryupdate::Artifact* found = nullptr;
  int count = 0;
  for (const binaryupdate::Artifact& a : m->Artifacts) {
    if (a.Kind != "cli" || a.OS != os || a.Arch != arch) continue;
    found = &a;
    ++count;
  }
  // Both no match and several matches are refused, so a manifest listing two fitting archives
  // fails instead of yielding the last one. A count of 1 also guarantees that found is set; it
  // points into m, which lives until the function returns.
  if (count != 1) return Error::New("signed manifest has no unique CLI artifact for this platform");
  auto bytes = client.Download(ctx, *found);
  if (!bytes.ok()) return Errorf("authenticate release archive: {}", bytes.error());
  return bytes;
}

// The release root as the release client takes it (a blank value falls
// back to $ZOLVANE_BINARY_UPDATE_URL, then the release host). The client is
// made here rather than by binaryupdate::NewClient: that one loads, and
// announces as trusted, the environment's key, which this command never
// trusts.
std::string ReleaseRoot(const std::string& flag) {
  std::string r = flag;
  // The flag's default is the release root, so the environment variable is read only when the flag
  // is passed as blank. Trimming serves the test alone; the value itself keeps its spaces but
  // loses trailing slashes.
  if (strutil::TrimSpace(r).empty()) r = env::Get("ZOLVANE_BINARY_UPDATE_URL");
  if (strutil::TrimSpace(r).empty()) r = std::string(registryurl::kReleaseRootURL);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Internal installer primitive that authenticates signed release metadata and writes "
      "verified bytes to an output path.";
  s.Examples = {"zv bootstrap-download --channel beta --output /tmp/zv-release.tar.gz"};
  s.Effects = "Downloads and verifies signed release archive; writes archive to --output path.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "authentication, download or write failure"},
      {2, "--output is missing"},
  };
  return s;
}

}  // namespace

// One hook for the whole process, created on first use. It is returned by reference, so assigning
// to the result replaces it, and it stays set until assigned again.
std::function<void(std::string_view)>& CommitStepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Writes the bytes as given and checks no digest, so the caller must pass bytes that have already
// been verified.
Error WriteVerifiedArchive(const std::string& output, std::string_view bytes) {
  ZV_ASSIGN_OR_RETURN(std::string abs, Absolute(output));
  const std::string parent = pathx::Dir(abs), base = pathx::Base(abs);
  ZV_ASSIGN_OR_RETURN(FileInfo parent_look, fsutil::Lstat(parent));
  if (!parent_look.IsDir() || parent_look.IsSymlink())
    return Error::New("output parent must be a real directory");
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(parent));
  ZV_ASSIGN_OR_RETURN(FileInfo root_id, RootIdentity(root));
  // The folder could be swapped between the Lstat and the open. Equal identities tie the handle to
  // the folder that was just checked.
  if (!fsutil::SameFile(root_id, parent_look))
    return Error::New("output parent changed while opening it");
  // Gives an early, clear message with the type of the existing entry. What keeps an existing file
  // from being replaced is the link step in Commit.
  if (auto look = root.Lstat(base); look.ok()) {
    return Error::New(
        fmt::format("output already exists ({})", fsutil::ModeText(look->mode & S_IFMT)));
  } else if (!fsutil::IsNotExist(look.error())) {
    return look.error();
  }

  std::string tmp;
  fsutil::File file;
  for (int i = 0; i < kTempAttempts && !file.is_open(); ++i) {
    tmp = TempName();
    // O_EXCL fails on an existing name, even a symlink, so the file opened is one this call
    // created.
    auto opened = root.OpenFile(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (opened.ok()) {
      file = std::move(*opened);
    } else if (!fsutil::IsExist(opened.error())) {
      return opened.error();
    }
  }
  if (!file.is_open()) return Error::New("could not allocate a unique temporary archive");
  auto tmp_info = file.Stat();
  if (!tmp_info.ok()) {
    // Without its identity the file cannot be told apart from one planted
    // under its name, so it is left in place.
    (void)file.Close();
    return tmp_info.error();
  }
  bool committed = false;
  // The mode given to open is reduced by the umask: 0277 would leave 0400. Chmod sets exactly
  // 0600.
  Error err = file.Chmod(0600);
  if (!err) err = file.Write(bytes);
  // Synced before Commit, so that the contents are flushed before the final name exists.
  if (!err) err = file.Sync();
  if (!err) err = Commit(root, parent, file, tmp, *tmp_info, base, &committed);
  (void)file.Close();
  (void)RemoveIfSame(root, tmp, *tmp_info);
  // Takes back the final name after a failed check, provided it still names the file written here.
  // Cleanup results are dropped so that the caller sees the error that came first.
  if (err && committed) (void)RemoveIfSame(root, base, *tmp_info);
  return err;
}

std::unique_ptr<Command> NewCmd(const std::string& version) {
  const std::string running = strutil::TrimSpace(version).empty() ? "dev" : version;
  auto cmd = std::make_unique<Command>(
      "bootstrap-download", "Download a release archive after embedded-key verification");
  cmd->Hidden = true;
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  cmdtree::FlagSet& fs = cmd->Flags();
  fs.String("channel", "", "stable", "Release channel (dev, beta, stable)");
  fs.String("version", "", "", "Authenticate a specific version instead of a channel pointer");
  fs.String("registry-url", "", std::string(registryurl::kReleaseRootURL),
            "Signed binary release registry root");
  fs.String("output", "", "", "New path for the verified release archive");
  fs.Bool("verbose", "V", false, "Extra diagnostic output on stderr");
  // running is captured by value because Run is called after NewCmd has returned.
  cmd->Run = [running](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    const std::string output = f.GetString("output").value_or("");
    if (strutil::TrimSpace(output).empty())
      return Error::New("bootstrap-download: --output is required").WithExitCode(2);
    binaryupdate::Client client;
    client.BaseURL = ReleaseRoot(f.GetString("registry-url").value_or(""));
    client.Keys = binaryupdate::EmbeddedPublicKeys();
    client.CurrentVersion = running;
    // The whole archive is in memory before the output path is touched, so a failed download
    // leaves no file behind.
    auto bytes = Download(c.Context(), client, f.GetString("channel").value_or(""),
                          f.GetString("version").value_or(""));
    if (!bytes.ok()) return Fail(1, bytes.error());
    if (Error e = WriteVerifiedArchive(output, *bytes))
      return Fail(1, Errorf("write verified release archive: {}", e));
    return c.OutOrStdout().Write(
        fmt::format("[OK] verified release archive written to {}\n", output));
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::bootstrapcmd
