#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <initializer_list>
#include <memory>
#include <vector>

namespace nuvra::server {

// Turns POSIX signals into a Qt signal on the event loop: the handler only writes the
// signal number to a socket pair, which a QSocketNotifier watches. One per process.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(std::initializer_list<int> signal_numbers, QObject* parent = nullptr);
    ~SignalWatcher() override;

signals:
    void caught(int signal_number);

private:
    void _read_pending();

    std::vector<int> _watched;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace nuvra::server
