// The response writer on the wire: status line and reason phrases, caller and automatic headers,
// when the connection stays open, and the warnings for calls out of order.

#include "httptestsupport.h"
#include "qhttpconnection.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <algorithm>

using HttpTest::TestServer;
using TestSupport::maskDate;

namespace {

// One call on a response, as a table row lists them.
struct Call
{
    enum Kind { SetHeader, WriteHead, Write, End };
    Kind kind;
    QString name; // SetHeader
    QString value; // SetHeader
    int status = 0; // WriteHead
    QByteArray data; // Write, End
};

Call setHeader(const QString &name, const QString &value)
{
    return Call{ Call::SetHeader, name, value, 0, QByteArray() };
}
Call writeHead(int status)
{
    return Call{ Call::WriteHead, QString(), QString(), status, QByteArray() };
}
Call write(const QByteArray &data)
{
    return Call{ Call::Write, QString(), QString(), 0, data };
}
Call end(const QByteArray &data = QByteArray())
{
    return Call{ Call::End, QString(), QString(), 0, data };
}

void apply(QHttpResponse *response, const QVector<Call> &calls)
{
    for (const Call &call : calls) {
        switch (call.kind) {
        case Call::SetHeader:
            response->setHeader(call.name, call.value);
            break;
        case Call::WriteHead:
            response->writeHead(call.status);
            break;
        case Call::Write:
            response->write(call.data);
            break;
        case Call::End:
            response->end(call.data);
            break;
        }
    }
}

// The header lines of a response head: the lines between the status line and the empty line.
QList<QByteArray> headerLines(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        line.chop(1); // the CR
    return lines.mid(1, lines.size() - 3);
}

} // namespace

// A sequential device the test feeds: it holds what was fed and not yet read, and says
// readChannelFinished() once told that nothing more comes.
class FedDevice : public QIODevice
{
public:
    FedDevice() { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_fed.size() + QIODevice::bytesAvailable(); }
    void feed(const QByteArray &bytes)
    {
        m_fed += bytes;
        emit readyRead();
    }
    void finish() { emit readChannelFinished(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const int size = int(qMin<qint64>(maxSize, m_fed.size()));
        memcpy(data, m_fed.constData(), size_t(size));
        m_fed.remove(0, size);
        return size;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_fed;
};

Q_DECLARE_METATYPE(QVector<Call>)

class tst_HttpResponse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void statusLine_data();
    void statusLine();
    void automaticHeaders_data();
    void automaticHeaders();
    void dateIsCurrentUtc();
    void callOrder_data();
    void callOrder();
    void secondServerKeepsReasons();
    void largeBodies_data();
    void largeBodies();
    void deviceBody_data();
    void deviceBody();
    void sequentialDeviceBody();
    void headBeforeLaterBody();

private:
    QScopedPointer<TestServer> server;
};

void tst_HttpResponse::initTestCase()
{
    server.reset(new TestServer);
    QVERIFY(server->listen());
}

void tst_HttpResponse::init()
{
    server->onRequest = nullptr;
    server->announced = 0;
    server->server.setWriteTimeout(QHttpServer::DefaultWriteTimeout);
    server->server.setDrainRate(QHttpServer::DefaultDrainRate);
}

void tst_HttpResponse::statusLine_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("200") << 200 << QByteArray("1.1") << QByteArray("HTTP/1.1 200 OK\r\n");
    QTest::newRow("200-to-1.0-request")
            << 200 << QByteArray("1.0") << QByteArray("HTTP/1.1 200 OK\r\n");
    QTest::newRow("404") << 404 << QByteArray("1.1") << QByteArray("HTTP/1.1 404 Not Found\r\n");
    QTest::newRow("302-old-wording")
            << 302 << QByteArray("1.1") << QByteArray("HTTP/1.1 302 Moved Temporarily\r\n");
    QTest::newRow("401") << 401 << QByteArray("1.0") << QByteArray("HTTP/1.1 401 Unauthorized\r\n");
    QTest::newRow("408-hyphen") << 408 << QByteArray("1.1")
                                << QByteArray("HTTP/1.1 408 Request Time-out\r\n");
    QTest::newRow("413") << 413 << QByteArray("1.1")
                         << QByteArray("HTTP/1.1 413 Request Entity Too Large\r\n");
    QTest::newRow("414") << 414 << QByteArray("1.1")
                         << QByteArray("HTTP/1.1 414 Request-URI Too Large\r\n");
    QTest::newRow("416") << 416 << QByteArray("1.1")
                         << QByteArray("HTTP/1.1 416 Requested Range Not Satisfiable\r\n");
    QTest::newRow("418-double-quote")
            << 418 << QByteArray("1.1") << QByteArray("HTTP/1.1 418 I\"m a teapot\r\n");
    QTest::newRow("425-old-wording")
            << 425 << QByteArray("1.1") << QByteArray("HTTP/1.1 425 Unordered Collection\r\n");
    QTest::newRow("500") << 500 << QByteArray("1.1")
                         << QByteArray("HTTP/1.1 500 Internal Server Error\r\n");
    QTest::newRow("504-hyphen") << 504 << QByteArray("1.1")
                                << QByteArray("HTTP/1.1 504 Gateway Time-out\r\n");
    QTest::newRow("505-lower-case") << 505 << QByteArray("1.1")
                                    << QByteArray("HTTP/1.1 505 HTTP Version not supported\r\n");
    QTest::newRow("510-last-entry")
            << 510 << QByteArray("1.1") << QByteArray("HTTP/1.1 510 Not Extended\r\n");
    // Codes without an entry keep the space before CR LF.
    QTest::newRow("299-no-entry") << 299 << QByteArray("1.1") << QByteArray("HTTP/1.1 299 \r\n");
    QTest::newRow("308-no-entry") << 308 << QByteArray("1.1") << QByteArray("HTTP/1.1 308 \r\n");
    QTest::newRow("429-no-entry") << 429 << QByteArray("1.1") << QByteArray("HTTP/1.1 429 \r\n");
    QTest::newRow("103-no-entry") << 103 << QByteArray("1.1") << QByteArray("HTTP/1.1 103 \r\n");
    QTest::newRow("511-no-entry") << 511 << QByteArray("1.1") << QByteArray("HTTP/1.1 511 \r\n");
    QTest::newRow("negative") << -1 << QByteArray("1.1") << QByteArray("HTTP/1.1 -1 \r\n");
}

