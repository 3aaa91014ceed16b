// Reading config.yaml as a generic document.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/config/config.h"
#include "platform/fsutil/errors.h"
#include "platform/yamlx/tojson.h"

namespace zv::config {

namespace {

// Keeps the cause's message and wraps it in a ConfigReadError, so callers can pick it out with
// AsConfigReadError. The parse flag tells malformed YAML from a failure to read the file.
Error ReadFailure(Error cause, bool parse = false) {
  std::string msg = cause.Message();
  return Error::Typed(std::move(msg), ConfigReadError{parse, cause}, {cause});
}

}  // namespace

const ConfigReadError* AsConfigReadError(const Error& err) {
  return errors::As<ConfigReadError>(err);
}

// The empty key turns off the shortcut, so the document is always parsed.
Result<ConfigDocument> ReadConfigDocument(const std::string& path) {
  return ReadConfigDocumentMentioning(path, {});
}

Result<ConfigDocument> ReadConfigDocumentMentioning(const std::string& path,
                                                    std::string_view key) {
  ConfigDocument doc;
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the read;
  // it is refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is no error: the document comes back with present still unset.
    if (errno == ENOENT || errno == ENOTDIR) return doc;
    return ReadFailure(fsutil::Errno(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ReadFailure(fsutil::Errno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadFailure(Error::New("not a regular file"));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return ReadFailure(Error::New("file is larger than 4 MiB"));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ReadFailure(fsutil::Errno(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since the file can grow after fstat.
    if (bytes.size() > kMaxConfigBytes) {
      ::close(fd);
      return ReadFailure(Error::New("file is larger than 4 MiB"));
    }
  }
  ::close(fd);
  doc.present = true;
  // Without the key anywhere in the text, parsing is skipped: the caller gets the bytes but no
  // root, and a syntax error goes unreported. A match inside a comment merely costs a parse.
  if (!key.empty() && bytes.find(key) == std::string::npos) {
    doc.bytes = std::move(bytes);
    return doc;
  }
  yamlx::ParseOptions opts;
  opts.max_bytes = kMaxConfigBytes;
  auto parsed = yamlx::Parse(bytes, opts);
  if (!parsed.ok()) return ReadFailure(parsed.error(), true);
  // An empty file is present but has no root.
  if (parsed->root && !parsed->root->IsNull()) doc.root = std::move(parsed->root);
  doc.bytes = std::move(bytes);
  return doc;
}

Result<json::Value> ConfigTree(const ConfigDocument& doc) {
  // Also the result for a document whose parse was skipped.
  if (!doc.root) return json::Value::MakeObject();
  if (!doc.root->IsMapping()) return Error::New("config document is not a mapping");
  return yamlx::ToJSON(*doc.root);
}

}  // namespace zv::config
