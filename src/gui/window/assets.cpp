#include "gui/window/assets.h"

namespace zv::window {
namespace {

// The shell page: applies the stored theme before the first paint, then
// renders the navigation from the surfaces the bridge lists and the
// health line. The compiled application replaces it when it ships.
constexpr std::string_view kIndex = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zolvane</title>
<script>
(function () {
  var pref = "system";
  try { pref = localStorage.getItem("zolvane-theme") || "system"; } catch (e) {}
  var dark = pref === "dark" ||
      (pref === "system" && window.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.add(dark ? "dark" : "light");
})();
</script>
<style>
html.dark body { background: #16181d; color: #e6e6e6; }
html.light body { background: #fafafa; color: #1c1c1c; }
body { font-family: sans-serif; margin: 0; display: flex; height: 100vh; }
nav { width: 220px; overflow: auto; border-right: 1px solid #8884; padding: 8px; }
nav h2 { font-size: 11px; text-transform: uppercase; opacity: .6; margin: 12px 0 4px; }
nav a { display: block; padding: 3px 6px; color: inherit; text-decoration: none; }
main { flex: 1; padding: 16px; }
</style>
</head>
<body>
<nav id="nav"></nav>
<main id="app"><p id="health">Connecting…</p></main>
<script>
(async function () {
  try {
    var h = await window.api.HealthAPI.GetHealth();
    document.getElementById("health").textContent = "Zolvane " + h.version + " — " + h.status;
    var rows = await window.api.SurfacesAPI.ListSurfaces();
    var nav = document.getElementById("nav"), section = "";
    rows.forEach(function (s) {
      if (s.section !== section) {
        section = s.section;
        var h2 = document.createElement("h2");
        h2.textContent = section;
        nav.appendChild(h2);
      }
      var a = document.createElement("a");
      a.href = "#" + s.path;
      a.textContent = s.label;
      nav.appendChild(a);
    });
  } catch (e) {
    document.getElementById("health").textContent = "The desktop back end did not answer: " + e;
  }
})();
</script>
</body>
</html>
)html";

}  // namespace

std::optional<Asset> FindAsset(std::string_view path) {
  if (path.empty() || path == "/" || path == "/index.html") return Asset{"text/html", kIndex};
  return std::nullopt;
}

}  // namespace zv::window
