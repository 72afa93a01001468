#include "safe_filename.h"

#include <QChar>
#include <QList>
#include <QString>

namespace vesparo {

std::string _safe_filename(std::string_view user_id) {
    // Walk code points, not UTF-16 units, so letters beyond U+FFFF survive.
    const QList<uint> code_points =
        QString::fromUtf8(user_id.data(), static_cast<qsizetype>(user_id.size())).toUcs4();
    QString stem;
    for (const uint cp : code_points) {
        const auto ch = static_cast<char32_t>(cp);
        if (ch == U'-' || ch == U'_' || QChar::isLetterOrNumber(ch)) {
            stem.append(QString::fromUcs4(&ch, 1));
        }
    }
    if (stem.isEmpty()) {
        return "user";
    }
    return stem.toStdString();
}

} // namespace vesparo
