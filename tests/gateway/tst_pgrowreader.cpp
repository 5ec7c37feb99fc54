/*
 * Runs SQL texts through a PgRowReader and compares the bytes gathered by an AnswerWriter, the
 * returned status and, on failure, the server's code with what each data row expects. Reader and
 * SQL layer share the one connection in m_database, so both see the same temporary tables and
 * session settings, and a reference answer can be taken just before the reader's own. A test
 * builds its reader on the open connection and calls connectionOpened before the first run.
 * Several failure tests end with a plain SELECT 2, which shows that the connection still takes
 * statements.
 */
#include "pgrowreader.h"

#include "logcapture.h"
#include "rowreference.h"
#include "sessiontext.h"
#include "storagelimit.h"
#include "testsupport.h"

#include <QSqlDatabase>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The PostgreSQL reader, which reads rows with libpq as they arrive, against the SQL layer's
// values of the same rows through Qt's JSON writer on the same connection: every column type, in
// the session's time zones and date styles, key order. The values the SQL layer loses (NULLs of
// numbers and booleans, numeric digits, dates it cannot hold, texts of several statements) are
// rows of their own whose answer differs from the SQL layer's. Failures are reported as the SQL
// layer reports them, with the server's code; parameters, kept statements and a broken link.
class tst_PgRowReader : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each data row, not just around each test function, so
    // a SET or a temporary table of one row never reaches the next.
    void init();
    void cleanup();

    void rows_data();
    void rows();
    void mended_data();
    void mended();
    void failedStatement_data();
    void failedStatement();
    void failingStatementRollsBack();
    void timeout();
    void answerNotStored();
    void parameters_data();
    void parameters();
    void keptStatements();
    void keptStatementGone_data();
    void keptStatementGone();
    void brokenLink();
    void notices_data();
    void notices();

private:
    // Returns either the finished answer or "failed: " and the code, so one comparison covers both
    // outcomes. The status is written without a null check, so the caller must pass a variable.
    QByteArray answer(PgRowReader &reader, const QString &sql, const QVariantList &params,
            RowReader::Status *status);
    QSqlError sqlLayerError(const QString &sql);
    void exec(const QString &sql);
    qlonglong number(const QString &sql);

    // Must be reset before the connection is removed by name, because Qt counts a live handle as a
    // use of it.
    QSqlDatabase m_database;
};

namespace {

const QString ConnectionName = QStringLiteral("pg-reader");

// The rows are parsed, not compared as text, so spacing and key order in the literals do not
// count: QJsonObject sorts its keys, which puts "10" before "2". Text that is not valid JSON
// parses to an empty array, so a slip in a literal shows up as an answer without rows.
QByteArray expectedAnswer(const QString &sql, const QByteArray &rows)
{
    return RowReference::answer(sql, QJsonDocument::fromJson(rows).array());
}

// Asks the server, from a second connection, to end the backend of `database`. Returns why that
// could not be asked, or an empty text.
QString terminateBackend(const TestSupport::Postgres &server, const QSqlDatabase &database)
{
    // Has to run on the connection that is to be ended, since the function gives the process id of
    // the session that calls it.
    QSqlQuery pid(database);
    if (!pid.exec(QStringLiteral("SELECT pg_backend_pid()")) || !pid.next())
        return QStringLiteral("no backend pid: ") + pid.lastError().text();
    const qlonglong backend = pid.value(0).toLongLong();
    // Lets go of the result while its connection is still alive.
    pid = QSqlQuery();

    // Qt finds connections by name, so the second one needs its own: "pg-reader" gives
    // "pg-reader-other".
    const QString other = database.connectionName() + QStringLiteral("-other");
    QString error;
    {
        // The inner block destroys the query and the handle before removeDatabase runs; Qt warns
        // that the connection is still in use if either is left.
        QSqlDatabase terminating = TestSupport::openPostgres(server, other);
        QSqlQuery terminate(terminating);
        if (!terminate.exec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(backend)))
            error = QStringLiteral("not terminated: ") + terminate.lastError().text();
    }
    QSqlDatabase::removeDatabase(other);
    return error;
}

} // namespace

