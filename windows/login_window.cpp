#include "windows/login_window.h"

#include "app/theme.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "windows/chat_window.h"
#include "windows/register_dialog.h"
#include "windows/settings_dialog.h"
#include "windows/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace nuvra::windows {

namespace {

constexpr int kWidth = 400, kHeight = 520;
constexpr int kMargin = 40, kSpacing = 16;
constexpr int kLoginButtonHeight = 44;

} // namespace

LoginWindow::LoginWindow(connection::TcpClient& client, app::Locations locations,
                         LoginTiming timing, QWidget* parent)
    : QWidget(parent)
    , _client(client)
    , _locations(std::move(locations))
    , _timing(timing) {
    setWindowTitle(QStringLiteral("Nuvra 登录"));
    setFixedSize(kWidth, kHeight);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(app::DARK.bg));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);

    auto* icon = centred_label(QStringLiteral("🤝"), {}, this);
    icon->setStyleSheet(QStringLiteral("font-size: 48px;"));
    layout->addWidget(icon);
    layout->addWidget(centred_label(QStringLiteral("Nuvra"), kTitle, this));
    layout->addWidget(centred_label(QStringLiteral("登录你的账号"), kHint, this));
    layout->addSpacing(20);

    username = line_edit(QStringLiteral("用户名"), this);
    layout->addWidget(username);
    password = line_edit(QStringLiteral("密码"), this, QLineEdit::Password);
    layout->addWidget(password);
    layout->addSpacing(8);

    auto* login = push_button(QStringLiteral("登  录"), kPrimary, this);
    login->setMinimumHeight(kLoginButtonHeight);
    connect(login, &QPushButton::clicked, this, &LoginWindow::do_login);
    connect(password, &QLineEdit::returnPressed, login, &QPushButton::click);
    layout->addWidget(login);

    auto* reg = push_button(QStringLiteral("注册新账号"), kSecondary, this);
    connect(reg, &QPushButton::clicked, this, &LoginWindow::show_register);
    layout->addWidget(reg);
    layout->addStretch();

    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* settings = push_button(QStringLiteral("  ⚙  网络设置  "), {}, this);
    settings->setCursor(Qt::PointingHandCursor);
    settings->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: 1px solid %1;"
                       " border-radius: 16px; padding: 6px 16px; font-size: 12px; color: %2; }"
                       " QPushButton:hover { background: %3; border-color: %2; }")
            .arg(app::with_alpha(app::DARK.accent, "33"), app::DARK.accent,
                 app::with_alpha(app::DARK.accent, "22")));
    connect(settings, &QPushButton::clicked, this, &LoginWindow::show_settings);
    row->addWidget(settings);
    layout->addLayout(row);

    // Server texts land here.
    status = status_label(this);
    layout->addWidget(status);
    if (!_locations.config_notice.isEmpty())
        _set_status(_locations.config_notice);

    connect(&_client, &connection::TcpClient::message_received, this, &LoginWindow::on_message);
    connect(&_client, &connection::TcpClient::connected, this, [this] {
        _hold_reason = false;
        _set_status(QStringLiteral("✅ 已连接"));
    });
    connect(&_client, &connection::TcpClient::disconnected, this, [this](const QString& text) {
        const QString shown = QStringLiteral("⚠️ ") + text;
        if (!std::exchange(_hold_reason, false)) {
            _set_status(shown);
            return;
        }
        QTimer::singleShot(_timing.reason_hold, this, [this, shown, attempt = _attempt] {
            if (attempt == _attempt)
                _set_status(shown);
        });
    });
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::_set_status(const QString& text) {
    status->setText(text);
    status->setAccessibleName(text);
}

void LoginWindow::do_login() {
    const QString name = username->text().trimmed();
    const QString pass = password->text();
    if (name.isEmpty() || pass.isEmpty()) {
        _set_status(QStringLiteral("请输入用户名和密码"));
        return;
    }
    ++_attempt;
    _hold_reason = false;
    _awaiting_response = false;
    _set_status(QStringLiteral("正在连接..."));
    // connect_to blocks this thread for a while: paint the text before it does.
    status->repaint();

    if (const auto error = _client.connect_to(_client.host, _client.port)) {
        _set_status(QStringLiteral("❌ ") + *error);
        return;
    }
    _awaiting_response = true;
    // A server that takes the connection but never answers would leave "✅ 已连接" for ever.
    QTimer::singleShot(_timing.answer_timeout, this, [this, attempt = _attempt] {
        if (attempt != _attempt || !_awaiting_response)
            return;
        _awaiting_response = false;
        _set_status(QStringLiteral("❌ 服务器没有回应"));
        _hold_reason = true;
        _client.close();
    });
    _client.send(connection::protocol::login(name, pass));
    _login_uname = name;
    _login_password = pass;
}

void LoginWindow::on_message(const QJsonObject& msg) {
    const connection::protocol::Incoming incoming = connection::protocol::parse(msg);
    if (const auto* response = std::get_if<connection::protocol::LoginResponse>(&incoming)) {
        if (!std::exchange(_awaiting_response, false))
            return;
        if (response->success) {
            _max_length = response->max_length;
            _set_status(QStringLiteral("✅ 登录成功"));
            _keeps_history = response->keeps_history;
            open_chat();
            return;
        }
        _set_status(QStringLiteral("❌ ") + response->message.value_or(QStringLiteral("登录失败")));
        _hold_reason = true;
        _client.close();
    } else if (const auto* error = std::get_if<connection::protocol::Error>(&incoming)) {
        _set_status(QStringLiteral("⚠️ ") + error->message);
        _hold_reason = true;
        _client.close();
    }
}

void LoginWindow::open_chat() {
    auto win =
        std::make_unique<ChatWindow>(_client, _login_uname, _locations,
                                     connection::Relogin{_login_password, {}, _keeps_history});
    _login_password.clear();
    win->set_line_limit(_max_length);
    win->show();
    // Shown before an earlier chat window is destroyed, so no moment passes without a
    // visible window (which would end the program).
    chat_win = std::move(win);
    close();
}

void LoginWindow::show_register() {
    reg_dialog = std::make_unique<RegisterDialog>(_client, this);
    reg_dialog->exec();
}

void LoginWindow::show_settings() {
    settings_dialog = std::make_unique<SettingsDialog>(_client, _locations.config_file, this);
    settings_dialog->exec();
}

} // namespace nuvra::windows
