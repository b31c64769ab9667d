#include "server/room.h"

#include "server/chat_line.h"
#include "server/command_check.h"
#include "server/log.h"
#include "server/read_mark.h"
#include "server/room_session.h"
#include "server/single_node.h"
#include "server/text.h"

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;

const QString kTakenOver = QStringLiteral("该账号已在别处登录");
const QString kTooFast = QStringLiteral("发送太快，请稍后再试");
const QString kNotLoggedIn = QStringLiteral("请先登录");
const QString kNotStored = QStringLiteral("服务器暂时无法保存消息，请稍后再试");
const QString kKeptForLater = QStringLiteral("%1 不在线，消息将在其上线后送达");
const QString kNotOnline = QStringLiteral("用户 %1 不在线");
const QString kNoSuchUser = QStringLiteral("用户 %1 不存在，消息未发送");
const QString kAskedTooOften = QStringLiteral("❌ 私聊的用户名查询过于频繁，消息未发送，请稍后再试");
const QString kBoxFull =
    QStringLiteral("⚠️ %1 "
                   "的离线消息已满，你留给其的最早一条消息已被删除，这条已保存");
const QString kPrivateQuota = QStringLiteral("❌ 今天的私聊消息已达上限，消息未发送");
// Names a session may ask about again without its prefix paying for it.
constexpr qsizetype kAskedKept = 8;

// So much a day, all of it at once at most.
Rate daily(qint64 bytes) {
    return {double(bytes) / 86'400, double(bytes)};
}
const QString kJoined = QStringLiteral("%1 加入了聊天室");
const QString kLeft = QStringLiteral("%1 离开了聊天室");

} // namespace

Room::Room(AccountStore& accounts, QObject* parent)
    : Room(accounts, Limits{}, parent) {}

Room::Room(AccountStore& accounts, const Limits& limits, QObject* parent)
    : Room(accounts, limits, RoomClock{}, parent) {}

Room::Room(AccountStore& accounts, const Limits& limits, RoomClock clock, QObject* parent)
    : QObject(parent)
    , _accounts(accounts)
    , _limits(limits)
    , _clock(std::move(clock))
    , _sessions({[this](Session& s) {
                     if (const auto fault = s.flow.drained())
                         _end(s, *fault, false);
                 },
                 [this](std::unique_ptr<Session> s) { _take_down(std::move(s)); }})
    , _desk(accounts, limits.login(), _clock.steady,
            {[this](SessionId id, const QString& user) { _logged_in(id, user); },
             [this](SessionId id, const connection::Message& reply) { _answered(id, reply); },
             [this](SessionId id, const QString& user, const QString& reason) {
                 _must_change(id, user, reason);
             }},
            _metrics, this)
    , _lists(
          limits.lists(), _clock.steady,
          [this] {
              Hold hold(_sessions);
              _send_user_list(nullptr);
          },
          this)
    , _rates(limits.per_account(), limits.per_prefix())
    , _name_answers(limits.registrations_per_prefix)
    , _private_bytes(daily(limits.private_bytes_per_day))
    , _moderation(accounts)
    , _alone(std::make_unique<SingleNode>(*this, _store))
    , _link(_alone.get())
    , _started(_clock.steady()) {
    keep_history(_no_history);
    load_command_check();
    connect(&_held_timer, &QTimer::timeout, this, [this] {
        Hold hold(_sessions);
        _tell_held_leaves();
    });
    _moderation.set_configured(limits.moderators);
}

Room::~Room() {
    clear();
}

void Room::set_limits(const Limits& limits) {
    const Rate asked = limits.registrations_per_prefix;
    if (asked.per_second != _limits.registrations_per_prefix.per_second ||
        asked.burst != _limits.registrations_per_prefix.burst)
        _name_answers = KeyedLimiter(asked);
    if (limits.private_bytes_per_day != _limits.private_bytes_per_day)
        _private_bytes = KeyedLimiter(daily(limits.private_bytes_per_day));
    _limits = limits;
    _desk.set_limits(limits.login());
    _lists.set_period(limits.lists());
    _rates.set_rates(limits.per_account(), limits.per_prefix());
    _moderation.set_configured(limits.moderators);
}