void tst_PgRowReader::init()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    m_database = TestSupport::openPostgres(server, ConnectionName);
    // When a check in init fails, Qt Test does not run the test function for that row, so the
    // tests can take an open connection for granted.
    QVERIFY2(m_database.isOpen(), qPrintable(m_database.lastError().text()));
    // Temporary: it goes with the connection.
    exec(QStringLiteral("CREATE TEMP TABLE sample (i INTEGER, big BIGINT, r DOUBLE PRECISION, "
                        "t TEXT, b BYTEA, d DATE, ts TIMESTAMP, tz TIMESTAMPTZ, f BOOLEAN, "
                        "num NUMERIC, n INTEGER, s SMALLINT, fl REAL, tm TIME, "
                        "iv INTERVAL, j JSON, jb JSONB, u UUID, ia INTEGER[], ta TEXT[])"));
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, and num has 23
    // digits, more than a double keeps. Either one shows whether a value took a detour through
    // floating point. Column n is NULL in all three rows.
    exec(QStringLiteral(
            "INSERT INTO sample VALUES (17, 9007199254740993, 1.5, 'Smith', '\\x00ff41', "
            "'2024-02-29', '2024-02-29 13:45:00.123', '2024-02-29 13:45:00+00', true, "
            "12345678901234567890.125, NULL, -32768, 0.1, '13:45:00.123456', "
            "'1 year 2 mons 3 days 04:05:06.5', '{\"a\": [1, \"x\"]}', '{\"b\": null}', "
            "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{1,NULL,3}', '{\"a b\",\"c,d\",NULL}')"));
    // The text mixes quotes, a backslash and characters of two to four UTF-8 bytes. The tz value
    // is 2000-01-01 03:29:59 in UTC, so even its year depends on whether the offset is applied.
    // The bytea and both arrays are empty, which must not be confused with NULL.
    exec(QStringLiteral(
            "INSERT INTO sample VALUES (-3, -1, -0.25, 'Grüße \"quoted\" \\ 日本 😀', '', "
            "'1999-12-31', '1999-12-31 23:59:59', '1999-12-31 23:59:59-03:30', false, -0.5, "
            "NULL, 32767, 'NaN', '00:00:00', '-1 day -00:00:01', '[]', "
            "'[1, 2.50]', '00000000-0000-0000-0000-000000000000', '{}', '{}')"));
    // The row for NULLs, picked with i = 0: only i, big, r, t and fl hold a value, and t is an
    // empty text, not NULL.
    exec(QStringLiteral(
            "INSERT INTO sample VALUES (0, 0, 1e300, '', NULL, NULL, NULL, NULL, NULL, NULL, "
            "NULL, NULL, '-Infinity', NULL, NULL, NULL, NULL, NULL, NULL, NULL)"));
}

void tst_PgRowReader::cleanup()
{
    // The order matters: close, drop the member's handle, then remove the name. The next init can
    // then open a connection under the same name.
    m_database.close();
    m_database = QSqlDatabase();
    QSqlDatabase::removeDatabase(ConnectionName);
}

// A failed check marks the test as failed but returns only from this helper, so the calling test
// goes on with its next line.
void tst_PgRowReader::exec(const QString &sql)
{
    QSqlQuery query(m_database);
    QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
}

