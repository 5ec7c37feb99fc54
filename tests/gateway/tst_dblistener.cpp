#include "dblistener.h"
#include "dbpool.h"
#include "projectdatabase.h"
#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "restrequest.h"
#include "restserver.h"

#include "answerwriter.h"
#include "gatewayfixture.h"
#include "logcapture.h"
#include "ocistandin.h"
#include "storagelimit.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

// The /login and /runquery endpoints end to end over loopback: a REST server with the listener
// in the test's thread, raw HTTP requests, real SQLite files, the PostgreSQL test server and the
// Oracle stand-in.
class tst_DbListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loginAnswers_data();
    void loginAnswers();
    void firstLoginFailsThenSucceeds();
    void queryAnswers_data();
    void queryAnswers();
    void failedLoginKeepsQueriesAllowed();
    void badLoginBodyChangesNothing_data();
    void badLoginBodyChangesNothing();
    void driverSwitch_data();
    void driverSwitch();
    void sqlitePathAsGiven();
    void clientsShareOneLogin();
    void largeAnswers_data();
    void largeAnswers();
    void sqliteStatementTimeout();
    void paramsLimit_data();
    void paramsLimit();
    void postgresStatementTimeout_data();
    void postgresStatementTimeout();

private:
    // Holds the SQLite files that the tests log in to; the folder and its contents go with the
    // test object.
    QTemporaryDir m_dir;
    // Set once by initTestCase() and shared by the tests, so a statement run against this file
    // must leave its one marker row as it was.
    QString m_samplePath;
};

namespace {

// These bodies are compared byte for byte, so key order and spelling count as they stand here.
const QByteArray LoginSucceeded = R"({"Message":"Db Login Successfull","Status":"Success"})";
// Also the answer to a /login body that is not a JSON object, not just to a login the database
// refuses.
const QByteArray LoginFailed = R"({"Message":"Db Login Error, Not Authorised","Status":"Fail"})";
// Goes with two statuses: 400 when the database rejects the statement, 507 when the answer cannot
// be stored. The status must be checked too to tell them apart.
const QByteArray QueryFailed = R"({"Message":"Query Failed","Status":"Fail"})";
// Expected with 503, when a login has succeeded before but the connection cannot be opened now.
const QByteArray ConnectionError = R"({"Message":"Db Connection Error","Status":"Fail"})";
// Expected with 504, whether SQLite was interrupted or the PostgreSQL server cancelled the
// statement.
const QByteArray QueryTimeout = R"({"Message":"Query Timeout","Status":"Fail"})";

using TestSupport::Answer;
using TestSupport::json;
using TestSupport::postgresLogin;
using TestSupport::queryMessage;
using TestSupport::sqliteLogin;

// Uses the default waiting time of TestSupport::exchange; tests whose request may take longer call
// that function directly with a limit of their own.
Answer exchange(quint16 port, const QByteArray &request)
{
    return TestSupport::answer(TestSupport::exchange(port, request));
}

// The answer carries nothing that later requests need: whoever asks the same port next is served
// by this login.
Answer login(quint16 port, const QJsonObject &message)
{
    return exchange(port, TestSupport::post("/login", json(message)));
}

// Wraps the text in a message of type "Query". Requests with another type, or with parameters, are
// built by hand in the tests.
Answer query(quint16 port, const QString &sql)
{
    return exchange(port, TestSupport::post("/runquery", queryMessage(sql)));
}

// The 200 answer to a query, as the JSON writer writes it.
QByteArray resultBody(const QString &sql, const QJsonArray &rows)
{
    // A row is an object keyed by column position, with values as text: SELECT 1 gives
    // {"Query":"SELECT 1","Response":[{"0":"1"}]}. Column names do not appear.
    return json({ { QStringLiteral("Query"), sql }, { QStringLiteral("Response"), rows } });
}

// A login of dbType 2. driverSwitch() derives the expected connection name from dbName, so its
// mixed case matters there.
QJsonObject oracleLogin(const QString &password)
{
    return { { QStringLiteral("MessageType"), QStringLiteral("Login") },
        { QStringLiteral("serverAdr"), QStringLiteral("ora.example") },
        { QStringLiteral("serverPort"), 1521 },
        { QStringLiteral("tnsName"), QStringLiteral("ORCL") },
        { QStringLiteral("dbName"), QStringLiteral("Scott") },
        { QStringLiteral("dbPassword"), password }, { QStringLiteral("dbType"), 2 } };
}

// A SQLite file holding one row that tells it apart from any other database.
bool createMarkedFile(const QString &path, const QString &marker)
{
    // Declared outside the block below, because the result must survive the database handle and
    // the query.
    bool ok = false;
    {
        // A connection name of its own keeps this apart from the gateway's connections, which some
        // tests list by name.
        QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        db.setDatabaseName(path);
        QSqlQuery query(db);
        // The steps stop at the first failure. The table is created without IF NOT EXISTS, so a
        // second call with the same path returns false.
        ok = db.open() && query.exec(QStringLiteral("CREATE TABLE marker (name TEXT)"))
                && query.exec(QStringLiteral("INSERT INTO marker VALUES ('%1')").arg(marker));
        if (!ok)
            qWarning() << "createMarkedFile:" << db.lastError().text() << query.lastError().text();
    }
    // Must stay after the block: Qt warns that a connection is still in use if a handle or query
    // on it is alive when it is removed. Removing it also frees the name "seed" for the next call.
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
    return ok;
}

// Fits just the exact text SELECT name FROM marker, since the answer echoes the statement; the
// same query with other spacing would not match.
QByteArray markerAnswer(const QString &marker)
{
    return resultBody(QStringLiteral("SELECT name FROM marker"),
            QJsonArray{ QJsonObject{ { QStringLiteral("0"), marker } } });
}

} // namespace

// Runs once before the tests. If a check fails here, Qt Test runs none of them, so they may rely
// on the sample file being there.
void tst_DbListener::initTestCase()
{
    OciStandIn::install();
    QVERIFY(m_dir.isValid());
    m_samplePath = m_dir.filePath(QStringLiteral("sample.db"));
    QVERIFY(createMarkedFile(m_samplePath, QStringLiteral("sample")));
}

