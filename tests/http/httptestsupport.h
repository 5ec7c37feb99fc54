#ifndef TESTS_HTTP_HTTPTESTSUPPORT_H
#define TESTS_HTTP_HTTPTESTSUPPORT_H

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <functional>

// Fixtures shared by the HTTP layer's tests: a server on a free port whose consumer each test
// sets, and a raw loopback client that keeps the event loop turning while it waits.
namespace HttpTest {

// Replaces every well-formed automatic Date line ("Date: Tue, 04 Mar 2025 09:05:07 GMT") with
// "Date: <date>", so that whole responses can be compared byte for byte. A malformed date is left
// as it is and makes the comparison fail.
inline QByteArray maskDate(const QByteArray &response)
{
    static const QRegularExpression date(
            QStringLiteral("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                           "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] GMT\r\n"));
    QString text = QString::fromLatin1(response);
    text.replace(date, QStringLiteral("Date: <date>\r\n"));
    return text.toLatin1();
}

// A QHttpServer listening on a free port; every announced request goes to `onRequest`.
class TestServer
{
public:
    TestServer()
    {
        QObject::connect(&server, &QHttpServer::newRequest, &consumer,
                [this](QHttpRequest *request, QHttpResponse *response) {
                    ++announced;
                    if (onRequest)
                        onRequest(request, response);
                });
    }

    bool listen() { return server.listen(0); }
    quint16 port() const { return server.serverPort(); }

    QHttpServer server;
    QObject consumer;
    std::function<void(QHttpRequest *, QHttpResponse *)> onRequest;
    int announced = 0;
};

// One loopback connection that collects everything the server sends.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    bool waitConnected(int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
                [this] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
    }

    // Writes each piece on its own, letting the server read it before the next one comes.
    void send(const QList<QByteArray> &pieces)
    {
        for (const QByteArray &piece : pieces) {
            if (socket.state() != QAbstractSocket::ConnectedState)
                return;
            socket.write(piece);
            socket.flush();
            QTest::qWait(20);
        }
    }
    void send(const QByteArray &bytes) { send(QList<QByteArray>{ bytes }); }

    bool waitForBytes(int count, int timeoutMs = 5000)
    {
        return QTest::qWaitFor([this, count] { return received.size() >= count; }, timeoutMs);
    }

    // Waits until the server has closed the connection and collects what came before.
    bool waitForClose(int timeoutMs = 5000)
    {
        const bool closed = QTest::qWaitFor(
                [this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
        received += socket.readAll();
        return closed;
    }

    bool isConnected() const { return socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray received;
};

} // namespace HttpTest

#endif // TESTS_HTTP_HTTPTESTSUPPORT_H
