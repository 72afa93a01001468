#pragma once
// Camera sources for the safety number scan made of real pictures: a QR code
// drawn with libqrencode, scaled, turned and noised on a grey scene, written as
// an image sequence or a video file that OpenCV's VideoCapture opens like a
// camera. No detector is faked: the app's own scan reads these frames.
#include <QImage>

#include <filesystem>
#include <string>

namespace vesparo::test {

struct SceneStyle {
    double scale = 1.0;      // of the drawn code (4 px modules)
    double turn_degrees = 0; // rotation of the code in the scene
    int noise = 10;          // each pixel moved by up to this much
    int blank_frames = 1;    // frames of noise only before the code shows
    int code_frames = 3;
};

// One 640 x 480 grey frame with the code of `text` (none when `text` is empty).
QImage scene_frame(const std::string& text, const SceneStyle& style, unsigned seed);

// frame_000.png, frame_001.png, ... in `dir`; returns the pattern VideoCapture opens.
std::string write_image_sequence(const std::filesystem::path& dir, const std::string& text,
                                 const SceneStyle& style = {});
// A Motion-JPEG AVI file with the same frames; returns its path.
std::string write_video_file(const std::filesystem::path& file, const std::string& text,
                             const SceneStyle& style = {});

// The text a QR code in the image decodes to with OpenCV's reader (empty: none read).
std::string decode_with_opencv(const QImage& image);

} // namespace vesparo::test
