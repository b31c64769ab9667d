#pragma once

#include "connection/protocol.h"
#include "server/file_store.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace nuvra::server {

class Room;

// The transfer connections: each began with {"type":"transfer","token":T} and is handed
// here, TLS and PROXY header behind it. An upload's bytes go to the store chunk by chunk
// as they come, hashed as they pass; a download's are read a chunk at a time as the socket
// drains, so no transfer holds the event loop, or the chat lines of others, for longer
// than one chunk.
class FileDesk : public QObject {
    Q_OBJECT

public:
    // Bytes read from a socket per turn, and written ahead of what its peer has taken.
    static constexpr qint64 kSlice = 256 * 1024;
    static constexpr qint64 kWriteBound = 512 * 1024;
    // A transfer whose peer sends and takes nothing for this long is cut.
    static constexpr std::chrono::milliseconds kIdleTimeout{30'000};
    // After the last answer, the peer has this long to take it before the socket is cut.
    static constexpr std::chrono::milliseconds kCloseTimeout{5'000};
    using Clock = std::function<QDateTime()>; // UTC

    FileDesk(FileStore& store, Room& room, QObject* parent = nullptr);
    ~FileDesk() override;

    // Takes a connection whose first message asked for a transfer; `rest`: the bytes after
    // it. `ended` runs once when the transfer is over and its socket gone.
    void take(std::unique_ptr<QTcpSocket> socket,
              const connection::protocol::TransferRequest& request, const QByteArray& rest,
              const QString& where, std::function<void()> ended);
    qsizetype transfers() const { return qsizetype(_transfers.size()); }
    void set_idle_timeout(std::chrono::milliseconds idle) { _idle = idle; }
    // For tests: the time tokens are checked against.
    void set_clock(Clock clock) { _clock = std::move(clock); }
    // Every transfer cut at once, for shutdown.
    void close();

private:
    class Transfer;
    friend class Transfer;
    void _ended(Transfer* t);

    FileStore& _store;
    Room& _room;
    std::chrono::milliseconds _idle = kIdleTimeout;
    Clock _clock = [] { return QDateTime::currentDateTimeUtc(); };
    std::map<Transfer*, std::unique_ptr<Transfer>> _transfers;
};

} // namespace nuvra::server
