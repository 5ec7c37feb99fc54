#include "gatewayfixture.h"
#include "logcapture.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// Many clients at once: statements run on the connections' own threads while the event loop
// serves everybody else, a pool of connections, a request that is its own transaction, and the
// statement of a client that goes away stopped in the database. Over loopback, with the listener
// in the test's thread, on SQLite files and the PostgreSQL test server.
class tst_Concurrency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void othersAnsweredWhileStatementRuns_data();
    void othersAnsweredWhileStatementRuns();
    void defaultPoolKeepsOrderAndState();
    void transactionLeftOpen_data();
    void transactionLeftOpen();
    void waitingStatementOfGoneClientNeverRuns_data();
    void waitingStatementOfGoneClientNeverRuns();
    void queuedStatementHasItsOwnTime();
    void loginWhileStatementRuns();
    void databaseBusy();

private:
    QTemporaryDir m_dir;
};

namespace {

using TestSupport::Answer;
using TestSupport::sqliteLogin;

using namespace GatewayTest;

const QByteArray Connected = R"({"Database":"Connected","Status":"Up"})";

// The gateway in the test's thread with `pool` connections to each login, and statements
// stopped after a minute at the latest.
struct Gateway : GatewayFixture
{
    explicit Gateway(int pool, int waitLimitMs = 30000)
    {
        listener.setPoolSize(pool);
        listener.setWaitLimit(waitLimitMs);
        listener.setStatementTimeout(SafetyTimeout);
    }

    Answer query(const QString &sql) const
    {
        return TestSupport::answer(TestSupport::exchange(
                port, TestSupport::post("/runquery", TestSupport::queryMessage(sql)), 20000));
    }
    Answer get(const QByteArray &path) const
    {
        return TestSupport::answer(
                TestSupport::exchange(port, TestSupport::request("GET", path, QByteArray())));
    }
    Answer login(const QJsonObject &message) const
    {
        return TestSupport::answer(
                TestSupport::exchange(port, TestSupport::post("/login", json(message)), 20000));
    }
};

// A request sent on a connection of its own, whose answer is awaited later (or never).
struct Pending
{
    Pending(quint16 port, const QString &sql)
        : client(port)
    {
        client.waitConnected();
        client.send(TestSupport::post("/runquery", TestSupport::queryMessage(sql)));
    }
    bool answered() const { return !client.received.isEmpty(); }
    Answer answer()
    {
        client.waitForClose(20000);
        return TestSupport::answer(client.received);
    }
    // The client goes away without its answer.
    void leave() { client.socket.abort(); }

    RawClient client;
};

// Whether a statement with the text runs on the PostgreSQL test server, seen from a connection
// of the test's own.
bool postgresRuns(const QString &sql)
{
    const TestSupport::Postgres server = TestSupport::postgres();
    QSqlDatabase database = TestSupport::openPostgres(server, QStringLiteral("activity"));
    QSqlQuery query(database);
    query.prepare(QStringLiteral(
            "SELECT count(*) FROM pg_stat_activity WHERE query = ? AND state = 'active'"
            " AND pid <> pg_backend_pid()"));
    query.addBindValue(sql);
    const bool runs = query.exec() && query.next() && query.value(0).toInt() > 0;
    query = QSqlQuery();
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("activity"));
    return runs;
}

} // namespace

void tst_Concurrency::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_Concurrency::othersAnsweredWhileStatementRuns_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<int>("pool");
    QTest::addColumn<QString>("other");
    QTest::addColumn<int>("status");

    // With one connection, requests that need no statement go on; with more, statements too.
    QTest::newRow("sqlite-health") << false << 1 << QString() << 200;
    QTest::newRow("sqlite-not-found") << false << 1 << QStringLiteral("/nowhere") << 404;
    QTest::newRow("sqlite-pool-select") << false << 2 << QStringLiteral("SELECT 1") << 200;
    QTest::newRow("postgres-health") << true << 1 << QString() << 200;
    QTest::newRow("postgres-pool-select") << true << 3 << QStringLiteral("SELECT 1") << 200;
}

