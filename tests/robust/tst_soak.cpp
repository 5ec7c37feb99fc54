// Sustained mixed traffic against the real gateway binary in its own process: every well-formed
// request gets its exact answer, resident memory stays flat after a warm-up and every descriptor
// the traffic used is given back.

#include "gatewayprocess.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QVector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// How much the gateway's resident memory may grow between the warm-up and the end of the traffic.
// Under the sanitizers the figure is mostly the sanitizer's own: every database connection's
// thread (a login makes new ones) takes fresh allocator caches and a stack whose touched pages,
// with the sanitizer's larger frames, stay in the C library's stack cache; 1 to 3 MiB came and
// went between runs. Leaks there are LeakSanitizer's to find, at the gateway's clean stop.
#ifdef GATEWAY_SOAK_SANITIZED
const qint64 GrowthBoundKib = 4096;
#else
const qint64 GrowthBoundKib = 1024;
#endif

namespace {

using TestSupport::json;
using TestSupport::maskDate;
using TestSupport::post;
using TestSupport::queryMessage;
using TestSupport::sqliteLogin;

// Per-socket bound for connecting, sending and reading.
constexpr int SocketTimeoutSecs = 5;
// Connections opened together before their answers are read: the gateway holds that many at once.
constexpr int Batch = 32;

// `headers`: the lines an answer has before the automatic ones, each ending in CR LF.
QByteArray head(const QByteArray &statusLine, const QByteArray &headers = QByteArray())
{
    return "HTTP/1.1 " + statusLine + "\r\n" + headers
            + "Connection: close\r\nDate: <date>\r\n\r\n";
}

// What the client does with one connection.
enum class Client {
    Exchange, // sends, reads until the gateway closes, compares with the expected answer
    Abandon, // sends a whole request and closes at once without reading
    AbandonReset, // the same, closing with a reset instead of a FIN
    CutOff, // sends a request whose body stops part-way, then closes
};

struct Kind
{
    const char *name;
    Client client;
    QByteArray request;
    QByteArray expected; // with the Date masked; for Exchange only
    int requests; // requests the bytes carry (a pipelined pair carries two)
    int weight; // share in the traffic
};

// The traffic mix. The database holds table items with the rows (1, 'one') and (2, 'two "2"').
QVector<Kind> kinds(const QString &dbPath)
{
    const QByteArray login = post("/login", json(sqliteLogin(dbPath)));
    const QByteArray loginAnswer =
            head("200 OK") + R"({"Message":"Db Login Successfull","Status":"Success"})";
    const QByteArray select = post("/runquery", queryMessage("SELECT id, name FROM items"));
    const QByteArray selectAnswer = head("200 OK")
            + R"({"Query":"SELECT id, name FROM items","Response":[{"0":"1","1":"one"},)"
            + "{\"0\":\"2\",\"1\":\"two \\\"2\\\"\"}]}";
    const QByteArray chunkedBody = queryMessage("SELECT id, name FROM items");
    const QByteArray chunked = "POST /runquery HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            + QByteArray::number(10, 16) + "\r\n" + chunkedBody.left(10) + "\r\n"
            + QByteArray::number(chunkedBody.size() - 10, 16) + "\r\n" + chunkedBody.mid(10)
            + "\r\n0\r\n\r\n";
    QByteArray hugeHeader = select;
    hugeHeader.insert(
            hugeHeader.indexOf("\r\n") + 2, "X-Padding: " + QByteArray(16 * 1024, 'p') + "\r\n");
    const QByteArray cutBody = post("/runquery", queryMessage("SELECT id, name FROM items"));

    return {
        { "login", Client::Exchange, login, loginAnswer, 1, 2 },
        { "select", Client::Exchange, select, selectAnswer, 1, 10 },
        { "select, chunked body", Client::Exchange, chunked, selectAnswer, 1, 2 },
        { "select, 16 KiB header", Client::Exchange, hugeHeader, selectAnswer, 1, 1 },
        { "failing statement", Client::Exchange,
                post("/runquery", queryMessage("SELECT missing FROM items")),
                head("400 Bad Request", "X-Db-Error-Code: 1\r\n")
                        + R"({"Message":"Query Failed","Status":"Fail"})",
                1, 1 },
        { "no message type", Client::Exchange, post("/runquery", "{}"),
                head("500 Internal Server Error") + "Message type not set!", 1, 1 },
        { "unknown path", Client::Exchange, post("/nowhere", "{}"),
                head("404 Not Found") + "Can not find /nowhere", 1, 1 },
        { "unknown method", Client::Exchange, "GET /login HTTP/1.1\r\nHost: x\r\n\r\n",
                head("404 Not Found") + "Can not find /login", 1, 1 },
        { "garbage", Client::Exchange,
                QByteArray("\x16\x03\x01\x02\x00\x01\x00\xff garbage\r\n\r\n", 21),
                head("400 Bad Request"), 1, 1 },
        { "bad chunk size", Client::Exchange,
                "POST /runquery HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
                head("400 Bad Request"), 1, 1 },
        { "pipelined pair", Client::Exchange, select + login, selectAnswer, 2, 2 },
        { "abandoned", Client::Abandon, select, QByteArray(), 1, 1 },
        { "abandoned with reset", Client::AbandonReset, login, QByteArray(), 1, 1 },
        { "body cut off", Client::CutOff, cutBody.left(cutBody.size() - 12), QByteArray(), 1, 1 },
    };
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{ SocketTimeoutSecs, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent,
                static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        sent += n;
    }
    return true;
}

// Everything until the peer closes; `timedOut` tells whether the bound ran out first.
QByteArray receiveAll(int fd, bool *timedOut)
{
    QByteArray received;
    char buffer[16384];
    *timedOut = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            *timedOut = true;
        return received;
    }
}

