#include "projectdatabase.h"

#include "answerwriter.h"

#include "logcapture.h"
#include "ocistandin.h"
#include "rowreference.h"
#include "storagelimit.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <ctime>

// The database session against real SQLite files, the real PostgreSQL test server and the
// Oracle stand-in: connection naming, field mapping, session set-up statements, the offset text,
// the log lines and the row format.
class tst_ProjectDatabase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the test of the same name, which then runs once
    // per row. Qt Test pairs them by name, so both have to be renamed together.
    void connectionName_data();
    void connectionName();
    void unknownTypeFails_data();
    void unknownTypeFails();
    void fieldMapping_data();
    void fieldMapping();
    void unknownTypeLoginKeepsNames();
    void sqlitePathKeepsCase();
    void countLogLines();
    void passwordNeverLogged_data();
    void passwordNeverLogged();
    void oracleSchemaStatement_data();
    void oracleSchemaStatement();
    void oracleReadOnly_data();
    void oracleReadOnly();
    void utcOffsetText_data();
    void utcOffsetText();
    void postgresSessionOffset_data();
    void postgresSessionOffset();
    void rows_data();
    void rows();
    void statementFailureLogged_data();
    void statementFailureLogged();
    void sqliteStatementsKept();
    void answerWithoutRowsNotStored_data();
    void answerWithoutRowsNotStored();

private:
    // TZ as it was before the first test. The flag is needed because an unset variable and an
    // empty one both read as an empty array.
    QByteArray m_savedTz;
    bool m_hadTz = false;
    // Deleted with its contents when the test object is destroyed, so the SQLite files need no
    // clean-up of their own.
    QTemporaryDir m_dir;
};

namespace {

enum Backend { SQLiteFile, Postgres };

// Changes the local time zone of the whole process. tzset makes the C library read TZ again;
// setting the variable alone need not affect time functions that already loaded a zone. The change
// lasts until cleanup restores the saved value.
void setTimeZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    tzset();
}

// Copies the test server's address and account into a login. The callers run REQUIRE_POSTGRES on
// the server before they pass it in.
LoginData postgresLogin(const TestSupport::Postgres &server)
{
    LoginData login;
    login.serverAdr = server.host;
    login.serverPort = server.port;
    login.dbName = server.database;
    login.dbUserName = server.user;
    login.dbPassword = server.password;
    login.dbType = LoginData::PostgreSQL;
    return login;
}

// For SQLite the file path travels in dbName. User name and password are left unset, which is why
// the failed login in countLogLines is logged for user "".
LoginData sqliteLogin(const QString &path)
{
    LoginData login;
    login.dbName = path;
    login.dbType = LoginData::SQLite;
    return login;
}

// For Oracle dbName carries the schema, which the session uses as the connection's user name, and
// tnsName becomes the database name. dbUserName gets a text of its own, so it can be told apart
// from the schema if it turned up in the connection.
LoginData oracleLogin(const QString &schema)
{
    LoginData login;
    login.serverAdr = QStringLiteral("ora.example");
    login.serverPort = 1521;
    login.tnsName = QStringLiteral("ORCL");
    login.dbName = schema;
    login.dbUserName = QStringLiteral("not-used");
    login.dbPassword = QStringLiteral("tiger");
    login.dbType = LoginData::Oracle;
    return login;
}

// The connection name of the session constructed last.
QString lastConnectionName(const QString &name)
{
    // Follows the session's naming scheme: with the name "map" and a count of 7 the result is
    // "mapproject_db7". Call it before another session is constructed, since that raises the count
    // and the name would then point to the newer session.
    return name + QStringLiteral("project_db") + QString::number(ProjectDatabase::instanceCount);
}

// Plain copies of a connection's settings, so that a test can compare them without holding a
// QSqlDatabase handle.
struct Settings
{
    QString driver, databaseName, userName, password, hostName;
    int port = 0;
};

// The false argument looks the connection up without opening it, so the settings can be read
// before connectDataBase has run.
Settings settingsOf(const QString &connectionName)
{
    // A copy of the handle, dropped before the session removes its connection.
    const QSqlDatabase handle = QSqlDatabase::database(connectionName, false);
    // Filled by position: the order here has to match the order of the members in Settings.
    return { handle.driverName(), handle.databaseName(), handle.userName(), handle.password(),
        handle.hostName(), handle.port() };
}

// Runs the statement through the session and an answer writer, and sets `rows` to the answer's
// array of rows ("[]" when the statement did not succeed). The answer around the rows must be
// exactly the JSON writer's envelope of the statement.
ProjectDatabase::QueryStatus queryRowsJson(
        ProjectDatabase &session, const QString &sql, QByteArray &rows)
{
    // Sets the writer up with the same SQL text that the session runs, because the envelope
    // checked below contains the statement.
    AnswerWriter writer;
    writer.begin(sql);
    const ProjectDatabase::QueryStatus status = session.queryRows(sql, writer);
    rows = "[]";
    if (status != ProjectDatabase::QuerySucceeded)
        return status;
    const QByteArray answer = writer.takeBytes();
    const QByteArray empty = RowReference::answer(sql, QJsonArray());
    // The envelope of an answer without rows ends in "[]}", so dropping three bytes leaves the
    // text in front of the array. An answer of that head, then [{"0":"1"}], then a closing brace
    // is cut down to [{"0":"1"}]: the length passed to mid is the total less the head and the one
    // brace.
    const QByteArray head = empty.left(empty.size() - 3);
    // On a mismatch the whole answer goes into rows while the status stays QuerySucceeded, so the
    // caller's comparison of the rows fails and prints what was written.
    if (!answer.startsWith(head) || !answer.endsWith('}'))
        rows = "not the envelope: " + answer;
    else
        rows = answer.mid(head.size(), answer.size() - head.size() - 1);
    return status;
}

} // namespace

