// Requests as the connection parses them from raw bytes: method, target, version, headers and
// body; several requests on one connection; and the requests it refuses (400, 408, 413 and 503).

#include "httptestsupport.h"
#include "logcapture.h"
#include "qhttpconnection.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

using HttpTest::TestServer;
using TestSupport::maskDate;

namespace {

// What the consumer saw of one request, kept after the request object is gone.
struct Seen
{
    // No method has this number, so a record that was never filled in cannot pass for a real one.
    int method = -1;
    QString methodString;
    QString httpVersion;
    QString path;
    QUrl url;
    // Names are expected in lower case; a name maps to a single value here, so a repeated header
    // leaves one entry.
    HeaderHash headers;
    QByteArray data; // every data() piece
    QByteArray body; // body() at end()
    bool successful = false;
    // Counts the end() signals instead of noting that one came, so that a second end() for the
    // same request fails the comparison with 1.
    int ends = 0;
};

// The expected answers are whole byte streams, compared after maskDate() has put the <date> mark
// in place of the changing date. An extra, missing or reordered header therefore fails the test,
// and so does a second answer after the first.
const QByteArray kBadRequest(
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n\r\n");
const QByteArray kTooLarge("HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\n"
                           "Date: <date>\r\n\r\n");
const QByteArray kTimedOut(
        "HTTP/1.1 408 Request Time-out\r\nConnection: close\r\nDate: <date>\r\n\r\n");
// The only refusal here with a body. It carries no Content-Length, so the closing connection marks
// where the JSON ends.
const QByteArray kBusy("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
                       "Date: <date>\r\n\r\n{\"Message\":\"Server Busy\",\"Status\":\"Fail\"}");
// The smallest request that still needs room for a body: a single byte is enough to be turned away
// when the budget is full.
const QByteArray kOneByteBody("POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
// What record() produces with writeHead(200) and end(): no Content-Length was set, so the
// connection has to close to end the answer. Tests that use it can simply wait for the close and
// then compare everything received.
const QByteArray kOk("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n");
const QByteArray kContinue("HTTP/1.1 100 Continue\r\n\r\n");

} // namespace

// Every test drives one shared server through real sockets. A test sets the consumer, by record()
// or by its own onRequest, sends raw bytes, waits for the close or for the expected bytes, and
// then compares both sides: what the client received and what the consumer saw. Because the server
// outlives each test, any setting a test changes on it has to be put back in init().
class tst_HttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void parse_data();
    void parse();
    void pipelined();
    void endOutsideParser();
    void lastResponse_data();
    void lastResponse();
    void refused_data();
    void refused();
    void chunkedBodyLimit_data();
    void chunkedBodyLimit();
    void bodyLimit_data();
    void bodyLimit();
    void bodyBudget_data();
    void bodyBudget();
    void phases();
    void expectContinue_data();
    void expectContinue();
    void accessLog_data();
    void accessLog();

private:
    // The moment record() answers: inside the newRequest handler, before the body is complete; at
    // the request's end(); or not at all, which leaves the connection open for what comes next.
    // Test tables carry the value as an int and the test casts it back.
    enum AnswerAt { AtHead, AtEnd, Never };
    // Records every request and answers it (200, no headers, so the connection closes) when
    // told to.
    void record(AnswerAt answerAt, int storeCalls = 1);

    // Created once in initTestCase() and kept for all tests; its port stays the same throughout.
    QScopedPointer<TestServer> server;
    // One entry per announced request, in the order of announcement. Handlers refer to entries by
    // index, because an append may move the elements and leave a kept reference dangling.
    QList<Seen> seen;
};

// A failed QVERIFY here makes Qt Test skip all the test functions, so none of them has to check
// that the server listens.
void tst_HttpConnection::initTestCase()
{
    server.reset(new TestServer);
    QVERIFY(server->listen());
}

// Runs before every test function and again before every data row, so a row starts with no
// consumer, no records and a count of zero.
void tst_HttpConnection::init()
{
    // Several tests install lambdas that hold references to their own local variables. Dropping
    // the consumer here keeps a later request from calling into a test that has returned.
    server->onRequest = nullptr;
    server->announced = 0;
    // bodyLimit() and accessLog() shorten this limit on the shared server; left short, it could
    // cut off the bodies that bodyBudget() deliberately leaves unfinished.
    server->server.setBodyTimeout(QHttpServer::DefaultBodyTimeout);
    server->server.setAccessLog(false);
    seen.clear();
}

// Installs a consumer that copies the request's head into a new Seen at once and fills in the rest
// as data() and end() arrive. The copy lets a test look at the results after the request object
// has gone. storeCalls is how often storeBody() is called: with 0 the pieces still reach
// Seen::data, but body() stays empty.
void tst_HttpConnection::record(AnswerAt answerAt, int storeCalls)
{
    server->onRequest = [this, answerAt, storeCalls](
                                QHttpRequest *request, QHttpResponse *response) {
        // Taken before the append, so it is the position the new entry is about to get: 0 for the
        // first request, 1 for the second.
        const int index = seen.size();
        Seen s;
        s.method = request->method();
        s.methodString = request->methodString();
        s.httpVersion = request->httpVersion();
        s.path = request->path();
        s.url = request->url();
        s.headers = request->headers();
        seen.append(s);
        for (int i = 0; i < storeCalls; ++i)
            request->storeBody();

        // The consumer object is the context of the connection, so the handler goes away with the
        // server that owns it.
        QObject::connect(request, &QHttpRequest::data, &server->consumer,
                [this, index](const QByteArray &piece) { seen[index].data += piece; });
        // The response can be gone by the time end() is heard, for example when the request was
        // refused or the answer has already closed the connection. The QPointer turns null then,
        // and the handler below skips the answer.
        QPointer<QHttpResponse> answer = response;
        // The request itself is captured as a plain pointer: it is the sender of this signal, so
        // it exists whenever the handler runs.
        QObject::connect(request, &QHttpRequest::end, &server->consumer,
                [this, index, request, answer, answerAt] {
                    Seen &s = seen[index];
                    // Counted before anything else, and the outcome is read before the answer is
                    // written, so the record is complete even if answering sets off the close.
                    ++s.ends;
                    s.body = request->body();
                    s.successful = request->successful();
                    if (answerAt == AtEnd && answer) {
                        answer->writeHead(200);
                        answer->end();
                    }
                });
        // Comes after the connections above: answering may end the request, and the handlers must
        // already be in place to hear it.
        if (answerAt == AtHead) {
            response->writeHead(200);
            response->end();
        }
    };
}

// Each row gives the pieces to write, how the client behaves, and then everything the consumer
// should have seen, in the order of the columns. Rows with more than one piece check that a
// request cut at an awkward place is put together again.
void tst_HttpConnection::parse_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // written one by one
    QTest::addColumn<bool>("clientCloses"); // after the last piece
    QTest::addColumn<int>("storeCalls");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("methodString");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<HeaderHash>("headers");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("successful");

