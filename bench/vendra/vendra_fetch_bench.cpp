// The driver of bench/vendra-fetch.sh.
//   gen DIR FILES BYTES  writes a signed release of FILES files of about
//                        BYTES bytes in all (an uncompressed tar artifact)
//                        below DIR/www as the registry serves it, DIR/key
//                        (the key id and its public key) and DIR/digest
//   serve DIR            serves DIR/www over plain HTTP on 127.0.0.1 (a
//                        free port, printed first) until killed
//   fetch DIR PORT OUT CACHE
//                        resolves the release on the registry at PORT and
//                        fetches it into the empty folder OUT, as zv does,
//                        with CACHE as the client's cache
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/vendrasource/canonical.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/trust.h"
#include "install/skilltree/tree.h"
#include "platform/digest/sha256.h"
#include "signed_release.h"
// The tests' ustar writer: files only, mtime 0, as the registry packs them.
#include "../../tests/support/tar_writer.h"

namespace vs = zv::vendrasource;
namespace json = zv::json;
using zv::benchvendra::Base64;
using zv::benchvendra::SignedManifest;
using zv::benchvendra::Slurp;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Measures one signed release on its way from a local server to the client, in three commands that
// share state only through DIR. Gen makes a key pair, builds and signs the release and lays it out
// under DIR/www so that file paths equal URL paths. Serve loads that tree into memory and answers
// by path, and Fetch, run as another process, resolves the release and fetches it. They have to
// run in that order: Serve reads the tree only at its start, and Fetch needs Gen's key and digest
// files and Serve's port. The secret key stays in Gen's memory.
constexpr const char* kKeyID = "vendra-reg-00000000bench001";

void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Text that differs from file to file, so that no two files share a digest.
std::string Content(int i, size_t size) {
  std::string out;
  // The loop can overshoot by at most 20 bytes: it starts its last turn with size - 1 or fewer and
  // adds up to 20 digits and a separator. The 64 spare bytes therefore avoid a reallocation.
  out.reserve(size + 64);
  // The xorshift steps below would stay at zero for ever from a zero state. i + 1 is never zero
  // here, and multiplying by an odd constant keeps it non-zero and gives each i its own start.
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += std::to_string(x);
    out += (x & 7) == 0 ? '\n' : ' ';
  }
  // Cuts the last number short so that the text has exactly the wanted size; a size of 0 gives an
  // empty file.
  out.resize(size);
  return out;
}

int Gen(const std::string& dir, int files, int64_t bytes) {
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return 1;
  std::string pub(crypto_sign_PUBLICKEYBYTES, '\0'), sec(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
  std::vector<zv::testing::TarEntry> tarEntries;
  std::vector<zv::skilltree::Entry> entries;
  json::Array list;
  int64_t total = 0;
  // The remainder is dropped and SKILL.md has its own fixed text, so the real total differs from
  // bytes: 1000 bytes over 3 files gives two files of 333 bytes plus the 38 of SKILL.md, 704 in
  // all. files has to be at least 1, as it is the divisor.
  const size_t each = static_cast<size_t>(bytes / files);
  for (int i = 0; i < files; ++i) {
    char path[64];
    if (i == 0) {
      std::snprintf(path, sizeof path, "SKILL.md");
    } else {
      // Groups the files by 64 to a folder: i = 130 becomes docs/d02/f0130.md. Index 0 is
      // SKILL.md, so d00 holds at most 63.
      std::snprintf(path, sizeof path, "docs/d%02d/f%04d.md", i / 64, i);
    }
    const std::string content = i == 0 ? "---\nname: big-tool\n---\nA large skill.\n" : Content(i, each);
    const std::string sha = zv::digest::Sha256Hex(content);
    const int64_t size = static_cast<int64_t>(content.size());
    total += size;
    // The same path, size and hash go into the tree entries, the manifest's list and the archive.
    // All three have to describe the same files, or the signed facts would not match the artifact.
    entries.push_back({path, "100644", size, sha});
    list.push_back(json::Object{{"mode", "100644"}, {"path", path}, {"sha256", sha}, {"size", size}});
    tarEntries.push_back({path, content});
  }
  // The tree has to be built before signing, because its digest is written into the manifest and
  // also names the release in the URL.
  zv::Result<zv::skilltree::Manifest> built = zv::skilltree::Build(entries);
  if (!built.ok()) {
    std::cerr << built.error().Message() << "\n";
    return 1;
  }
  const std::string archive = zv::testing::Tar(tarEntries);
  const std::string* tar = &archive;
  const std::string doc =
      SignedManifest({kKeyID, "sha256:" + zv::digest::Sha256Hex(*tar), static_cast<int64_t>(tar->size()), files, total,
                      built->Digest},
                     std::move(list), sec);
  if (doc.empty()) return 1;
  // Answer looks files up by request path, so this folder layout is the URL layout and must change
  // together with it.
  const std::string release = dir + "/www/api/v1/releases/" + built->Digest;
  Put(release + "/manifest", doc);
  Put(release + "/artifact", *tar);
  Put(dir + "/www/api/v1/keys", R"({"revoked":[]})");
  // Two lines without inner spaces, which lets Fetch read them back with >>. The public key is in
  // the unpadded URL-safe alphabet, unlike the signature inside the manifest, which uses the
  // original one.
  Put(dir + "/key", std::string(kKeyID) + "\n" + Base64(pub, sodium_base64_VARIANT_URLSAFE_NO_PADDING) + "\n");
  Put(dir + "/digest", built->Digest + "\n");
  std::cout << "/api/v1/releases/" << built->Digest << "/artifact " << tar->size() << "\n";
  return 0;
}

// Answers each request on the connection from the files loaded at start.
void Answer(tcp::socket sock, const std::map<std::string, std::string>* files) {
  // Lives outside the loop because a read may also take in the first bytes of the next request on
  // a kept-alive connection; a buffer per request would lose them.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::empty_body> req;
    boost::beast::error_code ec;
    http::read(sock, buf, req, ec);
    // A client that closes the connection also ends up here, so this is the normal end of the
    // thread.
    if (ec) return;
    // Drops the query: "/a/manifest?x=1" is looked up as "/a/manifest". Without a '?', find gives
    // npos and the whole target is kept.
    auto it = files->find(std::string(req.target().substr(0, req.target().find('?'))));
    const bool found = it != files->end();
    // One branch is a temporary, so the expression yields a copy of the file even when it is
    // found. The reference keeps that copy alive until the end of this turn, past the write below.
    const std::string& body = found ? it->second : std::string();
    const bool tar = found && it->first.ends_with("/artifact");
    std::string head = std::string("HTTP/1.1 ") + (found ? "200 OK" : "404 Not Found") +
                       "\r\nContent-Type: " + (tar ? "application/x-tar" : "application/json") +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       (req.keep_alive() ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    std::vector<asio::const_buffer> out{asio::buffer(head)};
    // A HEAD reply still carries the Content-Length of the full body but sends none of it. The
    // buffers only point at head and body, so both must stay alive until the write returns.
    if (req.method() != http::verb::head) out.push_back(asio::buffer(body));
    asio::write(sock, out, ec);
    if (ec || !req.keep_alive()) return;
  }
}

int Serve(const std::string& dir) {
  // The detached threads hold a plain pointer to this map. That works because the accept loop
  // never ends and nothing changes the map after loading, so readers need no lock.
  auto files = std::make_unique<std::map<std::string, std::string>>();
  const std::filesystem::path root = dir + "/www";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) (*files)["/" + std::filesystem::relative(e.path(), root).string()] = Slurp(e.path());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  // The acceptor is already listening when the port is printed, so a client may connect as soon as
  // it has read it. std::endl flushes; with a plain newline a reader on a pipe could wait for
  // ever.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  for (;;) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) continue;
    std::thread(Answer, std::move(sock), files.get()).detach();
  }
}

