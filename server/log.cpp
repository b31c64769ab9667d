/*
 * Routes every Qt message through handle(). Messages outside the server's category pass a shared
 * rate limit, and each message is folded to one line. A run of identical lines is written once,
 * with a count that flush_repeats adds before the next different line. The Sink holds the output,
 * format and node under one mutex.
 */
#include "server/log.h"

#include "connection/wire.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nuvra::server {
namespace {
// The number of characters of peer text that log_quote keeps before cutting it and adding an
// ellipsis.
constexpr qsizetype kMaxLogged = 64;
// A busy server logs every connection; a flood of them is summed up instead of filling
// the disk.
constexpr Rate kConnectionLines{10, 100};
// A room of a few thousand logs in and out at more than that at a start of day.
constexpr Rate kSessionLines{50, 500};

const char* level_name(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "error";
    case QtFatalMsg:
        return "fatal";
    }
    return "info";
}

// Loops because write() may take only part of the buffer; an interrupted call is retried, and any
// other error or a zero return drops the rest.
void write_all(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, std::size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a log that cannot be written is not worth ending the server for
        p += n;
        left -= n;
    }
}

// Every field is read and changed only under mutex, so lines from several threads are written
// whole, one after another.
struct Sink {
    std::mutex mutex;
    int fd = STDERR_FILENO; // guarded by mutex
    QString path;           // guarded by mutex; empty: standard error
    QString node;           // guarded by mutex
    bool json = false;      // guarded by mutex
    QByteArray last;        // guarded by mutex; the last line's text and level, for repeats
    LogLine last_line;      // guarded by mutex
    qint64 repeated = 0;    // guarded by mutex
};

Sink& sink() {
    static Sink s;
    return s;
}

// O_APPEND keeps every write at the end of the file, and O_CLOEXEC keeps the descriptor out of
// child processes.
int open_log(const QString& path) {
    // Only the server's user reads its log: it names users and their addresses.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0600);
}

// Writes the count as a copy of the last line with the current time, so it follows that line's
// single copy.
void flush_repeats(Sink& s) { // under s.mutex
    if (s.repeated == 0)
        return;
    LogLine note = s.last_line;
    note.time = QDateTime::currentDateTimeUtc();
    note.message = QStringLiteral("(the line before repeated %1 more times)").arg(s.repeated);
    write_all(s.fd, format_log_line(note, s.json));
    s.repeated = 0;
}

