// Throughput of the diagnostic redactors over one input file.
//
// Usage: zv_redact_bench MODE FILE [RUNS]
//   MODE: secrets  credentials only (the error summary's redaction)
//         full     credentials, e-mail addresses and known paths
//         abs      the absolute-path redactor
//         json     the absolute-path redactor's JSON form
// Prints one line: "<mode> <bytes> <best seconds> <MiB/s> <replacements>".
// MODE "check" instead compares every redactor with its plain search (each
// rule over the whole text) on the file and prints "same" or "DIFFERENT".
// The best of RUNS runs (default 5) is reported, after one warm-up run that
// also compiles the patterns. Times are the thread's CPU time, so that other
// work on a busy machine does not blur the comparison of inputs.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/diagnostics/internal.h"
#include "platform/diagnostics/redact.h"

namespace {

long long Replacements(const zv::diagnostics::Counts& counts) {
  long long n = 0;
  for (const auto& [k, v] : counts) n += v;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zv_redact_bench secrets|full|abs|json FILE [RUNS]\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream f(argv[2], std::ios::binary);
  if (!f) {
    std::cerr << "zv_redact_bench: cannot read " << argv[2] << "\n";
    return 2;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;

  namespace d = zv::diagnostics;
  d::RedactionOptions full;
  full.RedactEmails = true;
  full.RedactPaths = true;
  full.PathReplacements = {{"/srv/work/project", "<project>"}};

  auto once = [&]() -> long long {
    if (mode == "secrets") return Replacements(d::RedactSecretsWithCounts(text).counts);
    if (mode == "full") return Replacements(d::RedactSecretsWithCounts(text, full).counts);
    if (mode == "abs") return d::RedactAbsolutePathsCounted(text).count;
    if (mode == "json") return d::RedactAbsolutePathsInJSONCounted(text).count;
    std::cerr << "zv_redact_bench: unknown mode " << mode << "\n";
    std::exit(2);
  };

  if (mode == "check") {
    auto all = [&]() {
      std::string r = d::RedactSecretsWithCounts(text).text;
      auto f = d::RedactSecretsWithCounts(text, full);
      r += "\x01" + f.text;
      for (const auto& [k, v] : f.counts) r += "\x01" + k + std::to_string(v);
      r += "\x01" + d::RedactAbsolutePaths(text) + "\x01" + d::RedactAbsolutePathsInJSON(text);
      return r;
    };
    d::internal::SetReferenceMatching(true);
    const std::string want = all();
    d::internal::SetReferenceMatching(false);
    const bool same = all() == want;
    std::printf("%s\n", same ? "same" : "DIFFERENT");
    return same ? 0 : 1;
  }

  long long replaced = once();
  double best = 1e300;
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  for (int i = 0; i < runs; ++i) {
    const double t0 = cpu();
    replaced = once();
    const double dt = cpu() - t0;
    if (dt < best) best = dt;
  }
  const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("%s %zu %.4f %.1f %lld\n", mode.c_str(), text.size(), best, mib / best, replaced);
  return 0;
}
