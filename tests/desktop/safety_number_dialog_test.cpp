// The safety number dialog on its own: the number and the QR code it shows, the
// camera scan of the other side's code from real frames (image sequences and a
// video file read by OpenCV), the verdicts, and a camera that cannot be opened.
#include "camera_scan.h"
#include "event_wait.h"
#include "qr_frames.h"
#include "safety_number_dialog.h"
#include "scanned_code.h"

#include "safety_number.h"

#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace vesparo::test {
namespace {

using namespace std::chrono_literals;

// The two numbers share their last 30 digits and differ in the first 30, so telling them apart
// takes the first half; comparing only the second would call them equal.
const std::string OURS = "123450987612345098761234509876"
                         "555551111122222333334444466666";
const std::string OTHER = "987651234598765123459876512345"
                          "555551111122222333334444466666";

std::string code_of(const std::string& digits) {
    return safety_number_qr_text(digits);
}

// The longest pause of the event loop while `run` waits, in milliseconds.
struct StallMeter {
    QTimer tick;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    StallMeter() {
        clock.start();
        tick.setInterval(5);
        // The lambda can capture this without a context object, because tick is a member and its
        // connection ends with it.
        QObject::connect(&tick, &QTimer::timeout, [this] {
            // Ticks at 5, 10 and 130 ms give gaps of 5, 5 and 120, so longest becomes 120. A loop
            // that is never held up stays near the 5 ms interval.
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        tick.start();
    }
};

// Scans `source` in a shown dialog until the scan ends; false on a time-out.
bool scan(SafetyNumberDialog& dialog, const std::string& source, qint64* longest_stall = nullptr) {
    dialog.set_camera_source(QString::fromStdString(source));
    // Started before the click, so time the click handler itself spends blocking the loop is
    // counted too.
    StallMeter meter;
    dialog.scan_button->click();
    // Waits for the flag and for the button's idle label, so callers read the dialog once its
    // controls are back. If the click started no scan, this would hold at once, which is why
    // callers also check the result texts.
    const bool ended = wait_until(
        [&] { return !dialog.scanning() && dialog.scan_button->text() == "Scan with camera"; },
        120s);
    if (longest_stall) {
        *longest_stall = meter.longest;
    }
    return ended;
}

TEST(SafetyNumberDialog, ShowsSixtyDigitsInTwelveMonospaceGroups) {
    SafetyNumberDialog dialog(QStringLiteral("bob"), OURS, false);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Verify safety number"));
    const QString shown = dialog.number_label->text();
    // simplified() turns line breaks and runs of spaces into single spaces, so the split gives
    // just the groups: 60 digits in fives make 12.
    const QStringList groups = shown.simplified().split(QLatin1Char(' '));
    ASSERT_EQ(groups.size(), 12);
    for (const QString& group : groups) {
        EXPECT_EQ(group.size(), 5);
    }
    // Joining the groups again shows that no digit was lost or moved, which the sizes alone would
    // not.
    EXPECT_EQ(groups.join(QString()).toStdString(), OURS);
    EXPECT_EQ(shown.count(QLatin1Char('\n')), 2) << "three lines of four groups";
    EXPECT_TRUE(QFontInfo(dialog.number_label->font()).fixedPitch());
    EXPECT_TRUE(dialog.number_label->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(SafetyNumberDialog, RefusesANumberThatIsNotSixtyDigits) {
    EXPECT_THROW(SafetyNumberDialog(QStringLiteral("bob"), "12345", false), SafetyNumberError);
}

TEST(SafetyNumberDialog, QrCodeDecodesToThePrefixAndTheDigits) {
    SafetyNumberDialog dialog(QStringLiteral("bob"), OURS, false);
    dialog.show();
    // The prefix is spelled out instead of taken from safety_number_qr_text, so a change of the
    // format fails here.
    const std::string expected = "vesparo-sn-v1:" + OURS;
    EXPECT_EQ(decode_with_opencv(dialog.qr_image()), expected);
    // What the label shows, as painted on screen.
    EXPECT_EQ(decode_with_opencv(dialog.qr_label->grab().toImage()), expected);
}

struct ScanCase {
    const char* name;
    std::string code; // empty: frames without any code
    SceneStyle style;
    bool video = false;
    const char* headline;
    // Empty when the scan is to end without a verdict.
    std::optional<ScanMatch> match;
};

TEST(SafetyNumberDialog, ScansTheOtherSidesCodeFromCameraFrames) {
    // The 59-digit case drops the first digit of OURS with substr(1). The prefix still fits, so
    // the expected verdict is Malformed and not NotSafetyNumber.
    const std::vector<ScanCase> cases = {
        {"same number", code_of(OURS), {}, false, "Match", ScanMatch::Match},
        {"same number, smaller, turned, noisier",
         code_of(OURS),
         {0.8, 8.0, 30, 1, 3},
         false,
         "Match",
         ScanMatch::Match},
        {"same number, video file",
         code_of(OURS),
         {1.2, -5.0, 12, 2, 3},
         true,
         "Match",
         ScanMatch::Match},
        {"another number", code_of(OTHER), {}, false, "Does not match", ScanMatch::DifferentNumber},
        {"a web address",
         "https://example.org/verify",
         {},
         false,
         "Does not match",
         ScanMatch::NotSafetyNumber},
        {"the prefix with 59 digits",
         "vesparo-sn-v1:" + OURS.substr(1),
         {},
         false,
         "Does not match",
         ScanMatch::Malformed},
        {"no code at all", "", {1.0, 0.0, 10, 3, 0}, false, "", std::nullopt},
    };
    QTemporaryDir dir;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes under its own number, 0 to 6, so one case's frames cannot be read by
        // the next.
        const std::filesystem::path where =
            dir.path().toStdString() + "/" + std::to_string(index++);
        const std::string source = c.video
                                       ? write_video_file(where.string() + ".avi", c.code, c.style)
                                       : write_image_sequence(where, c.code, c.style);
        SafetyNumberDialog dialog(QStringLiteral("bob"), OURS, false);
        dialog.show();
        qint64 stall = 0;
        ASSERT_TRUE(scan(dialog, source, &stall));
        // The pause is printed as a figure only; no limit is checked.
        std::cout << "[figure] " << c.name << ": longest event-loop pause " << stall << " ms"
                  << std::endl;
        EXPECT_EQ(dialog.scan_result_label->text(), QString::fromLatin1(c.headline));
        // Has to be an ASSERT: going on with a missing verdict would dereference an empty optional
        // below.
        ASSERT_EQ(dialog.verdict().has_value(), c.match.has_value());
        if (c.match) {
            EXPECT_EQ(dialog.verdict()->match, *c.match);
            if (c.match == ScanMatch::Match) {
                EXPECT_TRUE(dialog.scan_detail_label->text().contains("same number"));
            } else {
                EXPECT_EQ(dialog.scan_detail_label->text().toStdString(), dialog.verdict()->reason);
            }
        } else {
            EXPECT_TRUE(dialog.scan_detail_label->text().startsWith("No QR code was seen"));
        }
        // The scanned text is never shown back.
        EXPECT_FALSE(dialog.scan_detail_label->text().contains("example.org"));
    }
}

TEST(SafetyNumberDialog, CameraThatCannotBeOpenedSaysSoWithoutHanging) {
    QTemporaryDir dir;
    // A numbered image pattern, a video file and a device path. The last one relies on the test
    // machine having no device of that number.
    const std::vector<std::string> sources = {
        dir.path().toStdString() + "/missing_%03d.png",
        dir.path().toStdString() + "/missing.avi",
        "/dev/video63",
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        SafetyNumberDialog dialog(QStringLiteral("bob"), OURS, false);
        dialog.show();
        qint64 stall = 0;
        ASSERT_TRUE(scan(dialog, source, &stall));
        std::cout << "[figure] unopenable camera " << source << ": longest event-loop pause "
                  << stall << " ms" << std::endl;
        EXPECT_FALSE(dialog.verdict().has_value());
        // A scan that saw no code also ends without a verdict, so it is the detail text that tells
        // the two apart.
        EXPECT_TRUE(dialog.scan_detail_label->text().startsWith("The camera could not be opened"))
            << dialog.scan_detail_label->text().toStdString();
        EXPECT_TRUE(dialog.scan_button->isEnabled());
    }
}

TEST(SafetyNumberDialog, ClosingDuringAScanStopsIt) {
    QTemporaryDir dir;
    // The frames carry no code, so no match can end the scan before the test stops it.
    SceneStyle long_blank{1.0, 0.0, 12, 60, 0};
    const std::string source =
        write_image_sequence(dir.path().toStdString() + "/blank", "", long_blank);
    // Held by pointer so that the test can destroy the dialog in the middle of a scan.
    auto dialog = std::make_unique<SafetyNumberDialog>(QStringLiteral("bob"), OURS, false);
    dialog->set_camera_source(QString::fromStdString(source));
    dialog->show();
    dialog->start_scan();
    // A preview picture shows that frames are arriving, so the stop below hits a scan that is
    // under way.
    ASSERT_TRUE(wait_until([&] { return dialog->preview_label->pixmap().width() > 0; }, 20s));
    dialog->stop_scan();
    // The scan may still be winding down after stop_scan returns, so the flag is waited for before
    // the text is read.
    ASSERT_TRUE(wait_until([&] { return !dialog->scanning(); }, 20s));
    EXPECT_EQ(dialog->scan_detail_label->text(), QStringLiteral("Scanning stopped."));
    // A second scan, then the dialog goes away while it runs.
    dialog->start_scan();
    EXPECT_TRUE(dialog->scanning());
    dialog.reset();
    // The condition is never true, so this simply waits out 200 ms, giving anything the scan left
    // behind a chance to reach the destroyed dialog and crash the test. The result is false by
    // design and ignored.
    wait_until([] { return false; }, 200ms);
}

TEST(SafetyNumberDialog, ButtonsReportTheUsersChoice) {
    SafetyNumberDialog dialog(QStringLiteral("bob"), OURS, false);
    // The signal's argument is the state the user asks for: true from mark_button, false from
    // clear_button. The test plays the owner and answers with set_verified.
    QSignalSpy spy(&dialog, &SafetyNumberDialog::verification_requested);
    EXPECT_TRUE(dialog.mark_button->isEnabled());
    EXPECT_FALSE(dialog.clear_button->isEnabled());
    dialog.mark_button->click();
    ASSERT_EQ(spy.size(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    // Nothing changes until the owner stored it.
    EXPECT_FALSE(dialog.is_verified());
    dialog.set_verified(true);
    EXPECT_FALSE(dialog.mark_button->isEnabled());
    EXPECT_TRUE(dialog.clear_button->isEnabled());
    EXPECT_TRUE(dialog.verified_label->text().contains("verified bob"));
    dialog.clear_button->click();
    ASSERT_EQ(spy.size(), 2);
    EXPECT_FALSE(spy.at(1).at(0).toBool());
    dialog.show_problem(QStringLiteral("Not stored."));
    // isHidden is used because this dialog is never shown, and isVisible would be false for its
    // children whatever their own setting.
    EXPECT_FALSE(dialog.problem_label->isHidden());
}

TEST(ScannedCode, JudgesHostileTexts) {
    struct Case {
        std::string text;
        ScanMatch match;
    };
    // The prefix must match exactly, so another case, a leading space or v2 gives NotSafetyNumber;
    // once it matches, a bad rest gives Malformed. The rows ending in "a" and starting with a null
    // byte both have 60 characters after the prefix, so checking the length alone would let them
    // through. The row with 300 digits is wrong in length as well, but TooLong is expected to win
    // over Malformed.
    const std::vector<Case> cases = {
        {"vesparo-sn-v1:" + OURS, ScanMatch::Match},
        {"vesparo-sn-v1:" + OTHER, ScanMatch::DifferentNumber},
        {"vesparo-sn-v1:" + OURS + "0", ScanMatch::Malformed},
        {"vesparo-sn-v1:" + OURS.substr(0, 59) + "a", ScanMatch::Malformed},
        {"vesparo-sn-v1: " + OURS, ScanMatch::Malformed},
        {"vesparo-sn-v1:", ScanMatch::Malformed},
        {"VESPARO-SN-V1:" + OURS, ScanMatch::NotSafetyNumber},
        {" vesparo-sn-v1:" + OURS, ScanMatch::NotSafetyNumber},
        {"vesparo-sn-v2:" + OURS, ScanMatch::NotSafetyNumber},
        {OURS, ScanMatch::NotSafetyNumber},
        {"", ScanMatch::NotSafetyNumber},
        {std::string("vesparo-sn-v1:") + std::string(1, '\0') + OURS.substr(1),
         ScanMatch::Malformed},
        {"vesparo-sn-v1:" + std::string(300, '1'), ScanMatch::TooLong},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because the longest text has 314, the 14 of the prefix and 300
        // digits.
        SCOPED_TRACE(c.text.substr(0, 80));
        const ScanVerdict verdict = judge_scanned_code(c.text, OURS);
        EXPECT_EQ(verdict.match, c.match);
        EXPECT_FALSE(verdict.reason.empty());
        // The reason is text for the user, and it must not repeat our own number, whatever was
        // scanned.
        EXPECT_EQ(verdict.reason.find(OURS), std::string::npos);
    }
}

} // namespace
} // namespace vesparo::test