// Gives -1 when the query fails or has no row, a value count(*) cannot have, so a failed query is
// never taken for a count of zero.
qlonglong tst_PgRowReader::number(const QString &sql)
{
    QSqlQuery query(m_database);
    if (!query.exec(sql) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// The SQL layer's error for the statement, its rows read as they come (as the driver reads them
// forward only), or no error.
QSqlError tst_PgRowReader::sqlLayerError(const QString &sql)
{
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (query.exec(sql)) {
        // The rows are read to the end because a statement can fail after it has sent good ones;
        // the error then appears during next(), not in exec().
        while (query.next()) { }
    }
    return query.lastError();
}

QByteArray tst_PgRowReader::answer(PgRowReader &reader, const QString &sql,
        const QVariantList &params, RowReader::Status *status)
{
    // A new writer for each call, so nothing of an earlier or failed answer can end up in this
    // one.
    AnswerWriter writer;
    writer.begin(sql);
    *status = reader.run(sql, params, writer);
    // On any other status the writer is dropped unfinished: rows that came before the failure are
    // not returned.
    if (*status != RowReader::Succeeded)
        return "failed: " + reader.lastErrorCode().toUtf8();
    writer.finish();
    return writer.takeBytes();
}

void tst_PgRowReader::rows_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("expected"); // the rows, where they are known beforehand
    RowReference::addCommonRows();

    QTest::newRow("control-characters") << QStringLiteral("SELECT 'tab\there' || chr(10) || chr(1)")
                                        << QByteArray(R"([{"0":"tab\there\n\u0001"}])");
    // The row with i = 0 is left out because its f is NULL, a case where the SQL layer's answer
    // differs; mended_data has it. The order by i puts -3, which is false, before 17.
    QTest::newRow("boolean") << QStringLiteral("SELECT f FROM sample WHERE i <> 0 ORDER BY i")
                             << QByteArray(R"([{"0":"false"},{"0":"true"}])");
    // The int8 minimum is quoted because the cast binds tighter than the minus sign: unquoted,
    // 9223372036854775808 would be cast first and overflow.
    QTest::newRow("integers") << QStringLiteral("SELECT s, i, big, 2147483647, "
                                                "'-9223372036854775808'::int8 FROM sample")
                              << QByteArray();
    // 1e-310 lies below the smallest normal double, about 2.2e-308, so it is held with fewer
    // digits than usual.
    QTest::newRow("floats") << QStringLiteral("SELECT r, fl, 'Infinity'::float8, "
                                              "'-Infinity'::float4, 'NaN'::float8, 0.0::float8, "
                                              "1e-310::float8, 0.1::float4 * 3 FROM sample")
                            << QByteArray();
    // A double holds these three exactly and none ends in a zero, so here the SQL layer's text can
    // agree with the server's.
    QTest::newRow("numeric-in-range")
            << QStringLiteral("SELECT 17::numeric, 1.5::numeric, -0.25::numeric") << QByteArray();
    // char(3) pads 'x' with blanks to three characters, while varchar(3) cuts 'Smith' to 'Smi'.
    QTest::newRow("texts") << QStringLiteral("SELECT t, t::varchar(3), 'x'::char(3), 'name'::name, "
                                             "1::oid FROM sample")
                           << QByteArray();
    // The zero byte in the middle would end a C string early, and the sample's ff byte is not
    // valid UTF-8, so length and encoding both count.
    QTest::newRow("bytea") << QStringLiteral("SELECT b, '\\x41420043'::bytea, "
                                             "convert_to('Grüße', 'UTF8') FROM sample")
                           << QByteArray();
    QTest::newRow("dates") << QStringLiteral("SELECT d, '0099-01-01'::date FROM sample")
                           << QByteArray();
    QTest::newRow("times") << QStringLiteral("SELECT tm, '24:00:00'::time FROM sample")
                           << QByteArray();
    // The literal with +05:45 is 06:15:00.5 in UTC and reads 12:00:00.5 again only in the turn of
    // rows() that sets the zone to 5.75.
    QTest::newRow("timestamps") << QStringLiteral(
            "SELECT ts, tz, '2024-07-01 12:00:00.5+05:45'::timestamptz, "
            "'0099-01-01 00:00:00'::timestamp, now()::date FROM sample")
                                << QByteArray();
    QTest::newRow("interval-json-uuid-arrays")
            << QStringLiteral("SELECT iv, j, jb, u, ia, ta FROM sample") << QByteArray();
    // AND binds tighter than OR, so the condition comes down to i = 0 and picks the row of NULLs.
    QTest::newRow("null-text-and-date") << QStringLiteral(
            "SELECT t, b, d, ts, tz, tm, iv, j, u, ia FROM sample WHERE i = 0 "
            "AND false OR i = 0") << QByteArray();
    QTest::newRow("driver-reads-as-int")
            << QStringLiteral("SELECT 'boolin'::regproc, '7'::xid, pg_sleep(0)") << QByteArray();
    QTest::newRow("generated-series")
            << QStringLiteral("SELECT g, g * 0.5::float8, md5(g::text) FROM "
                              "generate_series(1, 500) g")
            << QByteArray();
    QTest::newRow("numeric-and-bigint")
            << QStringLiteral("SELECT num, big, r FROM sample") << QByteArray();
    // In numeric arithmetic 10 * 0.1 is 1.0, so trailing zeros are part of the expected text.
    QTest::newRow("generated-series-numeric")
            << QStringLiteral("SELECT g, g * 0.1, md5(g::text) FROM generate_series(1, 500) g")
            << QByteArray();
}

// Each row in the session's time zones and styles as set-up statements may leave them.
void tst_PgRowReader::rows()
{
    QFETCH(QString, sql);
    QFETCH(QByteArray, expected);

    PgRowReader reader(m_database);
    reader.connectionOpened();
    // The settings add up, as one connection serves all five turns: both style settings are tried
    // in the -3 zone, and the last turn has the date style as well.
    for (const QString &session : { QStringLiteral("SET TIMEZONE='0'"),
                 QStringLiteral("SET TIMEZONE='5.75'"), QStringLiteral("SET TIMEZONE='-3'"),
                 QStringLiteral("SET DATESTYLE TO 'ISO, DMY'"),
                 QStringLiteral("SET intervalstyle TO 'postgres_verbose'") }) {
        exec(session);
        // Taken anew after each SET, since the text of dates and times follows the session. The
        // last argument matters for numerics: this test expects the reference for num to match the
        // reader, while mended, which leaves it out, expects the SQL layer to give something else
        // for that column.
        const QByteArray reference = RowReference::sqlLayerAnswer(m_database, sql, true);
        // Tests for null, not for empty: QByteArray() in the table means that the SQL layer's
        // answer is the only measure. Where rows are given, they check the reference itself first.
        if (!expected.isNull()) {
            QCOMPARE(reference, expectedAnswer(sql, expected));
        }
        RowReader::Status status;
        QCOMPARE(answer(reader, sql, {}, &status), reference);
        QCOMPARE(status, RowReader::Succeeded);
    }
}

void tst_PgRowReader::mended_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("expected");

    // The SQL layer goes through a double.
    QTest::newRow("numeric-twenty-digits") << QStringLiteral("SELECT 12345678901234567890::numeric")
                                           << QByteArray(R"([{"0":"12345678901234567890"}])");
    QTest::newRow("numeric-trailing-zeros")
            << QStringLiteral("SELECT 123.4500::numeric") << QByteArray(R"([{"0":"123.4500"}])");
    // Sorted by i the rows are -3, 0 and 17, so the NULL of the middle row comes out as an empty
    // text between two numbers.
    QTest::newRow("numeric-column") << QStringLiteral("SELECT num FROM sample ORDER BY i")
                                    << QByteArray(R"([{"0":"-0.5"},{"0":""},)"
                                                  R"({"0":"12345678901234567890.125"}])");
    QTest::newRow("numeric-nan") << QStringLiteral("SELECT 'NaN'::numeric")
                                 << QByteArray(R"([{"0":"NaN"}])");
    // The SQL layer gives a NULL the text of its type's empty value.
    QTest::newRow("null-of-each-type")
            << QStringLiteral("SELECT i, big, s, r, fl, f, num, n, b, d, ts, tz FROM sample "
                              "WHERE i = 0")
            << QByteArray(R"([{"0":"0","1":"0","10":"","11":"","2":"","3":"1e+300",)"
                          R"("4":"-inf","5":"","6":"","7":"","8":"","9":""}])");
    QTest::newRow("null-boolean") << QStringLiteral("SELECT NULL::boolean")
                                  << QByteArray(R"([{"0":""}])");
    QTest::newRow("null-int8-float8") << QStringLiteral("SELECT NULL::int8, NULL::float8")
                                      << QByteArray(R"([{"0":"","1":""}])");
    // The SQL layer's rows were those of the first statement.
    QTest::newRow("definition-then-select")
            << QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS p(x int); SELECT 5")
            << QByteArray(R"([{"0":"5"}])");
    QTest::newRow("select-then-select") << QStringLiteral("SELECT 1, 2; SELECT 3 UNION SELECT 4")
                                        << QByteArray(R"([{"0":"3"},{"0":"4"}])");
    // The last statement returns no rows, so the answer is an empty array although the first one
    // selected three.
    QTest::newRow("select-then-update")
            << QStringLiteral("SELECT i FROM sample; UPDATE sample SET n = 1") << QByteArray("[]");
    // The SQL layer's text of a negative zero loses its sign.
    QTest::newRow("float-negative-zero")
            << QStringLiteral("SELECT -0.0::float8, '-0'::float4, 0.0::float8 * -1, 0.0::float8")
            << QByteArray(R"([{"0":"-0","1":"-0","2":"-0","3":"0"}])");
    // The SQL layer drops a timetz's offset.
    QTest::newRow("timetz") << QStringLiteral("SELECT '13:45:00+02'::timetz, "
                                              "'23:59:59.999-05:30'::timetz, NULL::timetz")
                            << QByteArray(R"([{"0":"13:45:00+02","1":"23:59:59.999-05:30",)"
                                          R"("2":""}])");
    // Dates and timestamps the SQL layer cannot hold.
    QTest::newRow("date-bc") << QStringLiteral("SELECT '4713-01-01 BC'::date")
                             << QByteArray(R"([{"0":"4713-01-01 BC"}])");
    QTest::newRow("date-infinity") << QStringLiteral("SELECT 'infinity'::date, '-infinity'::date")
                                   << QByteArray(R"([{"0":"infinity","1":"-infinity"}])");
    QTest::newRow("date-beyond-9999") << QStringLiteral("SELECT '10000-01-01'::date")
                                      << QByteArray(R"([{"0":"10000-01-01"}])");
    QTest::newRow("timestamp-infinity")
            << QStringLiteral("SELECT 'infinity'::timestamp, '-infinity'::timestamptz")
            << QByteArray(R"([{"0":"infinity","1":"-infinity"}])");
    QTest::newRow("timestamp-bc") << QStringLiteral("SELECT '0001-01-01 10:00:00 BC'::timestamp")
                                  << QByteArray(R"([{"0":"0001-01-01 10:00:00 BC"}])");
}

