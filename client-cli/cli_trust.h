#pragma once
// --ca FILE: trust that CA in addition to the client's own CA sources. The
// relay client trusts the first source that yields certificates (the file
// named by SSL_CERT_FILE first), so the extra CA goes into a temporary bundle
// together with what that source would have given, and SSL_CERT_FILE names it.
#include <memory>
#include <string>

#include <QTemporaryFile>

namespace vesparo::cli {

class CaBundleFile {
public:
    // Throws Error when `ca_file` holds no certificate.
    explicit CaBundleFile(const std::string& ca_file);
    ~CaBundleFile();
    CaBundleFile(const CaBundleFile&) = delete;
    CaBundleFile& operator=(const CaBundleFile&) = delete;

private:
    QTemporaryFile file_;
};

} // namespace vesparo::cli
