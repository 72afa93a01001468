/*
 * Writes the certificates of the given CA file, plus those of the first default source that loads,
 * into one temporary PEM bundle and points SSL_CERT_FILE at it.
 */
#include "cli_trust.h"

#include <cstdlib>
#include <iostream>

#include "error.h"
#include "tls_trust.h"

namespace vesparo::cli {

CaBundleFile::CaBundleFile(const std::string& ca_file) {
    QList<QSslCertificate> certs = load_ca_file(QString::fromStdString(ca_file));
    // What the client would trust without --ca: the first source that loads.
    for (const CaBundleSource& source : default_ca_sources()) {
        try {
            certs += source.load();
            break;
        } catch (const std::exception& e) {
            std::cerr << "vesparo-cli: CA source " << source.name << " unavailable: " << e.what()
                      << std::endl;
        }
    }
    if (!file_.open()) {
        throw Error("cannot create a temporary CA bundle");
    }
    for (const QSslCertificate& c : certs) {
        file_.write(c.toPem());
    }
    // The file is read back by name, so bytes still in QTemporaryFile's buffer would be missing
    // from the bundle.
    file_.flush();
    ::setenv("SSL_CERT_FILE", file_.fileName().toLocal8Bit().constData(), 1);
}

CaBundleFile::~CaBundleFile() = default;

} // namespace vesparo::cli