// Values the SQL layer loses: the answer is the server's, and the SQL layer's answer differs.
void tst_PgRowReader::mended()
{
    QFETCH(QString, sql);
    QFETCH(QByteArray, expected);

    const QByteArray wanted = expectedAnswer(sql, expected);
    // Keeps the table honest: a row for which the SQL layer already gives the wanted answer fails
    // here, before the reader is tried.
    QVERIFY(RowReference::sqlLayerAnswer(m_database, sql) != wanted);
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(answer(reader, sql, {}, &status), wanted);
    QCOMPARE(status, RowReader::Succeeded);
}

void tst_PgRowReader::failedStatement_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("code");

    QTest::newRow("syntax-error") << QStringLiteral("SELEC 1") << QStringLiteral("42601");
    QTest::newRow("missing-table")
            << QStringLiteral("SELECT * FROM no_such_table") << QStringLiteral("42P01");
    QTest::newRow("division-by-zero") << QStringLiteral("SELECT 1 / 0") << QStringLiteral("22012");
    // g = 1 and g = 2 give 0 and 1 by integer division, and g = 3 divides by zero, so the failure
    // comes after two good rows.
    QTest::newRow("failure-after-rows")
            << QStringLiteral("SELECT 1 / (3 - g) FROM generate_series(1, 5) g")
            << QStringLiteral("22012");
    // A text without a statement also counts as failed, but has no code, so the answer is "failed:
    // " with nothing after it.
    QTest::newRow("only-a-comment") << QStringLiteral("-- nothing") << QString();
}

