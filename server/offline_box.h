#pragma once

#include "connection/protocol.h"
#include "server/history_store.h"

#include <QString>
#include <optional>

namespace nuvra::server {

// How many private lines wait for one user who is away: so many in all, and so many from
// one sender, so that no crowd of senders buries a friend's line. At most what one login
// hands over, so every kept line arrives at the next login.
struct OfflineBox {
    static constexpr int kMaxLines = connection::protocol::kMaxHistoryLines;
    int per_recipient = 500;
    int per_sender = 100;

    enum class Outcome {
        Room,         // the line fits
        DroppedOwn,   // the sender's own oldest line for them was forgotten to make room
        DroppedOther, // the oldest line of whoever sent them the most was forgotten
    };
    // Makes room for one more line from `sender` kept for `to`; nothing when the store
    // cannot tell.
    std::optional<Outcome> make_room(HistoryStore& store, const QString& sender,
                                     const QString& to) const;
};

} // namespace nuvra::server
