#include "room.h"

#include "account_store.h"
#include "log.h"

#include <QJsonArray>
#include <QTime>
#include <algorithm>

namespace nuvra::server {
namespace {

// Input is decoded in slices so that, while a password check is pending, at most one
// slice's worth of decoded messages waits in memory; the rest stays as raw bytes.
constexpr qsizetype kFeedSlice = 4096;

const QString kPrivatePrefix = QStringLiteral("/msg ");
const QString kTakenOver = QStringLiteral("该账号已在别处登录");

QString now_hms() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

qsizetype code_points(QStringView s) {
    return std::count_if(s.begin(), s.end(), [](QChar c) { return !c.isLowSurrogate(); });
}

wire::Message notification(const QString& text) {
    return {{QStringLiteral("type"), QStringLiteral("notification")},
            {QStringLiteral("content"), text}};
}

QByteArray encode(const wire::Message& msg) {
    return wire::write(msg, wire::Form::Utf8) + '\n';
}

} // namespace

struct Room::Session {
    SessionId id = 0;
    Peer* peer = nullptr; // null once the transport is gone
    QString where;        // the peer's address, kept for the log after the peer goes
    wire::StreamDecoder decoder{kMaxInput};
    QByteArray held; // raw input not yet fed to the decoder
    qsizetype held_pos = 0;
    std::deque<QJsonValue> queue; // decoded, not yet handled
    QString input_error;
    QString user;          // empty until logged in
    bool busy = false;     // a password check is pending; input waits
    bool draining = false; // drain() is on the stack
    bool ending = false;
    bool flush = true;
    QString end_reason;
};

Room::Entry::Entry(Room& r)
    : room(r) {
    ++room._depth;
}

Room::Entry::~Entry() {
    if (--room._depth == 0)
        room.reap();
}

Room::Room(AccountStore& accounts, QObject* parent)
    : QObject(parent)
    , _accounts(accounts) {}

Room::~Room() = default;

Room::Session* Room::find(SessionId id) const {
    auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second.get();
}

Room::SessionId Room::add(Peer& peer) {
    auto s = std::make_unique<Session>();
    s->id = ++_next_id;
    s->peer = &peer;
    s->where = peer.describe();
    const SessionId id = s->id;
    _sessions.emplace(id, std::move(s));
    qCInfo(lc_server).noquote() << peer.describe() << "connected";
    return id;
}

void Room::receive(SessionId id, QByteArrayView bytes) {
    Entry entry(*this);
    Session* s = find(id);
    if (!s || s->ending)
        return;
    s->held.append(bytes.data(), bytes.size());
    drain(*s);
    // What is left after decoding counts, not what arrived: one large read of many small
    // messages is no fault, input held back during a password check is.
    if (!s->ending && s->held.size() - s->held_pos + s->decoder.buffered() > kMaxInput) {
        end(*s, QStringLiteral("input over %1 bytes without a complete message").arg(kMaxInput),
            false);
    }
}

void Room::remove(SessionId id) {
    Entry entry(*this);
    if (Session* s = find(id)) {
        s->peer = nullptr;
        end(*s, QStringLiteral("connection closed by the peer"), false);
    }
}

void Room::expire(SessionId id, const QString& reason) {
    Entry entry(*this);
    if (Session* s = find(id))
        end(*s, reason, true);
}

void Room::clear() {
    _ending.clear();
    _sessions.clear();
    _online.clear();
    _by_name.clear();
}

void Room::drain(Session& s) {
    if (s.draining)
        return;
    s.draining = true;
    while (!s.busy && !s.ending) {
        if (!s.queue.empty()) {
            const QJsonValue value = std::move(s.queue.front());
            s.queue.pop_front();
            handle(s, value);
            continue;
        }
        if (!s.input_error.isEmpty()) {
            end(s, s.input_error, true);
            break;
        }
        if (s.held_pos >= s.held.size()) {
            s.held.clear();
            s.held_pos = 0;
            break;
        }
        const qsizetype n = std::min(kFeedSlice, s.held.size() - s.held_pos);
        const QList<QJsonValue> values =
            s.decoder.feed(QByteArrayView(s.held.constData() + s.held_pos, n));
        s.held_pos += n;
        s.queue.insert(s.queue.end(), values.begin(), values.end());
        if (s.decoder.failed())
            s.input_error = QStringLiteral("bad input: ") + s.decoder.error();
    }
    s.draining = false;
}

void Room::handle(Session& s, const QJsonValue& value) {
    // A value that is not an object is a message without a type.
    const QJsonObject msg = value.toObject();
    const QString type = msg.value(QStringLiteral("type")).toString();

    if (s.user.isEmpty()) {
        if (type == QStringLiteral("ping"))
            return;
        if (type == QStringLiteral("login"))
            return handle_login(s, msg);
        if (type == QStringLiteral("register"))
            return handle_register(s, msg);
        send(s, {{QStringLiteral("type"), QStringLiteral("error")},
                 {QStringLiteral("message"), QStringLiteral("请先登录")}});
        end(s, QStringLiteral("%1 before logging in").arg(log_quote(type)), true);
        return;
    }
    // Once logged in, a second login or a registration is ignored like an unknown type:
    // refusing it would make the client give up its working connection.
    if (type == QStringLiteral("message"))
        handle_message(s, msg);
    else if (type == QStringLiteral("command") &&
             msg.value(QStringLiteral("command")).toString() == QStringLiteral("get_users"))
        send_user_list(&s);
}

void Room::handle_login(Session& s, const QJsonObject& msg) {
    const QString name = msg.value(QStringLiteral("username")).toString();
    const QString password = msg.value(QStringLiteral("password")).toString();
    const SessionId id = s.id;
    s.busy = true;
    _accounts.verify(name, password, this, [this, id, name](const AccountStore::Result& r) {
        on_login(id, r.ok ? r.name : name, r.ok, r.reason);
    });
}

void Room::on_login(SessionId id, const QString& name, bool ok, const QString& reason) {
    Entry entry(*this);
    Session* s = find(id);
    if (!s)
        return;
    s->busy = false;
    if (s->ending)
        return;
    auto response = [](const QString& status, const QString& message) {
        return wire::Message{{QStringLiteral("type"), QStringLiteral("login_response")},
                             {QStringLiteral("status"), status},
                             {QStringLiteral("message"), message}};
    };
    if (!ok) {
        qCInfo(lc_server).noquote() << s->where << "login refused for" << log_quote(name);
        send(*s, response(QStringLiteral("error"), reason));
    } else if (auto held = _by_name.find(name); held != _by_name.end()) {
        // The newer login wins: after a network drop the old connection may look alive
        // for a minute, and its user is the one coming back. The old client gets an
        // error, so it does not reconnect and take the name back.
        Session* old = find(held->second);
        held->second = id;
        s->user = name;
        if (old) {
            old->user.clear();
            qCInfo(lc_server).noquote()
                << old->where << "taken over by" << s->where << "as" << log_quote(name);
            send(*old, {{QStringLiteral("type"), QStringLiteral("error")},
                        {QStringLiteral("message"), kTakenOver}});
            end(*old, QStringLiteral("logged in elsewhere"), true);
        }
        qCInfo(lc_server).noquote() << s->where << "logged in as" << log_quote(name);
        send(*s, response(QStringLiteral("success"), QStringLiteral("登录成功")));
        // The list is unchanged for everyone else.
        send_user_list(s);
    } else {
        s->user = name;
        _online.append(name);
        _by_name.emplace(name, id);
        qCInfo(lc_server).noquote() << s->where << "logged in as" << log_quote(name);
        send(*s, response(QStringLiteral("success"), QStringLiteral("登录成功")));
        broadcast(notification(name + QStringLiteral(" 加入了聊天室")));
        send_user_list(nullptr);
    }
    drain(*s);
}

void Room::handle_register(Session& s, const QJsonObject& msg) {
    const QString name = msg.value(QStringLiteral("username")).toString();
    const QString password = msg.value(QStringLiteral("password")).toString();
    const SessionId id = s.id;
    s.busy = true;
    _accounts.create(name, password, this, [this, id, name](const AccountStore::Result& r) {
        on_register(id, name, r.ok, r.reason);
    });
}

void Room::on_register(SessionId id, const QString& name, bool ok, const QString& reason) {
    Entry entry(*this);
    Session* s = find(id);
    if (!s)
        return;
    s->busy = false;
    if (s->ending)
        return;
    qCInfo(lc_server).noquote() << s->where << (ok ? "registered" : "registration refused for")
                                << log_quote(name);
    send(*s, {{QStringLiteral("status"), ok ? QStringLiteral("ok") : QStringLiteral("error")},
              {QStringLiteral("message"), ok ? QStringLiteral("注册成功") : reason}});
    drain(*s);
}

void Room::handle_message(Session& s, const QJsonObject& msg) {
    const QJsonValue content = msg.value(QStringLiteral("content"));
    if (!content.isString())
        return;
    const QString text = content.toString();
    if (text.trimmed().isEmpty())
        return;
    if (code_points(text) > kMaxContent) {
        send(s, notification(QStringLiteral("消息过长，最多%1个字符").arg(kMaxContent)));
        return;
    }
    if (text.startsWith(kPrivatePrefix) || text == kPrivatePrefix.trimmed())
        return handle_private(s, text);
    broadcast({{QStringLiteral("type"), QStringLiteral("message")},
               {QStringLiteral("sender"), s.user},
               {QStringLiteral("content"), text},
               {QStringLiteral("timestamp"), now_hms()}});
}

void Room::handle_private(Session& s, const QString& content) {
    // "/msg NAME text". A malformed one is answered, never broadcast: the user meant it
    // to be private.
    const QString rest = content.mid(kPrivatePrefix.size());
    const qsizetype space = rest.indexOf(QLatin1Char(' '));
    const QString name = space < 0 ? rest : rest.left(space);
    const QString text = space < 0 ? QString() : rest.mid(space + 1);
    if (name.isEmpty() || text.trimmed().isEmpty()) {
        send(s, notification(QStringLiteral("私聊格式：/msg 用户名 消息内容")));
        return;
    }
    auto target = _by_name.find(name);
    Session* to = target == _by_name.end() ? nullptr : find(target->second);
    if (!to || to->ending) {
        send(s, notification(QStringLiteral("用户 %1 不在线").arg(name)));
        return;
    }
    const QByteArray bytes = encode({{QStringLiteral("type"), QStringLiteral("private")},
                                     {QStringLiteral("sender"), s.user},
                                     {QStringLiteral("content"), text},
                                     {QStringLiteral("timestamp"), now_hms()}});
    send_bytes(*to, bytes);
    if (to != &s)
        send_bytes(s, bytes);
}

void Room::send(Session& s, const wire::Message& msg) {
    send_bytes(s, encode(msg));
}

void Room::send_bytes(Session& s, const QByteArray& bytes) {
    if (s.ending || !s.peer)
        return;
    s.peer->send(bytes);
    if (s.peer->backlog() > kMaxBacklog)
        end(s, QStringLiteral("not reading: over %1 bytes of output pending").arg(kMaxBacklog),
            false);
}

void Room::broadcast(const wire::Message& msg) {
    const QByteArray bytes = encode(msg);
    const QStringList names = _online;
    for (const QString& name : names) {
        auto it = _by_name.find(name);
        if (it == _by_name.end())
            continue;
        if (Session* s = find(it->second))
            send_bytes(*s, bytes);
    }
}

void Room::send_user_list(Session* to) {
    const wire::Message msg{{QStringLiteral("type"), QStringLiteral("user_list")},
                            {QStringLiteral("users"), QJsonArray::fromStringList(_online)}};
    if (to)
        send(*to, msg);
    else
        broadcast(msg);
}

void Room::end(Session& s, const QString& reason, bool flush) {
    if (s.ending)
        return;
    s.ending = true;
    s.flush = flush;
    // A decoder's reason may quote a byte of the input; keep the log line printable.
    s.end_reason = reason;
    for (QChar& c : s.end_reason) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    _ending.push_back(s.id);
}

void Room::reap() {
    if (_reaping)
        return;
    _reaping = true;
    while (!_ending.empty()) {
        const SessionId id = _ending.front();
        _ending.pop_front();
        auto it = _sessions.find(id);
        if (it == _sessions.end())
            continue;
        const std::unique_ptr<Session> s = std::move(it->second);
        _sessions.erase(it);
        qCInfo(lc_server).noquote()
            << s->where << "closed:"
            << s->end_reason + (s->user.isEmpty()
                                    ? QString()
                                    : QStringLiteral(" (user %1)").arg(log_quote(s->user)));
        if (!s->user.isEmpty()) {
            _online.removeOne(s->user);
            _by_name.erase(s->user);
            broadcast(notification(s->user + QStringLiteral(" 离开了聊天室")));
            send_user_list(nullptr);
        }
        if (s->peer)
            s->peer->close(s->flush);
    }
    _reaping = false;
}

} // namespace nuvra::server
