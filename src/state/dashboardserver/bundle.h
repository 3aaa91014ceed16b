// The dashboard's page bundle: the front-end build's files (web/dashboard/
// dist), carried in the executable and served from memory. "/" answers the
// entry page or one of its root files (icons, images) and every page path
// of the single-page application with the entry page; "/assets/" answers
// the hashed scripts, stylesheet and fonts with a year's caching.
//
// The committed dist is a small page made without the front-end toolchain
// and marked as the placeholder (a meta "zv-bundle" of "placeholder");
// `config start` says so. A bundle whose entry page names no script under
// /assets/, or names one it lacks, counts as the placeholder too. With no
// entry page at all the server answers a built-in page saying how to build.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "state/dashboardserver/http.h"

namespace zv::dashboardserver {

// Files by path below the bundle root ("index.html", "assets/x.js").
using BundleFS = std::map<std::string, std::string, std::less<>>;

// The bundle carried in this executable.
const BundleFS& EmbeddedBundle();

bool IsPlaceholderBundle();
bool IsPlaceholderBundleFS(const BundleFS& fs);

// The content type by the name's extension, else by the first bytes.
std::string ContentTypeOf(std::string_view name, std::string_view body);

// The "/assets/" and "/" routes over a bundle that outlives them.
Handler BundleAssetsHandler(const BundleFS& fs);
Handler RootHandler(const BundleFS& fs);

// The built-in page for a bundle without an entry page.
void ServeNoBundlePage(ResponseWriter& w);

}  // namespace zv::dashboardserver
