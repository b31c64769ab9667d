#pragma once

#include "server/file_store.h"
#include "server/history_store.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>

namespace nuvra::server {

// Files live as long as the line that shows them: a timer walks the entries a few at a
// time, drops those whose line the history no longer has (pruned by its retention, or
// never stored), then sweeps what nothing reaches any more.
class FilePruner : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>; // UTC
    static constexpr int kBatch = 50;
    static constexpr std::chrono::milliseconds kPeriod{5'000};

    FilePruner(FileStore& files, HistoryStore& history, QObject* parent = nullptr);

    void start() { _timer.start(); }
    // One step: the entries it looked at and what it removed.
    int step();
    void set_clock(Clock clock) { _clock = std::move(clock); }

private:
    bool _line_kept(const FileEntry& entry);

    FileStore& _files;
    HistoryStore& _history;
    QString _after; // where the walk stands; empty: from the start
    QTimer _timer;
    Clock _clock = [] { return QDateTime::currentDateTimeUtc(); };
};

} // namespace nuvra::server
