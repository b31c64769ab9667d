#pragma once

#include "server/history_store.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

namespace nuvra::server {

// What both stores share about a turn of the event loop: the lines stored in it go to
// the database together once control is back in the loop, so a busy turn costs one
// commit; whoever waits for them is told, in the order they asked, whether they were
// kept. The store says how a turn begins and how it ends.
class StoreTurn : public QObject {
    Q_OBJECT

public:
    struct Steps {
        std::function<bool()> begin;  // opens the turn; false: nothing can be stored now
        std::function<bool()> finish; // writes and commits it; false: its lines are lost
    };

    explicit StoreTurn(Steps steps, QObject* parent = nullptr);

    // Opens the turn if none is open; false when it cannot be.
    bool open();
    bool is_open() const { return _open; }

    // `then` runs once every line of the open turn is committed (true) or lost (false),
    // unless `context` is gone by then; at once when no turn is open.
    void after_commit(QObject* context, std::function<void(bool committed)> then);

    // Ends the open turn now, as the loop would: true when it was committed.
    bool end();
    // The turn's lines are gone with their transaction (the connection was lost).
    void lost();

private:
    struct Waiting {
        QPointer<QObject> context;
        std::function<void(bool)> then;
    };
    void _tell(bool committed);

    Steps _steps;
    bool _open = false;
    std::vector<Waiting> _waiting;
    QTimer _timer;
};

// Removes lines past their retention a batch at a time, by a timer: again on the next
// turn while a step finds a full batch, otherwise every kEvery.
class Pruner : public QObject {
    Q_OBJECT

public:
    static constexpr int kBatch = 200;
    static constexpr std::chrono::milliseconds kEvery{1000};

    // `step` removes up to kBatch lines and says how many it removed.
    explicit Pruner(std::function<int()> step, QObject* parent = nullptr);
    void start();

private:
    std::function<int()> _step;
    QTimer _timer;
};

// The queries of one pruning step, prepared by the store in its own dialect: the id of
// the newest public line past the count kept (bound: that count); public lines up to an
// id (bound: id, batch); private lines older than a time (bound: ms since 1970, batch).
struct PruneQueries {
    QSqlQuery* public_cutoff;
    QSqlQuery* prune_public;
    QSqlQuery* prune_private;
    // By count, as for public lines; none: private lines are bounded by their age alone.
    QSqlQuery* private_cutoff = nullptr;
    QSqlQuery* prune_private_lines = nullptr;
};

// One pruning step: the lines it removed, at most `batch`. `failed` hears of a query that
// failed; the step ends there.
int prune_lines(const PruneQueries& q, const Retention& retention, const QDateTime& now, int batch,
                const std::function<void(const QSqlError&)>& failed);

} // namespace nuvra::server
