// MD5 digests as lower-case hexadecimal text.
//
// Thread-safe. Nothing here throws except on memory exhaustion.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The 32 lower-case hex digits of the MD5 digest of the bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace common
