#pragma once

// The nuvra-server program built beside the test or benchmark.

#include "support/process_stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

namespace nuvra::support {

// The nuvra-server program built beside the test. Started at once on a port of its own
// choosing with its log appended to a file (the fault suites), or started and killed as often
// as a test needs, on the port it asks for, with its log kept in memory (the end-to-end
// suites, which restart a server where its clients knew it). `db` is an SQLite file, or a
// postgresql:// URL for a node on a shared database (with set_environment() giving it the
// password).
class ServerProcess {
public:
    static constexpr int kStartTimeoutMs = 15000;
    static constexpr int kPollMs = 20;

    // Not running until start().
    ServerProcess() = default;
    // `fd_limit`: the server's descriptor limit, soft and hard; 0 leaves this process's.
    ServerProcess(const QString& db, const QString& log, const QStringList& options = {},
                  rlim_t fd_limit = 0)
        : _log_path(log) {
        _process.setStandardErrorFile(log, QIODevice::Append);
        _launch(db, 0, options, fd_limit);
    }
    ~ServerProcess() { kill(); }

    // Starts it at 127.0.0.1:port (0: the system chooses) and waits until it listens; the
    // port it listens on, or 0.
    quint16 start(const QString& db, quint16 port, const QStringList& options = {}) {
        _launch(db, port, options, 0);
        return wait_listening();
    }

    // Waits for the "listening on" line; the port, or 0.
    quint16 wait_listening() {
        static const QRegularExpression listening(
            QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kStartTimeoutMs && _process.state() != QProcess::NotRunning) {
            const auto m = listening.match(log_since_start());
            if (m.hasMatch())
                return _port = quint16(m.captured(1).toUInt());
            QTest::qWait(kPollMs);
        }
        return 0;
    }
    quint16 port() const { return _port; }
    // For the next start.
    void set_environment(const QProcessEnvironment& env) { _process.setProcessEnvironment(env); }
    // Waits for it to end by itself: its exit status, or -1 (still running, or killed).
    int wait_exit() {
        if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(kStartTimeoutMs))
            return -1;
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
    pid_t pid() const { return pid_t(_process.processId()); }
    bool running() const { return _process.state() == QProcess::Running; }

    // SIGTERM, and the exit status it ended with (-1: no normal end).
    int terminate() {
        ::kill(pid(), SIGTERM);
        if (!_process.waitForFinished(kStartTimeoutMs) ||
            _process.exitStatus() != QProcess::NormalExit)
            return -1;
        return _process.exitCode();
    }
    // SIGKILL: no goodbye to any client.
    void kill() {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.kill();
        _process.waitForFinished(kStartTimeoutMs);
    }
    // User and system CPU time so far, in clock ticks.
    qint64 cpu_ticks() const { return support::cpu_ticks(pid()).total(); }
    qint64 resident_kib() const { return support::resident_kib(pid()); }

    // Everything it has written to its standard error since it was last started.
    QString log_since_start() {
        if (_log_path.isEmpty()) {
            _log += QString::fromUtf8(_process.readAllStandardError());
            return _log;
        }
        QFile f(_log_path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(_log_start);
        return QString::fromUtf8(f.readAll());
    }

private:
    void _launch(const QString& db, quint16 port, const QStringList& options, rlim_t fd_limit) {
        _log.clear();
        if (!_log_path.isEmpty())
            _log_start = QFile(_log_path).size();
        const bool shared = db.startsWith(QStringLiteral("postgresql://"));
        const QString program = QCoreApplication::applicationDirPath() + "/nuvra-server";
        const QStringList arguments =
            QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port),
                        shared ? "--database" : "--db", db} +
            options;
        // The server raises its soft limit to the hard one, so both are set, by prlimit(1),
        // which then runs the server in its own process. (A child process modifier would
        // make QProcess fork, which ThreadSanitizer refuses here.)
        if (fd_limit)
            _process.start(
                QStringLiteral("prlimit"),
                QStringList{QStringLiteral("--nofile=%1:%1").arg(fd_limit), "--", program} +
                    arguments);
        else
            _process.start(program, arguments);
    }

    QProcess _process;
    QString _log_path; // empty: the log is kept in memory
    qint64 _log_start = 0;
    QString _log;
    quint16 _port = 0;
};

} // namespace nuvra::support
