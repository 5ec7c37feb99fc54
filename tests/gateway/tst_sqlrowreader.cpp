#include "sqlrowreader.h"

#include "answerwriter.h"
#include "ocistandin.h"
#include "rowreference.h"
#include "storagelimit.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

// The SQL-layer reader against the SQL layer's values of the same rows through Qt's JSON writer,
// on the PostgreSQL test server (every column type the sample holds, key order, NULLs), and how it
// reports a failed statement and a broken link; the Oracle stand-in for a driver without rows.
class tst_SqlRowReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void rows_data();
    void rows();
    void failedStatement_data();
    void failedStatement();
    void brokenLink();
    void standInDriver();
    void stopped_data();
    void stopped();

private:
    QSqlDatabase m_database;
};

namespace {

const QString ConnectionName = QStringLiteral("sql-reader");

} // namespace

void tst_SqlRowReader::init()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    m_database = TestSupport::openPostgres(server, ConnectionName);
    QVERIFY2(m_database.isOpen(), qPrintable(m_database.lastError().text()));
    // Temporary: it goes with the connection.
    QSqlQuery query(m_database);
    for (const QString &sql :
            { QStringLiteral("CREATE TEMP TABLE sample (i INTEGER, big BIGINT, "
                             "r DOUBLE PRECISION, t TEXT, b BYTEA, d DATE, ts TIMESTAMP, "
                             "tz TIMESTAMPTZ, f BOOLEAN, num NUMERIC, n INTEGER)"),
                    QStringLiteral("INSERT INTO sample VALUES (17, 9007199254740993, 1.5, "
                                   "'Smith', '\\x00ff41', '2024-02-29', "
                                   "'2024-02-29 13:45:00.123', '2024-02-29 13:45:00+00', "
                                   "true, 12345678901234567890.125, NULL)"),
                    QStringLiteral("INSERT INTO sample VALUES (-3, -1, -0.25, "
                                   "'Grüße \"quoted\" \\ 日本 😀', '', '1999-12-31', "
                                   "'1999-12-31 23:59:59', '1999-12-31 23:59:59-03:30', "
                                   "false, -0.5, NULL)"),
                    QStringLiteral("INSERT INTO sample VALUES (0, 0, 1e300, '', NULL, NULL, "
                                   "NULL, NULL, NULL, NULL, NULL)") })
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
}

void tst_SqlRowReader::cleanup()
{
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(ConnectionName);
}

void tst_SqlRowReader::rows_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("expected"); // the rows, where they are known beforehand
    RowReference::addCommonRows();

    // The SQL layer's text of a NULL: a null value of the column's type, whose text for an
    // integer column is 0.
    QTest::newRow("two-rows-three-columns")
            << QStringLiteral("SELECT i, t, n FROM sample WHERE i <> 0 ORDER BY i DESC")
            << QByteArray(R"([{"0":"17","1":"Smith","2":"0"},)"
                          R"({"0":"-3","1":"Grüße \"quoted\" \\ 日本 😀","2":"0"}])");
    QTest::newRow("control-characters") << QStringLiteral("SELECT 'tab\there' || chr(10) || chr(1)")
                                        << QByteArray(R"([{"0":"tab\there\n\u0001"}])");
    QTest::newRow("boolean") << QStringLiteral("SELECT f FROM sample WHERE i <> 0 ORDER BY i")
                             << QByteArray(R"([{"0":"false"},{"0":"true"}])");
    QTest::newRow("date") << QStringLiteral("SELECT d FROM sample WHERE i = 17")
                          << QByteArray(R"([{"0":"2024-02-29"}])");

    QTest::newRow("timestamps") << QStringLiteral("SELECT ts, tz, now()::date FROM sample")
                                << QByteArray();
    QTest::newRow("numeric-and-bigint")
            << QStringLiteral("SELECT num, big, r FROM sample") << QByteArray();
    QTest::newRow("generated-series")
            << QStringLiteral("SELECT g, g * 0.1, md5(g::text) FROM generate_series(1, 500) g")
            << QByteArray();
}

void tst_SqlRowReader::rows()
{
    QFETCH(QString, sql);
    QFETCH(QByteArray, expected);

    const QByteArray reference = RowReference::sqlLayerAnswer(m_database, sql);
    if (!expected.isNull())
        QCOMPARE(reference, RowReference::answer(sql, QJsonDocument::fromJson(expected).array()));

    SqlRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(RowReference::readerAnswer(reader, sql, &status), reference);
    QCOMPARE(status, RowReader::Succeeded);
}

