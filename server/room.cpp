#include "server/room.h"

#include "connection/protocol.h"
#include "server/command_check.h"
#include "server/log.h"
#include "server/text.h"

#include <QTime>
#include <algorithm>
#include <sodium.h>

namespace nuvra::server {
namespace {

// Input is decoded in slices so that, while a password check is pending, at most one
// slice's worth of decoded messages waits in memory; the rest stays as raw bytes.
constexpr qsizetype kFeedSlice = 4096;
// Failed logins remembered at most; expired ones go first when it is reached.
constexpr std::size_t kMaxFailureRecords = 65536;

namespace protocol = connection::protocol;

const QString kTakenOver = QStringLiteral("该账号已在别处登录");
const QString kTooFast = QStringLiteral("发送太快，请稍后再试");
const QString kTooManyAttempts = QStringLiteral("该账号登录尝试过于频繁，请稍后再试");
const QString kTooManyRegistrations = QStringLiteral("注册过于频繁，请稍后再试");
const QString kNotLoggedIn = QStringLiteral("请先登录");
const QString kTooManyFailures = QStringLiteral("登录失败次数过多，请一分钟后再试");
const QString kPrivateUsage = QStringLiteral("私聊格式：/msg 用户名 消息内容");
const QString kCommandUsage =
    QStringLiteral("未知命令。私聊格式：/msg 用户名 消息内容；以 / 开头的消息请写成 //消息");
const QString kNotStored = QStringLiteral("服务器暂时无法保存消息，请稍后再试");
const QString kKeptForLater = QStringLiteral("%1 不在线，消息将在其上线后送达");
const QString kJoined = QStringLiteral("%1 加入了聊天室");
const QString kLeft = QStringLiteral("%1 离开了聊天室");

namespace protocol = connection::protocol;

using Refusal = AccountStore::Refusal;

QString now_hms() {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

QByteArray encode(const connection::Message& msg) {
    return connection::write(msg, connection::Form::Utf8) + '\n';
}

// Names are unique regardless of letter case, and addressed so.
QString folded(const QString& name) {
    return name.toCaseFolded();
}

// An input method in full-width mode types U+FF0F for the slash; U+2215 and U+2044
// look like one.
bool is_slash(QChar c) {
    return is_typed_slash(c.unicode());
}

// Anything that reads as a slash or a backslash, or the ideographic comma (the key of the
// slash in some Chinese layouts), in front of "msg" is a slash mistyped.
bool is_mistyped_slash(QChar c) {
    return looks_like_slash(c.unicode()) || looks_like_backslash(c.unicode());
}

QStringView skip_space(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    return s.mid(i);
}

// What a reader of the line does not see before its first visible character.
QStringView skip_unseen(QStringView s) {
    return skip_blank(s);
}

bool is_msg(QStringView word) {
    return reads_as_msg(word);
}

using Clock = std::chrono::steady_clock;

// The text up to the first white space, and what follows it.
// A failed login's name field may hold what was meant for the password field.
QString logged_name(const QString& name) {
    return AccountStore::valid_name(name) ? log_quote(name) : QStringLiteral("(an invalid name)");
}

std::pair<QStringView, QStringView> first_word(QStringView s) {
    qsizetype i = 0;
    while (i < s.size() && !s[i].isSpace())
        ++i;
    return {s.left(i), s.mid(i)};
}

} // namespace

struct Room::Session {
    SessionId id = 0;
    Peer* peer = nullptr; // null once the transport is gone
    QString where;        // the peer's address, kept for the log after the peer goes
    QString source;
    connection::StreamDecoder decoder{kMaxInput};
    QByteArray held; // raw input not yet fed to the decoder
    qsizetype held_pos = 0;
    std::deque<QJsonValue> queue; // decoded, not yet handled
    QString input_error;
    QString prefix;          // of the source: registrations are counted by it
    QString user;            // empty until logged in
    Clock::time_point asked; // when the pending login was asked for
    TokenBucket lines, line_bytes, commands, command_bytes;
    bool told_too_fast = false; // the notice went out, and nothing has passed since
    int awaiting = 0;  // its stored lines whose commit is not told yet; answers wait behind them
    bool busy = false; // a password check is pending; input waits
    AccountStore::Ticket check{0}; // that check, while it waits for a thread
    bool draining = false;         // _drain() is on the stack
    bool ending = false;
    bool flush = true;
    QString end_reason;
    // It has asked for history on this connection, so it can fetch a line by id: while it
    // lags, its chat lines are skipped rather than queued, and it is told of them after.
    bool can_fetch = false;
    bool skipping = false;
    qint64 skipped_first = 0;
    qint64 skipped_last = 0;
    qint64 skipped = 0;
    qint64 unsent = 0;      // the backlog at the latest look while skipping
    Clock::time_point took; // when its peer was last seen taking bytes, while skipping
};

Room::Entry::Entry(Room& r)
    : room(r) {
    ++room._depth;
}

Room::Entry::~Entry() {
    if (--room._depth == 0)
        room._reap();
}

Room::Room(AccountStore& accounts, QObject* parent)
    : Room(accounts, Limits{}, parent) {}

Room::Room(AccountStore& accounts, const Limits& limits, QObject* parent)
    : QObject(parent)
    , _accounts(accounts)
    , _limits(limits)
    , _logins(limits.logins_per_account_prefix, limits.logins_per_account)
    , _registrations(limits.registrations_per_prefix) {
    _list_timer.setSingleShot(true);
    connect(&_list_timer, &QTimer::timeout, this, [this] { _send_lists(); });
}

Room::~Room() {
    clear();
}

void Room::keep_history(HistoryStore& store) {
    _history_store = &store;
    _history = std::make_unique<HistoryFeed>(
        store,
        [this](SessionId id, const QList<connection::Message>& messages) {
            Entry entry(*this);
            Session* s = _find(id);
            if (!s || s->ending || !s->peer)
                return false;
            // One write for a slice: a line's worth of work per line, not a system call.
            QByteArray bytes;
            for (const connection::Message& m : messages)
                bytes += encode(m);
            _send_bytes(*s, bytes);
            return !s->ending;
        },
        this);
    _history->set_ready([this](SessionId id) {
        Session* s = _find(id);
        return !s || !s->peer || s->peer->backlog() <= kSkipAbove || s->peer->push() <= kSkipAbove;
    });
}

connection::Message Room::_login_accepted() const {
    return protocol::login_accepted(QStringLiteral("登录成功"), keeps_history(), int(kMaxContent));
}

// A line reaches nobody before the store has committed it: one delivered and then lost
// with its transaction would be a line the history denies. `online`: the recipient of a
// private line is online on some node.
void Room::_store_line(Session& s, const QString& to, const QString& content,
                       const QString& timestamp, bool online) {
    const auto line = _history_store->append(s.user, to, content, timestamp, online);
    if (!line)
        return _send(s, protocol::notification(kNotStored));
    ++s.awaiting;
    _history_store->after_commit(this, [this, id = s.id, line = *line, online](bool committed) {
        Entry entry(*this);
        Session* s = _find(id);
        if (s)
            --s->awaiting;
        if (!committed) {
            if (s)
                _send_bytes(*s, encode(protocol::notification(kNotStored)));
            return;
        }
        if (_link)
            _link->stored(line);
        else
            _deliver(line, online);
        if (s && !online)
            _send_bytes(*s, encode(protocol::notification(kKeptForLater.arg(line.to))));
    });
}

void Room::deliver(const StoredLine& line) {
    Entry entry(*this);
    _deliver(line, true);
}

// A private line reaches its sender's session and its recipient's, once each, wherever
// they are logged in on this node; one kept for later only its sender's.
void Room::_deliver(const StoredLine& line, bool to_recipient) {
    if (line.to.isEmpty())
        return _broadcast(line_message(line, false), line.id);
    const QByteArray bytes = encode(line_message(line, false));
    Session* to = to_recipient ? _local(line.to) : nullptr;
    Session* from = _local(line.sender);
    if (to)
        _send_bytes(*to, bytes, line.id);
    if (from && from != to)
        _send_bytes(*from, bytes, line.id);
}

Room::Session* Room::_local(const QString& name) const {
    const auto it = _by_name.find(folded(name));
    Session* s = it == _by_name.end() ? nullptr : _find(it->second);
    return s && !s->ending ? s : nullptr;
}

void Room::joined_elsewhere(const QString& name) {
    Entry entry(*this);
    _broadcast(protocol::notification(kJoined.arg(name)));
}

void Room::left_elsewhere(const QString& name) {
    Entry entry(*this);
    _broadcast(protocol::notification(kLeft.arg(name)));
}

void Room::users_changed() {
    Entry entry(*this);
    _list_changed();
}

// As a take-over here, but the newer session is on another node: this one ends without
// a leave, so nobody's list changes.
void Room::taken_elsewhere(const QString& name) {
    Entry entry(*this);
    Session* s = _local(name);
    if (!s)
        return;
    qCInfo(lc_server).noquote() << s->where << "taken over on another node";
    _online.removeOne(s->user);
    std::erase(_online_ids, s->id);
    _by_name.erase(folded(s->user));
    s->user.clear();
    // At once, ahead of anything waiting for a commit: the session ends now.
    _send_bytes(*s, encode(protocol::error(kTakenOver)));
    _end(*s, QStringLiteral("logged in on another node"), true);
}

Room::Session* Room::_find(SessionId id) const {
    auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second.get();
}

Room::SessionId Room::add(Peer& peer) {
    auto s = std::make_unique<Session>();
    s->id = ++_next_id;
    s->peer = &peer;
    s->where = peer.describe();
    s->source = peer.source();
    s->prefix = address_prefix(s->source);
    const Clock::time_point now = Clock::now();
    s->lines = TokenBucket(_limits.lines, now);
    s->line_bytes = TokenBucket(_limits.line_bytes, now);
    s->commands = TokenBucket(_limits.commands, now);
    s->command_bytes = TokenBucket(_limits.command_bytes, now);
    const SessionId id = s->id;
    _sessions.emplace(id, std::move(s));
    if (connection_log().allow())
        qCInfo(lc_server).noquote() << peer.describe() << "connected";
    return id;
}

void Room::receive(SessionId id, QByteArrayView bytes) {
    Entry entry(*this);
    Session* s = _find(id);
    if (!s || s->ending)
        return;
    s->held.append(bytes.data(), bytes.size());
    _drain(*s);
    // What is left after decoding counts, not what arrived: one large read of many small
    // messages is no fault, input held back during a password check is.
    if (!s->ending && s->held.size() - s->held_pos + s->decoder.buffered() > kMaxInput) {
        _end(*s, QStringLiteral("input over %1 bytes without a complete message").arg(kMaxInput),
             false);
    }
}

void Room::remove(SessionId id) {
    Entry entry(*this);
    if (Session* s = _find(id)) {
        s->peer = nullptr;
        _end(*s, QStringLiteral("connection closed by the peer"), false);
    }
}

void Room::drained(SessionId id) {
    Entry entry(*this);
    Session* s = _find(id);
    if (!s || !s->skipping || s->ending || !s->peer)
        return;
    s->took = Clock::now();
    s->unsent = s->peer->backlog();
    if (s->unsent < kResumeBelow)
        _skipped(*s, 0);
}

void Room::expire(SessionId id, const QString& reason) {
    Entry entry(*this);
    if (Session* s = _find(id))
        _end(*s, reason, true);
}

void Room::clear() {
    for (auto& [id, s] : _sessions)
        _accounts.cancel(s->check);
    _ending.clear();
    _sessions.clear();
    _online.clear();
    _online_ids.clear();
    _by_name.clear();
    _list_timer.stop();
}

void Room::_drain(Session& s) {
    if (s.draining)
        return;
    s.draining = true;
    while (!s.busy && !s.ending) {
        if (!s.queue.empty()) {
            const QJsonValue value = std::move(s.queue.front());
            s.queue.pop_front();
            _handle(s, value);
            continue;
        }
        if (!s.input_error.isEmpty()) {
            _end(s, s.input_error, true);
            break;
        }
        if (s.held_pos >= s.held.size()) {
            // Before a login the bytes held a password; they are not left in freed memory.
            if (s.user.isEmpty())
                sodium_memzero(s.held.data(), std::size_t(s.held.size()));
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

void Room::_handle(Session& s, const QJsonValue& value) {
    const protocol::Request request = protocol::parse_request(value);

    if (s.user.isEmpty()) {
        if (std::holds_alternative<protocol::PingRequest>(request))
            return;
        if (const auto* login = std::get_if<protocol::LoginRequest>(&request))
            return _handle_login(s, login->username.toString(), login->password.toString());
        if (const auto* reg = std::get_if<protocol::RegisterRequest>(&request))
            return _handle_register(s, reg->username.toString(), reg->password.toString());
        const auto* unknown = std::get_if<protocol::UnknownRequest>(&request);
        const QString what = unknown ? log_quote(unknown->type)
                             : std::holds_alternative<protocol::ChatRequest>(request)
                                 ? QStringLiteral("a chat line")
                                 : QStringLiteral("a command");
        _send(s, protocol::error(kNotLoggedIn));
        _end(s, QStringLiteral("%1 before logging in").arg(what), true);
        return;
    }
    // Once logged in, a second login or a registration is ignored like an unknown type:
    // refusing it would make the client give up its working connection.
    if (_history) {
        if (const auto* history = std::get_if<protocol::HistoryRequest>(&request))
            return _handle_history(s, *history);
    }
    if (const auto* chat = std::get_if<protocol::ChatRequest>(&request)) {
        _handle_message(s, chat->content);
    } else if (const auto* command = std::get_if<protocol::CommandRequest>(&request)) {
        if (command->is_get_users())
            _handle_get_users(s);
    }
}

// A session over its rate is told once, not once per refused line: the notices would be
// a flood of their own.
bool Room::_within_rate(Session& s, TokenBucket& count, TokenBucket& bytes, qsizetype size) {
    const Clock::time_point now = Clock::now();
    // Both are asked first, so that what one refuses is not spent from the other.
    if (count.can_take(1, now) && bytes.can_take(double(size), now)) {
        count.take(1, now);
        bytes.take(double(size), now);
        s.told_too_fast = false;
        return true;
    }
    if (!s.told_too_fast)
        _send(s, protocol::notification(kTooFast));
    s.told_too_fast = true;
    return false;
}

void Room::_handle_get_users(Session& s) {
    qsizetype size = 0;
    const QStringList users = online();
    for (const QString& name : users)
        size += name.size() + 3;
    if (_within_rate(s, s.commands, s.command_bytes, size))
        _send_user_list(&s);
}

// The answer to a password check has come: its session, if it is still there to hear it.
Room::Session* Room::_answered(SessionId id) {
    Session* s = _find(id);
    if (!s)
        return nullptr;
    s->busy = false;
    s->check = 0;
    return s->ending ? nullptr : s;
}

void Room::_handle_login(Session& s, const QString& name, const QString& password) {
    const SessionId id = s.id;
    s.busy = true;
    s.asked = Clock::now();
    if (_locked_out({s.source, folded(name)}))
        return _refuse_later(id, name, kTooManyFailures);
    // Only checks that cost a hash are counted: a refusal without one costs nothing.
    if (AccountStore::valid_name(name) && !_logins.take(folded(name), s.prefix, s.asked))
        return _refuse_later(id, name, kTooManyAttempts);
    // Password checks are shared out by prefix: one party holds a whole /24 or /64 as
    // easily as one address.
    s.check = _accounts.verify(
        name, password, this,
        [this, id, name, prefix = s.prefix](const AccountStore::Result& r) {
            if (r.refusal == Refusal::Busy)
                _logins.give_back(folded(name), prefix, Clock::now());
            else if (r.ok)
                _logins.logged_in(folded(r.name), prefix);
            _on_login(id, name, r);
        },
        s.prefix);
}

void Room::_on_login(SessionId id, const QString& name, const AccountStore::Result& r) {
    if (!r.ok && r.refusal == Refusal::BadCredentials) {
        if (Session* s = _find(id)) {
            s->check = 0;
            _count_failure({s->source, folded(name)});
        }
        return _refuse_later(id, name, r.reason);
    }
    Entry entry(*this);
    Session* s = _answered(id);
    if (!s)
        return;
    if (!r.ok) {
        if (refusal_log().allow())
            qCInfo(lc_server).noquote()
                << s->where << "login refused for" << logged_name(name) << "(" << r.reason << ")";
        _send(*s, protocol::login_response(protocol::kError, r.reason));
    } else {
        _failures.erase({s->source, folded(r.name)});
        auto held = _by_name.find(folded(r.name));
        s->user = r.name;
        qCInfo(lc_server).noquote() << s->where << "logged in as" << log_quote(r.name);
        if (held != _by_name.end()) {
            Session* old = _find(held->second);
            std::replace(_online_ids.begin(), _online_ids.end(), held->second, id);
            held->second = id;
            _take_over(*s, old);
        } else {
            _online.append(r.name);
            _online_ids.push_back(id);
            _by_name.emplace(folded(r.name), id);
            _join(*s);
        }
        if (s->peer)
            s->peer->logged_in();
        if (_history)
            _history->deliver_kept(id, s->user);
    }
    _drain(*s);
}

// The newer login wins: after a network drop the old connection may look alive for a
// minute, and its user is the one coming back. The old client gets an error, so it does
// not reconnect and take the name back.
void Room::_take_over(Session& s, Session* old) {
    if (old) {
        qCInfo(lc_server).noquote() << old->where << "taken over by" << s.where;
        old->user.clear();
        _send_bytes(*old, encode(protocol::error(kTakenOver)));
        _end(*old, QStringLiteral("logged in elsewhere"), true);
    }
    _send(s, _login_accepted());
    // Nobody else's list changes; the new connection gets the one it would have had.
    _send_user_list(&s);
}

// New to this node: new to the room, or taken over from another node, which ends the
// older session there once it sees the user here.
void Room::_join(Session& s) {
    const bool elsewhere = _link && _link->online_elsewhere(s.user);
    if (_link)
        _link->joined(s.user);
    if (elsewhere)
        return _take_over(s, nullptr);
    _send(s, _login_accepted());
    _broadcast(protocol::notification(kJoined.arg(s.user)));
    _list_changed();
}

// The delay counts from the request, so a refusal comes at the same time whether a hash
// was checked or not, and however long the check took.
void Room::_refuse_later(SessionId id, const QString& name, const QString& reason) {
    auto answer = [this, id, name, reason] {
        Entry entry(*this);
        Session* s = _answered(id);
        if (!s)
            return;
        if (refusal_log().allow())
            qCInfo(lc_server).noquote() << s->where << "login refused for" << logged_name(name);
        _send(*s, protocol::login_response(protocol::kError, reason));
        _drain(*s);
    };
    const Session* s = _find(id);
    const auto due = (s ? s->asked : Clock::now()) + _limits.refusal_delay;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    if (left.count() <= 0)
        return answer();
    QTimer::singleShot(left, this, answer);
}

bool Room::_locked_out(const FailureKey& key) {
    auto it = _failures.find(key);
    if (it == _failures.end())
        return false;
    if (Clock::now() - it->second.since >= _limits.failure_window) {
        _failures.erase(it);
        return false;
    }
    return it->second.count >= _limits.max_failures;
}

void Room::_count_failure(const FailureKey& key) {
    const Clock::time_point now = Clock::now();
    if (_failures.size() >= kMaxFailureRecords) {
        std::erase_if(_failures, [&](const auto& entry) {
            return now - entry.second.since >= _limits.failure_window;
        });
        if (_failures.size() >= kMaxFailureRecords)
            _failures.erase(_failures.begin());
    }
    Failures& f = _failures[key];
    if (f.count == 0 || now - f.since >= _limits.failure_window)
        f = {0, now};
    ++f.count;
}

void Room::_handle_register(Session& s, const QString& name, const QString& password) {
    // Every answer counts, "name taken" too: it tells whether an account exists.
    if (!_registrations.take(s.prefix, 1, Clock::now())) {
        qCInfo(lc_server).noquote() << s.where << "registration refused: too many from" << s.prefix;
        _send(s, protocol::register_reply(false, kTooManyRegistrations));
        return;
    }
    const SessionId id = s.id;
    s.busy = true;
    s.check = _accounts.create(
        name, password, this,
        [this, id, name](const AccountStore::Result& r) { _on_register(id, name, r); }, s.prefix);
}

void Room::_on_register(SessionId id, const QString& name, const AccountStore::Result& r) {
    Entry entry(*this);
    Session* s = _answered(id);
    if (!s)
        return;
    qCInfo(lc_server).noquote() << s->where << (r.ok ? "registered" : "registration refused for")
                                << logged_name(name);
    _send(*s, protocol::register_reply(r.ok, r.ok ? QStringLiteral("注册成功") : r.reason));
    _drain(*s);
}

void Room::_handle_message(Session& s, const QJsonValue& content) {
    if (!content.isString())
        return;
    const QString text = content.toString();
    if (text.trimmed().isEmpty())
        return;
    if (code_points(text) > kMaxContent) {
        _send(s, protocol::notification(QStringLiteral("消息过长，最多%1个字符").arg(kMaxContent)));
        return;
    }
    // Whatever a line becomes (a broadcast, a private line, a notice), it costs its share.
    if (!_within_rate(s, s.lines, s.line_bytes, text.toUtf8().size()))
        return;
    // A leading slash makes a command, so a mistyped one is never broadcast; a second
    // slash sends the text from the second on. What cannot be seen before it does not
    // hide it.
    const QStringView lead = skip_unseen(text);
    QString said = text;
    const QChar first = lead.isEmpty() ? QChar() : lead.front();
    if (is_slash(first)) {
        if (lead.size() < 2 || !is_slash(lead[1]))
            return _handle_command(s, lead.mid(1));
        said = lead.mid(1).toString();
    } else if (is_mistyped_slash(first) && is_msg(first_word(skip_unseen(lead.mid(1))).first)) {
        return _send(s, protocol::notification(kPrivateUsage));
    }
    const QString timestamp = now_hms();
    if (!_history_store)
        return _broadcast(protocol::public_line(s.user, said, timestamp));
    _store_line(s, QString(), said, timestamp, true);
}

void Room::_handle_command(Session& s, QStringView command) {
    const auto [word, rest] = first_word(command);
    if (is_msg(word))
        return _handle_private(s, skip_space(rest));
    _send(s, protocol::notification(kCommandUsage));
}

void Room::_handle_private(Session& s, QStringView rest) {
    // "/msg NAME text". A malformed one is answered, never broadcast: the user meant it
    // to be private.
    const auto [name_view, after] = first_word(rest);
    const QString name = name_view.toString();
    const QString text = skip_space(after).toString();
    if (name.isEmpty() || text.trimmed().isEmpty()) {
        _send(s, protocol::notification(kPrivateUsage));
        return;
    }
    auto target = _by_name.find(folded(name));
    Session* to = target == _by_name.end() ? nullptr : _find(target->second);
    const bool online = to && !to->ending;
    const QString timestamp = now_hms();
    if (!_history_store) {
        if (!online)
            return _send(s, protocol::notification(QStringLiteral("用户 %1 不在线").arg(name)));
        const QByteArray bytes = encode(protocol::private_line(s.user, text, timestamp));
        _send_bytes(*to, bytes);
        if (to != &s)
            _send_bytes(s, bytes);
        return;
    }
    std::optional<QString> recipient;
    if (online)
        recipient = to->user;
    else if (_link)
        recipient = _link->online_elsewhere(name);
    const bool anywhere = recipient.has_value();
    // Kept for a registered user who is away, under the name as registered.
    if (!recipient)
        recipient = _accounts.registered_name(name);
    if (!recipient)
        return _send(s, protocol::notification(QStringLiteral("用户 %1 不在线").arg(name)));
    _store_line(s, *recipient, text, timestamp, anywhere);
}

void Room::_handle_history(Session& s, const protocol::HistoryRequest& request) {
    s.can_fetch = true;
    if (const auto refused = _history->request(s.id, s.user, request))
        _send(s, protocol::notification(*refused));
}

// An answer to a session goes out behind the lines it said before, as it said them,
// also while they wait for their commit.
void Room::_send(Session& s, const connection::Message& msg) {
    if (s.awaiting == 0)
        return _send_bytes(s, encode(msg));
    _history_store->after_commit(this, [this, id = s.id, bytes = encode(msg)](bool) {
        Entry entry(*this);
        if (Session* s = _find(id))
            _send_bytes(*s, bytes);
    });
}

void Room::_send_bytes(Session& s, const QByteArray& bytes, qint64 line_id) {
    if (s.ending || !s.peer)
        return;
    if (line_id > 0 && _skipped(s, line_id))
        return;
    s.peer->send(bytes);
    // Pushed out only past the bound, so the turn's writes stay gathered; what counts is
    // what the peer has not taken, not what this turn has queued for it.
    if (s.peer->backlog() > kMaxBacklog && s.peer->push() > kMaxBacklog)
        _end(s, QStringLiteral("not reading: over %1 bytes of output pending").arg(kMaxBacklog),
             false);
}

// Whether the line is skipped for this session: it lags and can fetch the line later.
// Called without a line (id 0) once the backlog has fallen, to resume. Every line from
// the first skipped on is skipped until the session is told of them, so nothing newer
// than the gap reaches it before its "missed".
bool Room::_skipped(Session& s, qint64 line_id) {
    if (!s.can_fetch)
        return false;
    const Clock::time_point now = Clock::now();
    if (!s.skipping) {
        // Pushed out only past the mark, so the turn's writes stay gathered.
        if (line_id == 0 || s.peer->backlog() <= kSkipAbove || s.peer->push() <= kSkipAbove)
            return false;
        s.skipping = true;
        s.skipped_first = line_id;
        s.skipped = 0;
        s.unsent = s.peer->backlog();
        s.took = now;
        if (connection_log().allow())
            qCInfo(lc_server).noquote()
                << s.where << "lagging: over" << kSkipAbove << "bytes pending, skipping lines";
    } else {
        if (line_id > 0) {
            const qint64 left = s.peer->push();
            // A socket tells of what it wrote from within the push: drained() may have
            // resumed the session already.
            if (!s.skipping)
                return false;
            if (left < s.unsent)
                s.took = now;
            s.unsent = left;
        }
        if (s.unsent < kResumeBelow) {
            s.skipping = false;
            if (connection_log().allow())
                qCInfo(lc_server).noquote()
                    << s.where << "caught up:" << s.skipped << "lines skipped";
            _send(s, protocol::missed(s.skipped_first - 1, s.skipped_last, s.skipped));
            return false;
        }
        if (now - s.took > _limits.stalled_reader) {
            _end(s,
                 QStringLiteral("not reading: nothing taken for %1 s while its lines were skipped")
                     .arg(_limits.stalled_reader.count() / 1000.0),
                 false);
            return true;
        }
    }
    if (line_id == 0)
        return false;
    s.skipped_last = line_id;
    ++s.skipped;
    return true;
}

void Room::_broadcast(const connection::Message& msg, qint64 line_id) {
    const QByteArray bytes = encode(msg);
    const std::vector<SessionId> ids = _online_ids;
    for (const SessionId id : ids) {
        if (Session* s = _find(id))
            _send_bytes(*s, bytes, line_id);
    }
}

void Room::_send_user_list(Session* to) {
    const connection::Message msg = protocol::user_list(online());
    if (to)
        _send(*to, msg);
    else
        _broadcast(msg);
}

// Someone joined or left. The list goes out now if the last one is a period old, else
// once the period is over, then holding every change made meanwhile.
void Room::_list_changed() {
    if (_list_timer.isActive())
        return;
    const auto period = _limits.list_period + _limits.list_period_per_user * online().size();
    const auto since = Clock::now() - _list_sent;
    if (since >= period) {
        _list_sent = Clock::now();
        _send_user_list(nullptr);
        return;
    }
    _list_timer.start(std::chrono::ceil<std::chrono::milliseconds>(period - since));
}

void Room::_send_lists() {
    Entry entry(*this);
    _list_sent = Clock::now();
    _send_user_list(nullptr);
}

void Room::_end(Session& s, const QString& reason, bool flush) {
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

void Room::_reap() {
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
        // Its password check, if still waiting for a thread, is of no use to anyone now.
        const bool dropped = _accounts.cancel(s->check);
        if (_history)
            _history->forget(id);
        // Sessions that never logged in can be opened and closed by anyone at any rate.
        if (!s->user.isEmpty() || connection_log().allow())
            qCInfo(lc_server).noquote()
                << s->where << "closed:"
                << s->end_reason +
                       (s->user.isEmpty() ? QString()
                                          : QStringLiteral(" (user %1)").arg(log_quote(s->user))) +
                       (dropped ? QStringLiteral(", its password check dropped") : QString());
        if (!s->user.isEmpty()) {
            _online.removeOne(s->user);
            std::erase(_online_ids, id);
            _by_name.erase(folded(s->user));
            if (_link)
                _link->left(s->user);
            _broadcast(protocol::notification(kLeft.arg(s->user)));
            _list_changed();
        }
        if (s->peer)
            s->peer->close(s->flush);
    }
    _reaping = false;
}

} // namespace nuvra::server
