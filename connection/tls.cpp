#include "connection/tls.h"

#include "connection/fd_wait.h"
#include "connection/small_file.h"

#include <QFile>
#include <QStringList>
#include <QUrl>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace nuvra::connection {
namespace {

// Nothing older than TLS 1.2 is ever offered or accepted.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
const QString kTooOld = QStringLiteral("服务器不支持 TLS 1.2 或更新的协议");

bool retry(int code) {
    return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED;
}

} // namespace

namespace detail {

struct TlsState {
    explicit TlsState(int descriptor)
        : fd(descriptor) {}
    ~TlsState() {
        if (session)
            gnutls_deinit(session);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
    }

    const int fd;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    // The last failure of the socket calls, one per direction: the receiving side (the
    // handshake, then the reader) and the sending side never touch the other's.
    int pull_errno = 0;
    int push_errno = 0;
    std::optional<QString> write_failure; // the writer's only
    // What the certificate must name and be for; GnuTLS keeps pointers to these.
    QByteArray expected_name;
    in_addr expected_address{};
    bool expect_address = false;
    gnutls_typed_vdata_st expected[2]{};
    // What the check of the server's certificate found, for the failure's text.
    unsigned verify_status = 0;
    bool no_alt_name = false;

    // gnutls_strerror's texts for socket failures say only which direction failed.
    QString describe(int code) const {
        if (code == GNUTLS_E_PULL_ERROR && pull_errno != 0)
            return errno_text(pull_errno);
        if (code == GNUTLS_E_PUSH_ERROR && push_errno != 0)
            return errno_text(push_errno);
        return QStringLiteral("TLS 错误：") + QString::fromUtf8(gnutls_strerror(code));
    }
};

} // namespace detail

namespace {

using State = detail::TlsState;

ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* s = static_cast<State*>(p);
    const ssize_t n = ::recv(s->fd, data, size, 0);
    if (n < 0)
        s->pull_errno = errno; // GnuTLS reads errno itself right after this returns
    return n;
}

ssize_t push(gnutls_transport_ptr_t p, const giovec_t* iov, int count) {
    auto* s = static_cast<State*>(p);
    msghdr message{};
    message.msg_iov = reinterpret_cast<iovec*>(const_cast<giovec_t*>(iov));
    message.msg_iovlen = size_t(count);
    const ssize_t n = ::sendmsg(s->fd, &message, MSG_NOSIGNAL);
    if (n < 0)
        s->push_errno = errno;
    return n;
}

int pull_timeout(gnutls_transport_ptr_t p, unsigned int ms) {
    pollfd fd{static_cast<State*>(p)->fd, POLLIN, 0};
    return ::poll(&fd, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : int(ms));
}

// The verifier's findings, one short phrase each; GnuTLS's own summary is English.
QString verify_status_text(unsigned status) {
    static const std::pair<unsigned, const char16_t*> kFindings[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, u"签发者未知"},
        {GNUTLS_CERT_SIGNER_NOT_CA, u"签发者不是证书颁发机构"},
        {GNUTLS_CERT_SIGNATURE_FAILURE, u"签名无效"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, u"使用了不安全的算法"},
        {GNUTLS_CERT_NOT_ACTIVATED, u"尚未生效"},
        {GNUTLS_CERT_EXPIRED, u"已过期"},
        {GNUTLS_CERT_REVOKED, u"已被吊销"},
        {GNUTLS_CERT_UNEXPECTED_OWNER, u"名称与主机不符"},
        {GNUTLS_CERT_PURPOSE_MISMATCH, u"用途不符"},
        {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, u"签发者的约束不允许"},
        {GNUTLS_CERT_MISMATCH, u"与此前的证书不同"},
    };
    QStringList found;
    for (const auto& [bit, text] : kFindings) {
        if (status & bit)
            found << QString::fromUtf16(text);
    }
    return found.join(u'，');
}

QString certificate_failure(const State& s, const QString& host) {
    if (s.no_alt_name)
        return QStringLiteral("TLS 证书只在通用名称中写了 %1，没有写在主体备用名称中").arg(host);
    const unsigned status = s.verify_status;
    const QString detail = verify_status_text(status);
    const unsigned other = status & ~unsigned(GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER);
    const QString text = (status & GNUTLS_CERT_UNEXPECTED_OWNER) && other == 0
                             ? QStringLiteral("TLS 证书与主机 %1 不符").arg(host)
                             : QStringLiteral("TLS 证书不受信任");
    return detail.isEmpty() ? text : text + u'（' + detail + u'）';
}

