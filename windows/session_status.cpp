#include "windows/session_status.h"

#include "windows/message_editor.h"
#include "windows/transcript_view.h"
#include "windows/user_list_view.h"

#include <QLabel>
#include <algorithm>
#include <utility>

namespace nuvra::windows {

namespace {

using State = connection::ChatSession::State;

const QString kConnectionLost = QStringLiteral("⚠️ 连接已断开");
const QString kReconnecting = QStringLiteral("⚠️ 正在重新连接…");
const QString kReconnected = QStringLiteral("✅ 已重新连接");
const QString kRefusedPrefix = QStringLiteral("❌ ");
const QString kReconnectStopped =
    QStringLiteral("⚠️ 已停止自动重连，发送消息可再试一次");
const QString kWarningPrefix = QStringLiteral("⚠️ ");
const QString kLostText = QStringLiteral("连接已断开");
const QString kHeldReconnecting =
    QStringLiteral("⚠️ 未发送：正在重新连接，连接后请再发送一次");
const QString kHeldLoggingIn =
    QStringLiteral("⚠️ 未发送：正在重新登录，登录后请再发送一次");
const QString kHeldRetryNext =
    QStringLiteral("⚠️ 未发送：%1，再次发送将重新登录");
const QString kHeldOffline =
    QStringLiteral("⚠️ 未发送：已离线，请关闭窗口后重新登录");
const QString kCountdown = QStringLiteral(
    "⚠️ 连接已断开，将在 %1 秒后重新连接 <a href=\"retry\">立即重连</a>");
// The server was busy, or at fault: the reason, then when the next try comes.
const QString kRefusalCountdown =
    QStringLiteral("⚠️ %1，将在 %2 秒后重新连接 <a href=\"retry\">立即重连</a>");
constexpr int kTickMs = 1000;
const QString kHeldTooLong = QStringLiteral(
    "⚠️ 未发送：消息有%1个字符，服务器最多接受%2个，请删减后再发送");

} // namespace

qint64 countdown_seconds(std::chrono::milliseconds left) {
    return std::max<qint64>(1, (left.count() + 500) / 1000);
}

SessionStatus::SessionStatus(connection::ChatSession& session, TranscriptView& view,
                             MessageEditor& editor, UserListView& users, QLabel* banner,
                             QObject* parent)
    : QObject(parent)
    , _session(session)
    , _view(view)
    , _editor(editor)
    , _users(users)
    , _banner(banner) {
    if (_banner) {
        _banner->setTextFormat(Qt::RichText);
        _banner->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                         Qt::LinksAccessibleByKeyboard);
        _banner->hide();
        connect(_banner, &QLabel::linkActivated, this, [this] { _session.try_now(); });
        _tick = new QTimer(this);
        _tick->setInterval(kTickMs);
        connect(_tick, &QTimer::timeout, this, &SessionStatus::update_countdown);
    }
    connect(&session, &connection::ChatSession::state_changed, this, &SessionStatus::_on_state);
    // Ends the connection: its reason belongs beside the end in the transcript.
    connect(&session, &connection::ChatSession::server_error, this, [this](const QString& text) {
        if (!text.isEmpty())
            _view.append_notice(kWarningPrefix + text);
    });
    connect(&editor, &MessageEditor::send_requested, this, &SessionStatus::submit);
    connect(&editor, &MessageEditor::too_long, this,
            [this](int length, int most) { _hold(kHeldTooLong.arg(length).arg(most)); });
}

void SessionStatus::submit(const QString& text) {
    // Sending goes to the connection only while it is logged in: written elsewhere, the
    // text would be cleared from the editor and lost.
    if (_session.state() != State::Online)
        return _hold_while_down();
    if (!_session.send_line(text)) {
        _editor.accept_sent();
        // The user's own line comes back at the end: the view goes there to meet it.
        _view.scroll_to_newest();
    }
}

void SessionStatus::_hold_while_down() {
    switch (_session.state()) {
    case State::Online:
        return;
    case State::Waiting:
    case State::Connecting:
    case State::LoggingIn:
        // The text stays for when the connection is back; the user need not wait for it.
        _hold(kHeldReconnecting);
        _session.try_now();
        return;
    case State::Refused:
    case State::Stopped:
        if (!_session.tries_on_request()) {
            _hold(kHeldOffline);
        } else if (_session.state() == State::Stopped && !std::exchange(_retry_armed, true)) {
            // Logging in again would end the other login in turn: the user is told first.
            const QString why = _session.why_down();
            _hold(kHeldRetryNext.arg(why.isEmpty() ? kLostText : why));
        } else {
            _hold(kHeldLoggingIn);
            _session.try_now();
        }
        return;
    }
}

void SessionStatus::update_countdown() {
    if (!_banner)
        return;
    if (_session.state() != State::Waiting) {
        _banner->hide();
        _tick->stop();
        return;
    }
    const qint64 seconds = countdown_seconds(_session.next_try_in());
    const QString why = _session.why_down();
    _banner->setText(connection::refusal_passes(why) ? kRefusalCountdown.arg(why).arg(seconds)
                                                     : kCountdown.arg(seconds));
    _banner->show();
    if (!_tick->isActive())
        _tick->start();
}

void SessionStatus::_on_state(State state, const QString& reason) {
    update_countdown();
    _held_notice.clear();
    _retry_armed = false;
    const State previous = _session.previous_state();
    if (previous == State::Online) {
        _view.append_notice(kConnectionLost);
        // A drop says no more than that; any other failure says its own reason as well.
        if (!reason.isEmpty() && reason != kLostText)
            _view.append_notice(kWarningPrefix + reason);
        _users.set_online(false);
    }
    if (state == State::Stopped && previous != State::Online && !reason.isEmpty())
        _view.append_notice(kWarningPrefix + reason); // the user's one try failed
    if (state == State::Online)
        _editor.setFocus();
    if (state == State::Connecting && _session.tries() == 1) {
        _view.append_notice(kReconnecting);
    } else if (state == State::Online && previous == State::LoggingIn) {
        // The server logged in again may name another limit, or none.
        _editor.set_limit(_session.line_limit());
        _view.append_notice(kReconnected);
    } else if (state == State::Refused) {
        _view.append_notice(kRefusedPrefix + reason);
        _view.append_notice(kReconnectStopped);
    }
}

void SessionStatus::_hold(const QString& notice) {
    if (notice == _held_notice)
        return;
    _held_notice = notice;
    _view.append_notice(notice);
}

} // namespace nuvra::windows