// Runs before each test function and again before each data row, so a row that reads the recorded
// statements does not see those of the row before.
void tst_DbListener::init()
{
    OciStandIn::recorded() = OciStandIn::Record();
}

// Texts beginning with % are placeholders that loginAnswers() replaces. For the postgres kind,
// message holds just the keys that differ from a good login.
void tst_DbListener::loginAnswers_data()
{
    QTest::addColumn<QString>("kind"); // sqlite, postgres, oracle or raw
    QTest::addColumn<QJsonObject>("message");
    // Decides the login's expected answer and also what the query after it must get.
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("password"); // must not reach the log

    QTest::newRow("sqlite") << QStringLiteral("sqlite") << sqliteLogin(QStringLiteral("%sample"))
                            << true << QString();
    // SQLite creates a missing file but not missing folders, so this path cannot be opened.
    QTest::newRow("sqlite-missing-folder")
            << QStringLiteral("sqlite") << sqliteLogin(QStringLiteral("%dir/no/such/x.db")) << false
            << QString();
    // The login must succeed although the type says "Query": /login takes no notice of this key,
    // whereas /runquery chooses its answer by it.
    QJsonObject asQuery = sqliteLogin(QStringLiteral("%sample"));
    asQuery[QStringLiteral("MessageType")] = QStringLiteral("Query");
    QTest::newRow("message-type-query-ignored")
            << QStringLiteral("sqlite") << asQuery << true << QString();
    QJsonObject noType = sqliteLogin(QStringLiteral("%sample"));
    noType.remove(QStringLiteral("MessageType"));
    QTest::newRow("message-type-missing-ignored")
            << QStringLiteral("sqlite") << noType << true << QString();
    // An empty message changes nothing in the good login, and %password becomes the test server's
    // own password.
    QTest::newRow("postgres") << QStringLiteral("postgres") << QJsonObject() << true
                              << QStringLiteral("%password");
    // The server's database is called gateway_test, and PostgreSQL matches the name in a
    // connection request exactly. Success therefore shows that the name is folded to lower case on
    // the way, unlike a SQLite path, which sqlitePathAsGiven() wants untouched.
    QTest::newRow("postgres-database-name-upper-case")
            << QStringLiteral("postgres")
            << QJsonObject{ { QStringLiteral("dbName"), QStringLiteral("GATEWAY_Test") } } << true
            << QStringLiteral("%password");
    // The secret looked for in the log is the wrong password, as that is the one sent.
    QTest::newRow("postgres-wrong-password")
            << QStringLiteral("postgres")
            << QJsonObject{ { QStringLiteral("dbPassword"), QStringLiteral("wrong-secret") } }
            << false << QStringLiteral("wrong-secret");
    // The port is the right number but sent as a JSON string, which must fail the login instead of
    // being converted.
    QTest::newRow("postgres-wrong-port-type")
            << QStringLiteral("postgres")
            << QJsonObject{ { QStringLiteral("serverPort"), QStringLiteral("5432") } } << false
            << QStringLiteral("%password");
    QTest::newRow("oracle-stand-in")
            << QStringLiteral("oracle") << oracleLogin(QStringLiteral("tiger-secret")) << true
            << QStringLiteral("tiger-secret");
    // The refused password is both what is sent and what must be missing from the log, even when
    // the driver's error text repeats it.
    QTest::newRow("oracle-refused-error-echoes-password")
            << QStringLiteral("oracle") << oracleLogin(OciStandIn::refusedPassword()) << false
            << OciStandIn::refusedPassword();
    // Everything but the type would make a good SQLite login, so the refusal can come from the
    // type alone. The known types are 0 to 2; 7 lies above them and the next row's -1 below.
    QJsonObject unknown = sqliteLogin(QStringLiteral("%sample"));
    unknown[QStringLiteral("dbType")] = 7;
    QTest::newRow("unknown-driver-type")
            << QStringLiteral("sqlite") << unknown << false << QString();
    QJsonObject negative = sqliteLogin(QStringLiteral("%sample"));
    negative[QStringLiteral("dbType")] = -1;
    QTest::newRow("negative-driver-type")
            << QStringLiteral("sqlite") << negative << false << QString();
}

// Fills in the placeholders, logs in to a fresh gateway, checks that the password stayed out of
// the log, then sends a query to see whether the session was really opened or really refused.
void tst_DbListener::loginAnswers()
{
    QFETCH(QString, kind);
    QFETCH(QJsonObject, message);
    QFETCH(bool, succeeds);
    QFETCH(QString, password);

    // Placeholders in the table for what is only known at run time.
    if (kind == QLatin1String("postgres")) {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        // Starts from a good login and lays the row's keys over it. With
        // {"dbPassword":"wrong-secret"} the address, port and database stay right, so the row
        // fails for its password alone.
        QJsonObject full = postgresLogin(server, server.password);
        for (auto it = message.constBegin(); it != message.constEnd(); ++it)
            full[it.key()] = it.value();
        // Replaced after the loop, which still reads the row's own keys from message.
        message = full;
        if (password == QLatin1String("%password"))
            password = server.password;
    }
    // Read after the merge, so a postgres row has its real database name here and matches neither
    // placeholder. For "%dir/no/such/x.db", mid(5) drops "%dir/" and leaves "no/such/x.db" below
    // the test folder.
    const QString dbName = message.value(QLatin1String("dbName")).toString();
    if (dbName == QLatin1String("%sample"))
        message[QStringLiteral("dbName")] = m_samplePath;
    else if (dbName.startsWith(QLatin1String("%dir/")))
        message[QStringLiteral("dbName")] = m_dir.filePath(dbName.mid(5));

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // Must exist before the login is sent, or the lines the login logs would be missed and the
    // password check would pass without having looked at them.
    LogCapture log;
    const Answer answer = login(gateway.port, message);
    QCOMPARE(answer.status, succeeds ? 200 : 401);
    QCOMPARE(answer.body, succeeds ? LoginSucceeded : LoginFailed);
    // An empty password marks a row without a secret, for which there is nothing to search.
    if (!password.isEmpty())
        QVERIFY2(
                log.linesContaining(password).isEmpty(), qPrintable(log.linesContaining(password)));

    // Sent on a new client connection, so it shows the state of the gateway and not of the client
    // that logged in.
    const Answer next = query(gateway.port, QStringLiteral("SELECT 1"));
    if (succeeds) {
        if (kind == QLatin1String("oracle")) {
            // The stand-in runs nothing and returns no rows.
            QCOMPARE(next.status, 200);
            QCOMPARE(next.body, resultBody(QStringLiteral("SELECT 1"), QJsonArray()));
            // Looks at the last statement alone, which leaves room for others that the login
            // itself may have run.
            QCOMPARE(OciStandIn::recorded().statements.last(), QStringLiteral("SELECT 1"));
        } else {
            QCOMPARE(next.status, 200);
            QCOMPARE(next.body,
                    resultBody(QStringLiteral("SELECT 1"),
                            QJsonArray{
                                    QJsonObject{ { QStringLiteral("0"), QStringLiteral("1") } } }));
        }
    } else {
        // A refused first login counts as no login at all. The answer is plain text here, not a
        // JSON message like the other failures.
        QCOMPARE(next.status, 401);
        QCOMPARE(next.body, QByteArray("Db Not Logged In"));
    }
}

