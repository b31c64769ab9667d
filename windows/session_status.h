#pragma once

#include "connection/chat_session.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

class QLabel;

namespace nuvra::windows {

class MessageEditor;

// Whole seconds left of a wait, as a countdown shows them: to the nearest second (a coarse
// timer may report a little more than it was given), never 0 while the wait lasts.
qint64 countdown_seconds(std::chrono::milliseconds left);

class TranscriptView;
class UserListView;

// What a chat window shows of its session: a notice in the transcript for each end, the
// first try of an outage, the return and a refusal; the users greyed while it is down;
// and where the editor's text goes: to the server while logged in, else it stays in the
// editor with a notice of why (and, where a press may, a try starts).
class SessionStatus : public QObject {
    Q_OBJECT

public:
    // banner, when given, says when the next try comes while the session waits for it,
    // with a "立即重连" link that tries at once.
    SessionStatus(connection::ChatSession& session, TranscriptView& view, MessageEditor& editor,
                  UserListView& users, QLabel* banner = nullptr, QObject* parent = nullptr);

    // The banner's text for now; it is kept current once a second while waiting.
    void update_countdown();

    // The editor's text is to be sent.
    void submit(const QString& text);

private:
    void _on_state(connection::ChatSession::State state, const QString& reason);
    void _hold_while_down();
    void _hold(const QString& notice);

    connection::ChatSession& _session;
    TranscriptView& _view;
    MessageEditor& _editor;
    UserListView& _users;
    QLabel* _banner = nullptr;
    QTimer* _tick = nullptr;
    // The latest notice of a held send, until the session's state changes: pressing again
    // adds no second copy of it.
    QString _held_notice;
    // After a take-over the first press only says what the next one will do.
    bool _retry_armed = false;
};

} // namespace nuvra::windows
