#pragma once
// The session speaks std::string (UTF-8), the widgets QString.
#include <QString>

#include <string>

namespace vesparo {

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

inline std::string ss(const QString& s) {
    return s.toStdString();
}

} // namespace vesparo