// Follows one gateway from no login, through a failed one, to a good one: queries answer 401 until
// a login has succeeded, and a failure before that does not stand in the way of a later success.
void tst_DbListener::firstLoginFailsThenSucceeds()
{
    GatewayFixture gateway;
    QVERIFY(gateway.listening);

    Answer answer = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));

    // The folder "none" is not there, so SQLite cannot create the file.
    answer = login(gateway.port, sqliteLogin(m_dir.filePath(QStringLiteral("none/x.db"))));
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.body, LoginFailed);
    // The same 401 as before the attempt. Once a login has succeeded, a later failure answers 503
    // instead, as failedLoginKeepsQueriesAllowed() shows.
    answer = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));

    answer = login(gateway.port, sqliteLogin(m_samplePath));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, LoginSucceeded);
    answer = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, markerAnswer(QStringLiteral("sample")));
}

// Rows are whole raw requests, so the path, the method and malformed bodies can vary too. They run
// on a session logged in to the sample file.
void tst_DbListener::queryAnswers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    using TestSupport::post;
    // One plain text for a type that is missing, empty or no string, and for a body that is not a
    // JSON object; they all answer 500.
    const QByteArray notSet = "Message type not set!";
    QTest::newRow("type-missing") << post("/runquery", R"({"queryString":"SELECT 1"})") << 500
                                  << notSet;
    QTest::newRow("type-empty") << post(
            "/runquery", R"({"MessageType":"","queryString":"SELECT 1"})")
                                << 500 << notSet;
    QTest::newRow("type-number") << post(
            "/runquery", R"({"MessageType":1,"queryString":"SELECT 1"})")
                                 << 500 << notSet;
    QTest::newRow("type-null") << post(
            "/runquery", R"({"MessageType":null,"queryString":"SELECT 1"})")
                               << 500 << notSet;
    QTest::newRow("body-empty") << post("/runquery", "") << 500 << notSet;
    QTest::newRow("body-not-json") << post("/runquery", "MessageType=Query") << 500 << notSet;
    QTest::newRow("body-array") << post(
            "/runquery", R"([{"MessageType":"Query","queryString":"SELECT 1"}])")
                                << 500 << notSet;
    // The type is compared with its case. A type that is set but is not "Query" answers 404 as if
    // the path were unknown, not 500.
    QTest::newRow("type-lower-case")
            << post("/runquery", R"({"MessageType":"query","queryString":"SELECT 1"})") << 404
            << QByteArray("Can not find /runquery");
    QTest::newRow("type-login") << post(
            "/runquery", R"({"MessageType":"Login","queryString":"SELECT 1"})")
                                << 404 << QByteArray("Can not find /runquery");
    // A missing queryString, or one that is not a string, counts as empty text. That answers 200
    // with no rows instead of a failure.
    QTest::newRow("query-string-missing") << post("/runquery", R"({"MessageType":"Query"})") << 200
                                          << QByteArray(R"({"Query":"","Response":[]})");
    QTest::newRow("query-string-number")
            << post("/runquery", R"({"MessageType":"Query","queryString":7})") << 200
            << QByteArray(R"({"Query":"","Response":[]})");

    const QString select = QStringLiteral("SELECT name FROM marker");
    QTest::newRow("select") << post("/runquery", queryMessage(select)) << 200
                            << markerAnswer(QStringLiteral("sample"));
    // Neither the case of the path nor what follows its first segment keeps the request from being
    // served.
    QTest::newRow("path-variant") << post("/RunQuery/x.json", queryMessage(select)) << 200
                                  << markerAnswer(QStringLiteral("sample"));
    QTest::newRow("extra-keys-ignored") << post("/runquery",
            R"({"MessageType":"Query","queryString":"SELECT name FROM marker","x":[1]})")
                                        << 200 << markerAnswer(QStringLiteral("sample"));

    // Characters that need escaping in the echoed text and in the rows.
    const QString nasty = QString::fromUtf8("SELECT 'a\"b\\c' || char(9, 10, 1, 127) || 'ü😀' "
                                            "AS \"</x>\" /* \u2028 */");
    // char(9, 10, 1, 127) gives a tab, a newline, U+0001 and DEL in the row, while the statement's
    // own text brings quotes, a backslash, "</x>" and U+2028 into the echo. The alias does not
    // show up in the row, whose key is the position "0".
    QTest::newRow("query-echoed-exactly")
            << post("/runquery", queryMessage(nasty)) << 200
            << resultBody(nasty,
                       QJsonArray{ QJsonObject{ { QStringLiteral("0"),
                               QString::fromUtf8("a\"b\\c\t\n\x01\x7fü😀") } } });
    QTest::newRow("echo-of-unicode-escapes")
            << post("/runquery",
                       R"({"MessageType":"Query","queryString":"SELECT '\u00e9\ud83d\ude00\t'"})")
            << 200
            << resultBody(QString::fromUtf8("SELECT 'é😀\t'"),
                       QJsonArray{
                               QJsonObject{ { QStringLiteral("0"), QString::fromUtf8("é😀\t") } } });

    // The one row with status 400. queryAnswers() ties its expected log lines to that status and
    // to this text, so another failing statement would need its own lines there.
    QTest::newRow("failing-statement")
            << post("/runquery", queryMessage(QStringLiteral("SELEC 1"))) << 400 << QueryFailed;
    // Sets the name to itself, because the file is shared and later queries still expect "sample".
    QTest::newRow("update") << post(
            "/runquery", queryMessage(QStringLiteral("UPDATE marker SET name = name")))
                            << 200
                            << resultBody(QStringLiteral("UPDATE marker SET name = name"),
                                       QJsonArray());
    // A TEMP table belongs to the connection and is not written to the sample file, so the row can
    // be run again on a new gateway.
    QTest::newRow("ddl") << post(
            "/runquery", queryMessage(QStringLiteral("CREATE TEMP TABLE t (x INTEGER)")))
                         << 200
                         << resultBody(QStringLiteral("CREATE TEMP TABLE t (x INTEGER)"),
                                    QJsonArray());
    QTest::newRow("no-rows") << post(
            "/runquery", queryMessage(QStringLiteral("SELECT name FROM marker WHERE 0")))
                             << 200
                             << resultBody(QStringLiteral("SELECT name FROM marker WHERE 0"),
                                        QJsonArray());

    // Both paths are served for POST; with GET they answer 404 like a path that does not exist.
    QTest::newRow("get-runquery") << QByteArray("GET /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                  << 404 << QByteArray("Can not find /runquery");
    QTest::newRow("get-login") << QByteArray("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                               << 404 << QByteArray("Can not find /login");
}

void tst_DbListener::queryAnswers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // A new gateway and login for each row, so no row inherits what another left on the
    // connection.
    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).status, 200);

    // ignoreMessage() also checks: the test fails if a registered message does not arrive. Both
    // lines are therefore required, first the error and then the statement in quotes.
    if (status == 400) {
        QTest::ignoreMessage(
                QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql: ")));
        QTest::ignoreMessage(QtDebugMsg, "\"SELEC 1\"");
    }
    const Answer answer = exchange(gateway.port, request);
    QCOMPARE(answer.status, status);
    // Compares with the row's "body" column and names the data row on failure.
    QTEST(answer.body, "body");

    // Nothing an answer did may change the session.
    const Answer after = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(after.status, 200);
    QCOMPARE(after.body, markerAnswer(QStringLiteral("sample")));
}

