#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"
#include "restrequest.h"
#include "restrequestlistener.h"
#include "restserver.h"

#include "logcapture.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/socket.h>

using TestSupport::request;
using TestSupport::wholeAnswer;

// Holds a handler that its subclasses inherit. Dispatch only looks at the methods the listener's
// own class declares, so this one never runs for a DispatchListener.
class BaseListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit BaseListener(const QString &prefix)
        : RESTRequestListener(prefix, nullptr)
    {
    }

    // The handlers that ran, in order.
    QStringList calls;

public slots:
    void http_post_inheritedSTAR(RESTRequest *request)
    {
        answer("http_post_inheritedSTAR", request);
    }

protected:
    void answer(const char *handler, RESTRequest *request)
    {
        calls << QLatin1String(handler);
        request->result().setStatusCode(200);
        request->result().setBody(QByteArray(handler));
    }
};

// Every handler that runs answers 200 with its own name, unless it tests what happens to a
// result left partly or wholly unset.
class DispatchListener : public BaseListener
{
    Q_OBJECT

public:
    explicit DispatchListener(const QString &prefix = QStringLiteral("/"))
        : BaseListener(prefix)
    {
    }

public slots:
    void http_post_loginSTAR(RESTRequest *request) { answer(__func__, request); }
    void http_post_runquerySTAR(RESTRequest *request) { answer(__func__, request); }
    // No STAR: the name has to match the whole target.
    void http_post_a_b_c(RESTRequest *request) { answer(__func__, request); }
    void http_post_twoargsSTAR(RESTRequest *request, int) { answer(__func__, request); }
    void http_post_noargsSTAR() { calls << QLatin1String(__func__); }
    void http_post_Upper(RESTRequest *request) { answer(__func__, request); }
    // Both match /first/second; the one declared first has the lower method index.
    void http_post_firstSTAR(RESTRequest *request) { answer(__func__, request); }
    void http_post_first_secondSTAR(RESTRequest *request) { answer(__func__, request); }
    // Only the upper-case word is a wildcard.
    void http_post_literalstar(RESTRequest *request) { answer(__func__, request); }
    void http_put_itemSTAR(RESTRequest *request) { answer(__func__, request); }
    // Wildcards inside the name, and two of them.
    void http_post_midSTARend(RESTRequest *request) { answer(__func__, request); }
    void http_post_xSTAR_ySTAR_z(RESTRequest *request) { answer(__func__, request); }

    void http_post_nothing(RESTRequest *) { calls << QLatin1String(__func__); }
    void http_post_statusonly(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        request->result().setStatusCode(201);
    }
    void http_post_bodyonly(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        request->result().setBody(QByteArray("only a body"));
    }
    void http_post_text(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        request->result().setStatusCode(200);
        request->result().setBody(QStringLiteral("Gr\u00fc\u00dfe \u20ac"));
    }
    // The body comes from a device, which the answer takes over; one replaced by bytes is freed.
    void http_post_deviceSTAR(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        request->result().setStatusCode(200);
        auto *device = new QBuffer;
        device->setData(QByteArray(__func__));
        request->result().setBody(device);
    }
    void http_post_replaceddevice(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        request->result().setStatusCode(200);
        request->result().setBody(new QBuffer);
        request->result().setBody(QByteArray(__func__));
    }
    void http_post_echoSTAR(RESTRequest *request)
    {
        calls << QLatin1String(__func__);
        complete = request->complete();
        body = request->body();
        if (onEcho)
            onEcho();
        request->result().setStatusCode(200);
        request->result().setBody(request->body());
    }

public:
    bool complete = false;
    QByteArray body;
    std::function<void()> onEcho;
};

// A catch-all declared before a specific handler takes every POST for this listener.
class CatchAllListener : public BaseListener
{
    Q_OBJECT

public:
    CatchAllListener()
        : BaseListener(QStringLiteral("/catch"))
    {
    }

public slots:
    void http_postSTAR(RESTRequest *request) { answer(__func__, request); }
    void http_post_catch_loginSTAR(RESTRequest *request) { answer(__func__, request); }
};

