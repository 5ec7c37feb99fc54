#include "qhttpserver.h"

#include "qhttpconnection.h"
#include "qhttpresponse.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
// How long accepting pauses after the process ran out of descriptors.
constexpr int AcceptRetryDelay = 100;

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
} // namespace

QHttpServer::QHttpServer(QObject *parent)
    : QObject(parent)
{
    QHttpResponse::fillStatusReasons();
}

QHttpServer::~QHttpServer() = default;

bool QHttpServer::listen(quint16 port)
{
    acceptor = new QTcpServer(this);
    if (!acceptor->listen(QHostAddress::Any, port)) {
        m_errorString = acceptor->errorString();
        delete acceptor;
        acceptor = nullptr;
        return false;
    }
    connect(acceptor, &QTcpServer::newConnection, this, &QHttpServer::newConnection);
    connect(acceptor, &QTcpServer::acceptError, this, &QHttpServer::acceptFailed);
    return true;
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
        connect(connection, &QHttpConnection::newRequest, this, &QHttpServer::newRequest);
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
        if (!acceptor)
            return;
        if (descriptorAvailable(acceptor->socketDescriptor()))
            acceptor->resumeAccepting();
        else
            resumeAcceptingLater();
    });
}
