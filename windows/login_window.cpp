#include "windows/login_window.h"

#include "app/theme.h"
#include "connection/tcp_client.h"
#include "windows/chat_window.h"
#include "windows/password_dialog.h"
#include "windows/register_dialog.h"
#include "windows/session_status.h"
#include "windows/settings_dialog.h"
#include "windows/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace nuvra::windows {

namespace {

constexpr int kWidth = 400, kHeight = 520;
constexpr int kMargin = 40, kSpacing = 16;
constexpr int kLoginButtonHeight = 44;
// A status of several lines takes its room from the margin below it, down to this.
constexpr int kLeastBottomMargin = 4;
constexpr int kTickMs = 1000;
const QString kRetryCountdown = QStringLiteral("⚠️ %1，将在 %2 秒后重新登录");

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

    layout->addLayout(_build_settings_row());

    // Server texts land here.
    status = status_label(this);
    // A refused connect names the address and the system's words: all of it is read.
    status->setWordWrap(true);
    layout->addWidget(status);
    // A configuration that could not be read is told before any login is tried.
    if (!_locations.config_notice.isEmpty())
        _set_status(_locations.config_notice);
    _show_connection_events();
    _tick = new QTimer(this);
    _tick->setInterval(kTickMs);
    connect(_tick, &QTimer::timeout, this, &LoginWindow::_show_countdown);
}

QLayout* LoginWindow::_build_settings_row() {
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
    return row;
}

// For the life of the process, also while the window is hidden.
void LoginWindow::_show_connection_events() {
    connect(&_client, &connection::TcpClient::connected, this, [this] {
        _hold_reason = false;
        _set_status(QStringLiteral("✅ 已连接"));
    });
    connect(&_client, &connection::TcpClient::disconnected, this, [this](const QString& text) {
        if (!std::exchange(_hold_reason, false))
            _set_status(QStringLiteral("⚠️ ") + text);
    });
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::_set_status(const QString& text) {
    status->setText(text);
    status->setAccessibleName(text);
    // The window keeps its size, and the items above leave no room: lines past the first
    // come out of the bottom margin.
    const int width = kWidth - 2 * kMargin;
    const QFontMetrics metrics(status->font());
    const int more = metrics.boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, text).height() -
                     metrics.height();
    status->setMinimumHeight(status->heightForWidth(width));
    layout()->setContentsMargins(kMargin, kMargin, kMargin,
                                 std::max(kLeastBottomMargin, kMargin - std::max(0, more)));
}

void LoginWindow::do_login() {
    const QString name = username->text().trimmed();
    const QString pass = password->text();
    if (name.isEmpty() || pass.isEmpty()) {
        _set_status(QStringLiteral("请输入用户名和密码"));
        return;
    }
    _hold_reason = false;
    _set_status(QStringLiteral("正在连接..."));
    // The connect blocks this thread for a while: paint the text before it does.
    status->repaint();

    _session = _new_session();
    if (const auto error = _session->log_in(name, pass))
        _set_status(QStringLiteral("❌ ") + *error);
}

std::unique_ptr<connection::ChatSession> LoginWindow::_new_session() {
    using connection::ChatSession;
    connection::Relogin relogin;
    relogin.schedule.answer_timeout = _timing.answer_timeout;
    if (_timing.retry_wait.count() > 0)
        relogin.schedule.delays = {_timing.retry_wait};
    relogin.schedule.jitter = _timing.retry_jitter;
    auto session = std::make_unique<ChatSession>(_client, std::move(relogin));
    // Once the chat window has it, its later logins are none of this window's business.
    ChatSession* mine = session.get();
    connect(mine, &ChatSession::state_changed, this,
            [this, mine](ChatSession::State state, const QString& reason) {
                if (_session.get() != mine)
                    return;
                _show_countdown();
                if (state == ChatSession::State::Online) {
                    _set_status(QStringLiteral("✅ 登录成功"));
                    open_chat();
                } else if (state == ChatSession::State::Stopped && mine->tries() > 1 &&
                           mine->previous_state() == ChatSession::State::Connecting &&
                           !reason.isEmpty()) {
                    // A later try's connect failed (the first one's is told by log_in).
                    _show_reason(QStringLiteral("❌ ") + reason);
                }
            });
    connect(mine, &ChatSession::login_failed, this, [this, mine](const QString& reason) {
        if (_session.get() == mine)
            _show_reason(QStringLiteral("❌ ") + reason);
    });
    connect(mine, &ChatSession::password_change_needed, this, [this, mine](const QString& reason) {
        if (_session.get() == mine)
            _ask_new_password(reason);
    });
    connect(mine, &ChatSession::server_error, this,
            [this](const QString& text) { _show_reason(QStringLiteral("⚠️ ") + text); });
    return session;
}

void LoginWindow::_show_countdown() {
    using connection::ChatSession;
    if (!_session || _session->state() != ChatSession::State::Waiting) {
        _tick->stop();
        return;
    }
    _show_reason(
        kRetryCountdown.arg(_session->why_down()).arg(countdown_seconds(_session->next_try_in())));
    if (!_tick->isActive())
        _tick->start();
}

void LoginWindow::_show_reason(const QString& text) {
    _set_status(text);
    _hold_reason = true;
}

// Not modal with exec(): the session's answers keep coming while the dialog is open.
void LoginWindow::_ask_new_password(const QString& reason) {
    _set_status(QStringLiteral("⚠️ ") + reason);
    password_dialog = std::make_unique<PasswordDialog>(reason, this);
    PasswordDialog* dialog = password_dialog.get();
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        if (!_session || password_dialog.get() != dialog)
            return;
        if (result == QDialog::Accepted) {
            _set_status(QStringLiteral("正在修改密码..."));
            password->setText(dialog->new_password());
            _session->change_password(dialog->new_password());
        } else {
            _session->cancel_password_change();
        }
    });
    dialog->setModal(true);
    dialog->show();
}

void LoginWindow::open_chat() {
    if (!_session)
        return;
    auto win = std::make_unique<ChatWindow>(std::move(_session), _locations);
    win->show();
    // Shown before an earlier chat window is destroyed, so no moment passes without a
    // visible window (which would end the program).
    chat_win = std::move(win);
    close();
}

void LoginWindow::show_register() {
    reg_dialog = std::make_unique<RegisterDialog>(_client, this);
    // The account just made is the one to log in with: only its password is left to type.
    if (reg_dialog->exec() == QDialog::Accepted) {
        username->setText(reg_dialog->username->text().trimmed());
        password->clear();
        password->setFocus(Qt::OtherFocusReason);
    }
}

void LoginWindow::show_settings() {
    settings_dialog = std::make_unique<SettingsDialog>(_client, _locations.config_file, this);
    settings_dialog->exec();
}

} // namespace nuvra::windows