void tst_ProjectDatabase::initTestCase()
{
    OciStandIn::install();
    m_hadTz = qEnvironmentVariableIsSet("TZ");
    m_savedTz = qgetenv("TZ");
    // When a check in initTestCase fails, Qt Test runs none of the tests, so none of them has to
    // test the folder again.
    QVERIFY(m_dir.isValid());
}

void tst_ProjectDatabase::init()
{
    // Replaces the whole record, the statements as well as refuseTransactions, so a refusal
    // switched on by one row does not carry over to the next.
    OciStandIn::recorded() = OciStandIn::Record();
}

void tst_ProjectDatabase::cleanup()
{
    // Runs after failed rows too. A variable that was unset is removed again and not set to an
    // empty text, because the C library may treat the two differently.
    if (m_hadTz)
        qputenv("TZ", m_savedTz);
    else
        qunsetenv("TZ");
    tzset();
}

void tst_ProjectDatabase::connectionName_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("driver");

    // The numbers are the driver types: 0 is SQLite, 1 is PostgreSQL and 2 is Oracle.
    QTest::newRow("sqlite") << 0 << QStringLiteral("Sales") << QStringLiteral("QSQLITE");
    QTest::newRow("postgres") << 1 << QStringLiteral("Sales") << QStringLiteral("QPSQL");
    QTest::newRow("oracle") << 2 << QStringLiteral("Scott") << QStringLiteral("QOCI");
    // Without a name the connection is called just "project_db" and the number, which still has to
    // be unique.
    QTest::newRow("empty-name") << 0 << QString() << QStringLiteral("QSQLITE");
    QTest::newRow("path-as-name") << 0 << QStringLiteral("/tmp/A.db") << QStringLiteral("QSQLITE");
}

void tst_ProjectDatabase::connectionName()
{
    QFETCH(int, dbType);
    QFETCH(QString, name);
    QFETCH(QString, driver);

    // Earlier tests have already raised the count, so the expected names are built relative to
    // this value.
    const int before = ProjectDatabase::instanceCount;
    const QStringList namesBefore = QSqlDatabase::connectionNames();
    {
        // Two sessions of the same type and name live side by side. With a count of 4 before,
        // their connections end in 5 and 6, so neither replaces the other.
        ProjectDatabase first(dbType, name, nullptr);
        ProjectDatabase second(dbType, name, nullptr);
        QCOMPARE(ProjectDatabase::instanceCount, before + 2);

        const QString firstName = name + QStringLiteral("project_db") + QString::number(before + 1);
        const QString secondName =
                name + QStringLiteral("project_db") + QString::number(before + 2);
        // Taking out the names that existed before leaves the ones these two sessions added. Both
        // lists are sorted before the comparison because connectionNames promises no useful order.
        QStringList added = QSqlDatabase::connectionNames();
        for (const QString &existing : namesBefore)
            added.removeOne(existing);
        added.sort();
        QStringList expected{ firstName, secondName };
        expected.sort();
        QCOMPARE(added, expected);
        QCOMPARE(settingsOf(firstName).driver, driver);
        QCOMPARE(settingsOf(secondName).driver, driver);
        QCOMPARE(first.driverType(), dbType);
    }
    // A session removes its connection when it goes.
    QCOMPARE(QSqlDatabase::connectionNames(), namesBefore);
}

void tst_ProjectDatabase::unknownTypeFails_data()
{
    QTest::addColumn<int>("dbType");
    QTest::newRow("3") << 3;
    QTest::newRow("7") << 7;
    QTest::newRow("minus-one") << -1;
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest int cannot
    // be written directly as an int literal.
    QTest::newRow("int-min") << int(-2147483647 - 1);
}

// A session of an unknown type can still be constructed and given a login; the failure shows when
// it tries to connect.
void tst_ProjectDatabase::unknownTypeFails()
{
    QFETCH(int, dbType);

    const int before = ProjectDatabase::instanceCount;
    const int openBefore = ProjectDatabase::openConnectionCount;
    const QStringList namesBefore = QSqlDatabase::connectionNames();

    ProjectDatabase session(dbType, QStringLiteral("Sales"), nullptr);
    // The session takes a number like any other, yet registers no connection under it.
    QCOMPARE(ProjectDatabase::instanceCount, before + 1);
    QCOMPARE(QSqlDatabase::connectionNames(), namesBefore);

    LoginData login = sqliteLogin(m_dir.filePath(QStringLiteral("unknown.db")));
    login.dbType = dbType;
    session.setLoginData(login);
    // The expected lines are registered before the call that logs them. Qt Test fails a row when a
    // registered message does not arrive, so ignoreMessage also checks that the line was logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("Driver not loaded")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Db login failed")));
    QVERIFY(!session.connectDataBase());
    QCOMPARE(ProjectDatabase::openConnectionCount, openBefore);
    // SQLite creates a missing file when it opens a path, so the absence of the file shows that
    // the login did not fall back to SQLite.
    QVERIFY(!QFile::exists(login.dbName));

    // Queries fail quietly: there is nothing to open.
    QByteArray rows;
    QCOMPARE(queryRowsJson(session, QStringLiteral("SELECT 1"), rows),
            ProjectDatabase::NoConnection);
    QCOMPARE(rows, QByteArray("[]"));
}

