#pragma once

#include "connection/protocol.h"
#include "connection/stream_decoder.h"
#include "connection/wire.h"
#include "server/metrics.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace nuvra::server {

// The transport end of one connection, as its flow sees it.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues the bytes; what one turn of the event loop queues may go out in one write.
    virtual void send(const QByteArray& bytes) = 0;
    // Bytes accepted by send() and not yet handed to the network. Cheap, and forces
    // nothing out, so it may include what this turn has queued.
    virtual qint64 backlog() const = 0;
    // Hands the network what it takes now and returns what is left: the part the peer
    // has not taken. Asked only once backlog() is past a bound.
    virtual qint64 push() { return backlog(); }
    // Ends the connection; the room has already forgotten the session. Must not call
    // back into the room.
    virtual void close(bool flush) = 0;
    // For log lines, e.g. "127.0.0.1:50312".
    virtual QString describe() const = 0;
    // Where the peer comes from, without the port: password checks are shared out and
    // failed logins counted per source.
    virtual QString source() const { return describe(); }
    // The session has logged in. Must not call back into the room.
    virtual void logged_in() {}
};

// A message on its way out, encoded once for every session it goes to. `line_id`: the
// stored line it carries, which a session that can fetch it may be spared while it lags.
struct Reply {
    QByteArray bytes;
    qint64 line_id = 0;

    static Reply of(const connection::Message& msg, qint64 line_id = 0) {
        return {connection::write(msg, connection::Form::Utf8) + '\n', line_id};
    }
    // One write for a slice of messages: a line's worth of work per line, not a system call.
    static Reply of(const QList<connection::Message>& messages) {
        Reply slice;
        for (const connection::Message& m : messages)
            slice.bytes += of(m).bytes;
        return slice;
    }
};

// One session's bytes both ways: its input framed and decoded into requests within a
// budget, its output gathered per turn within another, and, for a session that can
// fetch lines later, the skipping of chat lines while it lags and the "missed" once it
// has caught up. It never calls back into the room: what it comes to is returned.
class SessionFlow {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr qsizetype kMaxInput = 1024 * 1024;    // undecoded bytes per peer
    static constexpr qint64 kMaxBacklog = 4 * 1024 * 1024; // unsent bytes per peer
    // A session that can fetch lines by id is not queued chat lines past kSkipAbove unsent
    // bytes: it is told what it missed once it is below kResumeBelow again.
    static constexpr qint64 kSkipAbove = 1024 * 1024;
    static constexpr qint64 kResumeBelow = 256 * 1024;
    // A history answer is written more only while less than this waits unsent, so a
    // reader that stops holds about this much of it, not the whole answer.
    static constexpr qint64 kAnswerBelow = 64 * 1024;

    // `stalled_reader`: a session whose lines are being skipped and whose peer has taken
    // no byte for this long is not reading at all. The stored lines handed to the peer
    // and those skipped are counted in `metrics`, if given, which must outlive the flow.
    SessionFlow(Peer& peer, Now now, std::chrono::milliseconds stalled_reader,
                Metrics* metrics = nullptr);

    // Input. `secret`: what is held may be a password, so it is wiped once used.
    void take(QByteArrayView bytes);
    std::optional<connection::protocol::Request> next(bool secret);
    // Why no request can follow: the input is malformed, once every request before the
    // fault has been taken.
    const std::optional<QString>& input_fault() const { return _input_fault; }
    // Undecoded input past its bound, after what could be decoded was.
    std::optional<QString> over_input_budget() const;

    // Output. Nothing once the transport is gone. Returns why the session must end
    // (unflushed: its peer does not read), if it must.
    std::optional<QString> write(const Reply& reply);
    // The peer has handed bytes to the network; call it outside write(), as a socket's
    // report of a finished write comes in a later turn.
    std::optional<QString> drained();
    // Whether the peer has taken enough to be written more of a history answer.
    bool ready();
    // From its first history request on, the session can fetch lines by id.
    void can_fetch() { _can_fetch = true; }
    bool fetches() const { return _can_fetch; }

    void logged_in();
    void close(bool flush);
    // The transport is gone: the peer is not called again.
    void detach() { _peer = nullptr; }
    bool attached() const { return _peer != nullptr; }

private:
    bool _skip_while_lagging(qint64 line_id, std::optional<QString>& fault);
    std::optional<QString> _caught_up();

    Peer* _peer;
    Now _now;
    std::chrono::milliseconds _stalled_reader;
    Metrics* _metrics;
    QString _where;
    connection::StreamDecoder _decoder{kMaxInput};
    QByteArray _held; // raw input not yet fed to the decoder
    qsizetype _held_pos = 0;
    std::deque<QJsonValue> _queue; // decoded, not yet taken
    std::optional<QString> _decoder_fault;
    std::optional<QString> _input_fault;

    bool _can_fetch = false;
    bool _skipping = false;
    qint64 _skipped_first = 0;
    qint64 _skipped_last = 0;
    qint64 _skipped_count = 0;
    qint64 _unsent = 0;      // the backlog at the latest look while skipping
    Clock::time_point _took; // when its peer was last seen taking bytes, while skipping
};

} // namespace nuvra::server
