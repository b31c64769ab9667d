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
#include <QScrollBar>
#include <QShortcut>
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
const QString kWarningPrefix = QStringLiteral("⚠️ ");
const QString kLostText = QStringLiteral("连接已断开");
const QString kHeldReconnecting = QStringLiteral("⏳ 未发送：正在重新连接，连接后请再发送一次");
const QString kHeldLoggingIn = QStringLiteral("⏳ 未发送：正在重新登录，登录后请再发送一次");
const QString kHeldRetryNext =
    QStringLiteral("⚠️ 未发送：%1，再次发送将重新登录");
const QString kHeldOffline =
    QStringLiteral("⚠️ 未发送：已离线，请关闭窗口后重新登录");
const QString kHeldTooLong = QStringLiteral(
    "⚠️ 未发送：消息有%1个字符，服务器最多接受%2个，请删减后再发送");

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
    connect(&_client, &connection::TcpClient::incoming_received, this, &ChatWindow::on_message);
    _session = std::make_unique<connection::ChatSession>(_client, username, std::move(relogin));
    connect(_session.get(), &connection::ChatSession::state_changed, this,
            &ChatWindow::_on_session_state);
    _history_order = new HistoryOrder(*chat_display, this);
    connect(_session.get(), &connection::ChatSession::history_requested, _history_order,
            &HistoryOrder::expect);
    connect(_session.get(), &connection::ChatSession::missed_requested, _history_order,
            &HistoryOrder::expect_gap);
    connect(_session.get(), &connection::ChatSession::missed_fetched, _history_order,
            &HistoryOrder::gap_filled);
    _client.send(protocol::get_users());
    _session->request_login_history();

    // The transcript's keys work from wherever the focus is in this window.
    for (QWidget* child : findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(this);
    _add_window_keys();
    _tray = TrayIcon::for_window(this, username);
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

    search_bar = new SearchBar(this);
    layout->addWidget(search_bar);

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
    connect(msg_input, &MessageEditor::too_long, this,
            [this](int length, int most) { _hold(kHeldTooLong.arg(length).arg(most)); });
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

void ChatWindow::_add_window_keys() {
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this), &QShortcut::activated,
            search_bar, &SearchBar::open);
    connect(search_bar, &SearchBar::search_requested, this, [this](const QString& text) {
        if (text.isEmpty())
            chat_display->end_search();
        search_bar->show_matches(text.isEmpty() ? 0 : chat_display->search(text));
    });
    connect(search_bar, &SearchBar::older_requested, chat_display,
            &TranscriptView::select_older_match);
    connect(search_bar, &SearchBar::newer_requested, chat_display,
            &TranscriptView::select_newer_match);
    connect(search_bar, &SearchBar::closed, this, [this] {
        chat_display->end_search();
        msg_input->setFocus(Qt::OtherFocusReason);
    });

    const auto zoom_key = [this](QKeyCombination key, void (TranscriptView::*zoom)()) {
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, chat_display, zoom);
    };
    zoom_key(Qt::CTRL | Qt::Key_Plus, &TranscriptView::zoom_in);
    zoom_key(Qt::CTRL | Qt::Key_Equal, &TranscriptView::zoom_in);
    zoom_key(Qt::CTRL | Qt::Key_Minus, &TranscriptView::zoom_out);
    zoom_key(Qt::CTRL | Qt::Key_0, &TranscriptView::reset_zoom);
}

bool ChatWindow::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto& key = *static_cast<QKeyEvent*>(event);
        if (obj == msg_input && MessageEditor::is_send_key(key)) {
            send_message();
            return true;
        }
        if (_scroll_transcript(key))
            return true;
    } else if (event->type() == QEvent::ShortcutOverride) {
        // The editor would take these as its own cursor keys.
        const auto& key = *static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(key.keyCombination());
        if (pressed == QKeySequence(Qt::ControlModifier | Qt::Key_Home) ||
            pressed == QKeySequence(Qt::ControlModifier | Qt::Key_End) ||
            pressed == QKeySequence(Qt::Key_PageUp) || pressed == QKeySequence(Qt::Key_PageDown)) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(obj, event);
}

bool ChatWindow::_scroll_transcript(const QKeyEvent& key) {
    QScrollBar* bar = chat_display->verticalScrollBar();
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier && key.key() == Qt::Key_Home)
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    else if (mods == Qt::ControlModifier && key.key() == Qt::Key_End)
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    else if (mods == Qt::NoModifier && key.key() == Qt::Key_PageUp)
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    else if (mods == Qt::NoModifier && key.key() == Qt::Key_PageDown)
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
    else
        return false;
    return true;
}