    using Pieces = QList<QByteArray>;
    const QString post = QStringLiteral("HTTP_POST");
    const QString get = QStringLiteral("HTTP_GET");
    const QString v11 = QStringLiteral("1.1");
    // Builds the URL expected for a target that is only a path. DecodedMode takes a percent sign
    // as a plain character, so "/a%20b" keeps its six characters instead of becoming a path with a
    // space. Without a query argument none is set, because QUrl tells a missing query from an
    // empty one.
    auto origin = [](const char *path, const char *query = nullptr) {
        QUrl url;
        url.setPath(QString::fromLatin1(path), QUrl::DecodedMode);
        if (query)
            url.setQuery(QString::fromLatin1(query));
        return url;
    };

    QTest::newRow("post") << Pieces{ TestSupport::post("/login", "hello") } << false << 1
                          << int(QHttpRequest::HTTP_POST) << post << v11 << QStringLiteral("/login")
                          << origin("/login")
                          << HeaderHash{ { QStringLiteral("host"), QStringLiteral("127.0.0.1") },
                                 { QStringLiteral("content-length"), QStringLiteral("5") } }
                          << QByteArray("hello") << QByteArray("hello") << true;
    // The consumer sees version 1.0, yet parse() compares this row's answer with the same HTTP/1.1
    // status line as the others. With no headers at all the hash must be empty.
    QTest::newRow("get-1.0-query-no-headers")
            << Pieces{ "GET /a/b?x=1&y=2 HTTP/1.0\r\n\r\n" } << false << 1
            << int(QHttpRequest::HTTP_GET) << get << QStringLiteral("1.0") << QStringLiteral("/a/b")
            << origin("/a/b", "x=1&y=2") << HeaderHash() << QByteArray() << QByteArray() << true;
    // The method is written with a hyphen on the wire, but methodString() gives the enumeration's
    // key, which has none.
    QTest::newRow("m-search") << Pieces{ "M-SEARCH /s HTTP/1.1\r\nMan: x\r\n\r\n" } << false << 1
                              << int(QHttpRequest::HTTP_MSEARCH) << QStringLiteral("HTTP_MSEARCH")
                              << v11 << QStringLiteral("/s") << origin("/s")
                              << HeaderHash{ { QStringLiteral("man"), QStringLiteral("x") } }
                              << QByteArray() << QByteArray() << true;
    // The parser knows MKCALENDAR; the enumeration has no key for it.
    QTest::newRow("mkcalendar") << Pieces{ "MKCALENDAR /cal HTTP/1.1\r\n\r\n" } << false << 1 << 26
                                << QString() << v11 << QStringLiteral("/cal") << origin("/cal")
                                << HeaderHash() << QByteArray() << QByteArray() << true;
    // path() gives the target's text as it was sent: the escape is neither decoded to a space nor
    // escaped a second time.
    QTest::newRow("percent-escape-kept")
            << Pieces{ "GET /a%20b?q=%20 HTTP/1.1\r\n\r\n" } << false << 1
            << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/a%20b")
            << origin("/a%20b", "q=%20") << HeaderHash() << QByteArray() << QByteArray() << true;
    // The authority belongs to url() only, and path() is cut down to "/p". There is no Host header
    // here for the authority to disagree with; refused_data() has the rows where there is one.
    QTest::newRow("absolute-form")
            << Pieces{ "GET http://example.org:81/p?q HTTP/1.1\r\n\r\n" } << false << 1
            << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/p")
            << QUrl(QStringLiteral("http://example.org:81/p?q")) << HeaderHash() << QByteArray()
            << QByteArray() << true;
    // Only names are lower-cased; the value "Text/Plain" keeps its capitals. Of the two X-Rep
    // lines the later one replaces the earlier, so "Two" is left and the values are not joined.
    QTest::newRow("names-lower-cased-last-repeat-wins")
            << Pieces{ "GET / HTTP/1.1\r\nContent-Type: Text/Plain\r\nCONTENT-LENGTH: 0\r\n"
                       "X-Rep: one\r\nX-Rep: Two\r\n\r\n" }
            << false << 1 << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/")
            << origin("/")
            << HeaderHash{ { QStringLiteral("content-type"), QStringLiteral("Text/Plain") },
                   { QStringLiteral("content-length"), QStringLiteral("0") },
                   { QStringLiteral("x-rep"), QStringLiteral("Two") } }
            << QByteArray() << QByteArray() << true;
    // A header without a value must still be stored, and its name must not run into the next one:
    // "A:" followed by "B: x" gives two entries, "a" with an empty value and "b" with "x".
    QTest::newRow("empty-value-then-header")
            << Pieces{ "GET / HTTP/1.1\r\nA:\r\nB: x\r\n\r\n" } << false << 1
            << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/") << origin("/")
            << HeaderHash{ { QStringLiteral("a"), QString() },
                   { QStringLiteral("b"), QStringLiteral("x") } }
            << QByteArray() << QByteArray() << true;
    // The same empty value with no header after it, so the end of the head alone has to complete
    // the entry.
    QTest::newRow("empty-value-last")
            << Pieces{ "GET / HTTP/1.1\r\nB: x\r\nA:\r\n\r\n" } << false << 1
            << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/") << origin("/")
            << HeaderHash{ { QStringLiteral("a"), QString() },
                   { QStringLiteral("b"), QStringLiteral("x") } }
            << QByteArray() << QByteArray() << true;
    // The cuts fall inside a name ("Content-Ty" and "pe") and inside a value ("text/pl" and
    // "ain"). The parts must be joined before the header is stored, or the hash would hold
    // fragments.
    QTest::newRow("name-and-value-split-across-reads")
            << Pieces{ "GET / HTTP/1.1\r\nContent-Ty", "pe: text/pl", "ain\r\nX-B: 1\r\n\r\n" }
            << false << 1 << int(QHttpRequest::HTTP_GET) << get << v11 << QStringLiteral("/")
            << origin("/")
            << HeaderHash{ { QStringLiteral("content-type"), QStringLiteral("text/plain") },
                   { QStringLiteral("x-b"), QStringLiteral("1") } }
            << QByteArray() << QByteArray() << true;
    // Stored once per piece however often storeBody() was asked for.
    QTest::newRow("body-split-store-twice")
            << Pieces{ "POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc", "def" } << false << 2
            << int(QHttpRequest::HTTP_POST) << post << v11 << QStringLiteral("/b") << origin("/b")
            << HeaderHash{ { QStringLiteral("content-length"), QStringLiteral("6") } }
            << QByteArray("abcdef") << QByteArray("abcdef") << true;
    // Without storeBody() the body passes through data() alone: all six bytes are seen there while
    // body() stays empty.
    QTest::newRow("body-not-stored")
            << Pieces{ "POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc", "def" } << false << 0
            << int(QHttpRequest::HTTP_POST) << post << v11 << QStringLiteral("/b") << origin("/b")
            << HeaderHash{ { QStringLiteral("content-length"), QStringLiteral("6") } }
            << QByteArray("abcdef") << QByteArray() << true;
    // The first read ends inside a chunk, after "ab" of the three bytes "abc". The consumer gets 3
    // + 2 bytes, "abcde", with none of the size lines or line breaks between them.
    QTest::newRow("chunked-body-de-framed")
            << Pieces{ "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
                   "c\r\n2\r\nde\r\n0\r\n\r\n" }
            << false << 1 << int(QHttpRequest::HTTP_POST) << post << v11 << QStringLiteral("/c")
            << origin("/c")
            << HeaderHash{ { QStringLiteral("transfer-encoding"), QStringLiteral("chunked") } }
            << QByteArray("abcde") << QByteArray("abcde") << true;
    // Three of ten declared bytes arrive before the client leaves. The request still ends once,
    // not successful, and keeps the part that came.
    QTest::newRow("peer-closes-mid-body")
            << Pieces{ "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc" } << true << 1
            << int(QHttpRequest::HTTP_POST) << post << v11 << QStringLiteral("/p") << origin("/p")
            << HeaderHash{ { QStringLiteral("content-length"), QStringLiteral("10") } }
            << QByteArray("abc") << QByteArray("abc") << false;
}

