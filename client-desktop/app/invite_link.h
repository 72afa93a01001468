#pragma once
// Invite links handed to the program: "vesparo://join/TOKEN" (the URL scheme
// the desktop entry registers) and the web form the window shows,
// "https://INVITE_HOST/invite/TOKEN" (also without the scheme, as copied).
#include <QString>

#include <optional>

namespace vesparo {

// The relay keeps tokens of up to 128 bytes; anything longer is no invite.
inline constexpr int MAX_INVITE_TOKEN_CHARS = 128;
// A link beyond this is refused before it is parsed.
inline constexpr int MAX_INVITE_LINK_CHARS = 1024;
inline constexpr const char* INVITE_SCHEME = "vesparo";

// The token of a link in one of the two forms for `invite_host` (host and
// optional port, with or without "https://"); none for anything else: other
// schemes, hosts or paths, user info, queries, fragments, or a token outside
// [A-Za-z0-9_-].
std::optional<QString> invite_token_from_link(const QString& link, const QString& invite_host);

} // namespace vesparo