void tst_ProjectDatabase::fieldMapping_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<QString>("tnsName");
    QTest::addColumn<QString>("dbName");
    QTest::addColumn<QString>("dbUserName");
    QTest::addColumn<QString>("databaseName");
    QTest::addColumn<QString>("userName");

    // SQLite takes path and user name unchanged and makes no use of the TNS name, although the row
    // supplies one.
    QTest::newRow("sqlite-path-as-given")
            << 0 << QStringLiteral("ORCL") << QStringLiteral("C:/Data/Shop.DB")
            << QStringLiteral("Anna") << QStringLiteral("C:/Data/Shop.DB")
            << QStringLiteral("Anna");
    // For PostgreSQL the database name is lower-cased, "Sales_DB" to "sales_db", while the user
    // name keeps its capital letter.
    QTest::newRow("postgres-lower-case")
            << 1 << QStringLiteral("ORCL") << QStringLiteral("Sales_DB") << QStringLiteral("Anna")
            << QStringLiteral("sales_db") << QStringLiteral("Anna");
    QTest::newRow("postgres-non-ascii-lower-case")
            << 1 << QString() << QString::fromUtf8("ÄRGER") << QStringLiteral("u")
            << QString::fromUtf8("ärger") << QStringLiteral("u");
    // For Oracle the TNS name becomes the database name and dbName the user name. "Anna" from
    // dbUserName is expected nowhere.
    QTest::newRow("oracle-tns-and-schema")
            << 2 << QStringLiteral("ORCL") << QStringLiteral("Scott") << QStringLiteral("Anna")
            << QStringLiteral("ORCL") << QStringLiteral("Scott");
}

void tst_ProjectDatabase::fieldMapping()
{
    QFETCH(int, dbType);
    QFETCH(QString, tnsName);
    QFETCH(QString, dbName);
    QFETCH(QString, dbUserName);

    LoginData login;
    login.serverAdr = QStringLiteral("db.example");
    login.serverPort = 6543;
    login.tnsName = tnsName;
    login.dbName = dbName;
    login.dbUserName = dbUserName;
    login.dbPassword = QStringLiteral("secret");
    login.dbType = dbType;

    ProjectDatabase session(dbType, QStringLiteral("map"), nullptr);
    session.setLoginData(login);
    // Read after setLoginData and before any connect: the login data reaches the connection at
    // once, not first when it opens.
    const Settings settings = settingsOf(lastConnectionName(QStringLiteral("map")));
    // QTEST compares with the column of that name in the current data row, so the expected values
    // need no QFETCH.
    QTEST(settings.databaseName, "databaseName");
    QTEST(settings.userName, "userName");
    QCOMPARE(settings.hostName, QStringLiteral("db.example"));
    QCOMPARE(settings.port, 6543);
    QCOMPARE(settings.password, QStringLiteral("secret"));

    if (dbType == LoginData::Oracle) {
        // What the driver itself was handed.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
        QVERIFY(session.connectDataBase());
        QCOMPARE(OciStandIn::recorded().databaseName, QStringLiteral("ORCL"));
        QCOMPARE(OciStandIn::recorded().userName, QStringLiteral("Scott"));
        QCOMPARE(OciStandIn::recorded().hostName, QStringLiteral("db.example"));
        QCOMPARE(OciStandIn::recorded().port, 6543);
    }
}

// Host, port and password are taken over whatever the type, but database name and user name are
// assigned per known type. After a login of type 5 the first login's path therefore stays, next to
// the host and port of the second. The user name stays empty because the first login had none.
void tst_ProjectDatabase::unknownTypeLoginKeepsNames()
{
    ProjectDatabase session(LoginData::SQLite, QStringLiteral("keep"), nullptr);
    session.setLoginData(sqliteLogin(QStringLiteral("/tmp/First.db")));
    LoginData other;
    other.dbName = QStringLiteral("/tmp/Other.db");
    other.dbUserName = QStringLiteral("other");
    other.serverAdr = QStringLiteral("h2");
    other.serverPort = 99;
    other.dbPassword = QStringLiteral("p2");
    other.dbType = 5;
    session.setLoginData(other);

    const Settings settings = settingsOf(lastConnectionName(QStringLiteral("keep")));
    QCOMPARE(settings.databaseName, QStringLiteral("/tmp/First.db"));
    QCOMPARE(settings.userName, QString());
    QCOMPARE(settings.hostName, QStringLiteral("h2"));
    QCOMPARE(settings.port, 99);
    QCOMPARE(settings.password, QStringLiteral("p2"));
}