// A statement the server refuses fails with the error the SQL layer gives for it (the log shows
// it), the server's code, and the link stays.
void tst_PgRowReader::failedStatement()
{
    QFETCH(QString, sql);
    QFETCH(QString, code);

    const QSqlError sqlLayer = sqlLayerError(sql);
    // Without this check, two empty error texts could compare equal further down.
    QVERIFY(sqlLayer.isValid());

    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(answer(reader, sql, {}, &status), "failed: " + code.toUtf8());
    QCOMPARE(status, RowReader::Failed);
    QCOMPARE(SessionText::errorText(reader.lastError()), SessionText::errorText(sqlLayer));

    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(answer(reader, next, {}, &status), RowReference::sqlLayerAnswer(m_database, next));
}

// Statements run in one implicit transaction: when one fails, the others are undone.
void tst_PgRowReader::failingStatementRollsBack()
{
    // Created in a call of its own and so already committed; only the INSERT below shares a
    // transaction with the failing SELECT.
    exec(QStringLiteral("CREATE TEMP TABLE t (x INTEGER)"));
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(answer(reader, QStringLiteral("INSERT INTO t VALUES (7); SELECT 1/0"), {}, &status),
            QByteArray("failed: 22012"));
    QCOMPARE(status, RowReader::Failed);
    // number gives -1 if the table is gone, so 0 proves both that the table is still there and
    // that the row 7 was undone.
    QCOMPARE(number(QStringLiteral("SELECT count(*) FROM t")), 0);
}

