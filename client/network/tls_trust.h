#pragma once
// Where the relay client takes its TLS trust from. Two CA bundle sources are
// tried in order: "file" (the PEM file named by SSL_CERT_FILE, else the
// ca-bundle.pem installed beside the executable), then "system" (the operating
// system's trust store). The first that yields certificates is trusted alone.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace vesparo {

inline constexpr char CA_FILE_ENV[] = "SSL_CERT_FILE";
inline constexpr char BUNDLED_CA_FILE_NAME[] = "ca-bundle.pem";

struct CaBundleSource {
    std::string name; // printed in the "[ws_client] SSL: ..." lines
    // Returns the certificates to trust; throws Error saying why it cannot.
    std::function<QList<QSslCertificate>()> load;
};

// The ca-bundle.pem beside the running executable.
QString bundled_ca_file_path();
// The PEM certificates of one file; throws Error when it is missing, unreadable
// or holds none.
QList<QSslCertificate> load_ca_file(const QString& path);

CaBundleSource file_ca_source();
CaBundleSource system_ca_source();
std::vector<CaBundleSource> default_ca_sources(); // file, then system

// Tries the sources in order and logs what happened. The configuration
// verifies the peer (certificate chain and host name) against the loaded
// certificates and no others. nullopt when every source failed.
std::optional<QSslConfiguration> make_tls_configuration(const std::vector<CaBundleSource>& sources);

} // namespace vesparo
