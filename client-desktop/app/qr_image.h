#pragma once
// QR codes drawn with libqrencode, and the conversions between Qt images and
// OpenCV frames that the camera scan needs.
#include <QImage>

#include <string>

namespace cv {
class Mat;
}

namespace vesparo {

// Light margin around the code, in modules (the QR standard asks for 4).
inline constexpr int QR_QUIET_ZONE_MODULES = 4;

// Black modules of `module_px` pixels on white, with the quiet zone; error
// correction level M. Throws std::runtime_error when the text cannot be encoded.
QImage render_qr(const std::string& text, int module_px);

// An 8-bit grey copy of the image, for the detector.
cv::Mat grey_frame(const QImage& image);
// A copy of a camera frame (8-bit, 1, 3 or 4 channels, BGR order) scaled to fit
// `max_side`; a null image for any other frame.
QImage preview_image(const cv::Mat& frame, int max_side);

} // namespace vesparo
