/*
 * Sends batches and session requests to a gateway and judges the outcome twice: by the exact
 * status and body, and by counting the rows of table t afterwards. Nearly every test starts from
 * LOGGED_IN_GATEWAY, which leaves t empty, and then works through the helpers of Gateway. A
 * boolean column postgres in the test data picks the database, and placeheld adapts the parameter
 * marks to it. A test uses a SQLite file of its own, but its data rows share that file, so the
 * login drops and creates t again. Where a client has gone and no answer can be read, the log
 * messages are the evidence.
 */
#include "gatewayfixture.h"
#include "logcapture.h"
#include "rawclient.h"
#include "storagelimit.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Statements that succeed or fail together: a batch in one request, run as one transaction on one
// connection. Over loopback, with the listener in the test's thread, on SQLite files and the
// PostgreSQL test server.
class tst_Transactions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Qt Test calls the _data slot first and then runs the slot of the same name once for each row
    // it added. The two names must therefore stay a pair when one is renamed.
    void batchAnswersAsStatementsAlone_data();
    void batchAnswersAsStatementsAlone();
    void failedStatementUndoesBatch_data();
    void failedStatementUndoesBatch();
    void badBatchRunsNothing_data();
    void badBatchRunsNothing();
    void batchInsideClientTransaction_data();
    void batchInsideClientTransaction();
    void largeBatchAnswer_data();
    void largeBatchAnswer();
    void clientGoneMidBatch_data();
    void clientGoneMidBatch();

    void sessionSpansRequests_data();
    void sessionSpansRequests();
    void sessionConnectionKeptForIt_data();
    void sessionConnectionKeptForIt();
    void sessionEndRollsBack_data();
    void sessionEndRollsBack();
    void sessionOfGoneClientsExpires_data();
    void sessionOfGoneClientsExpires();
    void noFreeSession_data();
    void noFreeSession();
    void unknownSession_data();
    void unknownSession();

private:
    // Holds the SQLite files of the tests. QTemporaryDir removes the directory with its files when
    // the test object is destroyed.
    QTemporaryDir m_dir;
};

