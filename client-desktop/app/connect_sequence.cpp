#include "connect_sequence.h"

#include "busy_window.h"
#include "message_box.h"
#include "session.h"
#include "vault_error.h"

#include <QEventLoop>

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>

namespace vesparo {

std::unique_ptr<GuiSession> make_default_session(const std::string& user_id, bool anonymous) {
    return std::make_unique<GuiSession>(user_id, anonymous);
}

QCoro::Task<std::unique_ptr<GuiSession>> do_connect(ConnectRequest request,
                                                    SessionFactory make_session) {
    std::unique_ptr<GuiSession> session =
        make_session(request.user_id.toStdString(), request.anonymous);
    std::optional<nlohmann::ordered_json> registration;
    bool is_new_identity = false;

    if (request.anonymous || request.is_signup) {
        std::optional<std::string> passphrase;
        if (!request.anonymous) {
            passphrase = request.passphrase.value_or(QString()).toStdString();
        }
        // Sign-up derives two keys from the passphrase; anonymous mode derives none.
        std::optional<BusyGuard> busy;
        if (!request.anonymous) {
            busy.emplace(QStringLiteral("Creating your vault\u2026"));
        }
        registration = session->setup_new_identity(passphrase);
        is_new_identity = true;
    } else {
        try {
            BusyGuard busy(QStringLiteral("Unlocking your vault\u2026"));
            session->unlock_existing_identity(request.passphrase.value_or(QString()).toStdString(),
                                              false);
        } catch (const VaultError& e) {
            show_box(QMessageBox::Critical, nullptr, QStringLiteral("Unlock failed"),
                     QString::fromUtf8(e.what()));
            co_return std::unique_ptr<GuiSession>();
        }
        session->device_id = session->load_device_id();
    }

    co_await session->connect();

    if (is_new_identity || !session->device_id || session->device_id->empty()) {
        if (!registration) {
            registration = session->rebuild_public_registration();
        }
        co_await session->register_device(*registration);
    }
    co_return session;
}

namespace {

QCoro::Task<> run_into(ConnectRequest request, SessionFactory make_session, ConnectOutcome& outcome,
                       bool& done, QEventLoop& loop) {
    try {
        outcome.session = co_await do_connect(std::move(request), std::move(make_session));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    done = true;
    loop.quit();
}

} // namespace

ConnectOutcome run_connect_sequence(ConnectRequest request, SessionFactory make_session) {
    ConnectOutcome outcome;
    bool done = false;
    QEventLoop loop;
    auto task = run_into(std::move(request), std::move(make_session), outcome, done, loop);
    if (!done) {
        loop.exec();
    }
    return outcome;
}

std::string failure_kind(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // The short name: no namespace.
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void report_connect_failure(std::exception_ptr failure) {
    QString kind = QStringLiteral("Error");
    QString message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        kind = QString::fromStdString(failure_kind(e));
        message = QString::fromUtf8(e.what());
    } catch (...) {
        kind = QStringLiteral("UnknownError");
    }
    std::cout << "REAL ERROR during connect/register:" << std::endl;
    std::cerr << "Traceback: " << kind.toStdString() << ": " << message.toStdString() << std::endl;
    show_box(QMessageBox::Critical, nullptr, QStringLiteral("Connection failed"),
             kind + QStringLiteral(": ") + message);
}

} // namespace vesparo
