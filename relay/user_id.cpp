#include "user_id.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <iterator>

#include "relay_limits.h"

namespace vesparo {

namespace {

// Invisible characters that make two IDs look alike or reorder what is shown.
constexpr char32_t HIDDEN[] = {
    0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, // zero-width
    0x202A, 0x202B, 0x202C, 0x202D, 0x202E, // bidi embedding and override
    0x2066, 0x2067, 0x2068, 0x2069,         // bidi isolates
    0x200E, 0x200F, 0x061C,                 // bidi marks
    0x2028, 0x2029, 0x0085,                 // line and paragraph separators
};

bool hidden(char32_t cp) {
    return std::find(std::begin(HIDDEN), std::end(HIDDEN), cp) != std::end(HIDDEN);
}

} // namespace

std::string nfc(const std::string& id) {
    const QString q = QString::fromStdString(id);
    if (q.toStdString() != id)
        return id; // not valid UTF-8: nothing to normalize
    return q.normalized(QString::NormalizationForm_C).toStdString();
}

std::optional<std::string> new_user_id_refusal(const std::string& id) {
    const QString q = QString::fromStdString(id);
    if (id.empty())
        return "user ID is empty";
    if (q.toStdString() != id)
        return "user ID is not valid UTF-8";
    if (nfc(id).size() > MAX_NEW_USER_ID_BYTES)
        return "user ID is longer than " + std::to_string(MAX_NEW_USER_ID_BYTES) + " bytes";
    for (char32_t cp : q.toUcs4()) {
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            return "user ID contains a control character or line break";
        if (hidden(cp))
            return "user ID contains an invisible or text-direction character";
    }
    return std::nullopt;
}

} // namespace vesparo
