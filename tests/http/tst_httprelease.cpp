// Request objects are released once nothing can read them any more: after their exchange has
// been answered and their message has ended, or once their connection is gone. Memory stays flat
// over many requests.

#include "httptestsupport.h"
#include "procfs.h"
#include "qhttpconnection.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using HttpTest::TestServer;

namespace {

enum Answer {
    AtHead, // from newRequest, before the body has come
    AtEnd, // from end()
    AfterEnd, // from the event loop, some time after end()
    Never
};

void drainDeferredDeletes()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

class tst_HttpRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void released_data();
    void released();
    void manySequentialRequests();

private:
    // Sends `count` requests one after another, each on a connection of its own, and waits for
    // each answer and close. Returns the number of well-formed answers.
    int runSequential(int count, int timeoutMs);

    QScopedPointer<TestServer> server;
};

void tst_HttpRelease::initTestCase()
{
    server.reset(new TestServer);
    QVERIFY(server->listen());
}

void tst_HttpRelease::init()
{
    server->onRequest = nullptr;
    server->announced = 0;
}

void tst_HttpRelease::released_data()
{
    QTest::addColumn<QByteArray>("head"); // written first
    QTest::addColumn<QByteArray>("rest"); // written once the answer has come (or after a pause)
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("keepAlive"); // the answer leaves the connection open
    QTest::addColumn<bool>("clientCloses"); // after `rest`
    QTest::addColumn<bool>("successful"); // at the request's one end()
    QTest::addColumn<QByteArray>("body"); // at that end()

    const QByteArray post("POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    QTest::newRow("answered-at-end") << post << QByteArray("def") << int(AtEnd) << false << false
                                     << true << QByteArray("abcdef");
    QTest::newRow("answered-at-end-keep-alive") << post << QByteArray("def") << int(AtEnd) << true
                                                << false << true << QByteArray("abcdef");
    QTest::newRow("answered-after-end") << post << QByteArray("def") << int(AfterEnd) << true
                                        << false << true << QByteArray("abcdef");
    // Answered while the body is still to come: the request lives on until its end().
    QTest::newRow("answered-before-body-keep-alive")
            << post << QByteArray("def") << int(AtHead) << true << false << true
            << QByteArray("abcdef");
    QTest::newRow("answered-before-body-closing") << post << QByteArray("def") << int(AtHead)
                                                  << false << false << false << QByteArray("abc");
    QTest::newRow("never-answered-peer-closes") << post << QByteArray("def") << int(Never) << false
                                                << true << true << QByteArray("abcdef");
    QTest::newRow("never-answered-peer-closes-mid-body")
            << post << QByteArray("d") << int(Never) << false << true << false
            << QByteArray("abcd");
    QTest::newRow("answered-peer-closes-mid-body") << post << QByteArray("d") << int(AtEnd) << false
                                                   << true << false << QByteArray("abcd");
    QTest::newRow("refused-bad-chunk")
            << QByteArray("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")
            << QByteArray("zz\r\n") << int(Never) << false << false << false << QByteArray("abc");
}

void tst_HttpRelease::released()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, rest);
    QFETCH(int, answer);
    QFETCH(bool, keepAlive);
    QFETCH(bool, clientCloses);
    QFETCH(bool, successful);
    QFETCH(QByteArray, body);

    QPointer<QHttpRequest> request;
    QPointer<QHttpResponse> response;
    int ends = 0;
    bool endSuccessful = false;
    QByteArray endBody;
    auto respond = [&] {
        if (!response)
            return;
        if (keepAlive)
            response->setHeader(QStringLiteral("Content-Length"), QStringLiteral("2"));
        response->writeHead(200);
        response->end("ok");
    };
    server->onRequest = [&](QHttpRequest *r, QHttpResponse *s) {
        request = r;
        response = s;
        r->storeBody();
        QObject::connect(r, &QHttpRequest::end, &server->consumer, [&, r] {
            ++ends;
            // Reading the request here must be safe whenever end() comes.
            endSuccessful = r->successful();
            endBody = r->body();
            if (answer == AtEnd)
                respond();
            else if (answer == AfterEnd)
                QTimer::singleShot(20, &server->consumer, respond);
        });
        if (answer == AtHead)
            respond();
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(head);
    QTRY_COMPARE(server->announced, 1);
    if (answer == AtHead && keepAlive) {
        QVERIFY(QTest::qWaitFor([&] { return client.received.endsWith("ok"); }));
        // Answered, but its message has not ended and its connection is open: still readable
        // after a pause.
        QTest::qWait(20);
        QVERIFY(request);
    } else if (answer == Never) {
        QTest::qWait(20); // a pause: unanswered, the request is not released meanwhile
        QVERIFY(request);
    }
    client.send(rest);
    if (clientCloses)
        client.socket.disconnectFromHost();
    if (keepAlive) {
        QTRY_VERIFY(request.isNull());
        // Released while its connection stays open for the next request.
        QVERIFY(client.isConnected());
        QVERIFY(client.received.endsWith("ok"));
    } else {
        QVERIFY(client.waitForClose());
        QTRY_VERIFY(request.isNull());
    }
    QTRY_VERIFY(response.isNull());
    QTest::qWait(20); // a pause: no second end() comes later
    QCOMPARE(ends, 1);
    QCOMPARE(endSuccessful, successful);
    QCOMPARE(endBody, body);
}