// A response without caller headers: the status line, Connection: close, the Date line, the empty
// line and the body, nothing else; the connection closes after the body.
void tst_HttpResponse::statusLine()
{
    QFETCH(int, status);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, line);

    server->onRequest = [status](QHttpRequest *, QHttpResponse *response) {
        response->writeHead(status);
        response->end("body");
    };
    bool closed = false;
    const QByteArray received = TestSupport::exchange(
            server->port(), "GET / HTTP/" + version + "\r\n\r\n", 5000, &closed);

    QCOMPARE(maskDate(received), line + "Connection: close\r\nDate: <date>\r\n\r\nbody");
    QVERIFY(closed);
}

void tst_HttpResponse::automaticHeaders_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QStringList>("headers"); // name, value, name, value, ...
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<QByteArray>>("callerLines"); // in any order
    QTest::addColumn<QList<QByteArray>>("automaticLines"); // in this order, after the caller's
    QTest::addColumn<bool>("staysOpen");

    const QByteArray close("Connection: close");
    const QByteArray keepAlive("Connection: keep-alive");
    const QByteArray date("Date: <date>");
    using Lines = QList<QByteArray>;

    for (const QByteArray &version : { QByteArray("1.1"), QByteArray("1.0") }) {
        const bool v11 = version == "1.1";
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString::fromLatin1(name) + QLatin1Char('-')
                           + QString::fromLatin1(version)))
                    << version;
        };

        row("none") << QStringList() << QByteArray("ok") << Lines() << Lines{ close, date }
                    << false;
        // The name goes out exactly as the caller wrote it; no Content-Length is ever added.
        row("content-length") << QStringList{ QStringLiteral("content-length"),
            QStringLiteral("2") }
                              << QByteArray("ok") << Lines{ "content-length: 2" }
                              << Lines{ v11 ? keepAlive : close, date } << v11;
        // The caller frames a chunked body; the writer adds no framing of its own.
        row("chunked") << QStringList{ QStringLiteral("Transfer-Encoding"),
            QStringLiteral("Chunked") }
                       << QByteArray("2\r\nok\r\n0\r\n\r\n")
                       << Lines{ "Transfer-Encoding: Chunked" }
                       << Lines{ v11 ? keepAlive : close, date } << v11;
        // Only a whole value of chunked counts.
        row("other-transfer-encoding")
                << QStringList{ QStringLiteral("Transfer-Encoding"),
                       QStringLiteral("gzip, chunked") }
                << QByteArray("ok") << Lines{ "Transfer-Encoding: gzip, chunked" }
                << Lines{ close, date } << false;
        row("connection-close") << QStringList{ QStringLiteral("Connection"),
            QStringLiteral("CLOSE") }
                                << QByteArray("ok") << Lines{ "Connection: CLOSE" } << Lines{ date }
                                << false;
        row("connection-other-with-length")
                << QStringList{ QStringLiteral("Connection"), QStringLiteral("Keep-Alive"),
                       QStringLiteral("Content-Length"), QStringLiteral("2") }
                << QByteArray("ok") << Lines{ "Connection: Keep-Alive", "Content-Length: 2" }
                << Lines{ date } << true;
        row("connection-other-no-length")
                << QStringList{ QStringLiteral("Connection"), QStringLiteral("Upgrade") }
                << QByteArray("ok") << Lines{ "Connection: Upgrade" } << Lines{ date } << false;
        row("date-supplied") << QStringList{ QStringLiteral("DATE"),
            QStringLiteral("Thu, 01 Jan 1970 00:00:00 GMT") }
                             << QByteArray("ok") << Lines{ "DATE: Thu, 01 Jan 1970 00:00:00 GMT" }
                             << Lines{ close } << false;
        // Names are compared with their letter case: two entries, two lines.
        row("two-length-names") << QStringList{ QStringLiteral("Content-Length"),
            QStringLiteral("2"), QStringLiteral("content-length"), QStringLiteral("2") }
                                << QByteArray("ok")
                                << Lines{ "Content-Length: 2", "content-length: 2" }
                                << Lines{ v11 ? keepAlive : close, date } << v11;
        // A value outside ASCII goes out as its UTF-8 bytes, unchanged.
        row("non-ascii-value") << QStringList{ QStringLiteral("X-Note"),
            QString::fromUtf8("caf\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5") }
                               << QByteArray("ok")
                               << Lines{ "X-Note: caf\xc3\xa9 \xe2\x9c\x93 \xe6\x97\xa5" }
                               << Lines{ close, date } << false;
    }
}

