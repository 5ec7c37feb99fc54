/*
 * Drives one TCP connection with signal handlers that gather bytes and time the connection while
 * the waits run the event loop. Callers wait for the connection before they send, because sending
 * stops at once on a socket that is not connected yet.
 */
#include "rawclient.h"

#include <QTest>

RawClient::RawClient(quint16 port)
{
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::connected, [this] { m_connected.start(); });
    QObject::connect(&socket, &QTcpSocket::disconnected,
            [this] { m_closedAfterMs = m_connected.isValid() ? m_connected.elapsed() : 0; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
}

bool RawClient::waitConnected(int timeoutMs)
{
    return QTest::qWaitFor(
                   [this] {
                       // A refused connection ends the wait early as well; the check after it
                       // tells the two outcomes apart.
                       return socket.state() == QAbstractSocket::ConnectedState
                               || socket.state() == QAbstractSocket::UnconnectedState;
                   },
                   timeoutMs)
            && isConnected();
}

void RawClient::send(const QList<QByteArray> &pieces, int gapMs)
{
    for (const QByteArray &piece : pieces) {
        if (!isConnected())
            return;
        socket.write(piece);
        socket.flush();
        // A pause, not a wait for an event: the client cannot see when the server has read.
        QTest::qWait(gapMs);
    }
}

bool RawClient::waitForBytes(int count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return received.size() >= count; }, timeoutMs);
}

bool RawClient::waitForClose(int timeoutMs)
{
    const bool closed = QTest::qWaitFor(
            [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    // Bytes still buffered when the connection closed are collected here, even after a timeout.
    received += socket.readAll();
    return closed;
}
