// One client's arbitrary bytes into the server's Room, beside a second client logged in
// as "bob", with an in-memory account store. Nothing may crash; both clients' output must
// be a clean stream of protocol messages, bounded by the input; once the fuzzed client
// is gone, only bob is online. The same stream, read as a balancer's PROXY header in the
// same chunks, gives one verdict however it is cut, within the bytes it was given.
//
// Input: byte 0 = chunk-length count - 1 (low 3 bits); then that many bytes, each a chunk
// length of 1..256, used in turn; the rest is the client's stream. Accounts "alice" and
// "bob" exist; alice's password is "password", bob's one the input cannot guess, since a
// correct login as bob would rightly take his session over (the room's tests cover that).
#include "connection/stream_decoder.h"
#include "fuzz/fuzz_support.h"
#include "server/account_store.h"
#include "server/proxy_header.h"
#include "server/room.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>
#include <cstdint>
#include <memory>
#include <vector>

using nuvra::server::AccountStore;
using nuvra::server::Room;

namespace {

// Output may be a few times the input (a short command earns a longer answer, a login
// is announced to everyone), never more than this.
constexpr qsizetype kOutputFactor = 16;
constexpr qsizetype kOutputAllowance = 64 * 1024;

const QString kPassword = QStringLiteral("password");
const QString kBobPassword = QStringLiteral("bob-4f9c2e71d8a3");

const QSet<QString> kServerTypes = {"login_response", "error",        "message",
                                    "private",        "notification", "user_list"};

class RecordingPeer final : public nuvra::server::Peer {
public:
    void send(const QByteArray& bytes) override {
        NUVRA_FUZZ_CHECK(!closed);
        sent += bytes.size();
        for (const QJsonValue& v : _decoder.feed(bytes)) {
            NUVRA_FUZZ_CHECK(v.isObject());
            const QJsonObject o = v.toObject();
            if (o.contains("type")) {
                NUVRA_FUZZ_CHECK(kServerTypes.contains(o.value("type").toString()));
                if (o.value("type") == "login_response" &&
                    o.value("status").toString() == "success")
                    logged_in = true;
            } else {
                // The reply to a registration.
                const QString status = o.value("status").toString();
                NUVRA_FUZZ_CHECK(status == "ok" || status == "error");
            }
        }
        NUVRA_FUZZ_CHECK(!_decoder.failed());
    }
    qint64 backlog() const override { return 0; }
    void close(bool) override { closed = true; }
    QString describe() const override { return QStringLiteral("fuzz"); }

    qsizetype sent = 0;
    bool closed = false;
    bool logged_in = false;

private:
    nuvra::connection::StreamDecoder _decoder;
};

void create_account(AccountStore& store, const QString& name, const QString& password) {
    bool ok = false;
    store.create(name, password, nullptr, [&ok](const AccountStore::Result& r) { ok = r.ok; });
    NUVRA_FUZZ_CHECK(ok);
}

// The server takes every byte of an incomplete header as header, so no longer input may end
// the header sooner, and a verdict once given stays.
void check_proxy_header(QByteArrayView stream, const std::vector<int>& sizes) {
    using nuvra::server::ProxyHeader;
    using nuvra::server::ProxyHeaderIncomplete;
    const auto whole = nuvra::server::parse_proxy_header(stream);
    if (const auto* h = std::get_if<ProxyHeader>(&whole)) {
        NUVRA_FUZZ_CHECK(h->length > 0 && h->length <= stream.size());
        NUVRA_FUZZ_CHECK(h->length <= nuvra::server::kMaxProxyHeader);
    }
    if (std::holds_alternative<ProxyHeaderIncomplete>(whole))
        NUVRA_FUZZ_CHECK(stream.size() < nuvra::server::kMaxProxyHeader);
    qsizetype at = 0;
    for (size_t k = 0; at < stream.size(); k = (k + 1) % sizes.size()) {
        at = std::min<qsizetype>(at + sizes[k], stream.size());
        const auto part = nuvra::server::parse_proxy_header(stream.first(at));
        if (std::holds_alternative<ProxyHeaderIncomplete>(part))
            continue;
        NUVRA_FUZZ_CHECK(part.index() == whole.index());
        if (const auto* h = std::get_if<ProxyHeader>(&part)) {
            const auto& w = std::get<ProxyHeader>(whole);
            NUVRA_FUZZ_CHECK(h->length == w.length && h->address == w.address && h->port == w.port);
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv); // for the SQL driver plugin
    QLoggingCategory::setFilterRules(QStringLiteral("nuvra.server.info=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = nuvra::fuzz::chunked_input(data, size);
    if (!input)
        return 0;
    const std::vector<int>& sizes = input->sizes;
    const QByteArrayView stream = input->stream;
    check_proxy_header(stream, sizes);

    AccountStore store(AccountStore::HashCost::minimal(), AccountStore::Mode::Inline);
    NUVRA_FUZZ_CHECK(!store.open(QStringLiteral(":memory:")));
    create_account(store, QStringLiteral("alice"), kPassword);
    create_account(store, QStringLiteral("bob"), kBobPassword);

    // Every answer at once: no event loop runs here to fire a timer.
    Room::Limits limits;
    limits.refusal_delay = limits.list_period = limits.list_period_per_user = {};
    auto room = std::make_unique<Room>(store, limits);
    RecordingPeer bob, client;
    const Room::SessionId bob_id = room->add(bob);
    room->receive(bob_id, R"({"type": "login", "username": "bob", "password": ")" +
                              kBobPassword.toUtf8() + R"("})");
    NUVRA_FUZZ_CHECK(bob.logged_in);
    const qsizetype bob_before = bob.sent;

    const Room::SessionId id = room->add(client);
    qsizetype at = 0;
    for (size_t k = 0; at < stream.size() && !client.closed; k = (k + 1) % sizes.size()) {
        const qsizetype n = std::min<qsizetype>(sizes[k], stream.size() - at);
        room->receive(id, stream.sliced(at, n));
        at += n;
        NUVRA_FUZZ_CHECK(room->sessions() <= 2);
        NUVRA_FUZZ_CHECK(room->online().size() <= 2);
    }
    NUVRA_FUZZ_CHECK(!bob.closed);
    const qsizetype limit = kOutputFactor * stream.size() + kOutputAllowance;
    NUVRA_FUZZ_CHECK(client.sent <= limit);
    NUVRA_FUZZ_CHECK(bob.sent - bob_before <= limit);

    if (!client.closed)
        room->remove(id);
    NUVRA_FUZZ_CHECK(room->sessions() == 1);
    NUVRA_FUZZ_CHECK(room->online() == QStringList{QStringLiteral("bob")});
    room->remove(bob_id);
    NUVRA_FUZZ_CHECK(room->sessions() == 0);
    NUVRA_FUZZ_CHECK(room->online().isEmpty());
    return 0;
}
