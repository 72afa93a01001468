#pragma once
// Shared fixtures of the session tests: a temporary HOME with cheap Argon2id
// limits, a fake platform key store, running QCoro tasks to completion on the
// event loop with a bound, and the real relay process over TLS on 127.0.0.1.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "event_wait.h"
#include "platform_keystore.h"
#include "port_wait.h"
#include "ratchet.h"
#include "session.h"
#include "sodium_wrapper.h"

namespace vesparo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One pass over 8 MiB: the lowest Argon2id cost worth having.
inline constexpr KdfLimits CHEAP_KDF{1, 8u << 20};

inline fs::path make_temp_dir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wraps keys with a random in-memory key, as a platform key store would.
class FakeKeystore : public PlatformKeystore {
public:
    Bytes wrap(const Bytes& raw_key) override { return aead_encrypt(key_, raw_key); }
    Bytes unwrap(const Bytes& wrapped) override { return aead_decrypt(key_, wrapped); }

private:
    Bytes key_ = random_bytes(32);
};

// A temporary HOME per test, cheap KDF limits, no key store left over.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_kdf_limits(CHEAP_KDF);
        home = make_temp_dir("vesparo-session-home");
        if (const char* old = std::getenv("HOME")) {
            saved_home_ = old;
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        set_platform_keystore(PLATFORM_ANDROID, nullptr);
        ::unsetenv("ANDROID_ARGUMENT");
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Makes current_platform() "android" and serves it with a fake key store.
    std::shared_ptr<FakeKeystore> install_fake_android_keystore() {
        auto ks = std::make_shared<FakeKeystore>();
        set_platform_keystore(PLATFORM_ANDROID, ks);
        ::setenv("ANDROID_ARGUMENT", "", 1);
        return ks;
    }

    fs::path home;

private:
    std::optional<std::string> saved_home_;
};

inline RatchetState sample_ratchet_state() {
    RatchetState s;
    s.root_key = random_bytes(32);
    std::tie(s.dh_self_priv, s.dh_self_pub) = generate_x25519_keypair();
    s.send_chain_key = random_bytes(32);
    return s;
}

// ---- running coroutines from a test ----

template <class T> struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
};

template <class T>
QCoro::Task<> capture_outcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value = co_await std::move(task);
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Starts `task` and keeps the loop running; returns its handle to poll.
template <class T> std::shared_ptr<TaskOutcome<T>> start_task(QCoro::Task<T> task) {
    auto out = std::make_shared<TaskOutcome<T>>();
    capture_outcome<T>(std::move(task), out);
    return out;
}

template <class T>
T finish(const std::shared_ptr<TaskOutcome<T>>& out, std::chrono::milliseconds limit = 30s) {
    if (!wait_until([&] { return out->done; }, limit)) {
        throw std::runtime_error("task did not finish in time");
    }
    if (out->error) {
        std::rethrow_exception(out->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*out->value);
    }
}

// Runs `task` to completion (bounded) and returns its value or rethrows.
template <class T> T run_task(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
    return finish<T>(start_task<T>(std::move(task)), limit);
}

// Message of the exception `fn` throws; a test failure when it throws nothing.
template <class E = Error> std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an exception";
    return "<no exception>";
}

// ---- the real relay ----

inline int free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Throwaway CA + localhost certificate, made once per test process.
inline const fs::path& test_cert_dir() {
    static const fs::path dir = [] {
        fs::path d = make_temp_dir("vesparo-session-certs");
        QProcess p;
        p.start("bash", {VESPARO_MAKE_CERTS, QString::fromStdString(d.string())});
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            throw std::runtime_error("make-certs.sh failed");
        }
        return d;
    }();
    return dir;
}

// vesparo-relay on 127.0.0.1 over TLS with its own database file. A restart
// keeps the port, as a relay that comes back after a crash does.
class RelayProcess {
public:
    // `extra`: further command-line options (limits) of the relay.
    explicit RelayProcess(fs::path db, QStringList extra = {})
        : db_(std::move(db)), extra_(std::move(extra)) {
        start();
    }
    ~RelayProcess() { stop(); }

    // Gone at once, as in a crash: no close frames, no clean shutdown.
    void kill9() {
        if (proc_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(proc_.processId()), SIGKILL);
            proc_.waitForFinished(5000);
        }
    }
    // Frozen (SIGSTOP): connections stay open, nothing is answered.
    void pause() { ::kill(static_cast<pid_t>(proc_.processId()), SIGSTOP); }
    void resume() { ::kill(static_cast<pid_t>(proc_.processId()), SIGCONT); }
    // On the same port, with the same database or (given) another one.
    void restart(std::optional<fs::path> db = std::nullopt) {
        kill9();
        if (db) {
            db_ = *db;
        }
        start();
    }

    void start() {
        if (port_ == 0) {
            port_ = free_port();
        }
        const fs::path certs = test_cert_dir();
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.setStandardOutputFile(QProcess::nullDevice());
        proc_.start(VESPARO_RELAY_BIN,
                    QStringList{"--listen", QString("127.0.0.1:%1").arg(port_), "--cert",
                                QString::fromStdString((certs / "server.pem").string()), "--key",
                                QString::fromStdString((certs / "server.key").string()), "--db",
                                QString::fromStdString(db_.string())} +
                        extra_);
        if (!proc_.waitForStarted(10000)) {
            throw std::runtime_error("relay did not start");
        }
        if (!wait_for_port(static_cast<uint16_t>(port_))) {
            throw std::runtime_error("relay is not listening");
        }
    }
    void stop() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.terminate();
            if (!proc_.waitForFinished(5000)) {
                proc_.kill();
                proc_.waitForFinished(5000);
            }
        }
    }

    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }
    fs::path ca_file() const { return test_cert_dir() / "ca.pem"; }

private:
    fs::path db_;
    QStringList extra_;
    int port_ = 0;
    QProcess proc_;
};

} // namespace vesparo::test
