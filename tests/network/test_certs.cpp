/*
 * Runs a shell script once per process to make a set of PEM files in a temporary folder, and hands
 * every caller the same struct of paths to them.
 */
#include "test_certs.h"

#include <stdexcept>

#include <QProcess>
#include <QTemporaryDir>

namespace vesparo::test {

const TestCerts& test_certs() {
    static QTemporaryDir dir;
    // The lambda runs on the first call; if it throws, certs stays uninitialised and the next call
    // runs the script again. dir is declared first, so the folder outlives certs and is removed at
    // process exit.
    static const TestCerts certs = [] {
        if (!dir.isValid())
            throw std::runtime_error("cannot make a temporary folder for certificates");
        QProcess p;
        p.start("bash", {QStringLiteral(VESPARO_SOURCE_DIR "/scripts/make-certs.sh"), dir.path(),
                         "--other"});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0)
            throw std::runtime_error("make-certs.sh failed: " +
                                     p.readAllStandardError().toStdString());
        const QString d = dir.path() + "/";
        return TestCerts{dir.path(),          d + "ca.pem",           d + "server.pem",
                         d + "server.key",    d + "other-server.pem", d + "other-server.key",
                         d + "wronghost.pem", d + "wronghost.key"};
    }();
    return certs;
}

} // namespace vesparo::test
