/*
 * Turns the kit loader's records and kit sources into the forms hook loading reads. AdaptKitSource
 * asks the source which optional abilities it has and picks one of four wrapper classes to match.
 * The wrappers hold the source and its abilities by reference or plain pointer and own nothing.
 * LoadEffectiveForKit joins both halves: it converts the kit, wraps the source and hands the two
 * to LoadEffective.
 */
#include "adapters/hookrefs/kitmodel.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::hookrefs {

namespace {

// The base of the other wrappers, and the whole wrapper for a source with neither optional
// ability. The bulk reader is looked up once, at construction.
class Adapted : public KitSource {
 public:
  explicit Adapted(const kitsource::Source& source)
      : source_(source), many_(kitsource::AsRegularFilesReader(source)) {}
  Result<bool> Exists(const ctx::Context& ctx, const std::string& kit,
                      const std::string& path) const override {
    return source_.Exists(ctx, kitsource::KitID(kit), path);
  }
  Result<std::string> Read(const ctx::Context& ctx, const std::string& kit,
                           const std::string& path) const override {
    return source_.Read(ctx, kitsource::KitID(kit), path);
  }
  std::vector<std::optional<std::string>> ReadRegularFiles(
      const ctx::Context& ctx, const std::string& kit,
      const std::vector<std::string>& paths) const override {
    // Without a bulk reader the base class gives an empty slot for each path, which sends the
    // caller back to single reads.
    if (!many_) return KitSource::ReadRegularFiles(ctx, kit, paths);
    return many_->ReadRegularFiles(ctx, kitsource::KitID(kit), paths);
  }

 protected:
  const kitsource::Source& source_;
  // Null when the source offers no bulk read.
  const kitsource::RegularFilesReader* many_;
};

Result<bool> CheckRegular(const kitsource::RegularFileChecker& checker, const ctx::Context& ctx,
                          const std::string& kit, const std::string& path) {
  return checker.IsRegularFile(ctx, kitsource::KitID(kit), path);
}

// The kit source walks depth first by name; hook loading promises lexical
// order of whole paths ("a-b/x" before "a/x"), so the paths are sorted first.
Status WalkSorted(const kitsource::DirWalker& walker, const ctx::Context& ctx,
                  const std::string& kit, const std::string& dir, const DirWalker::Visit& visit) {
  std::string_view d = dir;
  // Only one slash goes: "hooks/" becomes "hooks", while "hooks//" keeps one.
  if (!d.empty() && d.back() == '/') d.remove_suffix(1);
  std::vector<std::string> paths;
  // The walk only collects paths. No visit runs until it has ended, so a walk that fails halfway
  // returns its error before the caller has seen a single file.
  ZV_TRY_STATUS(walker.WalkDir(ctx, kitsource::KitID(kit), d, [&](const std::string& p) {
    paths.push_back(p);
    return Error();
  }));
  // Strings compare byte by byte and '-' sorts before '/', which is what puts "a-b/x" ahead of
  // "a/x".
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) ZV_TRY_STATUS(visit(p));
  return {};
}

// Each combination of abilities needs its own class, because an ability is a base class: one
// wrapper with all the bases would claim abilities the source may lack.
class AdaptedChecking : public Adapted, public RegularFileChecker {
 public:
  AdaptedChecking(const kitsource::Source& source, const kitsource::RegularFileChecker& checker)
      : Adapted(source), checker_(checker) {}
  Result<bool> IsRegularFile(const ctx::Context& ctx, const std::string& kit,
                             const std::string& path) const override {
    return CheckRegular(checker_, ctx, kit, path);
  }

 private:
  const kitsource::RegularFileChecker& checker_;
};

class AdaptedWalking : public Adapted, public DirWalker {
 public:
  AdaptedWalking(const kitsource::Source& source, const kitsource::DirWalker& walker)
      : Adapted(source), walker_(walker) {}
  Status WalkDir(const ctx::Context& ctx, const std::string& kit, const std::string& dir,
                 const Visit& visit) const override {
    return WalkSorted(walker_, ctx, kit, dir, visit);
  }

 private:
  const kitsource::DirWalker& walker_;
};

class AdaptedFull : public Adapted, public RegularFileChecker, public DirWalker {
 public:
  AdaptedFull(const kitsource::Source& source, const kitsource::RegularFileChecker& checker,
              const kitsource::DirWalker& walker)
      : Adapted(source), checker_(checker), walker_(walker) {}
  Result<bool> IsRegularFile(const ctx::Context& ctx, const std::string& kit,
                             const std::string& path) const override {
    return CheckRegular(checker_, ctx, kit, path);
  }
  Status WalkDir(const ctx::Context& ctx, const std::string& kit, const std::string& dir,
                 const Visit& visit) const override {
    return WalkSorted(walker_, ctx, kit, dir, visit);
  }

 private:
  const kitsource::RegularFileChecker& checker_;
  const kitsource::DirWalker& walker_;
};

}  // namespace

Result<KitRef> KitRefFromKit(const kitloader::Kit& kit) {
  KitRef ref;
  ref.Name = kit.Name;
  ref.Extends = kit.Extends;
  // A kit without the export leaves HooksExport as constructed, and that is not an error.
  if (auto it = kit.Exports.find("hooks"); it != kit.Exports.end()) {
    // A value that cannot be converted refuses the whole kit rather than loading it without its
    // hooks.
    if (!kitloader::ToJSON(it->second, &ref.HooksExport))
      return Error::New(
          fmt::format("hook manifest: kit {}: the \"hooks\" export holds a number JSON cannot "
                      "write: {}",
                      strutil::Quote(kit.Name), kitloader::PlainText(it->second)));
  }
  return ref;
}

std::unique_ptr<const KitSource> AdaptKitSource(const kitsource::Source& source) {
  const kitsource::RegularFileChecker* checker = kitsource::AsRegularFileChecker(source);
  const kitsource::DirWalker* walker = kitsource::AsDirWalker(source);
  // The test for both abilities comes first, since either single test below would also match such
  // a source and drop its other ability.
  if (checker && walker) return std::make_unique<AdaptedFull>(source, *checker, *walker);
  if (checker) return std::make_unique<AdaptedChecking>(source, *checker);
  if (walker) return std::make_unique<AdaptedWalking>(source, *walker);
  return std::make_unique<Adapted>(source);
}

Result<EffectiveManifest> LoadEffectiveForKit(const ctx::Context& ctx,
                                              const kitsource::Source& source,
                                              const kitloader::Kit& kit) {
  ZV_ASSIGN_OR_RETURN(KitRef ref, KitRefFromKit(kit));
  // The wrapper is a temporary that lives until this full expression ends, so it serves the
  // LoadEffective call and is gone once the function returns.
  return LoadEffective(ctx, *AdaptKitSource(source), &ref);
}

}  // namespace zv::hookrefs
