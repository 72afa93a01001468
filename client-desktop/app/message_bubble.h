#pragma once
#include <QFrame>
#include <QString>

class QLabel;

namespace vesparo {

// One text of a conversation: own texts in red on the right, the peer's in grey
// on the left behind the sender's avatar.
class MessageBubble : public QFrame {
    Q_OBJECT
public:
    MessageBubble(const QString& sender, const QString& text, bool mine, QWidget* parent = nullptr);

    QLabel* text_label() const { return label_; }
    bool mine() const { return mine_; }
    QString sender() const { return sender_; }

private:
    QLabel* label_;
    bool mine_;
    QString sender_;
};

} // namespace vesparo
