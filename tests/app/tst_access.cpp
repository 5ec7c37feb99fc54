/*
 * Drives the gateway as a separate process over real sockets and judges it by its answers, its log
 * and its exit status. The setup step writes one token file and two certificate pairs into a
 * temporary folder, and the tests build their command lines from these. A test starts its own
 * gateway, sends requests through the call and query helpers, and stops the process before it
 * reads the log for the last time. In the data-driven tests this happens anew for each row, so a
 * row must not depend on what an earlier one left in the folder.
 */
#include "gatewayprocess.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

// Who may use the gateway binary: the token file (-tokens) and its refusals, the access log's
// token names, read-only tokens on SQLite and PostgreSQL, HTTPS (-tls-cert, -tls-key) checked by
// a client that verifies the certificate, and SIGHUP reloading both.
class tst_Access : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test pairs a slot with the one of the same name plus _data: the _data slot fills a table,
    // and the test slot then runs once per row, fetching the columns by name.
    void refusedStart_data();
    void refusedStart();
    void permissions_data();
    void permissions();
    void readOnlySqlite_data();
    void readOnlySqlite();
    void readOnlyPostgres_data();
    void readOnlyPostgres();
    void sessionsOfTokens();
    void https();
    void reload();

private:
    // Shared by all tests and deleted with the test object. The files written by initTestCase are
    // only read afterwards; a test that changes files does so under names of its own.
    QTemporaryDir m_dir;
};

namespace {

using TestSupport::Answer;
using TestSupport::CertificateKey;
using TestSupport::json;
using TestSupport::makeCertificate;
using TestSupport::queryMessage;
using TestSupport::readUntilClosed;
using TestSupport::sqliteLogin;
using TestSupport::withHeader;
using TestSupport::writeFile;

// Milliseconds for a single wait. A call over TLS waits once for the handshake and again for the
// answer, so it can take longer than this in total.
constexpr int Timeout = GatewayProcess::DefaultTimeoutMs;

// The tokens of the tests, and the token file that lists them.
const QByteArray AdminToken = "admin-4f1c9a0e7d3b2a6f";
// May read but not log in: its SELECT on /runquery is answered, its /login is refused with 403.
const QByteArray ReaderToken = "reader-8e2d5c7b1a9f0e3d";
// Holds only the metrics permission, which makes it the token that is known and still refused on
// /runquery.
const QByteArray ScraperToken = "scraper-0b7e3f9a2c4d6e8f";
// Has the query permission, as the admin token does, but another name and hash. The session test
// needs it to show that equal permissions do not open another token's session.
const QByteArray WorkerToken = "worker-5a3c1e7f9b2d4a6c";

// Gives the SHA-256 of the token as 64 lower-case hex digits, the form in which the token file
// lists it. The file therefore never holds the token itself.
QByteArray hashOf(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

// Besides the four tokens, the text has a comment, a blank line, an indented line and a
// comma-separated permission list. Every test that starts with this file thus also depends on the
// gateway accepting these forms.
QByteArray tokenFile()
{
    return "# name permissions sha256\n\nadmin login,query " + hashOf(AdminToken)
            + "\n  reader read " + hashOf(ReaderToken) + "\nscraper metrics " + hashOf(ScraperToken)
            + "\nworker query " + hashOf(WorkerToken) + "\n";
}

// Takes the whole header value, scheme included, so that a test can also send a wrong scheme or a
// scheme with no token after it.
QByteArray withAuthorization(const QByteArray &request, const QByteArray &authorization)
{
    return withHeader(request, "Authorization", authorization);
}

QByteArray bearer(const QByteArray &token)
{
    return "Bearer " + token;
}

// The answer to a request on a new connection; over TLS when `authority` is given, trusting only
// that certificate.
Answer call(quint16 port, const QByteArray &request, const QSslCertificate *authority = nullptr)
{
    if (!authority)
        return TestSupport::answer(TestSupport::exchange(port, request, Timeout));
    // The gateway's own certificate file doubles as the authority here: a test passes the
    // certificate it expects the gateway to present.
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the list of trusted authorities instead of adding to it, so the system's
    // certificates cannot make a handshake succeed.
    tls.setCaCertificates({ *authority });
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket.setSslConfiguration(tls);
    // The host given here is also the name that Qt checks against the certificate, so the
    // certificate has to be valid for 127.0.0.1.
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    // Returns before the request is written, so nothing is sent to a peer that failed
    // verification. The tests recognise this default answer by its status 0. A timeout looks the
    // same, which is why they also make a successful call to the same port with the right
    // certificate.
    if (!socket.waitForEncrypted(Timeout))
        return Answer();
    socket.write(request);
    return TestSupport::answer(readUntilClosed(socket, Timeout));
}

// Posts the statement to /runquery with the token as bearer. Each call opens a new connection, so
// two calls in a row share nothing on the client's side.
Answer query(quint16 port, const QByteArray &token, const QByteArray &sql,
        const QSslCertificate *authority = nullptr)
{
    return call(port,
            withAuthorization(TestSupport::post("/runquery", queryMessage(sql)), bearer(token)),
            authority);
}

// Returns the value of the X-Db-Error-Code header, such as 25006, or an empty array when there is
// none. The pattern is case-sensitive and needs the line break after the value.
QByteArray errorCode(const Answer &answer)
{
    const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("X-Db-Error-Code: (\\w+)\r\n"))
                    .match(QString::fromLatin1(answer.headers));
    return match.captured(1).toLatin1();
}

// Starts the gateway on 127.0.0.1 and a free port with the arguments.
bool start(GatewayProcess &gateway, const QStringList &arguments)
{
    // Port 0 lets the system pick a free port, so the tests do not collide with other programs;
    // gateway.port() is to be used only after waitForPort has succeeded. If the launch fails, the
    // wait is skipped and the caller reports errorString().
    return gateway.launch(QStringList{ QStringLiteral("-port"), QStringLiteral("0"),
                                  QStringLiteral("-bind"), QStringLiteral("127.0.0.1") }
                   + arguments)
            && gateway.waitForPort();
}

// Starts the gateway with the token file and `pool` connections, logged in (as the admin token) to
// the SQLite file `database` and with an empty table item (n) in it.
bool startOnItems(GatewayProcess &gateway, const QString &tokens, const QString &database, int pool)
{
    // No login file is passed, so the database is chosen by the /login request below, and the
    // table can be created only after that has succeeded. CREATE TABLE fails if the table exists,
    // so callers remove the database file first.
    if (!start(gateway,
                { QStringLiteral("-tokens"), tokens, QStringLiteral("-pool"),
                        QString::number(pool) }))
        return false;
    return call(gateway.port(),
                   withAuthorization(TestSupport::post("/login", json(sqliteLogin(database))),
                           bearer(AdminToken)))
                    .status
            == 200
            && query(gateway.port(), AdminToken, "CREATE TABLE item (n)").status == 200;
}

} // namespace