// Answers /now at once and /later from the event loop, with the same result: a body of bytes, or
// a device for the paths that end in "device". Every answer has a length, so the connection
// stays open for the next request.
class LaterListener : public RESTRequestListener
{
    Q_OBJECT

public:
    LaterListener()
        : RESTRequestListener(QStringLiteral("/"), nullptr)
    {
    }

    // The handlers that ran and the answers sent, in order.
    QStringList events;
    // The deferred requests, and how often each said its client was gone.
    QList<QPointer<RESTRequest>> held;
    int gone = 0;
    // Whether /later answers by itself; otherwise the test answers the held requests.
    bool answerLater = true;

public slots:
    void http_post_nowSTAR(RESTRequest *request)
    {
        events << QStringLiteral("now");
        fill(request);
    }
    void http_post_laterSTAR(RESTRequest *request)
    {
        events << QStringLiteral("later");
        request->deferAnswer();
        held << request;
        connect(request, &RESTRequest::clientGone, this, [this] { ++gone; });
        if (!answerLater)
            return;
        QPointer<RESTRequest> pending = request;
        QTimer::singleShot(30, this, [this, pending] {
            if (!pending)
                return;
            fill(pending);
            events << QStringLiteral("later answered");
            pending->sendAnswer();
        });
    }

private:
    static void fill(RESTRequest *request)
    {
        RESTResult &result = request->result();
        result.setStatusCode(201);
        const QByteArray body = "body of " + request->body();
        result.setHeader(QStringLiteral("Content-Length"), QString::number(body.size()));
        if (request->body().endsWith("device")) {
            auto *device = new QBuffer;
            device->setData(body);
            result.setBody(device);
        } else {
            result.setBody(body);
        }
    }
};

class tst_RESTRequest : public QObject
{
    Q_OBJECT

public:
    enum Ending {
        SendRest, // the client sends the rest of the body and reads the answer
        PeerCloses, // the client closes its socket mid-body
        PeerResets, // the client resets the connection mid-body
        ServerDeleted, // the REST server goes away while the body is awaited
        AnsweredAtHead // the path is claimed by no listener: answered before the body is read
    };
    Q_ENUM(Ending)

private slots:
    void dispatch_data();
    void dispatch();
    void wholeBodyInPieces_data();
    void wholeBodyInPieces();
    void exchangeLifetime_data();
    void exchangeLifetime();
    void refusedNotHandled_data();
    void refusedNotHandled();
    void deferredAnswer_data();
    void deferredAnswer();
    void deferredPipelined();
    void halfClosedClient_data();
    void halfClosedClient();
    void clientGoneWhileDeferred_data();
    void clientGoneWhileDeferred();
};