void closeWithReset(int fd)
{
    linger reset{ 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void singleExchange_data();
    void singleExchange();
    void mixedTraffic();

private:
    // One connection of the given kind; returns an empty string when all went as expected,
    // otherwise what went wrong.
    QByteArray exchangeOnce(const Kind &kind);

    QTemporaryDir m_dir;
    GatewayProcess m_gateway;
    quint16 m_port = 0;
    QVector<Kind> m_kinds;
};

void TestSoak::initTestCase()
{
    QVERIFY(m_dir.isValid());
#ifdef GATEWAY_SOAK_SANITIZED
    // The sanitizer's allocator keeps freed blocks in a quarantine (256 MiB by default) that only
    // stops growing once it is full; a small one fills during the warm-up, so the memory bound
    // measures the gateway, not the quarantine. Its fast unwinder follows frame pointers, which
    // the system's Qt and SQLite libraries do not keep, so the stack of an allocation made inside
    // them is partly what the stack happens to hold, often a new one: its record of stacks then
    // grows with the traffic. One frame (the allocation's caller) is always exact.
    m_gateway.setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
            qEnvironmentVariable("ASAN_OPTIONS")
                    + QStringLiteral(":quarantine_size_mb=4:malloc_context_size=1"));
#endif
    QVERIFY2(m_gateway.start(), qPrintable(m_gateway.errorString()));
    m_port = m_gateway.port();

    const QString dbPath = m_dir.filePath(QStringLiteral("soak.sqlite"));
    m_kinds = kinds(dbPath);
    const Kind &login = m_kinds.at(0);
    QCOMPARE(QByteArray(login.name), QByteArray("login"));
    QCOMPARE(exchangeOnce(login), QByteArray());

    const QByteArray created = head("200 OK")
            + "{\"Query\":\"CREATE TABLE items(id INTEGER, name TEXT)\",\"Response\":[]}";
    const Kind create{ "create", Client::Exchange,
        post("/runquery", queryMessage("CREATE TABLE items(id INTEGER, name TEXT)")), created, 1,
        0 };
    QCOMPARE(exchangeOnce(create), QByteArray());
    const QByteArray insertSql = R"(INSERT INTO items VALUES (1, 'one'), (2, 'two "2"'))";
    const Kind insert{ "insert", Client::Exchange, post("/runquery", queryMessage(insertSql)),
        head("200 OK") + R"({"Query":")" + QByteArray(insertSql).replace('"', "\\\"")
                + R"(","Response":[]})",
        1, 0 };
    QCOMPARE(exchangeOnce(insert), QByteArray());
}

