#include "answerwriter.h"
#include "dblistener.h"
#include "gatewayfixture.h"
#include "metrics.h"
#include "metricslistener.h"
#include "rawclient.h"
#include "restserver.h"
#include "scrape.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The gateway's metrics as the requests come: every kind of request counted under its path and
// status with its bytes and time, statements timed, a spilled answer, statements cancelled for
// clients gone, the pool and the database's state, the open connections; GET /metrics itself,
// and the answers that must stay as they were. Over loopback, with the gateway in the test's
// thread, on SQLite files.
class tst_GatewayMetrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void requestCounted_data();
    void requestCounted();
    void statementsTimedAndSpilled();
    void cancelledStatements();
    void databaseUp();
    void connectionsOpen();
    void metricsAnswer();
    void otherAnswersUnchanged_data();
    void otherAnswersUnchanged();

private:
    QString database(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    QTemporaryDir m_dir;
};

namespace {

using GatewayTest::EndlessSqlite;
using TestSupport::Answer;
using TestSupport::json;
using TestSupport::sqliteLogin;

// The gateway as the binary wires it: the metrics counted by the HTTP server and the database
// listener, and served by their own listener in front of the database listener.
struct MeteredGateway
{
    explicit MeteredGateway(int pool = 1)
        : metrics(MetricsListener::countedPaths())
        , metricsListener(metrics)
    {
        server.httpServer().setMetrics(&metrics);
        server.addListener(&metricsListener);
        listener.setMetrics(&metrics);
        listener.setPoolSize(pool);
        listener.setStatementTimeout(60);
        server.addListener(&listener);
        listening = server.listen(0);
        port = server.httpServer().serverPort();
    }

    Answer send(const QByteArray &request, int timeoutMs = 20000) const
    {
        return TestSupport::answer(TestSupport::exchange(port, request, timeoutMs));
    }
    Answer login(const QString &path) const
    {
        return send(TestSupport::post("/login", json(sqliteLogin(path))));
    }
    Answer query(const QString &sql) const
    {
        return send(TestSupport::post("/runquery", TestSupport::queryMessage(sql)));
    }
    QByteArray scrapeText() const
    {
        return send(TestSupport::request("GET", "/metrics", QByteArray())).body;
    }
    Scrape scrape() const { return Scrape(scrapeText()); }

    // Declared first: it outlives everything that counts into it.
    Metrics metrics;
    MetricsListener metricsListener;
    DbListener listener;
    RESTServer server;
    bool listening = false;
    quint16 port = 0;
};

QByteArray requests(const QByteArray &path, int status)
{
    return "dbgateway_requests_total{path=\"" + path + "\",status=\"" + QByteArray::number(status)
            + "\"}";
}

} // namespace

void tst_GatewayMetrics::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_GatewayMetrics::requestCounted_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<int>("status");

    const auto get = [](const QByteArray &path) {
        return TestSupport::request("GET", path, QByteArray());
    };
    QTest::newRow("runquery") << TestSupport::post(
            "/runquery", TestSupport::queryMessage("SELECT 1"))
                              << QByteArray("/runquery") << 200;
    QTest::newRow("failed-statement")
            << TestSupport::post("/runquery", TestSupport::queryMessage("SELECT * FROM nowhere"))
            << QByteArray("/runquery") << 400;
    QTest::newRow("no-message-type")
            << TestSupport::post("/runquery", "{}") << QByteArray("/runquery") << 500;
    QTest::newRow("login-not-json")
            << TestSupport::post("/login", "nothing") << QByteArray("/login") << 401;
    QTest::newRow("health") << get("/health") << QByteArray("/health") << 200;
    QTest::newRow("query-string") << get("/health?probe=1") << QByteArray("/health") << 200;
    // Paths are not decoded: this one is not /login.
    QTest::newRow("escaped-path") << TestSupport::post("/%6Cogin", "nothing") << QByteArray("other")
                                  << 404;
    QTest::newRow("escaped-other") << get("/nowhere%20") << QByteArray("other") << 404;
    QTest::newRow("root") << get("/") << QByteArray("/") << 404;
    QTest::newRow("post-metrics") << TestSupport::post("/metrics", "{}") << QByteArray("/metrics")
                                  << 404;
    QTest::newRow("unknown") << get("/nowhere") << QByteArray("other") << 404;
    QTest::newRow("below-metrics") << get("/metrics/more") << QByteArray("other") << 404;
    QTest::newRow("bad-request") << QByteArray("GARBAGE\r\n\r\n") << QByteArray("other") << 400;
}