void tst_RESTRequest::dispatch_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    // The handler that runs; empty when none does.
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("answerBody");

    const QByteArray ok("HTTP/1.1 200 OK");
    const QByteArray notFound("HTTP/1.1 404 Not Found");
    auto reaches = [&](const char *row, const char *method, const char *target,
                           const char *handler) {
        QTest::newRow(row) << QByteArray(method) << QByteArray(target)
                           << QString::fromLatin1(handler) << ok << QByteArray(handler);
    };
    auto unmatched = [&](const char *row, const char *method, const char *target) {
        QTest::newRow(row) << QByteArray(method) << QByteArray(target) << QString() << notFound
                           << QByteArray("Can not find ") + target;
    };

    reaches("login", "POST", "/login", "http_post_loginSTAR");
    reaches("login-path-case-ignored", "POST", "/Login", "http_post_loginSTAR");
    reaches("login-method-case-ignored", "POST", "/LOGIN", "http_post_loginSTAR");
    reaches("login-subpath", "POST", "/login/x", "http_post_loginSTAR");
    reaches("login-dot-suffix", "POST", "/login.json", "http_post_loginSTAR");
    reaches("login-longer-word", "POST", "/loginfoo", "http_post_loginSTAR");
    reaches("login-query-not-in-target", "POST", "/login?user=x", "http_post_loginSTAR");
    reaches("runquery-star-matches-empty", "POST", "/runquery", "http_post_runquerySTAR");
    reaches("runquery-subpath-with-dot", "POST", "/runquery/x.y", "http_post_runquerySTAR");
    unmatched("run.query", "POST", "/run.query");
    unmatched("get-login", "GET", "/login");
    unmatched("method-without-name", "MKCALENDAR", "/login");
    reaches("put-item", "PUT", "/item/7", "http_put_itemSTAR");
    unmatched("get-item", "GET", "/item/7");

    reaches("segments-and-dots", "POST", "/a.b/c", "http_post_a_b_c");
    reaches("segments-and-dots-upper-case", "POST", "/A.B/C", "http_post_a_b_c");
    reaches("slash-and-dot-swapped", "POST", "/a/b.c", "http_post_a_b_c");
    unmatched("segment-missing", "POST", "/a.b");
    unmatched("exact-name-no-longer-target", "POST", "/a.b/c/d");
    // The default body carries the path as it came, before any lower-casing or replacement.
    unmatched("default-body-keeps-path", "POST", "/A.B/C/D");
    unmatched("escape-not-decoded", "POST", "/log%69n");

    unmatched("two-parameters", "POST", "/twoargs");
    unmatched("no-parameters", "POST", "/noargs");
    unmatched("upper-case-name", "POST", "/upper");
    unmatched("upper-case-name-upper-case-path", "POST", "/Upper");
    unmatched("declared-in-base-class", "POST", "/inherited");
    reaches("lower-method-index-wins", "POST", "/first/second", "http_post_firstSTAR");
    reaches("lower-case-star-literal", "POST", "/literalstar", "http_post_literalstar");
    unmatched("lower-case-star-no-wildcard", "POST", "/literalxyz");

    reaches("inner-star-empty", "POST", "/midend", "http_post_midSTARend");
    reaches("inner-star-run", "POST", "/mid/a.b/end", "http_post_midSTARend");
    reaches("inner-star-end-repeats", "POST", "/midendend", "http_post_midSTARend");
    unmatched("inner-star-end-missing", "POST", "/mid/end/x");
    reaches("two-stars", "POST", "/x1_y_y2_z", "http_post_xSTAR_ySTAR_z");
    reaches("two-stars-backtrack", "POST", "/x_y_y_y_zz_y_z", "http_post_xSTAR_ySTAR_z");
    unmatched("two-stars-order", "POST", "/x_z_y");

    reaches("catch-all-declared-first", "POST", "/catch/login", "http_postSTAR");
    reaches("catch-all-any-post", "POST", "/catch", "http_postSTAR");
    unmatched("catch-all-post-only", "GET", "/catch/login");

    reaches("body-from-device", "POST", "/device", "http_post_deviceSTAR");
    reaches("device-replaced-by-bytes", "POST", "/replaceddevice", "http_post_replaceddevice");

    QTest::newRow("handler-sets-nothing")
            << QByteArray("POST") << QByteArray("/nothing") << QStringLiteral("http_post_nothing")
            << notFound << QByteArray("Can not find /nothing");
    QTest::newRow("handler-sets-status-only")
            << QByteArray("POST") << QByteArray("/statusonly")
            << QStringLiteral("http_post_statusonly") << QByteArray("HTTP/1.1 201 Created")
            << QByteArray("Can not find /statusonly");
    QTest::newRow("handler-sets-body-only")
            << QByteArray("POST") << QByteArray("/bodyonly") << QStringLiteral("http_post_bodyonly")
            << notFound << QByteArray("only a body");
    QTest::newRow("handler-sets-text")
            << QByteArray("POST") << QByteArray("/text") << QStringLiteral("http_post_text") << ok
            << QByteArray("Gr\xc3\xbc\xc3\x9f"
                          "e \xe2\x82\xac");
}

