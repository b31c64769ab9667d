#pragma once

// A desktop of the test's own: a D-Bus session bus, and an X display with nothing on it,
// so no real desktop service sees what a test does and none answers it.

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nuvra::support {

inline constexpr int kDesktopStartMs = 30000;

// A program started without fork() (which ThreadSanitizer refuses in a process that has
// threads), that writes one line to the descriptor handed to it once it is ready.
class ReadyLineProcess {
public:
    ReadyLineProcess() = default;
    ReadyLineProcess(const ReadyLineProcess&) = delete;
    ReadyLineProcess& operator=(const ReadyLineProcess&) = delete;

    // program's arguments; the ready line comes on descriptor ready_fd of the program.
    // Returns the line, or empty when the program did not start or said nothing.
    QString start(const QString& program_name, const QStringList& arguments, int ready_fd) {
        const QString program = QStandardPaths::findExecutable(program_name);
        if (program.isEmpty())
            return QString();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return QString();
        std::vector<QByteArray> args{QFile::encodeName(program)};
        for (const QString& a : arguments)
            args.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], ready_fd);
        // Its complaints are noise, and one left behind by a crashed test must not hold
        // the runner's output open.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (ready_fd != STDOUT_FILENO)
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned =
            posix_spawn(&_pid, args[0].constData(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            _pid = 0;
            ::close(out[0]);
            return QString();
        }
        QByteArray line;
        pollfd readable{out[0], POLLIN, 0};
        while (!line.endsWith('\n') && poll(&readable, 1, kDesktopStartMs) == 1) {
            char c;
            if (::read(out[0], &c, 1) != 1)
                break;
            line += c;
        }
        ::close(out[0]);
        return QString::fromUtf8(line).trimmed();
    }

    ~ReadyLineProcess() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
        }
    }

private:
    pid_t _pid = 0;
};

// A bus of its own for the test: no service files, so nothing is ever started on it.
class PrivateBus {
public:
    bool start() {
        if (!_dir.isValid())
            return false;
        QFile config(_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QString::fromLatin1(kConfig).arg(_dir.path()).toUtf8());
        config.close();
        address = _daemon.start(QStringLiteral("dbus-daemon"),
                                {QStringLiteral("--config-file=") + config.fileName(),
                                 QStringLiteral("--print-address"), QStringLiteral("--nofork")},
                                STDOUT_FILENO);
        return !address.isEmpty();
    }

    QString address;

private:
    static constexpr const char* kConfig = R"(<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    QTemporaryDir _dir;
    ReadyLineProcess _daemon;
};

// An X display with no window manager and no tray, reachable only through its local socket.
class PrivateDisplay {
public:
    bool start() {
        constexpr int kReadyFd = 3;
        const QString number = _server.start(
            QStringLiteral("Xvfb"),
            {QStringLiteral("-displayfd"), QString::number(kReadyFd), QStringLiteral("-nolisten"),
             QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
             QStringLiteral("1280x1024x24")},
            kReadyFd);
        if (number.isEmpty())
            return false;
        name = QLatin1Char(':') + number;
        return true;
    }

    QString name; // for DISPLAY

private:
    ReadyLineProcess _server;
};

} // namespace nuvra::support