QString handshake_failure(const State& s, int code, const QString& host) {
    if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
        return certificate_failure(s, host);
    const QString prefix = QStringLiteral("TLS 握手失败：");
    if (code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR)
        return prefix + s.describe(code);
    if (code == GNUTLS_E_PREMATURE_TERMINATION)
        return prefix + QStringLiteral("服务器关闭了连接");
    const QString text = QString::fromUtf8(gnutls_strerror(code));
    if (code == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        const auto alert = gnutls_alert_get(s.session);
        const char* name = gnutls_alert_get_name(alert);
        const QString detail =
            name ? QStringLiteral("（%1）").arg(QString::fromUtf8(name)) : QString();
        if (alert == GNUTLS_A_PROTOCOL_VERSION)
            return prefix + kTooOld + detail;
        return prefix + text + detail;
    }
    if (code == GNUTLS_E_UNSUPPORTED_VERSION_PACKET)
        return prefix + kTooOld + u'（' + text + u'）';
    // What a plain server answers a ClientHello with is no TLS record at all.
    if (code == GNUTLS_E_UNEXPECTED_PACKET || code == GNUTLS_E_UNEXPECTED_PACKET_LENGTH)
        return prefix + QStringLiteral("服务器的回答不是 TLS（") + text + u'）';
    return prefix + text;
}

// The authorities' bytes: kept from the configuration, or read now, never by blocking.
std::variant<QByteArray, QString> ca_bytes(const TlsTrust& trust) {
    if (!trust.ca_pem.isEmpty())
        return trust.ca_pem;
    const SmallFile file = read_small_file(trust.ca_file, kMaxCaFile);
    if (file.status != SmallFile::Status::Read)
        return QStringLiteral("TLS：无法读取 %1 中的证书颁发机构：%2")
            .arg(trust.ca_file, file.reason);
    return file.bytes;
}

std::optional<QString> load_trust(gnutls_certificate_credentials_t credentials,
                                  const TlsTrust& trust) {
    if (trust.ca_file.isEmpty() && trust.ca_pem.isEmpty()) {
        if (gnutls_certificate_set_x509_system_trust(credentials) <= 0)
            return QStringLiteral("TLS：无法读取系统信任的证书颁发机构");
        return std::nullopt;
    }
    const auto bytes = ca_bytes(trust);
    if (const QString* error = std::get_if<QString>(&bytes))
        return *error;
    const QByteArray& pem = std::get<QByteArray>(bytes);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.constData())),
                              unsigned(pem.size())};
    const int loaded =
        gnutls_certificate_set_x509_trust_mem(credentials, &data, GNUTLS_X509_FMT_PEM);
    if (loaded < 0)
        return QStringLiteral("TLS：无法读取 %1 中的证书颁发机构：%2")
            .arg(trust.ca_file, QString::fromUtf8(gnutls_strerror(loaded)));
    if (loaded == 0)
        return QStringLiteral("TLS：%1 中没有证书").arg(trust.ca_file);
    return std::nullopt;
}

// Whether the server's own certificate names its owner in a subject alternative name of
// the kind asked for. GnuTLS falls back to the common name when a certificate has no DNS
// name, which is how a certificate made for anything else could pass for a server's.
bool names_owner_in_alt_name(gnutls_session_t session, bool address) {
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (!chain || count == 0)
        return false;
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return false;
    bool found = false;
    if (gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
        const int wanted = address ? GNUTLS_SAN_IPADDRESS : GNUTLS_SAN_DNSNAME;
        QByteArray value(256, Qt::Uninitialized);
        for (unsigned i = 0; !found; ++i) {
            size_t size = size_t(value.size());
            unsigned kind = 0;
            int type =
                gnutls_x509_crt_get_subject_alt_name2(crt, i, value.data(), &size, &kind, nullptr);
            if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) {
                value.resize(qsizetype(size));
                type = gnutls_x509_crt_get_subject_alt_name2(crt, i, value.data(), &size, &kind,
                                                             nullptr);
            }
            if (type < 0) // the end of the names, or one that cannot be read
                break;
            found = type == wanted;
        }
    }
    gnutls_x509_crt_deinit(crt);
    return found;
}