// Sends one row's pieces and compares the single record with the row. The answer has no
// Content-Length, so the server closes after it and waitForClose() marks the end of the exchange.
void tst_HttpConnection::parse()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, clientCloses);
    QFETCH(int, storeCalls);
    QFETCH(int, method);
    QFETCH(QString, methodString);
    QFETCH(QString, version);
    QFETCH(QString, path);
    QFETCH(QUrl, url);
    QFETCH(HeaderHash, headers);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, body);
    QFETCH(bool, successful);

    record(AtEnd, storeCalls);
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(pieces);
    if (clientCloses)
        client.socket.disconnectFromHost();
    QVERIFY(client.waitForClose());
    // The condition is evaluated again and again while waiting, and the list may still be empty
    // then; the size check keeps first() from being called on an empty list.
    QTRY_COMPARE(seen.size() > 0 ? seen.first().ends : 0, 1);
    QTest::qWait(20); // no second end() comes later

    QCOMPARE(seen.size(), 1);
    const Seen &s = seen.first();
    QCOMPARE(s.ends, 1);
    QCOMPARE(s.method, method);
    QCOMPARE(s.methodString, methodString);
    QCOMPARE(s.httpVersion, version);
    QCOMPARE(s.path, path);
    QCOMPARE(s.url, url);
    QCOMPARE(s.headers, headers);
    QCOMPARE(s.data, data);
    QCOMPARE(s.body, body);
    QCOMPARE(s.successful, successful);
    // A client that has left in the middle of its body gets no answer to compare.
    if (!clientCloses)
        QCOMPARE(maskDate(client.received), kOk);
}

// Two requests in one segment: announced in order, each with its own headers, each answered in
// turn on the connection that stays open.
void tst_HttpConnection::pipelined()
{
    QStringList order;
    QList<HeaderHash> headers;
    // Captures the two local lists by reference, which holds only while this test runs; init()
    // removes the consumer before the next one.
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        order << request->path();
        headers << request->headers();
        request->storeBody();
        // Answers with the path followed by the body, so the bytes on the wire show which request
        // each answer belongs to and that no body went to the wrong one.
        QObject::connect(request, &QHttpRequest::end, &server->consumer, [request, response] {
            const QByteArray body = request->path().toLatin1() + request->body();
            // A declared length lets the client find the end of the answer without a close, which
            // is what keeps the connection open for the second request.
            response->setHeader(QStringLiteral("Content-Length"), QString::number(body.size()));
            response->writeHead(200);
            response->end(body);
        });
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET /one HTTP/1.1\r\nX-First: 1\r\n\r\n"
                "POST /two HTTP/1.1\r\nContent-Length: 3\r\nX-Second: 2\r\n\r\nabc");
    // "/one" has no body and makes 4 bytes; "/two" with "abc" makes 7. The two answers must follow
    // each other without a gap, in the order of the requests.
    const QByteArray expected("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n"
                              "Date: <date>\r\n\r\n/one"
                              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: keep-alive\r\n"
                              "Date: <date>\r\n\r\n/twoabc");
    QTRY_COMPARE(maskDate(client.received), expected);
    QCOMPARE(order, (QStringList{ QStringLiteral("/one"), QStringLiteral("/two") }));
    // The first request's X-First must not turn up in the second hash: the headers are collected
    // afresh for each request.
    QCOMPARE(headers.value(0), (HeaderHash{ { QStringLiteral("x-first"), QStringLiteral("1") } }));
    QCOMPARE(headers.value(1),
            (HeaderHash{ { QStringLiteral("content-length"), QStringLiteral("3") },
                    { QStringLiteral("x-second"), QStringLiteral("2") } }));
    QVERIFY(client.isConnected());
}

