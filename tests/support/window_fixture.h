#pragma once

// What a window under test is set up around: a chat window on a scripted server's
// connection, and the keys a person presses to register, log in and send a line.

#include "app/config.h"
#include "connection/chat_session.h"
#include "connection/tcp_client.h"
#include "support/fake_server.h"
#include "support/fixed_clock.h"
#include "support/modal_script.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/turning_waits.h"
#include "support/typing.h"
#include "support/widgets.h"
#include "windows/chat_window.h"
#include "windows/login_window.h"
#include "windows/register_dialog.h"

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <memory>

namespace nuvra::support {

// What a chat window asks of the server as soon as it opens.
inline const QByteArray kGetUsers = R"({"type": "command", "command": "get_users"})";

// A chat window for alice on a client connected to a scripted server, with the server's
// end of the connection.
struct ChatSession {
    QTemporaryDir dir;
    FakeServer server;
    connection::TcpClient client;
    QTcpSocket* peer = nullptr;
    std::unique_ptr<windows::ChatWindow> win; // after client, so the window goes first

    app::Locations locations(const QUrl& version_url = closed_url()) const {
        return {dir.filePath(QStringLiteral("pc_client_config.json")), version_url, dead_bus()};
    }

    // A window that stays down when its connection ends. Its "get_users" request is read
    // with this thread's event loop held, so nothing the window queued has run yet.
    bool open(const QUrl& version_url = closed_url()) {
        if (!_connect())
            return false;
        win = std::make_unique<windows::ChatWindow>(client, QStringLiteral("alice"),
                                                    locations(version_url));
        win->chat_display->set_clock(fixed_now);
        win->show();
        return FakeServer::read_at_least(peer, kGetUsers.size()) == kGetUsers;
    }

    // A window that logs in again by itself with this password. It works through the
    // event loop, which turns while its request is read.
    bool open_with_password(const QString& password,
                            const connection::ReconnectSchedule& schedule) {
        if (!_connect())
            return false;
        win = std::make_unique<windows::ChatWindow>(client, QStringLiteral("alice"), locations(),
                                                    connection::Relogin{password, schedule});
        win->chat_display->set_clock(fixed_now);
        win->show();
        return read_turning(peer, kGetUsers.size()) == kGetUsers;
    }

    void say(const QByteArray& bytes) { FakeServer::write(peer, bytes); }
    QString transcript() const { return win->chat_display->toPlainText(); }
    QStringList users() const { return row_texts(win->user_list); }

private:
    bool _connect() {
        if (client.connect_to(QStringLiteral("127.0.0.1"), server.port()))
            return false;
        peer = server.next_peer();
        return peer != nullptr;
    }
};

// Types the name and the password into a login window and presses Return in the
// password field.
inline void log_in(windows::LoginWindow& login, const QString& name, const QString& password) {
    login.username->setFocus();
    login.username->clear(); // a registration may have filled it in
    QTest::keyClicks(login.username, name);
    login.password->setFocus();
    type_text(login.password, password);
    QTest::keyClick(login.password, Qt::Key_Return);
}

// Types a line into a chat window's editor and sends it with Control+Return.
inline void send_line(windows::ChatWindow& chat, const QString& text) {
    chat.msg_input->setFocus();
    type_text(chat.msg_input, text);
    QTest::keyClick(chat.msg_input, Qt::Key_Return, Qt::ControlModifier);
}

// The steps of a registration through the dialog: fills it in and presses "注册" (the
// exchange blocks inside that step), then answers the message box of its outcome.
inline ModalScript& register_through_dialog(ModalScript& script, const QString& name,
                                            const QString& password) {
    return script
        .dialog(QStringLiteral("注册新账号"),
                [name, password](QWidget* w) {
                    auto* d = static_cast<windows::RegisterDialog*>(w);
                    QTest::keyClicks(d->username, name);
                    type_text(d->password, password);
                    type_text(d->confirm, password);
                    QTest::mouseClick(find_button(d, QStringLiteral("注册")), Qt::LeftButton);
                })
        .answer_box(QMessageBox::Ok);
}

} // namespace nuvra::support
