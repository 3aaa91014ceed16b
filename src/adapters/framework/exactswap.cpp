// The exact configuration strip: a shared configuration file rewritten in
// place so that it ends up holding exactly the transform's output of
// exactly the bytes that were read, or is left as it was.
//
// The user's editor, Claude Code or Codex may write the same file while we
// do, and the lifecycle lock stops none of them. So the file is reached
// through folder handles whose identities are proven again before every
// move, entries are moved only by an exchange or renames that never replace,
// and bytes are compared rather than timestamps. When another writer's change meets
// ours, both versions stay and the error says where the old bytes are.
// The new bytes replace the old in one exchange of names, never by moving
// the file away first: a kill at any moment leaves a whole file.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "adapters/framework/exactswap.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "install/installtxn/anchor.h"

namespace zv::framework {

namespace {

using installtxn::FileIdentity;

Result<FileIdentity> FdIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New(std::string("fstat: ") + std::strerror(errno));
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The whole content behind fd, from its start.
Result<std::string> ReadAllFrom(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

bool OwnerWrite(uint32_t mode) { return (mode & 0200) != 0; }

// One configuration file opened for an exact strip.
struct ExactInput {
  std::string path;   // as the caller passed it
  std::string clean;  // absolute and clean
  installtxn::Anchor anchor;
  fsutil::Root parent;
  std::string parentRel;
  FileIdentity parentIdentity;
  std::string leaf;
  fsutil::File file;
  FileIdentity fileIdentity;
  std::string data;
  uint32_t mode = 0;

  ~ExactInput() {
    (void)file.Close();
    (void)parent.Close();
    anchor.Close();
  }

  Error ValidateParent() const {
    if (Error e = anchor.Validate()) return e;
    if (Error e = anchor.ValidateTargetParents()) return e;
    auto own = FdIdentity(parent.fd());
    if (!own.ok() || *own != parentIdentity) return Error::New("config parent handle identity changed");
    const fsutil::Root& a = anchor.root.get();
    if (parentRel == ".") {
      auto id = FdIdentity(a.fd());
      if (!id.ok() || *id != parentIdentity) return Error::New("config parent path identity changed");
      return {};
    }
    auto fi = a.Lstat(parentRel);
    if (!fi.ok() || fi->IsSymlink() || !fi->IsDir() ||
        installtxn::IdentityOf(*fi) != parentIdentity)
      return Error::New("config parent path identity changed");
    return {};
  }

  Error ValidateOpenedBytes() const {
    if (!file.is_open()) return Error::New("config input handle is unavailable");
    auto now = ReadAllFrom(file.fd());
    if (!now.ok()) return now.error();
    if (*now != data) return Error::New("config input bytes changed");
    return {};
  }

  // The entry under name is still the file that was read, with its bytes.
  Error ValidateInputAt(const std::string& name, const char* message) const {
    if (Error e = ValidateParent()) return e;
    auto fi = parent.Lstat(name);
    if (!fi.ok()) return fi.error();
    if (fi->IsSymlink() || !fi->IsRegular() || installtxn::IdentityOf(*fi) != fileIdentity ||
        OwnerWrite(fi->Perm()) != OwnerWrite(mode))
      return Error::New(message);
    return ValidateOpenedBytes();
  }
  Error ValidateCanonicalInput() const {
    return ValidateInputAt(leaf, "config identity, type, or mode changed");
  }
  Error ValidatePreservedInput(const std::string& name) const {
    return ValidateInputAt(name, "preserved config input identity, type, or mode changed");
  }

  Error ValidateInstalledOutput(const FileIdentity& stage, const std::string& output) const {
    if (Error e = ValidateParent()) return e;
    auto fi = parent.Lstat(leaf);
    if (!fi.ok()) return fi.error();
    if (fi->IsSymlink() || !fi->IsRegular() || installtxn::IdentityOf(*fi) != stage ||
        OwnerWrite(fi->Perm()) != OwnerWrite(mode))
      return Error::New("config output identity, type, or mode changed");
    auto f = parent.OpenFile(leaf, O_RDONLY | O_CLOEXEC, 0);
    if (!f.ok()) return f.error();
    auto bytes = ReadAllFrom(f->fd());
    if (!bytes.ok()) return bytes.error();
    if (*bytes != output) return Error::New("config output bytes changed");
    return {};
  }
};

// The input, or none when the file is absent.
Result<std::unique_ptr<ExactInput>> OpenExactInput(const std::string& path) {
  auto clean = installtxn::AbsClean(path);
  if (!clean.ok()) return Errorf("kit uninstall: resolve config {}: {}", path, clean.error());
  auto in = std::make_unique<ExactInput>();
  in->path = path;
  in->clean = *clean;
  in->anchor.target = *clean;
  if (Error e = in->anchor.Open()) return Errorf("kit uninstall: anchor config {}: {}", path, e);
  if (Error e = in->anchor.ValidateTargetParents())
    return Errorf("kit uninstall: validate config parents {}: {}", path, e);
  const fsutil::Root& a = in->anchor.root.get();
  auto fi = a.Lstat(in->anchor.rel);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return std::unique_ptr<ExactInput>();
    return Errorf("kit uninstall: inspect config {}: {}", path, fi.error());
  }
  if (fi->IsSymlink() || !fi->IsRegular())
    return Error::New(fmt::format("kit uninstall: config path is not a real regular file: {}", path));
  const std::string rel = in->anchor.rel;
  const size_t slash = rel.rfind('/');
  in->parentRel = slash == std::string::npos ? "." : rel.substr(0, slash);
  in->leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  in->mode = fi->Perm() & 0777;
  auto parent = in->parentRel == "." ? a.Dup()
                                     : fsutil::OpenDescendantRootNoFollow(a, in->parentRel, false, 0);
  if (!parent.ok()) return Errorf("kit uninstall: open config parent {}: {}", path, parent.error());
  in->parent = std::move(parent).value();
  auto pid = FdIdentity(in->parent.fd());
  if (!pid.ok()) return Errorf("kit uninstall: inspect config parent {}: {}", path, pid.error());
  in->parentIdentity = *pid;
  auto f = in->parent.OpenFile(in->leaf, O_RDONLY | O_CLOEXEC, 0);
  if (!f.ok()) return Errorf("kit uninstall: open config {}: {}", path, f.error());
  in->file = std::move(f).value();
  auto st = in->file.Stat();
  if (!st.ok() || !st->IsRegular() || !fsutil::SameFile(*st, *fi))
    return Error::New(fmt::format("kit uninstall: config identity changed while opening: {}", path));
  in->fileIdentity = installtxn::IdentityOf(*st);
  auto data = ReadAllFrom(in->file.fd());
  if (!data.ok()) return Errorf("kit uninstall: read config {}: {}", path, data.error());
  in->data = std::move(data).value();
  if (Error e = in->ValidateCanonicalInput())
    return Errorf("kit uninstall: config changed while reading {}: {}", path, e);
  return in;
}

Result<FileIdentity> StageOutput(const ExactInput& in, const std::string& name,
                                 const std::string& bytes) {
  auto f = in.parent.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!f.ok()) return f.error();
  auto drop = [&](Error e) -> Result<FileIdentity> {
    (void)f->Close();
    (void)in.parent.Remove(name);
    return e;
  };
  if (Error e = f->Write(bytes)) return drop(e);
  if (Error e = f->Chmod(in.mode)) return drop(e);
  if (Error e = f->Close()) {
    (void)in.parent.Remove(name);
    return e;
  }
  auto fi = in.parent.Lstat(name);
  if (!fi.ok() || !fi->IsRegular() || fi->IsSymlink() || OwnerWrite(fi->Perm()) != OwnerWrite(in.mode)) {
    (void)in.parent.Remove(name);
    if (!fi.ok()) return fi.error();
    return Error::New("staged config output mode or type changed");
  }
  return installtxn::IdentityOf(*fi);
}

}  // namespace