void tst_ProjectDatabase::sqlitePathKeepsCase()
{
    // A file whose name has upper-case letters, with a row in it: the session must read that
    // file, not create a lower-cased empty one beside it.
    const QString path = m_dir.filePath(QStringLiteral("Upper/Shop.DB"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        // The handle and the query sit in a block of their own, since removeDatabase must not run
        // while either still refers to the connection.
        QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY2(query.exec(QStringLiteral("CREATE TABLE shop (item TEXT)")),
                qPrintable(query.lastError().text()));
        QVERIFY2(query.exec(QStringLiteral("INSERT INTO shop VALUES ('apple')")),
                qPrintable(query.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));

    ProjectDatabase session(LoginData::SQLite, QStringLiteral("Shop"), nullptr);
    session.setLoginData(sqliteLogin(path));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());
    QByteArray rows;
    QCOMPARE(queryRowsJson(session, QStringLiteral("SELECT item FROM shop"), rows),
            ProjectDatabase::QuerySucceeded);
    QCOMPARE(rows, QByteArray(R"([{"0":"apple"}])"));
    // These two checks need a file system that tells upper from lower case; elsewhere the seeded
    // file itself would be found under both paths.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("upper/shop.db"))));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("Upper/shop.db"))));
}

void tst_ProjectDatabase::countLogLines()
{
    ProjectDatabase session(LoginData::SQLite, QStringLiteral("count"), nullptr);
    session.setLoginData(sqliteLogin(m_dir.filePath(QStringLiteral("count.db"))));
    const int start = ProjectDatabase::openConnectionCount;
    // Every successful open counts, reopening the same connection included.
    for (int i = 1; i <= 3; ++i) {
        // QDebug prints a QString in quotes, hence the quotes inside the expected line. With a
        // start value of 0 the first round expects the quoted text followed by 1.
        const QByteArray line = "\" DB Con Count: \" " + QByteArray::number(start + i);
        QTest::ignoreMessage(QtDebugMsg, line.constData());
        QVERIFY(session.connectDataBase());
    }
    QCOMPARE(ProjectDatabase::openConnectionCount, start + 3);

    // A failed open does not count and logs no count line (an unmatched ignoreMessage or an
    // unexpected count line would show in the next one).
    session.setLoginData(sqliteLogin(m_dir.filePath(QStringLiteral("missing/dir/x.db"))));
    {
        LogCapture log;
        QTest::ignoreMessage(QtDebugMsg,
                R"(QSqlError("14", "Error opening database", "unable to open database file"))");
        QTest::ignoreMessage(QtDebugMsg, "Db login failed for user \"\"");
        QVERIFY(!session.connectDataBase());
        QVERIFY2(log.linesContaining(QStringLiteral("DB Con Count")).isEmpty(),
                qPrintable(log.linesContaining(QStringLiteral("DB Con Count"))));
    }
    QCOMPARE(ProjectDatabase::openConnectionCount, start + 3);

    // Three opens were counted, but one disconnect lowers the counter by one: the line shows start
    // + 2, not start.
    const QByteArray down = "\" DB Con Count: \" " + QByteArray::number(start + 2);
    QTest::ignoreMessage(QtDebugMsg, down.constData());
    session.disconnectDataBase();
    QCOMPARE(ProjectDatabase::openConnectionCount, start + 2);
    // Disconnecting also takes the connection out of Qt's list, while the session object itself is
    // still alive. The name can be computed here because no other session was constructed in
    // between.
    QVERIFY(!QSqlDatabase::contains(lastConnectionName(QStringLiteral("count"))));
}

void tst_ProjectDatabase::passwordNeverLogged_data()
{
    QTest::addColumn<int>("backend"); // -1: the Oracle stand-in
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("errorPart"); // what the log must say instead, for failures

    QTest::newRow("oracle-refused-error-echoes-password")
            << -1 << OciStandIn::refusedPassword() << false << QStringLiteral("ORA-01017");
    QTest::newRow("oracle-success") << -1 << QStringLiteral("tiger-secret") << true << QString();
    QTest::newRow("sqlite-open-fails") << int(SQLiteFile) << QStringLiteral("sqlite-secret")
                                       << false << QStringLiteral("Db login failed");
    QTest::newRow("postgres-wrong-password")
            << int(Postgres) << QStringLiteral("wrong-secret") << false
            << QStringLiteral("password authentication failed");
    // The server's password is known at run time only, so the row leaves it out and the test fills
    // it in.
    QTest::newRow("postgres-success") << int(Postgres) << QString() << true << QString();
}

void tst_ProjectDatabase::passwordNeverLogged()
{
    QFETCH(int, backend);
    QFETCH(QString, password);
    QFETCH(bool, succeeds);
    QFETCH(QString, errorPart);

    LoginData login;
    int dbType = 0;
    if (backend == -1) {
        login = oracleLogin(QStringLiteral("Scott"));
        dbType = LoginData::Oracle;
    } else if (backend == SQLiteFile) {
        // dbType keeps its initial 0, which is SQLite. The folder is not there, so the open fails
        // and the error path is logged.
        login = sqliteLogin(m_dir.filePath(QStringLiteral("no/such/dir.db")));
    } else {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        login = postgresLogin(server);
        // The fetched variable itself is replaced, because the same variable is put into the login
        // and later searched for in the log.
        if (password.isEmpty())
            password = server.password;
        dbType = LoginData::PostgreSQL;
    }
    login.dbPassword = password;

    // Capturing starts before the session is constructed, so that messages from setting the login
    // and connecting are included.
    LogCapture log;
    ProjectDatabase session(dbType, QStringLiteral("pw"), nullptr);
    session.setLoginData(login);
    QCOMPARE(session.connectDataBase(), succeeds);
    if (!succeeds) {
        // The listener logs this text too.
        qDebug() << session.withoutPassword(session.lastErrorText());
        // Shows that the failure really reached the log. Without this, the password check below
        // would also pass on an empty log.
        QVERIFY2(!log.linesContaining(errorPart).isEmpty(),
                qPrintable(log.messages().join(QLatin1Char('\n'))));
    }
    QVERIFY2(log.linesContaining(password).isEmpty(), qPrintable(log.linesContaining(password)));
}

void tst_ProjectDatabase::oracleSchemaStatement_data()
{
    QTest::addColumn<QString>("schema");
    QTest::addColumn<bool>("accepted");

    // Together the rows describe the accepted names: an ASCII letter first, then ASCII letters,
    // digits, underscore, dollar or hash sign, with at most 128 characters in all.
    QTest::newRow("plain") << QStringLiteral("Scott") << true;
    QTest::newRow("one-letter") << QStringLiteral("s") << true;
    QTest::newRow("all-allowed-characters") << QStringLiteral("A1_$#z") << true;
    // One letter plus 127 more gives 128, the longest accepted name; the next row has one more and
    // is refused.
    QTest::newRow("128-characters") << (QLatin1Char('S') + QString(127, QLatin1Char('x'))) << true;
    QTest::newRow("129-characters") << (QLatin1Char('S') + QString(128, QLatin1Char('x'))) << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("leading-digit") << QStringLiteral("1scott") << false;
    QTest::newRow("leading-underscore") << QStringLiteral("_scott") << false;
    QTest::newRow("leading-dollar") << QStringLiteral("$scott") << false;
    QTest::newRow("blank-inside") << QStringLiteral("sco tt") << false;
    // In a regular expression a dollar sign also matches before a final newline, so a check
    // anchored that way would let this name through.
    QTest::newRow("trailing-newline") << QStringLiteral("scott\n") << false;
    QTest::newRow("quoted") << QStringLiteral("\"Scott\"") << false;
    QTest::newRow("dot") << QStringLiteral("hr.emp") << false;
    QTest::newRow("non-ascii-letter") << QString::fromUtf8("Müller") << false;
    // The schema name is put into ALTER SESSION without quotes, so a semicolon, a blank or a
    // comment sign would change the statement. Such names are refused as a whole, not cleaned up.
    QTest::newRow("injection") << QStringLiteral("scott; GRANT DBA TO scott") << false;
    QTest::newRow("comment-injection") << QStringLiteral("scott--") << false;
}

void tst_ProjectDatabase::oracleSchemaStatement()
{
    QFETCH(QString, schema);
    QFETCH(bool, accepted);

    // Kolkata has no daylight saving time, so the expected offset is 5:30 on any day of the year.
    setTimeZone("Asia/Kolkata");
    ProjectDatabase session(LoginData::Oracle, QStringLiteral("ora"), nullptr);
    session.setLoginData(oracleLogin(schema));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    if (!accepted)
        QTest::ignoreMessage(
                QtDebugMsg, QRegularExpression(QStringLiteral("^Schema name refused")));
    // A refused name does not fail the login.
    QVERIFY(session.connectDataBase());

    QStringList expected;
    // A refused name drops this one statement, and the time zone statement then comes first. The
    // blank at the end belongs to the statement text and is compared too.
    if (accepted)
        expected << QStringLiteral("ALTER SESSION SET CURRENT_SCHEMA = ") + schema
                        + QLatin1Char(' ');
    expected << QStringLiteral("ALTER SESSION SET TIME_ZONE = '5:30' ");
    QCOMPARE(OciStandIn::recorded().statements, expected);
}

// A read-only Oracle session runs each statement first in a read-only transaction; a writable
// one never asks for one.
void tst_ProjectDatabase::oracleReadOnly_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("refuseTransactions");

    QTest::newRow("read-only") << true << false;
    QTest::newRow("writable") << false << false;
    QTest::newRow("writable-needs-no-transaction") << false << true;
    // A statement that cannot have its read-only transaction does not run.
    QTest::newRow("read-only-transaction-refused") << true << true;
}