void tst_HttpResponse::automaticHeaders()
{
    QFETCH(QByteArray, version);
    QFETCH(QStringList, headers);
    QFETCH(QByteArray, body);
    QFETCH(QList<QByteArray>, callerLines);
    QFETCH(QList<QByteArray>, automaticLines);
    QFETCH(bool, staysOpen);

    server->onRequest = [&](QHttpRequest *, QHttpResponse *response) {
        for (int i = 0; i + 1 < headers.size(); i += 2)
            response->setHeader(headers.at(i), headers.at(i + 1));
        response->writeHead(200);
        response->write(body);
        response->end();
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET / HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n");

    if (staysOpen) {
        QVERIFY(QTest::qWaitFor([&] {
            const int headEnd = client.received.indexOf("\r\n\r\n");
            return headEnd >= 0 && client.received.size() >= headEnd + 4 + body.size();
        }));
    } else {
        QVERIFY(client.waitForClose());
    }

    const QByteArray received = maskDate(client.received);
    const int headEnd = received.indexOf("\r\n\r\n");
    QVERIFY2(headEnd > 0, received.constData());
    QCOMPARE(received.mid(headEnd + 4), body);
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));

    const QList<QByteArray> lines = headerLines(received.left(headEnd + 4));
    QCOMPARE(lines.size(), callerLines.size() + automaticLines.size());
    // The caller's lines come first, in the header map's order.
    QList<QByteArray> caller = lines.mid(0, callerLines.size());
    std::sort(caller.begin(), caller.end());
    std::sort(callerLines.begin(), callerLines.end());
    QCOMPARE(caller, callerLines);
    QCOMPARE(lines.mid(callerLines.size()), automaticLines);

    if (staysOpen) {
        // Still open: a second request on the same connection is read and announced.
        QTest::qWait(50); // a pause: the connection stays open through it
        QVERIFY(client.isConnected());
        server->onRequest = nullptr;
        client.send("GET /again HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(server->announced, 2);
    }
}