void tst_Concurrency::othersAnsweredWhileStatementRuns()
{
    QFETCH(bool, postgres);
    QFETCH(int, pool);
    QFETCH(QString, other);
    QFETCH(int, status);

    TestSupport::Postgres server;
    if (postgres)
        REQUIRE_POSTGRES(server);
    LogCapture log;
    Gateway gateway(pool);
    QVERIFY(gateway.listening);
    const QJsonObject login = postgres ? TestSupport::postgresLogin(server, server.password)
                                       : sqliteLogin(m_dir.filePath(QStringLiteral("others.db")));
    QCOMPARE(gateway.login(login).status, 200);

    const QString endless = postgres ? EndlessPostgres : EndlessSqlite;
    Pending running(gateway.port, endless);
    if (postgres)
        QVERIFY(waitFor([&] { return postgresRuns(endless); }));
    else
        QTest::qWait(200);

    for (int i = 0; i < 3; ++i) {
        Answer answer;
        if (other.isEmpty())
            answer = gateway.get("/health");
        else if (other.startsWith(QLatin1Char('/')))
            answer = gateway.get(other.toLatin1());
        else
            answer = gateway.query(other);
        QCOMPARE(answer.status, status);
        if (other.isEmpty())
            QCOMPARE(answer.body, Connected);
    }
    QVERIFY2(!running.answered(), running.client.received.constData());

    // The client goes away: its statement is stopped in the database, and the connection serves
    // the next statement.
    running.leave();
    QVERIFY(waitFor(
            [&] { return !log.messages().filter(QStringLiteral("client gone")).isEmpty(); }));
    QCOMPARE(log.messages().filter(QStringLiteral("Statement cancelled, client gone:")),
            QStringList{ QStringLiteral("Statement cancelled, client gone: \"%1\"").arg(endless) });
    if (postgres)
        QVERIFY(waitFor([&] { return !postgresRuns(endless); }, 5000));
    const Answer next = gateway.query(QStringLiteral("SELECT 2"));
    QCOMPARE(next.status, 200);
    QVERIFY(log.messages().filter(QStringLiteral("Error with the sql")).isEmpty());
}

void tst_Concurrency::defaultPoolKeepsOrderAndState()
{
    Gateway gateway(1);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("order.db")))).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("CREATE TABLE t (n INTEGER)")).status, 200);

    // Statements queue behind a long one and run in the order they came.
    Pending first(gateway.port,
            QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                           " WHERE x < 300000) SELECT count(*) FROM c"));
    std::vector<std::unique_ptr<Pending>> inserts;
    for (int i = 0; i < 5; ++i) {
        inserts.push_back(std::make_unique<Pending>(
                gateway.port, QStringLiteral("INSERT INTO t VALUES (%1)").arg(i)));
        QTest::qWait(30);
    }
    QCOMPARE(first.answer().status, 200);
    for (const auto &insert : inserts)
        QCOMPARE(insert->answer().status, 200);
    QCOMPARE(gateway.query(QStringLiteral("SELECT group_concat(n) FROM t")).body,
            QByteArray(
                    R"({"Query":"SELECT group_concat(n) FROM t","Response":[{"0":"0,1,2,3,4"}]})"));

    // One connection for all: a transaction one request begins is the next request's too.
    QCOMPARE(gateway.query(QStringLiteral("BEGIN")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("INSERT INTO t VALUES (9)")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("ROLLBACK")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("SELECT count(*) FROM t")).body,
            QByteArray(R"({"Query":"SELECT count(*) FROM t","Response":[{"0":"5"}]})"));
}

