#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>
#include <vector>

namespace nuvra::server {

// A chat line as it was stored. `to` is empty for a public line.
struct StoredLine {
    qint64 id = 0;
    QDateTime time; // UTC
    QString sender;
    QString to;
    QString content;
    QString timestamp; // the clock text it was first sent with
    // False for a private line its recipient has not had yet: kept while they are away,
    // or on its way to the node they are on, until that node takes it (claim()). Live, it
    // reaches its sender alone unless the recipient's node takes it.
    bool delivered = true;
    // A file's line: the compact JSON text of its "file" member; empty for any other line.
    QString file;
};

// Where a line stands in an answer, and about how many bytes its text takes: enough to
// plan an answer without holding its lines.
struct LineSize {
    qint64 id = 0;
    qint64 bytes = 0; // of its sender, content and clock text, in UTF-8
};

// What is kept and for how long.
struct Retention {
    int public_lines = 10'000; // the newest that many; 0 keeps nothing and turns history off
    int private_days = 30;
    // The newest that many private lines, read or not, whatever their age: each is at
    // most about 16 KB of UTF-8, so the default bounds them near 800 MB.
    int private_lines = 50'000;
};

// The room's chat history. Every call returns at once, on the owning thread; each one
// does a bounded amount of work, so a caller can share the event loop out by calling
// them in turns. A user may see every public line and the private lines they sent or
// received; names match regardless of letter case.
class HistoryStore {
public:
    virtual ~HistoryStore() = default;

    // Whether lines are kept at all: only then can they be asked for again, or wait for
    // a user who is away.
    virtual bool keeps() const { return true; }
    // Made at random when the history began: ids count within one epoch, so a client
    // that sees another one knows its ids start afresh. Absent when the store keeps none.
    virtual std::optional<QString> epoch() const { return std::nullopt; }

    // Stores a line at once and gives it its id and time; nothing when it could not be
    // stored. `delivered` is false for a private line whose recipient has not had it (see
    // StoredLine). Reads see it from then on; whether it outlives a lost connection,
    // after_commit() says. `file`: see StoredLine::file.
    virtual std::optional<StoredLine> append(const QString& sender, const QString& to,
                                             const QString& content, const QString& timestamp,
                                             bool delivered, const QString& file = QString()) = 0;

    // Stores a line with the others of this turn of the event loop: `then` gets it with
    // its id and time once it is committed, or nothing when it was lost, unless `context`
    // is gone by then. False at once, and `then` never runs, when the store takes no
    // lines now. A store may give the id only when the turn ends, so that no lock of the
    // database is held across the turn.
    virtual bool store(const QString& sender, const QString& to, const QString& content,
                       const QString& timestamp, bool delivered, QObject* context,
                       std::function<void(std::optional<StoredLine>)> then,
                       const QString& file = QString()) {
        auto line = append(sender, to, content, timestamp, delivered, file);
        if (!line)
            return false;
        after_commit(context, [line = std::move(*line), then = std::move(then)](bool committed) {
            then(committed ? std::optional<StoredLine>(line) : std::nullopt);
        });
        return true;
    }

    // Appends are gathered into one transaction that commits once control is back in the
    // event loop, so a busy turn costs one commit, not one per line; reads meanwhile see
    // the lines of the open transaction.
    // `then` runs on the owning thread once every line appended before the call is
    // committed (true) or lost with its transaction (false), unless `context` is gone by
    // then: a line is delivered only after that, so nobody sees a line the store could
    // still lose.
    virtual void after_commit(QObject* context, std::function<void(bool committed)> then) = 0;

    // The id the next line will be above.
    virtual std::optional<qint64> last_id() = 0;
    // The newest line committed, leaving out those of the open turn; the turn stays open.
    virtual std::optional<qint64> last_committed() { return last_id(); }
    // The newest up to `limit` lines `user` may see with ids between `after` and `before`
    // (neither included), newest first.
    virtual std::optional<std::vector<StoredLine>> lines(const QString& user, qint64 after,
                                                         qint64 before, int limit) = 0;
    // The lines lines() gives for the same arguments, as ids and sizes, newest first.
    virtual std::optional<std::vector<LineSize>> sizes(const QString& user, qint64 after,
                                                       qint64 before, int limit) {
        const auto found = lines(user, after, before, limit);
        if (!found)
            return std::nullopt;
        std::vector<LineSize> out;
        out.reserve(found->size());
        for (const StoredLine& line : *found)
            out.push_back(
                {line.id, qint64(line.sender.toUtf8().size() + line.content.toUtf8().size() +
                                 line.timestamp.toUtf8().size())});
        return out;
    }
    // How many lines `user` may see with ids between `after` and `before`.
    virtual std::optional<qint64> count(const QString& user, qint64 after, qint64 before) = 0;

    // Private lines to `user` not delivered yet, oldest first, at most `limit`; they count
    // as delivered from then on.
    virtual std::optional<std::vector<StoredLine>> take_undelivered(const QString& user,
                                                                    int limit) = 0;

    // Every line, public or private, with an id above `after`, oldest first, at most
    // `limit`: how a node reads back the lines other nodes stored.
    virtual std::optional<std::vector<StoredLine>> since(qint64 after, int limit) = 0;

    // A private line kept for its recipient counts as delivered from now on: true when
    // this call made it so, false when it was delivered already (by another node, or at
    // a login). A store of one node delivers every line at once.
    virtual std::optional<bool> claim(qint64 id) {
        Q_UNUSED(id);
        return false;
    }
    // Whether a line counts as delivered.
    virtual std::optional<bool> is_delivered(qint64 id) {
        Q_UNUSED(id);
        return true;
    }

    // The private lines kept for `to` and not delivered yet: all of them, how many of
    // them `sender` sent, and who sent the most (the earliest such sender on a tie).
    struct Kept {
        qint64 total = 0;
        qint64 from_sender = 0;
        QString heaviest;
    };
    virtual std::optional<Kept> kept(const QString& to, const QString& sender) {
        Q_UNUSED(to);
        Q_UNUSED(sender);
        return Kept{};
    }
    // Forgets the oldest line kept for `to` from `sender`: whether there was one.
    virtual std::optional<bool> drop_kept(const QString& to, const QString& sender) {
        Q_UNUSED(to);
        Q_UNUSED(sender);
        return false;
    }

    // Whether the store keeps each user's last-read line.
    virtual bool keeps_last_read() const { return false; }
    // The id of the newest line `user` has read; 0 when they have none.
    virtual std::optional<qint64> last_read(const QString& user) {
        Q_UNUSED(user);
        return 0;
    }
    // `user` has read up to `id`: kept when it is above what they had read before. Whether
    // the user could see that line is the caller's to check. False when it failed.
    virtual bool set_last_read(const QString& user, qint64 id) {
        Q_UNUSED(user);
        Q_UNUSED(id);
        return false;
    }
};

} // namespace nuvra::server