int tst_HttpRelease::runSequential(int count, int timeoutMs)
{
    const QByteArray requestBytes = TestSupport::post("/runquery", "{\"Query\":\"select 1\"}");
    int started = 0;
    int answered = 0;
    bool failed = false;
    QEventLoop loop;
    std::function<void()> next = [&] {
        if (started == count || failed) {
            loop.quit();
            return;
        }
        ++started;
        auto *socket = new QTcpSocket;
        auto *received = new QByteArray;
        QObject::connect(socket, &QTcpSocket::connected, socket,
                [socket, &requestBytes] { socket->write(requestBytes); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                [socket, received] { *received += socket->readAll(); });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                [&failed, socket](QAbstractSocket::SocketError error) {
                    if (error != QAbstractSocket::RemoteHostClosedError) {
                        qWarning("request failed: %s", qPrintable(socket->errorString()));
                        failed = true;
                        socket->abort();
                    }
                });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [&, socket, received] {
            *received += socket->readAll();
            if (received->startsWith("HTTP/1.1 200 OK\r\n") && received->endsWith("\r\n\r\nok"))
                ++answered;
            delete received;
            socket->deleteLater();
            next();
        });
        socket->connectToHost(QStringLiteral("127.0.0.1"), server->port());
    };
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, &loop, next);
    loop.exec();
    drainDeferredDeletes();
    return answered;
}

// Many short exchanges leave no request, response or connection behind, and resident memory
// does not grow with their number.
void tst_HttpRelease::manySequentialRequests()
{
    const int count = 20000;
    const int warmUp = 2000;

    int created = 0;
    int destroyed = 0;
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        ++created;
        QObject::connect(request, &QObject::destroyed, [&destroyed] { ++destroyed; });
        request->storeBody();
        QObject::connect(request, &QHttpRequest::end, response, [response] {
            response->writeHead(200);
            response->end("ok");
        });
    };

    QCOMPARE(runSequential(warmUp, 60000), warmUp);
    const qint64 before = ProcFs::residentKib(QCoreApplication::applicationPid()) * 1024;
    QVERIFY(before > 0);

    QElapsedTimer timer;
    timer.start();

    QCOMPARE(runSequential(count, 300000), count);
    const qint64 after = ProcFs::residentKib(QCoreApplication::applicationPid()) * 1024;
    const qint64 growth = after - before;
    qInfo("%d requests in %lld ms; resident memory %lld KiB after warm-up, %lld KiB after, "
          "growth %lld KiB",
            count, timer.elapsed(), before / 1024, after / 1024, growth / 1024);

    QCOMPARE(created, warmUp + count);
    QCOMPARE(destroyed, created);
    QVERIFY(server->server.findChildren<QHttpConnection *>().isEmpty());
#ifdef __SANITIZE_ADDRESS__
    // Freed memory sits in the sanitizer's quarantine, so resident memory grows with the number
    // of allocations; leaks are LeakSanitizer's to find here.
    Q_UNUSED(growth)
#else
    QVERIFY2(growth < 2 * 1024 * 1024, qPrintable(QString::number(growth)));
#endif
}

QTEST_GUILESS_MAIN(tst_HttpRelease)
#include "tst_httprelease.moc"