// Runs once before the other tests. If a check fails here, Qt Test runs none of them, so they can
// take these files for granted.
void tst_Access::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("tokens")), tokenFile()));
    // Leaves first.pem and first.key in the folder, the names that the tests use later.
    QVERIFY(makeCertificate(
            m_dir.path(), QStringLiteral("first"), CertificateKey::EcPrime256v1, Timeout));
    // A second, unrelated pair: its key does not fit the first certificate, a client trusting it
    // must refuse the first one, and the reload test switches to it.
    QVERIFY(makeCertificate(
            m_dir.path(), QStringLiteral("second"), CertificateKey::EcPrime256v1, Timeout));
}

// A token file or TLS files that do not load: one line on standard error, status 2. DIR stands
// for the test's folder; its "bad" file holds `content`.
void tst_Access::refusedStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A null value means that no "bad" file is written for the row. Rows that use other files
    // leave it null.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("line");

    const QString tokens = QStringLiteral("-tokens");
    const QString bad = QStringLiteral("DIR/bad");
    // A well-formed hash, so that a row using it whole is refused for the mistake it is named
    // after and not for its hash.
    const QByteArray hash = hashOf("x");
    auto invalid = [](int line, const QByteArray &reason) {
        return "Invalid token file \"DIR/bad\": line " + QByteArray::number(line) + ": " + reason
                + '.';
    };
    QTest::newRow("missing-file")
            << QStringList{ tokens, QStringLiteral("DIR/none") } << QByteArray()
            << QByteArray("Cannot read token file \"DIR/none\": No such file or directory");
    QTest::newRow("two-fields") << QStringList{ tokens, bad } << QByteArray("a query\n")
                                << invalid(1, "expected NAME PERMISSIONS SHA256");
    QTest::newRow("four-fields") << QStringList{ tokens, bad } << "a query " + hash + " x\n"
                                 << invalid(1, "expected NAME PERMISSIONS SHA256");
    QTest::newRow("bad-name") << QStringList{ tokens, bad } << "# c\nbad/name query " + hash
                              << invalid(2, "invalid name \"bad/name\"");
    QTest::newRow("unknown-permission") << QStringList{ tokens, bad } << "a query,write " + hash
                                        << invalid(1, "unknown permission \"write\"");
    // Splitting "query," at the comma leaves an empty second permission, which is reported as
    // unknown and not ignored.
    QTest::newRow("empty-permission") << QStringList{ tokens, bad } << "a query, " + hash
                                      << invalid(1, "unknown permission \"\"");
    // 63 digits, one too few; the next row has the right length of 64 but ends in g, which is not
    // a hex digit. Both must give the same message.
    QTest::newRow("short-hash") << QStringList{ tokens, bad } << "a read " + hash.left(63)
                                << invalid(1, "the hash is not 64 hex digits");
    QTest::newRow("not-hex") << QStringList{ tokens, bad } << "a read " + hash.left(63) + "g"
                             << invalid(1, "the hash is not 64 hex digits");
    // A device would be read without end, a FIFO waited on: only a regular file is read.
    QTest::newRow("device") << QStringList{ tokens, QStringLiteral("/dev/zero") } << QByteArray()
                            << QByteArray(
                                       "Cannot read token file \"/dev/zero\": not a regular file");
    QTest::newRow("name-twice") << QStringList{ tokens, bad }
                                << "a read " + hash + "\na login " + hashOf("y")
                                << invalid(2, "the name \"a\" comes twice");
    // The reverse case: different names with one hash. The message names the first holder, a,
    // while the line is that of the second, 3 because the blank line counts.
    QTest::newRow("hash-twice") << QStringList{ tokens, bad }
                                << "a read " + hash + "\n\nb login " + hash
                                << invalid(3, "the hash of \"a\" comes twice");

    const QString cert = QStringLiteral("-tls-cert");
    const QString key = QStringLiteral("-tls-key");
    // The named file exists and is valid, so the refusal can come only from the missing partner
    // option.
    QTest::newRow("cert-without-key")
            << QStringList{ cert, QStringLiteral("DIR/first.pem") } << QByteArray()
            << QByteArray("-tls-cert and -tls-key go together: -tls-key is missing.");
    QTest::newRow("key-without-cert")
            << QStringList{ key, QStringLiteral("DIR/first.key") } << QByteArray()
            << QByteArray("-tls-cert and -tls-key go together: -tls-cert is missing.");
    QTest::newRow("cert-missing")
            << QStringList{ cert, QStringLiteral("DIR/none"), key, QStringLiteral("DIR/first.key") }
            << QByteArray()
            << QByteArray("Cannot read certificate file \"DIR/none\": No such file or directory");
    QTest::newRow("cert-device")
            << QStringList{ cert, QStringLiteral("/dev/zero"), key,
                   QStringLiteral("DIR/first.key") }
            << QByteArray()
            << QByteArray("Cannot read certificate file \"/dev/zero\": not a regular file");
    QTest::newRow("cert-not-pem")
            << QStringList{ cert, bad, key, QStringLiteral("DIR/first.key") }
            << QByteArray("not a certificate")
            << QByteArray("Invalid certificate file \"DIR/bad\": no PEM certificate.");
    // The file is readable PEM, but it holds a certificate and no private key, so reading PEM
    // alone is not enough to be accepted.
    QTest::newRow("key-is-a-certificate")
            << QStringList{ cert, QStringLiteral("DIR/first.pem"), key,
                   QStringLiteral("DIR/first.pem") }
            << QByteArray()
            << QByteArray("Invalid key file \"DIR/first.pem\": no unencrypted PEM private key.");
    // Each file is valid on its own; only comparing the key with the certificate reveals the
    // mismatch.
    QTest::newRow("key-of-another-certificate")
            << QStringList{ cert, QStringLiteral("DIR/first.pem"), key,
                   QStringLiteral("DIR/second.key") }
            << QByteArray()
            << QByteArray("Key file \"DIR/second.key\" does not match certificate file "
                          "\"DIR/first.pem\".");
}

