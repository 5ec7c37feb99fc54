#include "sqliterowreader.h"

#include "answerwriter.h"
#include "rowreference.h"
#include "storagelimit.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

// The SQLite reader, which reads rows from the library's own buffers, against the SQL layer's
// values of the same rows through Qt's JSON writer: every storage class, text that is not
// well-formed UTF-8, 64-bit extremes, key order, and a statement that fails part-way.
class tst_SqliteRowReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void rows_data();
    void rows();
    void negativeZero();
    void failureAfterRows();
    void refusedStatementsGoThroughSqlLayer_data();
    void refusedStatementsGoThroughSqlLayer();
    void keptStatementsTakeNewParameters();
    void stopped_data();
    void stopped();

private:
    QTemporaryDir m_dir;
    QSqlDatabase m_database;
};

namespace {

const QString ConnectionName = QStringLiteral("sqlite-reader");

} // namespace

void tst_SqliteRowReader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
    m_database.setDatabaseName(m_dir.filePath(QStringLiteral("rows.db")));
    QVERIFY2(m_database.open(), qPrintable(m_database.lastError().text()));
    QSqlQuery query(m_database);
    for (const QString &sql : RowReference::sqliteSample())
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
}

void tst_SqliteRowReader::cleanupTestCase()
{
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(ConnectionName);
}

void tst_SqliteRowReader::rows_data()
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

    QTest::newRow("reals") << QStringLiteral(
            "SELECT 0.1, 3.0, 0.0, 1e20, 1e-7, 2.5e-300, 123456789012345678.0, "
            "1.0 / 3, 9007199254740993.0, -1.5e308 * 10")
                           << QByteArray();
    QTest::newRow("integers") << QStringLiteral(
            "SELECT 0, -1, 9223372036854775807, -9223372036854775808, CAST('  42' AS INTEGER)")
                              << QByteArray();
    QTest::newRow("blobs") << QStringLiteral(
            "SELECT x'', x'00ff41', x'c3a9', CAST('text' AS BLOB), "
            "zeroblob(3), x'e282'")
                           << QByteArray();
    QTest::newRow("malformed-text")
            << QStringLiteral("SELECT CAST(x'ff41' AS TEXT), CAST(x'c0af' AS TEXT), "
                              "CAST(x'eda080' AS TEXT), CAST(x'f48fbfbf' AS TEXT), "
                              "CAST(x'f4908080' AS TEXT), CAST(x'41e282' AS TEXT), "
                              "CAST(x'e0808041' AS TEXT), CAST(x'80' AS TEXT), "
                              "CAST(x'f0908080' AS TEXT), CAST(x'efbfbf' AS TEXT)")
            << QByteArray();
    QTest::newRow("text-bytes") << QStringLiteral(
            "SELECT CAST(x'610062' AS TEXT), char(127, 31, 8, 12, 13, 34, 92), "
            "'\u2028\u00e9\u4e2d\U0001f600', '', ' '")
                                << QByteArray();
    QTest::newRow("recursive-series")
            << QStringLiteral("WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g "
                              "WHERE x < 500) SELECT x, x * 0.1, hex(x), x % 3 = 0 FROM g")
            << QByteArray();
}

void tst_SqliteRowReader::rows()
{
    QFETCH(QString, sql);
    QFETCH(QByteArray, expected);

    const QByteArray reference = RowReference::sqlLayerAnswer(m_database, sql);
    if (!expected.isNull())
        QCOMPARE(reference, RowReference::answer(sql, QJsonDocument::fromJson(expected).array()));

    SqliteRowReader reader(m_database);
    reader.connectionOpened();
    // Twice: the second time from the statement kept the first time.
    for (int round = 0; round < 2; ++round) {
        RowReader::Status status;
        QCOMPARE(RowReference::readerAnswer(reader, sql, &status), reference);
        QCOMPARE(status, RowReader::Succeeded);
    }
    reader.connectionClosing();
}

// A real's negative zero keeps its sign, which the SQL layer's text of it ("0") loses; a positive
// zero stays "0".
void tst_SqliteRowReader::negativeZero()
{
    const QString sql = QStringLiteral("SELECT -0.0, 0.0 * -1, CAST('-0.0' AS REAL), 0.0, -0.25");
    const QByteArray expected = RowReference::answer(sql,
            QJsonDocument::fromJson(R"([{"0":"-0","1":"-0","2":"-0","3":"0","4":"-0.25"}])")
                    .array());
    QVERIFY(RowReference::sqlLayerAnswer(m_database, sql) != expected);
    SqliteRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(RowReference::readerAnswer(reader, sql, &status), expected);
    QCOMPARE(status, RowReader::Succeeded);
    reader.connectionClosing();
}