void tst_ProjectDatabase::oracleReadOnly()
{
    QFETCH(bool, readOnly);
    QFETCH(bool, refuseTransactions);

    ProjectDatabase session(LoginData::Oracle, QStringLiteral("ora"), nullptr);
    LoginData login = oracleLogin(QStringLiteral("Scott"));
    login.readOnly = readOnly;
    session.setLoginData(login);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());
    // Connecting has already recorded the schema and time zone statements; they are cleared so
    // that what remains comes from the queries below. The refusal is switched on after the login
    // for the same reason: it should affect the queries.
    OciStandIn::recorded().statements.clear();
    OciStandIn::recorded().refuseTransactions = refuseTransactions;

    QByteArray rows;
    if (readOnly && refuseTransactions) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql")));
        QTest::ignoreMessage(QtDebugMsg, "\"DELETE FROM item\"");
        QCOMPARE(queryRowsJson(session, QStringLiteral("DELETE FROM item"), rows),
                ProjectDatabase::QueryFailed);
        // Nothing may have reached the driver, neither the start of a transaction nor the DELETE
        // itself.
        QCOMPARE(OciStandIn::recorded().statements, QStringList());
        return;
    }
    // The session does not look at what kind of statement it gets. A DELETE is passed on in the
    // read-only case too, and it is the read-only transaction that makes a real Oracle server
    // reject it.
    QCOMPARE(queryRowsJson(session, QStringLiteral("DELETE FROM item"), rows),
            ProjectDatabase::QuerySucceeded);
    QCOMPARE(queryRowsJson(session, QStringLiteral("SELECT 1 FROM DUAL"), rows),
            ProjectDatabase::QuerySucceeded);
    QStringList expected{ QStringLiteral("DELETE FROM item"),
        QStringLiteral("SELECT 1 FROM DUAL") };
    if (readOnly) {
        const QStringList begin{ QStringLiteral("<begin>"),
            QStringLiteral("SET TRANSACTION READ ONLY") };
        // Each statement has a transaction to itself, which makes eight entries for two
        // statements. Oracle accepts SET TRANSACTION only as the first statement of a transaction,
        // so the order within each group matters. The rollback ends the transaction, so the next
        // statement can start its own.
        expected = begin + QStringList{ expected.at(0), QStringLiteral("<rollback>") } + begin
                + QStringList{ expected.at(1), QStringLiteral("<rollback>") };
    }
    QCOMPARE(OciStandIn::recorded().statements, expected);
}