void tst_SqlRowReader::failedStatement_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("code");

    RowReference::addFailingPostgresRows();
}

// A statement the server refuses is a failure with the server's error, and the link stays.
void tst_SqlRowReader::failedStatement()
{
    QFETCH(QString, sql);
    QFETCH(QString, code);

    SqlRowReader reader(m_database);
    RowReader::Status status;
    RowReference::readerAnswer(reader, sql, &status);
    QCOMPARE(status, RowReader::Failed);
    QCOMPARE(reader.lastError().nativeErrorCode(), code);

    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(RowReference::readerAnswer(reader, next, &status),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
}

// A link the server has closed is reported as lost, not as a failed statement.
void tst_SqlRowReader::brokenLink()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    const QString refused = RowReference::terminateBackend(server, m_database);
    QVERIFY2(refused.isEmpty(), qPrintable(refused));

    SqlRowReader reader(m_database);
    RowReader::Status status = RowReader::Succeeded;
    // The server ends the backend soon after it is asked to.
    QTRY_VERIFY_WITH_TIMEOUT(
            (RowReference::readerAnswer(reader, QStringLiteral("SELECT 1"), &status),
                    status != RowReader::Succeeded),
            5000);
    QCOMPARE(status, RowReader::ConnectionLost);
}

// A driver that runs statements without rows: the stand-in for the Oracle driver.
void tst_SqlRowReader::standInDriver()
{
    OciStandIn::install();
    const QString name = QStringLiteral("sql-reader-oci");
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QOCI"), name);
        QVERIFY(database.open());
        SqlRowReader reader(database);
        RowReader::Status status;
        const QString sql = QStringLiteral("SELECT 1 FROM dual");
        QCOMPARE(RowReference::readerAnswer(reader, sql, &status),
                RowReference::answer(sql, QJsonArray()));
        QCOMPARE(status, RowReader::Succeeded);
        RowReference::readerAnswer(reader, OciStandIn::failingStatement(), &status);
        QCOMPARE(status, RowReader::Failed);
        QCOMPARE(reader.lastError().driverText(), QStringLiteral("stand-in"));
        QCOMPARE(OciStandIn::recorded().statements,
                QStringList({ sql, OciStandIn::failingStatement() }));
    }
    QSqlDatabase::removeDatabase(name);
}

// A statement the server cancels past the session's statement_timeout is reported as timed out;
// an answer that cannot be stored stops the rows. The link stays, and the next statement runs.
void tst_SqlRowReader::stopped_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("storable");
    QTest::addColumn<int>("status");

    QTest::newRow("statement-timeout")
            << QStringLiteral("SELECT pg_sleep(30)") << true << int(RowReader::TimedOut);
    QTest::newRow("answer-not-stored")
            << QStringLiteral("SELECT i, repeat('x', 100) FROM generate_series(1, 100000) AS g(i)")
            << false << int(RowReader::StorageFailed);
}

void tst_SqlRowReader::stopped()
{
    QFETCH(QString, sql);
    QFETCH(bool, storable);
    QFETCH(int, status);

    QSqlQuery setting(m_database);
    QVERIFY2(setting.exec(QStringLiteral("SET statement_timeout = 500")),
            qPrintable(setting.lastError().text()));

    SqlRowReader reader(m_database);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        StorageLimit limit(
                QFile::encodeName(dir.filePath(QStringLiteral("missing"))), RLIM_INFINITY);
        AnswerWriter writer;
        writer.setMemoryLimit(64 * 1024);
        writer.begin(sql);
        QCOMPARE(int(reader.run(sql, {}, writer)), status);
        QCOMPARE(writer.failed(), !storable);
        writer.fail();
    }
    if (status == RowReader::TimedOut)
        QCOMPARE(reader.lastError().nativeErrorCode(), QStringLiteral("57014"));

    const QString next = QStringLiteral("SELECT 2");
    RowReader::Status nextStatus;
    QCOMPARE(RowReference::readerAnswer(reader, next, &nextStatus),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(nextStatus, RowReader::Succeeded);
}

QTEST_GUILESS_MAIN(tst_SqlRowReader)

#include "tst_sqlrowreader.moc"
