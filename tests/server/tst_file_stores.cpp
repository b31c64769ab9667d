/*
 * Runs one set of contract tests against both file store backends, a folder and PostgreSQL, plus a
 * few tests for PostgreSQL alone. init() gives every test function and row a new temporary folder
 * and a new database, and store() builds the backend named by the row's column. The tests follow a
 * store's life: pieces are appended at the held offset under a key of sender, hash and size, then
 * committed into content kept once per hash. Entries name that content, tickets are put and taken,
 * and sweep() removes what has expired or is no longer named. A std::nullopt answer means the
 * store failed, while an empty inner optional means nothing was found.
 */
#include "server/database.h"
#include "server/file_folder_store.h"
#include "server/file_store.h"
#include "server/postgres_file_store.h"
#include "support/pg_cluster.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace nuvra::server;
using nuvra::support::PgCluster;

// Declared as a metatype so it can be a QTest data column.
enum class Backend { Folder, Postgresql };
Q_DECLARE_METATYPE(Backend)

namespace {

// Fixed instant passed to every call that takes a time, so expiry and sweep results do not depend
// on the clock.
const QDateTime kT0 = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Assumes the URL parses: std::get throws if parse_database_url returned its other alternative.
DatabaseAddress address_of(const QString& url) {
    return std::get<DatabaseAddress>(parse_database_url(url));
}

// Bytes fixed by the seed. Different seeds keep the contents, and so their hashes, distinct.
QByteArray random_bytes(qsizetype n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(gen.bounded(256));
    return out;
}

QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// An upload is keyed by sender, hash and announced size, so the same bytes from two senders are
// two separate partials.
UploadKey key_of(const QString& sender, const QByteArray& bytes) {
    return {sender, sha(bytes), bytes.size()};
}

// Uploads `bytes` in pieces of `piece` bytes and commits them: false at the first refusal.
bool upload(FileStore& store, const UploadKey& key, const QByteArray& bytes, qsizetype piece,
            const QDateTime& now = kT0) {
    // The at == 0 condition runs the loop once for empty content, so an empty upload still makes
    // one empty append at 0 before commit. For example, 1000 bytes in pieces of 7 take 143
    // appends, the last one 6 bytes long.
    for (qsizetype at = 0; at < bytes.size() || at == 0; at += piece) {
        if (!store.append(key, at, bytes.mid(at, piece), now))
            return false;
        if (bytes.isEmpty())
            break;
    }
    return store.commit(key, now);
}

// The whole content, read as a download is: kMaxChunk at a time.
std::optional<QByteArray> read_all(FileStore& store, const QString& sha256, qsizetype max) {
    QByteArray out;
    for (;;) {
        // Each read starts where the collected bytes end. An empty part marks the end, and a
        // failed read makes the whole result nullopt.
        const auto part = store.read_content(sha256, out.size(), max);
        if (!part)
            return std::nullopt;
        if (part->isEmpty())
            return out;
        out += *part;
    }
}

// An entry naming the bytes by hash and size, with a fixed non-ASCII name and creation time. Tests
// set to, line and the other fields themselves.
FileEntry entry_of(const QString& id, const QString& sender, const QByteArray& bytes) {
    FileEntry e;
    e.id = id;
    e.sha256 = sha(bytes);
    e.size = bytes.size();
    e.name = QStringLiteral("报告 v2.pdf");
    e.mime = QStringLiteral("application/pdf");
    e.sender = sender;
    e.created = kT0;
    return e;
}

using FoundEntry = std::optional<std::optional<FileEntry>>;
using FoundTicket = std::optional<std::optional<FileTicket>>;

// Distinct tokens of the same shape and length, differing only in the number.
QString token(int n) {
    return QStringLiteral("tok%1-abcdefghijklmnopqrstuvwxyz012345").arg(n);
}

} // namespace