void Room::keep_history(HistoryStore& store) {
    _store = &store;
    _history = std::make_unique<HistoryFeed>(
        store,
        [this](SessionId id, const QList<connection::Message>& messages) {
            return _write_history(id, messages);
        },
        this, _clock.steady);
    // Each line once: live, or in an answer that ends at the newest delivered here.
    // A client back after a drop asks for what came after the last line it had; what came
    // since its login it has had live already, so its answer ends where the login was.
    _history->set_horizon([this](SessionId id, qint64 after) {
        const Session* s = _sessions.find(id);
        return after > 0 && s && s->horizon && *s->horizon >= after ? s->horizon
                                                                    : _link->delivered();
    });
    _history->set_ready([this](SessionId id) {
        Session* s = _sessions.find(id);
        return !s || s->flow.ready();
    });
}

bool Room::_write_history(SessionId id, const QList<connection::Message>& messages) {
    Hold hold(_sessions);
    Session* s = _sessions.find(id);
    if (!s || s->ending || !s->flow.attached())
        return false;
    QList<connection::Message> shown = messages;
    _moderation.mark(shown);
    _write(*s, Reply::of(shown));
    return !s->ending;
}

connection::Message Room::_login_accepted(const QString& user) const {
    return protocol::login_accepted(
        QStringLiteral("登录成功"), keeps_history(), int(kMaxContent), _keeps_last_read(),
        _store->epoch(), _moderation.is_moderator(user),
        _takes_files() ? std::optional<qint64>(_file_limits.max_file_bytes) : std::nullopt);
}

Room::Session* Room::_local(const QString& name) const {
    const auto id = _roster.find(name);
    Session* s = id ? _sessions.find(*id) : nullptr;
    return s && !s->ending ? s : nullptr;
}

Room::SessionId Room::add(Peer& peer) {
    const SessionId id = _sessions.add([&](SessionId id) {
        return std::make_unique<Session>(id, peer, _clock, _limits, _metrics);
    });
    if (connection_log().allow())
        qCInfo(lc_server).noquote() << peer.describe() << "connected";
    return id;
}

void Room::receive(SessionId id, QByteArrayView bytes) {
    Hold hold(_sessions);
    Session* s = _sessions.find(id);
    if (!s || s->ending)
        return;
    s->flow.take(bytes);
    _drain(*s);
    // An ending session is not ended again: its first reason stands.
    if (const auto over = s->flow.over_input_budget())
        _end(*s, *over, false);
}

void Room::remove(SessionId id, const QString& reason) {
    Hold hold(_sessions);
    if (Session* s = _sessions.find(id)) {
        s->flow.detach();
        _end(*s, reason, false);
    }
}

void Room::drained(SessionId id) {
    Hold hold(_sessions);
    _sessions.drained(id);
}

void Room::expire(SessionId id, const QString& reason) {
    Hold hold(_sessions);
    if (Session* s = _sessions.find(id))
        _end(*s, reason, true);
}

void Room::clear() {
    _desk.clear();
    _sessions.clear();
    _roster.clear();
    _lists.stop();
    _held_leaves.clear();
    _held_timer.stop();
}

void Room::close_all(const QString& notice) {
    Hold hold(_sessions);
    _sessions.for_each([&](Session& s) {
        if (s.ending)
            return;
        if (!s.user.isEmpty())
            _write(s, Reply::of(protocol::notification(notice)));
        _end(s, QStringLiteral("the server is shutting down"), true);
    });
}

void Room::_drain(Session& s) {
    if (s.draining)
        return;
    s.draining = true;
    while (!s.busy && !s.ending) {
        const auto request = s.flow.next(s.user.isEmpty());
        if (!request) {
            if (const auto& fault = s.flow.input_fault())
                _end(s, *fault, true);
            break;
        }
        _handle(s, *request);
    }
    s.draining = false;
}