// A request hears its end once the parser has returned, never from inside it; requests sent
// together still end and are answered in their order.
void tst_HttpConnection::endOutsideParser()
{
    QStringList events;
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        // The signal does not carry the connection, so it is looked up among the server's children
        // in order to ask it about the parser later.
        auto *connection = server->server.findChild<QHttpConnection *>();
        QObject::connect(request, &QHttpRequest::end, &server->consumer,
                [&events, connection, request, response] {
                    const QString path = request->path();
                    // The suffix puts a wrong moment into the recorded event itself: a failing
                    // comparison shows which request heard its end from inside the parser.
                    events << path
                                    + (connection->insideParser() ? QStringLiteral(" in parser")
                                                                  : QString());
                    response->setHeader(
                            QStringLiteral("Content-Length"), QString::number(path.size()));
                    response->writeHead(200);
                    response->end(path.toLatin1());
                });
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    // The first piece holds a whole request and the head of a second one whose body is missing.
    // The second piece starts with that body, the single "x", and goes straight on with a third
    // request, so one read both ends a request and begins another.
    client.send(QList<QByteArray>{ "GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\n"
                                   "Content-Length: 1\r\n\r\n",
            "xGET /six HTTP/1.1\r\n\r\n" });
    // One head serves all three answers because each path, sent back as the body, is 4 bytes long.
    const QByteArray head("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n"
                          "Date: <date>\r\n\r\n");
    const QByteArray expected = head + "/one" + head + "/two" + head + "/six";
    QVERIFY(client.waitForBytes(expected.size()));
    QCOMPARE(maskDate(client.received), expected);
    QCOMPARE(events,
            (QStringList{
                    QStringLiteral("/one"), QStringLiteral("/two"), QStringLiteral("/six") }));
}

void tst_HttpConnection::lastResponse_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("answerAtHead");

    const QByteArray first("GET /first HTTP/1.1\r\n\r\n");
    const QByteArray second("GET /second HTTP/1.1\r\n\r\n");
    // Both requests arrive in one write, so the second may already have been read from the socket
    // when the first is answered. It must still not be announced, whether the answer came at the
    // head or at the end.
    QTest::newRow("same-segment-answered-at-end") << QList<QByteArray>{ first + second } << false;
    QTest::newRow("same-segment-answered-at-head") << QList<QByteArray>{ first + second } << true;
    // Here the second request is written separately, after the first, and may meet a connection
    // that is closing or closed.
    QTest::newRow("later-segment") << QList<QByteArray>{ first, second } << false;
}

// A response marked last closes the connection once its bytes are out; nothing that follows on
// that connection is read.
void tst_HttpConnection::lastResponse()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, answerAtHead);

    // Either way the answer is the one without Content-Length, which makes it the connection's
    // last.
    record(answerAtHead ? AtHead : AtEnd);
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(pieces);
    QVERIFY(client.waitForClose());
    QTest::qWait(20); // a pause: nothing more is announced or ended after the close

    QCOMPARE(maskDate(client.received), kOk);
    // Only "/first" may be recorded: a second entry would mean that bytes after the last answer
    // were still parsed.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().path, QStringLiteral("/first"));
    QCOMPARE(seen.first().ends, 1);
}

