#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nuvra::server {

// Accounts in an SQLite file: names and argon2id password hashes.
//
// The database is touched only on the owning thread. Hashing or verifying a password
// takes tens of milliseconds at the interactive limits, so in Background mode that part
// runs on a small thread pool and the answer comes back through the event loop; Inline
// mode does everything before returning (for fuzzing and single-step tests).
class AccountStore : public QObject {
    Q_OBJECT

public:
    struct HashCost {
        unsigned long long ops;
        std::size_t mem;
        static HashCost interactive();
        static HashCost minimal(); // for fixtures that need many accounts fast
    };
    enum class Mode { Background, Inline };

    struct Result {
        bool ok = false;
        QString reason; // shown to the peer when !ok
        QString name;   // the account's name on success
    };
    using Done = std::function<void(const Result&)>;

    explicit AccountStore(HashCost cost = HashCost::interactive(), Mode mode = Mode::Background,
                          QObject* parent = nullptr);
    ~AccountStore() override;

    // Opens (creating if needed) the database; ":memory:" for a throwaway one. Returns
    // the failure's description.
    std::optional<QString> open(const QString& path);

    static bool valid_name(const QString& name);
    static bool valid_password(const QString& password);

    // Both call `done` exactly once, on this object's thread, unless `context` is
    // destroyed first. In Inline mode, before returning. Names are unique regardless
    // of letter case, but a login must spell the name as it was registered.
    void create(const QString& name, const QString& password, QObject* context, Done done);
    void verify(const QString& name, const QString& password, QObject* context, Done done);

    // The stored hash string of an account.
    std::optional<QString> stored_hash(const QString& name) const;

private:
    using Then = std::function<void(const QByteArray&)>;
    struct Job {
        QPointer<QObject> context;
        Then then;
    };

    void offload(QObject* context, std::function<QByteArray()> work, Then then);
    void work_loop();
    Q_INVOKABLE void drain_results();
    void finish(quint64 id, const QByteArray& out);
    bool name_taken(const QString& name, bool* failed) const;
    Result insert(const QString& name, const QByteArray& hash);

    HashCost _cost;
    Mode _mode;
    QString _connection;
    quint64 _next_job = 0;
    std::map<quint64, Job> _jobs;

    // The hashing threads and what passes between them and this thread. Plain standard
    // threads and locks, so every hand-over is one that ThreadSanitizer can follow.
    std::mutex _mutex;
    std::condition_variable _work_ready;
    std::deque<std::pair<quint64, std::function<QByteArray()>>> _work; // guarded by _mutex
    std::deque<std::pair<quint64, QByteArray>> _results;               // guarded by _mutex
    bool _stopping = false;                                            // guarded by _mutex
    std::vector<std::thread> _workers;
};

} // namespace nuvra::server