void Room::_handle(Session& s, const protocol::Request& request) {
    if (s.user.isEmpty()) {
        if (std::holds_alternative<protocol::PingRequest>(request))
            return;
        const LoginDesk::Caller who{s.where, s.source, s.prefix};
        if (const auto* login = std::get_if<protocol::LoginRequest>(&request)) {
            s.busy = true;
            return _desk.login(s.id, who, login->username.toString(), login->password.toString());
        }
        if (const auto* reg = std::get_if<protocol::RegisterRequest>(&request)) {
            s.busy = true;
            return _desk.enrol(s.id, who, reg->username.toString(), reg->password.toString());
        }
        if (const auto* change = std::get_if<protocol::ChangePasswordRequest>(&request);
            change && !s.must_change.isEmpty())
            return _handle_change_password(s, change->new_password);
        return _handle_unknown(s, request);
    }
    // Once logged in, a second login or a registration is ignored like an unknown type:
    // refusing it would make the client give up its working connection.
    if (_handle_file(s, request))
        return;
    if (const auto* history = std::get_if<protocol::HistoryRequest>(&request);
        history && keeps_history()) {
        s.flow.can_fetch();
        ++_metrics.history_answers;
        if (const auto refused =
                _history->request(s.id, s.user, *history, _read_start(s, *history)))
            _reply(s, protocol::notification(*refused));
    } else if (const auto* read = std::get_if<protocol::ReadUpToRequest>(&request)) {
        _handle_read_up_to(s, read->id);
    } else if (const auto* chat = std::get_if<protocol::ChatRequest>(&request)) {
        _handle_message(s, chat->content);
    } else if (const auto* command = std::get_if<protocol::CommandRequest>(&request)) {
        if (command->is_get_users())
            _handle_get_users(s);
    } else if (const auto* moderate = std::get_if<protocol::ModerateRequest>(&request)) {
        if (!_passes(s, _rates.command(s.user, s.prefix, 0, _clock.steady(), s.refused)))
            return;
        const auto action = moderate->read();
        if (const auto* refused = std::get_if<QString>(&action))
            return _reply(s, protocol::notification(*refused));
        _moderate(s, std::get<connection::ModerationAction>(action));
    }
}

bool Room::_keeps_last_read() const {
    return keeps_history() && _store->keeps_last_read();
}

// Below the newest line delivered here: lines after it reach the session live.
qint64 Room::_read_horizon() {
    if (const auto delivered = _link->delivered())
        return *delivered + 1;
    return _store->last_committed().value_or(0) + 1;
}

qint64 Room::_last_read(const QString& user) {
    return _keeps_last_read() ? _store->last_read(user).value_or(0) : 0;
}

// A request for the newest lines, from a user who has read some, starts before the first
// unread one; any other is answered as asked.
std::optional<ReadStart> Room::_read_start(Session& s, const protocol::HistoryRequest& request) {
    if (!request.after.isUndefined() || !request.before.isUndefined())
        return std::nullopt;
    const qint64 last_read = _last_read(s.user);
    if (last_read == 0)
        return std::nullopt;
    int limit = HistoryFeed::kMaxLines;
    if (const auto asked = protocol::whole_number(request.limit, 1);
        asked && *asked <= HistoryFeed::kMaxLines)
        limit = int(*asked);
    return read_start(*_store, s.user, last_read, _read_horizon(), limit);
}

// Quietly ignored when it is not a line the user has had, not above what they read, or
// past the command rate: nobody waits for an answer to it.
void Room::_handle_read_up_to(Session& s, const QJsonValue& id) {
    if (!_keeps_last_read())
        return;
    const auto line = protocol::whole_number(id, 1);
    // Its own mark: a dropped report is never told, so the next refusal still is.
    bool unheard = false;
    if (!line || _rates.command(s.user, s.prefix, 0, _clock.steady(), unheard) !=
                     SpeakingRates::Verdict::Passed)
        return;
    if (readable(*_store, s.user, *line, _read_horizon()))
        _store->set_last_read(s.user, *line);
}

void Room::_handle_unknown(Session& s, const protocol::Request& request) {
    const auto* unknown = std::get_if<protocol::UnknownRequest>(&request);
    const QString what = unknown ? log_quote(unknown->type)
                         : std::holds_alternative<protocol::ChatRequest>(request)
                             ? QStringLiteral("a chat line")
                             : QStringLiteral("a command");
    _reply(s, protocol::error(kNotLoggedIn));
    _end(s, QStringLiteral("%1 before logging in").arg(what), true);
}

