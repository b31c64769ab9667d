/*
 * Batches the lines stored in one event-loop turn into one transaction, tells the callers waiting
 * on that turn whether it committed, and removes expired lines in bounded steps. StoreTurn::open
 * runs the store's begin step once per turn and starts a zero-interval single-shot timer.
 * after_commit queues callbacks in the order they arrive. When the timer fires, end runs the
 * finish step, and _tell passes the result to each queued waiter whose context still exists.
 * Pruner runs its step again on the next turn while a step removes a full batch. prune_lines
 * removes public lines by count, then private lines by age, then private lines by count, each pass
 * limited to what is left of the batch.
 */
#include "server/store_turn.h"

#include <utility>

namespace nuvra::server {

StoreTurn::StoreTurn(Steps steps, QObject* parent)
    : QObject(parent)
    , _steps(std::move(steps)) {
    // Fires once control is back in the event loop: the end of the turn that stored lines.
    _timer.setSingleShot(true);
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, [this] { end(); });
}

bool StoreTurn::open() {
    if (_open)
        return true;
    // A failed begin leaves _open false, so the next call to open tries begin again.
    if (_steps.begin && !_steps.begin())
        return false;
    _open = true;
    _timer.start();
    return true;
}

void StoreTurn::after_commit(QObject* context, std::function<void(bool committed)> then) {
    // If no turn is open and nobody is queued, nothing is pending and the callback runs at once
    // with true. If waiters are already queued, this one queues behind them, so callers are told
    // in the order they asked.
    if (!_open && _waiting.empty()) {
        if (context)
            then(true);
        return;
    }
    _waiting.push_back({context, std::move(then)});
    // Restarting the timer here makes sure the queued waiters are told even when no turn is open.
    _timer.start();
}

bool StoreTurn::end() {
    _timer.stop();
    bool ok = true;
    if (_open) {
        _open = false;
        // A missing finish step counts as a commit.
        ok = !_steps.finish || _steps.finish();
    }
    _tell(ok);
    return ok;
}

void StoreTurn::lost() {
    _timer.stop();
    _open = false;
    _tell(false);
}

void StoreTurn::_tell(bool committed) {
    // A callback may store more: that opens the next turn, with waiters of its own.
    const std::vector<Waiting> waiting = std::exchange(_waiting, {});
    for (const Waiting& w : waiting) {
        if (w.context)
            w.then(committed);
    }
}

Pruner::Pruner(std::function<int()> step, QObject* parent)
    : QObject(parent)
    , _step(std::move(step)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // While a step finds a full batch to remove, the next one follows on the next turn.
        _timer.start(_step() == kBatch ? std::chrono::milliseconds(0) : kEvery);
    });
}

void Pruner::start() {
    _timer.start(0);
}

int prune_lines(const PruneQueries& q, const Retention& retention, const QDateTime& now, int batch,
                const std::function<void(const QSqlError&)>& failed) {
    int removed = 0;
    QSqlQuery& cutoff = *q.public_cutoff;
    cutoff.addBindValue(retention.public_lines);
    if (!cutoff.exec()) {
        failed(cutoff.lastError());
        return 0;
    }
    if (cutoff.next()) {
        const qint64 newest_dropped = cutoff.value(0).toLongLong();
        // The cutoff select's result is released before the delete that depends on it runs.
        cutoff.finish();
        QSqlQuery& del = *q.prune_public;
        del.addBindValue(newest_dropped);
        del.addBindValue(batch);
        if (!del.exec()) {
            failed(del.lastError());
            return 0;
        }
        removed += del.numRowsAffected();
    } else {
        cutoff.finish();
    }
    // For example, with batch 200 and 150 public lines removed, the age-based private pass may
    // remove at most 50.
    if (removed < batch) {
        QSqlQuery& del = *q.prune_private;
        del.addBindValue(now.addDays(-retention.private_days).toMSecsSinceEpoch());
        del.addBindValue(batch - removed);
        if (!del.exec()) {
            failed(del.lastError());
            return removed;
        }
        removed += del.numRowsAffected();
    }
    // The count-based private pass runs only when the store prepared both of its queries.
    if (removed < batch && q.private_cutoff && q.prune_private_lines) {
        QSqlQuery& cut = *q.private_cutoff;
        cut.addBindValue(retention.private_lines);
        if (!cut.exec()) {
            failed(cut.lastError());
            return removed;
        }
        if (cut.next()) {
            const qint64 newest_dropped = cut.value(0).toLongLong();
            cut.finish();
            QSqlQuery& del = *q.prune_private_lines;
            del.addBindValue(newest_dropped);
            del.addBindValue(batch - removed);
            if (!del.exec()) {
                failed(del.lastError());
                return removed;
            }
            removed += del.numRowsAffected();
        } else {
            cut.finish();
        }
    }
    return removed;
}

} // namespace nuvra::server