namespace {

using TestSupport::Answer;

using namespace GatewayTest;

// One element of a batch. Empty parameters leave the "params" key out altogether, so a plain
// statement is sent as {"queryString":"SELECT 1"} and not with an empty array.
QJsonObject statement(const QString &sql, const QJsonArray &params = QJsonArray())
{
    QJsonObject object{ { QStringLiteral("queryString"), sql } };
    if (!params.isEmpty())
        object.insert(QStringLiteral("params"), params);
    return object;
}

// The statement with PostgreSQL's placeholders ($1, $2, …) for SQLite's (?) when `postgres`.
QString placeheld(bool postgres, QString sql)
{
    // Replaces the first question mark of what is left in each round, so the numbers follow the
    // order of the parameters: "SET s = ? WHERE n = ?" becomes "SET s = $1 WHERE n = $2". With
    // SQLite the condition is false at once and the text comes back unchanged. A question mark
    // inside a quoted literal would be replaced as well, so statements passed here must not have
    // one.
    for (int n = 1; postgres && sql.contains(QLatin1Char('?')); ++n)
        sql.replace(sql.indexOf(QLatin1Char('?')), 1, QStringLiteral("$%1").arg(n));
    return sql;
}

// The options go in first and the two fixed keys after them, so an option cannot displace
// "MessageType" or "batch". Other keys pass through at the top level, which is how a test adds
// "columns", "nulls" or a stray "queryString".
QByteArray batchMessage(const QJsonValue &batch, const QJsonObject &options = QJsonObject())
{
    QJsonObject message = options;
    message.insert(QStringLiteral("MessageType"), QStringLiteral("Query"));
    message.insert(QStringLiteral("batch"), batch);
    return json(message);
}

// These bodies are compared byte for byte, so the order of the keys and the absence of spaces are
// part of what is checked.
const QByteArray UnknownSession = R"({"Message":"Unknown Session","Status":"Fail"})";
const QByteArray NoFreeSession = R"({"Message":"No Free Session","Status":"Fail"})";

// A request with the session's header (none when `session` is null).
QByteArray inSession(const QByteArray &method, const QByteArray &path, const QByteArray &session,
        const QByteArray &body)
{
    return TestSupport::withHeader(
            TestSupport::request(method, path, body), "X-Db-Session", session);
}

// The failed answer of a batch whose statement k did not succeed.
QByteArray failedAt(const char *message, int k)
{
    // Statement numbers count from zero: failedAt("Query Failed", 1) stands for the second
    // statement and gives {"Message":"Query Failed","Status":"Fail","Statement":1}. The message is
    // inserted as it is, so it must need no JSON escaping.
    return QByteArray(R"({"Message":")") + message + R"(","Status":"Fail","Statement":)"
            + QByteArray::number(k) + '}';
}

// The gateway in the test's thread with `pool` connections, logged in to a SQLite file or the
// PostgreSQL test server, with a table `t (n INTEGER, s TEXT)` made empty.
struct Gateway : GatewayFixture
{
    // The fixture is built before this body runs, and the pool size and timeout are set here,
    // ahead of the login that a test makes next.
    explicit Gateway(int pool, int statementTimeout = SafetyTimeout)
    {
        listener.setPoolSize(pool);
        listener.setStatementTimeout(statementTimeout);
    }

    // A fresh login makes the table anew.
    bool logIn(bool postgres, const QString &sqliteFile, bool fresh = true)
    {
        QJsonObject message;
        if (postgres) {
            const TestSupport::Postgres server = TestSupport::postgres();
            message = TestSupport::postgresLogin(server, server.password);
        } else {
            message = TestSupport::sqliteLogin(sqliteFile);
        }
        if (exchange(TestSupport::post("/login", json(message))).status != 200)
            return false;
        // Without a fresh table the rows stay as they were, so a test can log in a second time and
        // still see what an earlier session left behind.
        if (!fresh)
            return true;
        // The answer of the DROP is ignored; the CREATE decides, since it fails if the old table
        // is still there. Dropping t also removes the index t_n that sessionEndRollsBack puts on
        // it, so the next data row can create that index again.
        query(QStringLiteral("DROP TABLE IF EXISTS t"));
        return query(QStringLiteral("CREATE TABLE t (n INTEGER, s TEXT)")).status == 200;
    }

    Answer exchange(const QByteArray &request) const
    {
        return TestSupport::answer(TestSupport::exchange(port, request, 20000));
    }
    Answer query(const QString &sql) const
    {
        return exchange(TestSupport::post("/runquery", TestSupport::queryMessage(sql)));
    }
    Answer batch(const QJsonValue &statements, const QJsonObject &options = QJsonObject()) const
    {
        return exchange(TestSupport::post("/runquery", batchMessage(statements, options)));
    }
    // A new session's id, or the answer's status and body when none opened.
    QByteArray openSession() const
    {
        const Answer answer = exchange(TestSupport::post("/session", QByteArray()));
        // The anchors make the pattern cover the whole body, so extra keys or trailing text count
        // as a failure. The raw string needs its own delimiter because the pattern contains a
        // closing parenthesis followed by a quote, which would end a plain one.
        static const QRegularExpression opened(
                QStringLiteral(R"re(\A\{"Session":"([0-9a-f]{32})","Status":"Success"\}\z)re"));
        const QRegularExpressionMatch match = opened.match(QString::fromLatin1(answer.body));
        // A refusal comes back as text such as "503 " and the body. Callers therefore compare the
        // size with 32 before they use the result as an id, and noFreeSession compares the refusal
        // text itself.
        if (answer.status != 200 || !match.hasMatch())
            return QByteArray::number(answer.status) + ' ' + answer.body;
        return match.captured(1).toLatin1();
    }
    Answer query(const QByteArray &session, const QString &sql) const
    {
        return exchange(inSession("POST", "/runquery", session, TestSupport::queryMessage(sql)));
    }
    Answer endSession(const QByteArray &session) const
    {
        return exchange(inSession("DELETE", "/session", session, QByteArray()));
    }
    QByteArray count(const QByteArray &session) const
    {
        return countOf(query(session, QStringLiteral("SELECT count(*) FROM t")).body);
    }
    QByteArray count() const
    {
        return countOf(query(QStringLiteral("SELECT count(*) FROM t")).body);
    }
    // Sessions that keep every connection of a pool of `pool` but one, each on a connection of
    // its own (the first idle one, else a new one), so that work without a session runs on the
    // last; empty for the shared connection.
    QByteArrayList keepAllButOne(int pool) const
    {
        // One session fewer than the pool: a pool of 3 gives two ids, a pool of 1 an empty list. A
        // refusal from openSession lands in the list too, so the tests check the sizes.
        QByteArrayList sessions;
        for (int i = 1; i < pool; ++i)
            sessions.append(openSession());
        return sessions;
    }
    // The table's count as every connection sees it: the sessions' and the last one's.
    QByteArrayList countsEverywhere(const QByteArrayList &sessions) const
    {
        // For a pool of 3 this gives three counts, two through the sessions and the last one
        // without a session.
        QByteArrayList counts;
        for (const QByteArray &session : sessions)
            counts.append(count(session));
        counts.append(count());
        return counts;
    }
    static QByteArray countOf(const QByteArray &answer)
    {
        // Rows are objects keyed by column position, with the values as text, so
        // {"Response":[{"0":"2"}]} gives "2". An answer without rows runs through undefined JSON
        // values to an empty array, which matches no expected count, so a failed query cannot pass
        // for a count of "0".
        const QJsonValue rows =
                QJsonDocument::fromJson(answer).object().value(QStringLiteral("Response"));
        return rows.toArray().first().toObject().value(QStringLiteral("0")).toString().toLatin1();
    }
};

// Adds one value per row, so the calling data function must have declared the boolean column and
// no other. The name becomes the end of the tag, as in "sqlite-gone" and "postgres-gone".
void addDatabaseRows(const char *name)
{
    QTest::newRow(qPrintable(QStringLiteral("sqlite-%1").arg(QLatin1String(name)))) << false;
    QTest::newRow(qPrintable(QStringLiteral("postgres-%1").arg(QLatin1String(name)))) << true;
}

} // namespace

// A macro because QVERIFY returns from the function it stands in: inside a helper it would end the
// helper, and the test would go on without a login. It declares both server and the gateway in the
// test's scope, so it fits once per function, and it needs m_dir, so it works in members of the
// test class. The file must be a string literal because QStringLiteral takes nothing else.
#define LOGGED_IN_GATEWAY(gateway, pool, postgres, file)                                           \
    TestSupport::Postgres server;                                                                  \
    if (postgres)                                                                                  \
        REQUIRE_POSTGRES(server);                                                                  \
    Gateway gateway(pool);                                                                         \
    QVERIFY(gateway.listening);                                                                    \
    QVERIFY(gateway.logIn(postgres, m_dir.filePath(QStringLiteral(file))))

// A failure here makes Qt Test skip the test functions, which would otherwise fail one by one for
// want of a directory for their files.
void tst_Transactions::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_Transactions::batchAnswersAsStatementsAlone_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<int>("pool");
    QTest::addColumn<QJsonObject>("options");