void tst_Access::refusedStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, line);

    const QString bad = m_dir.filePath(QStringLiteral("bad"));
    // The previous row may have left this file behind. Without the removal, a row that writes none
    // could find old content.
    QFile::remove(bad);
    if (!content.isNull())
        QVERIFY(writeFile(bad, content));
    // The folder's path is known only at run time, so the rows carry DIR, and it is replaced both
    // in the arguments and in the expected line.
    arguments.replaceInStrings(QStringLiteral("DIR"), m_dir.path());
    line.replace("DIR", m_dir.path().toLocal8Bit());

    GatewayProcess gateway;
    // Uses launch and not start, because the process is expected to exit without ever reporting a
    // port.
    QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
    // The exit is awaited before the output is compared. The comparison is for the whole log, so a
    // second line would fail the test, as would anything on standard output.
    QCOMPARE(gateway.waitForExit(), 2);
    QCOMPARE(gateway.log(), line + '\n');
    QCOMPARE(gateway.output(), QByteArray());
}

// Each request and its answer with the token file.
void tst_Access::permissions_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("user"); // the access log's last field

    const QByteArray select = TestSupport::post("/runquery", queryMessage("SELECT 1"));
    const QByteArray metrics = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Stands for a request without credentials in the rows below.
    const QByteArray null;
    QTest::newRow("no-token") << select << null << 401 << QByteArray("-");
    // Sends the name of an entry in the token file in place of its token. Names are no secret and
    // must not be accepted.
    QTest::newRow("unknown-token") << select << bearer("admin") << 401 << QByteArray("-");
    // The token is right but the scheme is not, so the answer is the same as for no token.
    QTest::newRow("another-scheme") << select << "Basic " + AdminToken << 401 << QByteArray("-");
    QTest::newRow("bearer-without-token")
            << select << QByteArray("Bearer") << 401 << QByteArray("-");
    // A valid token with one more character: the whole value has to match, not just its beginning.
    QTest::newRow("token-with-a-tail")
            << select << bearer(AdminToken + "x") << 401 << QByteArray("-");
    QTest::newRow("query") << select << bearer(AdminToken) << 200 << QByteArray("admin");
    // The scheme is matched without regard to case, and more than one space may follow it.
    QTest::newRow("scheme-in-any-case")
            << select << "bEARER  " + AdminToken << 200 << QByteArray("admin");
    QTest::newRow("read") << select << bearer(ReaderToken) << 200 << QByteArray("reader");
    // The scraper token gets 404 on an unknown path, so 403 here shows that /RunQuery is held to
    // the query rules despite its different case.
    QTest::newRow("query-path-cased") << TestSupport::post("/RunQuery", queryMessage("SELECT 1"))
                                      << bearer(ScraperToken) << 403 << QByteArray("scraper");
    QTest::newRow("query-without-permission")
            << select << bearer(ScraperToken) << 403 << QByteArray("scraper");
    QTest::newRow("login-without-permission") << TestSupport::post("/login", "{}")
                                              << bearer(ReaderToken) << 403 << QByteArray("reader");
    QTest::newRow("metrics") << metrics << bearer(ScraperToken) << 200 << QByteArray("scraper");
    // Permissions are not ranked: login and query together do not include metrics.
    QTest::newRow("metrics-without-permission")
            << metrics << bearer(AdminToken) << 403 << QByteArray("admin");
    QTest::newRow("metrics-no-token") << metrics << null << 401 << QByteArray("-");
    // Any valid token passes on a path that needs no particular permission, and the answer is then
    // the ordinary 404. Without a token, the next row gets 401 and does not learn that the path
    // does not exist.
    QTest::newRow("other-path-any-token") << TestSupport::post("/nowhere", "")
                                          << bearer(ScraperToken) << 404 << QByteArray("scraper");
    QTest::newRow("other-path-no-token")
            << TestSupport::post("/nowhere", "") << null << 401 << QByteArray("-");
    QTest::newRow("health-exempt") << QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                   << null << 200 << QByteArray("-");
    QTest::newRow("console-exempt") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                    << null << 200 << QByteArray("-");
    // The exemption covers GET on this path, not the path as such: a POST to it without a token
    // gets 401.
    QTest::newRow("health-post-needs-a-token")
            << TestSupport::post("/health", "") << null << 401 << QByteArray("-");
    // A page of another site is refused before its token is looked at.
    QByteArray crossSite = select;
    // Puts the Origin header in front of the blank line that ends the headers.
    crossSite.replace("\r\n\r\n", "\r\nOrigin: http://evil.example\r\n\r\n");
    QTest::newRow("origin-before-missing-token") << crossSite << null << 403 << QByteArray("-");
    // The token is valid, yet the log names no user. In "metrics-without-permission" the same
    // token is logged as admin with its 403, so the "-" here shows that the origin was checked
    // first.
    QTest::newRow("origin-before-token")
            << crossSite << bearer(AdminToken) << 403 << QByteArray("-");
}