void tst_RESTRequest::dispatch()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QString, handler);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, answerBody);

    const LogCapture log;
    RESTServer server;
    CatchAllListener catchAll;
    DispatchListener listener;
    QVERIFY(server.addListener(&catchAll));
    QVERIFY(server.addListener(&listener));
    QVERIFY(server.listen(0));

    const QByteArray answer =
            TestSupport::exchange(server.httpServer().serverPort(), request(method, target, "{}"));
    QVERIFY2(wholeAnswer(statusLine, answerBody).match(QString::fromLatin1(answer)).hasMatch(),
            answer.constData());
    QCOMPARE(catchAll.calls + listener.calls,
            handler.isEmpty() ? QStringList() : QStringList{ handler });
    // Nothing is left once the exchange has been answered.
    QTRY_VERIFY(server.findChildren<RESTRequest *>().isEmpty());
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(QLatin1Char('\n'))));
}

void tst_RESTRequest::wholeBodyInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("body");

    const QByteArray head("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n");
    QTest::newRow("with-head") << QList<QByteArray>{ head + "abcdefghi" }
                               << QByteArray("abcdefghi");
    QTest::newRow("after-head-in-three")
            << QList<QByteArray>{ head, "abc", "def", "ghi" } << QByteArray("abcdefghi");
    QTest::newRow("split-inside-head") << QList<QByteArray>{ head.left(20), head.mid(20) + "abcd",
        "efghi" } << QByteArray("abcdefghi");
    QTest::newRow("chunked") << QList<QByteArray>{ "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        "4\r\ndefg\r\n", "2\r\nhi\r\n0\r\n\r\n" }
                             << QByteArray("abcdefghi");
    QTest::newRow("binary") << QList<QByteArray>{ head, QByteArray("\0\x01\xff", 3),
        QByteArray("\r\n\r\n\0\0", 6) }
                            << QByteArray("\0\x01\xff\r\n\r\n\0\0", 9);
}

void tst_RESTRequest::wholeBodyInPieces()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, body);

    RESTServer server;
    DispatchListener listener;
    QVERIFY(server.addListener(&listener));
    QVERIFY(server.listen(0));

    const QByteArray answer = TestSupport::exchange(server.httpServer().serverPort(), pieces);
    QVERIFY2(wholeAnswer("HTTP/1.1 200 OK", body).match(QString::fromLatin1(answer)).hasMatch(),
            answer.constData());
    QCOMPARE(listener.calls, QStringList{ QStringLiteral("http_post_echoSTAR") });
    QVERIFY(listener.complete);
}

void tst_RESTRequest::exchangeLifetime_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Ending>("ending");

    QTest::newRow("complete") << QByteArray("/echo") << SendRest;
    QTest::newRow("peer-closes-mid-body") << QByteArray("/echo") << PeerCloses;
    QTest::newRow("peer-resets-mid-body") << QByteArray("/echo") << PeerResets;
    QTest::newRow("server-deleted-mid-body") << QByteArray("/echo") << ServerDeleted;
    QTest::newRow("unrouted-answered-at-head") << QByteArray("/elsewhere") << AnsweredAtHead;
}

