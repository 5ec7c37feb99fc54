#include "dblistener.h"
#include "qhttpconnection.h"
#include "qhttpserver.h"
#include "rawclient.h"
#include "restserver.h"
#include "testsupport.h"

#include <QTcpSocket>
#include <QTest>

// A connection gets a limited time for its request head; its body may take longer as long as it
// makes progress, and one that stalls is answered 408. Runs the REST server with the database
// listener in this thread, with short limits.
class tst_IdleTimeout : public QObject
{
    Q_OBJECT

private slots:
    void defaultTimeout();
    void headDeadline_data();
    void headDeadline();
    void appliesToLaterConnections();
};

namespace {

const int Timeout = 400;

const QByteArray QueryBody = R"({"MessageType":"Query","queryString":"SELECT 1"})";

struct Trickled
{
    QByteArray received;
    bool closed = false;
    qint64 closedAfterMs = -1; // from connected to closed by the server
};

// Connects, writes the pieces `intervalMs` apart (the first at once) and reads until the server
// closes or `timeoutMs` passes.
Trickled trickle(
        quint16 port, const QList<QByteArray> &pieces, int intervalMs, int timeoutMs = 5000)
{
    RawClient client(port);
    client.waitConnected(timeoutMs);
    client.send(pieces, intervalMs);
    Trickled result;
    result.closed = client.waitForClose(timeoutMs);
    result.received = client.received;
    result.closedAfterMs = client.closedAfterMs();
    return result;
}

// The bytes cut into `count` pieces of about equal size.
QList<QByteArray> cut(const QByteArray &bytes, int count)
{
    QList<QByteArray> pieces;
    const int size = (bytes.size() + count - 1) / count;
    for (int at = 0; at < bytes.size(); at += size)
        pieces << bytes.mid(at, size);
    return pieces;
}

} // namespace

void tst_IdleTimeout::defaultTimeout()
{
    RESTServer server;
    QCOMPARE(QHttpServer::DefaultIdleTimeout, 60 * 1000);
    QCOMPARE(server.httpServer().idleTimeout(), QHttpServer::DefaultIdleTimeout);
    QCOMPARE(QHttpServer::DefaultBodyTimeout, 60 * 1000);
    QCOMPARE(server.httpServer().bodyTimeout(), QHttpServer::DefaultBodyTimeout);
    QCOMPARE(QHttpServer::DefaultWriteTimeout, 60 * 1000);
    QCOMPARE(server.httpServer().writeTimeout(), QHttpServer::DefaultWriteTimeout);
}

void tst_IdleTimeout::headDeadline_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QByteArray>("statusLine"); // empty: closed without an answer

    const QByteArray request = TestSupport::post("/runquery", QueryBody);
    const int headSize = request.indexOf("\r\n\r\n") + 4;
    const QByteArray head = request.left(headSize);
    const QByteArray body = request.mid(headSize);

    QTest::newRow("idle") << QList<QByteArray>() << 0 << QByteArray();
    QTest::newRow("head-cut-off") << QList<QByteArray>{ head.left(headSize / 2) } << 0
                                  << QByteArray();
    // Every piece comes well within the timeout of the one before, but the head as a whole
    // takes twice the timeout.
    QTest::newRow("head-trickled") << cut(head, 9) << Timeout / 4 << QByteArray();
    QTest::newRow("head-without-empty-line")
            << QList<QByteArray>{ head.left(headSize - 2) } << 0 << QByteArray();
    const QByteArray unauthorized("HTTP/1.1 401 Unauthorized");
    QTest::newRow("whole-request") << QList<QByteArray>{ request } << 0 << unauthorized;
    // The head is complete at once; the body alone takes twice the timeout, but it keeps the
    // least rate: 16 KiB of it (the message and blanks after it) in pieces of 1 KiB, some 20 KiB
    // a second, with room to spare for a busy machine (the client and the server share this
    // thread).
    const QByteArray padded = TestSupport::post(
            "/runquery", QueryBody + QByteArray(16 * 1024 - QueryBody.size(), ' '));
    const int paddedHeadSize = padded.indexOf("\r\n\r\n") + 4;
    QTest::newRow("body-steady") << (QList<QByteArray>{ padded.left(paddedHeadSize) }
            + cut(padded.mid(paddedHeadSize), 16))
                                 << Timeout / 8 << unauthorized;
    // The same pace with a body of 50 bytes is some 60 bytes a second: each piece comes within
    // the body limit, but the body stays below the least rate for the whole limit.
    QTest::newRow("body-trickled") << (QList<QByteArray>{ head } + cut(body, 16)) << Timeout / 8
                                   << QByteArray("HTTP/1.1 408 Request Time-out");
    // Part of the body, then nothing: it was kept for ever before the body limit.
    QTest::newRow("body-stalled") << QList<QByteArray>{ head + body.left(5) } << 0
                                  << QByteArray("HTTP/1.1 408 Request Time-out");
}

