// Builds the desktop windows against a real relay, fills them with a short
// conversation and saves each as a PNG: the sign-in dialog, the main window,
// the profile dialog and a group box. Run under a display (scripts/screenshots.sh
// uses Xvfb).
#include "busy_window.h"
#include "desktop_harness.h"
#include "login_dialog.h"
#include "main_window.h"
#include "session.h"
#include "settings_dialog.h"
#include "theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <iostream>

using namespace vesparo;
using namespace vesparo::test;

namespace {

bool save(QWidget* widget, const QString& dir, const QString& name) {
    QApplication::processEvents();
    const QString path = dir + QLatin1Char('/') + name;
    const bool ok = widget->grab().save(path);
    std::cout << (ok ? "wrote " : "FAILED to write ") << path.toStdString() << std::endl;
    return ok;
}

void select_friend(MainWindow& window, const std::string& peer) {
    for (int i = 0; i < window.friends_list->count(); ++i) {
        if (window.friends_list->item(i)->data(Qt::UserRole).toString() ==
            QString::fromStdString(peer)) {
            window.friends_list->setCurrentRow(i);
            emit window.friends_list->itemClicked(window.friends_list->item(i));
        }
    }
}

void send(MainWindow& window, const QString& text) {
    window.composer_input->setText(text);
    window._send_message();
}

int run(const QString& dir) {
    bool ok = true;

    LoginDialog login;
    login.user_input->setText(QStringLiteral("alice"));
    login.pass_input->setText(QStringLiteral("correct horse"));
    login.show();
    ok &= save(&login, dir, QStringLiteral("signin.png"));
    login.hide();

    {
        BusyWindow busy(QStringLiteral("Unlocking your vault\u2026"));
        busy.show_now();
        ok &= save(&busy, dir, QStringLiteral("unlocking.png"));
    }

    const std::string alice_id = "alice";
    const std::string bob_id = "bob";
    auto alice = connect_user(alice_id);
    auto bob = connect_user(bob_id);
    if (!alice || !bob) {
        std::cerr << "could not connect to the test relay" << std::endl;
        return 1;
    }
    MainWindow a(*alice, QStringLiteral("vesparo.example"));
    MainWindow b(*bob, QStringLiteral("vesparo.example"));
    a.show();
    b.show();

    // Alice finds bob and adds him, then a short exchange.
    a.search_input->setText(QStringLiteral("bo"));
    wait_until([&] { return a.search_results_list->count() > 0; });
    emit a.search_results_list->itemClicked(a.search_results_list->item(0));
    wait_until([&] { return a.friends_list->count() > 0; });
    select_friend(a, bob_id);
    send(a, QStringLiteral("Hey Bob! Are we still on for the book club tonight?"));
    wait_until([&] { return b.friends_list->count() > 0; });
    select_friend(b, alice_id);
    send(b, QStringLiteral(
                "Absolutely \U0001F4DA I finished the last chapter on the train this morning."));
    wait_until([&] { return a.history_of(QString::fromStdString(bob_id))->size() >= 2; });
    a._send_quick_reaction(QStringLiteral("\U0001F44D"));
    send(b, QStringLiteral("See you at 7!"));
    wait_until([&] { return a.history_of(QString::fromStdString(bob_id))->size() >= 4; });

    // A group, with its "Group created" box answered.
    {
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                input->setTextValue(QStringLiteral("Book Club"));
                input->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                ok &= save(box, dir, QStringLiteral("group-created-box.png"));
                box->done(QMessageBox::Ok);
            }
        });
        a._create_group_dialog();
        wait_until([&] { return a.groups_list->count() > 0; });
    }
    a.composer_input->setText(QStringLiteral("Bringing snacks"));
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    ok &= save(&a, dir, QStringLiteral("main-window.png"));

    {
        SettingsDialog settings(*alice, QStringLiteral("Reader, climber, tea person"),
                                QStringLiteral("default"), &a);
        settings.show();
        settings.avatar_buttons[1].second->click();
        ok &= save(&settings, dir, QStringLiteral("profile-dialog.png"));
        settings.reject();
    }

    {
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                ok &= save(box, dir, QStringLiteral("group-box.png"));
                box->done(QMessageBox::Ok);
            }
        });
        emit a.groups_list->itemClicked(a.groups_list->item(0));
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(theme::STYLESHEET);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(dir);
    int rc = 1;
    try {
        rc = run(dir);
    } catch (const std::exception& e) {
        std::cerr << "screenshots failed: " << e.what() << std::endl;
    }
    delete_desktop_env();
    return rc;
}
