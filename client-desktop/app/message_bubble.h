#pragma once
#include <QFrame>
#include <QString>

#include "delivery.h"

#include <optional>

class QLabel;
class QPushButton;

namespace vesparo {

// One text of a conversation: own texts in red on the right, the peer's in grey
// on the left behind the sender's avatar. An own text that went through the
// outbox also shows its delivery state left of the bubble: a muted clock while
// pending, a check once sent, a red mark with the reason and "Retry" when failed.
class MessageBubble : public QFrame {
    Q_OBJECT
public:
    // `avatar_id`: the sender's chosen avatar (peer texts only).
    MessageBubble(const QString& sender, const QString& text, bool mine,
                  const QString& avatar_id = QStringLiteral("default"), QWidget* parent = nullptr);

    QLabel* text_label() const { return label_; }
    // The text as sent (the label holds rich text when emoji are mixed in).
    const QString& text() const { return plain_; }
    bool mine() const { return mine_; }
    QString sender() const { return sender_; }
    // The sender's avatar beside a peer's text (nullptr for own texts); it
    // changes when the peer's profile becomes known.
    QLabel* avatar_label() const { return avatar_; }
    void set_avatar(const QString& avatar_id);
    // A peer's text in a group: the sender's name above the text (nullptr
    // until shown, and always for own texts).
    void show_sender_name();
    QLabel* name_label() const { return name_; }

    // Own texts only.
    void set_delivery(DeliveryState state, const QString& reason = QString());
    std::optional<DeliveryState> delivery() const { return delivery_; }
    // The outbox ID the window knows this text by (empty when none).
    void set_outgoing_id(const QString& id) { outgoing_id_ = id; }
    QString outgoing_id() const { return outgoing_id_; }

    // Absent until set_delivery; the reason and Retry only while failed.
    QLabel* mark_label() const { return mark_; }
    QLabel* reason_label() const { return reason_; }
    QPushButton* retry_button() const { return retry_; }

signals:
    void retry_requested();

private:
    void build_status();

    QLabel* label_;
    QLabel* avatar_ = nullptr;
    QLabel* name_ = nullptr;
    bool mine_;
    QString sender_;
    QString plain_;
    std::optional<DeliveryState> delivery_;
    QString outgoing_id_;
    QWidget* status_ = nullptr;
    QLabel* mark_ = nullptr;
    QLabel* reason_ = nullptr;
    QPushButton* retry_ = nullptr;
};

} // namespace vesparo
