#ifndef HTTP_QHTTPSERVER_H
#define HTTP_QHTTPSERVER_H

#include "qhttpconnection.h"

#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>

class Metrics;
class QHttpRequest;
class QHttpResponse;
class QTcpServer;

// Listens on one TCP port and turns every accepted connection into a QHttpConnection (a child of
// the server), re-emitting each request the connections announce.
class QHttpServer : public QObject
{
    Q_OBJECT

public:
    // A connection gets this long for a complete request head after its accept or its previous
    // exchange, so idle sockets cannot use up the process's descriptors.
    static constexpr int DefaultIdleTimeout = 60 * 1000;
    // How long a request body may make no progress (then it is answered 408), and an answer wait
    // for its peer to take a byte (then it is dropped), so that a stalled client cannot hold a
    // descriptor and its answer's memory for ever.
    static constexpr int DefaultBodyTimeout = 60 * 1000;
    static constexpr int DefaultWriteTimeout = 60 * 1000;
    // The most bytes that the unfinished request bodies of all connections together may hold
    // (each charged its declared length as its head arrives, see QHttpConnection::BodyBudget):
    // four bodies of the largest size. A body that does not fit is answered 503 and its
    // connection closed, so that partly sent bodies cannot take the memory.
    static constexpr qint64 MaxHeldBodyBytes = 4 * QHttpConnection::MaxBodySize;
    // The least average rate, in bytes a second, at which an answer written for longer than the
    // write limit must have been taken (then it is dropped), so that a peer taking a little now
    // and then cannot hold an answer, and its spill file, for ever.
    static constexpr int DefaultDrainRate = 8 * 1024;

    explicit QHttpServer(QObject *parent = nullptr);
    ~QHttpServer() override;

    // False, with a warning, when it is listening already (close() first).
    bool listen(quint16 port);
    // Listens on one address (QHostAddress::Any: every address, IPv4 and IPv6). With
    // `reusePort` the socket is opened with SO_REUSEPORT, so that several processes can listen
    // on the same port and the kernel spreads new connections over them.
    bool listen(const QHostAddress &address, quint16 port, bool reusePort = false);
    // Stops accepting; connections already accepted go on until they end.
    void close();
    // The bound port once listening (useful after listening on port 0), otherwise 0.
    quint16 serverPort() const;
    // Why the last listen() failed.
    QString errorString() const { return m_errorString; }
    // Accepted connections that have not ended yet.
    int connectionCount() const { return m_connectionCount; }

    // These apply to connections accepted from now on; tests shorten them.
    void setIdleTimeout(int msecs) { m_limits.head = msecs; }
    int idleTimeout() const { return m_limits.head; }
    void setBodyTimeout(int msecs) { m_limits.body = msecs; }
    int bodyTimeout() const { return m_limits.body; }
    void setWriteTimeout(int msecs) { m_limits.write = msecs; }
    int writeTimeout() const { return m_limits.write; }
    void setDrainRate(int bytesPerSecond) { m_limits.drainRate = bytesPerSecond; }
    int drainRate() const { return m_limits.drainRate; }
    // With the access log on, every answer of connections accepted from now on writes one line
    // to the debug log (see QHttpConnection::setAccessLog()).
    void setAccessLog(bool on) { m_accessLog = on; }
    bool accessLog() const { return m_accessLog; }
    // Access log lines end with the request's user (see QHttpConnection::setAccessLogUsers()).
    void setAccessLogUsers(bool on) { m_logUsers = on; }
    // With metrics, connections accepted from now on are counted there while open, and so are
    // their answers (see QHttpConnection::setMetrics()). The metrics outlive the server.
    void setMetrics(Metrics *metrics) { m_metrics = metrics; }
    // With a configuration (see loadTlsFiles()), connections accepted from now on speak TLS: the
    // handshake counts toward the head limit, and a peer that does not complete it is closed
    // without an answer. Connections under way keep what they began with. A null configuration
    // turns TLS off.
    void setTlsConfiguration(const QSslConfiguration &configuration);
    bool usesTls() const { return !m_tls.isNull(); }
    const QSslConfiguration &tlsConfiguration() const { return m_tls; }

signals:
    void newRequest(QHttpRequest *request, QHttpResponse *response);
    // The last open connection has ended.
    void allConnectionsClosed();

private slots:
    void newConnection();
    void acceptFailed();

private:
    Q_DISABLE_COPY(QHttpServer)

    void resumeAcceptingLater();
    bool listenReusingPort(const QHostAddress &address, quint16 port);

    QTcpServer *acceptor = nullptr;
    QString m_errorString;
    QHttpConnection::Limits m_limits{ DefaultIdleTimeout, DefaultBodyTimeout, DefaultWriteTimeout,
        DefaultDrainRate };
    int m_connectionCount = 0;
    bool m_accessLog = false;
    bool m_logUsers = false;
    Metrics *m_metrics = nullptr;
    QSslConfiguration m_tls;
    // Shared with the connections, which may outlive the server's members as its children.
    std::shared_ptr<QHttpConnection::BodyBudget> m_bodyBudget;
};

#endif // HTTP_QHTTPSERVER_H