// Covers a failed login after a good one, which is different from a failed first login: the
// gateway remembers that somebody was logged in, but has no working connection.
void tst_DbListener::failedLoginKeepsQueriesAllowed()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    GatewayFixture gateway;
    QVERIFY(gateway.listening);

    QCOMPARE(login(gateway.port, postgresLogin(server, server.password)).body, LoginSucceeded);
    const QString sql = QStringLiteral("SELECT current_database()");
    // The name comes back in lower case from the server itself, which shows that the session is in
    // the test database.
    const QByteArray rows = resultBody(sql,
            QJsonArray{ QJsonObject{ { QStringLiteral("0"), QStringLiteral("gateway_test") } } });
    QCOMPARE(query(gateway.port, sql).body, rows);

    // The failed login leaves the connection closed with its settings: queries are still
    // allowed (no "Db Not Logged In"), but the connection cannot be reopened.
    Answer answer = login(gateway.port, postgresLogin(server, QStringLiteral("wrong-secret")));
    QCOMPARE(answer.status, 401);
    QCOMPARE(answer.body, LoginFailed);
    // Asked twice, as the first query's failed attempt to open the connection must not change what
    // the next one gets.
    for (int i = 0; i < 2; ++i) {
        answer = query(gateway.port, sql);
        QCOMPARE(answer.status, 503);
        QCOMPARE(answer.body, ConnectionError);
    }

    // A good login is enough to recover; the gateway need not be restarted.
    answer = login(gateway.port, postgresLogin(server, server.password));
    QCOMPARE(answer.status, 200);
    answer = query(gateway.port, sql);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, rows);
}

// Bodies that must not be taken for a login. Several carry dbType 0, a type the gateway knows, so
// if one were accepted by mistake, the checks on pool and connections would show it.
void tst_DbListener::badLoginBodyChangesNothing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("cutOff"); // the client goes away before the body is complete

    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("not-json") << QByteArray("dbName=x&dbType=0") << false;
    QTest::newRow("array") << QByteArray(R"([{"dbName":"","dbType":0}])") << false;
    // This one and the next three are valid JSON, but not objects.
    QTest::newRow("empty-array") << QByteArray("[]") << false;
    QTest::newRow("null") << QByteArray("null") << false;
    QTest::newRow("string") << QByteArray(R"("x")") << false;
    QTest::newRow("number") << QByteArray("0") << false;
    QTest::newRow("truncated-json") << QByteArray(R"({"dbName":"","dbType":0)") << false;
    // A complete object followed by more text: the body is judged as a whole, not up to the first
    // closing brace.
    QTest::newRow("object-then-garbage") << QByteArray(R"({"dbName":"","dbType":0} x)") << false;
    // Valid JSON by itself; that the announced length was not reached is the one sign that it is
    // incomplete.
    QTest::newRow("cut-off") << QByteArray(R"({"dbName":"","dbType":0})") << true;
}

