#pragma once

#include "connection/moderation_command.h"
#include "connection/wire.h"
#include "server/account_store.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <optional>

namespace nuvra::server {

// Who may moderate, who is removed or muted until when, and which lines are deleted.
// Moderators are named in the options or granted in the account store; removals and
// mutes last in memory, deletions are kept in the store so that history replays them.
// On the room's thread.
class Moderation {
public:
    using Clock = std::chrono::steady_clock;
    using Action = connection::ModerationAction;

    explicit Moderation(AccountStore& accounts);

    // The names from the options, in any letter case.
    void set_configured(const QStringList& names);
    bool is_moderator(const QString& user) const;

    // The refusal for a login of a removed user, or nothing.
    std::optional<QString> removed(const QString& user, Clock::time_point now);
    // The notice for a line of a muted user, or nothing.
    std::optional<QString> muted(const QString& user, Clock::time_point now);

    struct Outcome {
        bool done = false;
        QString text; // the room's notice when done, the moderator's refusal otherwise
        QString log;  // when done
    };
    // `target`: the action's user as registered, nothing when no such account exists.
    // `newest`: the newest line id there is, for a deletion.
    Outcome apply(const QString& by, const Action& action, const std::optional<QString>& target,
                  std::optional<qint64> newest, Clock::time_point now);

    bool deleted(qint64 line_id);
    // Lines of a history answer that were deleted show so.
    void mark(QList<connection::Message>& messages);

    static QString not_moderator();
    // "10分钟", "2小时": a duration as the notices say it.
    static QString duration_text(qint64 seconds);

private:
    struct Hold {
        Clock::time_point until;
        QString reason;
    };
    // A hold that has run out is forgotten.
    const Hold* _held(std::map<QString, Hold>& holds, const QString& user, Clock::time_point now);
    void _load_deleted();

    AccountStore& _accounts;
    QSet<QString> _configured;        // folded names
    std::map<QString, Hold> _removed; // by folded name
    std::map<QString, Hold> _muted;
    QSet<qint64> _deleted;
    bool _deleted_loaded = false;
};

} // namespace nuvra::server
