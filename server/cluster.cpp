#include "server/cluster.h"

#include "server/log.h"
#include "server/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <map>

namespace nuvra::server {
namespace {

// The login order is a sequence of its own, so a take-over, which keeps the row, keeps
// the user's place in every list. The first version's statements find their tables made
// already on a database that an older server kept its own version table for.
const std::vector<QStringList> kSteps = {
    {
        QStringLiteral("CREATE TABLE IF NOT EXISTS cluster_nodes ("
                       " id text PRIMARY KEY,"
                       " seen timestamptz NOT NULL DEFAULT now())"),
        QStringLiteral("CREATE SEQUENCE IF NOT EXISTS cluster_login_order"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS cluster_presence ("
                       " folded text PRIMARY KEY,"
                       " name text NOT NULL,"
                       " node text NOT NULL REFERENCES cluster_nodes(id) ON DELETE CASCADE,"
                       " login bigint NOT NULL DEFAULT nextval('cluster_login_order'))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS cluster_presence_node"
                       " ON cluster_presence(node)"),
    },
    // Which node is which, for operators, and how far each has delivered. Defaults, so that
    // a node of the first version still running beside a newer one keeps registering.
    {
        QStringLiteral("ALTER TABLE cluster_nodes ADD COLUMN IF NOT EXISTS"
                       " name text NOT NULL DEFAULT ''"),
        QStringLiteral("ALTER TABLE cluster_nodes ADD COLUMN IF NOT EXISTS"
                       " address text NOT NULL DEFAULT ''"),
        QStringLiteral("ALTER TABLE cluster_nodes ADD COLUMN IF NOT EXISTS"
                       " delivered bigint NOT NULL DEFAULT 0"),
    },
};

QString new_node_id() {
    return QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, u'0');
}

} // namespace

Cluster::Cluster(DatabaseAddress address, HistoryStore& store, QString line_channel,
                 QObject* parent)
    : Cluster(std::move(address), store, std::move(line_channel), Timing{}, parent) {}

Cluster::Cluster(DatabaseAddress address, HistoryStore& store, QString line_channel,
                 const Timing& timing, QObject* parent)
    : QObject(parent)
    , _db(std::move(address), QStringLiteral("cluster"))
    , _store(store)
    , _line_channel(std::move(line_channel))
    , _timing(timing)
    , _node(new_node_id()) {
    _heartbeat_timer.setInterval(_timing.heartbeat);
    connect(&_heartbeat_timer, &QTimer::timeout, this, [this] { _heartbeat(); });
    _reload_timer.setSingleShot(true);
    _reload_timer.setInterval(0);
    connect(&_reload_timer, &QTimer::timeout, this, [this] { _reload_presence(); });
    _catch_up_timer.setSingleShot(true);
    connect(&_catch_up_timer, &QTimer::timeout, this, [this] { _catch_up(); });
    connect(&_db, &PgConnection::reopened, this, [this] { _reopened(); });
}

Cluster::~Cluster() {
    if (_room)
        _room->unlink();
    if (!_db.usable())
        return;
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("DELETE FROM cluster_nodes WHERE id = ?"));
    q.addBindValue(_node);
    if (_exec(q, "leaving"))
        _announce();
}

std::optional<QString> Cluster::start(Room& room) {
    if (auto error = _db.open())
        return error;
    if (auto error = _create_schema())
        return error;
    QSqlDriver* driver = _db.db().driver();
    connect(driver, &QSqlDriver::notification, this,
            [this](const QString& channel, QSqlDriver::NotificationSource,
                   const QVariant& payload) { _notified(channel, payload); });
    const auto last = _store.last_id();
    if (!last)
        return QStringLiteral("cannot read the history's newest line");
    _last = *last;
    _room = &room;
    if (!_register())
        return QStringLiteral("cannot register this node: %1").arg(_db.db().lastError().text());
    // Rows left by nodes gone before this one started leave at once.
    _remove_gone();
    const auto present = _read_presence();
    if (!present)
        return QStringLiteral("cannot read who is online");
    _set(*present);
    room.link(*this);
    _heartbeat_timer.start();
    qCInfo(lc_server).noquote() << QStringLiteral("cluster: node %1, %2 users online on the room")
                                       .arg(_node)
                                       .arg(_present.size());
    return std::nullopt;
}

std::optional<QString> Cluster::_create_schema() {
    if (auto error = _db.migrate(QStringLiteral("cluster"), kSteps))
        return QStringLiteral("cannot create the cluster tables: %1").arg(*error);
    return std::nullopt;
}

