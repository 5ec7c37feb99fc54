#include "gatewayprocess.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

// The gateway binary as a user runs it: a process of its own, started with a command line and
// reached over loopback. Covers the start-up messages byte for byte, the -port rules, the
// refused port values and the port that cannot be bound (with their exit statuses), and whole
// exchanges with SQLite, PostgreSQL and the missing Oracle client.
class tst_DbGateway : public QObject
{
    Q_OBJECT

private slots:
    void portRules_data();
    void portRules();
    void badPortValue_data();
    void badPortValue();
    void portInUse();
    void endToEnd_data();
    void endToEnd();
    void oracleLoginWithoutClient();
};

namespace {

constexpr int Timeout = GatewayProcess::DefaultTimeoutMs;
constexpr int DefaultPort = 58081;

QByteArray banner(int port)
{
    return "Add Database listener.\n\nDb Server API  v1.0 listenning on Port "
            + QByteArray::number(port) + ".\n\n";
}

// A port that nothing listens on at the moment.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool portIsFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

QByteArray exchange(quint16 port, const QByteArray &request, bool *closed = nullptr)
{
    return TestSupport::exchange(port, request, Timeout, closed);
}

// The banner comes before listening starts: retries a refused connection until the gateway
// accepts one.
bool waitUntilListening(quint16 port)
{
    return QTest::qWaitFor(
            [port] {
                RawClient client(port);
                return client.waitConnected(Timeout);
            },
            Timeout);
}

bool refusesConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return !socket.waitForConnected(Timeout)
            && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

using TestSupport::Answer;

Answer post(quint16 port, const QByteArray &path, const QByteArray &body)
{
    return TestSupport::answer(exchange(port, TestSupport::post(path, body)));
}

QByteArray queryMessage(const QByteArray &sql)
{
    return R"({"MessageType":"Query","queryString":")" + sql + "\"}";
}

QByteArray queryAnswer(const QByteArray &sql, const QByteArray &rows)
{
    return R"({"Query":")" + sql + R"(","Response":)" + rows + '}';
}

} // namespace

// Arguments and the port they decide. In both, FREE and OTHER stand for two ports that are free
// when the row runs; the expected port is FREE, "0" or the default.
void tst_DbGateway::portRules_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");

    const QString free = QStringLiteral("FREE");
    const QString def = QString::number(DefaultPort);
    auto row = [](const char *name, const char *arguments, const QString &expected) {
        QTest::newRow(name) << QString::fromLatin1(arguments).split(
                QLatin1Char(' '), Qt::SkipEmptyParts)
                            << expected;
    };
    row("no-arguments", "", def);
    row("port", "-port FREE", free);
    row("last-wins", "-port OTHER -port FREE", free);
    row("port-as-value", "-port -port FREE", free);
    row("trailing-port-ignored", "-port FREE -port", free);
    row("trailing-port-alone", "-port", def);
    row("only-deciding-value-counts", "-port abc -port FREE", free);
    row("capitalised-not-recognised", "-port FREE -Port OTHER", free);
    row("double-hyphen-not-recognised", "-port FREE --port OTHER", free);
    row("equals-form-not-recognised", "-port FREE -port=OTHER", free);
    row("equals-form-alone", "-port=OTHER", def);
    row("other-arguments-ignored", "--verbose -port FREE extra", free);
    QTest::newRow("surrounding-blanks")
            << QStringList{ QStringLiteral("-port"), QStringLiteral(" FREE ") } << free;
    row("zero-lets-the-system-choose", "-port 0", QStringLiteral("0"));
}