void TestSoak::cleanupTestCase()
{
    // After the traffic: the gateway still ends cleanly, and the sanitizer build finds no leak.
    VERIFY_CLEAN_STOP(m_gateway);
}

QByteArray TestSoak::exchangeOnce(const Kind &kind)
{
    const int fd = connectTo(m_port);
    if (fd < 0)
        return "connect failed: " + QByteArray(::strerror(errno));
    if (!sendAll(fd, kind.request)) {
        ::close(fd);
        return "send failed";
    }
    switch (kind.client) {
    case Client::Abandon:
    case Client::CutOff:
        ::close(fd);
        return QByteArray();
    case Client::AbandonReset:
        closeWithReset(fd);
        return QByteArray();
    case Client::Exchange:
        break;
    }
    bool timedOut = false;
    const QByteArray received = receiveAll(fd, &timedOut);
    ::close(fd);
    if (timedOut)
        return "no close within the bound after " + received.left(200);
    const QByteArray answer = maskDate(received);
    if (answer != kind.expected)
        return "got " + answer.left(300) + " expected " + kind.expected.left(300);
    return QByteArray();
}

void TestSoak::singleExchange_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < m_kinds.size(); ++i)
        QTest::newRow(m_kinds.at(i).name) << i;
}

void TestSoak::singleExchange()
{
    QFETCH(int, index);
    QCOMPARE(exchangeOnce(m_kinds.at(index)), QByteArray());
    // Whatever the client did, the gateway is still there and still answers.
    QCOMPARE(exchangeOnce(m_kinds.at(1)), QByteArray());
}