void tst_Concurrency::transactionLeftOpen_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("statement");

    QTest::newRow("sqlite-begin") << false << QStringLiteral("BEGIN");
    QTest::newRow("postgres-begin-insert")
            << true << QStringLiteral("BEGIN; INSERT INTO left_open VALUES (1)");
    QTest::newRow("postgres-failed-in-transaction")
            << true << QStringLiteral("BEGIN; INSERT INTO left_open VALUES (1); SELECT 1/0");
}

void tst_Concurrency::transactionLeftOpen()
{
    QFETCH(bool, postgres);
    QFETCH(QString, statement);

    TestSupport::Postgres server;
    if (postgres)
        REQUIRE_POSTGRES(server);
    LogCapture log;
    Gateway gateway(2);
    QVERIFY(gateway.listening);
    const QJsonObject login = postgres ? TestSupport::postgresLogin(server, server.password)
                                       : sqliteLogin(m_dir.filePath(QStringLiteral("open.db")));
    QCOMPARE(gateway.login(login).status, 200);
    gateway.query(QStringLiteral("DROP TABLE IF EXISTS left_open"));
    QCOMPARE(gateway.query(QStringLiteral("CREATE TABLE left_open (n INTEGER)")).status, 200);

    const Answer answer = gateway.query(statement);
    QVERIFY(answer.statusLine.startsWith("HTTP/1.1 400 "));
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Transaction Left Open","Status":"Fail"})"));
    QCOMPARE(log.messages().filter(QStringLiteral("Transaction left open")),
            QStringList{
                    QStringLiteral("Transaction left open, rolled back: \"%1\"").arg(statement) });

    // Nothing of it stayed, on whichever connection the next statements run.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(gateway.query(QStringLiteral("SELECT count(*) FROM left_open")).body,
                QByteArray(R"({"Query":"SELECT count(*) FROM left_open","Response":[{"0":"0"}]})"));
    }
    // A request's own transaction is fine.
    QCOMPARE(gateway.query(QStringLiteral("INSERT INTO left_open VALUES (2)")).status, 200);
}

void tst_Concurrency::waitingStatementOfGoneClientNeverRuns_data()
{
    QTest::addColumn<int>("pool");

    // With one connection the statements behind the running one are handed to its thread, not
    // begun; with more they wait in the pool while every connection runs one.
    QTest::newRow("default pool") << 1;
    QTest::newRow("pool of 2") << 2;
}

void tst_Concurrency::waitingStatementOfGoneClientNeverRuns()
{
    QFETCH(int, pool);

    LogCapture log;
    Gateway gateway(pool);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("gone-%1.db").arg(pool))))
                     .status,
            200);
    QCOMPARE(gateway.query(QStringLiteral("CREATE TABLE t (n INTEGER)")).status, 200);

    // Two statements wait behind the running ones: neither runs once its client has gone, and
    // the one behind them still runs in its turn.
    std::vector<std::unique_ptr<Pending>> running;
    for (int i = 0; i < pool; ++i) {
        running.push_back(std::make_unique<Pending>(gateway.port, EndlessSqlite));
        QTest::qWait(100);
    }
    const QString first = QStringLiteral("INSERT INTO t VALUES (1)");
    Pending firstClient(gateway.port, first);
    QTest::qWait(100);
    const QString second = QStringLiteral("INSERT INTO t VALUES (2)");
    Pending secondClient(gateway.port, second);
    QTest::qWait(100);
    Pending kept(gateway.port, QStringLiteral("INSERT INTO t VALUES (3)"));
    QTest::qWait(100);
    firstClient.leave();
    QVERIFY(waitFor([&] { return !log.messages().filter(first).isEmpty(); }));
    secondClient.leave();
    QVERIFY(waitFor([&] { return !log.messages().filter(second).isEmpty(); }));
    for (const auto &statement : running)
        statement->leave();
    QVERIFY(waitFor([&] {
        return log.messages().filter(QStringLiteral("client gone")).size() == pool + 2;
    }));
    QCOMPARE(kept.answer().status, 200);

    QCOMPARE(gateway.query(QStringLiteral("SELECT group_concat(n) FROM t")).body,
            QByteArray(R"({"Query":"SELECT group_concat(n) FROM t","Response":[{"0":"3"}]})"));
}