// Records the pool, the connection names and the counters after a good login, sends the bad body,
// and then expects all of them unchanged and the session still answering.
void tst_DbListener::badLoginBodyChangesNothing()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, cutOff);

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).status, 200);
    const DbPool *pool = gateway.pool();
    QVERIFY(pool);
    const QStringList connections = QSqlDatabase::connectionNames();
    // Both counters run on across tests of this program, so their values mean something only in
    // comparison with a reading taken here.
    const int instances = ProjectDatabase::instanceCount;
    const int opens = ProjectDatabase::openConnectionCount;

    if (cutOff) {
        // Announce more body than is sent, then go away: nobody hears the answer, so the
        // connections themselves show whether the half body was taken for a login.
        int requests = 0;
        QObject counter; // ends the connection with this scope
        // Connected before anything is sent, so the request cannot arrive uncounted.
        connect(&gateway.server.httpServer(), &QHttpServer::newRequest, &counter,
                [&requests] { ++requests; });
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), gateway.port);
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 5000);
        // The body has 24 bytes and 34 are announced, so the server keeps waiting for 10 that do
        // not come.
        socket.write("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + QByteArray::number(body.size() + 10) + "\r\n\r\n" + body);
        // abort() throws away what is still in the socket's buffer, so the bytes have to be
        // written first.
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesToWrite() == 0, 5000);
        // Also waits until the server has begun the request; an earlier abort might leave it with
        // no request to cut off.
        QTRY_COMPARE_WITH_TIMEOUT(requests, 1, 5000);
        socket.abort();
        // The exchange is over once its REST request is gone.
        QTRY_VERIFY_WITH_TIMEOUT(gateway.server.findChildren<RESTRequest *>().isEmpty(), 5000);
    } else {
        const Answer answer = exchange(gateway.port, TestSupport::post("/login", body));
        QCOMPARE(answer.status, 401);
        QCOMPARE(answer.body, LoginFailed);
    }

    // Exactly one pool, and still the recorded one. An address could be used again after a
    // replacement, which is why the names and counters below are compared as well.
    QCOMPARE(gateway.listener.findChildren<DbPool *>(), QList<DbPool *>{ gateway.pool() });
    QCOMPARE(gateway.pool(), pool);
    QCOMPARE(QSqlDatabase::connectionNames(), connections);
    QCOMPARE(ProjectDatabase::instanceCount, instances);
    QCOMPARE(ProjectDatabase::openConnectionCount, opens);
    const Answer after = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(after.status, 200);
    QCOMPARE(after.body, markerAnswer(QStringLiteral("sample")));
}

// Types 0, 1 and 2 are SQLite, PostgreSQL and Oracle; the others are unknown to the gateway and
// fail to log in. Rows with equal types check that even a repeated login gets a new connection.
void tst_DbListener::driverSwitch_data()
{
    QTest::addColumn<int>("firstType");
    QTest::addColumn<int>("secondType");

    QTest::newRow("sqlite-to-postgres") << 0 << 1;
    QTest::newRow("postgres-to-sqlite") << 1 << 0;
    QTest::newRow("sqlite-to-oracle") << 0 << 2;
    QTest::newRow("oracle-to-postgres") << 2 << 1;
    QTest::newRow("unknown-to-sqlite") << 7 << 0;
    QTest::newRow("unknown-to-postgres") << -1 << 1;
    QTest::newRow("sqlite-to-unknown") << 0 << 9;
    QTest::newRow("same-type-sqlite") << 0 << 0;
    QTest::newRow("same-type-postgres") << 1 << 1;
    QTest::newRow("same-unknown-type") << 7 << 7;
}

// Logs in twice on one gateway and follows the connection names: the first login's connection must
// disappear, the second's must be the one addition to those that existed before, and queries must
// reach the second database.
void tst_DbListener::driverSwitch()
{
    QFETCH(int, firstType);
    QFETCH(int, secondType);

    TestSupport::Postgres server;
    if (firstType == 1 || secondType == 1)
        REQUIRE_POSTGRES(server);
    // An unknown type gets the SQLite message with nothing but its type changed, so the type is
    // the sole reason for its failure.
    const auto loginFor = [&](int type) {
        if (type == 1)
            return postgresLogin(server, server.password);
        if (type == 2)
            return oracleLogin(QStringLiteral("tiger"));
        QJsonObject message = sqliteLogin(m_samplePath);
        message[QStringLiteral("dbType")] = type;
        return message;
    };
    const auto known = [](int type) { return type >= 0 && type <= 2; };

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // Taken before the first login, as the base for the exact comparison of names at the end.
    const QStringList connectionsBefore = QSqlDatabase::connectionNames();
    const QJsonObject first = loginFor(firstType);
    QCOMPARE(login(gateway.port, first).status, known(firstType) ? 200 : 401);
    // Read after the login, since the number that ends the connection's name is the count
    // including the instance just made. With a count of 4 and the Oracle login, the name is
    // "Scottproject_db4".
    const int firstInstance = ProjectDatabase::instanceCount;
    const QString firstConnection = first.value(QLatin1String("dbName")).toString()
            + QStringLiteral("project_db") + QString::number(firstInstance);
    // With an unknown type an instance is counted, but no connection is registered.
    QCOMPARE(QSqlDatabase::contains(firstConnection), known(firstType));

    // Captures from just before the second login, so the closing of the first login's connections
    // falls within it.
    LogCapture log;
    const QJsonObject second = loginFor(secondType);
    const Answer answer = login(gateway.port, second);
    QCOMPARE(answer.status, known(secondType) ? 200 : 401);
    // Every login has connections of its own; the first login's close once they are idle, and
    // go without a warning.
    QTRY_COMPARE_WITH_TIMEOUT(gateway.listener.findChildren<DbPool *>().size(), 1, 5000);
    // Qt logs this text when a connection is removed while something still uses it.
    QVERIFY2(log.linesContaining(QStringLiteral("still in use")).isEmpty(),
            qPrintable(log.linesContaining(QStringLiteral("still in use"))));
    // The pools are down to one here, yet the count is one higher: it is a running number of
    // instances made, not of those alive. It also rises for an unknown type.
    QCOMPARE(ProjectDatabase::instanceCount, firstInstance + 1);
    QVERIFY(!QSqlDatabase::contains(firstConnection));

    QStringList expected = connectionsBefore;
    if (known(secondType)) {
        const QString secondConnection = second.value(QLatin1String("dbName")).toString()
                + QStringLiteral("project_db") + QString::number(firstInstance + 1);
        expected << secondConnection;
    }
    // connectionNames() promises no order, so both lists are sorted before they are compared.
    QStringList actual = QSqlDatabase::connectionNames();
    actual.sort();
    expected.sort();
    QCOMPARE(actual, expected);

    // The queries reach the database of the second login.
    if (secondType == 0) {
        QCOMPARE(query(gateway.port, QStringLiteral("SELECT name FROM marker")).body,
                markerAnswer(QStringLiteral("sample")));
    } else if (secondType == 1) {
        // Asks for a setting that PostgreSQL has and SQLite does not, so an answer from the wrong
        // database would fail. The boolean arrives as the text "true".
        const QString sql = QStringLiteral("SELECT current_setting('server_version') <> ''");
        QCOMPARE(query(gateway.port, sql).body,
                resultBody(sql,
                        QJsonArray{
                                QJsonObject{ { QStringLiteral("0"), QStringLiteral("true") } } }));
    } else if (secondType == 2) {
        // Cleared after the login, so the exact comparison below covers this query alone.
        OciStandIn::recorded().statements.clear();
        QCOMPARE(query(gateway.port, QStringLiteral("SELECT 1 FROM dual")).status, 200);
        QCOMPARE(OciStandIn::recorded().statements,
                QStringList{ QStringLiteral("SELECT 1 FROM dual") });
    } else {
        // A session without a driver: still logged in from the first login, if that succeeded,
        // but there is nothing to open.
        const Answer next = query(gateway.port, QStringLiteral("SELECT 1"));
        // sqlite-to-unknown (0, 9) expects 503, as the first login succeeded; same-unknown-type
        // (7, 7) expects 401, as none ever did.
        QCOMPARE(next.status, known(firstType) ? 503 : 401);
        QCOMPARE(next.body, known(firstType) ? ConnectionError : QByteArray("Db Not Logged In"));
    }
}