// The check of the server's certificate, during the handshake so that a refusal is told
// to the server: the chain, the owner (name or address) and the key purpose, then the
// subject alternative name.
int verify_server(gnutls_session_t session) {
    auto* s = static_cast<State*>(gnutls_session_get_ptr(session));
    unsigned status = 0;
    if (gnutls_certificate_verify_peers(session, s->expected, 2, &status) < 0)
        return GNUTLS_E_CERTIFICATE_ERROR;
    s->verify_status = status;
    if (status != 0)
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    if (!names_owner_in_alt_name(session, s->expect_address)) {
        s->no_alt_name = true;
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
}

// Names go out as the server name and are matched as DNS names; an address (in any form
// the resolver reads as numeric) is matched against the certificate's IP addresses and
// never sent as a name.
int expect_peer(State& s, const QString& host) {
    const QByteArray name = host.toUtf8();
    s.expected[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    s.expected[1].data =
        reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    gnutls_session_set_ptr(s.session, &s);
    gnutls_session_set_verify_function(s.session, verify_server);
    if (::inet_aton(name.constData(), &s.expected_address) != 0) {
        s.expect_address = true;
        s.expected[0].type = GNUTLS_DT_IP_ADDRESS;
        s.expected[0].data = reinterpret_cast<unsigned char*>(&s.expected_address);
        s.expected[0].size = sizeof s.expected_address;
        return 0;
    }
    s.expected_name = QUrl::toAce(host);
    if (s.expected_name.isEmpty())
        s.expected_name = name;
    s.expected[0].type = GNUTLS_DT_DNS_HOSTNAME;
    s.expected[0].data = reinterpret_cast<unsigned char*>(s.expected_name.data());
    return gnutls_server_name_set(s.session, GNUTLS_NAME_DNS, s.expected_name.constData(),
                                  size_t(s.expected_name.size()));
}

} // namespace

TlsTrust trust_in_ca_file(const QString& path) {
    TlsTrust trust{path};
    const SmallFile file = read_small_file(path, kMaxCaFile);
    if (file.status != SmallFile::Status::Read)
        trust.unusable =
            QStringLiteral("TLS：无法读取 %1 中的证书颁发机构：%2").arg(path, file.reason);
    else if (file.bytes.isEmpty())
        trust.unusable = QStringLiteral("TLS：%1 中没有证书").arg(path);
    else
        trust.ca_pem = file.bytes;
    return trust;
}

TlsSession::TlsSession(std::unique_ptr<detail::TlsState> state)
    : _state(std::move(state)) {}

TlsSession::~TlsSession() = default;

std::variant<std::unique_ptr<TlsSession>, QString>
TlsSession::handshake(int fd, const QString& host, const TlsTrust& trust,
                      Clock::time_point deadline) {
    if (fd < 0)
        return QStringLiteral("TLS 握手失败：") + errno_text(EBADF);
    if (!trust.unusable.isEmpty())
        return trust.unusable;
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    auto s = std::make_unique<State>(fd);
    if (const int r = gnutls_certificate_allocate_credentials(&s->credentials); r < 0) {
        s->credentials = nullptr;
        return s->describe(r);
    }
    if (auto error = load_trust(s->credentials, trust))
        return *error;

    // No false start and no automatic re-authentication (neither flag is given), and no
    // tickets: nothing here resumes a session, and each would add traffic outside the
    // one-reader-one-writer use.
    if (const int r = gnutls_init(&s->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
        r < 0) {
        s->session = nullptr;
        return s->describe(r);
    }
    const char* bad_at = nullptr;
    if (const int r = gnutls_priority_set_direct(s->session, kPriority, &bad_at); r < 0)
        return s->describe(r);
    if (const int r = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, s->credentials);
        r < 0)
        return s->describe(r);
    if (const int r = expect_peer(*s, host); r < 0)
        return s->describe(r);

    gnutls_transport_set_ptr(s->session, s.get());
    gnutls_transport_set_pull_function(s->session, pull);
    gnutls_transport_set_vec_push_function(s->session, push);
    gnutls_transport_set_pull_timeout_function(s->session, pull_timeout);
    gnutls_handshake_set_timeout(s->session, 0); // the deadline below is the bound

    for (;;) {
        const int r = gnutls_handshake(s->session);
        if (r == 0)
            break;
        if (retry(r)) {
            const short want = gnutls_record_get_direction(s->session) ? POLLOUT : POLLIN;
            const int ev = wait_for(fd, want, deadline);
            if (ev == 0)
                return QStringLiteral("TLS 握手超时");
            if (ev < 0)
                return QStringLiteral("TLS 握手失败：") + errno_text(errno);
            continue;
        }
        if (!gnutls_error_is_fatal(r)) { // a warning alert
            if (Clock::now() >= deadline)
                return QStringLiteral("TLS 握手超时");
            continue;
        }
        // Tells the server why (an untrusted certificate, a name that does not match),
        // so it can drop the attempt at once. Best effort: one try, no waiting.
        if (r != GNUTLS_E_PULL_ERROR && r != GNUTLS_E_PUSH_ERROR &&
            r != GNUTLS_E_PREMATURE_TERMINATION && r != GNUTLS_E_FATAL_ALERT_RECEIVED)
            gnutls_alert_send_appropriate(s->session, r);
        return handshake_failure(*s, r, host);
    }
    return std::unique_ptr<TlsSession>(new TlsSession(std::move(s)));
}

Socket::ReadResult TlsSession::read(char* data, qsizetype size, std::chrono::milliseconds timeout) {
    State& s = *_state;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const ssize_t n = gnutls_record_recv(s.session, data, size_t(size));
        if (n > 0)
            return {Socket::ReadStatus::Data, qsizetype(n), {}};
        if (n == 0)
            return {Socket::ReadStatus::Closed, 0, QStringLiteral("连接已关闭")};
        if (retry(int(n))) {
            const int ev = wait_for(s.fd, POLLIN, deadline);
            if (ev == 0)
                return {Socket::ReadStatus::Timeout, 0, QStringLiteral("超时")};
            if (ev < 0)
                return {Socket::ReadStatus::Error, 0, errno_text(errno)};
            continue;
        }
        // Messages frame themselves, so an end without close_notify truncates nothing
        // that a reader could mistake for a whole message.
        if (n == GNUTLS_E_PREMATURE_TERMINATION)
            return {Socket::ReadStatus::Closed, 0, QStringLiteral("连接已关闭")};
        // A renegotiation request is refused by ignoring it; warnings change nothing.
        // Neither may keep the reader past its timeout.
        if (n == GNUTLS_E_REHANDSHAKE || !gnutls_error_is_fatal(int(n))) {
            if (Clock::now() >= deadline)
                return {Socket::ReadStatus::Timeout, 0, QStringLiteral("超时")};
            continue;
        }
        return {Socket::ReadStatus::Error, 0, s.describe(int(n))};
    }
}

