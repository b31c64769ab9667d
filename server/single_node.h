#pragma once

#include "server/room.h"

namespace nuvra::server {

// A room alone: its own users are everyone, and a stored line is delivered at once, so
// the newest line delivered is the store's newest committed. `store` is the room's, as
// it is at the time.
class SingleNode final : public RoomLink {
public:
    SingleNode(Room& room, HistoryStore* const& store)
        : _room(room)
        , _store(store) {}
    QStringList users() const override { return _room.local_users(); }
    std::optional<QString> online_elsewhere(const QString&) const override { return {}; }
    void joined(const QString&) override {}
    void left(const QString&) override {}
    void stored(const StoredLine& line) override { _room.deliver(line); }
    std::optional<qint64> delivered() const override { return _store->last_committed(); }

private:
    Room& _room;
    HistoryStore* const& _store;
};

} // namespace nuvra::server