    const QJsonObject none;
    const QJsonObject columns{ { QStringLiteral("columns"), true } };
    const QJsonObject nulls{ { QStringLiteral("nulls"), true } };
    for (const bool postgres : { false, true }) {
        const QString kind = QLatin1String(postgres ? "postgres" : "sqlite");
        // The options are sent with the single statements as well as with the batch, so a row
        // checks that the batch applies them to its statements just as a lone request does.
        QTest::newRow(qPrintable(kind + QLatin1String("-plain"))) << postgres << 1 << none;
        QTest::newRow(qPrintable(kind + QLatin1String("-columns"))) << postgres << 1 << columns;
        QTest::newRow(qPrintable(kind + QLatin1String("-nulls-pool"))) << postgres << 3 << nulls;
    }
}

void tst_Transactions::batchAnswersAsStatementsAlone()
{
    QFETCH(bool, postgres);
    QFETCH(int, pool);
    QFETCH(QJsonObject, options);
    LOGGED_IN_GATEWAY(gateway, pool, postgres, "alone.db");

    // The order matters to the expected bytes. The first SELECT must show the second row with its
    // NULL, and the last one must show "two", which the UPDATE between them wrote, so a batch
    // passes only if its statements see the effects of those before them.
    const QJsonArray statements{
        statement(placeheld(postgres, QStringLiteral("INSERT INTO t VALUES (?, ?)")),
                QJsonArray{ 1, QStringLiteral("one") }),
        statement(placeheld(postgres, QStringLiteral("INSERT INTO t VALUES (?, ?)")),
                QJsonArray{ 2, QJsonValue() }),
        statement(QStringLiteral("SELECT n, s FROM t ORDER BY n")),
        statement(placeheld(postgres, QStringLiteral("UPDATE t SET s = ? WHERE n = ?")),
                QJsonArray{ QStringLiteral("two"), 2 }),
        statement(placeheld(postgres, QStringLiteral("SELECT s, n FROM t WHERE n > ? ORDER BY n")),
                QJsonArray{ 1 }),
    };

    // Each statement alone, then the table emptied again.
    QByteArray expected = R"({"Batch":[)";
    // Builds the message of a lone request by lifting the statement's own keys, "queryString" and
    // "params", to the top level beside the options.
    for (const QJsonValue &each : statements) {
        QJsonObject message = options;
        message.insert(QStringLiteral("MessageType"), QStringLiteral("Query"));
        const QJsonObject object = each.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            message.insert(it.key(), it.value());
        const Answer alone = gateway.exchange(TestSupport::post("/runquery", json(message)));
        QCOMPARE(alone.status, 200);
        // The text ends in a bracket only before the first answer, since the answers are JSON
        // objects, so a comma goes in front of the others.
        if (!expected.endsWith('['))
            expected += ',';
        expected += alone.body;
    }
    expected += "]}";
    // Without this the batch would insert beside the two rows left by the lone statements, and its
    // SELECTs would return more rows than expected.
    QCOMPARE(gateway.query(QStringLiteral("DELETE FROM t")).status, 200);

    // On a pool the batch runs on a connection of its own, the others kept by sessions, and what
    // it did is seen from every connection.
    const QByteArrayList sessions = gateway.keepAllButOne(pool);
    for (const QByteArray &session : sessions)
        QCOMPARE(session.size(), 32);
    const Answer batch = gateway.batch(statements, options);
    QCOMPARE(batch.status, 200);
    QCOMPARE(batch.body, expected);
    for (const QByteArray &count : gateway.countsEverywhere(sessions))
        QCOMPARE(count, QByteArray("2"));
    // The top-level statement of a batch's message is not run.
    QJsonObject withQuery = options;
    withQuery.insert(QStringLiteral("queryString"), QStringLiteral("DELETE FROM t"));
    QCOMPARE(gateway.batch(QJsonArray{ statement(QStringLiteral("SELECT 1")) }, withQuery).status,
            200);
    // Had the top-level DELETE run, the count would be 0 here.
    QCOMPARE(gateway.count(), QByteArray("2"));
}

