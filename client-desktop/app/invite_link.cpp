/*
 * Turns a link into its bare invite token, or into none. The text is trimmed, bounded in length
 * and parsed as a URL, then matched either with the program's own scheme or with the web form on
 * the given host; both ways end in checked_token().
 */
#include "invite_link.h"

#include <QUrl>

namespace vesparo {
namespace {

bool token_char(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
           c == QLatin1Char('-');
}

std::optional<QString> checked_token(const QString& token) {
    if (token.isEmpty() || token.size() > MAX_INVITE_TOKEN_CHARS) {
        return std::nullopt;
    }
    for (QChar c : token) {
        if (!token_char(c)) {
            return std::nullopt;
        }
    }
    return token;
}

const QString HTTPS_PREFIX = QStringLiteral("https://");

// "host[:port]" as given, lower case, without a scheme or trailing slash.
QString bare_host(QString host) {
    if (host.startsWith(HTTPS_PREFIX, Qt::CaseInsensitive)) {
        host.remove(0, HTTPS_PREFIX.size());
    }
    while (host.endsWith(QLatin1Char('/'))) {
        host.chop(1);
    }
    return host.toLower();
}

} // namespace

std::optional<QString> invite_token_from_link(const QString& link, const QString& invite_host) {
    const QString text = link.trimmed();
    if (text.isEmpty() || text.size() > MAX_INVITE_LINK_CHARS) {
        return std::nullopt;
    }
    const bool has_scheme = text.contains(QStringLiteral("://"));
    const QUrl url(has_scheme ? text : HTTPS_PREFIX + text, QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return std::nullopt;
    }
    // Whatever stays percent-encoded brings a '%' along, which token_char() refuses.
    const QString path = url.path(QUrl::FullyEncoded);
    if (url.scheme() == QLatin1String(INVITE_SCHEME)) {
        // vesparo://join/TOKEN: "join" is the URL's host part.
        if (url.host() != QLatin1String("join") || url.port() != -1 ||
            !path.startsWith(QLatin1Char('/'))) {
            return std::nullopt;
        }
        return checked_token(path.mid(1));
    }
    if (url.scheme() != QLatin1String("https")) {
        return std::nullopt;
    }
    // QUrl gives the host in lower case, hence the toLower() in bare_host(). A port counts only
    // when written: "HOST:8443" matches a link with :8443, not one without a port.
    const QString authority =
        url.host(QUrl::FullyEncoded) +
        (url.port() == -1 ? QString() : QLatin1Char(':') + QString::number(url.port()));
    const QString prefix = QStringLiteral("/invite/");
    if (authority != bare_host(invite_host) || !path.startsWith(prefix)) {
        return std::nullopt;
    }
    return checked_token(path.mid(prefix.size()));
}

} // namespace vesparo