// Each row gives the bytes, the moment of answering, the whole expected answer and the paths that
// get announced before the refusal. Rows that expect 200 sit just on the other side of a limit or
// rule, so that a check that has become too strict fails as well.
void tst_HttpConnection::refused_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("answerAt");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QStringList>("announced"); // paths
    QTest::addColumn<bool>("successful"); // of the announced request, at its one end()

    using Pieces = QList<QByteArray>;
    // Appended to many of the bad requests as a perfectly good one. If the connection went on
    // reading after its refusal, "/after" would appear among the announced paths.
    const QByteArray after("GET /after HTTP/1.1\r\n\r\n");
    // A head left open in the middle of a header value; the rows below fill it with as many bytes
    // as they need.
    const QByteArray headAt = "GET /big HTTP/1.1\r\nX-Big: ";
    const QStringList none;
    const QStringList big{ QStringLiteral("/big") };
    const QStringList post{ QStringLiteral("/post") };

    QTest::newRow("garbage-request-line") << Pieces{ "\x01\x02 garbage\r\n\r\n" + after }
                                          << int(AtEnd) << kBadRequest << none << false;
    // A header line without a colon spoils the whole head, so the request is not announced,
    // although its request line was fine.
    QTest::newRow("bad-header") << Pieces{ "GET /bad HTTP/1.1\r\nNo Colon Here\r\n\r\n" + after }
                                << int(AtEnd) << kBadRequest << none << false;
    // The first request is left unanswered on purpose: an answer from record() would close the
    // connection before the garbage arrived. The client therefore sees the 400 alone, while
    // "/first" has already ended successfully.
    QTest::newRow("garbage-after-good-request")
            << Pieces{ "GET /first HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                   "\x7f\x7f\r\n\r\n" + after }
            << int(Never) << kBadRequest << QStringList{ QStringLiteral("/first") } << true;
    // An announced request still hears its end, once; its answer goes nowhere.
    QTest::newRow("bad-chunk-size")
            << Pieces{ "POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                   "zz\r\n" + after }
            << int(AtEnd) << kBadRequest << post << false;
    // The parser's limit on a request head is 80 KiB.
    QTest::newRow("head-over-80KiB")
            << Pieces{ headAt + QByteArray(81 * 1024, 'a') + "\r\n\r\n" + after } << int(AtEnd)
            << kBadRequest << none << false;
    // The value is 80896 bytes; with the 26 bytes before it and the 4 after it the head has 80926,
    // below the limit of 81920.
    QTest::newRow("head-under-80KiB")
            << Pieces{ headAt + QByteArray(79 * 1024, 'a') + "\r\n\r\n" + after } << int(AtEnd)
            << kOk << big << true;
    // Which of two Hosts or Origins counts would be a guess, and the origin check relies on both.
    QTest::newRow("duplicate-host")
            << Pieces{ "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.example\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // Host appears once here, so the repeated Origin alone causes the refusal.
    QTest::newRow("duplicate-origin") << Pieces{ "GET /p HTTP/1.1\r\nHost: a\r\nOrigin: "
                                                 "http://a\r\nOrigin: http://b\r\n\r\n" }
                                      << int(AtEnd) << kBadRequest << none << false;
    // An absolute-form target names the authority the request is for: it must be Host's.
    const QStringList p{ QStringLiteral("/p") };
    // The target and Host name different machines. The request is refused at its head, before the
    // consumer hears of it.
    QTest::newRow("absolute-form-other-host")
            << Pieces{ "POST http://evil.example/p HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: 0\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // A Host without a port stands for port 80, the default of http, which is not the 81 in the
    // target.
    QTest::newRow("absolute-form-other-port")
            << Pieces{ "GET http://example.org:81/p HTTP/1.1\r\nHost: example.org\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // Host names are compared without regard to case, so "Example.org" and "example.org" match;
    // the ports must still be equal.
    QTest::newRow("absolute-form-same-host")
            << Pieces{ "GET http://Example.org:81/p HTTP/1.1\r\nHost: example.org:81\r\n\r\n" }
            << int(AtEnd) << kOk << p << true;
    // The default works in the other direction too: a target without a port equals a Host that
    // spells out 80.
    QTest::newRow("absolute-form-default-port")
            << Pieces{ "GET http://example.org/p HTTP/1.1\r\nHost: example.org:80\r\n\r\n" }
            << int(AtEnd) << kOk << p << true;
    // The colons inside the brackets belong to the address; only the one after the closing bracket
    // starts the port.
    QTest::newRow("absolute-form-ipv6")
            << Pieces{ "GET http://[::1]:81/p HTTP/1.1\r\nHost: [::1]:81\r\n\r\n" } << int(AtEnd)
            << kOk << p << true;
    // Two spellings of one address name the same authority.
    QTest::newRow("absolute-form-ipv6-other-spelling")
            << Pieces{ "GET http://[::1]:81/p HTTP/1.1\r\nHost: [0:0:0:0:0:0:0:1]:81\r\n\r\n" }
            << int(AtEnd) << kOk << p << true;
    QTest::newRow("absolute-form-ipv4-other-spelling")
            << Pieces{ "GET http://127.1/p HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" } << int(AtEnd)
            << kOk << p << true;
    // Differing spellings are accepted, but a different address is not: ::1 and ::2 stay two
    // authorities.
    QTest::newRow("absolute-form-ipv6-other-address")
            << Pieces{ "GET http://[::1]/p HTTP/1.1\r\nHost: [::2]\r\n\r\n" } << int(AtEnd)
            << kBadRequest << none << false;
    // A port of 0 that was written out is a value like any other and must match as such; it must
    // not be taken for a missing port.
    QTest::newRow("absolute-form-port-zero")
            << Pieces{ "GET http://example.org:0/p HTTP/1.1\r\nHost: example.org:0\r\n\r\n" }
            << int(AtEnd) << kOk << p << true;
    // A Host that is not host[:port] names no authority.
    QTest::newRow("absolute-form-host-port-signed")
            << Pieces{ "GET http://example.org/p HTTP/1.1\r\nHost: example.org:+80\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // Brackets may hold an address only, so a name inside them is refused even though the same
    // name stands in the target.
    QTest::newRow("absolute-form-host-name-in-brackets")
            << Pieces{ "GET http://example.org/p HTTP/1.1\r\nHost: [example.org]\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // A colon with nothing after it is not read as the default port, although the target has no
    // port either.
    QTest::newRow("absolute-form-host-port-empty")
            << Pieces{ "GET http://example.org/p HTTP/1.1\r\nHost: example.org:\r\n\r\n" }
            << int(AtEnd) << kBadRequest << none << false;
    // 64 MiB is 67108864 bytes, and this is one more. The declared length decides: the answer
    // comes although only three bytes of the body were sent, and the consumer is not told of the
    // request.
    QTest::newRow("content-length-over-64MiB")
            << Pieces{ "POST /post HTTP/1.1\r\nContent-Length: 67108865\r\n\r\nabc" } << int(AtHead)
            << kTooLarge << none << false;
    // This length does not fit in 32 bits, so it checks that the number is held in a wider type
    // and is not cut down before the comparison.
    QTest::newRow("content-length-huge")
            << Pieces{ "POST /post HTTP/1.1\r\nContent-Length: 9999999999999\r\n\r\nabc" }
            << int(AtHead) << kTooLarge << none << false;
    // Exactly the limit is accepted: the request is announced (the answer closes the connection
    // before the body would come, so it ends incomplete).
    QTest::newRow("content-length-64MiB")
            << Pieces{ "POST /post HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nabc" } << int(AtHead)
            << kOk << post << false;
}

// Requests the connection refuses are answered 400 or 413 with the automatic headers only, and
// the connection closes without reading anything more.
void tst_HttpConnection::refused()
{
    // The checks are the same for refused and accepted rows: the exact bytes received, the list of
    // announced paths, and one end() for each announced request.
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, answerAt);
    QFETCH(QByteArray, response);
    QFETCH(QStringList, announced);
    QFETCH(bool, successful);

    record(AnswerAt(answerAt));
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(pieces);
    QVERIFY(client.waitForClose());
    QTest::qWait(20); // a pause: nothing more is announced or ended after the close

    QCOMPARE(maskDate(client.received), response);
    QStringList paths;
    for (const Seen &s : qAsConst(seen)) {
        paths << s.path;
        QCOMPARE(s.ends, 1);
    }
    QCOMPARE(paths, announced);
    // With nothing announced there is no outcome to compare, and last() must not be called on an
    // empty list. The row's value is then unused.
    if (!seen.isEmpty())
        QCOMPARE(seen.last().successful, successful);
}

void tst_HttpConnection::chunkedBodyLimit_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("successful");

    // The two rows sit on either side of the limit: exactly 67108864 bytes pass, and one more is
    // refused.
    const qint64 limit = 64 * 1024 * 1024;
    QTest::newRow("64MiB") << limit << kOk << true;
    QTest::newRow("64MiB-plus-one") << limit + 1 << kTooLarge << false;
}

// A chunked body declares no length: it is counted as its pieces arrive.
void tst_HttpConnection::chunkedBodyLimit()
{
    QFETCH(qint64, size);
    QFETCH(QByteArray, response);
    QFETCH(bool, successful);

    // The body is not stored in the request: record() already gathers the pieces from data(), and
    // a second copy of 64 MiB would serve nothing.
    record(AtEnd, 0);
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");

    const int chunk = 1024 * 1024;
    // One full chunk with its size line in hexadecimal ("100000" for 1 MiB) and its closing line
    // break, built once and written again for every full chunk.
    const QByteArray frame =
            QByteArray::number(chunk, 16) + "\r\n" + QByteArray(chunk, 'x') + "\r\n";
    QElapsedTimer timer;
    timer.start();
    qint64 sent = 0;
    // Bounded in time; the client's buffer is kept small so the server reads as it goes.
    while (sent < size && client.isConnected() && timer.elapsed() < 60000) {
        // More than four chunks waiting means that the server is behind. Waiting here runs the
        // event loop, which lets the server, living in this same thread, read and the socket
        // write.
        if (client.socket.bytesToWrite() > 4 * chunk) {
            // A stall is ended by the loop's own bound.
            static_cast<void>(QTest::qWaitFor([&] {
                return client.socket.bytesToWrite() <= 4 * chunk || !client.isConnected();
            }));
            // Back to the loop's conditions, since the wait may have ended because the connection
            // closed or the time ran out.
            continue;
        }
        if (size - sent >= chunk) {
            client.socket.write(frame);
            sent += chunk;
        } else {
            // The last, shorter chunk. For the limit plus one byte there are 64 full chunks and
            // then a rest of 1, so it is that single byte which crosses the limit.
            const int rest = int(size - sent);
            client.socket.write(
                    QByteArray::number(rest, 16) + "\r\n" + QByteArray(rest, 'y') + "\r\n");
            sent += rest;
        }
    }
    // Holds for the refused row too: the limit is crossed only by the last byte, so a connection
    // that closed earlier was refused too soon.
    QCOMPARE(sent, size);
    // The closing chunk of size zero ends the body. In the refused row the server may have closed
    // already, and there is nothing left to write to.
    if (client.isConnected())
        client.socket.write("0\r\n\r\n");
    QVERIFY(client.waitForClose(30000));
    QTest::qWait(20); // a pause: nothing more is announced or ended after the close

    QCOMPARE(maskDate(client.received), response);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().ends, 1);
    QCOMPARE(seen.first().successful, successful);
    // An accepted body must arrive complete. Of a refused one, the consumer may have been given no
    // more than the limit.
    if (successful)
        QCOMPARE(qint64(seen.first().data.size()), size);
    else
        QVERIFY(seen.first().data.size() <= 64 * 1024 * 1024);
}

void tst_HttpConnection::bodyLimit_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("successful");

    // Declares 60 bytes. The stalled row sends three of them; the trickling row sends all 60, one
    // by one, so that only its slowness can be the reason for the refusal.
    const QByteArray head("POST /p HTTP/1.1\r\nContent-Length: 60\r\n\r\n");
    QTest::newRow("stalls") << QList<QByteArray>{ head + "abc" } << kTimedOut << false;
    // A body that keeps the least rate may take longer than the limit as a whole: 1 KiB every
    // 20 ms (RawClient's pause) is 1.2 s in all, against the limit of 1 s, at some 50 KiB/s,
    // far above the least rate even on a busy machine.
    QList<QByteArray> steady{ "POST /p HTTP/1.1\r\nContent-Length: 61440\r\n\r\n" };
    // 60 pieces of 1024 bytes make up the declared 61440, so this body does complete.
    for (int i = 0; i < 60; ++i)
        steady << QByteArray(1024, char('a' + i % 26));
    QTest::newRow("steady") << steady << kOk << true;
    // One byte every 20 ms is progress of a kind, at some 50 bytes a second: it is dropped when
    // the limit has passed without the least rate, as a stalled body is.
    QList<QByteArray> trickle{ head };
    // 60 pauses of 20 ms take about 1.2 s, so the limit of 1 s passes before the last byte is
    // sent.
    for (int i = 0; i < 60; ++i)
        trickle << QByteArray(1, char('a' + i % 26));
    QTest::newRow("trickles") << trickle << kTimedOut << false;
    // A burst does not buy time for a trickle after it.
    QList<QByteArray> burst{ "POST /p HTTP/1.1\r\nContent-Length: 30780\r\n\r\n"
        + QByteArray(30720, 'b') };
    // 30720 bytes at once and 60 single ones make the declared 30780. Averaged over the whole time
    // the rate would look good, but the trickle must still be cut off.
    for (int i = 0; i < 60; ++i)
        burst << QByteArray(1, char('a' + i % 26));
    QTest::newRow("burst-then-trickle") << burst << kTimedOut << false;
}

// A body that makes no progress within the body limit is answered 408; the request ends once,
// refused, and nothing after it is read.
void tst_HttpConnection::bodyLimit()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, response);
    QFETCH(bool, successful);

    // One second in place of the default: long enough for the steady row to show its rate, short
    // enough for a test. init() restores the default.
    server->server.setBodyTimeout(1000);
    record(AtEnd);
    bool refused = false;
    // Wraps the consumer that record() has just installed. The capture copies the old function
    // into next before the assignment replaces it, so the wrapper calls the old consumer and not
    // itself.
    server->onRequest = [this, &refused, next = server->onRequest](
                                QHttpRequest *request, QHttpResponse *answer) {
        // Connected before next() adds its own handler. Handlers run in the order they were
        // connected, so refused() is read before the answer is written.
        QObject::connect(request, &QHttpRequest::end, &server->consumer,
                [request, &refused] { refused = request->refused(); });
        next(request, answer);
    };
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(pieces);
    QVERIFY(client.waitForClose());

    QCOMPARE(maskDate(client.received), response);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().ends, 1);
    QCOMPARE(seen.first().successful, successful);
    // In these rows a body fails only by being refused, so the two flags must be opposites.
    QCOMPARE(refused, !successful);
}

