#include "dblistener.h"
#include "restserver.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <ctime>
#include <memory>

// The database server restarts under a logged-in gateway: the statement that meets the broken
// link answers 503 and is not run again, the next one runs on a new connection that was opened
// with the last login's settings and prepared like the first. Runs the REST server with the
// database listener in this thread against the throwaway PostgreSQL server.
class tst_DbRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void restartBetweenQueries_data();
    void restartBetweenQueries();
    void sqlErrorKeepsConnection_data();
    void sqlErrorKeepsConnection();

private:
    using Answer = TestSupport::Answer;
    Answer post(const QByteArray &path, const QByteArray &body);
    Answer query(const QString &sql);
    // The one value of a one-row, one-column result; empty if the answer is anything else.
    QString value(const QString &sql);

    TestSupport::Postgres pg;
    QString serverDefaultTimeZone;
    std::unique_ptr<RESTServer> server;
    std::unique_ptr<DbListener> listener;
};

namespace {
const char ConnectionError[] = R"({"Message":"Db Connection Error","Status":"Fail"})";
const char QueryFailed[] = R"({"Message":"Query Failed","Status":"Fail"})";
} // namespace

void tst_DbRestart::initTestCase()
{
    REQUIRE_POSTGRES(pg);

    // A zone with a fractional offset, so that the session's time zone statement leaves a zone
    // that a connection without it does not have.
    qputenv("TZ", "Asia/Kathmandu");
    tzset();

    {
        QSqlDatabase db = TestSupport::openPostgres(pg, QStringLiteral("tst_dbrestart"));
        QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
        QSqlQuery zone(db);
        QVERIFY2(zone.exec(QStringLiteral("SHOW TIMEZONE")) && zone.next(),
                qPrintable(zone.lastError().text()));
        serverDefaultTimeZone = zone.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tst_dbrestart"));
}

void tst_DbRestart::init()
{
    server = std::make_unique<RESTServer>();
    listener = std::make_unique<DbListener>();
    server->addListener(listener.get());
    QVERIFY(server->listen(0));

    const QJsonObject login = TestSupport::postgresLogin(pg, pg.password);
    const Answer answer = post("/login", QJsonDocument(login).toJson(QJsonDocument::Compact));
    QCOMPARE(answer.status, 200);
}

void tst_DbRestart::cleanup()
{
    server.reset();
    listener.reset();
}

tst_DbRestart::Answer tst_DbRestart::post(const QByteArray &path, const QByteArray &body)
{
    return TestSupport::answer(TestSupport::exchange(
            server->httpServer().serverPort(), TestSupport::post(path, body)));
}

tst_DbRestart::Answer tst_DbRestart::query(const QString &sql)
{
    return post("/runquery", TestSupport::queryMessage(sql));
}

QString tst_DbRestart::value(const QString &sql)
{
    const Answer answer = query(sql);
    const QJsonArray rows = QJsonDocument::fromJson(answer.body)
                                    .object()
                                    .value(QLatin1String("Response"))
                                    .toArray();
    if (answer.status != 200 || rows.size() != 1)
        return QString();
    return rows.at(0).toObject().value(QLatin1String("0")).toString();
}

void tst_DbRestart::restartBetweenQueries_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("followUp");
    QTest::addColumn<QByteArray>("followUpRows");

    QTest::newRow("select") << QStringLiteral("SELECT 1") << QStringLiteral("SELECT 1")
                            << QByteArray(R"([{"0":"1"}])");
    // Run twice, the insert would leave a row.
    QTest::newRow("insert") << QStringLiteral("INSERT INTO restart_probe VALUES (1)")
                            << QStringLiteral("SELECT count(*) FROM restart_probe")
                            << QByteArray(R"([{"0":"0"}])");
}

void tst_DbRestart::restartBetweenQueries()
{
    QFETCH(QString, statement);
    QFETCH(QString, followUp);
    QFETCH(QByteArray, followUpRows);

    QCOMPARE(query(QStringLiteral("DROP TABLE IF EXISTS restart_probe")).status, 200);
    QCOMPARE(query(QStringLiteral("CREATE TABLE restart_probe (x integer)")).status, 200);
    const QString backendBefore = value(QStringLiteral("SELECT pg_backend_pid()"));
    const QString zoneBefore = value(QStringLiteral("SHOW TIMEZONE"));
    QVERIFY(!backendBefore.isEmpty());
    QVERIFY2(zoneBefore != serverDefaultTimeZone, qPrintable(zoneBefore));

    QVERIFY(TestSupport::restartPostgres());

    const Answer lost = query(statement);
    QCOMPARE(lost.status, 503);
    QCOMPARE(lost.body, QByteArray(ConnectionError));

    const Answer next = query(followUp);
    QCOMPARE(next.status, 200);
    QCOMPARE(next.body,
            R"({"Query":")" + followUp.toUtf8() + R"(","Response":)" + followUpRows + '}');

    // A new connection, prepared as the login prepared the first.
    const QString backendAfter = value(QStringLiteral("SELECT pg_backend_pid()"));
    QVERIFY(!backendAfter.isEmpty());
    QVERIFY(backendAfter != backendBefore);
    QCOMPARE(value(QStringLiteral("SHOW TIMEZONE")), zoneBefore);
}

void tst_DbRestart::sqlErrorKeepsConnection_data()
{
    QTest::addColumn<QString>("statement");

    QTest::newRow("syntax") << QStringLiteral("SELEC 1");
    QTest::newRow("unknown-table") << QStringLiteral("SELECT * FROM no_such_table");
    QTest::newRow("division-by-zero") << QStringLiteral("SELECT 1/0");
}

void tst_DbRestart::sqlErrorKeepsConnection()
{
    QFETCH(QString, statement);

    const QString backendBefore = value(QStringLiteral("SELECT pg_backend_pid()"));
    QVERIFY(!backendBefore.isEmpty());

    const Answer failed = query(statement);
    QCOMPARE(failed.status, 400);
    QCOMPARE(failed.body, QByteArray(QueryFailed));

    QCOMPARE(value(QStringLiteral("SELECT pg_backend_pid()")), backendBefore);
}

QTEST_GUILESS_MAIN(tst_DbRestart)
#include "tst_dbrestart.moc"
