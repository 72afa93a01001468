/*
 * Encodes text with libqrencode and paints the resulting module grid into an 8-bit grey image, one
 * square block for each dark module.
 */
#include "qr_image.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace vesparo {
namespace {

struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

QImage render_qr(const std::string& text, int module_px) {
    // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps upper
    // and lower case apart.
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        throw std::runtime_error("the text cannot be drawn as a QR code");
    }
    // A 21-module code becomes 29 with both margins, so 5 pixels a module give a 145-pixel square.
    const int modules = code->width + 2 * QR_QUIET_ZONE_MODULES;
    QImage image(modules * module_px, modules * module_px, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte: the module is dark.
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            const int left = (x + QR_QUIET_ZONE_MODULES) * module_px;
            const int top = (y + QR_QUIET_ZONE_MODULES) * module_px;
            // Rows are reached through scanLine because QImage pads them to four bytes.
            for (int row = top; row < top + module_px; ++row) {
                std::fill_n(image.scanLine(row) + left, module_px, uchar{0});
            }
        }
    }
    return image;
}

} // namespace vesparo
