#ifndef TESTS_RAWCLIENT_H
#define TESTS_RAWCLIENT_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTcpSocket>

// One loopback connection that collects everything the peer sends. Every wait keeps the event
// loop turning, so the server under test may run in the test's own thread.
class RawClient
{
public:
    explicit RawClient(quint16 port);

    // True once connected; false when the connection was refused or the time ran out.
    bool waitConnected(int timeoutMs = 5000);

    // Writes each piece on its own and lets the event loop turn for `gapMs` after it, so that
    // the server reads one piece before the next comes. Stops once the connection is closed.
    void send(const QList<QByteArray> &pieces, int gapMs = 20);
    void send(const QByteArray &bytes) { send(QList<QByteArray>{ bytes }); }

    bool waitForBytes(int count, int timeoutMs = 5000);

    // Waits until the peer has closed the connection and collects what came before.
    bool waitForClose(int timeoutMs = 5000);

    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }
    // Milliseconds from connected to closed; -1 while the connection is open.
    qint64 closedAfterMs() const { return m_closedAfterMs; }

    QTcpSocket socket;
    QByteArray received;

private:
    Q_DISABLE_COPY(RawClient)

    QElapsedTimer m_connected;
    qint64 m_closedAfterMs = -1;
};

#endif // TESTS_RAWCLIENT_H