// A statement the server stops at the statement timeout is told from other failures.
void tst_PgRowReader::timeout()
{
    // A number without a unit is in milliseconds, so the five-second sleep is cut off early. The
    // setting stays for the session and also covers the SELECT 2 at the end.
    exec(QStringLiteral("SET statement_timeout = 50"));
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    QCOMPARE(answer(reader, QStringLiteral("SELECT pg_sleep(5)"), {}, &status),
            QByteArray("failed: 57014"));
    // 57014 is PostgreSQL's code for a cancelled query of any kind, so the code alone does not say
    // that time ran out; the status does.
    QCOMPARE(status, RowReader::TimedOut);
    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(answer(reader, next, {}, &status), RowReference::sqlLayerAnswer(m_database, next));
}

// Rows that cannot be stored stop the statement; the link stays, and the next statement runs.
void tst_PgRowReader::answerNotStored()
{
    // A million rows of over 100 characters each come to more than 100 MB, so the rows pass the
    // writer's memory limit long before the statement ends.
    const QString sql =
            QStringLiteral("SELECT i, repeat('x', 100) FROM generate_series(1, 1000000) AS g(i)");
    PgRowReader reader(m_database);
    reader.connectionOpened();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        // The directory "missing" is never created in this test. The inner block ends the life of
        // the limit and of the writer before the next statement runs.
        StorageLimit limit(
                QFile::encodeName(dir.filePath(QStringLiteral("missing"))), RLIM_INFINITY);
        AnswerWriter writer;
        // 65536 bytes are used up after fewer than 656 rows, as the repeated text alone takes 100
        // bytes in each.
        writer.setMemoryLimit(64 * 1024);
        writer.begin(sql);
        QCOMPARE(reader.run(sql, {}, writer), RowReader::StorageFailed);
        QVERIFY(writer.failed());
        writer.fail();
    }
    RowReader::Status status;
    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(answer(reader, next, {}, &status), RowReference::sqlLayerAnswer(m_database, next));
    QCOMPARE(status, RowReader::Succeeded);
}

void tst_PgRowReader::parameters_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("params");
    QTest::addColumn<QByteArray>("expected"); // the rows, or "failed: " and the code

    // Sent through a double, 9007199254740993 would come back as 9007199254740992. The empty
    // QVariant is bound as NULL and comes back as an empty text.
    QTest::newRow("each-kind")
            << QStringLiteral("SELECT $1::text, $2::int8, $3::float8, $4::boolean, $5::int4")
            << QVariantList{ QStringLiteral("Grüße"), qlonglong(9007199254740993), 0.1, true,
                   QVariant() }
            << QByteArray(R"([{"0":"Grüße","1":"9007199254740993","2":"0.1","3":"true",)"
                          R"("4":""}])");
    QTest::newRow("injection-is-text")
            << QStringLiteral("SELECT $1") << QVariantList{ QStringLiteral("'); DROP TABLE t; --") }
            << QByteArray(R"([{"0":"'); DROP TABLE t; --"}])");
    // No casts here: the server takes the parameter types from the columns i and f. Of the three
    // rows only 17 is above 0 with f true.
    QTest::newRow("inferred-types")
            << QStringLiteral("SELECT i FROM sample WHERE i > $1 AND f = $2")
            << QVariantList{ qlonglong(0), true } << QByteArray(R"([{"0":"17"}])");
    // The minimum is written as a subtraction because 9223372036854775808 does not fit a long
    // long, so it cannot be negated as a literal.
    QTest::newRow("extremes") << QStringLiteral("SELECT $1::int8, $2::float8, $3::boolean")
                              << QVariantList{ qlonglong(-9223372036854775807LL - 1), -1.5e300,
                                     false }
                              << QByteArray(R"([{"0":"-9223372036854775808","1":"-1.5e+300",)"
                                            R"("2":"false"}])");
    QTest::newRow("too-many") << QStringLiteral("SELECT $1")
                              << QVariantList{ qlonglong(1), qlonglong(2) }
                              << QByteArray("failed: 08P01");
    QTest::newRow("too-few") << QStringLiteral("SELECT $1, $2") << QVariantList{ qlonglong(1) }
                             << QByteArray("failed: 08P01");
    // PostgreSQL prepares one statement at a time, so a text with two is refused as a syntax error
    // once parameters are given; without parameters such a text runs, as mended shows.
    QTest::newRow("several-statements")
            << QStringLiteral("SELECT $1; SELECT 2") << QVariantList{ qlonglong(1) }
            << QByteArray("failed: 42601");
    QTest::newRow("wrong-type") << QStringLiteral("SELECT $1::int4")
                                << QVariantList{ QStringLiteral("x") }
                                << QByteArray("failed: 22P02");
}

