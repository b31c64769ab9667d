#include "windows/chat_window.h"

#include "app/theme.h"
#include "connection/protocol.h"
#include "connection/tcp_client.h"
#include "windows/links.h"
#include "windows/settings_dialog.h"
#include "windows/update_check.h"

#include <QCloseEvent>
#include <QDBusPendingCall>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <variant>

namespace nuvra::windows {

namespace {

namespace protocol = connection::protocol;

constexpr int kUpdateCheckDelayMs = 1000;
constexpr int kMinWidth = 800, kMinHeight = 600;
constexpr int kInitialWidth = 900, kInitialHeight = 650;
constexpr int kLeftPanelWidth = 260;
constexpr QMargins kLeftPanelMargins{12, 16, 12, 12};
constexpr QMargins kRightPanelMargins{16, 12, 16, 12};
constexpr int kPanelSpacing = 8;
constexpr int kBelowUserBar = 8;
constexpr QSize kSettingsButtonSize{70, 28};
constexpr QSize kSendButtonSize{80, 44};
const QString kConnectionLost = QStringLiteral("⚠️ 连接已断开");
const QString kReconnecting = QStringLiteral("🔄 正在重新连接…");
const QString kReconnected = QStringLiteral("✅ 已重新连接");
const QString kRefusedPrefix = QStringLiteral("❌ ");
const QString kReconnectStopped =
    QStringLiteral("⚠️ 已停止自动重连，发送消息可再试一次");

// Calls the handler that takes the alternative held.
template <class... Handlers> struct overloaded : Handlers... { using Handlers::operator()...; };
template <class... Handlers> overloaded(Handlers...) -> overloaded<Handlers...>;

} // namespace

ChatWindow::ChatWindow(connection::TcpClient& client, const QString& username_,
                       app::Locations locations, connection::Relogin relogin, QWidget* parent)
    : QWidget(parent)
    , username(username_)
    , _client(client)
    , _locations(std::move(locations))
    , _notifier(_locations.notification_bus) {
    setWindowTitle(QStringLiteral("Nuvra - ") + username);
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kInitialWidth, kInitialHeight);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(app::DARK.bg));

    QTimer::singleShot(kUpdateCheckDelayMs, this, &ChatWindow::check_update);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_left_panel());
    layout->addLayout(_build_right_panel());

    connect(user_list, &UserListView::user_picked, msg_input, &MessageEditor::address_to);
    connect(user_list, &UserListView::mention_requested, msg_input, &MessageEditor::mention);
    msg_input->set_names([list = user_list] { return list->names(); });

    // Subscribed before the request, so the answer to it reaches this window; the session
    // too, so a failing request already shows its notice.
    connect(&_client, &connection::TcpClient::message_received, this, &ChatWindow::on_message);
    _session = std::make_unique<connection::ChatSession>(_client, username, std::move(relogin));
    connect(_session.get(), &connection::ChatSession::state_changed, this,
            &ChatWindow::_on_session_state);
    _client.send(protocol::get_users());

    msg_input->installEventFilter(this);
}

ChatWindow::~ChatWindow() = default;

QWidget* ChatWindow::_build_left_panel() {
    auto* panel = new QWidget(this);
    panel->setFixedWidth(kLeftPanelWidth);
    panel->setStyleSheet(QStringLiteral("background: %1;").arg(app::DARK.card));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(kLeftPanelMargins);
    layout->setSpacing(kPanelSpacing);

    auto* bar = new QHBoxLayout;
    auto* avatar = new QLabel(QStringLiteral("👤"), panel);
    avatar->setStyleSheet(QStringLiteral("font-size: 28px;"));
    bar->addWidget(avatar);
    auto* name = new QLabel(username, panel);
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: white;"));
    bar->addWidget(name);
    bar->addStretch();
    auto* settings = new QPushButton(QStringLiteral("⚙ 设置"), panel);
    settings->setAccessibleName(settings->text());
    settings->setCursor(Qt::PointingHandCursor);
    settings->setFixedSize(kSettingsButtonSize);
    settings->setStyleSheet(
        // Without its own padding the application's 24 px on each side would leave 20 px
        // of this 70 px button for the label, and clip it.
        QStringLiteral("QPushButton { background: transparent; border: 1px solid %1;"
                       " border-radius: 14px; font-size: 12px; color: %2; padding: 0px; }"
                       " QPushButton:hover { background: %3; }")
            .arg(app::with_alpha(app::DARK.accent, "44"), app::DARK.accent,
                 app::with_alpha(app::DARK.accent, "22")));
    connect(settings, &QPushButton::clicked, this, &ChatWindow::show_settings);
    bar->addWidget(settings);
    layout->addLayout(bar);

    layout->addSpacing(kBelowUserBar);
    auto* heading = new QLabel(QStringLiteral("📋 在线用户"), panel);
    heading->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(app::DARK.text2));
    layout->addWidget(heading);

    user_list = new UserListView(panel);
    user_list->setAccessibleName(heading->text());
    layout->addWidget(user_list);
    return panel;
}