void tst_Access::permissions()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    QFETCH(QByteArray, user);

    const QString database = m_dir.filePath(QStringLiteral("permissions.db"));
    const QString login = m_dir.filePath(QStringLiteral("permissions.json"));
    // The gateway logs in from this file at startup, so rows with a token that may not log in can
    // still run a statement.
    QVERIFY(writeFile(login, json(sqliteLogin(database))));
    GatewayProcess gateway;
    QVERIFY2(start(gateway,
                     { QStringLiteral("-tokens"), m_dir.filePath(QStringLiteral("tokens")),
                             QStringLiteral("-login"), login, QStringLiteral("-access-log") }),
            qPrintable(gateway.errorString()));

    const Answer answer = call(gateway.port(), withAuthorization(request, authorization));
    QCOMPARE(answer.status, status);
    // Whatever is wrong with the credentials, the body is the same, so the client cannot tell an
    // unknown token from a missing one. The WWW-Authenticate header tells it which scheme to use.
    if (status == 401) {
        QCOMPARE(answer.body, QByteArray(R"({"Message":"Unauthorized","Status":"Fail"})"));
        QVERIFY2(answer.headers.contains("WWW-Authenticate: Bearer realm=\"dbgateway\"\r\n"),
                answer.headers.constData());
    } else if (status == 403) {
        // There are two kinds of 403, and the body tells them apart: a request that carries an
        // Origin header was refused for its origin, the others for lack of a permission.
        QCOMPARE(answer.body,
                request.contains("\r\nOrigin: ")
                        ? QByteArray(R"({"Message":"Forbidden Origin","Status":"Fail"})")
                        : QByteArray(R"({"Message":"Forbidden","Status":"Fail"})"));
    }
    // The access log line names the token, and nothing but that line comes of a refusal.
    const QByteArray tail = ' ' + QByteArray::number(status) + ' ';
    // The access log line may be written after the client has its answer, so the test waits for
    // the status to appear before it stops the gateway.
    QVERIFY2(gateway.waitForLog(tail), gateway.log().constData());
    VERIFY_CLEAN_STOP(gateway);
    const QByteArray log = gateway.log();
    const QRegularExpression line(
            QStringLiteral("\n127\\.0\\.0\\.1 [A-Z]+ /\\S* %1 \\d+ \\d+\\.\\d\\d %2\n")
                    .arg(status)
                    .arg(QRegularExpression::escape(QString::fromLatin1(user))));
    QVERIFY2(line.match(QString::fromLatin1(log)).hasMatch(), log.constData());
    // Holds for every row, accepted or refused: a token sent by a client must not end up in the
    // log.
    for (const QByteArray &token : { AdminToken, ReaderToken, ScraperToken })
        QVERIFY2(!log.contains(token), log.constData());
    if (status == 401 || status == 403)
        QVERIFY2(!log.contains("Error with the sql"), log.constData());
}