void ChatWindow::send_message() {
    msg_input->submit();
}

void ChatWindow::_send(const QString& text) {
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    using State = connection::ChatSession::State;
    switch (_session->state()) {
    case State::Online:
        break;
    case State::Waiting:
    case State::Connecting:
    case State::LoggingIn:
        // The text stays for when the connection is back; the user need not wait for it.
        _hold(kHeldReconnecting);
        _session->try_now();
        return;
    case State::Refused:
    case State::Stopped:
        if (!_session->tries_on_request()) {
            _hold(kHeldOffline);
        } else if (_session->state() == State::Stopped && !std::exchange(_retry_armed, true)) {
            // Logging in again would end the other login in turn: the user is told first.
            const QString why = _session->why_down();
            _hold(kHeldRetryNext.arg(why.isEmpty() ? kLostText : why));
        } else {
            _hold(kHeldLoggingIn);
            _session->try_now();
        }
        return;
    }
    if (!_client.send(protocol::chat_line(text)))
        msg_input->accept_sent();
}

void ChatWindow::on_message(protocol::Incoming incoming) {
    _notifier.notify(incoming, username, this);
    if (std::holds_alternative<protocol::ChatLine>(incoming) ||
        std::holds_alternative<protocol::Notice>(incoming))
        _count_unread();
    std::visit(overloaded{
                   // Login answers and the server's "error" are the session's.
                   [](const protocol::LoginResponse&) {},
                   // Ends the connection: its reason belongs beside the end in the transcript.
                   [&](const protocol::Error& error) {
                       if (!error.message.isEmpty())
                           chat_display->append_notice(kWarningPrefix + error.message);
                   },
                   [&](protocol::ChatLine& line) { _show_line(std::move(line)); },
                   [&](protocol::Notice& notice) { _history_order->take(std::move(notice)); },
                   [&](const protocol::UserList& list) { user_list->show_users(list); },
                   [&](const protocol::HistoryEnd& end) { _history_order->take(end); },
                   // The session fetches what it says.
                   [](const protocol::Missed&) {},
                   [](const protocol::Unknown&) {},
               },
               incoming);
}

void ChatWindow::_show_line(protocol::ChatLine line) {
    // Only a line the user sent names its recipient: a received one is to them.
    if (line.sender != username)
        line.to.clear();
    _history_order->take(std::move(line));
}

void ChatWindow::_on_session_state(connection::ChatSession::State state, const QString& reason) {
    using State = connection::ChatSession::State;
    _held_notice.clear();
    _retry_armed = false;
    if (_session->previous_state() == State::Online) {
        // Whatever of an answer came is shown before the notice of the end.
        _history_order->release();
        chat_display->append_notice(kConnectionLost);
        // A drop says no more than that; any other failure says its own reason as well.
        if (!reason.isEmpty() && reason != kLostText)
            chat_display->append_notice(kWarningPrefix + reason);
        user_list->set_online(false);
    }
    if (state == State::Stopped && _session->previous_state() != State::Online && !reason.isEmpty())
        chat_display->append_notice(kWarningPrefix + reason); // the user's one try failed
    if (state == State::Online)
        msg_input->setFocus();
    if (state == State::Connecting && _session->tries() == 1)
        chat_display->append_notice(kReconnecting);
    else if (state == State::Online && _session->previous_state() == State::LoggingIn) {
        // The server logged in again may name another limit, or none.
        msg_input->set_limit(_session->line_limit());
        chat_display->append_notice(kReconnected);
    } else if (state == State::Refused) {
        chat_display->append_notice(kRefusedPrefix + reason);
        chat_display->append_notice(kReconnectStopped);
    }
}

void ChatWindow::_hold(const QString& notice) {
    if (notice == _held_notice)
        return;
    _held_notice = notice;
    chat_display->append_notice(notice);
}

void ChatWindow::set_line_limit(std::optional<int> most) {
    msg_input->set_limit(most);
}

void ChatWindow::_count_unread() {
    if (isActiveWindow())
        return;
    ++_unread;
    if (_tray)
        _tray->set_unread(_unread);
}

void ChatWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        const bool active = isActiveWindow();
        chat_display->set_window_active(active);
        if (active) {
            _unread = 0;
            if (_tray)
                _tray->set_unread(0);
        }
    }
    QWidget::changeEvent(event);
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
    // The first keys typed go into the editor; a window coming back from the task bar keeps
    // the focus where the user left it.
    if (!event->spontaneous())
        msg_input->setFocus();
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    _session->stop();
    _client.close();
    event->accept();
}

} // namespace nuvra::windows