// Tests that call add_backends() in their _data slot run once per backend. The four tests after
// the "PostgreSQL alone" comment call pg_store() directly and have no rows.
class TestFileStores : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void content_kept_byte_exact_data();
    void content_kept_byte_exact();
    void reads_bounded_and_ranged_data();
    void reads_bounded_and_ranged();
    void append_only_at_the_held_offset_data();
    void append_only_at_the_held_offset();
    void resumed_partial_reads_back_data();
    void resumed_partial_reads_back();
    void commit_needs_the_whole_upload_data();
    void commit_needs_the_whole_upload();
    void content_once_per_hash_data();
    void content_once_per_hash();
    void entries_data();
    void entries();
    void usage_and_total_data();
    void usage_and_total();
    void tickets_taken_once_data();
    void tickets_taken_once();
    void sweep_removes_what_nobody_reaches_data();
    void sweep_removes_what_nobody_reaches();

    // PostgreSQL alone.
    void ticket_taken_once_across_two_nodes();
    void entry_refused_without_its_content();
    void chunks_stay_within_their_bounds();
    void database_down_reads_as_nothing();

private:
    static void add_backends();
    std::unique_ptr<FileStore> store();
    std::unique_ptr<PostgresFileStore> pg_store();
    // URL of this test's database, used by pg_store() and by the direct SQL checks.
    QString url() const { return _cluster.url(_database); }

    PgCluster _cluster;
    int _databases = 0;
    QString _database;
    std::unique_ptr<QTemporaryDir> _dir;
};

void TestFileStores::initTestCase() {
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    const auto error = _cluster.start();
    // A failure here fails initTestCase, so QTest runs none of the tests.
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    _cluster.export_password();
}

// A fresh folder and a fresh database for every test and row.
void TestFileStores::init() {
    _dir = std::make_unique<QTemporaryDir>();
    // The names f1, f2 and so on give each init() an empty database.
    _database = QStringLiteral("f%1").arg(++_databases);
    const auto error = _cluster.create_database(_database);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
}

void TestFileStores::add_backends() {
    QTest::addColumn<Backend>("backend");
    QTest::newRow("folder") << Backend::Folder;
    QTest::newRow("postgresql") << Backend::Postgresql;
}

// Returns null after logging the error, so the caller's QVERIFY on the pointer fails the test.
std::unique_ptr<PostgresFileStore> TestFileStores::pg_store() {
    auto store = std::make_unique<PostgresFileStore>(address_of(url()));
    if (const auto error = store->open()) {
        qWarning() << *error;
        return nullptr;
    }
    return store;
}

std::unique_ptr<FileStore> TestFileStores::store() {
    // QFETCH reads the current row's column, so only data-driven tests may call store().
    QFETCH(Backend, backend);
    switch (backend) {
    case Backend::Folder: {
        auto folder = std::make_unique<FolderFileStore>();
        if (const auto error = folder->open(_dir->filePath(QStringLiteral("files")))) {
            qWarning() << *error;
            return nullptr;
        }
        return folder;
    }
    case Backend::Postgresql:
        return pg_store();
    }
    // Reached only by a Backend value outside the enum.
    return nullptr;
}

void TestFileStores::content_kept_byte_exact_data() {
    add_backends();
}

