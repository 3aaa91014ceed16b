// Driver for bench/secrets-vault.sh: makes a vault with the default scrypt
// work factor, then opens it and reads one value, as a store does.
//   zv_secrets_vault_bench init <vault path>   (passphrase in ZV_BENCH_PASSPHRASE)
//   zv_secrets_vault_bench open <vault path>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/ctx/context.h"
#include "secrets/secrets/vault.h"

int main(int argc, char** argv) {
  using namespace zv::secrets;
  if (argc != 3) return 2;
  const char* pass = std::getenv("ZV_BENCH_PASSPHRASE");
  if (!pass || !*pass) return 2;
  PassphraseCache cache;
  cache.Replace(pass);
  auto b = AgeFileBackend::New(argv[2], &cache, {}, 0);
  if (!b.ok()) return 1;
  auto ctx = zv::ctx::Context::Background();
  std::string mode = argv[1];
  if (mode == "init") {
    InitResult r = (*b)->InitVault(ctx, "bench");
    if (r.Err || (*b)->Set(ctx, "bench-ref", "bench-value-0123456789")) return 1;
    return 0;
  }
  if (mode == "open") {
    auto v = (*b)->Get(ctx, "bench-ref");
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().Message().c_str());
      return 1;
    }
    return *v == "bench-value-0123456789" ? 0 : 1;
  }
  return 2;
}
