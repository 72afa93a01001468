#pragma once
// "Verify safety number": one conversation's 60 digits as text and as a QR code,
// a camera scan of the other side's code, and the buttons that mark the peer
// verified or clear the mark. The dialog takes plain values and only reports
// the user's choice (verification_requested); its owner stores it and answers
// with set_verified or show_problem.
#include <QDialog>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "scanned_code.h"

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;

namespace vesparo {

class CameraScan;
enum class ScanEnd;

class SafetyNumberDialog : public QDialog {
    Q_OBJECT
public:
    // `digits`: exactly 60 ASCII digits (throws SafetyNumberError otherwise).
    SafetyNumberDialog(const QString& peer_id, const std::string& digits, bool verified,
                       QWidget* parent = nullptr);
    ~SafetyNumberDialog() override;

    // What "Scan with camera" opens (see CameraScan); empty: the first camera.
    void set_camera_source(const QString& source) { camera_source_ = source; }
    // The stored mark, after the owner handled verification_requested.
    void set_verified(bool verified);
    // Why the owner could not store the user's choice.
    void show_problem(const QString& text);

    void start_scan();
    void stop_scan();
    bool scanning() const;
    // The last scan's verdict; nothing before a code was read.
    const std::optional<ScanVerdict>& verdict() const { return verdict_; }
    bool is_verified() const { return verified_; }
    const std::string& digits() const { return digits_; }
    // The code shown: SAFETY_NUMBER_QR_PREFIX and the 60 digits.
    const QImage& qr_image() const { return qr_image_; }

    const QString peer_id;
    QLabel* verified_label = nullptr;
    QLabel* number_label = nullptr;
    QLabel* qr_label = nullptr;
    QPushButton* scan_button = nullptr;
    QLabel* preview_label = nullptr;
    // "Match" / "Does not match", and the reason or what the camera did.
    QLabel* scan_result_label = nullptr;
    QLabel* scan_detail_label = nullptr;
    QPushButton* mark_button = nullptr;
    QPushButton* clear_button = nullptr;
    QLabel* problem_label = nullptr;

signals:
    // The user chose to mark the peer verified (true) or to clear the mark.
    void verification_requested(bool verified);

private:
    // Peer IDs are chosen by the peer: never longer than this in the dialog.
    static constexpr int MAX_SHOWN_PEER_CHARS = 64;

    // Layouts, not plain widgets: the application sheet paints every plain
    // widget in the darkest colour.
    QBoxLayout* build_number_row();
    QFrame* build_scan_box();
    QBoxLayout* build_buttons();
    void show_verified_state();
    void show_code(const std::string& text);
    void scan_ended(ScanEnd end, const QString& why);
    void show_scan_result(const QString& headline, const QString& detail, const char* colour);

    const std::string digits_;
    bool verified_ = false;
    QImage qr_image_;
    QString camera_source_;
    std::optional<ScanVerdict> verdict_;
    std::unique_ptr<CameraScan> scan_;
};

} // namespace vesparo
