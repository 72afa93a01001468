#pragma once
#include <string>

namespace vesparo {

// Our description with a media-level "a=msid:<stream> <track>" line (RFC 8830, as
// RFC 8829 writes it) in every m-section that names its stream only in an
// "a=ssrc:<n> msid:" line, which is all webrtcbin 1.22 writes. The new line goes
// before the section's first a=ssrc line; everything else stays as it was.
std::string with_media_msid(const std::string& sdp);

} // namespace vesparo
