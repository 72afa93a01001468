// The call window on its own: layout, device lists, status texts, video frames
// and hang-up. The session is never connected; no call here reaches a peer.
#include "call_dialog.h"
#include "call_manager.h"
#include "devices.h"
#include "session.h"
#include "video_handoff.h"
#include "without_device_probes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <thread>

namespace vesparo {
namespace {

// Builds call windows on a session, waits for each one's device search to end, then calls its
// handlers directly or clicks its buttons and reads the widgets back. The third constructor
// argument picks the kind of window: an offer string gives an incoming call, an empty one an
// outgoing call. The capture override is static and so outlives a window, which is why the fixture
// clears it after each test. Frames are tested both through the window's own handler and, with no
// window, through the handoff from a media thread to the GUI thread's event loop.
QStringList button_texts(const QWidget& root) {
    QStringList out;
    // The search covers every level below root and takes hidden buttons too, so the exact lists
    // compared in the tests also catch a button that exists but is not shown.
    for (const auto* button : root.findChildren<QPushButton*>()) {
        out << button->text();
    }
    return out;
}

// Matches the whole text and returns the first hit. A miss is recorded with ADD_FAILURE, since the
// ASSERT macros cannot be used in a function that returns a value, and gives nullptr.
QPushButton* button(const QWidget& root, const QString& text) {
    for (auto* b : root.findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

// One row of a combo box: the text shown and the data behind it. Invalid data marks a placeholder
// row, as opposed to a real device.
struct Entry {
    QString text;
    QVariant data;
};

std::vector<Entry> entries(const QComboBox* combo) {
    std::vector<Entry> out;
    for (int i = 0; i < combo->count(); ++i) {
        out.push_back({combo->itemText(i), combo->itemData(i)});
    }
    return out;
}

// Builds a one-colour frame of packed R, G, B bytes with no padding between rows, so its length is
// width * height * 3: 64x48 gives 9216 bytes. Tests that need a damaged frame shorten this buffer.
RgbImage solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    RgbImage image{width, height, {}};
    image.data.reserve(std::size_t(width) * height * 3);
    for (int i = 0; i < width * height; ++i) {
        image.data.insert(image.data.end(), {r, g, b});
    }
    return image;
}

// The window searches its devices off the GUI thread; bounded by the search's own
// time-out.
void wait_for_devices(CallDialog& dialog) {
    // Each round pumps events for at most 10 ms and then sleeps 5 ms, so a search that never ends
    // is given up after 5 to 15 seconds or so. The events have to be pumped here because no event
    // loop runs during a test.
    for (int i = 0; i < 1000 && !dialog.devices_ready(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // A failure here returns from this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(dialog.devices_ready());
}

// In the raw string \r\n stays as JSON escapes, so the text is valid JSON and holds no real line
// breaks. The short SDP is enough, as no test here clicks "Accept".
const QString OFFER = QStringLiteral(R"({"sdp":"v=0\r\n","type":"offer"})");

class CallDialogTest : public test::WithoutDeviceProbes {
protected:
    // This static function hides the base class's one of the same name, so it has to call that one
    // itself.
    static void TearDownTestSuite() {
        test::WithoutDeviceProbes::TearDownTestSuite();
        CallDialog::set_capture_override_for_testing(std::nullopt);
    }
    // Runs even when an ASSERT ends a test early, so a device list set by one test cannot show up
    // in the next.
    void TearDown() override { CallDialog::set_capture_override_for_testing(std::nullopt); }

    // A fixture member, so each test gets its own session and the windows, being locals of the
    // test body, are destroyed before it.
    GuiSession session{"alice", true};
};

TEST_F(CallDialogTest, IncomingWindowOffersAcceptAndNoStartCall) {
    CallDialog dialog(session, QStringLiteral("bob"), OFFER);
    wait_for_devices(dialog);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Call with bob"));
    EXPECT_EQ(dialog.peer_id, QStringLiteral("bob"));
    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Incoming call..."));
    EXPECT_EQ(button_texts(dialog), (QStringList{"Accept", "Decline", "Hang Up / Close"}));
    EXPECT_EQ(button(dialog, QStringLiteral("Accept"))->objectName(),
              QStringLiteral("AccentButton"));
    EXPECT_FALSE(button_texts(dialog).contains(QStringLiteral("Start Call")));
    // Nothing starts before "Accept".
    EXPECT_FALSE(dialog.call_manager->peer_id());
    EXPECT_FALSE(dialog.call_manager->pc());
}

TEST_F(CallDialogTest, DevicesAreSearchedWhileTheWindowSaysSoAndNoCallStartsMeanwhile) {
    for (const bool incoming : {false, true}) {
        CallDialog dialog(session, QStringLiteral("bob"), incoming ? OFFER : QString());
        // These checks come before wait_for_devices, so they see the window just as its
        // constructor left it. The same status label and button are read again after the search.
        EXPECT_EQ(dialog.status_label->text(), QString::fromUtf8(LOOKING_FOR_DEVICES_TEXT));
        EXPECT_FALSE(dialog.action_button->isEnabled());
        EXPECT_FALSE(dialog.devices_ready());
        wait_for_devices(dialog);
        EXPECT_EQ(dialog.status_label->text(),
                  incoming ? QStringLiteral("Incoming call...") : QStringLiteral("Ready to call"));
        EXPECT_TRUE(dialog.action_button->isEnabled());
    }
}

TEST_F(CallDialogTest, OutgoingWindowLayout) {
    // The markup in the name shows that a peer's id is displayed letter for letter and not
    // rendered as rich text.
    CallDialog dialog(session, QStringLiteral("bob <b>"));
    wait_for_devices(dialog);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Call with bob <b>"));
    EXPECT_EQ(dialog.minimumSize(), QSize(420, 320));
    EXPECT_FALSE(dialog.isModal());
    EXPECT_EQ(button_texts(dialog), (QStringList{"Start Call", "Hang Up / Close"}));
    EXPECT_EQ(button(dialog, QStringLiteral("Start Call"))->objectName(),
              QStringLiteral("AccentButton"));

    // Top to bottom: title, device grid, status, verification line, video, buttons.
    auto* column = qobject_cast<QVBoxLayout*>(dialog.layout());
    ASSERT_NE(column, nullptr);
    // The fixed count guards the itemAt() calls below, which use indexes 0 to 5.
    ASSERT_EQ(column->count(), 6);
    auto* title = qobject_cast<QLabel*>(column->itemAt(0)->widget());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Call with bob <b>"));
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    auto* grid = qobject_cast<QGridLayout*>(column->itemAt(1)->layout());
    ASSERT_NE(grid, nullptr);
    const QStringList labels = {"Microphone:", "Speaker:", "Camera:"};
    // In the same order as the labels above: the loop pairs them by row.
    const QList<QComboBox*> combos = {dialog.mic_combo, dialog.speaker_combo, dialog.camera_combo};
    for (int row = 0; row < 3; ++row) {
        auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), labels[row]);
        EXPECT_EQ(grid->itemAtPosition(row, 1)->widget(), combos[row]);
    }
    EXPECT_EQ(column->itemAt(2)->widget(), dialog.status_label);
    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Ready to call"));
    EXPECT_TRUE(dialog.status_label->styleSheet().contains(QStringLiteral("#9a9ea8")));
    EXPECT_EQ(column->itemAt(3)->widget(), dialog.verification_label);
    // isHidden() and not !isVisible(): this window is never shown, so isVisible() would be false
    // for every child and prove nothing.
    EXPECT_TRUE(dialog.verification_label->isHidden());
    EXPECT_EQ(dialog.verification_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(column->itemAt(4)->widget(), dialog.video_label);
    // Equal minimum and maximum fix the label's size, which is the 400x260 box that frames are
    // scaled into.
    EXPECT_EQ(dialog.video_label->minimumSize(), QSize(400, 260));
    EXPECT_EQ(dialog.video_label->maximumSize(), QSize(400, 260));
    EXPECT_EQ(dialog.video_label->text(), QStringLiteral("No video"));
    EXPECT_EQ(dialog.video_label->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(dialog.video_label->styleSheet().contains(QStringLiteral("#101114")));
    EXPECT_TRUE(dialog.video_label->styleSheet().contains(QStringLiteral("border-radius: 8px")));
    EXPECT_TRUE(dialog.video_label->isHidden());
    EXPECT_NE(column->itemAt(5)->layout(), nullptr);
}

TEST_F(CallDialogTest, WithoutDevicesEachListHoldsItsPlaceholder) {
    CallDialog dialog(session, QStringLiteral("bob"));
    wait_for_devices(dialog);
    for (const auto& [combo, text] : {std::pair{dialog.mic_combo, "No microphones detected"},
                                      std::pair{dialog.speaker_combo, "No speakers detected"},
                                      std::pair{dialog.camera_combo, "No camera (voice only)"}}) {
        const auto list = entries(combo);
        ASSERT_EQ(list.size(), 1u) << text;
        EXPECT_EQ(list[0].text, QString::fromUtf8(text));
        // Without data the placeholder cannot be taken for a device named "No microphones
        // detected".
        EXPECT_FALSE(list[0].data.isValid()) << text;
        EXPECT_EQ(combo->currentIndex(), 0);
    }
}

TEST_F(CallDialogTest, ListedDevicesCarryTheirNamesAndTheFirstIsChosen) {
    // Set before the window is built, since the search begins with the window. The gap between
    // "Camera 0" and "Camera 2" shows that a row carries the device's name and not its position.
    CallDialog::set_capture_override_for_testing(CallDialog::CaptureOverride{
        "lavfi", std::vector<std::string>{"Mic A", "Mic B"},
        std::vector<std::string>{"Camera 0", "Camera 2"}, std::nullopt});
    CallDialog dialog(session, QStringLiteral("bob"));
    wait_for_devices(dialog);
    const auto mics = entries(dialog.mic_combo);
    // Exactly the two devices: the microphone placeholder goes away once there is something to
    // list.
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(mics[0].text, QStringLiteral("Mic A"));
    EXPECT_EQ(mics[0].data.toString(), QStringLiteral("Mic A"));
    EXPECT_EQ(mics[1].data.toString(), QStringLiteral("Mic B"));
    EXPECT_EQ(dialog.mic_combo->currentIndex(), 0);
    const auto cameras = entries(dialog.camera_combo);
    // Two cameras plus the voice-only row, which stays first even when cameras exist.
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_EQ(cameras[0].text, QStringLiteral("No camera (voice only)"));
    EXPECT_FALSE(cameras[0].data.isValid());
    EXPECT_EQ(cameras[1].text, QStringLiteral("Camera 0"));
    EXPECT_EQ(cameras[1].data.toString(), QStringLiteral("Camera 0"));
    EXPECT_EQ(cameras[2].data.toString(), QStringLiteral("Camera 2"));
    // A voice call unless a camera is picked.
    EXPECT_EQ(dialog.camera_combo->currentIndex(), 0);
    EXPECT_EQ(dialog.call_manager->audio_input_format(), "lavfi");
    EXPECT_EQ(dialog.call_manager->video_input_format(), "lavfi");
}

TEST_F(CallDialogTest, CaptureFormatIsTheDeviceInputUnlessOverridden) {
    CallDialog dialog(session, QStringLiteral("bob"));
    wait_for_devices(dialog);
    // The counterpart of the "lavfi" check above; it also fails if an override is left over from
    // an earlier test.
    EXPECT_EQ(dialog.call_manager->audio_input_format(), CAPTURE_INPUT_FORMAT);
    EXPECT_EQ(dialog.call_manager->video_input_format(), CAPTURE_INPUT_FORMAT);
}

TEST_F(CallDialogTest, EveryStateShowsItsText) {
    CallDialog dialog(session, QStringLiteral("bob"));
    wait_for_devices(dialog);
    // The last two rows cover states without a text of their own: they are shown as they come,
    // even when empty. The "timeout" text contains the running program's name, so renaming this
    // test's executable means changing that row.
    const std::vector<std::pair<QString, QString>> table = {
        {"new", "Initializing..."},
        {"connecting", "Connecting (negotiating network path)..."},
        {"connected", QStringLiteral("Connected \u2705")},
        {"disconnected", "Connection lost"},
        {"failed", "Connection failed -- likely NAT/firewall blocking direct connection"},
        {"closed", "Call ended"},
        // The program's own executable file name.
        {"timeout",
         "Timed out after 20s -- check Windows Firewall allows desktop_call_window_test, or "
         "your network may need a TURN relay (not yet set up)"},
        {"checking", "checking"},
        {"", ""},
    };
    // One window goes through all the states, so each text must fully replace the one before,
    // whatever the order.
    for (const auto& [state, text] : table) {
        dialog._on_connection_state_change(state);
        EXPECT_EQ(dialog.status_label->text().toStdString(), text.toStdString());
    }
    // Checks the literal itself: the sign is a single UTF-16 unit, so a source file read in the
    // wrong encoding would fail here.
    EXPECT_EQ(QStringLiteral("Connected \u2705").back().unicode(), 0x2705);
}

TEST_F(CallDialogTest, EachVerdictShowsItsLineAndARefusedCallCannotBeRetried) {
    struct Case {
        const char* name;
        CallTrust trust;
        QString line; // empty: no line shown
        bool can_retry;
    };
    const std::vector<Case> cases = {
        {"verified", CallTrust::Verified, {}, true},
        {"unsigned", CallTrust::Unverified, QStringLiteral("Unverified call"), true},
        {"refused", CallTrust::Refused,
         QStringLiteral("This call could not be verified and was refused."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallDialog dialog(session, QStringLiteral("bob"), OFFER);
        wait_for_devices(dialog);
        // isVisible() is true only when the parents are shown as well, so the window must be open
        // before the line is checked.
        dialog.show();
        dialog._on_trust(c.trust);
        EXPECT_EQ(dialog.verification_label->isVisible(), !c.line.isEmpty());
        if (!c.line.isEmpty()) {
            EXPECT_EQ(dialog.verification_label->text(), c.line);
        }
        // The call ends (a refused one at once); the status says so.
        spawn_call_task(dialog.call_manager->end_call(), "end_call");
        // No events are processed between the spawn and this check, so with no connection open the
        // end must run through before the spawn returns.
        EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Call ended"));
        // After an ordinary end the button can be used again; after a refusal it has to stay
        // disabled, though the same end has run.
        EXPECT_EQ(dialog.action_button->isEnabled(), c.can_retry);
        EXPECT_EQ(dialog.verification_label->isVisible(), !c.line.isEmpty());
    }
}

TEST_F(CallDialogTest, FramesAreScaledIntoTheLabelKeepingTheirShape) {
    struct Case {
        int width, height, shown_width, shown_height;
    };
    // The side that fills up first sets the scale. 1280x720 is bound by width: 720 * 400 / 1280 =
    // 225. 640x480 is bound by height: 640 * 260 / 480 = 346.67, cut to 346. 200x100 is smaller
    // than the box and is enlarged to 400x200.
    for (const Case& c : {Case{1280, 720, 400, 225}, Case{640, 480, 346, 260},
                          Case{200, 100, 400, 200}, Case{400, 260, 400, 260}}) {
        CallDialog dialog(session, QStringLiteral("bob"));
        wait_for_devices(dialog);
        dialog.show();
        EXPECT_FALSE(dialog.video_label->isVisible());
        dialog._on_video_frame(solid(c.width, c.height, 200, 30, 60));
        const QPixmap shown = dialog.video_label->pixmap();
        EXPECT_EQ(shown.size(), QSize(c.shown_width, c.shown_height)) << c.width << "x" << c.height;
        EXPECT_TRUE(dialog.video_label->isVisible());
        EXPECT_TRUE(dialog.video_label->text().isEmpty());
        // The window grew to hold the picture above the buttons.
        QCoreApplication::processEvents();
        // Geometry is only up to date once the layout has run, hence the processEvents() before
        // it.
        EXPECT_LT(dialog.video_label->geometry().bottom(), dialog.action_button->geometry().top());
        EXPECT_GE(dialog.minimumHeight(), dialog.layout()->totalMinimumSize().height());
        // Colours pass through unchanged (RGB order, not BGR).
        EXPECT_EQ(shown.toImage().pixelColor(shown.width() / 2, shown.height() / 2),
                  QColor(200, 30, 60));
    }
}

TEST(VideoHandoffTest, AMediaThreadHandsTheGuiOnlyItsNewestFrameScaled) {
    std::vector<QImage> shown;
    // Held by pointer so that the test can destroy it while the sink is still in use.
    auto handoff = std::make_unique<VideoHandoff>([&](const QImage& i) { shown.push_back(i); });
    handoff->set_target(QSize(400, 260));
    // A copy of its own, called again after the handoff is gone.
    const auto sink = handoff->sink();
    // Three frames before the GUI thread looks: one queued call, the last frame.
    std::thread([&] {
        // Only the green value differs, so it tells which frame arrived: 30 is the last whole one.
        for (uint8_t g : {10, 20, 30}) {
            sink(solid(640, 480, 200, g, 60));
        }
        // 640x480 needs 921600 bytes and this has 10. It comes last to show that a dropped frame
        // does not push out the good one waiting before it.
        sink(RgbImage{640, 480, std::vector<uint8_t>(10)}); // cut short: dropped
    }).join();
    // The thread is joined first, so all four calls were made before the GUI thread handles its
    // first event.
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].size(), QSize(346, 260));
    EXPECT_EQ(shown[0].pixelColor(173, 130), QColor(200, 30, 60));
    // A frame already queued when the window goes, and one after: neither is shown.
    std::thread([&] { sink(solid(64, 48, 1, 2, 3)); }).join();
    handoff.reset();
    std::thread([&] { sink(solid(64, 48, 1, 2, 3)); }).join();
    QCoreApplication::processEvents();
    // Still the one image from before: the count would be higher if either late frame had reached
    // the callback.
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(CallDialogTest, VideoStaysWithTheLastFrameAfterTheCallEnds) {
    CallDialog dialog(session, QStringLiteral("bob"));
    wait_for_devices(dialog);
    dialog.show();
    dialog._on_video_frame(solid(64, 48, 10, 200, 10));
    // A second colour, so that the check below can tell the last frame from the first.
    dialog._on_video_frame(solid(64, 48, 10, 10, 200));
    dialog._on_connection_state_change(QStringLiteral("closed"));
    EXPECT_TRUE(dialog.video_label->isVisible());
    const QImage last = dialog.video_label->pixmap().toImage();
    EXPECT_EQ(last.pixelColor(10, 10), QColor(10, 10, 200));
    // A frame shorter than its size says is not shown.
    RgbImage cut = solid(64, 48, 255, 255, 255);
    // Takes off one pixel, 9216 to 9213 bytes: even the smallest shortage must be noticed. Were
    // the white frame shown, the pixel read below would no longer be blue.
    cut.data.resize(cut.data.size() - 3);
    dialog._on_video_frame(cut);
    EXPECT_EQ(dialog.video_label->pixmap().toImage().pixelColor(10, 10), QColor(10, 10, 200));
}

TEST_F(CallDialogTest, HangUpBeforeAnyCallClosesTheWindow) {
    for (const QString& offer : {QString(), OFFER}) {
        CallDialog dialog(session, QStringLiteral("bob"), offer);
        wait_for_devices(dialog);
        int finished = 0;
        // The signal comes on the same thread, so the lambda runs inside click() and the count can
        // be read right after it. Exactly 1 also rules out a window that finishes twice.
        QObject::connect(&dialog, &QDialog::finished, [&] { ++finished; });
        dialog.show();
        button(dialog, QStringLiteral("Hang Up / Close"))->click();
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(dialog.isVisible());
        // The manager's end ran with nothing to tear down.
        EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Call ended"));
        EXPECT_FALSE(dialog.call_manager->pc());
    }
}

} // namespace
} // namespace vesparo
