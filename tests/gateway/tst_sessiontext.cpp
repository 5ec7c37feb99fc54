/*
 * Checks three static text helpers of SessionText against tables of literal inputs and expected
 * strings. Each check is a pair: a _data() slot fills a table, and the slot of the same name runs
 * once per row, fetches the inputs by column name and compares the result with the expected
 * column. The rows share no state, and no database connection is opened. A new case therefore
 * needs only a new row, with its values streamed in the order of the addColumn() calls.
 */
#include "sessiontext.h"

#include <QSqlError>
#include <QTest>

// Lets a QSqlError travel through a test table as a column value; it has to stand before
// errorText_data() and errorText(), which use the type that way.
Q_DECLARE_METATYPE(QSqlError)

// The texts a session builds from plain inputs: the time-zone offset of its set-up statements,
// the log's password redaction and the log's error text.
class tst_SessionText : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs the slots by name, so renaming one without its _data() partner leaves the test
    // without its rows.
    void utcOffset_data();
    void utcOffset();
    void withoutSecret_data();
    void withoutSecret();
    void errorText_data();
    void errorText();
};

// The same offset has two spellings: PostgreSQL gets decimal hours, Oracle gets hours and minutes
// without zero padding. For example 5 * 3600 + 2700 = 20700 seconds is 5.75 hours, or 5:45.
void tst_SessionText::utcOffset_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("postgres");
    QTest::addColumn<QString>("oracle");

    QTest::newRow("utc") << qint64(0) << QStringLiteral("0") << QStringLiteral("0:0");
    QTest::newRow("utc+3") << qint64(3 * 3600) << QStringLiteral("3") << QStringLiteral("3:0");
    QTest::newRow("utc-5") << qint64(-5 * 3600) << QStringLiteral("-5") << QStringLiteral("-5:0");
    QTest::newRow("utc+5:30") << qint64(5 * 3600 + 1800) << QStringLiteral("5.5")
                              << QStringLiteral("5:30");
    QTest::newRow("utc+5:45") << qint64(5 * 3600 + 2700) << QStringLiteral("5.75")
                              << QStringLiteral("5:45");
    // The sign stands once, before the hours: -12600 seconds is -3:30, not -3:-30.
    QTest::newRow("utc-3:30") << qint64(-3 * 3600 - 1800) << QStringLiteral("-3.5")
                              << QStringLiteral("-3:30");
    QTest::newRow("utc-9:30") << qint64(-9 * 3600 - 1800) << QStringLiteral("-9.5")
                              << QStringLiteral("-9:30");
    // Whole-hour division of -1800 gives 0, which has no sign, so the minus must be carried
    // separately or the zone would land on the wrong side of UTC.
    QTest::newRow("utc-0:30") << qint64(-1800) << QStringLiteral("-0.5") << QStringLiteral("-0:30");
    // A third of an hour has no finite decimal form; the expected text rounds it to eight digits.
    QTest::newRow("utc+0:20") << qint64(1200) << QStringLiteral("0.33333333")
                              << QStringLiteral("0:20");
    QTest::newRow("utc+14") << qint64(14 * 3600) << QStringLiteral("14") << QStringLiteral("14:0");
    QTest::newRow("utc-12") << qint64(-12 * 3600) << QStringLiteral("-12")
                            << QStringLiteral("-12:0");
    // Offsets of old local mean times are not whole minutes: the seconds are dropped.
    QTest::newRow("utc+0:19:32") << qint64(19 * 60 + 32) << QStringLiteral("0.31666667")
                                 << QStringLiteral("0:19");
}

void tst_SessionText::utcOffset()
{
    QFETCH(qint64, seconds);
    // QTEST leaves the function on a mismatch, so a row that fails here does not reach the Oracle
    // comparison.
    QTEST(SessionText::utcOffset(seconds, SessionText::Dialect::PostgreSQL), "postgres");
    QTEST(SessionText::utcOffset(seconds, SessionText::Dialect::Oracle), "oracle");
}