void tst_Transactions::failedStatementUndoesBatch_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<int>("pool");
    QTest::addColumn<int>("failing");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("statementTimeout");
    QTest::addColumn<int>("status");

    for (const bool postgres : { false, true }) {
        const QString kind = QLatin1String(postgres ? "postgres" : "sqlite");
        const QString endless = postgres ? EndlessPostgres : EndlessSqlite;
        // The failing column is the zero-based place of the bad statement among three. At 0 no
        // insert has run yet, at 2 both inserts have to be undone. A statementTimeout of 0 means
        // that the gateway keeps the limit it was built with.
        QTest::newRow(qPrintable(kind + QLatin1String("-first")))
                << postgres << 1 << 0 << QStringLiteral("SELECT FROM nowhere") << 0 << 400;
        QTest::newRow(qPrintable(kind + QLatin1String("-last")))
                << postgres << 1 << 2 << QStringLiteral("INSERT INTO nowhere VALUES (1)") << 0
                << 400;
        // "SELECT FROM nowhere" fails on both databases for different reasons: SQLite requires a
        // column list, while PostgreSQL accepts an empty one but finds no such table.
        QTest::newRow(qPrintable(kind + QLatin1String("-pool")))
                << postgres << 2 << 1 << QStringLiteral("SELECT FROM nowhere") << 0 << 400;
        QTest::newRow(qPrintable(kind + QLatin1String("-timeout")))
                << postgres << 1 << 1 << endless << 1 << 504;
    }
}

void tst_Transactions::failedStatementUndoesBatch()
{
    QFETCH(bool, postgres);
    QFETCH(int, pool);
    QFETCH(int, failing);
    QFETCH(QString, sql);
    QFETCH(int, statementTimeout);
    QFETCH(int, status);
    LOGGED_IN_GATEWAY(gateway, pool, postgres, "failed.db");
    // Set after the login, so the short limit does not apply to the statements that make the
    // table.
    if (statementTimeout)
        gateway.listener.setStatementTimeout(statementTimeout);

    // With failing at 1 this gives an insert of 0, the bad statement and an insert of 2. The good
    // inserts carry their own place as the value of n.
    QJsonArray statements;
    for (int k = 0; k < 3; ++k) {
        statements.append(k == failing
                        ? statement(sql)
                        : statement(placeheld(postgres,
                                            QStringLiteral("INSERT INTO t VALUES (?, 'x')")),
                                QJsonArray{ k }));
    }
    // On a pool the batch runs on a connection of its own, the others kept by sessions.
    const QByteArrayList sessions = gateway.keepAllButOne(pool);
    for (const QByteArray &session : sessions)
        QCOMPARE(session.size(), 32);
    // Starts after the login and the opening of the sessions, so the count of error messages below
    // concerns the batch.
    LogCapture log;
    const Answer answer = gateway.batch(statements);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, failedAt(status == 504 ? "Query Timeout" : "Query Failed", failing));
    QVERIFY2(answer.headers.contains("X-Db-Error-Code: "), answer.headers.constData());
    // One message for the whole batch: the inserts that are undone, and those after the failing
    // statement, report no error of their own.
    QCOMPARE(log.messages().filter(QStringLiteral("Error with the sql")).size(), 1);
    // On a string list, contains compares whole entries, so the quoted statement must be a message
    // by itself and not a part of a longer one.
    QVERIFY(log.messages().contains(QStringLiteral("\"%1\"").arg(sql)));

    // Nothing of it stayed on any connection, and the connections serve on.
    for (const QByteArray &count : gateway.countsEverywhere(sessions))
        QCOMPARE(count, QByteArray("0"));
    // PostgreSQL refuses further statements in a transaction that has failed, so this insert would
    // not succeed if the batch had left its transaction open on the connection.
    QCOMPARE(gateway.query(QStringLiteral("INSERT INTO t VALUES (7, 'y')")).status, 200);
    QCOMPARE(gateway.count(), QByteArray("1"));
}

