// Driver for bench/secrets-identify.sh: identifies the agent program above
// it, as `zv secrets resolve` does before it decides anything, and prints the
// adapter and the fingerprint.
//   zv_secrets_identify_bench
#include <cstdio>

#include "base/ctx/context.h"
#include "secrets/secrets/caller.h"

int main() {
  auto id = zv::secrets::ResolveCaller(zv::ctx::Context::Background());
  if (!id.ok()) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 1;
  }
  std::printf("%s %s\n", id->Adapter.c_str(), id->Fingerprint.c_str());
  return 0;
}