void tst_SessionText::withoutSecret_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no-secret") << QStringLiteral("password=tiger") << QString()
                               << QStringLiteral("password=tiger");
    QTest::newRow("echoed") << QStringLiteral("login tiger refused") << QStringLiteral("tiger")
                            << QStringLiteral("login **** refused");
    QTest::newRow("twice") << QStringLiteral("tiger/tiger") << QStringLiteral("tiger")
                           << QStringLiteral("****/****");
    QTest::newRow("absent") << QStringLiteral("refused") << QStringLiteral("tiger")
                            << QStringLiteral("refused");
    // Matching is case-sensitive: another spelling of the secret stays in the text.
    QTest::newRow("case-differs") << QStringLiteral("TIGER") << QStringLiteral("tiger")
                                  << QStringLiteral("TIGER");
    QTest::newRow("whole-text") << QStringLiteral("s3cr3t") << QStringLiteral("s3cr3t")
                                << QStringLiteral("****");
    // Quotes bound a whole word and are themselves kept.
    QTest::newRow("in-quotes") << QStringLiteral("password=\"e\" host=x") << QStringLiteral("e")
                               << QStringLiteral("password=\"****\" host=x");
    QTest::newRow("inside-a-word")
            << QStringLiteral("tigers") << QStringLiteral("tiger") << QStringLiteral("tigers");
    // Digits count as part of a word just as letters do: 432 lies between 5 and 1, so it stays.
    QTest::newRow("inside-a-number") << QStringLiteral("port 54321") << QStringLiteral("432")
                                     << QStringLiteral("port 54321");
    // Short secrets occur inside the driver's own words; only a whole one is blanked.
    QTest::newRow("one-character")
            << QStringLiteral("Unable to execute statement") << QStringLiteral("e")
            << QStringLiteral("Unable to execute statement");
    // Only the free-standing a is blanked; those in password, authentication and failed stay.
    QTest::newRow("one-character-whole")
            << QStringLiteral("user a: password authentication failed") << QStringLiteral("a")
            << QStringLiteral("user ****: password authentication failed");
    QTest::newRow("two-characters")
            << QStringLiteral("password authentication failed") << QStringLiteral("as")
            << QStringLiteral("password authentication failed");
    // The first match, inside pass, is rejected, and the search must go on from there to find the
    // whole word after it.
    QTest::newRow("whole-after-a-part")
            << QStringLiteral("pass as") << QStringLiteral("as") << QStringLiteral("pass ****");
    QTest::newRow("non-ascii") << QString::fromUtf8("mot de passe « pässwörd »")
                               << QString::fromUtf8("pässwörd")
                               << QString::fromUtf8("mot de passe « **** »");
}

void tst_SessionText::withoutSecret()
{
    QFETCH(QString, text);
    QFETCH(QString, secret);
    QTEST(SessionText::withoutSecret(text, secret), "expected");
}

void tst_SessionText::errorText_data()
{
    QTest::addColumn<QSqlError>("error");
    QTest::addColumn<QString>("expected");

    // The constructor takes driver text, database text, type and code, while the expected text
    // puts the code first and leaves the type out.
    QTest::newRow("statement")
            << QSqlError(QStringLiteral("Unable to execute statement"),
                       QStringLiteral("no such table: nowhere"), QSqlError::StatementError,
                       QStringLiteral("1"))
            << QStringLiteral(
                       R"(QSqlError("1", "Unable to execute statement", "no such table: nowhere"))");
    QTest::newRow("open") << QSqlError(QStringLiteral("Error opening database"),
            QStringLiteral("unable to open database file"), QSqlError::ConnectionError,
            QStringLiteral("14"))
                          << QStringLiteral(R"(QSqlError("14", "Error opening database", )"
                                            R"("unable to open database file"))");
    QTest::newRow("empty") << QSqlError() << QStringLiteral(R"(QSqlError("", "", ""))");
    // Blanks that end a text stay inside its quotes, and nothing follows the closing parenthesis.
    QTest::newRow("ends-with-blank") << QSqlError(
            QStringLiteral("driver "), QStringLiteral("text "), QSqlError::UnknownError, QString())
                                     << QStringLiteral(R"(QSqlError("", "driver ", "text "))");
}

void tst_SessionText::errorText()
{
    QFETCH(QSqlError, error);
    QTEST(SessionText::errorText(error), "expected");
}

// Runs the slots under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_SessionText)

#include "tst_sessiontext.moc"