void tst_HttpResponse::dateIsCurrentUtc()
{
    server->onRequest = [](QHttpRequest *, QHttpResponse *response) {
        response->writeHead(204);
        response->end();
    };
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QByteArray received = TestSupport::exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
    const QDateTime after = QDateTime::currentDateTimeUtc();

    const int start = received.indexOf("\r\nDate: ");
    QVERIFY2(start > 0, received.constData());
    const int stop = received.indexOf("\r\n", start + 2);
    const QString value = QString::fromLatin1(received.mid(start + 8, stop - start - 8));
    QVERIFY2(value.endsWith(QLatin1String(" GMT")), qPrintable(value));
    QDateTime sent =
            QLocale::c().toDateTime(value.chopped(4), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
    QVERIFY2(sent.isValid(), qPrintable(value));
    sent.setTimeSpec(Qt::UTC);
    // Whole seconds: the sent time may lie up to a second before `before`.
    QVERIFY2(sent.secsTo(before) <= 1 && sent.secsTo(after) >= 0, qPrintable(value));
}

void tst_HttpResponse::callOrder_data()
{
    QTest::addColumn<QVector<Call>>("calls");
    QTest::addColumn<QList<QByteArray>>("warnings");
    QTest::addColumn<QByteArray>("response"); // with the Date masked; empty: nothing on the wire
    QTest::addColumn<bool>("staysOpen");

    using Calls = QVector<Call>;
    using Lines = QList<QByteArray>;
    const QByteArray head200("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n");
    const QByteArray keepAlive200(
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
            "Date: <date>\r\n\r\n");
    const QString contentLength = QStringLiteral("Content-Length");
    const QByteArray beforeHead("QHttpResponse::write() You must call writeHead() before writing "
                                "body data.");
    const QByteArray invalidHeader("QHttpResponse::setHeader() Invalid header name or value.");

    QTest::newRow("in-order") << Calls{ setHeader(contentLength, QStringLiteral("4")),
        writeHead(200), write("ab"), write(""), end("cd") }
                              << Lines()
                              << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"
                                            "Connection: keep-alive\r\nDate: <date>\r\n\r\nabcd")
                              << true;
    QTest::newRow("setHeader-after-end")
            << Calls{ writeHead(200), end(),
                   setHeader(QStringLiteral("X-Late"), QStringLiteral("1")) }
            << Lines{ "QHttpResponse::setHeader() Cannot set headers after response has finished." }
            << head200 << false;
    // Stored but never sent, and no warning.
    QTest::newRow("setHeader-after-writeHead") << Calls{ writeHead(200),
        setHeader(QStringLiteral("X-Late"), QStringLiteral("1")), end() }
                                               << Lines() << head200 << false;
    QTest::newRow("writeHead-twice")
            << Calls{ writeHead(200), writeHead(404), end() }
            << Lines{ "QHttpResponse::writeHead() Already called once for this response." }
            << head200 << false;
    QTest::newRow("writeHead-after-end")
            << Calls{ setHeader(contentLength, QStringLiteral("0")), writeHead(200), end(),
                   writeHead(404) }
            << Lines{ "QHttpResponse::writeHead() Cannot write headers after response has "
                      "finished." }
            << keepAlive200 << true;
    QTest::newRow("write-after-end")
            << Calls{ writeHead(200), end("x"), write("y") }
            << Lines{ "QHttpResponse::write() Cannot write body after response has finished." }
            << QByteArray(head200 + "x") << false;
    QTest::newRow("write-before-writeHead")
            << Calls{ write("early"), writeHead(200), end("late") } << Lines{ beforeHead }
            << QByteArray(head200 + "late") << false;
    // Nothing on the wire and no last flag: the connection waits for the next request.
    QTest::newRow("end-with-data-before-writeHead")
            << Calls{ end("lost") } << Lines{ beforeHead } << QByteArray() << true;
    QTest::newRow("end-empty-before-writeHead")
            << Calls{ end() } << Lines() << QByteArray() << true;
    QTest::newRow("end-twice") << Calls{ setHeader(contentLength, QStringLiteral("0")),
        writeHead(200), end(),
        end() } << Lines{ "QHttpResponse::end() Cannot write end after response has finished." }
                               << keepAlive200 << true;
    // A line break in a caller's header would let it start a header or a body of its own.
    QTest::newRow("header-value-crlf")
            << Calls{ setHeader(QStringLiteral("X-A"), QStringLiteral("a\r\nSet-Cookie: b")),
                   writeHead(200), end() }
            << Lines{ invalidHeader } << head200 << false;
    QTest::newRow("header-value-lf")
            << Calls{ setHeader(QStringLiteral("X-A"), QStringLiteral("a\nb")), writeHead(200),
                   end() }
            << Lines{ invalidHeader } << head200 << false;
    QTest::newRow("header-value-cr")
            << Calls{ setHeader(QStringLiteral("X-A"), QStringLiteral("a\rb")), writeHead(200),
                   end() }
            << Lines{ invalidHeader } << head200 << false;
    QTest::newRow("header-name-lf")
            << Calls{ setHeader(QStringLiteral("X-A\nX-B"), QStringLiteral("1")), writeHead(200),
                   end() }
            << Lines{ invalidHeader } << head200 << false;
    // A refused Connection header must not take the place of the automatic one.
    QTest::newRow("refused-connection-header") << Calls{
        setHeader(contentLength, QStringLiteral("0")),
        setHeader(QStringLiteral("Connection"), QStringLiteral("close\r\n")), writeHead(200), end()
    } << Lines{ invalidHeader } << keepAlive200 << true;
}