void tst_DbGateway::portRules()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);

    const quint16 free = freePort();
    const quint16 other = freePort();
    QVERIFY(free && other && free != other);
    const bool namesOther = !arguments.filter(QStringLiteral("OTHER")).isEmpty();
    arguments.replaceInStrings(QStringLiteral("FREE"), QString::number(free));
    arguments.replaceInStrings(QStringLiteral("OTHER"), QString::number(other));

    if (expected == QString::number(DefaultPort)) {
        // The machine may use the default port for something else; only the banner is checked.
        if (!portIsFree(DefaultPort))
            QSKIP("port 58081 is in use on this machine; the default port row cannot run");
        GatewayProcess gateway;
        QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
        QVERIFY2(gateway.waitForLog(banner(DefaultPort)), gateway.log().constData());
        QCOMPARE(gateway.log(), banner(DefaultPort));
        QVERIFY(gateway.isRunning());
        return;
    }

    GatewayProcess gateway;
    QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
    quint16 port = free;
    if (expected == QLatin1String("0")) {
        // The banner names the port asked for; one more line names the port actually bound.
        QVERIFY2(gateway.waitForPort(), qPrintable(gateway.errorString()));
        const QRegularExpressionMatch bound =
                QRegularExpression(QStringLiteral("^Listening on port ([1-9][0-9]*)\\.\n$"))
                        .match(QString::fromLatin1(gateway.log().mid(banner(0).size())));
        QVERIFY2(bound.hasMatch(), gateway.log().constData());
        port = quint16(bound.captured(1).toUInt());
        QCOMPARE(
                gateway.log(), banner(0) + "Listening on port " + QByteArray::number(port) + ".\n");
    } else {
        QVERIFY2(gateway.waitForLog(banner(free)), gateway.log().constData());
        QVERIFY(waitUntilListening(free));
    }

    // The decided port answers; the routing default shows it is the gateway.
    bool closed = false;
    const QByteArray response =
            exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &closed);
    QVERIFY2(response.startsWith("HTTP/1.1 404 Not Found\r\n"), response.constData());
    QVERIFY(response.endsWith("\r\n\r\nCan not find /"));
    QVERIFY(closed);
    if (namesOther)
        QVERIFY2(refusesConnections(other), "a port that does not decide is listened on");

    QCOMPARE(gateway.log(),
            expected == QLatin1String("0")
                    ? banner(0) + "Listening on port " + QByteArray::number(port) + ".\n"
                    : banner(free));
    QCOMPARE(gateway.output(), QByteArray());
}

// A deciding value that is not a port is refused before anything is set up.
void tst_DbGateway::badPortValue_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("value");

    const QString port = QStringLiteral("-port");
    QTest::newRow("not-a-number") << QStringList{ port, QStringLiteral("abc") }
                                  << QByteArray("abc");
    QTest::newRow("above-range") << QStringList{ port, QStringLiteral("65536") }
                                 << QByteArray("65536");
    QTest::newRow("above-32-bits")
            << QStringList{ port, QStringLiteral("4294967296") } << QByteArray("4294967296");
    QTest::newRow("negative") << QStringList{ port, QStringLiteral("-1") } << QByteArray("-1");
    QTest::newRow("fraction") << QStringList{ port, QStringLiteral("80.5") } << QByteArray("80.5");
    QTest::newRow("empty") << QStringList{ port, QString() } << QByteArray();
    QTest::newRow("deciding-value-bad") << QStringList{ port, QStringLiteral("909"), port,
        QStringLiteral("xyz") } << QByteArray("xyz");
    QTest::newRow("port-as-deciding-value") << QStringList{ port, port } << QByteArray("-port");
}

void tst_DbGateway::badPortValue()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, value);

    GatewayProcess gateway;
    QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
    QCOMPARE(gateway.waitForExit(), 2);
    QCOMPARE(gateway.log(), "Invalid port \"" + value + "\": expected a number from 0 to 65535.\n");
    QCOMPARE(gateway.output(), QByteArray());
}

// A port held by another listener: the banner, one line naming the port and why, status 1.
void tst_DbGateway::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const quint16 port = holder.serverPort();

    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QCOMPARE(gateway.waitForExit(), 1);
    const QByteArray log = gateway.log();
    const QByteArray failure = "Cannot listen on port " + QByteArray::number(port) + ": ";
    QVERIFY2(log.startsWith(banner(port) + failure), log.constData());
    const QByteArray reason = log.mid(banner(port).size() + failure.size());
    QVERIFY2(
            reason.size() > 1 && reason.endsWith('\n') && reason.count('\n') == 1, log.constData());
    QVERIFY2(reason.contains("in use"), reason.constData());
}

void tst_DbGateway::endToEnd_data()
{
    QTest::addColumn<int>("dbType");
    QTest::newRow("sqlite") << 0;
    QTest::newRow("postgresql") << 1;
}