// A statement handed to the shared connection behind another has the statement timeout from
// when it begins, not from when it was handed over.
void tst_Concurrency::queuedStatementHasItsOwnTime()
{
    Gateway gateway(1);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("own-time.db")))).status, 200);
    const auto count = [](qint64 rows) {
        return QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                              " WHERE x < %1) SELECT count(*) FROM c")
                .arg(rows);
    };
    // Rows enough for about 1.4 s here, so that two in a row pass a 2 s timeout and each alone
    // does not: measured twice, the second time near the goal.
    const auto rowsFor = [](qint64 rows, qint64 took) {
        return rows * 1400 / std::max<qint64>(took, 1);
    };
    qint64 rows = 200000;
    for (int round = 0; round < 2; ++round) {
        QElapsedTimer probe;
        probe.start();
        QCOMPARE(gateway.query(count(rows)).status, 200);
        rows = rowsFor(rows, probe.elapsed());
    }
    gateway.listener.setStatementTimeout(2);

    // The second must be answered more than the timeout after it was sent (and handed over at
    // once), or the test would pass with a deadline counted from the handing over too. The speed
    // of a machine shared with others varies: while two in a row took less, once more with the
    // rows measured again, a few times at most.
    qint64 together = 0;
    for (int attempt = 0; attempt < 3 && together <= 2000; ++attempt) {
        QElapsedTimer begun;
        begun.start();
        Pending first(gateway.port, count(rows));
        QTest::qWait(50);
        Pending second(gateway.port, count(rows + 1));
        QElapsedTimer sent;
        sent.start();
        QCOMPARE(first.answer().status, 200);
        const qint64 firstTook = begun.elapsed();
        QCOMPARE(second.answer().status, 200);
        together = sent.elapsed();
        rows = rowsFor(rows, firstTook);
    }
    QVERIFY2(together > 2000, QByteArray::number(together).constData());
}

void tst_Concurrency::loginWhileStatementRuns()
{
    Gateway gateway(1);
    gateway.listener.setStatementTimeout(3);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("first.db")))).status, 200);
    Pending running(gateway.port, EndlessSqlite);
    QTest::qWait(100);

    // The new login's connection serves at once, while the old one still runs its statement.
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("second.db")))).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("CREATE TABLE second (n INTEGER)")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("SELECT count(*) FROM second")).status, 200);
    QVERIFY(!running.answered());
    // The old connection's statement still gets its answer (stopped by its timeout).
    QCOMPARE(running.answer().body, QByteArray(R"({"Message":"Query Timeout","Status":"Fail"})"));
}

void tst_Concurrency::databaseBusy()
{
    Gateway gateway(2, 300);
    QVERIFY(gateway.listening);
    QCOMPARE(gateway.login(sqliteLogin(m_dir.filePath(QStringLiteral("busy.db")))).status, 200);

    Pending first(gateway.port, EndlessSqlite);
    Pending second(gateway.port, EndlessSqlite);
    QTest::qWait(100);
    const QByteArray answer = TestSupport::exchange(gateway.port,
            TestSupport::post("/runquery", TestSupport::queryMessage("SELECT 1")), 10000);
    QVERIFY2(TestSupport::maskDate(answer)
                    == "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: "
                       "close\r\nDate: <date>\r\n\r\n"
                       R"({"Message":"Database Busy","Status":"Fail"})",
            answer.constData());
    first.leave();
    second.leave();
    QVERIFY(waitFor([&] { return gateway.query(QStringLiteral("SELECT 1")).status == 200; }));
}

QTEST_GUILESS_MAIN(tst_Concurrency)
#include "tst_concurrency.moc"