// A read token's statements on SQLite: reading works, every change is refused by the database,
// and the file is as it was.
void tst_Access::readOnlySqlite_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");

    QTest::newRow("select") << QByteArray("SELECT count(*) FROM item") << 200 << QByteArray();
    // 8 is SQLite's code for an attempt to write a read-only database. It shows that SQLite itself
    // refused the statement, which a plain 400 would not.
    QTest::newRow("insert") << QByteArray("INSERT INTO item VALUES (9)") << 400 << QByteArray("8");
    QTest::newRow("delete") << QByteArray("DELETE FROM item") << 400 << QByteArray("8");
    QTest::newRow("create") << QByteArray("CREATE TABLE other (x)") << 400 << QByteArray("8");
    // Changes a number in the header of the database file and no table, so it checks that more
    // than INSERT and the like is refused.
    QTest::newRow("pragma-write") << QByteArray("PRAGMA user_version = 7") << 400
                                  << QByteArray("8");
    // The code is left empty, which skips its comparison. What counts is the 400 and that the file
    // does not exist afterwards.
    QTest::newRow("attach-new-file")
            << QByteArray("ATTACH DATABASE 'DIR/attached.db' AS more") << 400 << QByteArray();
}

void tst_Access::readOnlySqlite()
{
    QFETCH(QByteArray, sql);
    QFETCH(int, status);
    QFETCH(QByteArray, code);

    const QString database = m_dir.filePath(QStringLiteral("readonly.db"));
    // Every row uses this file name, and startOnItems could not create its table in the database
    // of the row before.
    QFile::remove(database);
    sql.replace("DIR", m_dir.path().toUtf8());
    GatewayProcess gateway;
    QVERIFY2(startOnItems(gateway, m_dir.filePath(QStringLiteral("tokens")), database, 2),
            qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();
    // With one row in the table, a DELETE that got through would be seen in the count below.
    QCOMPARE(query(port, AdminToken, "INSERT INTO item VALUES (1)").status, 200);

    const Answer answer = query(port, ReaderToken, sql);
    QCOMPARE(answer.status, status);
    if (status == 400)
        QCOMPARE(answer.body, QByteArray(R"({"Message":"Query Failed","Status":"Fail"})"));
    if (!code.isEmpty())
        QCOMPARE(errorCode(answer), code);

    // Nothing changed: the one row, no other table, the version 0, no attached file.
    const Answer check = query(port, AdminToken,
            "SELECT (SELECT count(*) FROM item), (SELECT count(*) FROM sqlite_master), "
            "(SELECT user_version FROM pragma_user_version)");
    QCOMPARE(check.status, 200);
    QVERIFY2(check.body.contains(R"([{"0":"1","1":"1","2":"0"}])"), check.body.constData());
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("attached.db"))));
    // The query token still writes.
    QCOMPARE(query(port, AdminToken, "INSERT INTO item VALUES (2)").status, 200);
    VERIFY_CLEAN_STOP(gateway);
}