bool Room::_passes(Session& s, SpeakingRates::Verdict verdict) {
    if (verdict == SpeakingRates::Verdict::Refused)
        _reply(s, protocol::notification(kTooFast));
    return verdict == SpeakingRates::Verdict::Passed;
}

void Room::_handle_get_users(Session& s) {
    qsizetype size = 0;
    const QStringList users = online();
    for (const QString& name : users)
        size += name.size() + 3;
    if (_passes(s, _rates.command(s.user, s.prefix, size, _clock.steady(), s.refused)))
        _send_user_list(&s);
}

// A refused login or a registration's answer: the session reads on.
void Room::_answered(SessionId id, const connection::Message& reply) {
    Hold hold(_sessions);
    Session* s = _sessions.find(id);
    if (!s || s->ending)
        return;
    s->busy = false;
    _reply(*s, reply);
    _drain(*s);
}

void Room::_logged_in(SessionId id, const QString& user) {
    Hold hold(_sessions);
    Session* s = _sessions.find(id);
    if (!s || s->ending)
        return;
    s->busy = false;
    s->must_change.clear();
    // Told only to whoever knows the password, as a disabled account is.
    if (const auto removed = _moderation.removed(user, _clock.steady())) {
        if (refusal_log().allow())
            qCInfo(lc_server).noquote()
                << s->where << "login refused for" << log_quote(user) << "(removed by a moderator)";
        _reply(*s, protocol::login_response(protocol::kError, *removed));
        return _drain(*s);
    }
    s->user = user;
    // Lines delivered from here on reach it live.
    if (keeps_history())
        s->horizon = _link->delivered();
    if (session_log().allow())
        qCInfo(lc_server).noquote() << s->where << "logged in as" << log_quote(user);
    if (const auto held = _roster.find(user)) {
        _roster.hand_over(*held, id, user);
        _take_over(*s, _sessions.find(*held));
    } else {
        _roster.add(id, user);
        _join(*s);
    }
    s->flow.logged_in();
    _history->deliver_kept(id, s->user, _last_read(s->user));
    _drain(*s);
}

// The newer login wins: after a network drop the old connection may look alive for a
// minute, and its user is the one coming back. The old client gets an error, so it does
// not reconnect and take the name back.
void Room::_take_over(Session& s, Session* old) {
    if (old) {
        if (session_log().allow())
            qCInfo(lc_server).noquote() << old->where << "taken over by" << s.where;
        old->user.clear();
        _write(*old, Reply::of(protocol::error(kTakenOver)));
        _end(*old, QStringLiteral("logged in elsewhere"), true);
    }
    _reply(s, _login_accepted(s.user));
    // Nobody else's list changes; the new connection gets the one it would have had.
    _send_user_list(&s);
}

// New to this node: new to the room, or taken over from another node, which ends the
// older session there once it sees the user here.
void Room::_join(Session& s) {
    const bool elsewhere = _link->online_elsewhere(s.user).has_value();
    _link->joined(s.user);
    if (elsewhere)
        return _take_over(s, nullptr);
    _reply(s, _login_accepted(s.user));
    // The user knows they came; the others are told.
    _tell_joined(s.user, &s);
    _lists.changed(online().size());
}

// The session reads on: a client that understands sends the new password next; any
// other closes the connection on the refusal.
void Room::_must_change(SessionId id, const QString& user, const QString& reason) {
    Hold hold(_sessions);
    Session* s = _sessions.find(id);
    if (!s || s->ending)
        return;
    s->busy = false;
    s->must_change = user;
    _reply(*s, protocol::login_must_change(reason));
    _drain(*s);
}

void Room::_handle_change_password(Session& s, const QJsonValue& password) {
    if (!password.isString()) {
        _reply(s, protocol::login_must_change(QStringLiteral("新密码无效")));
        return;
    }
    s.busy = true;
    _accounts.change_password(
        s.must_change, password.toString(), this,
        [this, id = s.id](const AccountStore::Result& r) {
            Hold hold(_sessions);
            Session* s = _sessions.find(id);
            if (!s || s->ending)
                return;
            if (r.ok) {
                qCInfo(lc_server).noquote()
                    << s->where << "changed the reset password of" << log_quote(r.name);
                return _logged_in(id, r.name);
            }
            s->busy = false;
            // Refused by the rules: the client may try another; otherwise the change is over.
            if (r.refusal == AccountStore::Refusal::Rule)
                _reply(*s, protocol::login_must_change(r.reason));
            else
                _reply(*s, protocol::login_response(protocol::kError, r.reason));
            if (r.refusal != AccountStore::Refusal::Rule)
                s->must_change.clear();
            _drain(*s);
        },
        s.prefix);
}