std::vector<std::string> RestoreLeftoverConfigInputs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const std::string dir = pathx::Dir(pathx::Clean(path));
    const std::string leaf = pathx::Base(pathx::Clean(path));
    auto root = fsutil::Root::Open(dir);
    if (!root.ok()) continue;
    auto entries = root->ReadDir(".");
    if (!entries.ok()) continue;
    const std::string prefix = ".zv-tmp." + leaf + ".";
    std::vector<std::string> found;
    for (const fsutil::DirEntry& e : *entries) {
      if (e.name.rfind(prefix, 0) != 0) continue;
      const std::string tail = e.name.substr(prefix.size());
      if (tail.size() != 14 || tail.compare(8, 6, ".input") != 0) continue;
      if (tail.find_first_not_of("0123456789abcdef") < 8) continue;
      auto fi = root->Lstat(e.name);
      if (fi.ok() && fi->IsRegular() && !fi->IsSymlink()) found.push_back(e.name);
    }
    if (found.empty()) continue;
    auto here = root->Lstat(leaf);
    const bool empty = !here.ok() && fsutil::IsNotExist(here.error());
    if (empty && found.size() == 1) {
      if (Error e = fsutil::RenameRootNoReplace(*root, found[0], leaf)) {
        out.push_back(fmt::format("{} is missing and its copy {} could not be put back: {}", path,
                                  pathx::Join({dir, found[0]}), e.Message()));
      } else {
        out.push_back(fmt::format("put back {} from {}, which an interrupted uninstall had left",
                                  path, pathx::Join({dir, found[0]})));
      }
      continue;
    }
    for (const std::string& f : found)
      out.push_back(fmt::format(
          "{} holds an earlier copy of {} that an interrupted uninstall left; compare the two, "
          "then remove the copy",
          pathx::Join({dir, f}), path));
  }
  return out;
}