void tst_DbListener::sqlitePathAsGiven()
{
    const QString path = m_dir.filePath(QStringLiteral("Mixed/Case.DB"));
    // The folder has to be made first, because SQLite would not create it.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(createMarkedFile(path, QStringLiteral("mixed")));

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // Success alone proves little, as SQLite would create an empty file under a wrong name. The
    // marker "mixed" read below shows that the prepared file was opened.
    QCOMPARE(login(gateway.port, sqliteLogin(path)).body, LoginSucceeded);
    const Answer answer = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, markerAnswer(QStringLiteral("mixed")));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("mixed/case.db"))));
    // Here the folder exists, so a path with just its file name folded would have left a new file
    // behind.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("Mixed/case.db"))));
}

void tst_DbListener::clientsShareOneLogin()
{
    GatewayFixture gateway;
    QVERIFY(gateway.listening);

    // A client connected before the login, and sending its query only after another client
    // logged in, is served by that login.
    QTcpSocket early;
    QByteArray received;
    // Collects what arrives while the waits below run the event loop, since the answer may come in
    // several pieces.
    connect(&early, &QTcpSocket::readyRead, this, [&] { received += early.readAll(); });
    early.connectToHost(QStringLiteral("127.0.0.1"), gateway.port);
    // Makes sure this client is connected before the login is sent, which is the order this test
    // is about.
    QTRY_COMPARE_WITH_TIMEOUT(early.state(), QAbstractSocket::ConnectedState, 5000);

    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).body, LoginSucceeded);

    early.write(TestSupport::post(
            "/runquery", queryMessage(QStringLiteral("SELECT name FROM marker"))));
    // The server closes the connection after its answer, so the disconnection marks the point
    // where the answer is complete.
    QTRY_COMPARE_WITH_TIMEOUT(early.state(), QAbstractSocket::UnconnectedState, 5000);
    QByteArray statusLine, headers, body;
    QVERIFY(TestSupport::splitResponse(received, &statusLine, &headers, &body));
    QVERIFY2(statusLine.startsWith("HTTP/1.1 200"), statusLine.constData());
    QCOMPARE(body, markerAnswer(QStringLiteral("sample")));

    // And so is every later client.
    for (int client = 0; client < 3; ++client)
        QCOMPARE(query(gateway.port, QStringLiteral("SELECT name FROM marker")).body,
                markerAnswer(QStringLiteral("sample")));
}

void tst_DbListener::largeAnswers_data()
{
    QTest::addColumn<bool>("folderExists");
    // RLIM_INFINITY stands for no limit; largeAnswers() casts the value back to rlim_t.
    QTest::addColumn<qint64>("fileSizeLimit");
    QTest::addColumn<int>("status");
    // DIR is replaced with the folder of the run, which is known only then.
    QTest::addColumn<QString>("cause");

    QTest::newRow("spilled") << true << qint64(RLIM_INFINITY) << 200 << QString();
    QTest::newRow("temp-folder-missing")
            << false << qint64(RLIM_INFINITY) << 507
            << QStringLiteral(
                       "cannot create a temporary file in \"DIR\": No such file or directory");
    // The folder is fine, but 1 MiB is far less than the answer: its padded numbers alone take
    // 60000 * 90 = 5,400,000 characters. The failure thus comes while writing, not when the file
    // is created.
    QTest::newRow("file-size-limit")
            << true << qint64(1024 * 1024) << 507
            << QStringLiteral("cannot write the temporary file in \"DIR\": File too large");
}