// Subscriptions, this node's row and its users' rows, as after a start: also what a
// reopened connection or a node taken for gone needs.
bool Cluster::_register(bool reopened) {
    QSqlDriver* driver = _db.db().driver();
    const QStringList subscribed = driver->subscribedToNotifications();
    for (const QString& channel : {QString::fromLatin1(kPresenceChannel), _line_channel}) {
        // A new connection listens to nothing, whatever the driver still lists.
        if (subscribed.contains(channel) && reopened)
            driver->unsubscribeFromNotification(channel);
        if ((reopened || !subscribed.contains(channel)) &&
            !driver->subscribeToNotification(channel)) {
            qCWarning(lc_server).noquote() << "cluster: cannot listen on" << channel;
            _db.failed(driver->lastError());
            _dirty = true;
            return false;
        }
    }
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("INSERT INTO cluster_nodes (id, name, address, delivered)"
                             " VALUES (?, coalesce(?, ''), coalesce(?, ''), ?)"
                             " ON CONFLICT (id) DO UPDATE SET seen = now(),"
                             " name = EXCLUDED.name, address = EXCLUDED.address,"
                             " delivered = EXCLUDED.delivered"));
    q.addBindValue(_node);
    q.addBindValue(_name);
    q.addBindValue(_address);
    q.addBindValue(_last);
    if (!_exec(q, "registering the node") || !_sync_presence())
        return false;
    _announce();
    return true;
}

// Makes this node's rows match the users logged in here.
bool Cluster::_sync_presence() {
    _dirty = true;
    QSet<QString> local;
    for (const QString& name : _room->local_users())
        local.insert(fold_name(name));
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("SELECT folded FROM cluster_presence WHERE node = ?"));
    q.addBindValue(_node);
    if (!_exec(q, "reading this node's users"))
        return false;
    QSet<QString> stored;
    while (q.next())
        stored.insert(q.value(0).toString());
    for (const QString& key : std::as_const(stored)) {
        if (local.contains(key))
            continue;
        QSqlQuery remove(_db.db());
        remove.prepare(
            QStringLiteral("DELETE FROM cluster_presence WHERE folded = ? AND node = ?"));
        remove.addBindValue(key);
        remove.addBindValue(_node);
        if (!_exec(remove, "removing a user who left"))
            return false;
    }
    // A user another node holds by now stays there: the session here is the older one.
    for (const QString& name : _room->local_users()) {
        if (stored.contains(fold_name(name)))
            continue;
        QSqlQuery add(_db.db());
        add.prepare(QStringLiteral("INSERT INTO cluster_presence (folded, name, node)"
                                   " VALUES (?, ?, ?) ON CONFLICT (folded) DO NOTHING"));
        add.addBindValue(fold_name(name));
        add.addBindValue(name);
        add.addBindValue(_node);
        if (!_exec(add, "adding a user"))
            return false;
    }
    _dirty = false;
    return true;
}

std::optional<std::vector<Cluster::Present>> Cluster::_read_presence() {
    QSqlQuery q(_db.db());
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT folded, name, node, login FROM cluster_presence ORDER BY login"));
    if (!_exec(q, "reading who is online"))
        return std::nullopt;
    std::vector<Present> present;
    while (q.next())
        present.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                           q.value(3).toLongLong()});
    return present;
}

void Cluster::_reload_presence() {
    if (!_db.usable())
        return;
    auto present = _read_presence();
    if (!present)
        return;
    // This node's rows disagree with its sessions (a write lost with the connection, the
    // node taken for gone): mend them, then read again.
    QSet<QString> local;
    for (const QString& name : _room->local_users())
        local.insert(fold_name(name));
    QSet<QString> here;
    bool stale = false;
    for (const Present& p : *present) {
        if (p.node == _node) {
            here.insert(p.key);
            stale = stale || !local.contains(p.key);
        }
    }
    for (const QString& key : std::as_const(local)) {
        const bool held = std::any_of(present->begin(), present->end(),
                                      [&](const Present& p) { return p.key == key; });
        stale = stale || !held;
    }
    if (stale) {
        if (!_sync_presence())
            return;
        present = _read_presence();
        if (!present)
            return;
        _announce();
    }
    _apply(std::move(*present));
}