// Sizes around the chunk bounds, sent in pieces of every kind: what is read back is what
// was sent, a kMaxChunk read at a time.
void TestFileStores::content_kept_byte_exact() {
    auto files = store();
    QVERIFY(files);
    // The cases cover empty content and a single byte, 7-byte pieces, exactly
    // PostgresFileStore::kChunk and one byte past it, exactly kMaxChunk, and multiples of
    // kMaxChunk with a remainder sent in pieces that cross chunk borders.
    const struct {
        qsizetype size;
        qsizetype piece;
    } cases[] = {
        {0, 1},
        {1, 1},
        {1000, 7},
        {PostgresFileStore::kChunk, PostgresFileStore::kChunk},
        {PostgresFileStore::kChunk + 1, 64 * 1024},
        {FileStore::kMaxChunk, FileStore::kMaxChunk},
        {3 * FileStore::kMaxChunk + 17, FileStore::kMaxChunk},
        {2 * FileStore::kMaxChunk + 5, 100'000},
    };
    quint32 seed = 1;
    for (const auto& c : cases) {
        const QByteArray bytes = random_bytes(c.size, seed++);
        const UploadKey key = key_of(QStringLiteral("alice"), bytes);
        QVERIFY2(upload(*files, key, bytes, c.piece), qPrintable(QString::number(c.size)));
        QCOMPARE(files->has_content(key.sha256), std::optional<bool>(true));
        QCOMPARE(files->held(key), std::optional<qint64>(0)); // the partial is gone
        const auto back = read_all(*files, key.sha256, FileStore::kMaxChunk);
        QVERIFY(back);
        QCOMPARE(back->size(), bytes.size());
        QVERIFY(*back == bytes);
        // In odd reads too, that start and stop inside chunks.
        const auto odd = read_all(*files, key.sha256, 77'777);
        QVERIFY(odd && *odd == bytes);
    }
}

void TestFileStores::reads_bounded_and_ranged_data() {
    add_backends();
}

void TestFileStores::reads_bounded_and_ranged() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(2 * FileStore::kMaxChunk + 300, 9);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    QVERIFY(upload(*files, key, bytes, 300'000));
    const qint64 size = bytes.size();
    // The offsets are the start, one byte in, just before a storage chunk border, at a read-size
    // border, and within the last 300 bytes. Each read must equal mid(), which is shorter near the
    // end; at size - 1 it is a single byte.
    for (const qint64 offset : {qint64(0), qint64(1), qint64(PostgresFileStore::kChunk - 1),
                                qint64(FileStore::kMaxChunk), size - 300, size - 1}) {
        const auto part = files->read_content(key.sha256, offset, FileStore::kMaxChunk);
        QVERIFY(part);
        QCOMPARE(*part, bytes.mid(offset, FileStore::kMaxChunk));
    }
    // A read exactly at the end, or one with zero length, succeeds with no bytes; that empty
    // result is what ends read_all().
    QCOMPARE(files->read_content(key.sha256, size, 10), std::optional<QByteArray>(QByteArray()));
    QCOMPARE(files->read_content(key.sha256, 5, 0), std::optional<QByteArray>(QByteArray()));
    // Past the end, a negative offset, more than a chunk, no such content: nothing.
    QCOMPARE(files->read_content(key.sha256, size + 1, 10), std::nullopt);
    QCOMPARE(files->read_content(key.sha256, -1, 10), std::nullopt);
    QCOMPARE(files->read_content(key.sha256, 0, FileStore::kMaxChunk + 1), std::nullopt);
    QCOMPARE(files->read_content(QString(64, QLatin1Char('0')), 0, 10), std::nullopt);
    QCOMPARE(files->has_content(QString(64, QLatin1Char('0'))), std::optional<bool>(false));
}

void TestFileStores::append_only_at_the_held_offset_data() {
    add_backends();
}

void TestFileStores::append_only_at_the_held_offset() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(5000, 3);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    // A key that was never used holds nothing.
    QCOMPARE(files->held(key), std::optional<qint64>(0));
    // Nothing is begun but at 0.
    QVERIFY(!files->append(key, 10, bytes.mid(10, 10), kT0));
    QCOMPARE(files->held(key), std::optional<qint64>(0));
    QVERIFY(files->append(key, 0, bytes.left(1000), kT0));
    QCOMPARE(files->held(key), std::optional<qint64>(1000));
    // Not again at 0, nor before or after the held offset.
    QVERIFY(!files->append(key, 0, bytes.left(1000), kT0));
    QVERIFY(!files->append(key, 999, bytes.mid(999, 10), kT0));
    QVERIFY(!files->append(key, 1001, bytes.mid(1001, 10), kT0));
    // Not past the announced size, nor more than a chunk at once.
    QVERIFY(!files->append(key, 1000, bytes.mid(1000) + "x", kT0));
    // This key announces 3 * kMaxChunk, so the announced size does not block the append and only
    // its length, one byte over kMaxChunk, does.
    QVERIFY(!files->append({key.sender, key.sha256, 3 * FileStore::kMaxChunk}, 0,
                           QByteArray(FileStore::kMaxChunk + 1, 'a'), kT0));
    QCOMPARE(files->held(key), std::optional<qint64>(1000));
    // An empty chunk at the held offset only keeps it.
    QVERIFY(files->append(key, 1000, {}, kT0.addSecs(60)));
    QCOMPARE(files->held(key), std::optional<qint64>(1000));
    // The remaining 4000 bytes bring the held offset up to the announced 5000.
    QVERIFY(files->append(key, 1000, bytes.mid(1000), kT0));
    QCOMPARE(files->held(key), std::optional<qint64>(5000));
    // Another sender's upload of the same content is another partial.
    QCOMPARE(files->held({QStringLiteral("bob"), key.sha256, key.size}), std::optional<qint64>(0));
}

void TestFileStores::resumed_partial_reads_back_data() {
    add_backends();
}

// A resumed upload hashes what is held so far: read back across pieces and chunks.
void TestFileStores::resumed_partial_reads_back() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(FileStore::kMaxChunk + 4096, 4);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    // A total of 700,001 bytes: fourteen 50,000-byte appends reach 700,000, and a fifteenth adds
    // the last single byte.
    const qsizetype held = 700'001;
    for (qsizetype at = 0; at < held; at += 50'000)
        QVERIFY(files->append(key, at, bytes.mid(at, std::min<qsizetype>(50'000, held - at)), kT0));
    QCOMPARE(files->held(key), std::optional<qint64>(held));
    QByteArray back;
    while (back.size() < held) {
        // Reads of 123,456 bytes cross the 50,000-byte piece borders. Each part must be non-empty,
        // or the loop would never end.
        const auto part = files->read_partial(key, back.size(), 123'456);
        QVERIFY(part && !part->isEmpty());
        back += *part;
    }
    QCOMPARE(back, bytes.left(held));
    QCOMPARE(files->read_partial(key, held, 10), std::optional<QByteArray>(QByteArray()));
    QCOMPARE(files->read_partial(key, held + 1, 10), std::nullopt);
    // Partials belong to their sender, so bob holds none for this content and reading his fails
    // instead of coming back empty.
    QCOMPARE(files->read_partial({QStringLiteral("bob"), key.sha256, key.size}, 0, 10),
             std::nullopt);
    // A partial is no content.
    QCOMPARE(files->has_content(key.sha256), std::optional<bool>(false));
    QVERIFY(files->drop_partial(key));
    QCOMPARE(files->held(key), std::optional<qint64>(0));
    // Dropping a partial that no longer exists still succeeds.
    QVERIFY(files->drop_partial(key));
}

void TestFileStores::commit_needs_the_whole_upload_data() {
    add_backends();
}

void TestFileStores::commit_needs_the_whole_upload() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(3000, 5);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    QVERIFY(!files->commit(key, kT0)); // no partial
    QVERIFY(files->append(key, 0, bytes.left(2999), kT0));
    QVERIFY(!files->commit(key, kT0)); // a byte short
    QCOMPARE(files->has_content(key.sha256), std::optional<bool>(false));
    QVERIFY(files->append(key, 2999, bytes.mid(2999), kT0));
    QVERIFY(files->commit(key, kT0));
    QVERIFY(!files->commit(key, kT0)); // once
    QCOMPARE(read_all(*files, key.sha256, FileStore::kMaxChunk), std::optional(bytes));
}

void TestFileStores::content_once_per_hash_data() {
    add_backends();
}

// The same content from two senders is kept once; the second upload's bytes go.
void TestFileStores::content_once_per_hash() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(FileStore::kMaxChunk + 10, 6);
    const UploadKey alice = key_of(QStringLiteral("alice"), bytes);
    const UploadKey bob = key_of(QStringLiteral("bob"), bytes);
    QVERIFY(upload(*files, alice, bytes, FileStore::kMaxChunk));
    // total() counts kept content together with partials.
    QCOMPARE(files->total(), std::optional<qint64>(bytes.size()));
    QVERIFY(files->append(bob, 0, bytes.left(100), kT0));
    // Bob's partial counts at its full announced size, not at the 100 bytes held, so the total
    // doubles.
    QCOMPARE(files->total(), std::optional<qint64>(bytes.size() + bytes.size()));
    QVERIFY(files->append(bob, 100, bytes.mid(100, FileStore::kMaxChunk), kT0));
    QVERIFY(files->commit(bob, kT0));
    // Committing bob's copy of content already kept discards his bytes, and the total falls back
    // to a single copy.
    QCOMPARE(files->total(), std::optional<qint64>(bytes.size()));
    QCOMPARE(read_all(*files, alice.sha256, FileStore::kMaxChunk), std::optional(bytes));
}

void TestFileStores::entries_data() {
    add_backends();
}

void TestFileStores::entries() {
    auto files = store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(100, 7);
    QVERIFY(upload(*files, key_of(QStringLiteral("alice"), bytes), bytes, 100));
    // Ids are 32 hex characters, made by repeating a two-character pair 16 times.
    FileEntry a = entry_of(QStringLiteral("0a").repeated(16), QStringLiteral("alice"), bytes);
    a.to = QStringLiteral("Bob");
    a.width = 640;
    a.height = 480;
    a.preview = QStringLiteral("0f").repeated(16);
    FileEntry b = entry_of(QStringLiteral("0b").repeated(16), QStringLiteral("carol"), bytes);
    // A name containing a right-to-left override must round-trip unchanged.
    b.name = QStringLiteral("a\u202Egnp.exe");
    FileEntry c = entry_of(QStringLiteral("0c").repeated(16), QStringLiteral("alice"), bytes);
    // The entries are added out of id order, so entries_after() must order them itself.
    QVERIFY(files->add_entry(b));
    QVERIFY(files->add_entry(a));
    QVERIFY(files->add_entry(c));
    QVERIFY(!files->add_entry(a)); // the id is taken
    QCOMPARE(files->entry(a.id), FoundEntry(a));
    QCOMPARE(files->entry(b.id), FoundEntry(b));
    // An unknown id is a successful lookup that finds nothing, not a failure.
    QCOMPARE(files->entry(QStringLiteral("ff").repeated(16)), FoundEntry(std::in_place));
    QVERIFY(files->set_line(a.id, 42));
    QVERIFY(!files->set_line(QStringLiteral("ff").repeated(16), 42));
    a.line = 42;
    QCOMPARE(files->entry(a.id), FoundEntry(a));
    // The pruner's walk, in id order.
    const auto first = files->entries_after(QString(), 2);
    QVERIFY(first);
    QCOMPARE(first->size(), 2u);
    QCOMPARE((*first)[0], a);
    QCOMPARE((*first)[1], b);
    const auto rest = files->entries_after(b.id, 2);
    QVERIFY(rest);
    QCOMPARE(rest->size(), 1u);
    QCOMPARE((*rest)[0], c);
    QVERIFY(files->drop_entry(b.id));
    // Dropping an id that is already gone still succeeds.
    QVERIFY(files->drop_entry(b.id));
    QCOMPARE(files->entry(b.id), FoundEntry(std::in_place));
}

void TestFileStores::usage_and_total_data() {
    add_backends();
}

// Every entry counts for its sender, shared content or not; a partial counts at its
// announced size; total counts each content once. Names match regardless of case.
void TestFileStores::usage_and_total() {
    auto files = store();
    QVERIFY(files);
    const QByteArray one = random_bytes(1000, 8);
    const QByteArray two = random_bytes(3000, 9);
    // Three entries name the same 1000 bytes. Two belong to alice under different case, so her
    // usage is 1000 twice plus 3000 for her partial, which holds only 10 bytes: 5000 in all.
    QVERIFY(upload(*files, key_of(QStringLiteral("Alice"), one), one, 1000));
    QVERIFY(files->add_entry(entry_of(QStringLiteral("01").repeated(16), "Alice", one)));
    QVERIFY(files->add_entry(entry_of(QStringLiteral("02").repeated(16), "alice", one)));
    QVERIFY(files->add_entry(entry_of(QStringLiteral("03").repeated(16), "bob", one)));
    QVERIFY(files->append(key_of(QStringLiteral("ALICE"), two), 0, two.left(10), kT0));
    QCOMPARE(files->usage(QStringLiteral("alice")), std::optional<qint64>(1000 + 1000 + 3000));
    QCOMPARE(files->usage(QStringLiteral("BOB")), std::optional<qint64>(1000));
    QCOMPARE(files->usage(QStringLiteral("carol")), std::optional<qint64>(0));
    // The content is counted once, and the partial at its announced 3000: 4000 in all.
    QCOMPARE(files->total(), std::optional<qint64>(1000 + 3000));
    QVERIFY(files->drop_partial(key_of(QStringLiteral("ALICE"), two)));
    QVERIFY(files->drop_entry(QStringLiteral("02").repeated(16)));
    // Alice keeps one 1000-byte entry. The content stays in total because entries still name it.
    QCOMPARE(files->usage(QStringLiteral("alice")), std::optional<qint64>(1000));
    QCOMPARE(files->total(), std::optional<qint64>(1000));
}

void TestFileStores::tickets_taken_once_data() {
    add_backends();
}

void TestFileStores::tickets_taken_once() {
    auto files = store();
    QVERIFY(files);
    // An upload ticket carries the entry to create and a preview entry. Comparing the taken ticket
    // with the original checks that every field round-trips.
    FileTicket up;
    up.token = token(1);
    up.kind = FileTicket::Kind::Upload;
    up.user = QStringLiteral("alice");
    up.entry =
        entry_of(QStringLiteral("0a").repeated(16), QStringLiteral("alice"), QByteArray("x"));
    up.entry.to = QStringLiteral("bob");
    up.preview =
        entry_of(QStringLiteral("0b").repeated(16), QStringLiteral("alice"), QByteArray("y"));
    up.preview.mime = QStringLiteral("image/jpeg");
    up.expires = kT0.addSecs(60);
    FileTicket down;
    down.token = token(2);
    down.kind = FileTicket::Kind::Download;
    down.user = QStringLiteral("bob");
    down.entry = up.entry;
    down.entry.line = 7;
    down.expires = kT0.addSecs(60);
    QVERIFY(files->put_ticket(up));
    QVERIFY(files->put_ticket(down));
    QCOMPARE(files->take_ticket(up.token, kT0), FoundTicket(up));
    // Taking a ticket consumes it, so a second take finds nothing.
    QCOMPARE(files->take_ticket(up.token, kT0), FoundTicket(std::in_place));
    // Expired at its hour: gone, and not there afterwards either.
    QCOMPARE(files->take_ticket(down.token, down.expires), FoundTicket(std::in_place));
    QCOMPARE(files->take_ticket(down.token, kT0), FoundTicket(std::in_place));
    QCOMPARE(files->take_ticket(token(3), kT0), FoundTicket(std::in_place));
}

void TestFileStores::sweep_removes_what_nobody_reaches_data() {
    add_backends();
}

void TestFileStores::sweep_removes_what_nobody_reaches() {
    auto files = store();
    QVERIFY(files);
    // kPartialKeep in whole seconds, used to move the clock past the age at which items become
    // sweepable.
    const auto keep = std::chrono::seconds(FileStore::kPartialKeep).count();
    const QByteArray named = random_bytes(FileStore::kMaxChunk * 2, 10);
    const QByteArray loose = random_bytes(5000, 11);
    const QByteArray fresh = random_bytes(6000, 12);
    const QByteArray partial = random_bytes(7000, 13);
    QVERIFY(upload(*files, key_of("alice", named), named, FileStore::kMaxChunk));
    QVERIFY(files->add_entry(entry_of(QStringLiteral("01").repeated(16), "alice", named)));
    QVERIFY(upload(*files, key_of("alice", loose), loose, 1000));
    // This content is committed kPartialKeep after kT0, so at the first late sweep it is too young
    // to go.
    QVERIFY(upload(*files, key_of("alice", fresh), fresh, 1000, kT0.addSecs(keep)));
    QVERIFY(files->append(key_of("bob", partial), 0, partial.left(100), kT0));
    FileTicket t;
    t.token = token(1);
    t.user = QStringLiteral("bob");
    t.expires = kT0.addSecs(30);
    QVERIFY(files->put_ticket(t));
    // Nothing is old enough yet.
    QCOMPARE(files->sweep(kT0.addSecs(10), 100), std::optional<int>(0));
    // The ticket expired, the partial untouched for kPartialKeep, the content nobody names
    // stored that long ago: three. The named content stays, and so does the newer one.
    const QDateTime later = kT0.addSecs(keep + 1);
    QCOMPARE(files->sweep(later, 100), std::optional<int>(3));
    // A second sweep at the same instant finds nothing more.
    QCOMPARE(files->sweep(later, 100), std::optional<int>(0));
    QCOMPARE(files->has_content(key_of("alice", named).sha256), std::optional<bool>(true));
    QCOMPARE(files->has_content(key_of("alice", loose).sha256), std::optional<bool>(false));
    QCOMPARE(files->has_content(key_of("alice", fresh).sha256), std::optional<bool>(true));
    QCOMPARE(files->held(key_of("bob", partial)), std::optional<qint64>(0));
    QCOMPARE(files->take_ticket(t.token, kT0), FoundTicket(std::in_place));
    QCOMPARE(files->total(), std::optional<qint64>(named.size() + fresh.size()));
    QCOMPARE(read_all(*files, key_of("alice", named).sha256, FileStore::kMaxChunk),
             std::optional(named));
    // Its last entry dropped, the content goes at the next sweep; the limit is kept.
    QVERIFY(files->drop_entry(QStringLiteral("01").repeated(16)));
    const QDateTime much_later = later.addSecs(keep + 1);
    // Limit 1 removes one item per sweep. Here two remain, the content whose entry was dropped and
    // the newer content, which is now old enough, so the third sweep finds nothing.
    QCOMPARE(files->sweep(much_later, 1), std::optional<int>(1));
    QCOMPARE(files->sweep(much_later, 1), std::optional<int>(1));
    QCOMPARE(files->sweep(much_later, 1), std::optional<int>(0));
    QCOMPARE(files->total(), std::optional<qint64>(0));
}

// A balancer may send the transfer connection to any node: the token is taken there, once,
// however many nodes ask at the same moment.
void TestFileStores::ticket_taken_once_across_two_nodes() {
    auto a = pg_store();
    auto b = pg_store();
    QVERIFY(a && b);
    constexpr int kTickets = 200;
    for (int i = 0; i < kTickets; ++i) {
        FileTicket t;
        t.token = token(i);
        t.user = QStringLiteral("bob");
        t.expires = kT0.addSecs(60);
        QVERIFY(a->put_ticket(t));
    }
    int taken = 0;
    for (int i = 0; i < kTickets; ++i) {
        // Alternating which node asks first.
        FileStore& first = i % 2 ? static_cast<FileStore&>(*a) : *b;
        FileStore& second = i % 2 ? static_cast<FileStore&>(*b) : *a;
        const auto x = first.take_ticket(token(i), kT0);
        const auto y = second.take_ticket(token(i), kT0);
        // Both calls must succeed as queries. The first asker must always get the ticket, and the
        // total of 200 shows the second never did.
        QVERIFY(x && y);
        taken += int(x->has_value()) + int(y->has_value());
        QVERIFY(x->has_value());
        QCOMPARE(x->value().token, token(i));
    }
    QCOMPARE(taken, kTickets);
}

void TestFileStores::entry_refused_without_its_content() {
    auto files = pg_store();
    QVERIFY(files);
    // Expects the store's warning about the missing content, which also keeps it out of the test
    // output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("files: .*no content"));
    // The entry names content that was never uploaded.
    QVERIFY(!files->add_entry(entry_of(QStringLiteral("01").repeated(16), "alice", "nothing")));
    QCOMPARE(files->entry(QStringLiteral("01").repeated(16)), FoundEntry(std::in_place));
}

// Small appends are joined into chunks of kChunk and more; none passes kMaxChunk, and
// a dropped upload leaves no chunk once swept.
void TestFileStores::chunks_stay_within_their_bounds() {
    auto files = pg_store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(3 * FileStore::kMaxChunk + 1, 14);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    // The 40,000-byte appends must be joined into larger rows; the bound allows about one row per
    // kChunk of the upload, plus two.
    QVERIFY(upload(*files, key, bytes, 40'000));
    const QByteArray other = random_bytes(FileStore::kMaxChunk, 15);
    QVERIFY(files->append(key_of("bob", other), 0, other.left(300'000), kT0));
    {
        // Reads file_chunks directly over a separate connection named "look".
        QSqlDatabase db = _cluster.open(_database, QStringLiteral("look"));
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT count(*), max(octet_length(bytes)),"
                       " min(octet_length(bytes)) FROM file_chunks"));
        QVERIFY(q.next());
        const int chunks = q.value(0).toInt();
        QVERIFY2(chunks <= 3 * FileStore::kMaxChunk / PostgresFileStore::kChunk + 2,
                 qPrintable(QString::number(chunks)));
        QVERIFY(q.value(1).toLongLong() <= FileStore::kMaxChunk);
    }
    // The handle left scope with the block above, so the connection is no longer in use when it is
    // removed.
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    QVERIFY(files->drop_partial(key_of("bob", other)));
    const QDateTime later = kT0.addSecs(std::chrono::seconds(FileStore::kPartialKeep).count() + 1);
    // Several sweeps past kPartialKeep must clear the dropped partial's chunks, and file_dead must
    // be empty as well.
    for (int i = 0; i < 5; ++i)
        QVERIFY(files->sweep(later, 100));
    {
        QSqlDatabase db = _cluster.open(_database, QStringLiteral("look"));
        QSqlQuery q(db);
        QVERIFY(q.exec("SELECT (SELECT count(*) FROM file_chunks),"
                       " (SELECT count(*) FROM file_dead)"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        QCOMPARE(q.value(1).toInt(), 0);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
}

// A store over a stopped database answers nothing at once, and works again when it is
// back.
void TestFileStores::database_down_reads_as_nothing() {
    auto files = pg_store();
    QVERIFY(files);
    const QByteArray bytes = random_bytes(1000, 16);
    const UploadKey key = key_of(QStringLiteral("alice"), bytes);
    QVERIFY(upload(*files, key, bytes, 1000));
    // The database stops while the store still holds its connection.
    _cluster.stop();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(files->read_content(key.sha256, 0, 100), std::nullopt);
    QCOMPARE(files->has_content(key.sha256), std::nullopt);
    QCOMPARE(files->total(), std::nullopt);
    QVERIFY(!files->append(key_of("bob", bytes), 0, bytes, kT0));
    QCOMPARE(files->take_ticket(token(1), kT0), std::nullopt);
    QCOMPARE(files->sweep(kT0, 10), std::nullopt);
    // Each call above must fail with nullopt or false instead of blocking, and together they must
    // finish within 5 seconds.
    QVERIFY(timer.elapsed() < 5'000);
    // resume() returns an error value, so an empty result means the cluster is back.
    QVERIFY(!_cluster.resume());
    // Polls for up to 20 seconds until the store reaches the database again on its own.
    QTRY_VERIFY_WITH_TIMEOUT(files->has_content(key.sha256) == std::optional<bool>(true), 20'000);
    QCOMPARE(read_all(*files, key.sha256, 1000), std::optional(bytes));
}

QTEST_GUILESS_MAIN(TestFileStores)
#include "tst_file_stores.moc"