void tst_Transactions::badBatchRunsNothing_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QByteArray>("batch");

    // A valid insert that stands first in the arrays with a bad element. A gateway that ran
    // statements while still checking the later ones would leave its row in t, and the count would
    // show it.
    const QByteArray insert = R"j({"queryString":"INSERT INTO t VALUES (1, 'x')"})j";
    const QList<QPair<const char *, QByteArray>> rows{
        { "empty", "[]" },
        { "object", "{}" },
        { "null", "null" },
        { "text", R"j("INSERT INTO t VALUES (1, 'x')")j" },
        { "element-not-object", "[" + insert + ",1]" },
        { "no-query", "[" + insert + ",{}]" },
        { "query-not-text", "[" + insert + R"(,{"queryString":1}])" },
        { "params-not-array",
                "[" + insert
                        + R"j(,{"queryString":"INSERT INTO t VALUES (?, 'x')","params":2}])j" },
        { "params-object",
                "[" + insert
                        + R"j(,{"queryString":"INSERT INTO t VALUES (?, 'x')","params":[{}]}])j" },
    };
    for (const auto &row : rows)
        QTest::newRow(qPrintable(QStringLiteral("sqlite-%1").arg(QLatin1String(row.first))))
                << false << row.second;
    QTest::newRow("postgres-no-query") << true << QByteArray("[" + insert + ",{}]");
}

void tst_Transactions::badBatchRunsNothing()
{
    QFETCH(bool, postgres);
    QFETCH(QByteArray, batch);
    LOGGED_IN_GATEWAY(gateway, 1, postgres, "bad.db");

    LogCapture log;
    // Put together as text, so that the value under "batch" reaches the gateway exactly as the
    // data row spells it.
    const QByteArray message = R"({"MessageType":"Query","batch":)" + batch + "}";
    const Answer answer = gateway.exchange(TestSupport::post("/runquery", message));
    QCOMPARE(answer.status, 400);
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Bad Batch","Status":"Fail"})"));
    // The whole log must be empty: a refused batch is not reported like a failed statement.
    QCOMPARE(log.messages(), QStringList());
    QCOMPARE(gateway.count(), QByteArray("0"));
}

void tst_Transactions::batchInsideClientTransaction_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("default-pool");
}

void tst_Transactions::batchInsideClientTransaction()
{
    QFETCH(bool, postgres);
    LOGGED_IN_GATEWAY(gateway, 1, postgres, "savepoint.db");

    // A client's transaction on the shared connection: a failed batch undoes itself alone.
    QCOMPARE(gateway.query(QStringLiteral("BEGIN")).status, 200);
    QCOMPARE(gateway.query(QStringLiteral("INSERT INTO t VALUES (1, 'a')")).status, 200);
    // The pool has one connection, so these requests share it without a session and the batch
    // meets the transaction that BEGIN opened. Its first statement succeeds and the second fails,
    // so row 2 must go while row 1 stays, which gives the count of 1 below.
    const Answer failed =
            gateway.batch(QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (2, 'b')")),
                    statement(QStringLiteral("SELECT FROM nowhere")) });
    QCOMPARE(failed.body, failedAt("Query Failed", 1));
    QCOMPARE(gateway.count(), QByteArray("1"));
    QCOMPARE(gateway.batch(QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (3, 'c')")) })
                     .status,
            200);
    QCOMPARE(gateway.count(), QByteArray("2"));
    // The batch that succeeded is the client's transaction's, and goes with it.
    QCOMPARE(gateway.query(QStringLiteral("ROLLBACK")).status, 200);
    // The ROLLBACK above also shows that the batches left the outer transaction open, since SQLite
    // reports an error when there is none to roll back. Rows 1 and 3 both go with it.
    QCOMPARE(gateway.count(), QByteArray("0"));
}

void tst_Transactions::largeBatchAnswer_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("spilled");
}

void tst_Transactions::largeBatchAnswer()
{
    QFETCH(bool, postgres);
    LOGGED_IN_GATEWAY(gateway, 1, postgres, "large.db");

    // Two answers of about 3 MiB each: together past what an answer keeps in memory.
    const QString rows = postgres
            ? QStringLiteral("SELECT x, lpad(x::text, 200, '0') FROM generate_series(1, 16000) x")
            : QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                             " WHERE x < 16000) SELECT x, printf('%0200d', x) FROM c");
    const Answer alone = gateway.query(rows);
    QCOMPARE(alone.status, 200);
    // The padding alone gives 16000 rows of 200 digits, 3200000 bytes, against the 3145728
    // required here; the numbers and the JSON around them come on top. Fewer rows or less padding
    // would no longer reach the size this test depends on.
    QVERIFY(alone.body.size() > 3 * 1024 * 1024);
    const Answer batch = gateway.batch(QJsonArray{ statement(rows), statement(rows) });
    QCOMPARE(batch.status, 200);
    QVERIFY(batch.body == R"({"Batch":[)" + alone.body + ',' + alone.body + "]}");

    // Where the spill file cannot be made, the statement whose rows pass the memory is the one
    // not stored, and everything is undone.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared outside the block so that it outlives the limit, which covers the batch and not the
    // count that follows.
    Answer notStored;
    {
        const StorageLimit limit(
                QFile::encodeName(dir.filePath(QStringLiteral("missing"))), RLIM_INFINITY);
        notStored = gateway.batch(
                QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (1, 'a')")),
                        statement(rows), statement(rows) });
    }
    QCOMPARE(notStored.status, 507);
    // Statement 0 is the insert and statement 1 the first large SELECT, whose answer of about 3
    // MiB still fits in memory. The second one goes past it, so the failure names 2.
    QCOMPARE(notStored.body, failedAt("Query Failed", 2));
    QCOMPARE(gateway.count(), QByteArray("0"));
}

