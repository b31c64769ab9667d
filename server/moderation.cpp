/*
 * Holds the room's moderation state: moderators (configured names or those the account store
 * grants), timed removals and mutes kept in memory by folded name, and deleted line ids stored
 * through the account store and cached once read. apply checks the actor, validates the action,
 * updates the state and returns an Outcome with the room notice and a log line. removed and muted
 * give later logins and lines their refusal text. Expired holds are erased lazily, whenever a
 * lookup finds them.
 */
#include "server/moderation.h"

#include "connection/protocol.h"
#include "server/log.h"
#include "server/text.h"

namespace nuvra::server {
namespace {

namespace protocol = connection::protocol;
using Kind = connection::ModerationAction::Kind;

const QString kNotModerator = QStringLiteral("你不是管理员，无法使用管理命令");
const QString kNoSuchUser = QStringLiteral("用户 %1 不存在");
const QString kNotOnModerator = QStringLiteral("不能对管理员使用管理命令");
const QString kNotRemoved = QStringLiteral("%1 没有被移出聊天室");
const QString kNotMuted = QStringLiteral("%1 没有被禁言");
const QString kNoSuchLine = QStringLiteral("没有编号为 %1 的消息");
const QString kNotStored = QStringLiteral("服务器暂时无法保存该操作，请稍后再试");
const QString kRemovedLogin = QStringLiteral("你已被管理员移出聊天室，请在%1后再登录");
const QString kRemovedBecause =
    QStringLiteral("你已被管理员移出聊天室，请在%1后再登录（原因：%2）");
const QString kMutedLine = QStringLiteral("你已被管理员禁言，%1后可再发言");
const QString kKicked = QStringLiteral("%1 被管理员 %2 移出聊天室%3");
const QString kKickedBecause = QStringLiteral("%1 被管理员 %2 移出聊天室%3，原因：%4");
const QString kMutedNotice = QStringLiteral("%1 被管理员 %2 禁言%3");
const QString kUnbanned = QStringLiteral("管理员 %1 解除了 %2 的移出，%2 可以再登录");
const QString kUnmuted = QStringLiteral("管理员 %1 解除了 %2 的禁言");
const QString kDeletedNotice = QStringLiteral("管理员 %1 删除了一条消息");

// Rounded up, with at least 1, so the text never says 0: 0.2 s left gives 1.
qint64 seconds_left(Moderation::Clock::time_point until, Moderation::Clock::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
    return std::max<qint64>(left, 1);
}

} // namespace

Moderation::Moderation(AccountStore& accounts)
    : _accounts(accounts) {}

// Replaces the whole set. Blank names are skipped, and each name is folded as every lookup here
// is.
void Moderation::set_configured(const QStringList& names) {
    _configured.clear();
    for (const QString& name : names) {
        if (!name.trimmed().isEmpty())
            _configured.insert(fold_name(name.trimmed()));
    }
}

// An empty name is never a moderator. Otherwise a configured name or an account store grant is
// enough.
bool Moderation::is_moderator(const QString& user) const {
    return !user.isEmpty() &&
           (_configured.contains(fold_name(user)) || _accounts.granted_moderator(user));
}

QString Moderation::not_moderator() {
    return kNotModerator;
}

QString Moderation::duration_text(qint64 seconds) {
    // Rounded up: "1分钟" is never said of what lasts longer.
    if (seconds < 60)
        return QStringLiteral("%1秒").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1分钟").arg((seconds + 59) / 60);
    // Anything under a day, or not a whole number of days, is shown in hours: 86401 gives 25小时,
    // 172800 gives 2天.
    if (seconds < 86400 || seconds % 86400 != 0)
        return QStringLiteral("%1小时").arg((seconds + 3599) / 3600);
    return QStringLiteral("%1天").arg(seconds / 86400);
}

// Looked up by folded name. An expired hold is erased and treated as absent. The pointer refers
// into the map and stays valid only until the map changes.
const Moderation::Hold* Moderation::_held(std::map<QString, Hold>& holds, const QString& user,
                                          Clock::time_point now) {
    const auto it = holds.find(fold_name(user));
    if (it == holds.end())
        return nullptr;
    if (it->second.until <= now) {
        holds.erase(it);
        return nullptr;
    }
    return &it->second;
}

std::optional<QString> Moderation::removed(const QString& user, Clock::time_point now) {
    const Hold* hold = _held(_removed, user, now);
    if (!hold)
        return std::nullopt;
    const QString left = duration_text(seconds_left(hold->until, now));
    return hold->reason.isEmpty() ? kRemovedLogin.arg(left)
                                  : kRemovedBecause.arg(left, hold->reason);
}

std::optional<QString> Moderation::muted(const QString& user, Clock::time_point now) {
    const Hold* hold = _held(_muted, user, now);
    if (!hold)
        return std::nullopt;
    return kMutedLine.arg(duration_text(seconds_left(hold->until, now)));
}

Moderation::Outcome Moderation::apply(const QString& by, const Action& a,
                                      const std::optional<QString>& target,
                                      std::optional<qint64> newest, Clock::time_point now) {
    // The actor's rights are checked before any other check, for every kind of action.
    if (!is_moderator(by))
        return {false, kNotModerator, {}};
    if (a.kind == Kind::Delete) {
        // An id above the newest stored line, or no newest at all, is refused. An id already in
        // the cache succeeds again without being stored twice. If storing fails, the cache is left
        // unchanged and the action is refused.
        if (!newest || a.id > *newest)
            return {false, kNoSuchLine.arg(a.id), {}};
        _load_deleted();
        if (!_deleted.contains(a.id)) {
            if (auto why = _accounts.remember_deleted(a.id)) {
                qCWarning(lc_server).noquote()
                    << "moderation: line" << a.id << "could not be kept as deleted:" << *why;
                return {false, kNotStored, {}};
            }
            _deleted.insert(a.id);
        }
        return {true, kDeletedNotice.arg(by),
                QStringLiteral("%1 deleted line %2").arg(log_quote(by)).arg(a.id)};
    }
    // An empty target means the name did not resolve, so the refusal shows a.user as it was typed.
    if (!target)
        return {false, kNoSuchUser.arg(a.user), {}};
    const QString& name = *target;
    const QString key = fold_name(name);
    // Only Kick and Mute are refused against moderators; Unban and Unmute are allowed.
    if ((a.kind == Kind::Kick || a.kind == Kind::Mute) && is_moderator(name))
        return {false, kNotOnModerator, {}};
    const QString verb = connection::moderation_word(a.kind);
    QString log = QStringLiteral("%1 %2 %3").arg(log_quote(by), verb, log_quote(name));
    switch (a.kind) {
    case Kind::Kick: {
        // Overwrites any earlier removal. For example, seconds 600 holds until now + 600 s, and
        // the notice says 10分钟.
        _removed[key] = {now + std::chrono::seconds(a.seconds), a.reason};
        const QString length = duration_text(a.seconds);
        log += QStringLiteral(" for %1 s").arg(a.seconds);
        if (!a.reason.isEmpty())
            log += QStringLiteral(" (%1)").arg(log_quote(a.reason));
        return {true,
                a.reason.isEmpty() ? kKicked.arg(name, by, length)
                                   : kKickedBecause.arg(name, by, length, a.reason),
                log};
    }
    case Kind::Mute:
        _muted[key] = {now + std::chrono::seconds(a.seconds), {}};
        return {true, kMutedNotice.arg(name, by, duration_text(a.seconds)),
                log + QStringLiteral(" for %1 s").arg(a.seconds)};
    case Kind::Unban:
        // Because _held erases an expired hold, an unban after the removal ran out answers "not
        // removed".
        if (!_held(_removed, name, now))
            return {false, kNotRemoved.arg(name), {}};
        _removed.erase(key);
        return {true, kUnbanned.arg(by, name), log};
    case Kind::Unmute:
        if (!_held(_muted, name, now))
            return {false, kNotMuted.arg(name), {}};
        _muted.erase(key);
        return {true, kUnmuted.arg(by, name), log};
    case Kind::Delete:
        break;
    }
    // Reached only by a kind outside the switch, since Delete has already returned above.
    return {false, kNotModerator, {}};
}

// Reads the ids once. On failure the flag stays false, so the next call tries again.
void Moderation::_load_deleted() {
    if (_deleted_loaded)
        return;
    std::vector<qint64> ids;
    if (auto why = _accounts.deleted_lines(&ids)) {
        qCWarning(lc_server).noquote() << "moderation: deleted lines cannot be read:" << *why;
        return; // tried again next time
    }
    for (const qint64 id : ids)
        _deleted.insert(id);
    _deleted_loaded = true;
}

bool Moderation::deleted(qint64 line_id) {
    _load_deleted();
    return _deleted.contains(line_id);
}

// Messages carrying a line id found in the set are marked deleted. An empty set returns before any
// message is looked at.
void Moderation::mark(QList<connection::Message>& messages) {
    _load_deleted();
    if (_deleted.isEmpty())
        return;
    for (connection::Message& m : messages) {
        if (const auto id = protocol::line_id(m); id && _deleted.contains(*id))
            protocol::mark_deleted(m);
    }
}

} // namespace nuvra::server