// Qt's own messages (a TLS backend's, the SQL drivers') come at whatever rate their cause
// comes, which may be a peer's.
LogThrottle& qt_log() {
    static LogThrottle throttle(kConnectionLines, "Qt's messages");
    return throttle;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Fatal messages and the server's own category are never throttled; any other category spends
    // Qt's shared budget, and a message it drops is not counted as a repeat.
    if (type != QtFatalMsg && qstrcmp(context.category, "nuvra.server") != 0 && !qt_log().allow())
        return;
    Sink& s = sink();
    LogLine line;
    line.time = QDateTime::currentDateTimeUtc();
    line.type = type;
    line.category = QString::fromLatin1(context.category ? context.category : "default");
    line.message = fold_log_text(text);
    if (!line.message.isEmpty()) {
        std::lock_guard lock(s.mutex);
        line.node = s.node;
        // Category, level and text are joined with NUL bytes, so the same text at another level or
        // in another category starts a new run.
        const QByteArray key =
            line.category.toUtf8() + '\0' + char('0' + int(type)) + '\0' + line.message.toUtf8();
        if (key == s.last) {
            ++s.repeated;
        } else {
            flush_repeats(s);
            s.last = key;
            s.last_line = line;
            write_all(s.fd, format_log_line(line, s.json));
        }
    }
    // Aborts only after the line is written and the lock is released, so the fatal message reaches
    // the log.
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

Q_LOGGING_CATEGORY(lc_server, "nuvra.server")

QString log_quote(const QString& text) {
    // Cuts at kMaxLogged UTF-16 units; a cut that splits a surrogate pair drops the lone high
    // half.
    QString cut = text.left(kMaxLogged);
    if (cut.size() > 0 && cut.back().isHighSurrogate())
        cut.chop(1);
    QString out = QString::fromLatin1(connection::write_string(cut, connection::Form::Ascii));
    if (text.size() > cut.size())
        out += QStringLiteral("...");
    return out;
}

LogThrottle::LogThrottle(Rate rate, const char* what)
    : _bucket(rate, TokenBucket::Clock::now())
    , _what(what) {}

// Spends one token per line; the count of refused lines goes out through lc_server, which handle()
// never throttles, just before the line that passes.
bool LogThrottle::allow() {
    std::lock_guard lock(_mutex);
    if (!_bucket.take(1, TokenBucket::Clock::now())) {
        ++_left_out;
        return false;
    }
    if (_left_out > 0) {
        qCInfo(lc_server).noquote() << _left_out << "lines about" << _what << "left out";
        _left_out = 0;
    }
    return true;
}

LogThrottle& connection_log() {
    static LogThrottle throttle(kConnectionLines, "connections");
    return throttle;
}

LogThrottle& refusal_log() {
    static LogThrottle throttle(kConnectionLines, "refused logins");
    return throttle;
}

LogThrottle& registration_log() {
    static LogThrottle throttle(kConnectionLines, "registrations");
    return throttle;
}

LogThrottle& session_log() {
    static LogThrottle throttle(kSessionLines, "logins and logouts");
    return throttle;
}

QString fold_log_text(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Trims each line, drops blank ones and joins the rest with " | ": "a\n\n  b \n" gives "a |
    // b".
    for (QStringView piece : QStringView(text).split(u'\n')) {
        const QString trimmed = piece.trimmed().toString();
        if (trimmed.isEmpty())
            continue;
        if (!out.isEmpty())
            out += QStringLiteral(" | ");
        out += trimmed;
    }
    // Control characters left inside a line, such as a tab, become spaces.
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return out.trimmed();
}

QByteArray format_log_line(const LogLine& line, bool json) {
    const QString time = line.time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    // Plain text leaves out the server's own category and the default one; JSON always carries the
    // category.
    const bool ours =
        line.category == QLatin1String("nuvra.server") || line.category == QLatin1String("default");
    if (json) {
        QJsonObject o{{QStringLiteral("time"), time},
                      {QStringLiteral("level"), QString::fromLatin1(level_name(line.type))},
                      {QStringLiteral("node"), line.node},
                      {QStringLiteral("category"), line.category},
                      {QStringLiteral("message"), line.message}};
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    }
    QString out = time + u' ' + QString::fromLatin1(level_name(line.type));
    if (!line.node.isEmpty())
        out += QStringLiteral(" [%1]").arg(line.node);
    out += u' ';
    if (!ours)
        out += line.category + QStringLiteral(": ");
    out += line.message;
    return out.toUtf8() + '\n';
}

namespace server_log {

void install() {
    qInstallMessageHandler(handle);
}

void set_node(const QString& node) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.node = fold_log_text(node);
}

void set_json(bool json) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.json = json;
}

std::optional<QString> set_file(const QString& path) {
    // The file is opened before the lock is taken, so on failure the sink keeps its old descriptor
    // and path.
    const int fd = path.isEmpty() ? STDERR_FILENO : open_log(path);
    if (fd < 0)
        return QStringLiteral("cannot open %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    // Pending repeats go to the old output before the swap, and standard error is never closed.
    flush_repeats(s);
    if (s.fd != STDERR_FILENO)
        ::close(s.fd);
    s.fd = fd;
    s.path = path;
    return std::nullopt;
}

std::optional<QString> reopen() {
    // Copies the path and releases the lock first, because set_file takes the same non-recursive
    // mutex.
    QString path;
    {
        Sink& s = sink();
        std::lock_guard lock(s.mutex);
        path = s.path;
    }
    if (path.isEmpty())
        return std::nullopt;
    return set_file(path);
}

} // namespace server_log

} // namespace nuvra::server