void tst_IdleTimeout::headDeadline()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, intervalMs);
    QFETCH(QByteArray, statusLine);

    RESTServer server;
    DbListener listener;
    server.addListener(&listener);
    server.httpServer().setIdleTimeout(Timeout);
    server.httpServer().setBodyTimeout(Timeout);
    QVERIFY(server.listen(0));

    const Trickled result = trickle(server.httpServer().serverPort(), pieces, intervalMs);
    QVERIFY(result.closed);
    if (statusLine.isEmpty()) {
        QCOMPARE(result.received, QByteArray());
        // Not before its time (coarse timers may fire up to 5 % early), and not much after.
        QVERIFY2(result.closedAfterMs >= Timeout * 9 / 10,
                qPrintable(QString::number(result.closedAfterMs)));
        QVERIFY2(result.closedAfterMs < Timeout + 2000,
                qPrintable(QString::number(result.closedAfterMs)));
        return;
    }
    const TestSupport::Answer answer = TestSupport::answer(result.received);
    QCOMPARE(answer.statusLine, statusLine);
    QCOMPARE(answer.body, answer.status == 401 ? QByteArray("Db Not Logged In") : QByteArray());
    if (answer.status == 408) {
        QVERIFY2(result.closedAfterMs >= Timeout * 9 / 10,
                qPrintable(QString::number(result.closedAfterMs)));
        QVERIFY(TestSupport::wholeAnswer(statusLine, QByteArray())
                        .match(QString::fromLatin1(result.received))
                        .hasMatch());
    }
}

void tst_IdleTimeout::appliesToLaterConnections()
{
    RESTServer server;
    DbListener listener;
    server.addListener(&listener);
    QVERIFY(server.listen(0));
    const quint16 port = server.httpServer().serverPort();

    // Accepted under the default timeout.
    QTcpSocket early;
    QByteArray earlyReceived;
    connect(&early, &QTcpSocket::readyRead, [&] { earlyReceived += early.readAll(); });
    early.connectToHost(QStringLiteral("127.0.0.1"), port);
    QTRY_COMPARE(early.state(), QAbstractSocket::ConnectedState);
    QTRY_COMPARE(server.httpServer().findChildren<QHttpConnection *>().size(), 1);

    server.httpServer().setIdleTimeout(Timeout);
    const Trickled late = trickle(port, QList<QByteArray>(), 0);
    QVERIFY(late.closed);
    QCOMPARE(late.received, QByteArray());

    // Well past the short timeout, the early connection is still served.
    QCOMPARE(early.state(), QAbstractSocket::ConnectedState);
    early.write(TestSupport::post("/runquery", QueryBody));
    QTRY_COMPARE_WITH_TIMEOUT(early.state(), QAbstractSocket::UnconnectedState, 5000);
    earlyReceived += early.readAll();
    QVERIFY2(earlyReceived.startsWith("HTTP/1.1 401 Unauthorized\r\n"), earlyReceived.constData());
}

QTEST_GUILESS_MAIN(tst_IdleTimeout)
#include "tst_idletimeout.moc"