void tst_HttpResponse::callOrder()
{
    QFETCH(QVector<Call>, calls);
    QFETCH(QList<QByteArray>, warnings);
    QFETCH(QByteArray, response);
    QFETCH(bool, staysOpen);

    for (const QByteArray &warning : qAsConst(warnings))
        QTest::ignoreMessage(QtWarningMsg, warning.constData());

    QPointer<QHttpResponse> answered;
    int doneCount = 0;
    server->onRequest = [&](QHttpRequest *, QHttpResponse *r) {
        if (answered || server->announced > 1)
            return; // a later request only shows that the connection is still open
        answered = r;
        QObject::connect(r, &QHttpResponse::done, [&doneCount] { ++doneCount; });
        apply(r, calls);
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_COMPARE(server->announced, 1);

    if (staysOpen) {
        QVERIFY(client.waitForBytes(response.size()));
        QTest::qWait(50); // a pause: the connection stays open through it
        QVERIFY(client.isConnected());
        client.send("GET /again HTTP/1.1\r\n\r\n");
        QTRY_COMPARE(server->announced, 2);
    } else {
        QVERIFY(client.waitForClose());
    }
    QCOMPARE(maskDate(client.received), response);
    // The response deletes itself once finished; it said done() exactly once before.
    QTRY_VERIFY(answered.isNull());
    QCOMPARE(doneCount, 1);
}

// A body of the given size whose bytes tell where they belong.
static QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
    return bytes;
}

void tst_HttpResponse::largeBodies_data()
{
    QTest::addColumn<QList<int>>("pieces");

    // Bodies far larger than the socket takes at once, in one write and in several, and small
    // pieces between large ones.
    QTest::newRow("one-large-end") << QList<int>{ 3 * 1024 * 1024 + 7 };
    QTest::newRow("large-writes") << QList<int>{ 700 * 1024 + 1, 5, 2 * 1024 * 1024 - 3, 1 };
    QTest::newRow("small") << QList<int>{ 10, 20 };
}