// Logs in, creates, fills and reads a table through the gateway, from several clients that share
// the one login: each request on a connection of its own, and two connections open at once.
void tst_DbGateway::endToEnd()
{
    QFETCH(int, dbType);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray login;
    QByteArray password;
    QByteArray table = "customer";
    if (dbType == 0) {
        // Upper-case letters in the path: it is used as given.
        login = R"({"MessageType":"Login","dbType":0,"dbName":")"
                + dir.filePath(QStringLiteral("Shop.DB")).toUtf8() + "\"}";
    } else {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        password = server.password.toUtf8();
        // The database name is lower-cased for PostgreSQL, so a name in capitals still works.
        login = R"({"MessageType":"Login","dbType":1,"serverAdr":")" + server.host.toUtf8()
                + R"(","serverPort":)" + QByteArray::number(server.port) + R"(,"dbName":")"
                + server.database.toUpper().toUtf8() + R"(","dbUserName":")" + server.user.toUtf8()
                + R"(","dbPassword":")" + password + "\"}";
        // Other tests use the same database, perhaps at the same time.
        table += "_app_" + QByteArray::number(QCoreApplication::applicationPid());
    }

    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port));

    Answer answer = post(port, "/runquery", queryMessage("SELECT 1"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));

    // The answer as it is on the wire: no Content-Length, it ends when the connection closes.
    bool closed = false;
    const QByteArray raw = exchange(port, TestSupport::post("/login", login), &closed);
    QVERIFY(closed);
    QVERIFY(TestSupport::splitResponse(raw, &answer.statusLine, &answer.headers, &answer.body));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(TestSupport::maskDate(answer.headers + "\r\n"),
            QByteArray("Connection: close\r\nDate: <date>\r\n"));
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Db Login Successfull","Status":"Success"})"));
    QVERIFY2(gateway.waitForLog("\" DB Con Count: \" 1\n"), gateway.log().constData());

    const QByteArray create = "CREATE TABLE " + table + " (id integer, name text, note text)";
    answer = post(port, "/runquery", queryMessage(create));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer(create, "[]"));

    const QByteArray insert =
            "INSERT INTO " + table + " VALUES (1, 'Smith', NULL), (2, 'Jones', 'gold')";
    answer = post(port, "/runquery", queryMessage(insert));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer(insert, "[]"));

    const QByteArray select = "SELECT id, name, note FROM " + table + " ORDER BY id";
    const QByteArray rows = R"([{"0":"1","1":"Smith","2":""},{"0":"2","1":"Jones","2":"gold"}])";
    answer = post(port, "/runquery", queryMessage(select));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer(select, rows));

    // Two clients connected at once: the first sends half its request, the second a whole one
    // and gets its answer, then the first completes and gets its own.
    {
        const QByteArray count = "SELECT count(*) FROM " + table;
        const QByteArray first = TestSupport::post("/runquery", queryMessage(select));
        RawClient a(port);
        QVERIFY(a.waitConnected(Timeout));
        a.send(first.left(first.size() - 10));

        bool bClosed = false;
        QByteArray other =
                exchange(port, TestSupport::post("/runquery", queryMessage(count)), &bClosed);
        QVERIFY(bClosed);
        Answer b;
        QVERIFY(TestSupport::splitResponse(other, &b.statusLine, &b.headers, &b.body));
        QCOMPARE(b.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(b.body, queryAnswer(count, R"([{"0":"2"}])"));

        QVERIFY(a.isConnected());
        a.send(first.right(10));
        QVERIFY(a.waitForClose(Timeout));
        const QByteArray received = a.received;
        QVERIFY(TestSupport::splitResponse(received, &b.statusLine, &b.headers, &b.body));
        QCOMPARE(b.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(b.body, queryAnswer(select, rows));
    }

    // A failing statement: 400 for the client, the database's reason only in the log.
    answer = post(port, "/runquery", queryMessage("SELECT * FROM no_such_table"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 400 Bad Request"));
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Query Failed","Status":"Fail"})"));
    QVERIFY2(gateway.waitForLog("\"SELECT * FROM no_such_table\"\n"), gateway.log().constData());
    QVERIFY(gateway.log().contains("Error with the sql: "));
    QVERIFY(gateway.log().contains("no_such_table"));

    if (dbType == 0) {
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("Shop.DB"))));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("shop.db"))));
    } else {
        const QByteArray drop = "DROP TABLE " + table;
        answer = post(port, "/runquery", queryMessage(drop));
        QCOMPARE(answer.body, queryAnswer(drop, "[]"));
        QVERIFY2(!gateway.log().contains(password), gateway.log().constData());
    }
    QVERIFY(gateway.isRunning());
}

// Without the vendor's Oracle client the driver does not load: the login is refused and the
// reason is in the log.
void tst_DbGateway::oracleLoginWithoutClient()
{
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QOCI")))
        QSKIP("the Oracle client is installed on this machine");

    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port));

    Answer answer = post(port, "/login",
            R"({"MessageType":"Login","dbType":2,"tnsName":"ORCL","dbName":"scott",)"
            R"("dbPassword":"tiger-secret"})");
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body,
            QByteArray(R"({"Message":"Db Login Error, Not Authorised","Status":"Fail"})"));
    QVERIFY2(gateway.waitForLog("Driver not loaded"), gateway.log().constData());
    QVERIFY(!gateway.log().contains("tiger-secret"));

    answer = post(port, "/runquery", queryMessage("SELECT 1 FROM dual"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));
}

QTEST_GUILESS_MAIN(tst_DbGateway)
#include "tst_dbgateway.moc"
