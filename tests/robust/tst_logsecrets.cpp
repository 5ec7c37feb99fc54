/*
 * Each data row of login() posts a login and two statements over HTTP to one gateway process and
 * stores its password in a list shared by the tests. shortPassword() then provokes driver errors
 * and waits for their unaltered text in the log. logHasNoPassword() stops the gateway and searches
 * all it wrote for the stored passwords. It therefore depends on login() having run first, both
 * for the list and for the failures it expects to find logged.
 */
#include "gatewayprocess.h"
#include "testsupport.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// Drives logins of every driver, successful and failed, through the gateway binary, then reads
// the whole log of the run: none of the passwords used may appear in it.
class tst_LogSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void login_data();
    void login();
    void shortPassword_data();
    void shortPassword();
    // Qt Test runs the slots in declaration order; this one stays last because it stops the
    // gateway the others need.
    void logHasNoPassword();

private:
    int post(const QByteArray &path, const QJsonObject &message);

    TestSupport::Postgres pg;
    // Declared before gateway, so destroyed after it: the directory with the SQLite files outlives
    // the gateway object.
    QTemporaryDir dir;
    GatewayProcess gateway;
    // Filled by login() alone. The passwords of shortPassword() stay out, since ordinary log text
    // contains them and the final search would fail.
    QStringList passwords;
};

void tst_LogSecrets::initTestCase()
{
    REQUIRE_POSTGRES(pg);
    QVERIFY(dir.isValid());
    QVERIFY2(gateway.start(), qPrintable(gateway.errorString()));
}

int tst_LogSecrets::post(const QByteArray &path, const QJsonObject &message)
{
    const QByteArray request =
            TestSupport::post(path, QJsonDocument(message).toJson(QJsonDocument::Compact));
    return TestSupport::answer(TestSupport::exchange(gateway.port(), request, 15000)).status;
}

void tst_LogSecrets::login_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<QString>("dbName");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("status");

    const int freePort = TestSupport::freePort();

    // The rows run in order against one gateway: logins replace one another.
    QTest::newRow("sqlite") << 0 << dir.filePath(QStringLiteral("secrets.db"))
                            << QStringLiteral("sqlite_user") << QStringLiteral("sqlite-Pw-41a") << 0
                            << 200;
    // SQLite creates a missing file but not a missing directory, so this open fails.
    QTest::newRow("sqlite-unopenable")
            << 0 << dir.filePath(QStringLiteral("missing/secrets.db"))
            << QStringLiteral("sqlite_user") << QStringLiteral("sqlite-Pw-52b") << 0 << 401;
    QTest::newRow("postgres") << 1 << pg.database << pg.user << pg.password << pg.port << 200;
    QTest::newRow("postgres-wrong-password")
            << 1 << pg.database << pg.user << QStringLiteral("pg-Pw-63c") << pg.port << 401;
    // Quotes, backslashes and blanks are escaped in the driver's connection string and in
    // the log's quoting.
    QTest::newRow("postgres-password-to-escape")
            << 1 << pg.database << pg.user << QStringLiteral("pg Pw 'quoted' \\74d\"") << pg.port
            << 401;
    // Errors that echo the user or the database name.
    QTest::newRow("postgres-unknown-user") << 1 << pg.database << QStringLiteral("no_user_85e")
                                           << QStringLiteral("pg-Pw-85e") << pg.port << 401;
    // The password is the right one here, so the server gets past authentication and the error is
    // about the database.
    QTest::newRow("postgres-unknown-database")
            << 1 << QStringLiteral("no_database_96f") << pg.user << pg.password << pg.port << 401;
    QTest::newRow("postgres-nothing-listening")
            << 1 << pg.database << pg.user << QStringLiteral("pg-Pw-07g") << freePort << 401;
    QTest::newRow("oracle-driver-not-loaded")
            << 2 << QStringLiteral("SCOTT") << QStringLiteral("scott")
            << QStringLiteral("oci-Pw-18h") << 1521 << 401;
    QTest::newRow("postgres-after-oracle")
            << 1 << pg.database << pg.user << pg.password << pg.port << 200;
}