// Two pipelined exchanges with large bodies: every byte arrives once and in order, the second
// answer after the first, and the connection closes only after the last byte.
void tst_HttpResponse::largeBodies()
{
    QFETCH(QList<int>, pieces);

    QByteArray expected;
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        const int seed = request->path() == QLatin1String("/2") ? 13 : 0;
        int total = 0;
        for (int size : qAsConst(pieces))
            total += size;
        // The first answer has a length and keeps the connection; the second has none, so
        // that the close marks its end.
        if (!seed)
            response->setHeader(QStringLiteral("Content-Length"), QString::number(total));
        response->writeHead(200);
        QByteArray body;
        for (int i = 0; i < pieces.size(); ++i) {
            const QByteArray piece = pattern(pieces.at(i), seed + i);
            body += piece;
            if (i + 1 < pieces.size())
                response->write(piece);
            else
                response->end(piece);
        }
        expected += "HTTP/1.1 200 OK\r\n"
                + (seed ? QByteArray("Connection: close")
                        : "Content-Length: " + QByteArray::number(total)
                                        + "\r\nConnection: keep-alive")
                + "\r\nDate: <date>\r\n\r\n" + body;
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    const bool closed = client.waitForClose(20000);
    QCOMPARE(server->announced, 2);
    QVERIFY2(closed, maskDate(client.received).left(300).constData());
    const QByteArray received = maskDate(client.received);
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
}

void tst_HttpResponse::deviceBody_data()
{
    QTest::addColumn<bool>("file"); // a temporary file, else a buffer
    QTest::addColumn<bool>("clientLeaves"); // the client goes away before it has read the body
    QTest::addColumn<int>("writeTimeout");
    QTest::addColumn<int>("drainRate"); // bytes a second; the client then takes a little often

    QTest::newRow("buffer") << false << false << 0 << 0;
    QTest::newRow("temporary-file") << true << false << 0 << 0;
    QTest::newRow("buffer-client-leaves") << false << true << 0 << 0;
    QTest::newRow("temporary-file-client-leaves") << true << true << 0 << 0;
    // A client that takes no byte within the write limit is dropped.
    QTest::newRow("temporary-file-unread-past-write-limit") << true << false << 1500 << 0;
    // So is one that takes some every few milliseconds, often enough for the write limit and fast
    // enough to have the whole body in seconds, but below the least average rate.
    QTest::newRow("temporary-file-drained-below-least-rate")
            << true << false << 1000 << 1024 * 1024 * 1024;
}

// An answer whose body is a device: read a piece at a time as the socket takes it, so a client
// that reads nothing holds back the reading while other clients are served; it arrives byte for
// byte, and the device is freed once sent or once its connection is gone.
void tst_HttpResponse::deviceBody()
{
    QFETCH(bool, file);
    QFETCH(bool, clientLeaves);
    QFETCH(int, writeTimeout);
    QFETCH(int, drainRate);

    server->server.setWriteTimeout(writeTimeout);
    server->server.setDrainRate(drainRate);
    const QByteArray body = pattern(32 * 1024 * 1024 + 7, 3);
    QPointer<QIODevice> device;
    server->onRequest = [&](QHttpRequest *request, QHttpResponse *response) {
        response->writeHead(200);
        if (request->path() != QLatin1String("/big")) {
            response->end("small");
            return;
        }
        if (file) {
            auto *temporary = new QTemporaryFile;
            if (temporary->open() && temporary->write(body) == body.size())
                temporary->seek(0);
            device = temporary;
        } else {
            auto *buffer = new QBuffer;
            buffer->setData(body);
            device = buffer;
        }
        response->end(device.data());
    };

    // Reads nothing until told to: its socket takes at most 64 KiB from the system.
    QTcpSocket slow;
    slow.setReadBufferSize(64 * 1024);
    bool reading = false;
    QByteArray received;
    connect(&slow, &QTcpSocket::readyRead, [&] {
        if (reading)
            received += slow.readAll();
    });
    slow.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    QTRY_COMPARE(slow.state(), QAbstractSocket::ConnectedState);
    slow.write("GET /big HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(device);

    const QByteArray other = TestSupport::exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
    QVERIFY2(other.endsWith("\r\n\r\nsmall"), other.constData());
    QVERIFY(device);
    QVERIFY2(device->pos() < body.size(), qPrintable(QString::number(device->pos())));

    if (clientLeaves) {
        slow.abort();
        QTRY_VERIFY(device.isNull());
        return;
    }
    QTimer trickle;
    connect(&trickle, &QTimer::timeout, [&] { received += slow.read(64 * 1024); });
    if (drainRate > 0)
        trickle.start(10);
    if (writeTimeout > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), 10000);
        trickle.stop();
        QTRY_VERIFY(server->server.findChildren<QHttpConnection *>().isEmpty());
    }
    reading = true;
    slow.setReadBufferSize(0);
    received += slow.readAll();
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QAbstractSocket::UnconnectedState, 30000);
    received += slow.readAll();
    const int headSize = received.indexOf("\r\n\r\n") + 4;
    QCOMPARE(maskDate(received.left(headSize)),
            QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n"));
    if (writeTimeout > 0) {
        // Dropped part-way: what came is the start of the body.
        QVERIFY(received.size() - headSize < body.size());
        QVERIFY(body.startsWith(received.mid(headSize)));
        return;
    }
    QCOMPARE(received.size() - headSize, body.size());
    QVERIFY(received.mid(headSize) == body);
    QTRY_VERIFY(device.isNull());
}