// A read token's statements on PostgreSQL cannot leave the read-only transaction they run in.
void tst_Access::readOnlyPostgres_data()
{
    QTest::addColumn<QByteArray>("sql");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("code");

    QTest::newRow("select") << QByteArray("SELECT count(*) FROM ro_item") << 200 << QByteArray();
    // 25006 is PostgreSQL's code for a write in a read-only transaction.
    QTest::newRow("delete") << QByteArray("DELETE FROM ro_item") << 400 << QByteArray("25006");
    // The statement begins with WITH and ends in a SELECT, but deletes on the way. Judging it by
    // its first word would not do; the database has to refuse it.
    QTest::newRow("writable-cte") << QByteArray(
            "WITH gone AS (DELETE FROM ro_item RETURNING n) SELECT count(*) FROM gone")
                                  << 400 << QByteArray("25006");
    // PostgreSQL reports 42601, a syntax error, when one prepared statement holds several
    // commands. Neither part runs, so the COMMIT cannot end the read-only transaction ahead of the
    // DELETE.
    QTest::newRow("commit-then-delete")
            << QByteArray("COMMIT; DELETE FROM ro_item") << 400 << QByteArray("42601");
    QTest::newRow("read-write-then-delete")
            << QByteArray("SET TRANSACTION READ WRITE; DELETE FROM ro_item") << 400
            << QByteArray("42601");
    // A single SELECT that tries to lift the restriction from inside. PostgreSQL does not let a
    // transaction become read-write once a query has begun in it and answers 25001.
    QTest::newRow("read-write-in-a-statement")
            << QByteArray("SELECT set_config('transaction_read_only', 'off', true)") << 400
            << QByteArray("25001");
    // Allowed, but only inside the transaction, which is rolled back: the next statement is
    // refused as before (below).
    QTest::newRow("default-off") << QByteArray(
            "SELECT set_config('default_transaction_read_only', 'off', false)")
                                 << 200 << QByteArray();
    // Reads like a query, but nextval advances the sequence, which counts as a write.
    QTest::newRow("function-that-writes")
            << QByteArray("SELECT nextval('ro_sequence')") << 400 << QByteArray("25006");
}

