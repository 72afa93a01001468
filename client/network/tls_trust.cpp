/*
 * Chooses the certificates the relay connection trusts and builds a TLS configuration from them.
 * Each source is a name with a load function that either returns certificates or throws;
 * make_tls_configuration walks the list, turns each exception into a log line and stops at the
 * first success. Files and environment are read when load runs, not when the source is created.
 */
#include "tls_trust.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSslSocket>

#include "console.h"
#include "error.h"

namespace vesparo {

QString bundled_ca_file_path() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(BUNDLED_CA_FILE_NAME);
}

QList<QSslCertificate> load_ca_file(const QString& path) {
    QFile file(path);
    if (!file.exists())
        throw Error(path.toStdString() + " does not exist");
    if (!file.open(QIODevice::ReadOnly))
        throw Error("cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
    QList<QSslCertificate> certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    certs.removeIf([](const QSslCertificate& c) { return c.isNull(); });
    // An empty list must count as a failure, or the caller would accept this source and never try
    // the next one.
    if (certs.isEmpty())
        throw Error("no PEM certificates in " + path.toStdString());
    return certs;
}

CaBundleSource file_ca_source() {
    return {"file", [] {
                const QString env = qEnvironmentVariable(CA_FILE_ENV);
                // A path set in the environment is final: if that file fails to load, the bundled
                // one is not tried and the error passes on to the next source.
                if (!env.isEmpty())
                    return load_ca_file(env);
                const QString bundled = bundled_ca_file_path();
                if (!QFile::exists(bundled))
                    throw Error(std::string(CA_FILE_ENV) + " is not set and " +
                                bundled.toStdString() + " does not exist");
                return load_ca_file(bundled);
            }};
}

CaBundleSource system_ca_source() {
    return {"system", [] {
                QList<QSslCertificate> certs = QSslConfiguration::systemCaCertificates();
                if (certs.isEmpty())
                    throw Error("the system trust store holds no certificates");
                return certs;
            }};
}

std::vector<CaBundleSource> default_ca_sources() {
    return {file_ca_source(), system_ca_source()};
}

std::optional<QSslConfiguration>
make_tls_configuration(const std::vector<CaBundleSource>& sources) {
    // Remains the logged reason only when the list of sources is empty.
    std::string last_error = "no CA bundle source";
    for (size_t i = 0; i < sources.size(); ++i) {
        try {
            QList<QSslCertificate> certs = sources[i].load();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            // Replaces the default trust (and its on-demand system roots).
            config.setCaCertificates(certs);
            // Set explicitly, so that verification does not depend on what the default
            // configuration says.
            config.setPeerVerifyMode(QSslSocket::VerifyPeer);
            console_line("[ws_client] SSL: " + sources[i].name + " CA bundle loaded");
            return config;
        } catch (const std::exception& e) {
            last_error = e.what();
            // The last source has no successor to name; its error appears in the final line
            // instead.
            if (i + 1 < sources.size())
                console_line("[ws_client] SSL: " + sources[i].name + " failed (" + last_error +
                             "), trying " + sources[i + 1].name);
        }
    }
    console_line("[ws_client] SSL: NONE -- wss will fail (" + last_error + ")");
    return std::nullopt;
}

} // namespace vesparo