std::optional<QString> TlsSession::write_all(QByteArrayView bytes, Clock::time_point deadline) {
    State& s = *_state;
    if (s.write_failure)
        return s.write_failure;
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        // After GNUTLS_E_AGAIN the same call is repeated with the same arguments.
        const ssize_t n = gnutls_record_send(s.session, p, size_t(left));
        if (n > 0) {
            p += n;
            left -= n;
            continue;
        }
        if (retry(int(n))) {
            const int ev = wait_for(s.fd, POLLOUT, deadline);
            if (ev == 0)
                s.write_failure = QStringLiteral("超时");
            else if (ev < 0)
                s.write_failure = errno_text(errno);
            else
                continue; // writable, or an error that the next send reports
        } else {
            s.write_failure = s.describe(int(n));
        }
        return s.write_failure;
    }
    return std::nullopt;
}

std::optional<QString> TlsSession::shutdown_write(Clock::time_point deadline) {
    State& s = *_state;
    if (s.write_failure)
        return s.write_failure;
    for (;;) {
        const int r = gnutls_bye(s.session, GNUTLS_SHUT_WR);
        if (r == 0)
            break;
        if (!retry(r)) {
            s.write_failure = s.describe(r);
            return s.write_failure;
        }
        const int ev = wait_for(s.fd, POLLOUT, deadline);
        if (ev <= 0) {
            s.write_failure = ev == 0 ? QStringLiteral("超时") : errno_text(errno);
            return s.write_failure;
        }
    }
    s.write_failure = QStringLiteral("TLS 会话已结束");
    return std::nullopt;
}

QString TlsSession::protocol() const {
    const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(_state->session));
    return name ? QString::fromUtf8(name) : QString();
}

} // namespace nuvra::connection