// One request of each kind counts once under its path's label and its status, with its body's
// bytes and one more duration; the scrapes around it count under /metrics.
void tst_GatewayMetrics::requestCounted()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, label);
    QFETCH(int, status);

    MeteredGateway gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(database("counted.db")).status, 200);

    const QByteArray beforeText = gateway.scrapeText();
    const Scrape before(beforeText);
    QVERIFY2(before.malformed.isEmpty(), before.malformed.constData());
    QCOMPARE(before.value(requests("/login", 200)), 1.0);
    const Answer answer = gateway.send(request);
    QCOMPARE(answer.status, status);
    const Scrape after = gateway.scrape();

    QCOMPARE(after.value(requests(label, status), 0) - before.value(requests(label, status), 0),
            1.0);
    // The first scrape's own answer was counted once it had gone to its socket, and so were its
    // body's bytes.
    QCOMPARE(after.value(requests("/metrics", 200)), 1.0);
    QCOMPARE(after.value("dbgateway_answer_bytes_total")
                    - before.value("dbgateway_answer_bytes_total"),
            double(beforeText.size() + answer.body.size()));
    QCOMPARE(after.value("dbgateway_request_duration_seconds_count")
                    - before.value("dbgateway_request_duration_seconds_count"),
            2.0);
    QVERIFY(after.value("dbgateway_request_duration_seconds_sum")
            > before.value("dbgateway_request_duration_seconds_sum"));
}

// Every statement that ran is timed, failed or not; an answer too large for memory is counted as
// spilled, and its bytes, read from its file as it is sent, count whole.
void tst_GatewayMetrics::statementsTimedAndSpilled()
{
    MeteredGateway gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(database("timed.db")).status, 200);
    // The login opens its connection without a statement.
    QCOMPARE(gateway.scrape().value("dbgateway_statement_duration_seconds_count"), 0.0);

    QCOMPARE(gateway.query(QStringLiteral("SELECT 1")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("SELECT * FROM nowhere")).status, 400);
    const QByteArray beforeText = gateway.scrapeText();
    Scrape scrape(beforeText);
    QCOMPARE(scrape.value("dbgateway_statement_duration_seconds_count"), 2.0);
    QVERIFY(scrape.value("dbgateway_statement_duration_seconds_sum") > 0);
    QCOMPARE(scrape.value("dbgateway_answers_spilled_total"), 0.0);

    const QString large = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                         "FROM n WHERE i < 60000) SELECT i, printf('%090d', i) "
                                         "FROM n");
    const double bytesBefore = scrape.value("dbgateway_answer_bytes_total");
    const Answer spilled = gateway.query(large);
    QCOMPARE(spilled.status, 200);
    QVERIFY(spilled.body.size() > AnswerWriter::MemoryLimit);
    scrape = gateway.scrape();
    QCOMPARE(scrape.value("dbgateway_answers_spilled_total"), 1.0);
    QCOMPARE(scrape.value("dbgateway_statement_duration_seconds_count"), 3.0);
    // The scrape before it and the spilled answer.
    QCOMPARE(scrape.value("dbgateway_answer_bytes_total") - bytesBefore,
            double(beforeText.size() + spilled.body.size()));
}

