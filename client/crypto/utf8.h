#pragma once
// Strict UTF-8 check for text that is hashed or signed: another implementation
// can only reproduce the bytes if they are well-formed text.
#include <string_view>

namespace vesparo {

// True for well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace vesparo
