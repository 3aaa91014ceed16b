// Verifies a kit archive against its sidecar and extracts it, the way the
// neutral package store does before staging. Used by bench/kitpkg.sh.
#include <cstdio>
#include <string>

#include "core/kitpackage/archive.h"
#include "core/remote_registry/extract.h"
#include "base/errors/error.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kitpkg_driver <archive> <dest>\n");
    return 2;
  }
  auto archive = zv::kitpackage::readVerifiedNeutralArchive(argv[1]);
  if (!archive.ok()) {
    std::fprintf(stderr, "%s\n", archive.error().Message().c_str());
    return 1;
  }
  zv::Error err = zv::remote_registry::ExtractTarGzipBytes(archive->bytes, argv[2],
                                                           zv::kitpackage::kMaxNeutralArchiveBytes);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
