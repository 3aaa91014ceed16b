// Materializes one neutral kit package with this build's package services,
// the way kit install does before installing from it: verify against the
// sidecar, unpack into a fresh run directory, check the package root, stage
// and project for one runtime. Prints the projection root and keeps the run
// so the caller can compare trees. With --runtimes, prints the runtimes a
// package can be projected for, one a line, in table order. Used by
// bench/kitpkg.sh.
#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/packageservices/packageservices.h"
#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "core/kitpackage/capabilities.h"
#include "core/kitpackage/store.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--runtimes") == 0) {
    for (const auto& row : zv::kitpackage::RuntimeCapabilities()) std::printf("%s\n", row.ID.c_str());
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: kitpkg_driver <archive> <store-base> <kit-id> <runtime>\n"
                 "       kitpkg_driver --runtimes\n");
    return 2;
  }
  zv::kitpackage::NeutralStore store;
  store.Base = argv[2];
  store.Services = zv::packageservices::New();
  auto got = store.Materialize(zv::ctx::Context::Background(), argv[1], argv[3], argv[4]);
  if (!got.ok()) {
    std::fprintf(stderr, "%s\n", got.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", got->Root.c_str());
  return 0;
}