void tst_ProjectDatabase::utcOffsetText_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("postgres");
    QTest::addColumn<QString>("oracle");

    // PostgreSQL gets the offset as decimal hours, Oracle as hours and minutes. Kolkata is 19800
    // seconds ahead of UTC: divided by 3600 that is 5.5, or 5 hours and 30 minutes.
    QTest::newRow("kolkata+5:30") << QByteArray("Asia/Kolkata") << QStringLiteral("5.5")
                                  << QStringLiteral("5:30");
    QTest::newRow("kathmandu+5:45")
            << QByteArray("Asia/Kathmandu") << QStringLiteral("5.75") << QStringLiteral("5:45");
    // The minutes are not padded, so a whole hour reads "0:0" and not "0:00".
    QTest::newRow("utc") << QByteArray("UTC") << QStringLiteral("0") << QStringLiteral("0:0");
    // The Etc zones count with the opposite sign: Etc/GMT+5 lies five hours behind UTC.
    QTest::newRow("gmt-5") << QByteArray("Etc/GMT+5") << QStringLiteral("-5")
                           << QStringLiteral("-5:0");
    QTest::newRow("gmt+3") << QByteArray("Etc/GMT-3") << QStringLiteral("3")
                           << QStringLiteral("3:0");
    // West of UTC the minus sign appears once, in front of the hours. An offset of -34200 seconds
    // is -9.5 or "-9:30", with no second sign on the minutes.
    QTest::newRow("marquesas-9:30")
            << QByteArray("Pacific/Marquesas") << QStringLiteral("-9.5") << QStringLiteral("-9:30");
    // St. John's observes daylight saving time: UTC-3:30 in winter, UTC-2:30 in summer.
    const bool summer =
            QTimeZone("America/St_Johns").isDaylightTime(QDateTime::currentDateTimeUtc());
    QTest::newRow("st-johns") << QByteArray("America/St_Johns")
                              << QString::fromLatin1(summer ? "-2.5" : "-3.5")
                              << QString::fromLatin1(summer ? "-2:30" : "-3:30");
}

void tst_ProjectDatabase::utcOffsetText()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, oracle);

    // The zone is set before the sessions exist, so whenever they work out the offset they see the
    // zone of this row.
    setTimeZone(zone);
    ProjectDatabase postgres(LoginData::PostgreSQL, QStringLiteral("tz"), nullptr);
    LoginData pgLogin;
    pgLogin.dbType = LoginData::PostgreSQL;
    // The text depends on the session's type and the local zone, so the PostgreSQL session is
    // asked without ever connecting and needs no server.
    postgres.setLoginData(pgLogin);
    QTEST(postgres.utcOffsetText(), "postgres");

    ProjectDatabase oci(LoginData::Oracle, QStringLiteral("tz"), nullptr);
    oci.setLoginData(oracleLogin(QStringLiteral("Scott")));
    QCOMPARE(oci.utcOffsetText(), oracle);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(oci.connectDataBase());
    // Index 1, because the accepted schema "Scott" puts its own statement at index 0. value
    // returns an empty text when the entry is absent, so the comparison fails instead of the list
    // access asserting.
    QCOMPARE(OciStandIn::recorded().statements.value(1),
            QStringLiteral("ALTER SESSION SET TIME_ZONE = '%1' ").arg(oracle));
}

void tst_ProjectDatabase::postgresSessionOffset_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("kolkata") << QByteArray("Asia/Kolkata");
    QTest::newRow("kathmandu") << QByteArray("Asia/Kathmandu");
    QTest::newRow("st-johns") << QByteArray("America/St_Johns");
    QTest::newRow("marquesas") << QByteArray("Pacific/Marquesas");
    QTest::newRow("utc") << QByteArray("UTC");
    QTest::newRow("gmt-5") << QByteArray("Etc/GMT+5");
}

// Asks the server which offset it applies, and so checks that the text built by the session means
// to PostgreSQL what it should. The sign matters here, since PostgreSQL can read a zone's sign in
// either sense depending on how it is written.
void tst_ProjectDatabase::postgresSessionOffset()
{
    QFETCH(QByteArray, zone);
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);

    setTimeZone(zone);
    ProjectDatabase session(LoginData::PostgreSQL, QStringLiteral("tz"), nullptr);
    session.setLoginData(postgresLogin(server));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());

    // The offset comes back in seconds, as text under the key "0", the first column. For Kolkata
    // it is 19800, the same unit as offsetFromUtc.
    const QJsonArray rows =
            session.queryCustomCommand(QStringLiteral("SELECT EXTRACT(TIMEZONE FROM now())"));
    QCOMPARE(rows.size(), 1);
    bool isNumber = false;
    const double sessionOffset =
            rows.at(0).toObject().value(QLatin1String("0")).toString().toDouble(&isNumber);
    QVERIFY(isNumber);
    QCOMPARE(qRound(sessionOffset), QDateTime::currentDateTime().offsetFromUtc());
}

// The session reads rows with the reader of its kind of database (their rows are tested in
// tst_sqliterowreader, tst_pgrowreader and tst_sqlrowreader): the answer is the SQL layer's rows
// through the JSON writer, and the slot that answers with a JSON array gives the same rows. (A
// PostgreSQL NULL number, which the SQL layer gives as "0", is "": see tst_pgrowreader.)
void tst_ProjectDatabase::rows_data()
{
    QTest::addColumn<int>("backend"); // -1: the Oracle stand-in
    QTest::addColumn<QString>("sql");

    // Twelve columns bring in the keys "10" and "11", which sort before "2" as text. QJsonObject
    // keeps its keys sorted that way, so the bytes written directly by the reader have to follow
    // the same order.
    const QString twelve =
            QStringLiteral("SELECT 'a0','a1','a2','a3','a4','a5','a6','a7','a8','a9','a10','a11'");
    QTest::newRow("sqlite-twelve-columns") << int(SQLiteFile) << twelve;
    // Besides number, text, NULL and fraction the row has a blob that starts with a zero byte and
    // a text that is not valid UTF-8, where a reader could cut the value short or convert it
    // differently.
    QTest::newRow("sqlite-values")
            << int(SQLiteFile)
            << QStringLiteral("SELECT 17, 'Smith', NULL, 1.5, x'00ff41', CAST(x'ff41' AS TEXT)");
    QTest::newRow("postgres-twelve-columns") << int(Postgres) << twelve;
    QTest::newRow("postgres-values")
            << int(Postgres)
            << QStringLiteral("SELECT 17, 'Smith', NULL::text, 1.5, true, '2024-02-29'::date");
    QTest::newRow("oracle-no-rows") << -1 << QStringLiteral("SELECT 1 FROM dual");
}

