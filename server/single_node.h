#pragma once

#include "server/room.h"

namespace nuvra::server {

// A room alone: its own users are everyone, and a stored line is delivered at once.
class SingleNode final : public RoomLink {
public:
    explicit SingleNode(Room& room)
        : _room(room) {}
    QStringList users() const override { return _room.local_users(); }
    std::optional<QString> online_elsewhere(const QString&) const override { return {}; }
    void joined(const QString&) override {}
    void left(const QString&) override {}
    void stored(const StoredLine& line) override { _room.deliver(line); }

private:
    Room& _room;
};

} // namespace nuvra::server
