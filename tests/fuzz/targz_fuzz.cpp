// The tar.gz reader of kit packages. The input is a tar stream, gzipped
// here so that mutations reach the tar layer (an input that already starts
// with the gzip magic is taken as it is). Whatever the bytes: the outcome is
// the same however the compressed bytes are split into pieces, and an
// archive that is accepted writes only regular files and folders, all below
// the destination, nothing beside it.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "core/remote_registry/extract.h"
#include "platform/runtimeinfo/runtimeinfo.h"

#ifdef ZV_LIBFUZZER
// The runtime table is filled by the adapters' library, which the fuzz
// program does not link; the archive reader never consults it.
std::span<const zv::runtimeinfo::Descriptor> zv::runtimeinfo::Table() { return {}; }
#endif

namespace rr = zv::remote_registry;
using zv::Error;

namespace {

constexpr int64_t kLimit = 4 << 20;

std::string Gzip(std::string_view raw) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
}

// A folder of its own for this process, made once and removed at exit
// (never destroyed itself, so the exit handler can still read it).
const std::string& Scratch() {
  static const std::string& dir = *[] {
    const char* base = std::getenv("TMPDIR");
    auto* t = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/zv-fuzz-XXXXXX");
    if (mkdtemp(t->data()) == nullptr) std::abort();
    static const std::string* made = t;
    std::atexit([] { RemoveTree(*made); });
    return t;
  }();
  return dir;
}

bool g_bad_entry = false;
int CheckEntry(const char*, const struct stat* st, int flag, struct FTW*) {
  // Only folders and regular files: no link, device, FIFO or socket.
  if (flag != FTW_D && flag != FTW_F && flag != FTW_DP) g_bad_entry = true;
  if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) g_bad_entry = true;
  return 0;
}

}  // namespace

ZV_FUZZ_TARGET(targz) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string gz = size >= 2 && data[0] == 0x1f && data[1] == 0x8b ? std::string(raw) : Gzip(raw);

  Error whole = rr::ValidateTarGzip(gz, kLimit);
  // The same bytes fed in pieces whose sizes follow the input.
  rr::TarGzipStream stream(kLimit);
  size_t step = 1 + (size > 0 ? data[size - 1] % 97 : 0);
  for (size_t at = 0; at < gz.size(); at += step) stream.Feed(std::string_view(gz).substr(at, step));
  Error pieces = stream.Finish();
  ZV_FUZZ_CHECK(static_cast<bool>(whole) == static_cast<bool>(pieces));
  ZV_FUZZ_CHECK(!whole || whole.Message() == pieces.Message());
  if (pieces) return 0;

  const std::string& scratch = Scratch();
  const std::string dest = scratch + "/root";
  Error wrote = stream.WriteTo(dest);
  g_bad_entry = false;
  if (access(dest.c_str(), F_OK) == 0) {
    nftw(dest.c_str(), CheckEntry, 16, FTW_PHYS);
    struct stat st {};
    ZV_FUZZ_CHECK(lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  ZV_FUZZ_CHECK(!g_bad_entry);
  // Nothing lands beside the destination.
  int siblings = 0;
  if (DIR* d = opendir(scratch.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "root") ++siblings;
    }
    closedir(d);
  }
  RemoveTree(dest);
  ZV_FUZZ_CHECK(siblings == 0);
  // An archive that passed the checks is written whole; a write failure
  // here would be a check the reader should have made first.
  if (wrote) std::fprintf(stderr, "targz: checked archive failed to write: %s\n", wrote.Message().c_str());
  ZV_FUZZ_CHECK(!wrote);
  return 0;
}