// A running statement whose client goes away is stopped, and one waiting behind it is dropped:
// two cancelled. The pool's gauges show the busy connection and the waiting statement meanwhile.
void tst_GatewayMetrics::cancelledStatements()
{
    MeteredGateway gateway(1);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(database("cancelled.db")).status, 200);
    Scrape scrape = gateway.scrape();
    QCOMPARE(scrape.value("dbgateway_pool_connections{state=\"busy\"}"), 0.0);
    QCOMPARE(scrape.value("dbgateway_pool_connections{state=\"idle\"}"), 1.0);

    RawClient running(gateway.port);
    QVERIFY(running.waitConnected());
    running.send(TestSupport::post("/runquery", TestSupport::queryMessage(EndlessSqlite)));
    QVERIFY(QTest::qWaitFor([&] {
        return gateway.scrape().value("dbgateway_pool_connections{state=\"busy\"}") == 1.0;
    }));
    RawClient waiting(gateway.port);
    QVERIFY(waiting.waitConnected());
    waiting.send(TestSupport::post("/runquery", TestSupport::queryMessage("SELECT 2")));
    QVERIFY(QTest::qWaitFor(
            [&] { return gateway.scrape().value("dbgateway_pool_waiting") == 1.0; }));
    scrape = gateway.scrape();
    QCOMPARE(scrape.value("dbgateway_pool_connections{state=\"idle\"}"), 0.0);
    QCOMPARE(scrape.value("dbgateway_statements_cancelled_total"), 0.0);

    // One after the other: the statement stopped first would let the waiting one start.
    waiting.socket.abort();
    QVERIFY(QTest::qWaitFor(
            [&] { return gateway.scrape().value("dbgateway_statements_cancelled_total") == 1.0; }));
    QCOMPARE(gateway.scrape().value("dbgateway_pool_waiting"), 0.0);
    running.socket.abort();
    QVERIFY(QTest::qWaitFor(
            [&] { return gateway.scrape().value("dbgateway_statements_cancelled_total") == 2.0; }));
    QVERIFY(QTest::qWaitFor([&] {
        return gateway.scrape().value("dbgateway_pool_connections{state=\"idle\"}") == 1.0;
    }));
    scrape = gateway.scrape();
    QCOMPARE(scrape.value("dbgateway_pool_connections{state=\"busy\"}"), 0.0);
    QCOMPARE(scrape.value("dbgateway_pool_waiting"), 0.0);
    // The stopped statement ran and is timed; the dropped one never ran.
    QCOMPARE(scrape.value("dbgateway_statement_duration_seconds_count"), 1.0);
    // No answer went to either client.
    QCOMPARE(scrape.seriesStartingWith("dbgateway_requests_total{path=\"/runquery\""),
            QByteArrayList());
}

// Down until a login; up after it, also after a statement the database refuses; down after a
// login that finds no database, up again with the next that does.
void tst_GatewayMetrics::databaseUp()
{
    MeteredGateway gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.scrape().value("dbgateway_database_up"), 0.0);
    QCOMPARE(gateway.login(database("up.db")).status, 200);
    QCOMPARE(gateway.scrape().value("dbgateway_database_up"), 1.0);
    QCOMPARE(gateway.query(QStringLiteral("SELECT * FROM nowhere")).status, 400);
    QCOMPARE(gateway.scrape().value("dbgateway_database_up"), 1.0);

    QCOMPARE(gateway.login(m_dir.filePath(QStringLiteral("missing/folder/down.db"))).status, 401);
    QCOMPARE(gateway.scrape().value("dbgateway_database_up"), 0.0);
    QCOMPARE(gateway.login(database("up.db")).status, 200);
    QCOMPARE(gateway.send(TestSupport::request("GET", "/health", QByteArray())).status, 200);
    QCOMPARE(gateway.scrape().value("dbgateway_database_up"), 1.0);
}