void tst_HttpConnection::bodyBudget_data()
{
    QTest::addColumn<int>("held"); // connections holding an unfinished 64 MiB body
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");

    // A complete chunked body of one byte. Its head gives no length, so the budget has to deal
    // with it without knowing how much will come.
    const QByteArray chunked("POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "1\r\nx\r\n0\r\n\r\n");
    // Four bodies of the largest size fill the budget.
    QTest::newRow("room-left") << 3 << kOneByteBody << kOk;
    QTest::newRow("room-left-chunked") << 3 << chunked << kOk;
    // Four times 64 MiB leaves no room, and even a single byte is answered 503.
    QTest::newRow("full") << 4 << kOneByteBody << kBusy;
    QTest::newRow("full-chunked") << 4 << chunked << kBusy;
    // A request without a body, or with a declared length of 0, needs no room and is served even
    // when the budget is full.
    QTest::newRow("full-no-body") << 4 << QByteArray("GET /p HTTP/1.1\r\n\r\n") << kOk;
    QTest::newRow("full-empty-body")
            << 4 << QByteArray("POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << kOk;
}

// The unfinished bodies of all connections share one budget, charged with their declared length:
// a body that does not fit is answered 503 before any of it is read, and the room comes back
// once the bodies holding it have gone.
void tst_HttpConnection::bodyBudget()
{
    QFETCH(int, held);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);

    // Connections of an earlier test or row may still be closing, and their unfinished bodies
    // would count against the same budget. Starting before they have gone would make the number
    // held wrong.
    QTRY_VERIFY(server->server.findChildren<QHttpConnection *>().isEmpty());
    record(AtEnd);
    // Held by pointer, so the growing vector moves pointers and not the clients with their open
    // connections.
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < held; ++i) {
        holders.push_back(std::make_unique<RawClient>(server->port()));
        QVERIFY(holders.back()->waitConnected());
        holders.back()->send("POST /held HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nabc");
        // Waits until the server has announced each holder. Its declared 64 MiB are charged by
        // then, although only three bytes were sent, and the next step cannot overtake it.
        QTRY_COMPARE(server->announced, i + 1);
    }

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(request);
    QVERIFY(client.waitForClose());
    QCOMPARE(maskDate(client.received), response);
    // The refusal must fall on the newcomer alone; the connections that hold the budget stay open.
    for (const auto &holder : holders)
        QVERIFY(holder->isConnected());

    // Destroying the clients closes their connections. The room returns only when the server has
    // noticed, hence the wait for its connection objects to disappear before the next request.
    holders.clear();
    QTRY_VERIFY(server->server.findChildren<QHttpConnection *>().isEmpty());
    // The same one-byte body that a full budget refuses is now accepted, which shows that what the
    // holders were charged was given back.
    RawClient after(server->port());
    QVERIFY(after.waitConnected());
    after.send(kOneByteBody);
    QVERIFY(after.waitForClose());
    QCOMPARE(maskDate(after.received), kOk);
}

