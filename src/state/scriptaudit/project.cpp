/*
 * Stores the outcome of a project's script scan as a JSON document in the project's state folder.
 * AuditProjectAndWriteSnapshot scans and hands the report to WriteProjectSnapshot, which anchors
 * the state folder, fills a temporary file there and renames it over the previous document. File
 * operations after the folder check go through the one opened root, so they act on the folder that
 * was verified. Write, flush, close and rename must stay in that order, and a failure in one of
 * them goes through a shared cleanup step.
 */
#include "state/scriptaudit/project.h"

#include <fcntl.h>

#include <random>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"

namespace zv::scriptaudit {

namespace {

constexpr const char* kSnapshotName = "script-audit.json";
// Bounds the search for a free name, so repeated collisions end in an error rather than an endless
// loop.
constexpr int kNameAttempts = 64;

// One to ten digits, so the name stays one IsSnapshotTempPath recognises.
// Formerly tempName.
std::string TempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<uint64_t> digits(0, 9999999999ull);
  return fmt::format(".script-audit.{}.tmp", digits(rng));
}

// The state folder, made when missing, opened as an anchored root after
// checking that it is a real folder and still the one that was checked.
Result<fsutil::Root> OpenStateDir(const std::string& state) {
  auto st = fsutil::Lstat(state);
  if (!st.ok()) {
    if (!fsutil::IsNotExist(st.error())) return st.error();
    ZV_TRY_STATUS(fsutil::MkdirAll(state, 0750));
    st = fsutil::Lstat(state);
    if (!st.ok()) return st.error();
  }
  if (!st->IsDir()) return Error::New(fmt::format("{} is not a real directory", state));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, fsutil::Root::Open(state));
  auto opened = root.Lstat(".");
  if (!opened.ok() || !fsutil::SameFile(*opened, *st))
    return Error::New(fmt::format("{} changed while it was opened", state));
  return root;
}

Result<std::pair<std::string, fsutil::File>> CreateTemp(const fsutil::Root& root) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TempName();
    auto file = root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.ok()) return std::make_pair(std::move(name), std::move(*file));
    // O_EXCL turns a name already in use into an exists error, which is answered by drawing
    // another name. Other errors end the search at once.
    if (!fsutil::IsExist(file.error())) return file.error();
  }
  return Error::New("no free temporary name");
}

}  // namespace

json::Value SnapshotJSON(const Report& report, std::chrono::system_clock::time_point now) {
  json::Object doc;
  doc.Set("schema_version", static_cast<int64_t>(1));
  // Drops the fraction before formatting, so 12:00:05.9 is stored as 12:00:05.
  doc.Set("generated_at", timefmt::FormatRFC3339NanoUTC(
                              std::chrono::time_point_cast<std::chrono::seconds>(now)));
  doc.Set("report", report.ToJSON());
  return json::Value(std::move(doc));
}

Error WriteProjectSnapshot(const ctx::Context& ctx, const std::string& project_dir,
                           const Report& report) {
  if (Error err = ctx.Err()) return err;
  if (project_dir.empty()) return Error::New("script audit: project dir is required");
  auto root = OpenStateDir(pathx::Join({project_dir, ".zolvane"}));
  if (!root.ok()) return Errorf("script audit: mkdir metadata dir: {}", root.error());
  auto temp = CreateTemp(*root);
  if (!temp.ok()) return Errorf("script audit: temp snapshot: {}", temp.error());
  auto& [name, file] = *temp;
  json::EncodeOptions enc;
  enc.indent = "  ";
  enc.escape_html = true;
  enc.trailing_newline = true;
  const std::string data = json::Encode(SnapshotJSON(report, std::chrono::system_clock::now()), enc);
  // Closes the file only if it is still open, since the close step itself may be what failed.
  // Errors of the cleanup are ignored so that the caller sees the cause of the failed step.
  auto fail = [&, &name = name, &file = file](const char* step, Error cause) {
    if (file.is_open()) (void)file.Close();
    (void)root->Remove(name);
    return Errorf("script audit: {} snapshot: {}", step, cause);
  };
  if (Error err = file.Write(data)) return fail("encode", err);
  // Flushed before the rename, as otherwise a crash could leave the final name on content that
  // never reached the disk.
  if (Error err = file.Sync()) return fail("fsync", err);
  if (Error err = file.Close()) return fail("close", err);
  if (Error err = fault::Hit("scriptaudit.snapshot.rename")) return fail("rename", err);
  if (Error err = root->Rename(name, kSnapshotName)) return fail("rename", err);
  return {};
}

Error AuditProjectAndWriteSnapshot(const ctx::Context& ctx, const std::string& project_dir) {
  if (Error err = ctx.Err()) return err;
  if (project_dir.empty()) return Error::New("script audit: project dir is required");
  ZV_ASSIGN_OR_RETURN(Report report, Scan(ctx, {project_dir}, 0));
  return WriteProjectSnapshot(ctx, project_dir, report);
}

}  // namespace zv::scriptaudit