void tst_Transactions::clientGoneMidBatch_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("gone");
}

void tst_Transactions::clientGoneMidBatch()
{
    QFETCH(bool, postgres);
    LOGGED_IN_GATEWAY(gateway, 1, postgres, "gone.db");

    LogCapture log;
    RawClient client(gateway.port);
    QVERIFY(client.waitConnected());
    client.send(TestSupport::post("/runquery",
            batchMessage(QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (1, 'a')")),
                    statement(postgres ? EndlessPostgres : EndlessSqlite),
                    statement(QStringLiteral("INSERT INTO t VALUES (2, 'b')")) })));
    // Gives the batch time to reach its endless second statement. The wait runs the event loop,
    // which the listener in this thread needs; a plain sleep would stop the gateway too.
    QTest::qWait(300);
    // Nothing has been sent although the first insert is done: the answer does not start before
    // the batch is decided.
    QVERIFY(client.received.isEmpty());
    client.socket.abort();
    QVERIFY(waitFor([&] {
        return !log.messages().filter(QStringLiteral("Batch cancelled, client gone")).isEmpty();
    }));
    // The comparison with the full list checks that the message appears once. The number is the
    // size of the batch, not how many statements had run.
    QCOMPARE(log.messages().filter(QStringLiteral("Batch cancelled, client gone")),
            QStringList{ QStringLiteral("Batch cancelled, client gone: 3 statements") });
    // The next request runs after the batch is undone.
    QCOMPARE(gateway.count(), QByteArray("0"));
    // A cancelled batch must not show up in the log as a failing statement.
    QVERIFY(log.messages().filter(QStringLiteral("Error with the sql")).isEmpty());
}

void tst_Transactions::sessionSpansRequests_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("session");
}

void tst_Transactions::sessionSpansRequests()
{
    QFETCH(bool, postgres);
    // Created before the gateway, so the log covers the session from its opening to its end. The
    // check of the id at the end of the test relies on that.
    LogCapture log;
    LOGGED_IN_GATEWAY(gateway, 3, postgres, "session.db");

    const QByteArray session = gateway.openSession();
    QCOMPARE(session.size(), 32);
    QCOMPARE(gateway.query(session, QStringLiteral("BEGIN")).status, 200);
    QCOMPARE(gateway.query(session, QStringLiteral("INSERT INTO t VALUES (1, 'a')")).status, 200);
    // A batch inside the session's transaction is a savepoint of it.
    const Answer failed = gateway.exchange(inSession("POST", "/runquery", session,
            batchMessage(QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (2, 'b')")),
                    statement(QStringLiteral("SELECT FROM nowhere")) })));
    QCOMPARE(failed.body, failedAt("Query Failed", 1));
    const Answer batch = gateway.exchange(inSession("POST", "/runquery", session,
            batchMessage(
                    QJsonArray{ statement(QStringLiteral("INSERT INTO t VALUES (3, 'c')")) })));
    QCOMPARE(batch.status, 200);

    // Unseen by the others until it commits.
    QCOMPARE(gateway.count(session), QByteArray("2"));
    // The session sees rows 1 and 3, as row 2 went with the failed batch. This request has no
    // session and so runs on another connection of the pool, where nothing is committed yet.
    QCOMPARE(gateway.count(), QByteArray("0"));
    QCOMPARE(gateway.query(session, QStringLiteral("COMMIT")).status, 200);
    QCOMPARE(gateway.count(), QByteArray("2"));

    QCOMPARE(gateway.endSession(session).body,
            QByteArray(R"({"Message":"Session Ended","Status":"Success"})"));
    QCOMPARE(gateway.query(session, QStringLiteral("SELECT 1")).body, UnknownSession);
    QCOMPARE(gateway.endSession(session).status, 404);

    // The id is a secret: the log shows its first 8 digits at most.
    QVERIFY(log.messages().join(QLatin1Char('\n')).contains(QString::fromLatin1(session.left(8))));
    QVERIFY(!log.messages().join(QLatin1Char('\n')).contains(QString::fromLatin1(session.left(9))));
}

void tst_Transactions::sessionConnectionKeptForIt_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("kept");
}