// A statement that fails after some of its rows were read is a failed statement, not a shorter
// result; the next statement runs.
void tst_SqliteRowReader::failureAfterRows()
{
    SqliteRowReader reader(m_database);
    reader.connectionOpened();
    // abs() of the smallest integer overflows: the third row raises the error.
    const QString sql = QStringLiteral(
            "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 5) "
            "SELECT CASE WHEN x < 3 THEN x ELSE abs(-9223372036854775807 - 1) END FROM g");
    RowReader::Status status;
    QCOMPARE(RowReference::readerAnswer(reader, sql, &status),
            QByteArray("failed: integer overflow Unable to fetch row"));
    QCOMPARE(status, RowReader::Failed);

    const QString next = QStringLiteral("SELECT 1");
    QCOMPARE(RowReference::readerAnswer(reader, next, &status),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
    reader.connectionClosing();
}

// What the library does not prepare as one statement, the SQL layer runs and reports as it
// always does; and before connectionOpened() the reader has no handle of its own.
void tst_SqliteRowReader::refusedStatementsGoThroughSqlLayer_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>(
            "code"); // the failure's code, as the log shows it; none when it succeeds

    QTest::newRow("syntax-error") << QStringLiteral("SELEC 1") << true
                                  << QByteArray(R"(failed: near "SELEC": syntax error Unable to )"
                                                R"(execute statement)")
                                  << QStringLiteral("1");
    QTest::newRow("two-statements")
            << QStringLiteral("SELECT 1; SELECT 2") << true
            << QByteArray("failed: not an error Unable to execute multiple statements "
                          "at a time")
            << QStringLiteral("21");
    QTest::newRow("two-statements-not-opened")
            << QStringLiteral("SELECT 1; SELECT 2") << false
            << QByteArray("failed: not an error Unable to execute multiple statements "
                          "at a time")
            << QStringLiteral("21");
    // The library's limits and the authorizer, which the SQL layer meets on the same handle.
    QTest::newRow("pointer-giving-function-denied")
            << QStringLiteral("SELECT fts3_tokenizer('simple')") << true
            << QByteArray("failed: not authorized to use function: fts3_tokenizer Unable to "
                          "execute statement")
            << QStringLiteral("1");
    QString variables;
    for (int i = 0; i <= SqliteRowReader::MaxVariables; ++i)
        variables += QStringLiteral(",:a%1").arg(i);
    const QString manyVariables = QStringLiteral("SELECT 1 WHERE 1 IN (%1)");
    QTest::newRow("variables-past-limit")
            << manyVariables.arg(variables.mid(1)) << true
            << QByteArray("failed: too many SQL variables Unable to execute statement")
            << QStringLiteral("1");
    // The SQL layer refuses unbound variables itself: the answer is the reader's alone.
    const QString mostVariables =
            manyVariables.arg(variables.left(variables.lastIndexOf(QLatin1Char(','))).mid(1));
    QTest::newRow("variables-at-limit")
            << mostVariables << true
            << QByteArray(R"({"Query":")" + mostVariables.toUtf8() + R"(","Response":[]})")
            << QString();
    const QString literal = QStringLiteral("SELECT '%1'");
    QTest::newRow("statement-past-length-limit")
            << literal.arg(QString(SqliteRowReader::MaxSqlBytes, QLatin1Char('x'))) << true
            << QByteArray("failed: string or blob too big Unable to execute statement")
            << QStringLiteral("18");
    QTest::newRow("trailing-blanks")
            << QStringLiteral("SELECT 5 \n\t ") << true << QByteArray() << QString();
    QTest::newRow("not-opened") << QStringLiteral("SELECT 6") << false << QByteArray() << QString();
}

void tst_SqliteRowReader::refusedStatementsGoThroughSqlLayer()
{
    QFETCH(QString, sql);
    QFETCH(bool, opened);
    QFETCH(QByteArray, expected);
    QFETCH(QString, code);

    SqliteRowReader reader(m_database);
    if (opened)
        reader.connectionOpened();
    RowReader::Status status;
    const QByteArray answer = RowReference::readerAnswer(reader, sql, &status);
    if (expected.isNull()) {
        QCOMPARE(answer, RowReference::sqlLayerAnswer(m_database, sql));
        QCOMPARE(status, RowReader::Succeeded);
    } else if (code.isEmpty()) {
        QCOMPARE(answer, expected);
        QCOMPARE(status, RowReader::Succeeded);
    } else {
        QCOMPARE(answer, expected);
        QCOMPARE(status, RowReader::Failed);
        QCOMPARE(reader.lastErrorCode(), code);
        QCOMPARE(reader.lastError().nativeErrorCode(), code);
    }
    reader.connectionClosing();
}

