/*
 * Gives configuration merges a read step and a guarded write step. The snapshot from the first
 * carries the path, the exact bytes and whether the file existed, and the second compares these
 * with the disk before it replaces anything. A caller changes the parsed object in between and
 * passes the new bytes with the same snapshot.
 */
#include "adapters/cursor/configfile.h"

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {

using strutil::Quote;

Result<std::optional<ConfigSnapshot>> LoadMergeableConfig(Emission& em, std::string_view label,
                                                          std::string_view file, StepResult& out) {
  ConfigSnapshot snap;
  snap.path = pathx::Join({em.Root, std::string(file)});
  // A missing path is accepted, since the first merge creates the file.
  if (Error e = ValidateCursorRuntimeConfigPath(em.Anchor, em.Root, snap.path, true, nullptr);
      e && !fsutil::IsNotExist(e))
    return Errorf("cursor {}: validate {}: {}", label, Quote(snap.path), e);
  snap.existed = true;
  if (auto data = fsutil::ReadFile(snap.path); data.ok()) {
    snap.bytes = std::move(data).value();
  } else if (fsutil::IsNotExist(data.error())) {
    // Kept apart from empty bytes: an existing empty file and a missing one both give an empty
    // object, but the write step checks them differently.
    snap.existed = false;
  } else {
    return Errorf("cursor {}: snapshot {}: {}", label, Quote(snap.path), data.error());
  }
  if (!snap.bytes.empty()) {
    auto parsed = json::Decode(snap.bytes);
    if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
      std::string why = parsed.ok() ? fmt::format("the document is {}, not an object",
                                                  json::TypeName(*parsed))
                                    : parsed.error().Message();
      out.Warnings.push_back(fmt::format(
          "cursor: existing {} is invalid JSON \u2014 skipping merge: {}", file, why));
      // This is a success without a value, so callers must test the optional as well as the result
      // before merging.
      return std::optional<ConfigSnapshot>();
    }
    if (parsed->is_object()) snap.doc = parsed->as_object();
  }
  return std::optional<ConfigSnapshot>(std::move(snap));
}

Error StoreMergedConfig(Emission& em, std::string_view label, const ConfigSnapshot& snap,
                        const std::string& bytes) {
  const std::string& path = snap.path;
  // The observer first, as for every owned write (emitter.cpp).
  if (Error e = NotifyBeforeMutation(em.Ctx, path))
    return Errorf("cursor {}: prepare mutation {}: {}", label, Quote(path), e);
  // Runs before the second path check, so that the check sees the folder the file will be written
  // into.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750))
    return Errorf("cursor {}: mkdir: {}", label, e);
  if (Error e = ValidateCursorRuntimeConfigPath(em.Anchor, em.Root, path, true, nullptr);
      e && !fsutil::IsNotExist(e))
    return Errorf("cursor {}: validate {}: {}", label, Quote(path), e);
  auto now = fsutil::ReadFile(path);
  // A file that was missing must still be missing. A read error other than "not exist" also
  // refuses the write, as it does not prove absence.
  if (!snap.existed) {
    if (now.ok() || !fsutil::IsNotExist(now.error()))
      return Errorf("cursor {}: {} appeared during merge; refusing overwrite", label, Quote(path));
  } else if (!now.ok() || *now != snap.bytes) {
    return Errorf("cursor {}: {} changed during merge; refusing overwrite", label, Quote(path));
  }
  if (Error e = fsutil::WriteFileAtomicNoFollow(path, bytes, 0600))
    return Errorf("cursor {}: write {}: {}", label, Quote(path), e);
  // Told only after the write succeeded, with the same bytes and mode that went to disk.
  if (Error e = NotifyAfterMutation(em.Ctx, path, bytes, 0600))
    return Errorf("cursor {}: record mutation {}: {}", label, Quote(path), e);
  return {};
}

}  // namespace zv::cursor