void tst_Transactions::sessionConnectionKeptForIt()
{
    QFETCH(bool, postgres);
    LOGGED_IN_GATEWAY(gateway, 2, postgres, "kept.db");

    const QByteArray session = gateway.openSession();
    QCOMPARE(session.size(), 32);
    QCOMPARE(gateway.query(session, QStringLiteral("BEGIN")).status, 200);
    QCOMPARE(gateway.query(session, QStringLiteral("INSERT INTO t VALUES (1, 'a')")).status, 200);

    // Statements without the session, some at once, never run on its connection, where the
    // uncommitted row would be seen; and the one other connection serves them all.
    std::vector<std::unique_ptr<RawClient>> clients;
    // The requests are sent before the first answer is read, so several are waiting together for
    // the one connection that the session leaves over.
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(gateway.port));
        QVERIFY(clients.back()->waitConnected());
        clients.back()->send(TestSupport::post(
                "/runquery", TestSupport::queryMessage("SELECT count(*) FROM t")));
    }
    // The connection's closing marks the end of the answer, so the body is read after it. A count
    // of 1 would mean that the statement had run inside the session's transaction.
    for (const auto &client : clients) {
        QVERIFY(client->waitForClose(20000));
        QCOMPARE(Gateway::countOf(TestSupport::answer(client->received).body), QByteArray("0"));
    }
    QCOMPARE(gateway.count(session), QByteArray("1"));
    QCOMPARE(gateway.query(session, QStringLiteral("ROLLBACK")).status, 200);
    QCOMPARE(gateway.count(session), QByteArray("0"));
}

void tst_Transactions::sessionEndRollsBack_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("end");

    for (const bool postgres : { false, true }) {
        // The word in the tag also selects the branch of the test: the session is ended by
        // request, by idling, by a new login, or by the gateway being destroyed.
        for (const char *end : { "delete", "expiry", "login", "stop" }) {
            QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(
                    QLatin1String(postgres ? "postgres" : "sqlite"), QLatin1String(end))))
                    << postgres << QString::fromLatin1(end);
        }
    }
}

void tst_Transactions::sessionEndRollsBack()
{
    QFETCH(bool, postgres);
    QFETCH(QString, end);

    TestSupport::Postgres server;
    if (postgres)
        REQUIRE_POSTGRES(server);
    const QString file = m_dir.filePath(QStringLiteral("ended.db"));
    // Held by pointer and not made by LOGGED_IN_GATEWAY, because the "stop" case destroys the
    // gateway in the middle of the test and builds another.
    auto gateway = std::make_unique<Gateway>(3, 5);
    QVERIFY(gateway->listening);
    QVERIFY(gateway->logIn(postgres, file));
    // With the index, a row left behind makes the second insert of the key fail. On PostgreSQL an
    // open transaction holding that key would make the insert wait, and the statement timeout
    // given to the gateway then ends the wait with a status other than 200.
    QCOMPARE(gateway->query(QStringLiteral("CREATE UNIQUE INDEX t_n ON t (n)")).status, 200);

    LogCapture log;
    const QByteArray session = gateway->openSession();
    QCOMPARE(session.size(), 32);
    QCOMPARE(gateway->query(session, QStringLiteral("BEGIN")).status, 200);
    QCOMPARE(gateway->query(session, QStringLiteral("INSERT INTO t VALUES (1, 'a')")).status, 200);

    if (end == QLatin1String("delete")) {
        QCOMPARE(gateway->endSession(session).status, 200);
    } else if (end == QLatin1String("expiry")) {
        // Shortened after the session's statements have run, so the session cannot expire during
        // the setup.
        gateway->listener.setSessionIdleLimit(300);
        QVERIFY(waitFor([&] {
            return !log.messages().filter(QStringLiteral("Session expired:")).isEmpty();
        }));
    } else if (end == QLatin1String("login")) {
        // A login with a fresh table would drop t and hide whether the session's row had been
        // rolled back.
        QVERIFY(gateway->logIn(postgres, file, false));
    } else {
        // The old gateway has to be gone first. Assigning the new one directly would build it
        // while the old one still held its connections.
        gateway.reset();
        gateway = std::make_unique<Gateway>(3, 5);
        QVERIFY(gateway->listening);
        QVERIFY(gateway->logIn(postgres, file, false));
    }
    QCOMPARE(gateway->query(session, QStringLiteral("SELECT 1")).body, UnknownSession);

    // Its row is gone and nothing holds it: another client writes the same key at once.
    QCOMPARE(gateway->query(QStringLiteral("INSERT INTO t VALUES (1, 'b')")).status, 200);
    QCOMPARE(gateway->query(QStringLiteral("SELECT s FROM t")).body,
            QByteArray(R"({"Query":"SELECT s FROM t","Response":[{"0":"b"}]})"));
}

void tst_Transactions::sessionOfGoneClientsExpires_data()
{
    QTest::addColumn<bool>("postgres");
    addDatabaseRows("gone");
}