// Every object of an exchange (the HTTP request and response, the REST request, the connection)
// is released once the exchange is over, however it ends; the HTTP request lives until the
// dispatch has run; and an exchange whose peer has gone writes nowhere.
void tst_RESTRequest::exchangeLifetime()
{
    QFETCH(QByteArray, path);
    QFETCH(Ending, ending);

    const LogCapture log;
    auto server = std::make_unique<RESTServer>();
    // Only /echo is routed, so /elsewhere is answered by the server itself.
    DispatchListener listener(QStringLiteral("/echo"));
    QVERIFY(server->addListener(&listener));
    QVERIFY(server->listen(0));

    QList<QPointer<QHttpRequest>> requests;
    QList<QPointer<QHttpResponse>> responses;
    QPointer<QHttpConnection> connection;
    bool connectionSeen = false;
    QPointer<QTcpSocket> serverSocket;
    // The state of the server's socket once a cut-off exchange has been answered: what it still
    // had to write (-1 until then), and its last error, which a write attempt on the closed
    // socket would have replaced.
    qint64 unsentAtAnswer = -1;
    QAbstractSocket::SocketError socketErrorAtAnswer = QAbstractSocket::UnknownSocketError;
    RESTServer *rest = server.get();
    connect(&server->httpServer(), &QHttpServer::newRequest,
            [&](QHttpRequest *request, QHttpResponse *response) {
                requests << request;
                responses << response;
                connection = rest->httpServer().findChild<QHttpConnection *>();
                connectionSeen = connection;
                serverSocket = connection->findChild<QTcpSocket *>();
                // A response also reports done() when its connection is destroyed; the first
                // report is the answer's.
                connect(response, &QHttpResponse::done, [&] {
                    if (unsentAtAnswer >= 0 || !serverSocket
                            || (ending != PeerCloses && ending != PeerResets))
                        return;
                    unsentAtAnswer = serverSocket->bytesToWrite();
                    socketErrorAtAnswer = serverSocket->error();
                });
            });
    bool requestAliveAtDispatch = false;
    listener.onEcho = [&] { requestAliveAtDispatch = requests.size() == 1 && requests.first(); };

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    client.connectToHost(QStringLiteral("127.0.0.1"), server->httpServer().serverPort());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"
            + "12345");
    if (ending == AnsweredAtHead)
        QTRY_COMPARE(requests.size(), 1);
    else
        QTRY_VERIFY(
                requests.size() == 1 && requests.first() && requests.first()->body() == "12345");
    QVERIFY(connectionSeen);

    switch (ending) {
    case SendRest:
        client.write("67890");
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(wholeAnswer("HTTP/1.1 200 OK", "1234567890")
                         .match(QString::fromLatin1(received))
                         .hasMatch(),
                received.constData());
        QVERIFY(listener.complete);
        break;
    case PeerCloses:
        client.disconnectFromHost();
        break;
    case PeerResets: {
        // Linger on with a zero timeout: closing sends a reset instead of an orderly end.
        const struct linger reset = { 1, 0 };
        QCOMPARE(::setsockopt(static_cast<int>(client.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &reset, sizeof reset),
                0);
        client.abort();
        break;
    }
    case ServerDeleted:
        server.reset();
        break;
    case AnsweredAtHead:
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(wholeAnswer("HTTP/1.1 404 Not Found", "Service not avalible!")
                         .match(QString::fromLatin1(received))
                         .hasMatch(),
                received.constData());
        break;
    }

    if (ending == AnsweredAtHead || ending == ServerDeleted) {
        // A server torn down runs no handler from its destructors: nothing could answer.
        QCOMPARE(listener.calls, QStringList());
    } else if (ending != SendRest) {
        // Cut off by the peer: dispatched once with what arrived, knowing it is not all; the
        // answer goes nowhere.
        QTRY_COMPARE(listener.calls, QStringList{ QStringLiteral("http_post_echoSTAR") });
        QCOMPARE(listener.body, QByteArray("12345"));
        QVERIFY(!listener.complete);
    }
    if (ending == PeerCloses || ending == PeerResets) {
        QCOMPARE(unsentAtAnswer, qint64(0));
        QCOMPARE(socketErrorAtAnswer, QAbstractSocket::RemoteHostClosedError);
    }
    if (ending != AnsweredAtHead && ending != ServerDeleted)
        QVERIFY(requestAliveAtDispatch);

    QTRY_VERIFY(requests.first().isNull());
    QTRY_VERIFY(responses.first().isNull());
    QTRY_VERIFY(connection.isNull());
    if (server)
        QTRY_COMPARE(server->findChildren<RESTRequest *>().size(), 0);
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(QLatin1Char('\n'))));
}

void tst_RESTRequest::refusedNotHandled_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("rest"); // sent once the request has been announced
    QTest::addColumn<qint64>("chunkBytes"); // then streamed as one chunk of this size
    QTest::addColumn<int>("bodyTimeout");
    QTest::addColumn<QByteArray>("statusLine");

    const QByteArray chunked(
            "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const qint64 limit = 64 * 1024 * 1024;
    QTest::newRow("bad-chunk-size") << chunked << QByteArray("3\r\nabc\r\nzz\r\n") << qint64(0) << 0
                                    << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("chunked-body-over-64MiB")
            << chunked << QByteArray::number(limit + 1, 16) + "\r\n"
            << limit + 1 << 0 << QByteArray("HTTP/1.1 413 Request Entity Too Large");
    QTest::newRow("body-stalls-past-its-limit")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n")
            << QByteArray("12345") << qint64(0) << 200
            << QByteArray("HTTP/1.1 408 Request Time-out");
}

