#pragma once
// Conversions between Qt images and OpenCV frames, for the camera scan (and the
// tests that make its frames).
#include <QImage>

namespace cv {
class Mat;
}

namespace vesparo {

// An 8-bit grey copy of the image, for the detector.
cv::Mat grey_frame(const QImage& image);
// A copy of a camera frame (8-bit, 1, 3 or 4 channels, BGR order) scaled to fit
// `max_side`; a null image for any other frame.
QImage preview_image(const cv::Mat& frame, int max_side);

} // namespace vesparo
