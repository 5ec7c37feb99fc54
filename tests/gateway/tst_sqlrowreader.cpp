#include "sqlrowreader.h"

#include "answerwriter.h"
#include "ocistandin.h"
#include "rowreference.h"
#include "storagelimit.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

// The SQL-layer reader, for Oracle and the SQLite statements the library's own reader leaves to
// it: against the SQL layer's values of the same rows through Qt's JSON writer on a SQLite file
// (every storage class, key order, NULLs), how it reports a failed statement, a statement the
// database interrupted, a closed connection and an answer that cannot be stored; the Oracle
// stand-in for a driver without rows.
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
    void interrupted();
    void closedConnection();
    void answerNotStored();
    void standInDriver();

private:
    QTemporaryDir m_dir;
    QSqlDatabase m_database;
};

namespace {

const QString ConnectionName = QStringLiteral("sql-reader");

// Interrupts every statement at its first look.
int interruptAlways(void *)
{
    return 1;
}

} // namespace

void tst_SqlRowReader::init()
{
    QVERIFY(m_dir.isValid());
    QFile::remove(m_dir.filePath(QStringLiteral("rows.db")));
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
    m_database.setDatabaseName(m_dir.filePath(QStringLiteral("rows.db")));
    QVERIFY2(m_database.open(), qPrintable(m_database.lastError().text()));
    QSqlQuery query(m_database);
    for (const QString &sql : RowReference::sqliteSample())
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

    QTest::newRow("two-rows-three-columns")
            << QStringLiteral("SELECT i, t, n FROM sample WHERE i <> 0 ORDER BY i DESC")
            << QByteArray(R"([{"0":"17","1":"Smith","2":""},)"
                          R"({"0":"-3","1":"Grüße \"quoted\" \\ 日本 😀","2":""}])");
    QTest::newRow("control-characters") << QStringLiteral("SELECT 'tab\there' || char(10, 1)")
                                        << QByteArray(R"([{"0":"tab\there\n\u0001"}])");
    QTest::newRow("date-text") << QStringLiteral("SELECT d FROM sample WHERE i = 17")
                               << QByteArray(R"([{"0":"2024-02-29"}])");
    QTest::newRow("reals") << QStringLiteral("SELECT 0.1, 3.0, 1e20, 1e-7, 1.0 / 3, -1.5e308 * 10")
                           << QByteArray();
    QTest::newRow("recursive-series")
            << QStringLiteral("WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g "
                              "WHERE x < 500) SELECT x, x * 0.1, hex(x), x % 3 = 0 FROM g")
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

    QTest::newRow("syntax-error") << QStringLiteral("SELEC 1") << QStringLiteral("1");
    QTest::newRow("missing-table")
            << QStringLiteral("SELECT * FROM no_such_table") << QStringLiteral("1");
    QTest::newRow("two-statements") << QStringLiteral("SELECT 1; SELECT 2") << QStringLiteral("21");
    QTest::newRow("fails-after-rows")
            << QStringLiteral("WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g "
                              "WHERE x < 5) SELECT CASE WHEN x < 3 THEN x ELSE "
                              "abs(-9223372036854775807 - 1) END FROM g")
            << QStringLiteral("1");
}

// A statement the database refuses is a failure with the SQL layer's error and code, and the
// connection stays.
void tst_SqlRowReader::failedStatement()
{
    QFETCH(QString, sql);
    QFETCH(QString, code);

    SqlRowReader reader(m_database);
    RowReader::Status status;
    RowReference::readerAnswer(reader, sql, &status);
    QCOMPARE(status, RowReader::Failed);
    QCOMPARE(reader.lastError().nativeErrorCode(), code);
    QCOMPARE(reader.lastErrorCode(), code);

    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(RowReference::readerAnswer(reader, next, &status),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
}

// A statement SQLite interrupts (the progress handler of the statement timeout) is told from
// other failures; the next statement runs.
void tst_SqlRowReader::interrupted()
{
    const QVariant handle = m_database.driver()->handle();
    QCOMPARE(handle.typeName(), "sqlite3*");
    sqlite3 *const connection = *static_cast<sqlite3 *const *>(handle.data());
    SqlRowReader reader(m_database);
    RowReader::Status status;
    // Bounded, should the handler never run: some seconds of steps.
    const QString sql = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                       "FROM n WHERE i < 100000000) SELECT count(*) FROM n");
    sqlite3_progress_handler(connection, 1000, &interruptAlways, nullptr);
    RowReference::readerAnswer(reader, sql, &status);
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    QCOMPARE(status, RowReader::TimedOut);
    QCOMPARE(reader.lastErrorCode(), QStringLiteral("9"));

    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(RowReference::readerAnswer(reader, next, &status),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
}

// A statement on a connection that is no longer open reports the link as lost.
void tst_SqlRowReader::closedConnection()
{
    SqlRowReader reader(m_database);
    m_database.close();
    RowReader::Status status;
    RowReference::readerAnswer(reader, QStringLiteral("SELECT 1"), &status);
    QCOMPARE(status, RowReader::ConnectionLost);
}

// Rows that cannot be stored stop the statement; the next statement runs.
void tst_SqlRowReader::answerNotStored()
{
    const QString sql = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                       "FROM n WHERE i < 100000) SELECT i, hex(zeroblob(50)) "
                                       "FROM n");
    SqlRowReader reader(m_database);
    {
        StorageLimit limit(
                QFile::encodeName(m_dir.filePath(QStringLiteral("missing"))), RLIM_INFINITY);
        AnswerWriter writer;
        writer.setMemoryLimit(64 * 1024);
        writer.begin(sql);
        QCOMPARE(reader.run(sql, {}, writer), RowReader::StorageFailed);
        QVERIFY(writer.failed());
        writer.fail();
    }
    const QString next = QStringLiteral("SELECT 2");
    RowReader::Status status;
    QCOMPARE(RowReference::readerAnswer(reader, next, &status),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
}

// A driver that runs statements without rows: the stand-in for the Oracle driver, whose codes
// are written ORA-nnnnn.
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
        QCOMPARE(reader.lastErrorCode(), QStringLiteral("ORA-00942"));
        QCOMPARE(OciStandIn::recorded().statements,
                QStringList({ sql, OciStandIn::failingStatement() }));
    }
    QSqlDatabase::removeDatabase(name);
}

QTEST_GUILESS_MAIN(tst_SqlRowReader)

#include "tst_sqlrowreader.moc"