void tst_LogSecrets::login()
{
    QFETCH(int, dbType);
    QFETCH(QString, dbName);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, port);
    QFETCH(int, status);

    QVERIFY(!password.isEmpty());
    // Stored before the request, so the password is still searched for when a check below ends
    // this row early.
    passwords << password;
    const QJsonObject login{
        { QStringLiteral("MessageType"), QStringLiteral("Login") },
        { QStringLiteral("serverAdr"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("serverPort"), port },
        { QStringLiteral("tnsName"), QStringLiteral("127.0.0.1:%1/XE").arg(port) },
        { QStringLiteral("dbName"), dbName },
        { QStringLiteral("dbUserName"), user },
        { QStringLiteral("dbPassword"), password },
        { QStringLiteral("dbType"), dbType },
    };
    QCOMPARE(post("/login", login), status);

    // Statements that succeed and fail log through the session too.
    for (const QString &sql : { QStringLiteral("SELECT 1"), QStringLiteral("SELEC 1") }) {
        const QJsonObject query{ { QStringLiteral("MessageType"), QStringLiteral("Query") },
            { QStringLiteral("queryString"), sql } };
        // Some rows have just failed to log in, so the status may differ by row; what matters is
        // that an answer came and the statement reached the gateway.
        QVERIFY(post("/runquery", query) != 0);
    }
}

// A password of one or two characters occurs inside the drivers' own words: those stay whole,
// since blanking each occurrence would spell the password out by its gaps.
void tst_LogSecrets::shortPassword_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("line");

    // Both passwords occur in this text: "e" in several places and "at" inside "statement".
    // Blanking either would break the match.
    const QByteArray statementFailed = "\"Unable to execute statement\"";
    QTest::newRow("sqlite-one-character") << 0 << QStringLiteral("e") << statementFailed;
    QTest::newRow("sqlite-two-characters") << 0 << QStringLiteral("at") << statementFailed;
    const QByteArray loginFailed = "password authentication failed for user";
    QTest::newRow("postgres-one-character") << 1 << QStringLiteral("a") << loginFailed;
    QTest::newRow("postgres-two-characters") << 1 << QStringLiteral("as") << loginFailed;
}

void tst_LogSecrets::shortPassword()
{
    QFETCH(int, dbType);
    QFETCH(QString, password);
    QFETCH(QByteArray, line);

    // The log covers the whole run and earlier logins may have written the same text, so only a
    // rise in the count proves that this row logged it.
    const int before = gateway.log().count(line);
    const QJsonObject login{
        { QStringLiteral("MessageType"), QStringLiteral("Login") },
        { QStringLiteral("serverAdr"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("serverPort"), pg.port },
        { QStringLiteral("dbName"),
                dbType == 0 ? dir.filePath(QStringLiteral("short.db")) : pg.database },
        { QStringLiteral("dbUserName"), pg.user },
        { QStringLiteral("dbPassword"), password },
        { QStringLiteral("dbType"), dbType },
    };
    QCOMPARE(post("/login", login), dbType == 0 ? 200 : 401);
    // SQLite accepts the login whatever the password, so the error text has to come from a
    // statement on a table that does not exist.
    if (dbType == 0) {
        const QJsonObject query{ { QStringLiteral("MessageType"), QStringLiteral("Query") },
            { QStringLiteral("queryString"), QStringLiteral("SELECT * FROM nowhere") } };
        QCOMPARE(post("/runquery", query), 400);
    }
    // The gateway is another process, and its log text may arrive after its HTTP answer, hence the
    // repeated look.
    QTRY_VERIFY2_WITH_TIMEOUT(gateway.log().count(line) > before, gateway.log().constData(), 15000);
}

void tst_LogSecrets::logHasNoPassword()
{
    // With an empty list the loop below would pass without checking anything.
    QVERIFY(!passwords.isEmpty());
    // Stopping first lets the search cover what is logged during shutdown too.
    VERIFY_CLEAN_STOP(gateway);
    const QByteArray log = gateway.log() + gateway.output();
    // The log was read: it holds the failed logins and the failed statement.
    QVERIFY2(log.contains("Db login failed for user"), log.constData());
    QVERIFY2(log.contains("SELEC 1"), log.constData());

    for (const QString &password : qAsConst(passwords)) {
        // As written, and as the log's quoting writes it.
        QString quoted;
        // QDebug writes the string in quotes, with inner quotes and backslashes escaped, and a
        // blank after it. Trimming and cutting one character at each end leaves the escaped text:
        // a password ending in \74d" becomes one ending in \\74d\".
        QDebug(&quoted) << password;
        quoted = quoted.trimmed().mid(1);
        quoted.chop(1);
        for (const QString &form : { password, quoted }) {
            QVERIFY2(!log.contains(form.toUtf8()),
                    qPrintable(QStringLiteral("\"%1\" in the log:\n%2")
                                       .arg(form, QString::fromUtf8(log))));
        }
    }
}

QTEST_GUILESS_MAIN(tst_LogSecrets)
#include "tst_logsecrets.moc"