// What changed since the last reading, told to the room: joins and leaves on other
// nodes, sessions here taken over elsewhere, the list.
void Cluster::_apply(std::vector<Present> now, bool told) {
    std::map<QString, const Present*> before;
    for (const Present& p : _present)
        before.emplace(p.key, &p);
    std::map<QString, const Present*> after;
    for (const Present& p : now)
        after.emplace(p.key, &p);
    QSet<QString> local;
    for (const QString& name : _room->local_users())
        local.insert(fold_name(name));

    QStringList joined, left, taken;
    for (const Present& p : _present) {
        if (!after.count(p.key) && p.node != _node)
            left << p.name;
    }
    for (const Present& p : now) {
        if (local.contains(p.key)) {
            if (p.node != _node)
                taken << p.name;
        } else if (!before.count(p.key) && p.node != _node) {
            joined << p.name;
        }
    }
    const QStringList names_before = _names;
    _set(std::move(now));
    for (const QString& name : std::as_const(taken))
        _room->taken_elsewhere(name);
    for (const QString& name : std::as_const(joined))
        _room->joined_elsewhere(name);
    for (const QString& name : std::as_const(left))
        _room->left_elsewhere(name, !told);
    if (_names != names_before)
        _room->users_changed();
}

void Cluster::_set(std::vector<Present> present) {
    _present = std::move(present);
    _names.clear();
    _names.reserve(qsizetype(_present.size()));
    for (const Present& p : _present)
        _names << p.name;
}

const Cluster::Present* Cluster::_find(const QString& name) const {
    const QString key = fold_name(name);
    for (const Present& p : _present) {
        if (p.key == key)
            return &p;
    }
    return nullptr;
}

std::optional<QString> Cluster::online_elsewhere(const QString& name) const {
    const Present* p = _find(name);
    if (!p || p->node == _node)
        return std::nullopt;
    return p->name;
}

void Cluster::joined(const QString& name) {
    // Known at once here, so the user's own list holds them.
    const QString key = fold_name(name);
    qint64 login = 0;
    for (const Present& p : _present)
        login = std::max(login, p.login + 1);
    auto present = _present;
    const auto it = std::find_if(present.begin(), present.end(),
                                 [&](const Present& p) { return p.key == key; });
    if (it != present.end())
        *it = {key, name, _node, it->login};
    else
        present.push_back({key, name, _node, login});
    _set(std::move(present));
    if (!_db.usable()) {
        _dirty = true;
        return;
    }
    // A row another node holds becomes this node's, in its place in the login order; the
    // change is announced in the same statement.
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral(
        "WITH row AS (INSERT INTO cluster_presence (folded, name, node) VALUES (?, ?, ?)"
        " ON CONFLICT (folded) DO UPDATE SET name = EXCLUDED.name, node = EXCLUDED.node"
        " RETURNING folded, name, node, login)"
        " SELECT login, pg_notify(?, json_build_object('op', 'join', 'key', folded, 'name', name,"
        " 'node', node, 'login', login)::text) FROM row"));
    q.addBindValue(key);
    q.addBindValue(name);
    q.addBindValue(_node);
    q.addBindValue(QString::fromLatin1(kPresenceChannel));
    if (!_exec(q, "adding a user") || !q.next())
        return;
    login = q.value(0).toLongLong();
    for (Present& p : _present) {
        if (p.key == key && p.node == _node)
            p.login = login;
    }
}

void Cluster::left(const QString& name) {
    const QString key = fold_name(name);
    auto present = _present;
    std::erase_if(present, [&](const Present& p) { return p.key == key && p.node == _node; });
    _set(std::move(present));
    if (!_db.usable()) {
        _dirty = true;
        return;
    }
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral(
        "WITH gone AS (DELETE FROM cluster_presence WHERE folded = ? AND node = ?"
        " RETURNING folded, node)"
        " SELECT pg_notify(?, json_build_object('op', 'leave', 'key', folded, 'node', node)::text)"
        " FROM gone"));
    q.addBindValue(key);
    q.addBindValue(_node);
    q.addBindValue(QString::fromLatin1(kPresenceChannel));
    _exec(q, "removing a user");
}