// Parameters are bound by the server, never pasted into the text; a refused statement leaves
// the link usable.
void tst_PgRowReader::parameters()
{
    QFETCH(QString, sql);
    QFETCH(QVariantList, params);
    QFETCH(QByteArray, expected);

    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    const QByteArray result = answer(reader, sql, params, &status);
    // Expected rows begin with a bracket, so the prefix cannot be mistaken for an answer.
    if (expected.startsWith("failed: ")) {
        QCOMPARE(result, expected);
        QCOMPARE(status, RowReader::Failed);
    } else {
        QCOMPARE(result, expectedAnswer(sql, expected));
        QCOMPARE(status, RowReader::Succeeded);
    }
    const QString next = QStringLiteral("SELECT 2");
    QCOMPARE(answer(reader, next, {}, &status), RowReference::sqlLayerAnswer(m_database, next));
}

// A statement with parameters is prepared once; at most 16 are kept on the server.
void tst_PgRowReader::keptStatements()
{
    // The view lists the prepared statements of the current session only, so the count has to be
    // taken on the reader's own connection.
    const QString count = QStringLiteral("SELECT count(*) FROM pg_prepared_statements");
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    const QString sql = QStringLiteral("SELECT $1::int4 + 1");
    QCOMPARE(answer(reader, sql, { qlonglong(1) }, &status), expectedAnswer(sql, R"([{"0":"2"}])"));
    QCOMPARE(answer(reader, sql, { qlonglong(41) }, &status),
            expectedAnswer(sql, R"([{"0":"42"}])"));
    // Two runs of the same text with different values leave one statement: the text decides, not
    // the values.
    QCOMPARE(number(count), 1);
    // k = 1 produces the same text as the statement above, so there are 20 different texts in all,
    // four more than are kept.
    for (int k = 0; k < 20; ++k) {
        answer(reader, QStringLiteral("SELECT $1::int4 + %1").arg(k), { qlonglong(k) }, &status);
        QCOMPARE(status, RowReader::Succeeded);
    }
    QCOMPARE(number(count), 16);
    // The connection reopens: the kept statements went with the old one.
    reader.connectionClosing();
    // Opening again starts a new server session, in which no prepared statement exists. The reader
    // is told before and after, so that it does not call on names the new session lacks.
    m_database.open();
    reader.connectionOpened();
    QCOMPARE(answer(reader, sql, { qlonglong(1) }, &status), expectedAnswer(sql, R"([{"0":"2"}])"));
    QCOMPARE(number(count), 1);
}

void tst_PgRowReader::keptStatementGone_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("deallocate-all")
            << QStringLiteral("DEALLOCATE ALL") << QByteArray(R"([{"0":"1"}])");
    // PostgreSQL refuses to run a prepared statement whose result columns have changed. The
    // default fills y in the existing row, so the second answer has two columns.
    QTest::newRow("result-type-changed")
            << QStringLiteral("ALTER TABLE kept ADD COLUMN y TEXT DEFAULT 'new'")
            << QByteArray(R"([{"0":"1","1":"new"}])");
}

