#pragma once

// A throwaway PostgreSQL cluster for one test: made in a temporary folder, listening on a
// free loopback port with its socket inside that folder, stopped and removed at the end.
// No system cluster is touched. As root, initdb and pg_ctl run as the postgres user, who
// owns the folder; otherwise as the user running the test.

#include "support/ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace nuvra::support {

class PgCluster {
public:
    static constexpr const char* kUser = "nuvra";

    PgCluster() = default;
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;
    ~PgCluster() {
        stop();
        // What the server wrote belongs to postgres; removing it needs no more than root.
        _dir.reset();
    }

    // Makes and starts the cluster; the failure's description, with the tool's output.
    std::optional<QString> start() {
        const QString bin = bin_dir();
        if (bin.isEmpty())
            return QStringLiteral("no initdb under /usr/lib/postgresql/*/bin: install postgresql");
        _bin = bin;
        _dir =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/nuvra-pg-XXXXXX"));
        if (!_dir->isValid())
            return QStringLiteral("cannot make a temporary folder");
        _password = QString::number(QRandomGenerator::global()->generate64(), 36);
        const QString pwfile = _dir->filePath(QStringLiteral("pwfile"));
        {
            QFile f(pwfile);
            if (!f.open(QIODevice::WriteOnly))
                return QStringLiteral("cannot write %1").arg(pwfile);
            f.write(_password.toUtf8() + '\n');
        }
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw)
                return QStringLiteral("no postgres user: install postgresql");
            for (const QString& path : {_dir->path(), pwfile}) {
                if (chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) != 0)
                    return QStringLiteral("cannot give %1 to postgres").arg(path);
            }
        }
        if (auto error = _run(QStringLiteral("initdb"),
                              {QStringLiteral("-D"), data(), QStringLiteral("-U"),
                               QString::fromLatin1(kUser), QStringLiteral("--pwfile=") + pwfile,
                               QStringLiteral("-A"), QStringLiteral("scram-sha-256"),
                               QStringLiteral("-E"), QStringLiteral("UTF8"),
                               QStringLiteral("--locale=C"), QStringLiteral("--no-sync")}))
            return error;
        QFile::remove(pwfile);
        _port = free_port();
        return resume();
    }

    // Server settings beyond the fixture's own, as NAME=VALUE, for the next (re)start.
    void set_settings(QStringList settings) { _settings = std::move(settings); }

    // Starts it again after stop(), on the same port: a database restarted under its users.
    // The old server may still be going away, and its port held a moment longer by the
    // system: it waits for both, and tries again when a start still fails.
    std::optional<QString> resume() {
        std::optional<QString> error;
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            if (!_wait_gone(kGoneWaitMs))
                error = QStringLiteral("the old server of %1 has not gone").arg(data());
            else if (!(error = _start()))
                return std::nullopt;
            QThread::msleep(kRetryPauseMs * (attempt + 1));
        }
        return error;
    }

    // Stops it and starts it on another free port: the database moved. The new port.
    std::optional<QString> move() {
        stop();
        _port = free_port();
        if (auto error = resume())
            return error;
        return std::nullopt;
    }

    // Stops it at once, as a crash would: every connection is cut.
    void stop() {
        if (_dir && _port != 0)
            _run(QStringLiteral("pg_ctl"),
                 {QStringLiteral("-D"), data(), QStringLiteral("-m"), QStringLiteral("immediate"),
                  QStringLiteral("-w"), QStringLiteral("stop")});
    }

    quint16 port() const { return _port; }
    // Give it to the server's processes (PGPASSWORD) or set it in this one's environment:
    // the password never goes on a command line.
    QString password() const { return _password; }
    QString url(const QString& database = QStringLiteral("postgres")) const {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
            .arg(QString::fromLatin1(kUser))
            .arg(_port)
            .arg(database);
    }
    // An environment with the password in it, for a server started with url().
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), _password);
        return env;
    }
    // Sets the password in this process's environment, for stores opened in the test.
    void export_password() const { qputenv("PGPASSWORD", _password.toUtf8()); }

    // A new empty database on the cluster; the failure's description.
    std::optional<QString> create_database(const QString& name) {
        std::optional<QString> error;
        {
            QSqlDatabase db = open(QStringLiteral("postgres"), QStringLiteral("nuvra-pg-admin"));
            if (!db.isOpen())
                error = db.lastError().text();
            else if (QSqlQuery q(db); !q.exec(QStringLiteral("CREATE DATABASE \"%1\"").arg(name)))
                error = q.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("nuvra-pg-admin"));
        return error;
    }

    // A connection of the test's own to a database of the cluster, to look at or change what
    // the server stored. The caller removes it.
    QSqlDatabase open(const QString& database, const QString& connection) const {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(_port);
        db.setDatabaseName(database);
        db.setUserName(QString::fromLatin1(kUser));
        db.setPassword(_password);
        db.open();
        return db;
    }

    // The server's own log, for a failure's message.
    QString log() const {
        QFile f(_dir ? _dir->filePath(QStringLiteral("server.log")) : QString());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static QString bin_dir() {
        QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
        for (const QString& v : versions) {
            const QString bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
            if (QFile::exists(bin + QStringLiteral("/initdb")))
                return bin;
        }
        return {};
    }

private:
    static constexpr int kStartAttempts = 5;
    static constexpr int kGoneWaitMs = 30'000;
    static constexpr int kRetryPauseMs = 200;

    std::optional<QString> _start() {
        QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1"
                                         " -c fsync=off -c max_connections=200")
                              .arg(_port)
                              .arg(_dir->path());
        for (const QString& setting : _settings)
            options += QStringLiteral(" -c ") + setting;
        return _run(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), data(), QStringLiteral("-l"),
                     _dir->filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
                     QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                     QStringLiteral("start")});
    }

    // No postmaster left in the folder and nothing on the port, within `ms`.
    bool _wait_gone(int ms) const {
        QElapsedTimer t;
        t.start();
        while (QFile::exists(data() + QStringLiteral("/postmaster.pid")) || !_port_free()) {
            if (t.elapsed() > ms)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    bool _port_free() const {
        QTcpServer probe;
        const bool free = probe.listen(QHostAddress(QHostAddress::LocalHost), _port);
        probe.close();
        return free;
    }

    QString data() const { return _dir->filePath(QStringLiteral("data")); }

    std::optional<QString> _run(const QString& tool, const QStringList& args) const {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The folder is the tools' own; the test's working folder may be closed to postgres.
        p.setWorkingDirectory(_dir->path());
        const QString program = _bin + QLatin1Char('/') + tool;
        if (geteuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                QStringLiteral("--"), program} +
                        args);
        else
            p.start(program, args);
        if (!p.waitForFinished(120'000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0)
            return QStringLiteral("%1 failed: %2").arg(tool, QString::fromLocal8Bit(p.readAll()));
        return std::nullopt;
    }

    QString _bin;
    std::unique_ptr<QTemporaryDir> _dir;
    QString _password;
    QStringList _settings;
    quint16 _port = 0;
};

} // namespace nuvra::support
