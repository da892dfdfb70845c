// Text in the Traditional Chinese code page (Big5, code page 950).
#pragma once

#include <string>
#include <string_view>

namespace quillar::platform {

// The Big5 text as UTF-8; a byte sequence that is not Big5 becomes U+FFFD and decoding goes on
// after it.
std::string big5ToUtf8(std::string_view big5);

} // namespace quillar::platform