int Fetch(const std::string& dir, const std::string& port, const std::string& out, const std::string& cache) {
  std::istringstream key(Slurp(dir + "/key"));
  std::string id, b64, digest;
  key >> id >> b64;
  std::istringstream(Slurp(dir + "/digest")) >> digest;
  zv::Result<vs::KeyMap> keys = vs::DecodeKey(id, b64);
  if (!keys.ok()) return 1;
  ::setenv("ZOLVANE_VENDRA", "1", 1);
  ::setenv("ZOLVANE_SKILL_STORE", "1", 1);
  ::setenv("ZOLVANE_VENDRA_HOST", ("http://127.0.0.1:" + port).c_str(), 1);
  vs::ClientOptions opts;
  opts.Keys = *keys;
  auto client = vs::New("", nullptr, cache, 0, std::chrono::seconds(120), nullptr, nullptr, opts);
  if (!client.ok()) {
    std::cerr << client.error().Message() << "\n";
    return 1;
  }
  const zv::ctx::Context bg = zv::ctx::Context::Background();
  zv::skillsource::Reference ref;
  // Identity and version repeat the literals in SignedManifest; change them in both places. The
  // digest comes from DIR/digest, the same value Gen used in the URL.
  ref.Identity = "@acme/big-tool";
  ref.Version = "1.2.3";
  ref.Digest = digest;
  zv::Result<zv::skillsource::Resolution> res = (*client)->Resolve(bg, ref);
  if (!res.ok()) {
    std::cerr << "resolve: " << res.error().Message() << "\n";
    return 1;
  }
  // Fetch works on what Resolve returned, so the resolution has to succeed first.
  zv::Result<zv::skillsource::FetchResult> got = (*client)->Fetch(bg, *res, out);
  if (!got.ok()) {
    std::cerr << "fetch: " << got.error().Message() << "\n";
    return 1;
  }
  std::cout << got->TreeDigest << "\n";
  return 0;
}

}  // namespace

// Wrong usage returns 2 and a failed command 1. A count that is not a number makes std::stoi or
// std::stoll throw, which ends the program.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 5) return Gen(argv[2], std::stoi(argv[3]), std::stoll(argv[4]));
  if (cmd == "serve" && argc == 3) return Serve(argv[2]);
  if (cmd == "fetch" && argc == 6) return Fetch(argv[2], argv[3], argv[4], argv[5]);
  std::cerr << "usage: zv_vendra_fetch_bench gen DIR FILES BYTES | serve DIR | fetch DIR PORT OUT CACHE\n";
  return 2;
}