void TestSoak::mixedTraffic()
{
#ifdef GATEWAY_SOAK_SANITIZED
    // The sanitizer build runs the gateway several times slower: a shorter soak keeps the run
    // within a few minutes, with the same mix and the same memory and descriptor checks.
    const qint64 targetRequests = 30000;
#else
    const qint64 targetRequests = 100000;
#endif
    const qint64 warmUpRequests = targetRequests / 10;
    // A bound so that the soak ends on a very slow machine too; how far it got is reported, not
    // judged: what fails it is a wrong answer, memory growth or a descriptor left open.
    const qint64 timeLimitMs = 240 * 1000;

    // The order of kinds in the traffic: each appears as often as its weight says, spread out.
    QVector<int> schedule;
    for (int i = 0; i < m_kinds.size(); ++i) {
        for (int w = 0; w < m_kinds.at(i).weight; ++w)
            schedule.append(i);
    }
    for (int i = schedule.size() - 1; i > 0; --i)
        std::swap(schedule[i], schedule[(i * 7919 + 13) % (i + 1)]);

    // A connection of the exchanges before may still be closing at this point, so the count
    // after the traffic may be lower than before; only a higher one is a leak.
    QTRY_VERIFY(m_gateway.openDescriptors() > 0);
    const int descriptorsBefore = m_gateway.openDescriptors();

    QElapsedTimer timer;
    timer.start();
    qint64 requests = 0;
    qint64 connections = 0;
    qint64 checked = 0;
    qint64 failures = 0;
    QByteArray firstFailure;
    qint64 residentAfterWarmUp = -1;
    int next = 0;

    while (requests < targetRequests && timer.elapsed() < timeLimitMs && failures < 20) {
        // Open a batch of connections and send on all of them before reading any answer.
        struct Open
        {
            int fd;
            const Kind *kind;
        };
        QVector<Open> batch;
        for (int b = 0; b < Batch; ++b) {
            const Kind &kind = m_kinds.at(schedule.at(next));
            next = (next + 1) % schedule.size();
            const int fd = connectTo(m_port);
            if (fd < 0 || !sendAll(fd, kind.request)) {
                ++failures;
                if (firstFailure.isEmpty())
                    firstFailure = QByteArray(kind.name)
                            + ": connect or send failed: " + QByteArray(::strerror(errno));
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            ++connections;
            requests += kind.requests;
            if (kind.client == Client::AbandonReset)
                closeWithReset(fd);
            else if (kind.client != Client::Exchange)
                ::close(fd);
            else
                batch.append({ fd, &kind });
        }
        for (const Open &open : qAsConst(batch)) {
            bool timedOut = false;
            const QByteArray answer = maskDate(receiveAll(open.fd, &timedOut));
            ::close(open.fd);
            ++checked;
            if (timedOut || answer != open.kind->expected) {
                ++failures;
                if (firstFailure.isEmpty())
                    firstFailure = QByteArray(open.kind->name) + (timedOut ? " (timed out)" : "")
                            + ": got " + answer.left(300) + " expected " + open.kind->expected;
            }
        }
        if (residentAfterWarmUp < 0
                && (requests >= warmUpRequests || timer.elapsed() >= timeLimitMs / 10)) {
            // The gateway has finished with the batch once it has closed every connection of
            // it; the figure is taken then. One left open fails the check at the end.
            static_cast<void>(QTest::qWaitFor(
                    [&] { return m_gateway.openDescriptors() <= descriptorsBefore; }, 5000));
            residentAfterWarmUp = m_gateway.residentKib();
        }
    }
    const qint64 elapsedMs = timer.elapsed();

    const bool descriptorsBack =
            QTest::qWaitFor([&] { return m_gateway.openDescriptors() <= descriptorsBefore; }, 5000);
    const qint64 residentAtEnd = m_gateway.residentKib();
    const int descriptorsAfter = m_gateway.openDescriptors();

    qInfo("soak: %lld of %lld requests%s on %lld connections (%lld answers checked) in %lld ms "
          "(%lld requests/s); resident memory %lld KiB after warm-up, %lld KiB at the end; "
          "open descriptors %d before, %d after",
            requests, targetRequests, requests < targetRequests ? " (time bound reached)" : "",
            connections, checked, elapsedMs, requests * 1000 / qMax(elapsedMs, qint64(1)),
            residentAfterWarmUp, residentAtEnd, descriptorsBefore, descriptorsAfter);

    if (!m_gateway.isRunning()) {
        QFAIL(qPrintable(
                QStringLiteral("the gateway ended (exit status %1, %2); its log ends with: %3")
                        .arg(m_gateway.exitCode())
                        .arg(m_gateway.exitStatus() == QProcess::CrashExit
                                        ? QStringLiteral("crashed")
                                        : QStringLiteral("exited"))
                        .arg(QString::fromLocal8Bit(m_gateway.log().right(2000)))));
    }
    QVERIFY2(failures == 0, firstFailure.constData());
    QVERIFY(residentAfterWarmUp > 0);
    QVERIFY2(residentAtEnd - residentAfterWarmUp < GrowthBoundKib,
            qPrintable(QStringLiteral("resident memory grew from %1 KiB to %2 KiB")
                               .arg(residentAfterWarmUp)
                               .arg(residentAtEnd)));
    QVERIFY(descriptorsBack);
    QVERIFY2(descriptorsAfter <= descriptorsBefore,
            qPrintable(QStringLiteral("open descriptors grew from %1 to %2")
                               .arg(descriptorsBefore)
                               .arg(descriptorsAfter)));
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