void Room::_moderate(Session& s, const connection::ModerationAction& action) {
    using Kind = connection::ModerationAction::Kind;
    std::optional<QString> target;
    if (action.kind != Kind::Delete) {
        const Session* here = _local(action.user);
        target = here ? std::optional(here->user) : _accounts.registered_name(action.user);
    }
    const std::optional<qint64> newest = keeps_history() ? _link->delivered() : std::nullopt;
    const Moderation::Outcome outcome =
        _moderation.apply(s.user, action, target, newest, _clock.steady());
    if (!outcome.done)
        return _reply(s, protocol::notification(outcome.text));
    qCInfo(lc_server).noquote() << "moderation:" << outcome.log;
    _broadcast(Reply::of(protocol::notification(outcome.text)));
    if (action.kind == Kind::Delete) {
        const Reply gone = Reply::of(protocol::line_deleted(action.id));
        for (const SessionId id : _roster.ids()) {
            if (Session* other = _sessions.find(id); other && other->flow.fetches())
                _write(*other, gone);
        }
    } else if (action.kind == Kind::Kick && target) {
        if (Session* gone = _local(*target)) {
            if (const auto refusal = _moderation.removed(*target, _clock.steady()))
                _write(*gone, Reply::of(protocol::error(*refusal)));
            _end(*gone, QStringLiteral("removed by a moderator"), true);
        }
    }
}

void Room::_handle_message(Session& s, const QJsonValue& content) {
    if (!content.isString())
        return;
    const QString text = content.toString();
    if (text.trimmed().isEmpty())
        return;
    if (code_points(text) > kMaxContent) {
        ++_metrics.lines_refused[Metrics::kLineTooLong];
        _reply(s,
               protocol::notification(QStringLiteral("消息过长，最多%1个字符").arg(kMaxContent)));
        return;
    }
    // Whatever a line becomes (a broadcast, a private line, a notice), it costs its share.
    if (!_passes(s,
                 _rates.line(s.user, s.prefix, text.toUtf8().size(), _clock.steady(), s.refused)))
        return void(++_metrics.lines_refused[Metrics::kLineRate]);
    // Typed by a client that does not send them as their own messages: never a chat line.
    if (const auto typed = connection::read_moderation_command(text)) {
        if (!_moderation.is_moderator(s.user))
            return _reply(s, protocol::notification(Moderation::not_moderator()));
        if (const auto* usage = std::get_if<QString>(&*typed))
            return _reply(s, protocol::notification(*usage));
        return _moderate(s, std::get<connection::ModerationAction>(*typed));
    }
    if (const auto muted = _moderation.muted(s.user, _clock.steady()))
        return _reply(s, protocol::notification(*muted));
    const ChatLine line = read_chat_line(text);
    switch (line.kind) {
    case ChatLine::Kind::Notice:
        return _reply(s, protocol::notification(line.text));
    case ChatLine::Kind::Private:
        return _handle_private(s, line.to, line.text);
    case ChatLine::Kind::Public:
        return _store_line(s, QString(), line.text, true);
    }
}

void Room::_handle_private(Session& s, const QString& name, const QString& text) {
    const Session* to = _local(name);
    std::optional<QString> recipient = to ? std::optional(to->user) : _link->online_elsewhere(name);
    const bool anywhere = recipient.has_value();
    if (anywhere)
        return _store_line(s, *recipient, text, true, name);
    // Without history nobody's lines wait, and the answer tells nothing of accounts.
    if (!keeps_history())
        return _reply(s, protocol::notification(kNotOnline.arg(name)));
    // What follows tells whether a name is registered: no faster than registration does,
    // and under the name as typed, never as registered.
    if (!_may_answer_about(s, name))
        return _reply(s, protocol::notification(kAskedTooOften));
    recipient = _accounts.registered_name(name);
    if (!recipient)
        return _reply(s, protocol::notification(kNoSuchUser.arg(name)));
    // Kept for a registered user who is away, under the name as registered.
    _store_line(s, *recipient, text, false, name);
}