// One exchange through every phase: waiting for the head, reading the body, handling, writing an
// answer the client does not take yet, and closing once it has.
void tst_HttpConnection::phases()
{
    using Phase = QHttpConnection::Phase;
    // Set below, before any request bytes are written, so the consumer can use it as soon as the
    // request is announced. As a QPointer it also shows at the end that the connection has been
    // deleted.
    QPointer<QHttpConnection> connection;
    QList<Phase> at; // at announce and at end()
    QPointer<QHttpResponse> pending;
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        at << connection->phase();
        // Kept so that the test can answer from outside the handlers, after it has looked at the
        // phase between end() and the answer.
        pending = response;
        QObject::connect(
                request, &QHttpRequest::end, &server->consumer, [&] { at << connection->phase(); });
    };

    QTcpSocket client;
    // A small read buffer and no reading make this client take almost nothing, so the large answer
    // has to stay in the server.
    client.setReadBufferSize(16 * 1024);
    client.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    // The assignment is part of the condition: it is tried again until the server has accepted the
    // client and created the connection.
    QTRY_VERIFY((connection = server->server.findChild<QHttpConnection *>()));
    QCOMPARE(connection->phase(), Phase::Head);
    // The head and two of the three body bytes: enough to be announced, not enough to end. The
    // last byte is written only after the announcement, which separates the two phases.
    client.write("POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nab");
    QTRY_COMPARE(at.size(), 1);
    client.write("c");
    QTRY_COMPARE(at.size(), 2);
    QCOMPARE(at, (QList<Phase>{ Phase::Body, Phase::Handling }));
    QCOMPARE(connection->phase(), Phase::Handling);

    // Far more than the system buffers hold while the client reads nothing.
    QVERIFY(pending);
    pending->writeHead(200);
    pending->end(QByteArray(32 * 1024 * 1024, 'x'));
    // end() returns with most of the 32 MiB still unsent, so the phase can be checked directly
    // after it. The reason for the close is already settled while the bytes are still going out.
    QCOMPARE(connection->phase(), Phase::Writing);
    QCOMPARE(connection->closeReason(), QHttpConnection::CloseReason::AnswerSent);

    qint64 received = 0;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll().size(); });
    // Zero means an unlimited buffer, which lets the client take the rest of the answer.
    client.setReadBufferSize(0);
    // Picks up what was buffered before the handler was connected. No new readyRead() is due for
    // those bytes, and without this call they would be missing from the count.
    received += client.readAll().size();
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 30000);
    // More than the body alone, because the head is counted too: a cut-off answer would fail here.
    QVERIFY(received > 32 * 1024 * 1024);
    QTRY_VERIFY(connection.isNull());
}

void tst_HttpConnection::expectContinue_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("body"); // sent once the head has been announced
    QTest::addColumn<int>("answerAt");
    QTest::addColumn<QByteArray>("response"); // everything received

    const QByteArray post("POST /p HTTP/1.1\r\n");
    const QByteArray five("Content-Length: 5\r\n");
    // The response column is everything on the wire: the interim answer first, then the final one.
    QTest::newRow("continue") << post + five + "Expect: 100-continue\r\n\r\n"
                              << QByteArray("hello") << int(AtEnd) << kContinue + kOk;
    QTest::newRow("continue-any-case") << post + five + "Expect: 100-Continue\r\n\r\n"
                                       << QByteArray("hello") << int(AtEnd) << kContinue + kOk;
    QTest::newRow("continue-chunked")
            << post + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
            << QByteArray("5\r\nhello\r\n0\r\n\r\n") << int(AtEnd) << kContinue + kOk;
    QTest::newRow("no-expect") << post + five + "\r\n" << QByteArray("hello") << int(AtEnd) << kOk;
    // An expectation other than 100-continue is passed over: no interim answer, and the request is
    // served as usual.
    QTest::newRow("other-expectation") << post + five + "Expect: something\r\n\r\n"
                                       << QByteArray("hello") << int(AtEnd) << kOk;
    // Nothing to invite.
    QTest::newRow("no-body") << post + "Content-Length: 0\r\nExpect: 100-continue\r\n\r\n"
                             << QByteArray() << int(AtEnd) << kOk;
    // The interim answer belongs to HTTP/1.1, so a 1.0 client that sends the header gets only the
    // final answer.
    QTest::newRow("http-1.0") << "POST /p HTTP/1.0\r\n" + five + "Expect: 100-continue\r\n\r\n"
                              << QByteArray("hello") << int(AtEnd) << kOk;
    // Answered before its body is read: the body is not asked for.
    QTest::newRow("answered-at-head") << post + five + "Expect: 100-continue\r\n\r\n"
                                      << QByteArray("hello") << int(AtHead) << kOk;
    // The declared length is refused at the head, so the 413 stands alone with no invitation
    // before it.
    QTest::newRow("over-64MiB") << post + "Content-Length: 67108865\r\nExpect: 100-continue\r\n\r\n"
                                << QByteArray() << int(AtEnd) << kTooLarge;
}

