#pragma once

#include <QByteArrayView>
#include <QString>
#include <memory>

namespace nuvra::connection {

namespace detail {
struct Sha256State;
}

// SHA-256 over bytes fed in pieces, by GnuTLS, which uses the processor's SHA instructions
// where it has them (several times QCryptographicHash's speed on a file of many MiB).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(QByteArrayView bytes);
    // The digest of everything added, as 64 lowercase hex digits; the hash starts afresh.
    QString hex();

    static QString of(QByteArrayView bytes);

private:
    std::unique_ptr<detail::Sha256State> _state;
};

} // namespace nuvra::connection
