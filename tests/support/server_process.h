#pragma once

// The nuvra-server program built beside the test or benchmark, started on a port of its
// own choosing.

#include "support/process_stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

namespace nuvra::support {

// The nuvra-server program on a port of its choosing, its log in a file.
class ServerProcess {
public:
    static constexpr int kStartTimeoutMs = 10000;

    ServerProcess(const QString& db, const QString& log, const QStringList& options = {},
                  rlim_t fd_limit = 0)
        : _log_path(log) {
        _process.setStandardErrorFile(log, QIODevice::Append);
        // The child inherits this process's limit; lowered for the start only. (A child
        // process modifier would make QProcess fork, which ThreadSanitizer refuses here.)
        rlimit ours{};
        ::getrlimit(RLIMIT_NOFILE, &ours);
        if (fd_limit) {
            rlimit lower = ours;
            lower.rlim_cur = fd_limit;
            ::setrlimit(RLIMIT_NOFILE, &lower);
        }
        _process.start(QCoreApplication::applicationDirPath() + "/nuvra-server",
                       QStringList{"--listen", "127.0.0.1:0", "--db", db} + options);
        if (fd_limit) {
            _process.waitForStarted(kStartTimeoutMs);
            ::setrlimit(RLIMIT_NOFILE, &ours);
        }
    }
    ~ServerProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(kStartTimeoutMs);
        }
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
            QTest::qWait(20);
        }
        return 0;
    }
    quint16 port() const { return _port; }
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
    // User and system CPU time so far, in clock ticks.
    qint64 cpu_ticks() const { return support::cpu_ticks(pid()).total(); }
    qint64 resident_kib() const { return support::resident_kib(pid()); }

    QString log_since_start() {
        QFile f(_log_path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(_log_start);
        return QString::fromUtf8(f.readAll());
    }

private:
    QProcess _process;
    QString _log_path;
    qint64 _log_start = QFile(_log_path).size();
    quint16 _port = 0;
};

} // namespace nuvra::support