// A client that asks before it sends its body gets the interim answer at once, while the
// connection waits for the body; never when the request is answered or refused already.
void tst_HttpConnection::expectContinue()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(int, answerAt);
    QFETCH(QByteArray, response);

    record(AnswerAt(answerAt));
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(head);
    // The body is held back until the interim answer has arrived, which shows that the server
    // sends it on the strength of the head alone. Where none is due, the test waits for the
    // announcement instead, except for the refused row, which is never announced.
    if (response.startsWith(kContinue))
        QVERIFY(client.waitForBytes(kContinue.size()));
    else if (response != kTooLarge)
        QTRY_COMPARE(server->announced, 1);
    // A request answered at its head may have lost its connection already, and then the body is
    // not sent.
    if (client.isConnected() && !body.isEmpty())
        client.send(body);
    QVERIFY(client.waitForClose());
    QCOMPARE(maskDate(client.received), response);
    // The chunked row sends its body with the framing, so its text cannot be compared directly;
    // the consumer must have seen the plain "hello".
    if (answerAt == AtEnd && response.endsWith(kOk))
        QCOMPARE(seen.value(0).body, body.startsWith("5\r\n") ? QByteArray("hello") : body);
}

void tst_HttpConnection::accessLog_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("line"); // a pattern; MS stands for the milliseconds

    // The query must not reach the log: the expected lines below show "/p" and nothing after it.
    const QByteArray head("POST /p?password=secret HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    using Pieces = QList<QByteArray>;
    QTest::newRow("answered") << true << Pieces{ head + "hello" }
                              << QStringLiteral("127.0.0.1 POST /p 200 5 MS");
    // Answered by a timer 30 ms after the request has ended, so the line must wait for the answer
    // and not for the end of the request.
    QTest::newRow("answered-later") << true << Pieces{ "GET /later HTTP/1.1\r\n\r\n" }
                                    << QStringLiteral("127.0.0.1 GET /later 200 5 MS");
    // The body comes from a device, not from a byte array, and its full 300000 bytes must be
    // counted.
    QTest::newRow("device-body") << true << Pieces{ "GET /device HTTP/1.1\r\n\r\n" }
                                 << QStringLiteral("127.0.0.1 GET /device 200 300000 MS");
    // Nothing could be parsed, so the method and the path are each logged as a dash.
    QTest::newRow("bad-request") << true << Pieces{ "\x01\x02 garbage\r\n\r\n" }
                                 << QStringLiteral("127.0.0.1 - - 400 0 MS");
    QTest::newRow("too-large") << true
                               << Pieces{ "PUT /big HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n" }
                               << QStringLiteral("127.0.0.1 PUT /big 413 0 MS");
    QTest::newRow("body-stalls") << true << Pieces{ head + "he" }
                                 << QStringLiteral("127.0.0.1 POST /p 408 0 MS");
    // Bytes outside printable ASCII cannot break the line or reach a terminal raw.
    QTest::newRow("path-controls") << true << Pieces{ "GET /x\t\x0c\xe2\x80\xa8y HTTP/1.1\r\n\r\n" }
                                   << QStringLiteral("127.0.0.1 GET /x%09%0C%E2%80%A8y 200 5 MS");
    // The pattern is empty because the test returns before using it: with the log off there must
    // be no message at all.
    QTest::newRow("off") << false << Pieces{ head + "hello" } << QString();
}

// One line per answer with the peer, method, path without its query, status, body bytes and
// milliseconds; nothing at all while the log is off.
void tst_HttpConnection::accessLog()
{
    QFETCH(bool, on);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, line);

    server->server.setAccessLog(on);
    // Short, so that the row with the stalled body gets its 408 soon.
    server->server.setBodyTimeout(300);
    server->onRequest = [](QHttpRequest *request, QHttpResponse *response) {
        // The response is the context, so the handler is dropped if the response is deleted before
        // the request ends.
        QObject::connect(request, &QHttpRequest::end, response, [request, response] {
            // A refused request also gets its end() signal, but its status has been decided: the
            // handler writes no head of its own, and the stalled row expects 408 in the log, not
            // 200.
            if (request->refused())
                return response->end();
            if (request->path() == QLatin1String("/later")) {
                // The response is the timer's context as well: if it is deleted within the 30 ms,
                // the lambda does not run.
                return QTimer::singleShot(30, response, [response] {
                    response->writeHead(200);
                    response->end("hello");
                });
            }
            response->writeHead(200);
            if (request->path() == QLatin1String("/device")) {
                auto *device = new QBuffer;
                device->setData(QByteArray(300000, 'd'));
                return response->end(device);
            }
            response->end("hello");
        });
    };
    // Starts capturing before the client connects, so that no message of this exchange is missed.
    LogCapture log;
    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send(pieces);
    QVERIFY(client.waitForClose());
    // The client can see the close before the server has finished with the connection. Once the
    // connection object is gone, its log line must have been written.
    QTRY_VERIFY(server->server.findChildren<QHttpConnection *>().isEmpty());

    if (!on) {
        QCOMPARE(log.messages(), QStringList());
        return;
    }
    QCOMPARE(log.messages().size(), 1);
    // The line is escaped first, so its dots and slashes stand for themselves; the letters MS come
    // through that unchanged and are then replaced by the number's pattern, which fits "0.42" but
    // not "0.4".
    const QString pattern = QRegularExpression::escape(line).replace(
            QStringLiteral("MS"), QStringLiteral("\\d+\\.\\d\\d"));
    // Anchored at both ends, so text before or after the expected line fails. On failure the
    // message shows the line that was logged.
    QVERIFY2(QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'))
                     .match(log.messages().first())
                     .hasMatch(),
            qPrintable(log.messages().first()));
}

// Runs the tests with a QCoreApplication: sockets and timers need its event loop, but nothing here
// needs a display.
QTEST_GUILESS_MAIN(tst_HttpConnection)
#include "tst_httpconnection.moc"