// A kept statement that the session dropped, or whose result changed, is prepared again.
void tst_PgRowReader::keptStatementGone()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, expected);

    exec(QStringLiteral("CREATE TEMP TABLE kept AS SELECT 1 AS x"));
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    const QString sql = QStringLiteral("SELECT * FROM kept WHERE x = $1");
    // This first run leaves the statement kept; the change then goes through the SQL layer, so the
    // reader hears nothing of it and finds out only when it runs the statement again.
    QCOMPARE(answer(reader, sql, { qlonglong(1) }, &status), expectedAnswer(sql, R"([{"0":"1"}])"));
    exec(change);
    QCOMPARE(answer(reader, sql, { qlonglong(1) }, &status), expectedAnswer(sql, expected));
    QCOMPARE(status, RowReader::Succeeded);
}

// A link the server has closed is reported as lost, not as a failed statement.
void tst_PgRowReader::brokenLink()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    const QString refused = terminateBackend(server, m_database);
    QVERIFY2(refused.isEmpty(), qPrintable(refused));

    PgRowReader reader(m_database);
    reader.connectionOpened();
    // Starts as a success so that the poll below has something to wait for. Each try runs the
    // statement for its effect on the status and then tests it; the extra parentheses keep the
    // comma expression together as one macro argument.
    RowReader::Status status = RowReader::Succeeded;
    // The server ends the backend soon after it is asked to.
    QTRY_VERIFY_WITH_TIMEOUT((answer(reader, QStringLiteral("SELECT 1"), {}, &status),
                                     status != RowReader::Succeeded),
            5000);
    QCOMPARE(status, RowReader::ConnectionLost);
}

// A statement's notices are the client's text: each is one line in the log, quoted and escaped,
// so that it cannot forge an access log line or send terminal controls.
void tst_PgRowReader::notices_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("line");

    // The SQL string turns \n and \x1b into a real line break and an escape character, while the
    // expected line is a raw literal that holds them as visible escapes.
    QTest::newRow("notice-forging-a-line")
            << QStringLiteral("DO $$ BEGIN RAISE NOTICE E'\\n127.0.0.1 POST /login 200 53 "
                              "0.10\\n\\x1b[2J'; END $$")
            << QStringLiteral(R"(Database notice: "NOTICE:  \n127.0.0.1 POST /login 200 53 )"
                              R"(0.10\n\u001B[2J")");
    QTest::newRow("warning") << QStringLiteral("DO $$ BEGIN RAISE WARNING 'tab\there'; END $$")
                             << QStringLiteral(R"(Database notice: "WARNING:  tab\there")");
    // The lower message level lets DEBUG through, and may bring debug messages of the server's own
    // as well.
    QTest::newRow("debug-level") << QStringLiteral("SET client_min_messages = debug5; "
                                                   "DO $$ BEGIN RAISE DEBUG E'two\\nlines'; END $$")
                                 << QStringLiteral(R"(Database notice: "DEBUG:  two\nlines")");
}

void tst_PgRowReader::notices()
{
    QFETCH(QString, sql);
    QFETCH(QString, line);

    // Has to exist before the statement runs, as it is where the test reads the notices back from.
    LogCapture log;
    PgRowReader reader(m_database);
    reader.connectionOpened();
    RowReader::Status status;
    answer(reader, sql, {}, &status);
    QCOMPARE(status, RowReader::Succeeded);
    const QStringList notices = log.messages().filter(QStringLiteral("Database notice:"));
    // Looks for the line among all notices instead of comparing the whole list, because other
    // messages may stand beside it.
    QVERIFY2(notices.contains(line), qPrintable(notices.join(QLatin1Char('\n'))));
    // Goes through every notice, not just the expected one. The control category includes line
    // breaks, tabs and the escape character, so one left unescaped fails the test.
    for (const QString &notice : notices) {
        const bool controls = std::any_of(notice.begin(), notice.end(),
                [](QChar c) { return c.category() == QChar::Other_Control; });
        QVERIFY2(!controls, qPrintable(notice));
    }
}

// No window system is needed, but a QCoreApplication is: Qt loads the SQL driver as a plugin.
QTEST_GUILESS_MAIN(tst_PgRowReader)

#include "tst_pgrowreader.moc"