bool Room::_may_answer_about(Session& s, const QString& name) {
    const QString folded = fold_name(name);
    if (s.asked.contains(folded))
        return true;
    if (!_name_answers.take(s.prefix, 1, _clock.steady()))
        return false;
    s.asked.prepend(folded);
    if (s.asked.size() > kAskedKept)
        s.asked.removeLast();
    return true;
}

// A line reaches nobody before the store has committed it: one delivered and then lost
// with its transaction would be a line the history denies. `online`: the recipient of a
// private line is online on some node. One on another node waits for that node to take
// it as delivered: if the node is gone, the line is kept for the user's next login.
void Room::_store_line(Session& s, const QString& to, const QString& content, bool online,
                       const QString& asked) {
    const QString timestamp = _clock.wall().toString(QStringLiteral("HH:mm:ss"));
    const bool delivered = online && (to.isEmpty() || _local(to));
    QString kept_notice = kKeptForLater.arg(asked.isEmpty() ? to : asked);
    const double bytes = double(content.toUtf8().size());
    if (!to.isEmpty() && keeps_history() &&
        !_private_bytes.can_take(fold_name(s.user), bytes, _clock.steady()))
        return _reply(s, protocol::notification(kPrivateQuota));
    if (!online) {
        const auto room = _limits.offline.make_room(*_store, s.user, to);
        if (!room) {
            ++_metrics.lines_refused[Metrics::kLineNotStored];
            return _reply(s, protocol::notification(kNotStored));
        }
        if (*room == OfflineBox::Outcome::DroppedOwn)
            kept_notice = kBoxFull.arg(asked.isEmpty() ? to : asked);
    }
    if (!to.isEmpty() && keeps_history())
        _private_bytes.take(fold_name(s.user), bytes, _clock.steady());
    ++s.awaiting;
    const bool taken = _store->store(
        s.user, to, content, timestamp, delivered, this,
        [this, id = s.id, online, kept_notice](const std::optional<StoredLine>& line) {
            Hold hold(_sessions);
            Session* s = _sessions.find(id);
            if (s)
                --s->awaiting;
            if (!line) {
                ++_metrics.lines_refused[Metrics::kLineNotStored];
                if (s)
                    _write(*s, Reply::of(protocol::notification(kNotStored)));
                return;
            }
            if (keeps_history())
                ++_metrics.lines_stored;
            _link->stored(*line);
            if (s && !online)
                _write(*s, Reply::of(protocol::notification(kept_notice)));
        });
    if (taken)
        return;
    --s.awaiting;
    ++_metrics.lines_refused[Metrics::kLineNotStored];
    _reply(s, protocol::notification(kNotStored));
}

void Room::deliver(const StoredLine& line, bool to_recipient) {
    Hold hold(_sessions);
    _deliver(line, to_recipient);
}

void Room::kept_for_later(const StoredLine& line) {
    Hold hold(_sessions);
    if (Session* s = _local(line.sender))
        _write(*s, Reply::of(protocol::notification(kKeptForLater.arg(line.to))));
}

// A private line reaches its sender's session and its recipient's, once each, wherever
// they are logged in on this node; one its recipient has not had only its sender's.
void Room::_deliver(const StoredLine& line, bool to_recipient) {
    const Reply reply = Reply::of(line_message(line, false), line.id);
    if (line.to.isEmpty())
        return _broadcast(reply);
    Session* to = to_recipient ? _local(line.to) : nullptr;
    Session* from = _local(line.sender);
    if (to)
        _write(*to, reply);
    if (from && from != to)
        _write(*from, reply);
}

void Room::joined_elsewhere(const QString& name) {
    Hold hold(_sessions);
    _tell_joined(name);
}

void Room::left_elsewhere(const QString& name, bool at_once) {
    Hold hold(_sessions);
    _tell_left(name, at_once);
}