void tst_ProjectDatabase::rows()
{
    QFETCH(int, backend);
    QFETCH(QString, sql);

    LoginData login;
    if (backend == Postgres) {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        login = postgresLogin(server);
    } else if (backend == SQLiteFile) {
        login = sqliteLogin(m_dir.filePath(QStringLiteral("rows.db")));
    } else {
        login = oracleLogin(QStringLiteral("Scott"));
    }
    ProjectDatabase session(login.dbType, QStringLiteral("rows"), nullptr);
    session.setLoginData(login);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());

    // The reference is read over the session's own open connection, so both sides see the same
    // database. The Oracle row expects an answer without rows, so its reference is built directly
    // from an empty array.
    const QByteArray reference = backend == -1
            ? RowReference::answer(sql, QJsonArray())
            : RowReference::sqlLayerAnswer(
                    QSqlDatabase::database(lastConnectionName(QStringLiteral("rows")), false), sql);
    AnswerWriter writer;
    writer.begin(sql);
    QCOMPARE(session.queryRows(sql, writer), ProjectDatabase::QuerySucceeded);
    QCOMPARE(writer.takeBytes(), reference);
    // The statement runs again through the slot with the array result. Its rows are put into the
    // same envelope, so that one reference serves for both ways of asking.
    QCOMPARE(RowReference::answer(sql, session.queryCustomCommand(sql)), reference);
}

void tst_ProjectDatabase::statementFailureLogged_data()
{
    QTest::addColumn<int>("backend");
    QTest::addColumn<QString>("sql");
    // The whole error line where the driver's text is known; otherwise the line must still be
    // the error object and end with it.
    QTest::addColumn<QString>("errorLine");

    for (int backend : { int(SQLiteFile), int(Postgres) }) {
        // The same three mistakes are tried on both databases; the prefix keeps the row names
        // apart.
        const char *prefix = backend == SQLiteFile ? "sqlite-" : "postgres-";
        QTest::addRow("%ssyntax-error", prefix)
                << backend << QStringLiteral("SELEC 1") << QString();
        QTest::addRow("%smissing-table", prefix)
                << backend << QStringLiteral("SELECT * FROM no_such_table") << QString();
        QTest::addRow("%snon-ascii-in-sql", prefix)
                << backend << QString::fromUtf8("SELECT * FROM \"tabelle_ä\"") << QString();
    }
    // The statements would each run alone, but two in one text count as a failure.
    QTest::newRow("sqlite-two-statements")
            << int(SQLiteFile) << QStringLiteral("SELECT 1; SELECT 2") << QString();
    // The example of the README's log.
    QTest::newRow("sqlite-readme-example")
            << int(SQLiteFile) << QStringLiteral("SELECT * FROM nowhere")
            << QStringLiteral("Error with the sql:  QSqlError(\"1\", \"Unable to execute "
                              "statement\", \"no such table: nowhere\")");
}

void tst_ProjectDatabase::statementFailureLogged()
{
    QFETCH(int, backend);
    QFETCH(QString, sql);
    QFETCH(QString, errorLine);

    LoginData login;
    if (backend == Postgres) {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        login = postgresLogin(server);
    } else {
        login = sqliteLogin(m_dir.filePath(QStringLiteral("fail.db")));
    }
    ProjectDatabase session(login.dbType, QStringLiteral("fail"), nullptr);
    session.setLoginData(login);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());

    // The SQL text is logged as a quoted text item.
    QString quotedSql;
    // Sending the statement through QDebug gives the same quoting and escaping as in the log, for
    // example for the quotes inside the non-ASCII row. The temporary has written its text by the
    // end of the line; trimming takes off the blank it adds.
    QDebug(&quotedSql) << sql;
    quotedSql = quotedSql.trimmed();
    // The driver's message can contain line breaks, so the dot has to match them as well, and the
    // two anchors make the pattern cover the whole message.
    const QRegularExpression anyErrorLine(
            QStringLiteral("\\AError with the sql:  QSqlError\\(.*\\)\\z"),
            QRegularExpression::DotMatchesEverythingOption);
    // The statement runs twice below, once through queryRows and once through queryCustomCommand.
    // Both log the error line and then the SQL, so the pair is registered twice.
    for (int round = 0; round < 2; ++round) {
        if (errorLine.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, anyErrorLine);
        else
            QTest::ignoreMessage(QtDebugMsg, qPrintable(errorLine));
        // Escaped because the statements contain an asterisk, which would otherwise act as a
        // pattern sign.
        QTest::ignoreMessage(QtDebugMsg,
                QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(quotedSql)
                        + QLatin1Char('$')));
    }
    QByteArray rows;
    QCOMPARE(queryRowsJson(session, sql, rows), ProjectDatabase::QueryFailed);
    QCOMPARE(rows, QByteArray("[]"));
    QCOMPARE(session.queryCustomCommand(sql), QJsonArray());

    // The connection stays usable.
    rows.clear();
    QCOMPARE(queryRowsJson(session, QStringLiteral("SELECT 1"), rows),
            ProjectDatabase::QuerySucceeded);
    QCOMPARE(rows, QByteArray(R"([{"0":"1"}])"));
}

