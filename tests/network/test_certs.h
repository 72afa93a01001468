#pragma once
// Throwaway certificates from scripts/make-certs.sh, made once per test process.
#include <QString>

namespace vesparo::test {

struct TestCerts {
    QString dir;
    QString ca;     // the CA the client is told to trust
    QString server; // localhost / 127.0.0.1, signed by ca
    QString server_key;
    QString other_server; // localhost / 127.0.0.1, signed by an unrelated CA
    QString other_server_key;
    QString wronghost; // elsewhere.invalid, signed by ca
    QString wronghost_key;
};

const TestCerts& test_certs();

} // namespace vesparo::test