bool Cluster::_presence_told(const QString& payload) {
    if (!payload.startsWith(u'{'))
        return false;
    const QJsonObject change = QJsonDocument::fromJson(payload.toUtf8()).object();
    const QString op = change.value(QLatin1String("op")).toString();
    const QString key = change.value(QLatin1String("key")).toString();
    const QString node = change.value(QLatin1String("node")).toString();
    if (key.isEmpty() || node.isEmpty() ||
        (op != QLatin1String("join") && op != QLatin1String("leave")))
        return false;
    // This node's own changes are in its list already, and may be older than it is now.
    if (node == _node)
        return true;
    auto now = _present;
    if (op == QLatin1String("leave")) {
        std::erase_if(now, [&](const Present& p) { return p.key == key && p.node == node; });
    } else {
        const QString name = change.value(QLatin1String("name")).toString();
        const qint64 login = change.value(QLatin1String("login")).toInteger();
        if (name.isEmpty())
            return false;
        std::erase_if(now, [&](const Present& p) { return p.key == key; });
        const auto at =
            std::find_if(now.begin(), now.end(), [&](const Present& p) { return p.login > login; });
        now.insert(at, {key, name, node, login});
    }
    _apply(std::move(now), true);
    return true;
}

void Cluster::_announce() {
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("SELECT pg_notify(?, ?)"));
    q.addBindValue(QString::fromLatin1(kPresenceChannel));
    q.addBindValue(_node);
    _exec(q, "announcing a presence change");
}

// Lines this node committed go out at once when no line of another node's can be
// missing before them; otherwise in order with those, read back.
void Cluster::stored(const StoredLine& line) {
    if (line.id <= _last)
        return;
    if (line.id == _last + 1) {
        _deliver(line);
        return;
    }
    // The lines before it were committed first, and their announcements come first: they
    // are waited for a moment rather than read back, and read back if they do not come.
    _awaited = std::max(_awaited, line.id);
    if (!_catch_up_timer.isActive())
        _catch_up_timer.start(kGapWait);
}

// A private line its sender's node could not hand over is taken as delivered by the node
// its recipient is on; if none does (the node died with them on it), it waits for their
// next login, and its sender is told so.
void Cluster::_deliver(const StoredLine& line) {
    _last = line.id;
    if (_awaited > 0 && _last >= _awaited) {
        _awaited = 0;
        _catch_up_timer.stop();
    }
    if (line.to.isEmpty() || line.delivered)
        return _room->deliver(line);
    const QString to = fold_name(line.to);
    const QStringList here = _room->local_users();
    const auto local = [&](const QString& key) {
        return std::any_of(here.begin(), here.end(),
                           [&](const QString& name) { return fold_name(name) == key; });
    };
    const bool to_recipient = local(to) && _store.claim(line.id).value_or(false);
    _room->deliver(line, to_recipient);
    if (to_recipient || !local(fold_name(line.sender)))
        return;
    QTimer::singleShot(_timing.claim_wait, this, [this, line] {
        if (!_store.is_delivered(line.id).value_or(true))
            _room->kept_for_later(line);
    });
}

void Cluster::_catch_up() {
    _awaited = 0;
    const auto lines = _store.since(_last, kCatchUpBatch);
    if (!lines) {
        // A lost connection of this node's own catches up once reopened.
        if (_db.usable())
            _catch_up_timer.start(_timing.retry);
        return;
    }
    for (const StoredLine& line : *lines) {
        // The read may have committed this node's own lines, which then went out at once.
        if (line.id <= _last)
            continue;
        _deliver(line);
    }
    if (int(lines->size()) == kCatchUpBatch)
        _catch_up_timer.start(0);
}

void Cluster::_notified(const QString& channel, const QVariant& payload) {
    const QString text = payload.toString();
    if (channel == QLatin1String(kPresenceChannel)) {
        // Once a whole reading is due, changes wait for it.
        if (_reload_timer.isActive() || !_presence_told(text))
            _reload_timer.start();
    } else if (channel == _line_channel) {
        if (_line_told(text))
            return;
        bool ok = false;
        const qint64 id = text.toLongLong(&ok);
        // A payload that is no id still says something was stored.
        if (!ok || id > _last)
            _catch_up_timer.start(0);
    }
}

