/*
 * Serves a web front end out of memory, from a BundleFS map of path to contents. RootHandler tries
 * the path as a root file and otherwise answers the entry page, while BundleAssetsHandler hands
 * the path straight to ServeStatic, which resolves files, directories and redirects. A file found
 * there goes through ServeFile to ServeContent, which deals with ETag and Range. The map has no
 * directory entries: a directory exists when some key starts with its name and a slash, which the
 * map's sorted order makes quick to test.
 */
#include "state/dashboardserver/bundle.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_map>

#include "platform/digest/sha256.h"

namespace zv::dashboardserver {

namespace detail {
// Size is carried apart from Data so that images and fonts may contain zero bytes.
struct EmbeddedFile {
  const char* Path;
  const char* Data;
  size_t Size;
};
// The table ends at an entry whose Path is null; EmbeddedBundle walks it until then.
extern const EmbeddedFile kEmbeddedBundle[];
}  // namespace detail

namespace {

constexpr std::string_view kNoBundlePage = R"html(<!doctype html>
<html lang="en" id="root">
<head>
<meta charset="utf-8">
<title>Zolvane — bundle not built</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       background: #0f172a; color: #e2e8f0; font-family: ui-monospace, monospace; }
.card { max-width: 560px; padding: 28px 32px; border: 1px solid #334155; border-radius: 10px;
        background: #1e293b; }
h1 { font-size: 18px; margin: 0 0 12px; }
pre { background: #0f172a; padding: 10px 12px; border-radius: 6px; }
</style>
</head>
<body>
<div class="card">
<h1>Zolvane Dashboard — UI bundle not built</h1>
<p>Run the front-end build (make build) to generate the UI bundle:</p>
<pre>pnpm install &amp;&amp; make build</pre>
<p>The program can also be built without the UI bundle, for tests only:</p>
<pre>scripts/build.sh</pre>
</div>
</body>
</html>
)html";

// Made once per file of the embedded bundle, which lives as long as the
// process and never changes; other trees (tests) hash on every request.
std::string ETagOf(const BundleFS& fs, const std::string& body) {
  // The address tells the embedded bundle from other maps. The tag is the first 16 hex digits of
  // the SHA-256, in the quotes that HTTP's ETag syntax requires.
  if (&fs != &EmbeddedBundle()) return "\"" + digest::Sha256Hex(body).substr(0, 16) + "\"";
  static std::mutex mu;
  // Keyed by the address of the body string, so a lookup need not read the body. This holds
  // because a std::map never moves its values; a body passed as a temporary copy would break it.
  static std::unordered_map<const std::string*, std::string> made;
  std::lock_guard<std::mutex> lock(mu);
  auto it = made.find(&body);
  if (it != made.end()) return it->second;
  std::string tag = "\"" + digest::Sha256Hex(body).substr(0, 16) + "\"";
  made.emplace(&body, tag);
  return tag;
}

std::string_view Extension(std::string_view name) {
  // Looks at the last path segment alone, so a dot in a directory name does not count: "v1.2/app"
  // gives "" and "v1.2/x.min.js" gives ".js".
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

void ServeFile(Request& r, ResponseWriter& w, const BundleFS& fs, const std::string& name,
               const std::string& body) {
  ServeContent(r, w, ContentTypeOf(name, body), body, ETagOf(fs, body));
}

// A plain HTML list of the entries directly below dir ("assets/").
void ServeListing(Request& r, ResponseWriter& w, const BundleFS& fs, const std::string& dir) {
  std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  std::string last;
  // Keys that share a prefix lie next to each other in the sorted map, so the walk stops at the
  // first key without it. An empty dir matches from the first key to the last.
  for (auto it = fs.lower_bound(dir); it != fs.end() && it->first.rfind(dir, 0) == 0; ++it) {
    std::string rest = it->first.substr(dir.size());
    size_t slash = rest.find('/');
    // A deeper file stands for its directory: below "assets/", the key "assets/js/a.js" is listed
    // as "js/".
    if (slash != std::string::npos) rest = rest.substr(0, slash + 1);
    // Files of one subdirectory are neighbours, so comparing with the previous name is enough to
    // list it once.
    if (rest == last) continue;
    last = rest;
    out += "<a href=\"" + rest + "\">" + rest + "</a>\n";
  }
  out += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(out);
}

bool IsDir(const BundleFS& fs, const std::string& dir) {
  // dir must end in a slash; without it "assets" would also match a key such as "assets2/x.js".
  auto it = fs.lower_bound(dir);
  return it != fs.end() && it->first.rfind(dir, 0) == 0;
}

// The static file handler over the bundle for one request path.
void ServeStatic(Request& r, ResponseWriter& w, const BundleFS& fs, std::string_view path) {
  if (path.size() >= 11 && path.substr(path.size() - 11) == "/index.html") {
    // The relative target resolves against the request's own URL: "/docs/index.html" leads to
    // "/docs/", where the same page is served.
    Redirect(r, w, "./");
    return;
  }
  // The path must start with a slash; on an empty one substr(1) would throw.
  std::string name(path.substr(1));
  if (name.empty() || name.back() == '/') {
    if (fs.count(name + "index.html") != 0) {
      ServeFile(r, w, fs, name + "index.html", fs.find(name + "index.html")->second);
      return;
    }
    if (name.empty() || IsDir(fs, name)) {
      ServeListing(r, w, fs, name);
      return;
    }
    PlainError(w, 404, "404 page not found");
    return;
  }
  auto it = fs.find(name);
  if (it == fs.end()) {
    if (IsDir(fs, name + "/")) {
      // "/assets/js" is sent to "js/", which the browser resolves to "/assets/js/". The final
      // slash matters because the listing's links are relative to it.
      std::string last = name.substr(name.rfind('/') + 1);
      Redirect(r, w, last + "/");
      return;
    }
    PlainError(w, 404, "404 page not found");
    return;
  }
  ServeFile(r, w, fs, it->first, it->second);
}

void ServeIndex(Request& r, ResponseWriter& w, const BundleFS& fs) {
  auto it = fs.find("index.html");
  if (it == fs.end()) {
    ServeNoBundlePage(w);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The entry page names the scripts to load, so a browser must ask for it again each time to
  // notice a new build.
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(it->second);
}

// False means nothing has been written yet, so the caller can still answer with the entry page.
bool TryServeRootAsset(Request& r, ResponseWriter& w, const BundleFS& fs) {
  std::string clean = CleanPath(r.Path);
  if (clean == "/") return false;
  size_t slash = clean.rfind('/');
  // A dot in the last segment marks a file: "/favicon.ico" goes on, "/settings" is left to the
  // application's own routing.
  if (clean.substr(slash + 1).find('.') == std::string::npos) return false;
  std::string name = clean.substr(1);
  // A path ending in "/index.html" passes even when the bundle lacks it, since ServeStatic
  // redirects it before any lookup.
  if (fs.find(name) == fs.end() && !(clean.size() >= 11 && clean.ends_with("/index.html")))
    return false;
  w.Header().Set("Cache-Control", "public, max-age=86400");
  ServeStatic(r, w, fs, clean);
  return true;
}

}  // namespace

const BundleFS& EmbeddedBundle() {
  static const BundleFS fs = [] {
    BundleFS out;
    for (const detail::EmbeddedFile* f = detail::kEmbeddedBundle; f->Path != nullptr; ++f)
      out.emplace(f->Path, std::string(f->Data, f->Size));
    return out;
  }();
  return fs;
}

bool IsPlaceholderBundleFS(const BundleFS& fs) {
  auto index = fs.find("index.html");
  if (index == fs.end()) return true;
  static const RE2 kMarker(R"re(<meta\s+name="zv-bundle"\s+content="placeholder")re");
  if (RE2::PartialMatch(index->second, kMarker)) return true;
  static const RE2 kScript(R"re(src="(/assets/[^"]*\.js)")re");
  std::string src;
  if (!RE2::PartialMatch(index->second, kScript, &src)) return true;
  // Map keys have no leading slash, so "/assets/app.js" is looked up as "assets/app.js".
  return fs.find(src.substr(1)) == fs.end();
}

bool IsPlaceholderBundle() { return IsPlaceholderBundleFS(EmbeddedBundle()); }

std::string ContentTypeOf(std::string_view name, std::string_view body) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},             {".map", "application/json"},
      {".png", "image/png"},                     {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},                  {".jpg", "image/jpeg"},
      {".webp", "image/webp"},                   {".woff2", "font/woff2"},
      {".woff", "font/woff"},                    {".txt", "text/plain; charset=utf-8"},
  };
  // The lookup is case-sensitive: ".PNG" is not found and falls through to the byte checks below.
  auto it = kTypes.find(Extension(name));
  if (it != kTypes.end()) return std::string(it->second);
  if (body.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (body.substr(0, 4) == "wOF2") return "font/woff2";
  // A control byte in the first 512, other than 0x09 to 0x0d and escape, marks the body as binary.
  // An empty body passes as text.
  for (unsigned char c : body.substr(0, 512))
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

Handler BundleAssetsHandler(const BundleFS& fs) {
  return [&fs](Request& r, ResponseWriter& w) {
    w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
    if (fs.empty()) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    ServeStatic(r, w, fs, r.Path);
  };
}

Handler RootHandler(const BundleFS& fs) {
  return [&fs](Request& r, ResponseWriter& w) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      PlainError(w, 405, "method not allowed");
      return;
    }
    // An unknown API path gets a 404 here; otherwise it would fall through to the entry page and
    // an API client would receive HTML with status 200.
    if (r.Path.rfind("/api/", 0) == 0) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    if (r.Path == "/" || !TryServeRootAsset(r, w, fs)) ServeIndex(r, w, fs);
  };
}

void ServeNoBundlePage(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache, must-revalidate");
  w.WriteHeader(200);
  w.Write(kNoBundlePage);
}

}  // namespace zv::dashboardserver
