#pragma once
#include <string>
#include <string_view>

namespace vesparo {

// File-name stem of a user ID: its Unicode letters and numbers (any script),
// "-" and "_", in order; everything else is dropped. "user" when nothing is left.
std::string _safe_filename(std::string_view user_id);

} // namespace vesparo
