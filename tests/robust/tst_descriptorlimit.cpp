#include "gatewayprocess.h"
#include "testsupport.h"

#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

// The gateway binary with a lowered descriptor limit, flooded with idle connections: once accept
// fails for want of descriptors it must wait instead of spinning, and serve again when the
// clients have gone. At start the gateway raises its soft limit to the hard one.
class tst_DescriptorLimit : public QObject
{
    Q_OBJECT

private slots:
    void raisesSoftLimit_data();
    void raisesSoftLimit();
    void pausesAcceptingWithoutSpinning();
};

void tst_DescriptorLimit::raisesSoftLimit_data()
{
    QTest::addColumn<QString>("limits"); // soft:hard, as prlimit takes them
    QTest::addColumn<QByteArray>("running"); // soft and hard as /proc shows them once listening

    QTest::newRow("soft-below-hard") << QStringLiteral("64:512") << QByteArray(" 512 512 ");
    QTest::newRow("soft-at-hard") << QStringLiteral("64:64") << QByteArray(" 64 64 ");
}

void tst_DescriptorLimit::raisesSoftLimit()
{
    QFETCH(QString, limits);
    QFETCH(QByteArray, running);

    GatewayProcess gateway({ QStringLiteral("prlimit"), QStringLiteral("--nofile=") + limits });
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    QVERIFY2(gateway.openFilesLimit().contains(running), gateway.openFilesLimit().constData());
}

void tst_DescriptorLimit::pausesAcceptingWithoutSpinning()
{
    const int limit = 64;
    // More than the gateway can hold open, fewer than the accepted ones plus the listen backlog,
    // so that every client connects and some of them wait in the backlog.
    const int clients = limit + 36;

    GatewayProcess gateway(
            { QStringLiteral("prlimit"), QStringLiteral("--nofile=%1:%1").arg(limit) });
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
    QVERIFY2(gateway.openFilesLimit().contains(" 64 64 "), gateway.openFilesLimit().constData());

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), gateway.port());
    }
    // Saturated: every descriptor the process may have is in use.
    QTRY_COMPARE_WITH_TIMEOUT(gateway.openDescriptors(limit), limit, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(sockets.begin(), sockets.end(),
                                     [](const std::unique_ptr<QTcpSocket> &socket) {
                                         return socket->state() == QAbstractSocket::ConnectedState;
                                     }),
            10000);

    // A process that retries accept at once burns a whole core here; one that waits between
    // attempts uses next to nothing.
    const int window = 2000;
    const qint64 cpuBefore = gateway.cpuTimeMs();
    QVERIFY(cpuBefore >= 0);
    QTest::qWait(window); // a measuring window, not a wait for an event
    const qint64 cpuUsed = gateway.cpuTimeMs() - cpuBefore;
    qDebug("CPU time while saturated: %lld ms in %d ms", cpuUsed, window);
    QVERIFY2(cpuUsed < window / 20, qPrintable(QStringLiteral("%1 ms").arg(cpuUsed)));
    QVERIFY(gateway.isRunning());
    QCOMPARE(gateway.openDescriptors(limit), limit);

    for (const std::unique_ptr<QTcpSocket> &socket : sockets)
        socket->abort();
    sockets.clear();

    const QByteArray response = TestSupport::exchange(gateway.port(),
            TestSupport::post("/runquery", R"({"MessageType":"Query","queryString":"SELECT 1"})"),
            10000);
    QByteArray statusLine, headers, body;
    QVERIFY2(TestSupport::splitResponse(response, &statusLine, &headers, &body),
            response.constData());
    QCOMPARE(statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(body, QByteArray("Db Not Logged In"));
    QVERIFY(gateway.isRunning());
    // The clients' descriptors were given back.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.openDescriptors(limit) < limit / 2, 5000);
}

QTEST_GUILESS_MAIN(tst_DescriptorLimit)
#include "tst_descriptorlimit.moc"