// A user back within the grace period after a leave was never gone for the others; on a
// room alone, the first returns after a start are the users of the run before.
void Room::_tell_joined(const QString& name, const Session* except) {
    if (_held_leaves.erase(fold_name(name)) > 0)
        return;
    const auto grace = _limits.presence_grace;
    if (grace.count() > 0 && _link == _alone.get() && _clock.steady() - _started < grace)
        return;
    _broadcast(Reply::of(protocol::notification(kJoined.arg(name))), except);
}

void Room::_tell_left(const QString& name, bool at_once) {
    const auto grace = _limits.presence_grace;
    if (at_once || grace.count() <= 0) {
        _held_leaves.erase(fold_name(name));
        return _broadcast(Reply::of(protocol::notification(kLeft.arg(name))));
    }
    _held_leaves[fold_name(name)] = {name, _clock.steady() + grace};
    // Looked at often enough to tell a leave within a second of its time, by the room's clock.
    if (!_held_timer.isActive())
        _held_timer.start(std::min<std::chrono::milliseconds>(grace, std::chrono::seconds(1)));
}

void Room::_tell_held_leaves() {
    const auto now = _clock.steady();
    const QStringList online_now = online();
    for (auto it = _held_leaves.begin(); it != _held_leaves.end();) {
        const auto& [name, due] = it->second;
        if (due > now) {
            ++it;
            continue;
        }
        // Back by now through a way that told no join (taking over a session elsewhere).
        const bool back = std::any_of(online_now.begin(), online_now.end(),
                                      [&](const QString& n) { return fold_name(n) == it->first; });
        if (!back)
            _broadcast(Reply::of(protocol::notification(kLeft.arg(name))));
        it = _held_leaves.erase(it);
    }
    if (_held_leaves.empty())
        _held_timer.stop();
}

void Room::users_changed() {
    Hold hold(_sessions);
    _lists.changed(online().size());
}

// As a take-over here, but the newer session is on another node: this one ends without
// a leave, so nobody's list changes.
void Room::taken_elsewhere(const QString& name) {
    Hold hold(_sessions);
    Session* s = _local(name);
    if (!s)
        return;
    if (session_log().allow())
        qCInfo(lc_server).noquote() << s->where << "taken over on another node";
    _roster.remove(s->id, s->user);
    s->user.clear();
    _write(*s, Reply::of(protocol::error(kTakenOver)));
    _end(*s, QStringLiteral("logged in on another node"), true);
}

void Room::_reply(Session& s, const connection::Message& msg) {
    if (s.awaiting == 0)
        return _write(s, Reply::of(msg));
    _store->after_commit(this, [this, id = s.id, reply = Reply::of(msg)](bool) {
        Hold hold(_sessions);
        if (Session* s = _sessions.find(id))
            _write(*s, reply);
    });
}

void Room::_write(Session& s, const Reply& reply) {
    if (s.ending)
        return;
    if (const auto fault = s.flow.write(reply))
        _end(s, *fault, false);
}

void Room::_broadcast(const Reply& reply, const Session* except) {
    const std::vector<SessionId> ids = _roster.ids();
    for (const SessionId id : ids) {
        if (Session* s = _sessions.find(id); s && s != except)
            _write(*s, reply);
    }
}

void Room::_send_user_list(Session* to) {
    const connection::Message msg = protocol::user_list(online());
    if (to)
        _reply(*to, msg);
    else
        _broadcast(Reply::of(msg));
}

void Room::_end(Session& s, const QString& reason, bool flush) {
    _sessions.end(s, reason, flush);
}

void Room::_take_down(std::unique_ptr<Session> s) {
    // Its password check, if still waiting for a thread, is of no use to anyone now.
    const bool dropped = _desk.cancel(s->id);
    _history->forget(s->id);
    // Sessions that never logged in can be opened and closed by anyone at any rate.
    if (s->user.isEmpty() ? connection_log().allow() : session_log().allow())
        qCInfo(lc_server).noquote() << s->where << "closed:" << s->end_text(dropped);
    if (!s->user.isEmpty()) {
        _roster.remove(s->id, s->user);
        _link->left(s->user);
        _tell_left(s->user, false);
        _lists.changed(online().size());
    }
    s->flow.close(s->flush);
}

} // namespace nuvra::server