// An answer larger than the writer's memory comes whole from its spill file, byte for byte as the
// JSON writer writes it; one that cannot be stored answers 507 with nothing of its rows, logs
// why, and leaves the session usable.
void tst_DbListener::largeAnswers()
{
    QFETCH(bool, folderExists);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(int, status);
    QFETCH(QString, cause);

    const int rows = 60000;
    // One arg() call fills the lowest-numbered place marker, which is %1, and leaves %090d for
    // SQLite's printf.
    const QString sql = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                       "FROM n WHERE i < %1) SELECT i, printf('%090d', i) FROM n")
                                .arg(rows);
    QJsonArray expectedRows;
    for (int i = 1; i <= rows; ++i) {
        // Builds the same text as printf('%090d', i): for i = 7, 89 zeros and then 7.
        expectedRows.append(QJsonObject{ { QStringLiteral("0"), QString::number(i) },
                { QStringLiteral("1"), QStringLiteral("%1").arg(i, 90, 10, QLatin1Char('0')) } });
    }
    const QByteArray expected = resultBody(sql, expectedRows);
    // Guards the test itself: if the writer's memory limit grew past this size, no spill file
    // would be used and the rows would prove nothing.
    QVERIFY(expected.size() > AnswerWriter::MemoryLimit);

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).status, 200);

    // A folder for this test alone, so the listing at the end can be expected to be empty.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = folderExists ? dir.path() : dir.filePath(QStringLiteral("missing"));
    Answer answer;
    {
        // In force for this block only, so neither the login before nor the marker query after
        // runs under the restricted folder and size.
        StorageLimit limit(QFile::encodeName(folder), rlim_t(fileSizeLimit));
        QVERIFY(limit.isSet());
        if (status == 507) {
            // The log must name the cause and the folder, though the client hears just "Query
            // Failed".
            QTest::ignoreMessage(QtDebugMsg,
                    qPrintable(QStringLiteral("Answer not stored: ")
                            + QString(cause).replace(QStringLiteral("DIR"), folder)));
            QTest::ignoreMessage(QtDebugMsg, qPrintable(QLatin1Char('"') + sql + QLatin1Char('"')));
        }
        answer = query(gateway.port, sql);
    }
    QCOMPARE(answer.status, status);
    if (status == 200) {
        // Sizes go first because they make a readable failure; the bodies are then compared
        // without printing megabytes.
        QCOMPARE(answer.body.size(), expected.size());
        QVERIFY(answer.body == expected);
    } else {
        QCOMPARE(answer.body, QueryFailed);
    }
    // No spill file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    const Answer after = query(gateway.port, QStringLiteral("SELECT name FROM marker"));
    QCOMPARE(after.status, 200);
    QCOMPARE(after.body, markerAnswer(QStringLiteral("sample")));
}

// A statement that runs past the timeout is stopped inside SQLite and answers 504; the next one
// runs. An endless recursion would never end without it.
void tst_DbListener::sqliteStatementTimeout()
{
    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // The unit is seconds. Further down the value is changed on the same session without a new
    // login.
    gateway.listener.setStatementTimeout(1);
    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).status, 200);

    // The recursion has no end condition and count(*) yields its row only at the end, so the
    // statement cannot finish by itself.
    const QString endless = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + "
                                           "1 FROM n) SELECT count(*) FROM n");
    QTest::ignoreMessage(
            QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql: .*interrupted")));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QLatin1Char('"') + endless + QLatin1Char('"')));
    const Answer stopped = query(gateway.port, endless);
    QCOMPARE(stopped.status, 504);
    QCOMPARE(stopped.body, QueryTimeout);

    // A statement that takes about a second or more to prepare (a list of two million values) is
    // stopped at its deadline: while it is prepared, or, where preparing it took less, in its
    // first step.
    QString values = QStringLiteral("1");
    // The loop appends 1,999,899 times two characters to the first one, 3,999,799 in all, so the
    // reserved space suffices and the text is not copied as it grows.
    values.reserve(4 * 1000 * 1000);
    for (int i = 1; i < 2 * 1000 * 1000 - 100; ++i)
        values += QStringLiteral(",1");
    const QString longList = QStringLiteral("select 1 where 1 in (%1)").arg(values);
    // Accepts both driver texts, as the stop may come while the statement is prepared or when its
    // first row is fetched; "interrupted" must follow in either case.
    QTest::ignoreMessage(QtDebugMsg,
            QRegularExpression(QStringLiteral(
                    "^Error with the sql: .*(Unable to execute statement|Unable to fetch row).*"
                    "interrupted")));
    // Matches just the beginning, as the logged statement is about 4 MB long.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^\"select 1 where")));
    // The sanitizer builds take seconds to read the 4 MB message.
    const Answer interrupted = TestSupport::answer(TestSupport::exchange(
            gateway.port, TestSupport::post("/runquery", queryMessage(longList)), 60 * 1000));
    QCOMPARE(interrupted.status, 504);
    QCOMPARE(interrupted.body, QueryTimeout);

    // Each statement has the whole time of its own.
    const QString select = QStringLiteral("SELECT name FROM marker");
    // Run on the same connection that was interrupted twice, so a leftover interrupt or an old
    // deadline would show here.
    for (int i = 0; i < 2; ++i) {
        const Answer after = query(gateway.port, select);
        QCOMPARE(after.status, 200);
        QCOMPARE(after.body, markerAnswer(QStringLiteral("sample")));
    }

    // Named variables cost their square to prepare: past the library's limit the statement
    // fails instead of taking the connection's time, also without a deadline.
    gateway.listener.setStatementTimeout(0);
    // The 20,000 names are all different, since a repeated name would count as one variable.
    QString variables;
    for (int i = 0; i < 20000; ++i)
        variables += QStringLiteral(",:a%1").arg(i);
    // mid(1) drops the comma in front of the first name, so the list begins ":a0,:a1".
    const QString manyVariables = QStringLiteral("select 1 where 1 in (%1)").arg(variables.mid(1));
    QTest::ignoreMessage(QtDebugMsg,
            QRegularExpression(QStringLiteral("^Error with the sql: .*too many SQL variables")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^\"select 1 where")));
    const Answer refused = TestSupport::answer(TestSupport::exchange(
            gateway.port, TestSupport::post("/runquery", queryMessage(manyVariables)), 60 * 1000));
    // 400 and not 504: the library refused the statement, no time ran out.
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.body, QueryFailed);
}

