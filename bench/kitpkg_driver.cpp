// Materializes one neutral kit package with this build's package services,
// the way kit install does before installing from it: verify against the
// sidecar, unpack into a fresh run directory, check the package root, stage
// and project for one runtime. Prints the projection root and keeps the run
// so the caller can compare trees. Used by bench/kitpkg.sh.
#include <cstdio>
#include <string>

#include "adapters/packageservices/packageservices.h"
#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "core/kitpackage/store.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kitpkg_driver <archive> <store-base> <kit-id> <runtime>\n");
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
