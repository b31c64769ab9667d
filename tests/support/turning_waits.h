#pragma once

// Waits on a FakeServer that keep this thread's event loop turning. FakeServer's own waits
// hold the loop still, which is right while the client blocks anyway, but a client that
// works through the event loop (a timer, a connect handed over from another thread)
// would then never get its turn.

#include "support/fake_server.h"

#include <QTest>

namespace nuvra::support {

// The next accepted connection, or nullptr after timeout_ms; owned by the server object.
inline QTcpSocket* next_peer_turning(FakeServer& server, int timeout_ms = 10000) {
    if (!QTest::qWaitFor([&] { return server.listener().hasPendingConnections(); }, timeout_ms))
        return nullptr;
    QTcpSocket* peer = server.listener().nextPendingConnection();
    peer->setParent(&server);
    return peer;
}

// Reads from peer until at least `size` bytes have arrived in total, or the timeout.
inline QByteArray read_turning(QTcpSocket* peer, qsizetype size, int timeout_ms = 10000) {
    QByteArray got;
    // Short of `size` at the timeout, what came is returned: the caller compares it.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            got += peer->readAll();
            return got.size() >= size;
        },
        timeout_ms));
    return got;
}

} // namespace nuvra::support