// Rows around the limit of 65,535 elements, told apart by the answer: "Query Failed" means the
// list passed the check and went on to the database, "Bad Parameters" or "Bad Batch" that it was
// refused before.
void tst_DbListener::paramsLimit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    // Expects a whole member, key and value, which it places after a valid marker query.
    const auto message = [](const QByteArray &params) {
        return R"({"MessageType":"Query","queryString":"SELECT name FROM marker",)" + params + '}';
    };
    // Joins copies of a JSON fragment into a list: numbers(3, "0") gives [0,0,0]. The fragment may
    // hold more than one element.
    const auto numbers = [](int count, const QByteArray &element) {
        QByteArray list = "[";
        for (int i = 0; i < count; ++i)
            list += (i ? "," : "") + element;
        return list + ']';
    };
    const QByteArray badParameters = R"({"Message":"Bad Parameters","Status":"Fail"})";
    // Just within the limit. It still answers 400, because the statement has no place for
    // parameters.
    QTest::newRow("most-elements")
            << message(R"("params":)" + numbers(65535, "0")) << 400 << QueryFailed;
    QTest::newRow("one-too-many") << message(R"("params":)" + numbers(65536, "0")) << 400
                                  << badParameters;
    QTest::newRow("million-integers")
            << message(R"("params":)" + numbers(1000 * 1000, "12345")) << 400 << badParameters;
    // The fragment holds two elements, so there are 140,000. Its text contains a comma, a bracket
    // and an escaped quote, none of which may be taken for the list's own structure.
    QTest::newRow("texts-and-nulls")
            << message(R"("params":)" + numbers(70000, R"("a,]\"",null)")) << 400 << badParameters;
    QTest::newRow("key-with-escape")
            << message(R"("par\u0061ms":)" + numbers(65536, "0")) << 400 << badParameters;
    // A batch's statements have the same limit.
    const QByteArray badBatch = R"({"Message":"Bad Batch","Status":"Fail"})";
    // The long list belongs to the second statement, so checking just the first would let it
    // through.
    const auto batch = [&message](const QByteArray &key, const QByteArray &params) {
        return message(key + R"(:[{"queryString":"SELECT 1"},{"queryString":"SELECT ?","params":)"
                + params + "}]");
    };
    QTest::newRow("batch-one-too-many")
            << batch(R"("batch")", numbers(65536, "0")) << 400 << badBatch;
    QTest::newRow("batch-key-with-escape")
            << batch(R"("batch")", numbers(65536, "0")) << 400 << badBatch;
    // The same number of elements under a key that is not read does no harm: the limit depends on
    // the key, not on the size of the message.
    QTest::newRow("other-key-ignored") << message(R"("other":)" + numbers(65536, "0")) << 200
                                       << markerAnswer(QStringLiteral("sample"));
    // Not JSON, whatever the count: read as it always was.
    QTest::newRow("malformed-element")
            << message(R"("params":)" + numbers(65536, "0").replace(",0]", ",01]")) << 500
            << QByteArray("Message type not set!");
}

// "params" holds at most 65,535 elements; more are refused as bad parameters before any is read.
void tst_DbListener::paramsLimit()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QCOMPARE(login(gateway.port, sqliteLogin(m_samplePath)).status, 200);
    // The whole list reaches the database, which takes none.
    if (answer == QueryFailed) {
        // The count in the log shows that the list arrived complete at the database.
        QTest::ignoreMessage(QtDebugMsg,
                QRegularExpression(
                        QStringLiteral("^Error with the sql: .*65535 parameters given")));
        QTest::ignoreMessage(QtDebugMsg, "\"SELECT name FROM marker\"");
    }
    const Answer got = exchange(gateway.port, TestSupport::post("/runquery", body));
    QCOMPARE(got.status, status);
    QCOMPARE(got.body, answer);
}

void tst_DbListener::postgresStatementTimeout_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("setting");

    // 0 turns the timeout off, and PostgreSQL shows it as a plain 0 without a unit.
    QTest::newRow("none") << 0 << QStringLiteral("0");
    QTest::newRow("one-second") << 1 << QStringLiteral("1s");
}

// The PostgreSQL session gets the timeout at the login and again when it reopens after losing its
// link; a statement past it is cancelled by the server and answers 504.
void tst_DbListener::postgresStatementTimeout()
{
    QFETCH(int, timeout);
    QFETCH(QString, setting);

    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    // Set before the login, as that is when the PostgreSQL session is given its limit.
    gateway.listener.setStatementTimeout(timeout);
    QCOMPARE(login(gateway.port, postgresLogin(server, server.password)).status, 200);

    const QString show = QStringLiteral("SHOW statement_timeout");
    const QByteArray shown =
            resultBody(show, QJsonArray{ QJsonObject{ { QStringLiteral("0"), setting } } });
    QCOMPARE(query(gateway.port, show).body, shown);

    // Skipped without a timeout, where the sleep would really last its 30 seconds.
    if (timeout > 0) {
        const QString sleep = QStringLiteral("SELECT pg_sleep(30)");
        // 57014 is PostgreSQL's code for a cancelled query.
        QTest::ignoreMessage(
                QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql: .*57014")));
        QTest::ignoreMessage(QtDebugMsg, "\"SELECT pg_sleep(30)\"");
        const Answer stopped = query(gateway.port, sleep);
        QCOMPARE(stopped.status, 504);
        QCOMPARE(stopped.body, QueryTimeout);
        // Cancelling ends the statement, not the session, so the setting is still in place.
        QCOMPARE(query(gateway.port, show).body, shown);
    }

    // The server ends the session's backend: the link is lost, and the next statement reopens it.
    const QString end = QStringLiteral("SELECT pg_terminate_backend(pg_backend_pid())");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql: ")));
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QLatin1Char('"') + end + QLatin1Char('"')));
    // A lost link answers 503, unlike a rejected statement with its 400. The statement is not run
    // again on a new link, where it would end that one as well.
    QCOMPARE(query(gateway.port, end).status, 503);
    // A new backend begins with the server's defaults, so the value 1s shows that the gateway set
    // the timeout again on reopening.
    QCOMPARE(query(gateway.port, show).body, shown);
}

// Supplies an application object without a GUI, enough for the event loop that sockets and timers
// need.
QTEST_GUILESS_MAIN(tst_DbListener)

#include "tst_dblistener.moc"
