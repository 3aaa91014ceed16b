#include "adapters/framework/sha.h"

#include "install/installtxn/exact.h"

namespace zv::framework {

// One implementation for every record hash: the transaction's, which looks
// the digest up once instead of on every call.
std::string SHA256Hex(std::string_view data) { return installtxn::Sha256Hex(data); }

}  // namespace zv::framework
