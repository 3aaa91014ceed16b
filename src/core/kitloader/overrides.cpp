/*
 * Layers a user's kit.yaml over an already loaded kit. ApplyUserOverrides resolves the directory,
 * opens the file, checks that it truly lies under that directory, reads it with a size bound and
 * verifies the digest the document may declare about itself. Only then does it apply overrides,
 * appends and merges to the kit's exports. A directory or file that does not exist gives an empty
 * optional; other failures are errors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/internal.h"
#include "core/kitsource/local_fs.h"
#include "platform/env/env.h"
#include "install/skilltree/tree.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::kitloader {

// A document cannot contain its own hash, so the digest is taken over the text without its
// "sha256:" lines, at any indentation. For example "a\nsha256: x\nb" becomes "a\nb"; the other
// bytes stay as they are.
std::string StripSHA256Line(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    // Text ending in a newline yields one last empty piece, which adds nothing, so "a\n" comes
    // back as "a\n".
    bool final_piece = nl == std::string_view::npos;
    std::string_view piece = data.substr(pos, final_piece ? std::string_view::npos : nl - pos);
    if (!strutil::HasPrefix(strutil::TrimSpace(piece), "sha256:")) {
      out += piece;
      if (!final_piece) out += '\n';
    }
    if (final_piece) break;
    pos = nl + 1;
  }
  return out;
}

std::string UserOverridePath(const std::string& dir, const std::string& id) {
  return pathx::Join({pathx::Clean(dir), id, "kit.yaml"});
}

namespace {

std::string HexDigest(std::string_view data) {
  std::string d = skilltree::DigestOf(data);  // "sha256:<hex>"
  return d.substr(d.find(':') + 1);
}

}  // namespace

Result<std::optional<Kit>> ApplyUserOverrides(const ctx::Context&, const Kit& kit,
                                              const std::string& id, const std::string& dir,
                                              io::Writer* warn, bool) {
  const std::string clean_dir = pathx::Clean(dir);
  const std::string file = UserOverridePath(dir, id);
  auto real_dir = kitsource::EvalSymlinks(clean_dir);
  if (!real_dir.ok()) {
    if (fsutil::ErrnoOf(real_dir.error()) == ENOENT) return std::optional<Kit>();
    return Errorf("kitloader: user overrides: eval symlinks on dir: {}", real_dir.error());
  }
  // Not blocking on the open: a pipe at the name cannot hang the load.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    if (err == ENOENT) return std::optional<Kit>();
    return Errorf("kitloader: user overrides: open {}: {}", file,
                  fsutil::NewPathError("open", file, fsutil::Errno(err)));
  }
  fsutil::File f(fd, file);
  auto real_file = kitsource::EvalSymlinks(file);
  if (!real_file.ok())
    return Errorf("kitloader: user overrides: eval symlinks on file: {}", real_file.error());
  std::string prefix = *real_dir;
  // The slash makes the prefix end at a path component: without it, /u/kits would also match
  // /u/kits-old/kit.yaml. A root of "/" already has one.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!strutil::HasPrefix(*real_file, prefix))
    return Error::New(fmt::format("kitloader: user overrides: path escape: {} is outside {}",
                                  *real_file, *real_dir));
  auto info = f.Stat();
  if (!info.ok()) return Errorf("kitloader: user overrides: read {}: {}", file, info.error());
  // The non-blocking open succeeds on a pipe, so this check is what turns one away before the
  // read.
  if (!info->IsRegular())
    return Error::New(fmt::format("kitloader: user overrides: read {}: not a regular file", file));
  // Asking for one byte past the limit tells a file of exactly the limit, which passes, from a
  // longer one.
  auto data = f.ReadAll(kMaxKitYAMLBytes + 1);
  if (!data.ok()) return Errorf("kitloader: user overrides: read {}: {}", file, data.error());
  if (data->size() > kMaxKitYAMLBytes)
    return Error::New(fmt::format("kitloader: user overrides: {} exceeds 1 MiB limit", file));
  ZV_ASSIGN_OR_RETURN(rawKit doc, ParseRaw(*data, file));
  if (!doc.SHA256.empty()) {
    std::string computed = HexDigest(StripSHA256Line(*data));
    if (strutil::ToLower(doc.SHA256) != computed)
      return Error::New(
          fmt::format("kitloader: user overrides: sha256 mismatch for {}: declared {}, computed {}",
                      file, strutil::Quote(doc.SHA256), strutil::Quote(computed)));
  }
  if (warn != nullptr) {
    if (env::Lookup("ZOLVANE_QUIET_OVERRIDES") != "1")
      (void)warn->Write(fmt::format("[!] user override active: {}\n", file));
  }
  auto fail = [](const Error& e) { return Errorf("kitloader: user overrides: {}", e); };
  // Each layer works on the result of the one before, so an append extends an overridden value and
  // a merge sees both.
  ExportMap exports = ApplyOverrides(kit.Exports, doc.Overrides);
  auto appended = ApplyAppends(exports, doc.Appends);
  if (!appended.ok()) return fail(appended.error());
  auto merged = ApplyMerges(*appended, doc.Merges);
  if (!merged.ok()) return fail(merged.error());
  Kit out;
  // Only the exports are layered; the identity fields stay those of the base kit, whatever the
  // user document holds.
  out.Name = kit.Name;
  out.Version = kit.Version;
  out.Description = kit.Description;
  out.Extends = kit.Extends;
  out.Exports = std::move(merged).value();
  return std::optional<Kit>(std::move(out));
}

}  // namespace zv::kitloader