// The same text with other parameters runs the kept statement with the new values, and the values
// of one run never stay for the next.
void tst_SqliteRowReader::keptStatementsTakeNewParameters()
{
    SqliteRowReader reader(m_database);
    reader.connectionOpened();
    const QString sql = QStringLiteral("SELECT ?1, typeof(?1)");
    const struct
    {
        QVariantList params;
        QByteArray rows;
    } runs[] = {
        { { qlonglong(5) }, R"([{"0":"5","1":"integer"}])" },
        { { QStringLiteral("a") }, R"([{"0":"a","1":"text"}])" },
        { {}, R"([{"0":"","1":"null"}])" },
        { { 2.5 }, R"([{"0":"2.5","1":"real"}])" },
        { { true }, R"([{"0":"1","1":"integer"}])" },
        { { QVariant() }, R"([{"0":"","1":"null"}])" },
    };
    for (const auto &run : runs) {
        RowReader::Status status;
        QCOMPARE(RowReference::readerAnswer(reader, sql, &status, run.params),
                RowReference::answer(sql, QJsonDocument::fromJson(run.rows).array()));
        QCOMPARE(status, RowReader::Succeeded);
    }
    QCOMPARE(reader.statementsPrepared(), 1);

    // A list that does not fit fails without preparing again, and the statement stays usable.
    RowReader::Status status;
    QCOMPARE(RowReference::readerAnswer(reader, sql, &status, { 1, 2 }),
            QByteArray("failed: 2 parameters given, the statement takes 1 Unable to bind "
                       "parameters"));
    QCOMPARE(status, RowReader::Failed);
    QCOMPARE(reader.lastErrorCode(), QStringLiteral("25"));
    QCOMPARE(RowReference::readerAnswer(reader, sql, &status, { 7 }),
            RowReference::answer(
                    sql, QJsonDocument::fromJson(R"([{"0":"7","1":"integer"}])").array()));
    QCOMPARE(reader.statementsPrepared(), 1);

    RowReference::readerAnswer(reader, QStringLiteral("SELECT ?"), &status, { 1 });
    QCOMPARE(reader.statementsPrepared(), 2);
}

// An endless statement is stopped: by the statement timeout, or as soon as its answer cannot be
// stored (a reader that went on would meet the timeout instead). The next statement runs.
void tst_SqliteRowReader::stopped_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("storable");
    QTest::addColumn<int>("status");

    const QString endless =
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                           "FROM n) SELECT %1 FROM n");
    QTest::newRow("timeout-before-the-first-row")
            << endless.arg(QStringLiteral("count(*)")) << 1 << true << int(RowReader::TimedOut);
    QTest::newRow("timeout-between-rows")
            << endless.arg(QStringLiteral("i")) << 1 << true << int(RowReader::TimedOut);
    QTest::newRow("answer-not-stored")
            << endless.arg(QStringLiteral("i")) << 30 << false << int(RowReader::StorageFailed);
}

void tst_SqliteRowReader::stopped()
{
    QFETCH(QString, sql);
    QFETCH(int, timeout);
    QFETCH(bool, storable);
    QFETCH(int, status);

    SqliteRowReader reader(m_database);
    reader.setStatementTimeout(timeout);
    reader.connectionOpened();
    {
        // A storable answer stays in memory for the second it runs; the other has no folder to
        // spill to.
        StorageLimit limit(QFile::encodeName(m_dir.filePath(QStringLiteral("missing"))),
                storable ? 1024 * 1024 : RLIM_INFINITY);
        QVERIFY(limit.isSet());
        AnswerWriter writer;
        writer.setMemoryLimit(storable ? std::numeric_limits<int>::max() : 64 * 1024);
        writer.begin(sql);
        QCOMPARE(int(reader.run(sql, {}, writer)), status);
        QCOMPARE(writer.failed(), !storable);
        writer.fail();
    }

    const QString next = QStringLiteral("SELECT i FROM sample ORDER BY i");
    RowReader::Status nextStatus;
    QCOMPARE(RowReference::readerAnswer(reader, next, &nextStatus),
            RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(nextStatus, RowReader::Succeeded);
    reader.connectionClosing();
}

QTEST_GUILESS_MAIN(tst_SqliteRowReader)

#include "tst_sqliterowreader.moc"
