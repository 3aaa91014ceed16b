// The Windows form of the private-storage tests, over a security
// descriptor's SDDL text. They are pure text functions, so every system can
// test them; a Windows build feeds them the descriptor of each store path.
//
//   - DaclSegment: the "D:..." part of an SDDL text, up to the first "S:"
//     after it (empty without "D:").
//   - NoForeignAccess: every allow entry names the current user (a private
//     folder or file).
//   - NoForeignWriteAccess: no allow entry grants write rights to anyone but
//     the user, LocalSystem or the Administrators group (a safe home).
// A DACL without entries, a null DACL ("D:NO_ACCESS_CONTROL") and an entry
// without exactly six fields fail both tests.
#pragma once

#include <string>
#include <string_view>

namespace zv::privatepath {

std::string DaclSegment(std::string_view sddl);
bool NoForeignAccess(std::string_view dacl, std::string_view user_sid);
bool NoForeignWriteAccess(std::string_view dacl, std::string_view user_sid);
// The trustee of an entry is the current principal: the same text, the local
// administrator alias "LA" for a user SID ending in -500, or the same SID
// once both are converted (two-letter aliases included).
bool MatchesCurrentPrincipal(std::string_view trustee, std::string_view user_sid);
// A rights field that can change the object: a 0x mask sharing a bit with
// 0x400D0156 (or one that does not parse), or a text holding one of GA, GW,
// FA, FW, WD, WO, DC, WP, SW, DT.
bool GrantsWriteAccess(std::string_view rights);
// The canonical "S-1-..." text of a SID text or a two-letter alias; empty
// when it converts to no SID.
std::string CanonicalSID(std::string_view text);

}  // namespace zv::privatepath
