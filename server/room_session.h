#pragma once

#include "server/log.h"
#include "server/rate_limit.h"
#include "server/room.h"
#include "server/room_clock.h"
#include "server/session_flow.h"

#include <QString>
#include <QStringList>
#include <map>
#include <optional>

namespace nuvra::server {

// What the room keeps of one session: its flow, who it is, what it may say, and where it
// stands in its login and its commits.
struct RoomSession {
    RoomSession(Room::SessionId id, Peer& peer, const RoomClock& clock, const Room::Limits& limits,
                Metrics& metrics)
        : id(id)
        , flow(peer, clock.steady, limits.stalled_reader, &metrics)
        , where(peer.describe())
        , source(peer.source())
        , prefix(address_prefix(source)) {}

    // Why it ended, for the log; `check_dropped`: its password check was still waiting.
    QString end_text(bool check_dropped) const {
        return end_reason +
               (user.isEmpty() ? QString() : QStringLiteral(" (user %1)").arg(log_quote(user))) +
               (check_dropped ? QStringLiteral(", its password check dropped") : QString());
    }

    Room::SessionId id;
    SessionFlow flow;
    QString where; // the peer's address, kept for the log after the peer goes
    QString source;
    QString prefix;       // of the source: registrations are counted by it
    QString user;         // empty until logged in
    QString must_change;  // the account whose password must change before it logs in
    bool refused = false; // a line or command, since the last that passed
    // Its uploads on their way, by the client's ref: what a cancel gives up.
    struct Upload {
        UploadKey key;
        QString token;
    };
    std::map<qint64, Upload> uploads;
    QStringList asked; // names "/msg" answered about lately, folded: asking again is free
    // The newest line delivered here when it logged in: the lines after it reach the
    // session live, so a history answer ends there.
    std::optional<qint64> horizon;
    int awaiting = 0;  // its stored lines whose commit is not told yet; answers wait behind them
    bool busy = false; // a login or registration is being answered; input waits
    bool draining = false; // _drain() is on the stack
    bool ending = false;
    bool flush = true;
    QString end_reason;
};

} // namespace nuvra::server