// A request its connection refuses after announcing it is answered by the connection alone: no
// handler runs for it.
void tst_RESTRequest::refusedNotHandled()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, rest);
    QFETCH(qint64, chunkBytes);
    QFETCH(int, bodyTimeout);
    QFETCH(QByteArray, statusLine);

    RESTServer server;
    DispatchListener listener;
    QVERIFY(server.addListener(&listener));
    server.httpServer().setBodyTimeout(bodyTimeout);
    QVERIFY(server.listen(0));
    int announced = 0;
    connect(&server.httpServer(), &QHttpServer::newRequest, [&announced] { ++announced; });

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    client.connectToHost(QStringLiteral("127.0.0.1"), server.httpServer().serverPort());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write(head);
    QTRY_COMPARE(announced, 1);
    client.write(rest);

    const int piece = 1024 * 1024;
    const QByteArray filler(piece, 'x');
    QElapsedTimer timer;
    timer.start();
    qint64 sent = 0;
    // Bounded in time; the client's buffer is kept small so the server reads as it goes.
    while (sent < chunkBytes && client.state() == QAbstractSocket::ConnectedState
            && timer.elapsed() < 60000) {
        if (client.bytesToWrite() > 4 * piece) {
            QTest::qWait(1);
            continue;
        }
        const int size = int(qMin<qint64>(piece, chunkBytes - sent));
        client.write(filler.constData(), size);
        sent += size;
    }
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 30000);
    received += client.readAll();

    QVERIFY2(wholeAnswer(statusLine, QByteArray()).match(QString::fromLatin1(received)).hasMatch(),
            received.constData());
    QCOMPARE(listener.calls, QStringList());
    QTRY_VERIFY(server.findChildren<RESTRequest *>().isEmpty());
}

void tst_RESTRequest::deferredAnswer_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("bytes") << QByteArray("bytes");
    QTest::newRow("device") << QByteArray("from a device");
}

// An answer sent later from the event loop is the one the handler would have sent at once.
void tst_RESTRequest::deferredAnswer()
{
    QFETCH(QByteArray, body);

    RESTServer server;
    LaterListener listener;
    QVERIFY(server.addListener(&listener));
    QVERIFY(server.listen(0));
    const quint16 port = server.httpServer().serverPort();

    const QByteArray now =
            TestSupport::maskDate(TestSupport::exchange(port, request("POST", "/now", body), 2000));
    const QByteArray later = TestSupport::maskDate(
            TestSupport::exchange(port, request("POST", "/later", body), 2000));
    QVERIFY2(now.startsWith("HTTP/1.1 201 Created\r\n"), now.constData());
    QVERIFY2(now.endsWith("\r\n\r\nbody of " + body), now.constData());
    QCOMPARE(later, now);
    QCOMPARE(listener.events,
            (QStringList{ QStringLiteral("now"), QStringLiteral("later"),
                    QStringLiteral("later answered") }));
    QCOMPARE(listener.gone, 0);
    QTRY_VERIFY(server.findChildren<RESTRequest *>().isEmpty());
}

// Requests sent together are answered in their order when the first answer comes later; the
// second is handled once the first is answered.
void tst_RESTRequest::deferredPipelined()
{
    RESTServer server;
    LaterListener listener;
    QVERIFY(server.addListener(&listener));
    QVERIFY(server.listen(0));

    RawClient client(server.httpServer().serverPort());
    QVERIFY(client.waitConnected());
    client.send(request("POST", "/later", "one") + request("POST", "/now", "two"));
    const QByteArray head("HTTP/1.1 201 Created\r\nContent-Length: 11\r\n"
                          "Connection: keep-alive\r\nDate: <date>\r\n\r\n");
    const QByteArray expected = head + "body of one" + head + "body of two";
    QVERIFY(client.waitForBytes(expected.size()));
    QCOMPARE(TestSupport::maskDate(client.received), expected);
    QCOMPARE(listener.events,
            (QStringList{ QStringLiteral("later"), QStringLiteral("later answered"),
                    QStringLiteral("now") }));
    QVERIFY(client.isConnected());
}

