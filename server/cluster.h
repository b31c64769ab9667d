#pragma once

#include "server/database.h"
#include "server/history_store.h"
#include "server/room.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <optional>
#include <vector>

namespace nuvra::server {

// This node's link to the other nodes on one PostgreSQL database, through the database
// itself. Each node has a row kept alive by a heartbeat, and the users logged in on it
// rows of their own; presence changes are announced on kPresenceChannel as changes,
// stored lines by the store on its own channel, with the line where it fits. Every node
// delivers the lines to its own sessions in id order, reading back only those it was not
// told whole, so each user gets each line once and in one order, wherever it was said.
class Cluster : public QObject, public RoomLink {
    Q_OBJECT

public:
    static constexpr const char* kPresenceChannel = "nuvra_presence";
    // Lines read back at once; more follow on the next turn.
    static constexpr int kCatchUpBatch = 500;
    // How long a line of this node's waits for the announcements of the lines before it.
    static constexpr std::chrono::milliseconds kGapWait{250};

    struct Timing {
        std::chrono::milliseconds heartbeat{2'000};
        // The grace period: a node unseen this long is gone, and its users with it (about
        // 10 s after a kill, counting the heartbeat that notices). Only time the database
        // was up counts: after a restart of the database every node has this long to
        // come back.
        std::chrono::milliseconds node_timeout{8'000};
        // A read of lines that failed over a connection that did not say it was lost.
        std::chrono::milliseconds retry{500};
        // How long a private line to a user on another node may wait for that node to
        // take it before its sender is told it is kept for later.
        std::chrono::milliseconds claim_wait{3'000};
    };

    // `line_channel` is where the store announces each line it commits.
    Cluster(DatabaseAddress address, HistoryStore& store, QString line_channel,
            QObject* parent = nullptr);
    Cluster(DatabaseAddress address, HistoryStore& store, QString line_channel,
            const Timing& timing, QObject* parent = nullptr);
    // Leaves the room: this node's row goes, and its users' presence with it.
    ~Cluster() override;

    // Connects, creates or checks the tables, registers the node and links the room;
    // the failure's description. The room must outlive the cluster.
    std::optional<QString> start(Room& room);

    QString node() const { return _node; }
    // This node's name and listening address in the nodes table, for operators.
    void describe(const QString& name, const QString& address);

    QStringList users() const override { return _names; }
    std::optional<QString> online_elsewhere(const QString& name) const override;
    void joined(const QString& name) override;
    void left(const QString& name) override;
    void stored(const StoredLine& line) override;
    std::optional<qint64> delivered() const override { return _last; }

private:
    struct Present {
        QString key; // the name folded, as the room compares names
        QString name;
        QString node;
        qint64 login = 0; // the place in the login order
    };

    std::optional<QString> _create_schema();
    bool _register(bool reopened = false);
    bool _sync_presence();
    std::optional<std::vector<Present>> _read_presence();
    void _reload_presence();
    // `told`: the changes were announced as such; a user who left then is held for the
    // room's grace, one gone from a reading left with a node that is gone.
    void _apply(std::vector<Present> now, bool told = false);
    void _announce();
    void _heartbeat();
    void _remove_gone();
    void _read_nodes();
    void _catch_up();
    void _deliver(const StoredLine& line);
    void _reopened();
    void _notified(const QString& channel, const QVariant& payload);
    // A line that came with its announcement; false when the payload holds none.
    bool _line_told(const QString& payload);
    // A join or leave on another node that came as a change; false when the payload
    // holds none (the list is then read again).
    bool _presence_told(const QString& payload);
    // Runs a query on the cluster's connection; false (and the loss noted) if it failed.
    bool _exec(QSqlQuery& q, const char* what);
    const Present* _find(const QString& name) const;
    void _set(std::vector<Present> present);

    PgConnection _db;
    HistoryStore& _store;
    QString _line_channel;
    Timing _timing;
    QString _node;
    QString _name;
    QString _address;
    Room* _room = nullptr;
    std::vector<Present> _present; // the room's users, in login order
    QStringList _names;            // the same, as the room lists them
    qint64 _last = 0;              // the newest line delivered here
    qint64 _awaited = 0;           // a line of this node's waiting for the announcements before it
    bool _dirty = false;           // this node's rows may be wrong: sync on the next chance
    QTimer _heartbeat_timer;
    QTimer _reload_timer; // presence changes announced in one turn, read once
    QTimer _catch_up_timer;
};

} // namespace nuvra::server
