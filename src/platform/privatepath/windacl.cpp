#include "platform/privatepath/windacl.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "base/strutil/strutil.h"

namespace zv::privatepath {

namespace {

// The well-known SDDL aliases that stand for one fixed SID. Aliases that
// depend on the machine's or domain's own SID do not convert here.
struct Alias {
  const char* alias;
  const char* sid;
};
constexpr Alias kAliases[] = {
    {"AN", "S-1-5-7"},       {"AO", "S-1-5-32-548"}, {"AU", "S-1-5-11"},
    {"BA", "S-1-5-32-544"},  {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"},
    {"BU", "S-1-5-32-545"},  {"CG", "S-1-3-1"},      {"CO", "S-1-3-0"},
    {"ED", "S-1-5-9"},       {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},
    {"NO", "S-1-5-32-556"},  {"NS", "S-1-5-20"},     {"NU", "S-1-5-2"},
    {"OW", "S-1-3-4"},       {"PO", "S-1-5-32-550"}, {"PS", "S-1-5-10"},
    {"PU", "S-1-5-32-547"},  {"RC", "S-1-5-12"},     {"RD", "S-1-5-32-555"},
    {"RE", "S-1-5-32-552"},  {"RU", "S-1-5-32-554"}, {"SO", "S-1-5-32-549"},
    {"SU", "S-1-5-6"},       {"SY", "S-1-5-18"},     {"WD", "S-1-1-0"},
    {"WR", "S-1-5-33"},      {"AC", "S-1-15-2-1"},   {"ER", "S-1-5-32-573"},
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

struct Entry {
  std::string type, rights, trustee;
};

// The allow entries of a DACL text; false when the text is not a DACL with
// entries or an entry is malformed.
bool AllowEntries(std::string_view dacl, std::vector<Entry>* out) {
  if (!strutil::HasPrefix(dacl, "D:")) return false;
  size_t open = dacl.find('(');
  if (open == std::string_view::npos) return false;
  std::string_view flags = dacl.substr(2, open - 2);
  if (flags == "NO_ACCESS_CONTROL") return false;
  for (const std::string& raw : strutil::Split(dacl.substr(open), "(")) {
    if (raw.empty()) continue;
    std::string piece = raw;
    if (!piece.empty() && piece.back() == ')') piece.pop_back();
    std::vector<std::string> f = strutil::Split(piece, ";");
    if (f.size() != 6) return false;
    if (f[0] == "A" || f[0] == "OA" || f[0] == "XA") out->push_back({f[0], f[2], f[5]});
  }
  return true;
}

}  // namespace

std::string DaclSegment(std::string_view sddl) {
  size_t d = sddl.find("D:");
  if (d == std::string_view::npos) return {};
  size_t s = sddl.find("S:", d);
  return std::string(sddl.substr(d, s == std::string_view::npos ? std::string_view::npos : s - d));
}

std::string CanonicalSID(std::string_view text) {
  if (text.size() == 2) {
    for (const Alias& a : kAliases)
      if (text == a.alias) return a.sid;
    return {};
  }
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return {};
  std::vector<std::string> parts = strutil::Split(text.substr(2), "-");
  // revision, authority and at least one more number ("S-1-0-0" is the least).
  if (parts.size() < 2) return {};
  std::string out = "S";
  for (const std::string& p : parts) {
    if (!AllDigits(p) || p.size() > 10) return {};
    uint64_t v = std::stoull(p);
    if (v > 0xFFFFFFFFull && &p != &parts[1]) return {};
    out += "-" + std::to_string(v);
  }
  if (parts[0] != "1") return {};
  return out;
}

bool MatchesCurrentPrincipal(std::string_view trustee, std::string_view user_sid) {
  if (trustee == user_sid) return true;
  if (trustee == "LA") {
    return CanonicalSID(user_sid).size() > 0 && user_sid.size() > 3 &&
           strutil::HasSuffix(user_sid, "-500");
  }
  std::string a = CanonicalSID(trustee), b = CanonicalSID(user_sid);
  return !a.empty() && !b.empty() && a == b;
}

bool GrantsWriteAccess(std::string_view rights) {
  if (strutil::HasPrefix(rights, "0x") || strutil::HasPrefix(rights, "0X")) {
    std::string_view hex = rights.substr(2);
    if (hex.empty() || hex.size() > 8) return true;
    uint32_t v = 0;
    for (char c : hex) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return true;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return (v & 0x400D0156u) != 0;
  }
  for (const char* w : {"GA", "GW", "FA", "FW", "WD", "WO", "DC", "WP", "SW", "DT"})
    if (rights.find(w) != std::string_view::npos) return true;
  return false;
}

bool NoForeignAccess(std::string_view dacl, std::string_view user_sid) {
  std::vector<Entry> entries;
  if (!AllowEntries(dacl, &entries)) return false;
  for (const Entry& e : entries)
    if (!MatchesCurrentPrincipal(e.trustee, user_sid)) return false;
  return true;
}

bool NoForeignWriteAccess(std::string_view dacl, std::string_view user_sid) {
  std::vector<Entry> entries;
  if (!AllowEntries(dacl, &entries)) return false;
  for (const Entry& e : entries) {
    if (MatchesCurrentPrincipal(e.trustee, user_sid)) continue;
    if (e.trustee == "SY" || e.trustee == "S-1-5-18" || e.trustee == "BA" ||
        e.trustee == "S-1-5-32-544")
      continue;
    if (GrantsWriteAccess(e.rights)) return false;
  }
  return true;
}

}  // namespace zv::privatepath
