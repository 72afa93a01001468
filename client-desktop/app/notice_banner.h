#pragma once
#include <QFrame>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vesparo {

enum class NoticeKind { Info, Error };

// Banners shown at once; a further one pushes out the oldest, so a burst of
// relay errors cannot fill the window.
inline constexpr size_t MAX_NOTICES = 3;
// A banner goes by itself after this long, unless dismissed earlier.
inline constexpr std::chrono::milliseconds NOTICE_LIFETIME{12'000};
// Notices carry relay reasons and names chosen by other users; longer ones are cut.
inline constexpr int MAX_NOTICE_CHARS = 400;

// One inline notice: a mark, the text (plain, selectable, so that invite links
// can be copied) and a close button.
class NoticeBanner : public QFrame {
    Q_OBJECT
public:
    NoticeBanner(NoticeKind kind, const QString& text, QWidget* parent = nullptr);

    NoticeKind kind() const { return kind_; }
    QString text() const;
    QLabel* text_label() const { return text_; }
    QPushButton* close_button() const { return close_; }
    void set_text(const QString& text);
    // A button in the row, before the close button; the caller connects it.
    QPushButton* add_action(const QString& label);

signals:
    void dismissed();

private:
    NoticeKind kind_;
    QLabel* text_;
    QPushButton* close_;
    QHBoxLayout* row_ = nullptr;
};

// A column of banners that never blocks anything: posting returns at once.
class NoticeStack : public QWidget {
    Q_OBJECT
public:
    explicit NoticeStack(QWidget* parent = nullptr);

    // The same notice posted again while shown is moved to the end and its
    // time restarts, instead of showing twice.
    void post(NoticeKind kind, const QString& text);
    // Banners shown, oldest first.
    std::vector<NoticeBanner*> banners() const;
    // Tests shorten the lifetime of banners posted after the call.
    void set_lifetime(std::chrono::milliseconds lifetime) { lifetime_ = lifetime; }

private:
    struct Shown {
        NoticeBanner* banner;
        QTimer* timer;
    };
    void remove(NoticeBanner* banner);

    QVBoxLayout* column_;
    std::vector<Shown> shown_;
    std::chrono::milliseconds lifetime_ = NOTICE_LIFETIME;
};

} // namespace vesparo