// SQLite statements are prepared once and kept: a kept statement still sees schema changes, a
// new login reaches the new file, and more statements than are kept all still run.
void tst_ProjectDatabase::sqliteStatementsKept()
{
    const LoginData first = sqliteLogin(m_dir.filePath(QStringLiteral("kept-1.db")));
    ProjectDatabase session(first.dbType, QStringLiteral("kept"), nullptr);
    session.setLoginData(first);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());

    // Returns "failed" for an unsuccessful statement, which keeps it apart from the "[]" of one
    // that ran without giving rows.
    const auto rowsOf = [&session](const QString &sql) {
        QByteArray rows;
        if (queryRowsJson(session, sql, rows) != ProjectDatabase::QuerySucceeded)
            return QByteArray("failed");
        return rows;
    };
    // The same text is used throughout, so that each later run can meet the statement kept from
    // the first.
    const QString select = QStringLiteral("SELECT * FROM t");
    QCOMPARE(rowsOf(QStringLiteral("CREATE TABLE t (a INTEGER)")), QByteArray("[]"));
    QCOMPARE(rowsOf(QStringLiteral("INSERT INTO t VALUES (1)")), QByteArray("[]"));
    QCOMPARE(rowsOf(select), QByteArray(R"([{"0":"1"}])"));
    QCOMPARE(rowsOf(QStringLiteral("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'")),
            QByteArray("[]"));
    // The table has gained a column since this text was first prepared. A column count remembered
    // from then would still give one value per row.
    QCOMPARE(rowsOf(select), QByteArray(R"([{"0":"1","1":"x"}])"));
    QCOMPARE(rowsOf(QStringLiteral("DROP TABLE t")), QByteArray("[]"));
    QCOMPARE(rowsOf(QStringLiteral("CREATE TABLE t (z TEXT)")), QByteArray("[]"));
    QCOMPARE(rowsOf(QStringLiteral("INSERT INTO t VALUES ('new')")), QByteArray("[]"));
    // The table was dropped and created anew with another column, so both the old column and the
    // old row must be gone.
    QCOMPARE(rowsOf(select), QByteArray(R"([{"0":"new"}])"));

    // More distinct statements than are kept, then the first of them again.
    for (int i = 0; i < 40; ++i) {
        // The pieces around the number make up one row: for 7 the expected text is [{"0":"7"}].
        QCOMPARE(rowsOf(QStringLiteral("SELECT %1").arg(i)),
                QByteArray(R"([{"0":")" + QByteArray::number(i) + R"("}])"));
    }
    QCOMPARE(rowsOf(QStringLiteral("SELECT 0")), QByteArray(R"([{"0":"0"}])"));

    // A new login on the same session closes the connection, kept statements and all, and
    // opens the new file.
    const LoginData second = sqliteLogin(m_dir.filePath(QStringLiteral("kept-2.db")));
    session.setLoginData(second);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());
    // The second file has no table t, so the known statement has to fail now. A success would mean
    // that it still reads the first file.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error with the sql: ")));
    QTest::ignoreMessage(QtDebugMsg, "\"SELECT * FROM t\"");
    QCOMPARE(rowsOf(select), QByteArray("failed"));
    QCOMPARE(rowsOf(QStringLiteral("SELECT 0")), QByteArray(R"([{"0":"0"}])"));
}

void tst_ProjectDatabase::answerWithoutRowsNotStored_data()
{
    QTest::addColumn<QString>("sql");
    // The trailing blanks do not change what SQLite runs, but they make the statement far longer
    // than the 64 bytes the test allows. The first row consists of blanks alone, so there is
    // nothing to run.
    const QString padding(200, QLatin1Char(' '));
    QTest::newRow("blank") << padding;
    QTest::newRow("no rows") << QStringLiteral("CREATE TABLE head_test(a)") + padding;
}

// An answer without rows that cannot be stored (its statement alone is past the memory limit, and
// there is no folder to spill to) is not stored, not a success, also when nothing ran.
void tst_ProjectDatabase::answerWithoutRowsNotStored()
{
    QFETCH(QString, sql);

    const LoginData login = sqliteLogin(m_dir.filePath(QStringLiteral("head.db")));
    ProjectDatabase session(login.dbType, QStringLiteral("head"), nullptr);
    session.setLoginData(login);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("DB Con Count")));
    QVERIFY(session.connectDataBase());

    // No test creates the folder "missing", and none may, because the failure depends on its
    // absence.
    StorageLimit limit(QFile::encodeName(m_dir.filePath(QStringLiteral("missing"))), RLIM_INFINITY);
    AnswerWriter writer;
    // The limits are set before begin. With a limit of 64 and a statement of at least 200
    // characters, the answer is too large before any row is added.
    writer.setMemoryLimit(64);
    writer.setColumnsWanted(true);
    writer.begin(sql);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Answer not stored: ")));
    // Simple quotes are enough here, as these statements hold no character that QDebug would
    // escape.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QLatin1Char('"') + sql + QLatin1Char('"')));
    // AnswerNotStored is a status apart from QueryFailed: the fault lies in keeping the answer,
    // not in the statement.
    QCOMPARE(session.queryRows(sql, writer), ProjectDatabase::AnswerNotStored);
}

// Creates a QCoreApplication, which Qt needs to find its SQL driver plugins, and does without a
// display.
QTEST_GUILESS_MAIN(tst_ProjectDatabase)

#include "tst_projectdatabase.moc"