// A sequential device is read as it has bytes, and the answer ends only once it says it has
// given its last one.
void tst_HttpResponse::sequentialDeviceBody()
{
    QPointer<FedDevice> device;
    server->onRequest = [&](QHttpRequest *, QHttpResponse *response) {
        device = new FedDevice;
        response->writeHead(200);
        response->end(device.data());
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(device);
    QByteArray body;
    for (int i = 0; i < 3; ++i) {
        const QByteArray piece = pattern(1024 * 1024 + i, i);
        body += piece;
        device->feed(piece);
        // Nothing is left waiting in the device while the socket takes bytes.
        QTRY_COMPARE_WITH_TIMEOUT(device->bytesAvailable(), qint64(0), 10000);
    }
    const QByteArray head("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n");
    QVERIFY(client.waitForBytes(body.size(), 10000));
    QTest::qWait(20);
    QVERIFY(client.isConnected());
    QVERIFY(device);

    device->finish();
    QVERIFY(client.waitForClose());
    const int headSize = client.received.indexOf("\r\n\r\n") + 4;
    QCOMPARE(maskDate(client.received.left(headSize)), head);
    QVERIFY(client.received.mid(headSize) == body);
    QTRY_VERIFY(device.isNull());
}

// A handler that writes its head at once and its body later (a long job, a body still coming)
// has the head sent at once: the client hears the status while it waits.
void tst_HttpResponse::headBeforeLaterBody()
{
    QPointer<QHttpResponse> held;
    server->onRequest = [&](QHttpRequest *, QHttpResponse *response) {
        response->writeHead(200);
        held = response;
    };

    RawClient client(server->port());
    QVERIFY(client.waitConnected());
    client.send("GET / HTTP/1.1\r\n\r\n");
    QTRY_VERIFY(client.received.endsWith("\r\n\r\n"));
    QCOMPARE(maskDate(client.received),
            QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n"));
    QVERIFY(held);

    held->end("later");
    QVERIFY(client.waitForClose());
    QVERIFY(client.received.endsWith("\r\n\r\nlater"));
}

void tst_HttpResponse::secondServerKeepsReasons()
{
    const QHash<int, QString> before = STATUS_CODES;
    QCOMPARE(before.size(), 52);
    {
        QHttpServer second;
        QCOMPARE(STATUS_CODES, before);
    }
    QCOMPARE(STATUS_CODES, before);

    server->onRequest = [](QHttpRequest *, QHttpResponse *response) {
        response->writeHead(418);
        response->end();
    };
    const QByteArray received = TestSupport::exchange(server->port(), "GET / HTTP/1.1\r\n\r\n");
    QVERIFY2(received.startsWith("HTTP/1.1 418 I\"m a teapot\r\n"), received.constData());
}

QTEST_GUILESS_MAIN(tst_HttpResponse)
#include "tst_httpresponse.moc"
