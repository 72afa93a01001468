/*
 * Turns a text into grey pictures that look like camera frames and can be read back as a QR code.
 * A single frame is drawn in memory with a seeded noise; the sequence and video writers ask for it
 * repeatedly, first without the code and then with it, and store the results as numbered PNG files
 * or as Motion-JPEG. The seed follows from the frame's index, so the same input gives the same
 * noise in each run. A separate decoder gives tests a check of a picture that does not involve the
 * app's scan.
 */
#include "qr_frames.h"

#include "camera_frames.h"
#include "qr_image.h"

#include <QPainter>
#include <QTransform>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include <random>
#include <stdexcept>

namespace vesparo::test {
namespace {

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
constexpr int MODULE_PX = 4;

// Works on one byte per pixel, as in Format_Grayscale8. The sum is clamped before it is narrowed:
// 250 + 10 becomes 255, where a plain cast would wrap it to 4.
void add_noise(QImage& image, int amount, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> shift(-amount, amount);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            line[x] = static_cast<uchar>(std::clamp(line[x] + shift(random), 0, 255));
        }
    }
}

} // namespace

QImage scene_frame(const std::string& text, const SceneStyle& style, unsigned seed) {
    QImage scene(WIDTH, HEIGHT, QImage::Format_Grayscale8);
    scene.fill(110);
    if (!text.empty()) {
        QTransform transform;
        transform.rotate(style.turn_degrees);
        transform.scale(style.scale, style.scale);
        // Rotated corners are filled white, like a phone screen around the code.
        QImage code = render_qr(text, MODULE_PX).convertToFormat(QImage::Format_ARGB32);
        // Turning enlarges the picture to the bounding box of the code. The format with alpha
        // leaves the new corners transparent, so the fill below shows through them.
        code = code.transformed(transform, Qt::SmoothTransformation);
        QPainter painter(&scene);
        // The code sits 30 pixels right of the centre: one 200 pixels wide starts at (640 - 200) /
        // 2 + 30 = 250. The fill and the drawing must use the same offset.
        painter.fillRect(
            QRect(QPoint(0, 0), code.size())
                .translated((WIDTH - code.width()) / 2 + 30, (HEIGHT - code.height()) / 2),
            QColor(235, 235, 235));
        painter.drawImage((WIDTH - code.width()) / 2 + 30, (HEIGHT - code.height()) / 2, code);
    }
    add_noise(scene, style.noise, seed);
    return scene;
}

std::string write_image_sequence(const std::filesystem::path& dir, const std::string& text,
                                 const SceneStyle& style) {
    std::filesystem::create_directories(dir);
    const int total = style.blank_frames + style.code_frames;
    // With the default style frame 0 is blank and frames 1 to 3 carry the code, with seeds 1000 to
    // 1003.
    for (int i = 0; i < total; ++i) {
        const QImage frame =
            scene_frame(i < style.blank_frames ? std::string() : text, style, 1000u + i);
        const auto path =
            dir / QStringLiteral("frame_%1.png").arg(i, 3, 10, QLatin1Char('0')).toStdString();
        // save() reports failure by its result alone; the exception keeps a test from running on
        // an incomplete sequence.
        if (!frame.save(QString::fromStdString(path.string()))) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    // The three digits of %03d must match the zero padding of the names written above.
    return (dir / "frame_%03d.png").string();
}

std::string write_video_file(const std::filesystem::path& file, const std::string& text,
                             const SceneStyle& style) {
    cv::VideoWriter writer(file.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0,
                           cv::Size(WIDTH, HEIGHT));
    if (!writer.isOpened()) {
        throw std::runtime_error("cannot write " + file.string());
    }
    const int total = style.blank_frames + style.code_frames;
    for (int i = 0; i < total; ++i) {
        cv::Mat colour;
        // The writer was opened for colour, its default, so the grey frame is spread to three
        // channels first.
        cv::cvtColor(grey_frame(scene_frame(i < style.blank_frames ? std::string() : text, style,
                                            2000u + i)),
                     colour, cv::COLOR_GRAY2BGR);
        writer.write(colour);
    }
    return file.string();
}

std::string decode_with_opencv(const QImage& image) {
    cv::wechat_qrcode::WeChatQRCode reader;
    const std::vector<std::string> codes = reader.detectAndDecode(grey_frame(image));
    return codes.empty() ? std::string() : codes.front();
}

} // namespace vesparo::test