void tst_Access::readOnlyPostgres()
{
    QFETCH(QByteArray, sql);
    QFETCH(int, status);
    QFETCH(QByteArray, code);

    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    const QString loginFile = m_dir.filePath(QStringLiteral("postgres.json"));
    QVERIFY(writeFile(loginFile,
            QJsonDocument(TestSupport::postgresLogin(server, server.password)).toJson()));
    GatewayProcess gateway;
    QVERIFY2(start(gateway,
                     { QStringLiteral("-tokens"), m_dir.filePath(QStringLiteral("tokens")),
                             QStringLiteral("-login"), loginFile }),
            qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();
    // The tables live on a server that outlasts the gateway, and a failed check returns before the
    // drops at the end. Dropping leftovers first gives each row the same two rows and a new
    // sequence. The statements are sent one by one, because several in one request are refused.
    for (const char *setUp : { "DROP TABLE IF EXISTS ro_item",
                 "DROP SEQUENCE IF EXISTS ro_sequence", "CREATE TABLE ro_item (n int)",
                 "INSERT INTO ro_item VALUES (1), (2)", "CREATE SEQUENCE ro_sequence" })
        QCOMPARE(query(port, AdminToken, setUp).status, 200);

    const Answer answer = query(port, ReaderToken, sql);
    QCOMPARE(answer.status, status);
    if (!code.isEmpty())
        QCOMPARE(errorCode(answer), code);
    // Whatever the statement did, the next one is still read-only, and nothing changed.
    const Answer next = query(port, ReaderToken, "DELETE FROM ro_item");
    QCOMPARE(next.status, 400);
    // Other errors would give 400 too; only the code shows that the statement met a read-only
    // transaction again.
    QCOMPARE(errorCode(next), QByteArray("25006"));
    const Answer check = query(port, AdminToken,
            "SELECT (SELECT count(*) FROM ro_item), (SELECT last_value FROM ro_sequence), "
            "current_setting('default_transaction_read_only')");
    QCOMPARE(check.status, 200);
    // The two rows are still there, and "off" shows that the read token's statements left no
    // read-only default on the connection that answers the admin token.
    QVERIFY2(check.body.contains(R"([{"0":"2","1":"1","2":"off"}])"), check.body.constData());
    QCOMPARE(query(port, AdminToken, "DROP TABLE ro_item").status, 200);
    QCOMPARE(query(port, AdminToken, "DROP SEQUENCE ro_sequence").status, 200);
    VERIFY_CLEAN_STOP(gateway);
}

// A session is its token's: another token is not told it exists; a read token's session is
// read-only.
void tst_Access::sessionsOfTokens()
{
    const QString database = m_dir.filePath(QStringLiteral("sessions.db"));
    QFile::remove(database);
    GatewayProcess gateway;
    QVERIFY2(startOnItems(gateway, m_dir.filePath(QStringLiteral("tokens")), database, 3),
            qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();

    // Returns the session id, the 32 bytes after the first 12 of the body, or an empty array if no
    // session was opened. A body that is too short gives fewer bytes, so the size checks below
    // catch both cases.
    const auto openSession = [port](const QByteArray &token) {
        const Answer answer =
                call(port, withAuthorization(TestSupport::post("/session", {}), bearer(token)));
        return answer.status == 200 ? answer.body.mid(12, 32) : QByteArray();
    };
    // Sends the token and the session id separately, so a test can pair one token with the session
    // of another.
    const auto inSession = [port](const QByteArray &token, const QByteArray &session,
                                   const QByteArray &sql) {
        const QByteArray request = withAuthorization(
                TestSupport::post("/runquery", queryMessage(QString::fromUtf8(sql))),
                bearer(token));
        return call(port, withHeader(request, "X-Db-Session", session));
    };
    const QByteArray admins = openSession(AdminToken);
    const QByteArray readers = openSession(ReaderToken);
    QCOMPARE(admins.size(), 32);
    QCOMPARE(readers.size(), 32);

    const QByteArray unknown = R"({"Message":"Unknown Session","Status":"Fail"})";
    // The reader has fewer permissions than the session's owner, the worker the same query
    // permission. Both get 404 and not 403, so neither learns that the id is in use.
    for (const QByteArray &other : { ReaderToken, WorkerToken }) {
        const Answer answer = inSession(other, admins, "SELECT 1");
        QCOMPARE(answer.status, 404);
        QCOMPARE(answer.body, unknown);
    }
    // Wider permissions do not help either: the admin token cannot enter the reader's session.
    QCOMPARE(inSession(AdminToken, readers, "SELECT 1").status, 404);

    QCOMPARE(inSession(AdminToken, admins, "INSERT INTO item VALUES (1)").status, 200);
    const Answer refused = inSession(ReaderToken, readers, "INSERT INTO item VALUES (2)");
    QCOMPARE(refused.status, 400);
    QCOMPARE(errorCode(refused), QByteArray("8"));
    // Counts 1 and not 2: the reader's session sees the row that the admin's session inserted, its
    // own insert left nothing, and the refusal did not end the session.
    const Answer read = inSession(ReaderToken, readers, "SELECT count(*) FROM item");
    QCOMPARE(read.status, 200);
    QVERIFY2(read.body.contains(R"([{"0":"1"}])"), read.body.constData());
    VERIFY_CLEAN_STOP(gateway);
}

// Over TLS: a client that verifies the certificate gets its answers; plain HTTP on the port runs
// nothing and is closed; a client that trusts another certificate does not connect.
void tst_Access::https()
{
    const QString database = m_dir.filePath(QStringLiteral("https.db"));
    const QString login = m_dir.filePath(QStringLiteral("https.json"));
    QVERIFY(writeFile(login, json(sqliteLogin(database))));
    GatewayProcess gateway;
    QVERIFY2(
            start(gateway,
                    { QStringLiteral("-tokens"), m_dir.filePath(QStringLiteral("tokens")),
                            QStringLiteral("-login"), login, QStringLiteral("-tls-cert"),
                            m_dir.filePath(QStringLiteral("first.pem")), QStringLiteral("-tls-key"),
                            m_dir.filePath(QStringLiteral("first.key")),
                            QStringLiteral("-access-log") }),
            qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();
    const QList<QSslCertificate> first =
            QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("first.pem")));
    const QList<QSslCertificate> second =
            QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("second.pem")));
    // Checked before first() is called below, which must not be used on an empty list.
    QCOMPARE(first.size(), 1);
    QCOMPARE(second.size(), 1);

    Answer answer = query(port, AdminToken, "SELECT 41 + 1", &first.first());
    QCOMPARE(answer.status, 200);
    QVERIFY2(answer.body.contains(R"([{"0":"42"}])"), answer.body.constData());
    // The certificate is the right one, so the handshake succeeds and the refusal is an ordinary
    // answer inside TLS.
    QCOMPARE(query(port, "wrong", "SELECT 1", &first.first()).status, 401);
    // A page's origin is https here, and only https.
    const auto fromOrigin = [&](const QByteArray &origin) {
        const QByteArray request = withAuthorization(
                TestSupport::post("/runquery", queryMessage("SELECT 1")), bearer(AdminToken));
        return call(port, withHeader(request, "Origin", origin), &first.first()).status;
    };
    QCOMPARE(fromOrigin("https://127.0.0.1"), 200);
    // Same host and valid token; only the scheme differs from the request above, and that is
    // enough for 403.
    QCOMPARE(fromOrigin("http://127.0.0.1"), 403);
    // A large answer crosses many TLS records.
    answer = query(port, AdminToken,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "SELECT i, 'row of text' FROM n",
            &first.first());
    QCOMPARE(answer.status, 200);
    // A row takes 28 to 32 bytes with its comma, so 20000 rows come to well over 400000. One TLS
    // record carries at most 16384 bytes of content, so the answer needs more than 24 of them. The
    // check of its end then shows that the last row arrived.
    QVERIFY(answer.body.size() > 400000);
    QVERIFY(answer.body.endsWith(R"({"0":"20000","1":"row of text"}]})"));

    // The verifying client refuses a certificate it does not trust.
    QCOMPARE(query(port, AdminToken, "SELECT 1", &second.first()).status, 0);

    // Plain HTTP: no answer of the gateway's, and the connection closes at once.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(plain.waitForConnected(Timeout));
    // A complete request with a valid token: if it is not answered, the missing TLS is the only
    // reason.
    plain.write(withAuthorization(
            TestSupport::post("/runquery", queryMessage("SELECT 1")), bearer(AdminToken)));
    bool closed = false;
    // The flag tells a connection closed by the gateway from a wait that ran out; the received
    // bytes alone would not.
    const QByteArray received = readUntilClosed(plain, Timeout, &closed);
    QVERIFY(closed);
    // The gateway's side may send TLS bytes of its own before closing, so the test rules out a
    // successful answer and does not demand silence.
    QVERIFY2(!received.contains("HTTP/1.1 200"), received.constData());
    VERIFY_CLEAN_STOP(gateway);
    // The three are the sum, the request from the https origin and the large answer. The 401 and
    // the 403 have another status, and the untrusted and plain connections must not have run
    // anything.
    QCOMPARE(gateway.log().count(" POST /runquery 200 "), 3);
}

