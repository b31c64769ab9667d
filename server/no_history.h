#pragma once

#include "server/history_store.h"

namespace nuvra::server {

// History off: a line is kept nowhere, has no id and reaches its readers at once; nothing
// can be asked for again and nothing waits for a user who is away.
class NoHistory final : public HistoryStore {
public:
    bool keeps() const override { return false; }
    std::optional<StoredLine> append(const QString& sender, const QString& to,
                                     const QString& content, const QString& timestamp,
                                     bool delivered, const QString& file = QString()) override {
        return StoredLine{0, {}, sender, to, content, timestamp, delivered, file};
    }
    void after_commit(QObject*, std::function<void(bool)> then) override { then(true); }
    std::optional<qint64> last_id() override { return 0; }
    std::optional<std::vector<StoredLine>> lines(const QString&, qint64, qint64, int) override {
        return std::vector<StoredLine>{};
    }
    std::optional<qint64> count(const QString&, qint64, qint64) override { return 0; }
    std::optional<std::vector<StoredLine>> take_undelivered(const QString&, int) override {
        return std::vector<StoredLine>{};
    }
    std::optional<std::vector<StoredLine>> since(qint64, int) override {
        return std::vector<StoredLine>{};
    }
};

} // namespace nuvra::server
