#include "server/file_pruner.h"

namespace nuvra::server {

FilePruner::FilePruner(FileStore& files, HistoryStore& history, QObject* parent)
    : QObject(parent)
    , _files(files)
    , _history(history) {
    _timer.setInterval(kPeriod);
    connect(&_timer, &QTimer::timeout, this, [this] { step(); });
}

// A line is asked for as its sender sees it: the sender may see every line they said.
bool FilePruner::_line_kept(const FileEntry& entry) {
    const auto found = _history.lines(entry.sender, entry.line - 1, entry.line + 1, 1);
    // A store that cannot answer now keeps the file for the next walk.
    return !found || !found->empty();
}

int FilePruner::step() {
    const QDateTime now = _clock();
    int done = 0;
    if (const auto entries = _files.entries_after(_after, kBatch)) {
        _after = entries->size() < std::size_t(kBatch) ? QString() : entries->back().id;
        const QDateTime unsaid =
            now.addSecs(-std::chrono::seconds(FileStore::kPartialKeep).count());
        for (const FileEntry& entry : *entries) {
            ++done;
            // An entry whose line never came (its store failed, the server stopped) goes too.
            const bool gone = entry.line == 0 ? entry.created < unsaid : !_line_kept(entry);
            if (gone)
                _files.drop_entry(entry.id);
        }
    }
    done += _files.sweep(now, kBatch).value_or(0);
    return done;
}

} // namespace nuvra::server