// SIGHUP: new connections use the token file and the certificate as they are then; a file that
// does not load keeps the old ones, with one log line, and the gateway goes on.
void tst_Access::reload()
{
    // The test overwrites its token file, certificate and key, so it works on copies and leaves
    // the shared ones as they are for the other tests.
    const QString tokens = m_dir.filePath(QStringLiteral("reload-tokens"));
    const QString certificate = m_dir.filePath(QStringLiteral("reload.pem"));
    const QString key = m_dir.filePath(QStringLiteral("reload.key"));
    const QString login = m_dir.filePath(QStringLiteral("reload.json"));
    QVERIFY(writeFile(login, json(sqliteLogin(m_dir.filePath(QStringLiteral("reload.db"))))));
    QVERIFY(writeFile(tokens, "old query " + hashOf("old-token") + '\n'));
    // QFile::copy does not overwrite an existing file, so the target has to be gone first. The
    // same holds for the exchange further down.
    QFile::remove(certificate);
    QFile::remove(key);
    QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("first.pem")), certificate));
    QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("first.key")), key));
    const QSslCertificate first =
            QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("first.pem"))).value(0);
    const QSslCertificate second =
            QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("second.pem"))).value(0);

    GatewayProcess gateway;
    QVERIFY2(start(gateway,
                     { QStringLiteral("-tokens"), tokens, QStringLiteral("-login"), login,
                             QStringLiteral("-tls-cert"), certificate, QStringLiteral("-tls-key"),
                             key }),
            qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();
    // Shows that the old token and certificate work before the signal; otherwise their refusal
    // later would prove nothing.
    QCOMPARE(query(port, "old-token", "SELECT 1", &first).status, 200);

    // Good files: the new token and certificate, the old ones no more.
    QVERIFY(writeFile(tokens, "new query " + hashOf("new-token") + '\n'));
    QVERIFY(QFile::remove(certificate) && QFile::remove(key));
    QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("second.pem")), certificate));
    // The signal is sent only once all three files are in place, so that the reload does not meet
    // a certificate without its key.
    QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("second.key")), key));
    ::kill(pid_t(gateway.pid()), SIGHUP);
    // The signal returns before the gateway has acted on it, so the test asks repeatedly. Until
    // the reload is done, the query gives 0 for the old certificate or 401 for the unknown token;
    // 200 needs both to be new.
    QVERIFY(QTest::qWaitFor(
            [&] { return query(port, "new-token", "SELECT 1", &second).status == 200; }, Timeout));
    QCOMPARE(query(port, "old-token", "SELECT 1", &second).status, 401);
    // The token is valid by now, so status 0 comes from the handshake: a client that trusts only
    // the first certificate no longer connects.
    QCOMPARE(query(port, "new-token", "SELECT 1", &first).status, 0);

    // Broken files: one line each, and what was loaded stays.
    QVERIFY(writeFile(tokens, "broken\n"));
    // Only the key is broken and the certificate file is still good, yet the pair is kept or
    // replaced as a whole.
    QVERIFY(writeFile(key, "no key"));
    ::kill(pid_t(gateway.pid()), SIGHUP);
    // Waits until the failed reload has been reported. Asking at once could reach the gateway
    // before it handled the signal and would pass without testing anything.
    QVERIFY2(gateway.waitForLog("kept the old certificate"), gateway.log().constData());
    QVERIFY(gateway.isRunning());
    // Needs the new token and the second certificate together, so it shows that neither was
    // dropped by the failed reload.
    QCOMPARE(query(port, "new-token", "SELECT 1", &second).status, 200);
    VERIFY_CLEAN_STOP(gateway);
    const QByteArray log = gateway.log();
    const QString path = m_dir.path();
    QVERIFY2(log.contains(QStringLiteral("Reload on SIGHUP kept the old tokens: Invalid token "
                                         "file \"%1/reload-tokens\": line 1: expected NAME "
                                         "PERMISSIONS SHA256.\n")
                                  .arg(path)
                                  .toLocal8Bit()),
            log.constData());
    QVERIFY2(log.contains(QStringLiteral("Reload on SIGHUP kept the old certificate: Invalid key "
                                         "file \"%1/reload.key\": no unencrypted PEM private "
                                         "key.\n")
                                  .arg(path)
                                  .toLocal8Bit()),
            log.constData());
}

// Runs the tests with a QCoreApplication: sockets, processes and timers work, and no display is
// needed.
QTEST_GUILESS_MAIN(tst_Access)
#include "tst_access.moc"
