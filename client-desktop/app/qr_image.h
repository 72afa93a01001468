#pragma once
// QR codes drawn with libqrencode.
#include <QImage>

#include <string>

namespace vesparo {

// Light margin around the code, in modules (the QR standard asks for 4).
inline constexpr int QR_QUIET_ZONE_MODULES = 4;

// Black modules of `module_px` pixels on white, with the quiet zone; error
// correction level M. Throws std::runtime_error when the text cannot be encoded.
QImage render_qr(const std::string& text, int module_px);

} // namespace vesparo