// Open HTTP connections, the scraping one among them, until each has closed.
void tst_GatewayMetrics::connectionsOpen()
{
    MeteredGateway gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.scrape().value("dbgateway_connections_open"), 1.0);
    {
        RawClient first(gateway.port);
        RawClient second(gateway.port);
        RawClient third(gateway.port);
        QVERIFY(first.waitConnected() && second.waitConnected() && third.waitConnected());
        QVERIFY(QTest::qWaitFor(
                [&] { return gateway.scrape().value("dbgateway_connections_open") == 4; }));
    }
    QVERIFY(QTest::qWaitFor(
            [&] { return gateway.scrape().value("dbgateway_connections_open") == 1; }));
}

// GET /metrics answers 200 with the text format's type and nothing of a database: the same before
// any login.
void tst_GatewayMetrics::metricsAnswer()
{
    MeteredGateway gateway;
    QVERIFY(gateway.listening);
    const Answer answer = gateway.send(TestSupport::request("GET", "/metrics", QByteArray()));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(TestSupport::maskDate(answer.headers + "\r\n"),
            QByteArray("Content-Type: text/plain; version=0.0.4\r\nConnection: close\r\n"
                       "Date: <date>\r\n"));
    const Scrape scrape(answer.body);
    QVERIFY2(scrape.malformed.isEmpty(), scrape.malformed.constData());
    // Each series has its HELP and TYPE.
    for (const QByteArray &name : { QByteArray("dbgateway_request_duration_seconds"),
                 QByteArray("dbgateway_statement_duration_seconds"),
                 QByteArray("dbgateway_answer_bytes_total"),
                 QByteArray("dbgateway_answers_spilled_total"),
                 QByteArray("dbgateway_statements_cancelled_total"),
                 QByteArray("dbgateway_connections_open"), QByteArray("dbgateway_database_up"),
                 QByteArray("dbgateway_pool_connections"), QByteArray("dbgateway_pool_waiting"),
                 QByteArray("process_resident_memory_bytes"), QByteArray("process_open_fds"),
                 QByteArray("process_cpu_seconds_total"),
                 QByteArray("process_start_time_seconds") }) {
        QVERIFY2(answer.body.contains("\n# TYPE " + name + ' '), name.constData());
        QVERIFY2(!scrape.seriesStartingWith(name).isEmpty(), name.constData());
    }
    QVERIFY(answer.body.startsWith("# HELP dbgateway_requests_total "));
    QCOMPARE(scrape.seriesStartingWith("dbgateway_requests_total"), QByteArrayList());
}

void tst_GatewayMetrics::otherAnswersUnchanged_data()
{
    QTest::addColumn<QByteArray>("request");

    const auto get = [](const QByteArray &path) {
        return TestSupport::request("GET", path, QByteArray());
    };
    QTest::newRow("post-metrics") << TestSupport::post("/metrics", "{}");
    QTest::newRow("head-metrics") << TestSupport::request("HEAD", "/metrics", QByteArray());
    QTest::newRow("below-metrics") << get("/metrics/more");
    QTest::newRow("longer-path") << get("/metricsx");
    QTest::newRow("unknown") << get("/nowhere");
    QTest::newRow("health") << get("/health");
    QTest::newRow("login-not-json") << TestSupport::post("/login", "nothing");
    QTest::newRow("query-not-logged-in")
            << TestSupport::post("/runquery", TestSupport::queryMessage("SELECT 1"));
    QTest::newRow("bad-request") << QByteArray("GARBAGE\r\n\r\n");
}

// Counting changes no answer: every answer but GET /metrics's is byte for byte what the gateway
// without metrics gives.
void tst_GatewayMetrics::otherAnswersUnchanged()
{
    QFETCH(QByteArray, request);

    MeteredGateway metered;
    GatewayFixture plain;
    QVERIFY(metered.listening && plain.listening);
    const QByteArray expected = TestSupport::maskDate(TestSupport::exchange(plain.port, request));
    QVERIFY(!expected.isEmpty());
    QCOMPARE(TestSupport::maskDate(TestSupport::exchange(metered.port, request)), expected);
}

QTEST_GUILESS_MAIN(tst_GatewayMetrics)
#include "tst_gatewaymetrics.moc"