std::string RandomSuffix() {
  unsigned char b[4];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    return std::to_string(::getpid());
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

Result<bool> ConfigStripTransformWouldChange(const std::string& path,
                                             const ConfigStripTransform& transform) {
  if (!transform)
    return Error::New(fmt::format("kit uninstall: config strip transform is unavailable for {}", path));
  auto in = OpenExactInput(path);
  if (!in.ok()) return in.error();
  if (*in == nullptr) return false;
  auto out = transform((*in)->data);
  if (!out.ok()) return out.error();
  return out->changed;
}

Result<bool> ApplyExactConfigStrip(const std::string& path, const ConfigStripTransform& transform,
                                   const std::function<Error()>& before_commit,
                                   std::string* written, uint32_t* written_mode,
                                   const std::function<Error(const std::string&, uint32_t)>& intent) {
  if (!transform)
    return Error::New(fmt::format("kit uninstall: config strip transform is unavailable for {}", path));
  auto opened = OpenExactInput(path);
  if (!opened.ok()) return opened.error();
  if (*opened == nullptr) return false;
  ExactInput& in = **opened;
  auto out = transform(in.data);
  if (!out.ok()) return out.error();
  if (!out->changed) return false;
  const std::string suffix = RandomSuffix();
  const std::string stage = ".zv-tmp." + in.leaf + "." + suffix + ".stage";
  if (intent) {
    if (Error e = intent(out->bytes, in.mode))
      return Errorf("kit uninstall: journal config strip {}: {}", path, e);
  }
  auto stage_id = StageOutput(in, stage, out->bytes);
  if (!stage_id.ok()) return Errorf("kit uninstall: stage config strip {}: {}", path, stage_id.error());
  bool pending = true;
  struct StageGuard {
    const ExactInput& in;
    const std::string& name;
    bool& pending;
    ~StageGuard() {
      if (pending) (void)in.parent.Remove(name);
    }
  } guard{in, stage, pending};
  if (before_commit) {
    if (Error e = before_commit()) return e;
  }
  if (Error e = in.ValidateCanonicalInput())
    return Errorf("kit uninstall: config changed before commit {}: {}", path, e);
  // One exchange puts the new bytes under the file's name and the old ones
  // under the stage's: the name never goes missing, so a kill at any point
  // leaves the file whole (old or new), and the old file is still at hand
  // to prove that the exchange replaced exactly what was read.
  Error swapped = fsutil::ExchangeRootFiles(in.parent, stage, in.leaf);
  if (swapped && fsutil::ExchangeUnsupported(swapped)) {
    // Without an exchange, a rename over the file: still one atomic
    // replace, proven against the input right before it.
    if (Error e = in.ValidateCanonicalInput())
      return Errorf("kit uninstall: config changed before commit {}: {}", path, e);
    if (::renameat(in.parent.fd(), stage.c_str(), in.parent.fd(), in.leaf.c_str()) != 0)
      return Errorf("kit uninstall: install config output {}: {}", path, std::strerror(errno));
    pending = false;
    if (Error e = in.ValidateInstalledOutput(*stage_id, out->bytes))
      return Errorf("kit uninstall: verify config output {}: {}", path, e);
    if (written != nullptr) *written = out->bytes;
    if (written_mode != nullptr) *written_mode = in.mode;
    return true;
  }
  if (swapped) return Errorf("kit uninstall: install config output {}: {}", path, swapped);
  // The stage's name holds what the file's name held: when that is not the
  // input read (another writer replaced it meanwhile), exchange back, so
  // that their file keeps the name and ours goes.
  if (Error e = in.ValidatePreservedInput(stage)) {
    Error back = fsutil::ExchangeRootFiles(in.parent, stage, in.leaf);
    if (back) {
      pending = false;
      return Errorf(
          "kit uninstall: config changed during commit {}: {}; putting it back failed ({}): the "
          "file it replaced is at {}",
          path, e, back, pathx::Join({pathx::Dir(in.clean), stage}));
    }
    return Errorf("kit uninstall: config changed during commit {}: {}", path, e);
  }
  if (Error e = in.ValidateInstalledOutput(*stage_id, out->bytes)) {
    Error back = fsutil::ExchangeRootFiles(in.parent, stage, in.leaf);
    if (back) {
      pending = false;
      return Errorf("kit uninstall: verify config output {}: {}; the earlier file is at {}", path, e,
                    pathx::Join({pathx::Dir(in.clean), stage}));
    }
    return Errorf("kit uninstall: verify config output {}: {}", path, e);
  }
  // The old file, now under the stage's name, goes; a kill before this
  // leaves it for the journal's recovery, which knows its bytes.
  (void)in.file.Close();
  pending = false;
  if (Error e = in.parent.Remove(stage); e && !fsutil::IsNotExist(e))
    return Errorf("kit uninstall: remove the replaced config {}: {}", path, e);
  if (written != nullptr) *written = out->bytes;
  if (written_mode != nullptr) *written_mode = in.mode;
  return true;
}

}  // namespace zv::framework
