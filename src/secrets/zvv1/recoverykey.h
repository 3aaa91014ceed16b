// The recovery key: 32 random bytes the user keeps outside the system,
// written as 52 Crockford base32 symbols in 13 groups of four, and the
// key-encryption key it gives for the recovery bundle.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/zvv1/cjson.h"

namespace zv::zvv1 {

Result<std::string> EncodeRecoveryKey(std::string_view key);
// Reads the text as typed: any case, any grouping, spaces and line breaks,
// O for 0 and I or L for 1.
Result<Bytes> DecodeRecoveryKey(std::string_view text);
Result<Bytes> DeriveRecoveryKEK(std::string_view key);

}  // namespace zv::zvv1