void tst_RESTRequest::halfClosedClient_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("answered");

    QTest::newRow("answered-at-once") << QByteArray("/now") << true;
    // The socket takes the end of the client's sending for the end of the connection.
    QTest::newRow("answered-later") << QByteArray("/later") << false;
}

// A client that stops sending once its request is out: an answer given at once still reaches
// it; one given later finds the client gone.
void tst_RESTRequest::halfClosedClient()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, answered);

    RESTServer server;
    LaterListener listener;
    QVERIFY(server.addListener(&listener));
    QVERIFY(server.listen(0));

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    client.connectToHost(QStringLiteral("127.0.0.1"), server.httpServer().serverPort());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write(request("POST", path, "half"));
    QVERIFY(client.waitForBytesWritten(2000));
    QCOMPARE(::shutdown(static_cast<int>(client.socketDescriptor()), SHUT_WR), 0);
    QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    received += client.readAll();

    QCOMPARE(received.endsWith("\r\n\r\nbody of half"), answered);
    QCOMPARE(listener.gone, answered ? 0 : 1);
    QTRY_VERIFY(server.findChildren<RESTRequest *>().isEmpty());
}

void tst_RESTRequest::clientGoneWhileDeferred_data()
{
    QTest::addColumn<Ending>("ending");

    QTest::newRow("peer-closes") << PeerCloses;
    QTest::newRow("peer-resets") << PeerResets;
    QTest::newRow("server-deleted") << ServerDeleted;
}

// A client that goes while its answer is pending: the handler hears it once, the request goes
// away, and nothing is written.
void tst_RESTRequest::clientGoneWhileDeferred()
{
    QFETCH(Ending, ending);

    const LogCapture log;
    auto server = std::make_unique<RESTServer>();
    LaterListener listener;
    listener.answerLater = false;
    QVERIFY(server->addListener(&listener));
    QVERIFY(server->listen(0));
    QList<QPointer<QHttpResponse>> responses;
    connect(&server->httpServer(), &QHttpServer::newRequest,
            [&responses](QHttpRequest *, QHttpResponse *response) { responses << response; });
    QPointer<QHttpConnection> connection;

    QTcpSocket client;
    QByteArray received;
    connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll(); });
    client.connectToHost(QStringLiteral("127.0.0.1"), server->httpServer().serverPort());
    QTRY_COMPARE(client.state(), QAbstractSocket::ConnectedState);
    client.write(request("POST", "/later", "held"));
    QTRY_COMPARE(listener.held.size(), 1);
    connection = server->httpServer().findChild<QHttpConnection *>();
    QVERIFY(connection);
    QTest::qWait(20);
    QVERIFY(listener.held.first());
    QCOMPARE(listener.gone, 0);
    QCOMPARE(received, QByteArray());

    if (ending == PeerResets) {
        const struct linger linger = { 1, 0 };
        QCOMPARE(::setsockopt(static_cast<int>(client.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         &linger, sizeof linger),
                0);
        client.abort();
    } else if (ending == PeerCloses) {
        client.disconnectFromHost();
    } else {
        server.reset();
    }
    QTRY_COMPARE(listener.gone, 1);
    QTRY_VERIFY(listener.held.first().isNull());
    QTRY_VERIFY(responses.value(0).isNull());
    QTRY_VERIFY(connection.isNull());
    QCOMPARE(listener.gone, 1);
    QCOMPARE(received, QByteArray());
    QVERIFY2(log.warnings().isEmpty(), qPrintable(log.warnings().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_RESTRequest)
#include "tst_restrequest.moc"
