#pragma once
#include <QFrame>
#include <QString>

namespace vesparo {

// A centred, muted line in the conversation view; not part of the history.
class SystemNote : public QFrame {
    Q_OBJECT
public:
    explicit SystemNote(const QString& text, QWidget* parent = nullptr);
};

} // namespace vesparo