void tst_Transactions::sessionOfGoneClientsExpires()
{
    QFETCH(bool, postgres);
    LOGGED_IN_GATEWAY(gateway, 2, postgres, "gonesession.db");
    gateway.listener.setSessionIdleLimit(300);

    LogCapture log;
    const QByteArray session = gateway.openSession();
    QCOMPARE(session.size(), 32);
    // One request runs, the next waits behind it; both clients go.
    std::vector<std::unique_ptr<RawClient>> clients;
    // The order counts: front() is the client of the endless statement and back() the one waiting
    // behind it, and the steps below address them by these positions.
    for (const QString &sql : { postgres ? EndlessPostgres : EndlessSqlite,
                 QStringLiteral("INSERT INTO t VALUES (1, 'a')") }) {
        clients.push_back(std::make_unique<RawClient>(gateway.port));
        QVERIFY(clients.back()->waitConnected());
        clients.back()->send(
                inSession("POST", "/runquery", session, TestSupport::queryMessage(sql)));
    }
    QTest::qWait(500);
    // The session must not have expired, even with an idle limit of 300: a running request keeps
    // it from being idle.
    QVERIFY(log.messages().filter(QStringLiteral("Session expired:")).isEmpty());
    // The waiting one first, and heard first: were the running one stopped before, the waiting
    // one could start and end before its own client's going is heard.
    clients.back()->socket.abort();
    // The opening quote and INSERT single out the message about the waiting client from the one
    // about the endless statement.
    QVERIFY(waitFor([&] {
        return !log.messages().filter(QStringLiteral("client gone: \"INSERT")).isEmpty();
    }));
    clients.front()->socket.abort();
    QVERIFY(waitFor(
            [&] { return !log.messages().filter(QStringLiteral("Session expired:")).isEmpty(); }));
    QCOMPARE(gateway.query(session, QStringLiteral("SELECT 1")).body, UnknownSession);
    // The insert was sent without BEGIN, so had it run, it would have committed by itself and left
    // a row.
    QCOMPARE(gateway.count(), QByteArray("0"));
}

void tst_Transactions::noFreeSession_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<int>("pool");

    QTest::newRow("sqlite-default-pool") << false << 1;
    QTest::newRow("sqlite-pool-3") << false << 3;
    QTest::newRow("postgres-default-pool") << true << 1;
    QTest::newRow("postgres-pool-2") << true << 2;
}

void tst_Transactions::noFreeSession()
{
    QFETCH(bool, postgres);
    QFETCH(int, pool);
    LOGGED_IN_GATEWAY(gateway, pool, postgres, "free.db");

    QByteArrayList sessions;
    // Fills the pool up to its last connection. With a pool of 1 the loop does nothing and the
    // very first session is refused; with 3 two sessions open and the third is refused.
    for (int i = 0; i < pool - 1; ++i) {
        sessions.append(gateway.openSession());
        QCOMPARE(sessions.last().size(), 32);
    }
    QCOMPARE(gateway.openSession(), "503 " + NoFreeSession);
    // One connection still serves requests without a session.
    QCOMPARE(gateway.query(QStringLiteral("SELECT 1")).status, 200);
    // With one connection no session was opened, so there is none to end, and first() must not be
    // called on the empty list.
    if (pool == 1)
        return;
    QCOMPARE(gateway.endSession(sessions.first()).status, 200);
    QCOMPARE(gateway.openSession().size(), 32);
}

void tst_Transactions::unknownSession_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QByteArray>("id");

    // Empty but not null, so the test uses it as it stands. The rows with a null id have theirs
    // derived from the real session in the test.
    QTest::newRow("sqlite-empty") << false << QByteArray("");
    QTest::newRow("sqlite-short") << false << QByteArray("0123abcd");
    QTest::newRow("sqlite-upper-case") << false << QByteArray();
    QTest::newRow("sqlite-one-digit-changed") << false << QByteArray();
    QTest::newRow("postgres-one-digit-changed") << true << QByteArray();
}

void tst_Transactions::unknownSession()
{
    QFETCH(bool, postgres);
    QFETCH(QByteArray, id);
    LOGGED_IN_GATEWAY(gateway, 2, postgres, "unknown.db");

    const QByteArray session = gateway.openSession();
    QCOMPARE(session.size(), 32);
    if (id.isNull()) {
        const bool upper = QByteArray(QTest::currentDataTag()).endsWith("upper-case");
        id = upper ? session.toUpper() : session;
        // True for the row with a changed digit, where id is still the session, and also for an
        // upper-case row whose id has no letters and so did not change. The sixth digit then
        // becomes 1 if it was 0 and 0 otherwise, so the two differ in every case. Writing to id
        // detaches it from the shared data and leaves session as it was.
        if (id == session)
            id[5] = id.at(5) == '0' ? '1' : '0';
    }
    QCOMPARE(gateway.query(id, QStringLiteral("SELECT 1")).body, UnknownSession);
    QCOMPARE(gateway.endSession(id).body, UnknownSession);
    // A null id sends no session header. Ending a session then has nothing to name and is refused,
    // whereas a query without the header is ordinary work on the remaining connection.
    QCOMPARE(gateway.endSession(QByteArray()).body, UnknownSession);
    // The session itself is still there.
    QCOMPARE(gateway.query(session, QStringLiteral("SELECT 1")).status, 200);
}

QTEST_GUILESS_MAIN(tst_Transactions)
#include "tst_transactions.moc"