QLayout* ChatWindow::_build_right_panel() {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(kRightPanelMargins);
    layout->setSpacing(kPanelSpacing);

    chat_display = new TranscriptView(this);
    make_links_clickable(chat_display);
    chat_display->setAccessibleName(QStringLiteral("聊天记录"));
    chat_display->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none;"
                                               " border-radius: 10px; padding: 12px;"
                                               " font-size: 14px; }")
                                    .arg(app::DARK.card));
    // The client stops reading while too much waits for the transcript.
    connect(chat_display, &TranscriptView::backlog_changed, &_client,
            &connection::TcpClient::set_backlog);
    layout->addWidget(chat_display);

    auto* row = new QHBoxLayout;
    msg_input = new MessageEditor(this);
    connect(msg_input, &MessageEditor::send_requested, this, &ChatWindow::_send);
    row->addWidget(msg_input);

    auto* send = new QPushButton(QStringLiteral("发送"), this);
    send->setObjectName(QStringLiteral("primary"));
    send->setAccessibleName(send->text());
    send->setFixedSize(kSendButtonSize);
    connect(send, &QPushButton::clicked, this, &ChatWindow::send_message);
    row->addWidget(send);
    layout->addLayout(row);
    return layout;
}

bool ChatWindow::eventFilter(QObject* obj, QEvent* event) {
    if (obj == msg_input && event->type() == QEvent::KeyPress) {
        if (MessageEditor::is_send_key(*static_cast<QKeyEvent*>(event))) {
            send_message();
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

void ChatWindow::send_message() {
    msg_input->submit();
}

void ChatWindow::_send(const QString& text) {
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    if (_session->state() != connection::ChatSession::State::Online) {
        // The text stays for when the connection is back; the user need not wait for it.
        _session->try_now();
        return;
    }
    if (!_client.send(protocol::chat_line(text)))
        msg_input->accept_sent();
}

void ChatWindow::on_message(const QJsonObject& msg) {
    _notifier.notify(msg, username, this);
    protocol::Incoming incoming = protocol::parse(msg);
    std::visit(
        overloaded{
            // Login answers and the server's "error" are the session's.
            [](const protocol::LoginResponse&) {},
            [](const protocol::Error&) {},
            [&](protocol::ChatLine& line) { chat_display->append_message(std::move(line)); },
            [&](protocol::Notice& notice) { chat_display->append_message(std::move(notice)); },
            [&](const protocol::UserList& list) { user_list->show_users(list); },
            [](const protocol::HistoryEnd&) {},
            [](const protocol::Unknown&) {},
        },
        incoming);
}

void ChatWindow::_on_session_state(connection::ChatSession::State state, const QString& reason) {
    using State = connection::ChatSession::State;
    if (_session->previous_state() == State::Online)
        chat_display->append_notice(kConnectionLost);
    if (state == State::Connecting && _session->tries() == 1)
        chat_display->append_notice(kReconnecting);
    else if (state == State::Online && _session->previous_state() == State::LoggingIn)
        chat_display->append_notice(kReconnected);
    else if (state == State::Refused) {
        chat_display->append_notice(kRefusedPrefix + reason);
        chat_display->append_notice(kReconnectStopped);
    }
}

void ChatWindow::show_settings() {
    _settings_dialog = std::make_unique<SettingsDialog>(_client, _locations.config_file, this);
    _settings_dialog->exec();
}

void ChatWindow::check_update() {
    nuvra::windows::check_update(this, _locations.version_url);
}

void ChatWindow::showEvent(QShowEvent* event) {
    // Shown, the window is there to come back to after an end.
    _session->start();
    QWidget::showEvent(event);
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    _session->stop();
    _client.close();
    event->accept();
}

} // namespace nuvra::windows
