#pragma once
// User IDs as people see them: one normal form (NFC) for comparing, and a strict
// check for new registrations so no ID can hide characters or forge lines.
#include <optional>
#include <string>

namespace vesparo {

// Why `id` may not be registered, or absent when it may. Refuses invalid UTF-8,
// control characters and line breaks, zero-width and bidirectional-control
// characters, and IDs longer than MAX_NEW_USER_ID_BYTES (in NFC).
std::optional<std::string> new_user_id_refusal(const std::string& id);

// The NFC form of `id` (unchanged when it is not valid UTF-8).
std::string nfc(const std::string& id);

} // namespace vesparo
