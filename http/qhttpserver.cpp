#include "qhttpserver.h"

#include "metrics.h"
#include "qhttpconnection.h"
#include "qhttpresponse.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// How long accepting pauses after the process ran out of descriptors.
constexpr int AcceptRetryDelay = 100;
// QTcpServer's own backlog in Qt 5.
constexpr int ListenBacklog = 50;

// Whether the process can open one more descriptor: a duplicate of `descriptor` is made and
// closed again.
bool descriptorAvailable(qintptr descriptor)
{
    const int probe = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (probe < 0)
        return errno != EMFILE;
    ::close(probe);
    return true;
}

// Accepts as QTcpServer does; while its server has a TLS configuration, each connection is a
// QSslSocket that starts its handshake as the server side at once.
class Acceptor : public QTcpServer
{
public:
    explicit Acceptor(QHttpServer *server)
        : QTcpServer(server)
        , m_server(server)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_server->usesTls()) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_server->tlsConfiguration());
        // A failed handshake (plain HTTP on this port, an old protocol) ends the connection.
        connect(socket, &QSslSocket::errorOccurred, socket,
                [socket](QAbstractSocket::SocketError error) {
                    if (!socket->isEncrypted() && error != QAbstractSocket::RemoteHostClosedError)
                        socket->abort();
                });
        socket->startServerEncryption();
        addPendingConnection(socket);
    }

private:
    const QHttpServer *m_server;
};

} // namespace

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent)
    , m_bodyBudget(std::make_shared<QHttpConnection::BodyBudget>())
{
    m_bodyBudget->limit = MaxHeldBodyBytes;
    QHttpResponse::fillStatusReasons();
}

QHttpServer::~QHttpServer() = default;

void QHttpServer::setTlsConfiguration(const QSslConfiguration &configuration)
{
    m_tls = configuration;
}

bool QHttpServer::listen(quint16 port)
{
    return listen(QHostAddress::Any, port);
}

bool QHttpServer::listen(const QHostAddress &address, quint16 port, bool reusePort)
{
    // A second acceptor would leave the first listening with nothing taking its connections.
    if (acceptor && acceptor->isListening()) {
        qWarning("QHttpServer::listen() called when already listening");
        return false;
    }
    m_errorString.clear();
    delete acceptor; // closed: a new one takes its place
    acceptor = new Acceptor(this);
    const bool listening =
            reusePort ? listenReusingPort(address, port) : acceptor->listen(address, port);
    if (!listening) {
        if (m_errorString.isEmpty())
            m_errorString = acceptor->errorString();
        delete acceptor;
        acceptor = nullptr;
        return false;
    }
    connect(acceptor, &QTcpServer::newConnection, this, &QHttpServer::newConnection);
    connect(acceptor, &QTcpServer::acceptError, this, &QHttpServer::acceptFailed);
    return true;
}

// QTcpServer sets no socket option before it binds, so the socket is made, bound and put to
// listening here and handed over as it is.
bool QHttpServer::listenReusingPort(const QHostAddress &address, quint16 port)
{
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    const int family = v4 ? AF_INET : AF_INET6;
    int descriptor = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Every address on a host without IPv6: the IPv4 one.
    const bool v4Fallback =
            descriptor < 0 && errno == EAFNOSUPPORT && address == QHostAddress(QHostAddress::Any);
    if (v4Fallback)
        descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        m_errorString = qt_error_string(errno);
        return false;
    }

    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = 0;
    if (v4 || v4Fallback) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(v4Fallback ? INADDR_ANY : address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        const QByteArray scope = address.scopeId().toLatin1();
        if (!scope.isEmpty()) {
            const unsigned index = ::if_nametoindex(scope.constData());
            in6->sin6_scope_id = index ? index : scope.toUInt();
        }
        length = sizeof(sockaddr_in6);
    }

    const int on = 1;
    // The dual-stack any-address takes IPv4 connections too; the IPv6 one only IPv6 ones, as
    // QTcpServer does.
    const int v6Only = address == QHostAddress(QHostAddress::AnyIPv6) ? 1 : 0;
    const bool ok = ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
            && ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0
            && (family != AF_INET6 || v4Fallback
                    || ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only)
                            == 0)
            && ::bind(descriptor, reinterpret_cast<sockaddr *>(&storage), length) == 0
            && ::listen(descriptor, ListenBacklog) == 0;
    if (!ok) {
        m_errorString = qt_error_string(errno);
        ::close(descriptor);
        return false;
    }
    if (!acceptor->setSocketDescriptor(descriptor)) {
        m_errorString = acceptor->errorString();
        ::close(descriptor);
        return false;
    }
    return true;
}

void QHttpServer::close()
{
    if (acceptor)
        acceptor->close();
}

quint16 QHttpServer::serverPort() const
{
    return acceptor ? acceptor->serverPort() : 0;
}

void QHttpServer::newConnection()
{
    while (acceptor->hasPendingConnections()) {
        QTcpSocket *socket = acceptor->nextPendingConnection();
        // Responses are written in few pieces; waiting for the peer's acknowledgement before
        // sending the last one only adds latency.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QHttpConnection *connection = new QHttpConnection(socket, this);
        connection->setLimits(m_limits);
        connection->setBodyBudget(m_bodyBudget);
        if (m_accessLog) {
            connection->setAccessLog(true);
            connection->setAccessLogUsers(m_logUsers);
        }
        Metrics *metrics = m_metrics;
        if (metrics) {
            connection->setMetrics(metrics);
            metrics->connectionOpened();
        }
        connect(connection, &QHttpConnection::newRequest, this, &QHttpServer::newRequest);
        ++m_connectionCount;
        connect(connection, &QObject::destroyed, this, [this, metrics] {
            if (metrics)
                metrics->connectionClosed();
            if (--m_connectionCount == 0)
                emit allConnectionsClosed();
        });
    }
    // Qt 5.15 takes an accept that fails for want of descriptors for a passing error and tries
    // again at once, without acceptError(): the listening socket would spin until a descriptor
    // frees up. So pause as soon as the last one is taken.
    if (!descriptorAvailable(acceptor->socketDescriptor())) {
        acceptor->pauseAccepting();
        resumeAcceptingLater();
    }
}

void QHttpServer::acceptFailed()
{
    // The listening socket stops accepting when the process has no descriptor left (the socket
    // layer pauses it). Try again a little later instead of spinning: connections that end in the
    // meantime free descriptors, and waiting clients stay queued in the backlog.
    if (acceptor && !acceptor->isListening())
        return;
    resumeAcceptingLater();
}

void QHttpServer::resumeAcceptingLater()
{
    QTimer::singleShot(AcceptRetryDelay, acceptor, [this] {
        if (!acceptor || !acceptor->isListening())
            return;
        if (descriptorAvailable(acceptor->socketDescriptor()))
            acceptor->resumeAccepting();
        else
            resumeAcceptingLater();
    });
}