// Announcements come in the order their lines were committed, which is the order of
// their ids: the next line goes out at once; after a gap (a line announced by its id
// alone, an announcement missed) the lines are read back.
bool Cluster::_line_told(const QString& payload) {
    if (!payload.startsWith(u'['))
        return false;
    const QJsonArray a = QJsonDocument::fromJson(payload.toUtf8()).array();
    if (a.size() < 6 || !a.at(0).isDouble() || !a.at(1).isDouble() || !a.at(2).isString() ||
        !a.at(4).isString() || !a.at(5).isString() || !(a.at(3).isString() || a.at(3).isNull()))
        return false;
    StoredLine line;
    line.id = a.at(0).toInteger();
    line.time = QDateTime::fromMSecsSinceEpoch(a.at(1).toInteger(), Qt::UTC);
    line.sender = a.at(2).toString();
    line.to = a.at(3).toString();
    line.content = a.at(4).toString();
    line.timestamp = a.at(5).toString();
    // Announced by a node that does not say it: taken as delivered, as it would have.
    line.delivered = a.at(6).toBool(true);
    line.file = a.at(7).toString();
    if (line.id <= _last)
        return true;
    if (line.id != _last + 1) {
        _catch_up_timer.start(0);
        return true;
    }
    _deliver(line);
    return true;
}

void Cluster::_heartbeat() {
    if (!_db.usable())
        return;
    if (_dirty && !_register())
        return;
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("UPDATE cluster_nodes SET seen = now(), name = coalesce(?, ''),"
                             " address = coalesce(?, ''), delivered = ? WHERE id = ?"));
    q.addBindValue(_name);
    q.addBindValue(_address);
    q.addBindValue(_last);
    q.addBindValue(_node);
    if (!_exec(q, "heartbeat"))
        return;
    if (q.numRowsAffected() == 0) {
        qCWarning(lc_server).noquote()
            << "cluster: this node was taken for gone by the others; registering again";
        if (!_register())
            return;
        _reload_timer.start();
    }
    _remove_gone();
    _read_nodes();
}

void Cluster::describe(const QString& name, const QString& address) {
    _name = name;
    _address = address;
    if (!_room || !_db.usable())
        return; // the row is written at the start, or at the next heartbeat
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("UPDATE cluster_nodes SET name = coalesce(?, ''),"
                             " address = coalesce(?, '') WHERE id = ?"));
    q.addBindValue(_name);
    q.addBindValue(_address);
    q.addBindValue(_node);
    _exec(q, "naming the node");
    _read_nodes();
}

// Each node's place behind the newest line stored, as of its own latest heartbeat; this
// node's as of now.
void Cluster::_read_nodes() {
    QSqlQuery q(_db.db());
    q.prepare(QStringLiteral("SELECT id, name, address, delivered,"
                             " (SELECT coalesce(max(id), 0) FROM history),"
                             " extract(epoch FROM now() - seen)::float8"
                             " FROM cluster_nodes ORDER BY name, id"));
    if (!_exec(q, "reading the nodes"))
        return;
    std::vector<Metrics::Node> nodes;
    while (q.next()) {
        const bool here = q.value(0).toString() == _node;
        const QString name = q.value(1).toString();
        const qint64 delivered = here ? _last : q.value(3).toLongLong();
        nodes.push_back({name.isEmpty() ? q.value(0).toString() : name, q.value(2).toString(),
                         std::max<qint64>(0, q.value(4).toLongLong() - delivered),
                         q.value(5).toDouble()});
    }
    _room->metrics().nodes = std::move(nodes);
}

// Nodes unseen for the timeout are gone (killed, cut off): their rows go, and with them
// their users' presence, by the database's own clock.
void Cluster::_remove_gone() {
    QSqlQuery gone(_db.db());
    gone.prepare(QStringLiteral("DELETE FROM cluster_nodes WHERE seen < now() - interval"
                                " '%1 milliseconds' AND pg_postmaster_start_time() < now() -"
                                " interval '%1 milliseconds' RETURNING id")
                     .arg(_timing.node_timeout.count()));
    if (!_exec(gone, "removing nodes that are gone"))
        return;
    bool any = false;
    while (gone.next()) {
        any = true;
        qCInfo(lc_server).noquote()
            << QStringLiteral("cluster: node %1 unseen for %2 ms; its users have left")
                   .arg(gone.value(0).toString())
                   .arg(_timing.node_timeout.count());
    }
    if (any)
        _announce();
}

void Cluster::_reopened() {
    qCInfo(lc_server).noquote()
        << "cluster: back on the database; registering this node again and catching up";
    if (!_register(true))
        return;
    _reload_presence();
    _catch_up();
}

bool Cluster::_exec(QSqlQuery& q, const char* what) {
    if (q.exec())
        return true;
    _dirty = true;
    if (!_db.failed(q.lastError()))
        qCWarning(lc_server).noquote() << QStringLiteral("cluster: %1 failed: %2")
                                              .arg(QLatin1String(what), q.lastError().text());
    return false;
}

} // namespace nuvra::server
