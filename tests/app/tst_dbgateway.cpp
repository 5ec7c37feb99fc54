/*
 * Runs the gateway as a child process and checks what it writes, how it exits and what it answers
 * on its port. The usual course is to launch it, wait for the start-up text in its log, wait until
 * the port really accepts, exchange raw HTTP bytes and compare the whole log. The second wait is
 * needed because the port line is written before listening starts. Test functions share no state:
 * temporary folders, ports and processes are local to a row, and the helpers in the anonymous
 * namespaces keep nothing between calls. Log text is mostly compared in full, so an extra line
 * fails a test just as a missing one does.
 */
#include "gatewayprocess.h"
#include "rawclient.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The gateway binary as a user runs it: a process of its own, started with a command line and
// reached over loopback. Covers the start-up messages byte for byte, the -port rules, the
// refused option values and the port that cannot be bound (with their exit statuses), whole
// exchanges with SQLite, PostgreSQL and the missing Oracle client, the login at start (-login),
// the listening address (-bind), a port shared by two processes (-reuseport), the access log
// and the admitted web applications (-access-log, -allow-origin) and the stop on SIGTERM and
// SIGINT.
class tst_DbGateway : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots through the meta-object. One whose name ends in _data is not a
    // test itself: it fills the table for the slot named without the suffix, which then runs once
    // per row. Both names of a pair have to change together, or QFETCH finds no columns.
    void portRules_data();
    void portRules();
    void badValue_data();
    void badValue();
    void loginFileKind_data();
    void loginFileKind();
    void portInUse();
    void endToEnd_data();
    void endToEnd();
    void oracleLoginWithoutClient();
    void loginAtStart_data();
    void loginAtStart();
    void failedLoginAtStart_data();
    void failedLoginAtStart();
    void bindAddress_data();
    void bindAddress();
    void reusePort_data();
    void reusePort();
    void accessLog();
    void cleanStop_data();
    void cleanStop();
    void secondSignalEndsAtOnce();
    void statementTimeout_data();
    void statementTimeout();
    void spillLimit_data();
    void spillLimit();
    void poolOption_data();
    void poolOption();
};

namespace {

using TestSupport::freePort;
using TestSupport::json;
using TestSupport::postgresLogin;
using TestSupport::queryMessage;
using TestSupport::readUntilClosed;
using TestSupport::sqliteLogin;
using TestSupport::waitUntilListening;
using TestSupport::writeFile;

// Upper bound in milliseconds for a single wait. The waits return as soon as their condition
// holds, so a larger value slows down failing runs and leaves passing ones as they are.
constexpr int Timeout = GatewayProcess::DefaultTimeoutMs;
// The port expected when no -port value decides. The skip message in portRules() spells the number
// out by hand, so a change has to be made there as well.
constexpr int DefaultPort = 58081;

const QByteArray ListenerLine = "Add Database listener.\n\n";

// The second start-up message; a login at start comes between the two.
QByteArray portBanner(int port)
{
    // Compared byte for byte with what the process prints: the spelling, the two spaces and the
    // empty line at the end all count.
    return "Db Server API  v1.0 listenning on Port " + QByteArray::number(port) + ".\n\n";
}

// The whole start-up log of a gateway without a login at start. Tests also use its size as an
// offset, log.mid(banner(port).size()), to get at the lines written afterwards.
QByteArray banner(int port)
{
    return ListenerLine + portBanner(port);
}

// Has to be the name the gateway itself reads; loginAtStart() and failedLoginAtStart() pass
// passwords through it.
const QString PasswordVariable = QStringLiteral("DBGATEWAY_DB_PASSWORD");

// Starts the gateway with the arguments; `password`, when not null, is the value of
// DBGATEWAY_DB_PASSWORD, which is otherwise unset.
bool launch(
        GatewayProcess &gateway, const QStringList &arguments, const QString &password = QString())
{
    // The test is for null, not for empty: an empty but non-null string would set the variable to
    // an empty value, which is a different case from leaving it unset. passwordFor() returns a
    // null string for NoPassword for this reason.
    if (!password.isNull())
        gateway.setEnvironmentValue(PasswordVariable, password);
    return gateway.launch(arguments);
}

// Call it while the gateway is still running, because kill() takes a pid of 0 to mean the caller's
// own process group. The result is not looked at; a signal that does not arrive shows up as a
// timeout in the wait that follows.
void sendSignal(const GatewayProcess &gateway, int number)
{
    ::kill(pid_t(gateway.pid()), number);
}

bool portIsFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// The loopback form, with this file's time limit filled in. The overload below takes an address,
// which bindAddress() needs.
QByteArray exchange(quint16 port, const QByteArray &request, bool *closed = nullptr)
{
    return TestSupport::exchange(port, request, Timeout, closed);
}

// Sends the bytes on a fresh connection and returns everything received until the gateway
// closes it. `closed` tells whether it did within the time.
QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &request,
        bool *closed = nullptr)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // An empty result means that no connection came about or that nothing was received.
    // bindAddress() relies on this to try again while the gateway is not listening yet.
    if (!socket.waitForConnected(Timeout))
        return QByteArray();
    socket.write(request);
    return readUntilClosed(socket, Timeout, closed);
}

// True only when the other end actively refuses, which is what happens when nobody listens there.
// A connection attempt that times out or fails for another reason gives false, so an unreachable
// address does not pass for a closed port.
bool refusesConnections(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    return !socket.waitForConnected(Timeout)
            && socket.error() == QAbstractSocket::ConnectionRefusedError;
}

// After a stop signal: the listening socket closes once the gateway has seen the signal.
bool waitUntilRefusing(quint16 port)
{
    // Polls with a new connection every 20 ms. A probe made before the socket closes does connect
    // and is dropped at once without sending anything, so the gateway may see a few empty
    // connections during a stop.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < Timeout) {
        if (refusesConnections(port))
            return true;
        QThread::msleep(20);
    }
    return false;
}

// A SQLite file with the table "who" holding one row, `name`.
bool makeNamedDatabase(const QString &path, const QString &name)
{
    // Declared outside the inner block because the connection objects have to be gone before
    // removeDatabase() runs, while the result is still needed after it.
    bool ok = false;
    {
        // The file path doubles as the connection name, so two databases opened by one test do not
        // replace each other's connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), path);
        db.setDatabaseName(path);
        QSqlQuery query(db);
        // The name goes into the SQL text as it is, so it must not hold a single quote. The
        // callers pass "first" and "second".
        ok = db.open() && query.exec(QStringLiteral("CREATE TABLE who (name text)"))
                && query.exec(QStringLiteral("INSERT INTO who VALUES ('%1')").arg(name));
    }
    // Qt wants no QSqlDatabase or QSqlQuery of a connection to be alive when it is removed. The
    // block above has destroyed both, which also closes the file before a gateway opens it.
    QSqlDatabase::removeDatabase(path);
    return ok;
}

using TestSupport::Answer;

// Sends one request on a connection of its own and splits what came back into status, headers and
// body.
Answer post(quint16 port, const QByteArray &path, const QByteArray &body)
{
    return TestSupport::answer(exchange(port, TestSupport::post(path, body)));
}

// The expected body of a successful query, with the statement repeated in front of its rows. For
// "SELECT 1" and [{"0":"1"}] it is {"Query":"SELECT 1","Response":[{"0":"1"}]}. Nothing is escaped
// here, so the statement must not hold a double quote or a backslash; single quotes are fine.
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
    // Splits the text at blanks and drops empty parts, so "" becomes an empty argument list and
    // not one empty argument.
    auto row = [](const char *name, const char *arguments, const QString &expected) {
        QTest::newRow(name) << QString::fromLatin1(arguments).split(
                QLatin1Char(' '), Qt::SkipEmptyParts)
                            << expected;
    };
    row("no-arguments", "", def);
    row("port", "-port FREE", free);
    row("last-wins", "-port OTHER -port FREE", free);
    // The value of one -port is itself looked at as an option. Taking the arguments in pairs would
    // read "-port" as the value and FREE as a stray word, and the start would be refused; here the
    // second -port is followed by FREE and, being the last with a value, decides.
    row("port-as-value", "-port -port FREE", free);
    // An option with nothing after it has no value, so it does not displace the one before it.
    // Alone, as in the next row, it leaves the default.
    row("trailing-port-ignored", "-port FREE -port", free);
    row("trailing-port-alone", "-port", def);
    // A value that is overruled is not checked: "abc" would be refused if it were the deciding
    // one, as the table of badValue() shows.
    row("only-deciding-value-counts", "-port abc -port FREE", free);
    row("capitalised-not-recognised", "-port FREE -Port OTHER", free);
    row("double-hyphen-not-recognised", "-port FREE --port OTHER", free);
    row("equals-form-not-recognised", "-port FREE -port=OTHER", free);
    row("equals-form-alone", "-port=OTHER", def);
    row("other-arguments-ignored", "--verbose -port FREE extra", free);
    // Written out by hand because the row() helper splits at blanks and would lose the ones this
    // row is about.
    QTest::newRow("surrounding-blanks")
            << QStringList{ QStringLiteral("-port"), QStringLiteral(" FREE ") } << free;
    row("zero-lets-the-system-choose", "-port 0", QStringLiteral("0"));
    row("plus-sign", "-port +FREE", free);
    // If FREE is 40001 the argument becomes 0040001. Read as octal, as a number with a leading
    // zero is in C, that would be port 16385, and the checks on FREE would fail.
    row("leading-zeros-are-decimal", "-port 00FREE", free);
    row("minus-zero-is-zero", "-port -0", QStringLiteral("0"));
}

void tst_DbGateway::portRules()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);

    const quint16 free = freePort();
    const quint16 other = freePort();
    // Two calls may return the same number, and 0 is no usable port. With equal ports the later
    // check that OTHER refuses connections would contradict the one that FREE answers.
    QVERIFY(free && other && free != other);
    // Has to be found out before the replacement below, after which no argument holds the word
    // OTHER any more.
    const bool namesOther = !arguments.filter(QStringLiteral("OTHER")).isEmpty();
    // Replaces inside the strings too, which is what turns "+FREE", "00FREE" and "-port=OTHER"
    // into arguments with real numbers.
    arguments.replaceInStrings(QStringLiteral("FREE"), QString::number(free));
    arguments.replaceInStrings(QStringLiteral("OTHER"), QString::number(other));

    // The rows that end up on the default cannot pick a free port, so they get a branch of their
    // own that skips when the port is taken.
    if (expected == QString::number(DefaultPort)) {
        // The machine may use the default port for something else.
        if (!portIsFree(DefaultPort))
            QSKIP("port 58081 is in use on this machine; the default port row cannot run");
        GatewayProcess gateway;
        QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
        QVERIFY2(gateway.waitForLog(banner(DefaultPort)), gateway.log().constData());
        // The banner comes before listening: the gateway answers on that port as well.
        QVERIFY(waitUntilListening(DefaultPort, Timeout));
        QVERIFY(exchange(DefaultPort, "GET /nowhere HTTP/1.1\r\n\r\n")
                        .endsWith("\r\n\r\nCan not find /nowhere"));
        // Compared again after a request has been answered: without -access-log an exchange adds
        // nothing to the log.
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
        // Cuts off the banner and matches all the rest, so any further line makes the match fail.
        // The first digit must be 1 to 9, which rules out a gateway that merely repeats the 0 it
        // was given.
        const QRegularExpressionMatch bound =
                QRegularExpression(QStringLiteral("^Listening on port ([1-9][0-9]*)\\.\n$"))
                        .match(QString::fromLatin1(gateway.log().mid(banner(0).size())));
        QVERIFY2(bound.hasMatch(), gateway.log().constData());
        port = quint16(bound.captured(1).toUInt());
        QCOMPARE(
                gateway.log(), banner(0) + "Listening on port " + QByteArray::number(port) + ".\n");
    } else {
        QVERIFY2(gateway.waitForLog(banner(free)), gateway.log().constData());
        QVERIFY(waitUntilListening(free, Timeout));
    }

    // The decided port answers; the routing default shows it is the gateway.
    bool closed = false;
    // The expected answer is the gateway's own text for an unknown path, so another program that
    // happened to hold the port would not pass.
    const QByteArray response =
            exchange(port, "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &closed);
    QVERIFY2(response.startsWith("HTTP/1.1 404 Not Found\r\n"), response.constData());
    QVERIFY(response.endsWith("\r\n\r\nCan not find /nowhere"));
    QVERIFY(closed);
    // GET / is the console page, compiled into the binary.
    const QByteArray page = exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QVERIFY2(page.startsWith("HTTP/1.1 200 OK\r\n"), page.left(200).constData());
    QVERIFY(page.contains("\r\nContent-Type: text/html; charset=utf-8\r\n"));
    QVERIFY(page.contains("<title>Database gateway console</title>"));
    // In the rows with OTHER the gateway was given two ports. This shows that the one that lost
    // was ignored and not opened in addition.
    if (namesOther)
        QVERIFY2(refusesConnections(other), "a port that does not decide is listened on");

    // Looked at once more after the requests, for the same reason as in the default branch:
    // serving them must not have written anything.
    QCOMPARE(gateway.log(),
            expected == QLatin1String("0")
                    ? banner(0) + "Listening on port " + QByteArray::number(port) + ".\n"
                    : banner(free));
    QCOMPARE(gateway.output(), QByteArray());
}

// A deciding value that is refused: one line on standard error, status 2, before anything is
// set up. DIR in the arguments and the line stands for a temporary folder holding the file
// "login" with the given content (none when null).
void tst_DbGateway::badValue_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Null and empty differ here: QByteArray() creates no file, while QByteArray("") creates an
    // empty one. badValue() tells them apart with isNull().
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("line");

    const QString port = QStringLiteral("-port");
    auto badPort = [](const QByteArray &value) {
        return "Invalid port \"" + value + "\": expected a number from 0 to 65535.";
    };
    QTest::newRow("not-a-number") << QStringList{ port, QStringLiteral("abc") } << QByteArray()
                                  << badPort("abc");
    QTest::newRow("above-range") << QStringList{ port, QStringLiteral("65536") } << QByteArray()
                                 << badPort("65536");
    // This is 2 to the power of 32. A conversion that wrapped at 32 bits would turn it into 0,
    // which is a valid port, and the gateway would start.
    QTest::newRow("above-32-bits") << QStringList{ port, QStringLiteral("4294967296") }
                                   << QByteArray() << badPort("4294967296");
    QTest::newRow("negative") << QStringList{ port, QStringLiteral("-1") } << QByteArray()
                              << badPort("-1");
    QTest::newRow("fraction") << QStringList{ port, QStringLiteral("80.5") } << QByteArray()
                              << badPort("80.5");
    QTest::newRow("empty") << QStringList{ port, QString() } << QByteArray() << badPort("");
    QTest::newRow("hexadecimal") << QStringList{ port, QStringLiteral("0x50") } << QByteArray()
                                 << badPort("0x50");
    // Blanks are accepted around a number, as portRules() shows, but not inside it.
    QTest::newRow("inner-blank") << QStringList{ port, QStringLiteral("80 80") } << QByteArray()
                                 << badPort("80 80");
    QTest::newRow("two-signs") << QStringList{ port, QStringLiteral("+-1") } << QByteArray()
                               << badPort("+-1");
    QTest::newRow("deciding-value-bad")
            << QStringList{ port, QStringLiteral("909"), port, QStringLiteral("xyz") }
            << QByteArray() << badPort("xyz");
    // The first -port takes the second as its value and the second has nothing after it, so the
    // deciding value is the text "-port" itself.
    QTest::newRow("port-as-deciding-value")
            << QStringList{ port, port } << QByteArray() << badPort("-port");

    const QString bind = QStringLiteral("-bind");
    auto badAddress = [](const QByteArray &value) {
        return "Invalid bind address \"" + value + "\": expected an IPv4 or IPv6 address.";
    };
    // Host names are refused even when they could be resolved: the option takes literal addresses.
    QTest::newRow("bind-host-name") << QStringList{ bind, QStringLiteral("localhost") }
                                    << QByteArray() << badAddress("localhost");
    QTest::newRow("bind-octet-above-255") << QStringList{ bind, QStringLiteral("127.0.0.256") }
                                          << QByteArray() << badAddress("127.0.0.256");
    QTest::newRow("bind-empty") << QStringList{ bind, QString() } << QByteArray() << badAddress("");
    // An IPv6 address may shorten one run of zeros with "::", and "::1::2" has two. The valid
    // address before it is overruled, as with -port.
    QTest::newRow("bind-deciding-value-bad")
            << QStringList{ bind, QStringLiteral("127.0.0.1"), bind, QStringLiteral("::1::2") }
            << QByteArray() << badAddress("::1::2");
    QTest::newRow("bind-with-port") << QStringList{ bind, QStringLiteral("127.0.0.1:80") }
                                    << QByteArray() << badAddress("127.0.0.1:80");

    const QString timeout = QStringLiteral("-statement-timeout");
    auto badTimeout = [](const QByteArray &value) {
        return "Invalid statement timeout \"" + value
                + "\": expected a whole number of seconds from 0 to 2147483.";
    };
    QTest::newRow("timeout-not-a-number")
            << QStringList{ timeout, QStringLiteral("abc") } << QByteArray() << badTimeout("abc");
    QTest::newRow("timeout-negative")
            << QStringList{ timeout, QStringLiteral("-1") } << QByteArray() << badTimeout("-1");
    QTest::newRow("timeout-fraction")
            << QStringList{ timeout, QStringLiteral("1.5") } << QByteArray() << badTimeout("1.5");
    QTest::newRow("timeout-above-range") << QStringList{ timeout, QStringLiteral("2147484") }
                                         << QByteArray() << badTimeout("2147484");
    // Wrapped at 32 bits this would be 0, which is accepted and means no limit.
    QTest::newRow("timeout-above-32-bits") << QStringList{ timeout, QStringLiteral("4294967296") }
                                           << QByteArray() << badTimeout("4294967296");
    QTest::newRow("timeout-empty")
            << QStringList{ timeout, QString() } << QByteArray() << badTimeout("");
    QTest::newRow("timeout-deciding-value-bad")
            << QStringList{ timeout, QStringLiteral("5"), timeout, QStringLiteral("5s") }
            << QByteArray() << badTimeout("5s");
    QTest::newRow("timeout-as-deciding-value")
            << QStringList{ timeout, timeout } << QByteArray() << badTimeout("-statement-timeout");

    const QString pool = QStringLiteral("-pool");
    auto badPool = [](const QByteArray &value) {
        return "Invalid pool size \"" + value + "\": expected a number from 1 to 64.";
    };
    QTest::newRow("pool-zero") << QStringList{ pool, QStringLiteral("0") } << QByteArray()
                               << badPool("0");
    QTest::newRow("pool-above-range")
            << QStringList{ pool, QStringLiteral("65") } << QByteArray() << badPool("65");
    QTest::newRow("pool-not-a-number")
            << QStringList{ pool, QStringLiteral("four") } << QByteArray() << badPool("four");
    QTest::newRow("pool-empty") << QStringList{ pool, QString() } << QByteArray() << badPool("");
    // For -port, "-0" is accepted as 0. Here 0 lies below the range, so it is refused, and the
    // message shows the text as given, sign included.
    QTest::newRow("pool-minus-zero")
            << QStringList{ pool, QStringLiteral("-0") } << QByteArray() << badPool("-0");
    // One more than 2 to the power of 32, so that wrapping would give 1, a valid pool size. The
    // number used for the port rows would wrap to 0, which is refused anyway and would show
    // nothing.
    QTest::newRow("pool-above-32-bits") << QStringList{ pool, QStringLiteral("4294967297") }
                                        << QByteArray() << badPool("4294967297");
    QTest::newRow("pool-deciding-value-bad")
            << QStringList{ pool, QStringLiteral("4"), pool, QStringLiteral("2.5") } << QByteArray()
            << badPool("2.5");
    QTest::newRow("pool-as-deciding-value")
            << QStringList{ pool, pool } << QByteArray() << badPool("-pool");
    // The value is quoted as given, whatever it holds.
    QTest::newRow("pool-with-placeholder")
            << QStringList{ pool, QStringLiteral("%1") } << QByteArray() << badPool("%1");
    // If the message were put together by chained QString::arg() calls, a %1 or %2 that came in
    // with the value could be filled in by a later call. These rows would then see a changed value
    // between the quotes.
    QTest::newRow("timeout-with-placeholder")
            << QStringList{ timeout, QStringLiteral("%2") } << QByteArray() << badTimeout("%2");
    // Checked after the statement timeout, before the origins.
    QTest::newRow("timeout-before-pool")
            << QStringList{ pool, QStringLiteral("0"), timeout, QStringLiteral("x") }
            << QByteArray() << badTimeout("x");
    // As in the row before, the value reported is not the first bad one on the command line: "x"
    // comes earlier, but the pool size is checked first. One line is written and the other bad
    // value goes unmentioned.
    QTest::newRow("pool-before-origin") << QStringList{ QStringLiteral("-allow-origin"),
        QStringLiteral("x"), pool, QStringLiteral("0") }
                                        << QByteArray() << badPool("0");

    const QString spill = QStringLiteral("-spill-limit");
    auto badSpill = [](const QByteArray &value) {
        return "Invalid spill limit \"" + value
                + "\": expected a whole number of bytes from 0 to 9223372036854775807.";
    };
    QTest::newRow("spill-negative")
            << QStringList{ spill, QStringLiteral("-1") } << QByteArray() << badSpill("-1");
    QTest::newRow("spill-with-unit")
            << QStringList{ spill, QStringLiteral("1G") } << QByteArray() << badSpill("1G");
    // This is 2 to the power of 63, one more than the largest signed 64-bit number, which is the
    // upper end named in the message.
    QTest::newRow("spill-above-64-bits")
            << QStringList{ spill, QStringLiteral("9223372036854775808") } << QByteArray()
            << badSpill("9223372036854775808");
    QTest::newRow("spill-empty") << QStringList{ spill, QString() } << QByteArray() << badSpill("");
    // The exponent form is refused although it would stand for a whole number; digits are
    // expected. The valid 1000 before it does not help, because the last value decides.
    QTest::newRow("spill-deciding-value-bad")
            << QStringList{ spill, QStringLiteral("1000"), spill, QStringLiteral("1e6") }
            << QByteArray() << badSpill("1e6");
    QTest::newRow("spill-as-deciding-value")
            << QStringList{ spill, spill } << QByteArray() << badSpill("-spill-limit");
    QTest::newRow("spill-with-placeholder")
            << QStringList{ spill, QStringLiteral("%1%2") } << QByteArray() << badSpill("%1%2");

    const QString login = QStringLiteral("-login");
    const QString file = QStringLiteral("DIR/login");
    // DIR is replaced in badValue(), in the arguments and in this line alike, so that the path in
    // the message matches the folder of the run.
    auto notObject = QByteArrayLiteral("Login file \"DIR/login\" does not hold a JSON object.");
    QTest::newRow("login-file-missing")
            << QStringList{ login, file } << QByteArray()
            << QByteArray("Cannot read login file \"DIR/login\": No such file or directory");
    QTest::newRow("login-file-is-a-folder")
            << QStringList{ login, QStringLiteral("DIR") } << QByteArray()
            << QByteArray("Cannot read login file \"DIR\": file to open is a directory");
    // The empty but non-null array makes badValue() create a file of 0 bytes. It can be read, so
    // the complaint is about its content and not about opening it.
    QTest::newRow("login-file-empty") << QStringList{ login, file } << QByteArray("") << notObject;
    QTest::newRow("login-file-not-json")
            << QStringList{ login, file } << QByteArray("dbType=0") << notObject;
    // Valid JSON, but an array at the top. It gets the same message as text that is no JSON at
    // all.
    QTest::newRow("login-file-array")
            << QStringList{ login, file } << QByteArray(R"([{"dbType":0}])") << notObject;
    QTest::newRow("login-file-cut-short")
            << QStringList{ login, file } << QByteArray(R"({"dbType":0)") << notObject;
    const QString allow = QStringLiteral("-allow-origin");
    auto badOrigin = [](const QByteArray &value) {
        return "Invalid origin \"" + value + "\": expected scheme://host[:port].";
    };
    QTest::newRow("allow-origin-no-scheme") << QStringList{ allow, QStringLiteral("app.example") }
                                            << QByteArray() << badOrigin("app.example");
    QTest::newRow("allow-origin-with-path")
            << QStringList{ allow, QStringLiteral("https://app.example/") } << QByteArray()
            << badOrigin("https://app.example/");
    // Every value counts, not only the last.
    QTest::newRow("allow-origin-every-value-checked")
            << QStringList{ allow, QStringLiteral("x"), allow, QStringLiteral("https://a.example") }
            << QByteArray() << badOrigin("x");
    // The first option takes the second as its value. For -port such a value is overruled by the
    // next one; here every value has to be valid, so the good origin at the end does not save the
    // start.
    QTest::newRow("allow-origin-as-value")
            << QStringList{ allow, allow, QStringLiteral("https://a.example") } << QByteArray()
            << badOrigin("-allow-origin");
    // Nothing is read before every value has been checked.
    QTest::newRow("bad-port-before-login-file") << QStringList{ login, file, port,
        QStringLiteral("x") } << QByteArray() << badPort("x");
}

void tst_DbGateway::badValue()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, line);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The file object lives in this block only, so it is flushed and closed before the gateway is
    // launched and reads it.
    if (!file.isNull()) {
        QFile login(dir.filePath(QStringLiteral("login")));
        QVERIFY(login.open(QIODevice::WriteOnly));
        QCOMPARE(login.write(file), qint64(file.size()));
    }
    arguments.replaceInStrings(QStringLiteral("DIR"), dir.path());
    // The log is compared as bytes, so the path is put in with the local 8-bit encoding.
    line.replace("DIR", dir.path().toLocal8Bit());

    GatewayProcess gateway;
    QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
    QCOMPARE(gateway.waitForExit(), 2);
    // Equality with the one line also shows that the start went no further: not even the listener
    // line, the first start-up message, has been written.
    QCOMPARE(gateway.log(), line + '\n');
    QCOMPARE(gateway.output(), QByteArray());
}

// A login file that is not a small regular file is refused before anything is read from it:
// a FIFO without a writer would block the start, a device would be read without end.
enum LoginFileKind { Fifo, Device, LinkToDevice, LinkToFile, LargestAllowed, OverLimit };

void tst_DbGateway::loginFileKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("line");

    const QByteArray notRegular = "Cannot read login file \"DIR/login\": not a regular file";
    QTest::newRow("fifo") << int(Fifo) << notRegular;
    // This row names the device itself and not DIR/login, so its expected line holds the real path
    // and loginFileKind() passes a different argument.
    QTest::newRow("device") << int(
            Device) << QByteArray("Cannot read login file \"/dev/zero\": not a regular file");
    QTest::newRow("symlink-to-device") << int(LinkToDevice) << notRegular;
    // Read through the link, as before: the size and content checks follow.
    QTest::newRow("symlink-to-file") << int(
            LinkToFile) << QByteArray("Login file \"DIR/login\" does not hold a JSON object.");
    // Complaining about the content, not about the size, is what shows that the limit itself is
    // still allowed. The next row is one byte longer and gets the other message.
    QTest::newRow("largest-allowed") << int(
            LargestAllowed) << QByteArray("Login file \"DIR/login\" does not hold a JSON object.");
    QTest::newRow("one-byte-over-limit") << int(
            OverLimit) << QByteArray("Cannot read login file \"DIR/login\": larger than 1 MiB");
}

void tst_DbGateway::loginFileKind()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, line);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("login"));
    const QByteArray target = dir.filePath(QStringLiteral("target")).toLocal8Bit();
    switch (kind) {
    case Fifo:
        QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        break;
    // Nothing to create: /dev/zero is given to the gateway directly.
    case Device:
        break;
    case LinkToDevice:
        QCOMPARE(::symlink("/dev/zero", path.toLocal8Bit().constData()), 0);
        break;
    case LinkToFile:
        // "[]" is valid JSON but no object, so the expected message can come about only if the
        // content was read through the link.
        QVERIFY(writeFile(QString::fromLocal8Bit(target), "[]"));
        QCOMPARE(::symlink(target.constData(), path.toLocal8Bit().constData()), 0);
        break;
    case LargestAllowed:
    case OverLimit:
        // 1048576 blanks for the largest allowed file and 1048577 for the one over the limit.
        // Blanks alone are no JSON object, so neither row gets as far as a login.
        QVERIFY(writeFile(path, QByteArray(1024 * 1024 + (kind == OverLimit ? 1 : 0), ' ')));
        break;
    }
    const QString argument = kind == Device ? QStringLiteral("/dev/zero") : path;
    line.replace("DIR", dir.path().toLocal8Bit());

    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-login"), argument }),
            qPrintable(gateway.errorString()));
    // An exit within the time is half of the check: a start that opened the FIFO or read the
    // device to its end would hang here.
    QCOMPARE(gateway.waitForExit(), 2);
    QCOMPARE(gateway.log(), line + '\n');
}

// A port held by another listener: the banner, one line naming the port and why, status 1.
void tst_DbGateway::portInUse()
{
    // Stays in scope to the end of the test and so keeps the port taken throughout. Port 0 lets
    // the system pick a free one, which is then held without a gap.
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
    // At least one character before the line end and just one line end, so the failure is a single
    // line with a reason in it.
    QVERIFY2(
            reason.size() > 1 && reason.endsWith('\n') && reason.count('\n') == 1, log.constData());
    QVERIFY2(reason.contains("in use"), reason.constData());
}

void tst_DbGateway::endToEnd_data()
{
    QTest::addColumn<int>("dbType");
    // The numbers are the dbType values of the login message: 0 is SQLite, 1 PostgreSQL, and
    // oracleLoginWithoutClient() uses 2.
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
    // Kept outside the branch below for the check at the end that it does not appear in the log.
    // It stays empty for SQLite, where that check is not made.
    QByteArray password;
    QByteArray table = "customer";
    if (dbType == 0) {
        // Upper-case letters in the path: it is used as given.
        login = json(sqliteLogin(dir.filePath(QStringLiteral("Shop.DB"))));
    } else {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        password = server.password.toUtf8();
        // The database name is lower-cased for PostgreSQL, so a name in capitals still works.
        QJsonObject object = postgresLogin(server, server.password);
        object.insert(QStringLiteral("dbName"), server.database.toUpper());
        login = json(object);
        // Other tests use the same database, perhaps at the same time.
        table += "_app_" + QByteArray::number(QCoreApplication::applicationPid());
    }

    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));

    // Before any login a query is refused, and the body is plain text, not the JSON object that
    // other failures carry.
    Answer answer = post(port, "/runquery", queryMessage("SELECT 1"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));

    // The answer as it is on the wire: no Content-Length, it ends when the connection closes.
    bool closed = false;
    const QByteArray raw = exchange(port, TestSupport::post("/login", login), &closed);
    QVERIFY(closed);
    QVERIFY(TestSupport::splitResponse(raw, &answer.statusLine, &answer.headers, &answer.body));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The comparison covers all the headers, so it also shows that no others are sent. The date is
    // masked because it changes with every run.
    QCOMPARE(TestSupport::maskDate(answer.headers + "\r\n"),
            QByteArray("Connection: close\r\nDate: <date>\r\n"));
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Db Login Successfull","Status":"Success"})"));
    QVERIFY2(gateway.waitForLog("\" DB Con Count: \" 1\n"), gateway.log().constData());

    const QByteArray create = "CREATE TABLE " + table + " (id integer, name text, note text)";
    answer = post(port, "/runquery", queryMessage(create));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer(create, "[]"));

    // A statement without a result set answers with an empty array, as the CREATE TABLE above
    // does.
    const QByteArray insert =
            "INSERT INTO " + table + " VALUES (1, 'Smith', NULL), (2, 'Jones', 'gold')";
    answer = post(port, "/runquery", queryMessage(insert));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer(insert, "[]"));

    const QByteArray select = "SELECT id, name, note FROM " + table + " ORDER BY id";
    // Columns are keyed by their position and not by name, and values are strings whatever their
    // type: the integer 1 arrives as "1". NULL arrives as an empty string and cannot be told from
    // one.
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
        // The last 10 bytes belong to the JSON body, so the gateway has the whole head and part of
        // the body and must keep waiting for the rest.
        a.send(first.left(first.size() - 10));

        bool bClosed = false;
        QByteArray other =
                exchange(port, TestSupport::post("/runquery", queryMessage(count)), &bClosed);
        QVERIFY(bClosed);
        Answer b;
        QVERIFY(TestSupport::splitResponse(other, &b.statusLine, &b.headers, &b.body));
        QCOMPARE(b.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(b.body, queryAnswer(count, R"([{"0":"2"}])"));

        // The exchange in between must not have cost the unfinished request its connection.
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
    // The answer and the log travel separately, so the log line may arrive after the answer.
    // Waiting for the last line of the message makes the two checks below reliable.
    QVERIFY2(gateway.waitForLog("\"SELECT * FROM no_such_table\"\n"), gateway.log().constData());
    QVERIFY(gateway.log().contains("Error with the sql: "));
    QVERIFY(gateway.log().contains("no_such_table"));

    // Checks both spellings, so a gateway that lower-cased the SQLite path as it does a PostgreSQL
    // name would be noticed.
    if (dbType == 0) {
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("Shop.DB"))));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("shop.db"))));
    } else {
        // The PostgreSQL database is shared and outlives the test, unlike the SQLite file in the
        // temporary folder, so the table is dropped here.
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
    // Asks the Qt that this test runs with, taking it that the gateway finds the same drivers.
    if (QSqlDatabase::isDriverAvailable(QStringLiteral("QOCI")))
        QSKIP("the Oracle client is installed on this machine");

    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));

    // The password is an unusual word so that the search of the log below cannot hit it by
    // accident.
    Answer answer = post(port, "/login",
            R"({"MessageType":"Login","dbType":2,"tnsName":"ORCL","dbName":"scott",)"
            R"("dbPassword":"tiger-secret"})");
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body,
            QByteArray(R"({"Message":"Db Login Error, Not Authorised","Status":"Fail"})"));
    QVERIFY2(gateway.waitForLog("Driver not loaded"), gateway.log().constData());
    QVERIFY(!gateway.log().contains("tiger-secret"));

    // The refused login must leave nothing behind that a query could run on.
    answer = post(port, "/runquery", queryMessage("SELECT 1 FROM dual"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
    QCOMPARE(answer.body, QByteArray("Db Not Logged In"));
}

// Where the password of a login at start comes from.
enum PasswordSource { NoPassword, RightPassword, WrongPassword };

// -login FILE logs in before listening, as POST /login would: the same log line, and queries
// are answered without any login over HTTP. The password comes from the file or, when the file
// has none, from DBGATEWAY_DB_PASSWORD.
void tst_DbGateway::loginAtStart_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<int>("inFile");
    QTest::addColumn<int>("inEnvironment");
    QTest::addColumn<int>("mode"); // of the login file
    QTest::addColumn<bool>("warned");

    QTest::newRow("sqlite") << 0 << int(NoPassword) << int(NoPassword) << 0600 << false;
    QTest::newRow("postgresql-password-in-file")
            << 1 << int(RightPassword) << int(NoPassword) << 0600 << false;
    QTest::newRow("postgresql-password-from-environment")
            << 1 << int(NoPassword) << int(RightPassword) << 0600 << false;
    // The wrong password in the environment makes the order visible: the login works only if the
    // one in the file is used.
    QTest::newRow("postgresql-file-wins-over-environment")
            << 1 << int(RightPassword) << int(WrongPassword) << 0600 << false;
    // One warning line before the rest when the file holding the password is not private.
    QTest::newRow("password-in-file-for-everyone")
            << 1 << int(RightPassword) << int(NoPassword) << 0666 << true;
    QTest::newRow("password-in-file-readable-by-group")
            << 1 << int(RightPassword) << int(NoPassword) << 0640 << true;
    // Mode 0620 lets the group write but not read. The warning is about reading, so none is
    // expected.
    QTest::newRow("password-in-file-writable-by-group-only")
            << 1 << int(RightPassword) << int(NoPassword) << 0620 << false;
    // The file is open to everyone, but a SQLite login holds no password and so gives no reason to
    // warn.
    QTest::newRow("no-password-in-file-for-everyone")
            << 0 << int(NoPassword) << int(NoPassword) << 0666 << false;
}

namespace {

// NoPassword gives a null string, which launch() takes as leaving the variable unset. The wrong
// password is a fixed, unusual text, so the tests can also search the log for it.
QString passwordFor(int source, const TestSupport::Postgres &server)
{
    if (source == RightPassword)
        return server.password;
    if (source == WrongPassword)
        return QStringLiteral("not-the-password-71");
    return QString();
}

} // namespace

void tst_DbGateway::loginAtStart()
{
    QFETCH(int, dbType);
    QFETCH(int, inFile);
    QFETCH(int, inEnvironment);
    QFETCH(int, mode);
    QFETCH(bool, warned);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestSupport::Postgres server;
    // Used as it is for the SQLite rows and replaced for PostgreSQL. The SQLite rows have
    // NoPassword in both columns, so passwordFor() does not read the server's password for them.
    QByteArray login = json(sqliteLogin(dir.filePath(QStringLiteral("start.db"))));
    if (dbType == 1) {
        REQUIRE_POSTGRES(server);
        login = json(postgresLogin(server, passwordFor(inFile, server)));
    }
    const QString file = dir.filePath(QStringLiteral("login.json"));
    QVERIFY(writeFile(file, login));
    // chmod() sets the bits exactly. Permissions given when a file is created are reduced by the
    // umask, which could turn 0666 into 0644.
    QCOMPARE(::chmod(file.toLocal8Bit().constData(), static_cast<mode_t>(mode)), 0);
    const QByteArray warning = warned ? "Login file \"" + file.toLocal8Bit()
                    + "\" holds a password and can be read by group or others.\n"
                                      : QByteArray();

    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(launch(gateway,
                     { QStringLiteral("-port"), QString::number(port), QStringLiteral("-login"),
                             file },
                     passwordFor(inEnvironment, server)),
            qPrintable(gateway.errorString()));
    // Waits for the port line alone. The line of the login stands between the two start-up
    // messages here, so the joined banner() would not be found.
    QVERIFY2(gateway.waitForLog(portBanner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));
    // The order is part of the check: the warning first, and the login's line before the port
    // line, because logging in comes before listening.
    QCOMPARE(gateway.log(), warning + ListenerLine + "\" DB Con Count: \" 1\n" + portBanner(port));

    // This is the first request the gateway gets, so the session it runs on can only come from the
    // login at start.
    Answer answer = post(port, "/runquery", queryMessage("SELECT 1"));
    QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answer.body, queryAnswer("SELECT 1", R"([{"0":"1"}])"));

    // Logins over HTTP go on as before.
    answer = post(port, "/login", json(sqliteLogin(dir.filePath(QStringLiteral("later.db")))));
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Db Login Successfull","Status":"Success"})"));
    answer = post(port, "/runquery", queryMessage("SELECT 2"));
    QCOMPARE(answer.body, queryAnswer("SELECT 2", R"([{"0":"2"}])"));

    if (dbType == 1) {
        QVERIFY(!gateway.log().contains(server.password.toUtf8()));
        QVERIFY(!gateway.log().contains("not-the-password-71"));
    }
}

// A login at start that fails: the log lines a failed POST /login writes, then one line with the
// driver's reason, and status 1 (a service manager restarts the gateway). The password never
// shows.
void tst_DbGateway::failedLoginAtStart_data()
{
    QTest::addColumn<int>("dbType");
    QTest::addColumn<int>("inFile");
    QTest::addColumn<int>("inEnvironment");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("postgresql-wrong-password-from-environment")
            << 1 << int(NoPassword) << int(WrongPassword)
            << QByteArray("password authentication failed");
    // The right password waits in the environment. The login must still fail: a wrong password in
    // the file is not followed by a second try with the other one.
    QTest::newRow("postgresql-wrong-password-in-file")
            << 1 << int(WrongPassword) << int(RightPassword)
            << QByteArray("password authentication failed");
    QTest::newRow("postgresql-no-password")
            << 1 << int(NoPassword) << int(NoPassword) << QByteArray("no password supplied");
    // SQLite creates a missing database file but not a missing folder, and "no" does not exist in
    // the temporary folder.
    QTest::newRow("sqlite-folder-missing") << 0 << int(NoPassword) << int(NoPassword)
                                           << QByteArray("unable to open database file");
}

void tst_DbGateway::failedLoginAtStart()
{
    QFETCH(int, dbType);
    QFETCH(int, inFile);
    QFETCH(int, inEnvironment);
    QFETCH(QByteArray, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestSupport::Postgres server;
    QJsonObject login = sqliteLogin(dir.filePath(QStringLiteral("no/such.db")));
    if (dbType == 1) {
        REQUIRE_POSTGRES(server);
        login = postgresLogin(server, passwordFor(inFile, server));
    }
    const QString file = dir.filePath(QStringLiteral("login.json"));
    QVERIFY(writeFile(file, json(login)));
    // Private, as it should be: no warning comes before the login's lines.
    QCOMPARE(::chmod(file.toLocal8Bit().constData(), 0600), 0);
    const QString environmentPassword = passwordFor(inEnvironment, server);

    // What the same login writes to the log when it comes over HTTP.
    QByteArray expected;
    {
        QJsonObject message = login;
        // Follows the gateway's own rule: the password from the environment is added only when the
        // login holds none. The reference login therefore fails for the same reason as the one at
        // start.
        if (!message.contains(QStringLiteral("dbPassword")) && !environmentPassword.isNull())
            message.insert(QStringLiteral("dbPassword"), environmentPassword);
        const quint16 port = freePort();
        GatewayProcess reference;
        QVERIFY2(launch(reference, { QStringLiteral("-port"), QString::number(port) }),
                qPrintable(reference.errorString()));
        QVERIFY2(reference.waitForLog(banner(port)), reference.log().constData());
        QVERIFY(waitUntilListening(port, Timeout));
        const Answer answer = post(port, "/login", json(message));
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 401 Unauthorized"));
        // Three messages: the driver's error, the user, the error text.
        QVERIFY2(QTest::qWaitFor(
                         [&reference, port] {
                             // Counts line ends after the start-up text. Waiting is needed because
                             // the answer may be there before all the log lines are; taking the
                             // text too early would make the expected part too short.
                             return reference.log().mid(banner(port).size()).count('\n') >= 3;
                         },
                         Timeout),
                reference.log().constData());
        // The start-up text is cut off since it names the port of the reference process. What is
        // left are the lines of the failed login.
        expected = reference.log().mid(banner(port).size());
    }

    GatewayProcess gateway;
    QVERIFY2(launch(gateway,
                     { QStringLiteral("-port"), QStringLiteral("0"), QStringLiteral("-login"),
                             file },
                     environmentPassword),
            qPrintable(gateway.errorString()));
    QCOMPARE(gateway.waitForExit(), 1);
    const QByteArray log = gateway.log();
    // Only the first start-up message comes before the login's lines. The port line must not
    // appear, as the login fails before it would be written.
    const QByteArray head = ListenerLine + expected;
    QVERIFY2(log.startsWith(head), log.constData());
    const QByteArray failure = log.mid(head.size());
    const QByteArray prefix = "Login from \"" + file.toLocal8Bit() + "\" failed: ";
    QVERIFY2(failure.startsWith(prefix), log.constData());
    // Just one more line and nothing after it, so the gateway did not go on once the login had
    // failed.
    QVERIFY2(failure.endsWith('\n') && failure.count('\n') == 1, log.constData());
    QVERIFY2(failure.contains(reason), log.constData());
    if (dbType == 1) {
        QVERIFY(!log.contains(server.password.toUtf8()));
        QVERIFY(!log.contains("not-the-password-71"));
    }
}

// -bind: the addresses that answer and those that refuse. "-" stands for no -bind.
void tst_DbGateway::bindAddress_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<bool>("reusePort");
    QTest::addColumn<QStringList>("answering");
    QTest::addColumn<QStringList>("refusing");

    const QString v4 = QStringLiteral("127.0.0.1");
    const QString other = QStringLiteral("127.0.0.2");
    const QString v6 = QStringLiteral("::1");
    // Every case runs twice, with and without -reuseport, to show that sharing the port does not
    // change which addresses are listened on.
    for (const bool reuse : { false, true }) {
        auto row = [reuse](const char *name) {
            // newRow() returns a reference to an object that cannot be copied, and a lambda's
            // deduced return type would drop the reference. Hence the address here and the * in
            // front of the calls. Qt Test copies the name, so the temporary string may go away.
            return &QTest::newRow((QByteArray(name) + (reuse ? "-reuseport" : "")).constData());
        };
        *row("every-address") << QStringLiteral("-") << reuse << QStringList{ v4, other, v6 }
                              << QStringList();
        *row("ipv4-loopback") << v4 << reuse << QStringList{ v4 } << QStringList{ other, v6 };
        *row("other-loopback-address")
                << other << reuse << QStringList{ other } << QStringList{ v4, v6 };
        *row("ipv6-loopback") << v6 << reuse << QStringList{ v6 } << QStringList{ v4 };
        *row("ipv4-any") << QStringLiteral("0.0.0.0") << reuse << QStringList{ v4, other }
                         << QStringList{ v6 };
        *row("ipv6-any") << QStringLiteral("::") << reuse << QStringList{ v6 } << QStringList{ v4 };
    }
}

void tst_DbGateway::bindAddress()
{
    QFETCH(QString, bind);
    QFETCH(bool, reusePort);
    QFETCH(QStringList, answering);
    QFETCH(QStringList, refusing);

    {
        // Every row connects to ::1, as an address that answers or one that refuses. Without an
        // IPv6 loopback the attempt would fail with some other error than a refusal.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            SKIP_OUTSIDE_CI("this machine has no IPv6 loopback");
    }

    const quint16 port = freePort();
    QStringList arguments{ QStringLiteral("-port"), QString::number(port) };
    if (bind != QLatin1String("-"))
        arguments << QStringLiteral("-bind") << bind;
    if (reusePort)
        arguments << QStringLiteral("-reuseport");
    GatewayProcess gateway;
    QVERIFY2(launch(gateway, arguments), qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());

    // The banner is written before listening starts, so early attempts may be refused. An empty
    // response is tried again every 20 ms until the time is up.
    for (const QString &address : answering) {
        QElapsedTimer timer;
        timer.start();
        QByteArray response;
        while (response.isEmpty() && timer.elapsed() < Timeout) {
            response = exchange(QHostAddress(address), port, "GET /nowhere HTTP/1.1\r\n\r\n");
            if (response.isEmpty())
                QThread::msleep(20);
        }
        QVERIFY2(response.endsWith("\r\n\r\nCan not find /nowhere"), qPrintable(address));
    }
    // Comes after the addresses that answer. By now the gateway is known to listen, so a refusal
    // is due to the address and not to a start that is still under way.
    for (const QString &address : refusing)
        QVERIFY2(refusesConnections(port, QHostAddress(address)), qPrintable(address));
    QCOMPARE(gateway.log(), banner(port));
}

// Two gateways on one port: with -reuseport on both, both listen and the kernel hands
// connections to each (told apart by the database each logged in to); otherwise the second
// cannot listen.
void tst_DbGateway::reusePort_data()
{
    QTest::addColumn<bool>("firstReuses");
    QTest::addColumn<bool>("secondReuses");

    QTest::newRow("both") << true << true;
    QTest::newRow("first-without") << false << true;
    QTest::newRow("second-without") << true << false;
}

void tst_DbGateway::reusePort()
{
    QFETCH(bool, firstReuses);
    QFETCH(bool, secondReuses);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const quint16 port = freePort();
    // Gives a gateway its own database, whose single row holds the gateway's name, and logs it in
    // at start. A null pointer tells the caller that one of the steps failed.
    auto start = [&](const QString &name, bool reuse) {
        const QString db = dir.filePath(name + QStringLiteral(".db"));
        const QString file = dir.filePath(name + QStringLiteral(".json"));
        // The type is written out because all return statements of a lambda must agree on it;
        // nullptr alone would not.
        if (!makeNamedDatabase(db, name) || !writeFile(file, json(sqliteLogin(db))))
            return std::unique_ptr<GatewayProcess>();
        QStringList arguments{ QStringLiteral("-port"), QString::number(port),
            QStringLiteral("-bind"), QStringLiteral("127.0.0.1"), QStringLiteral("-login"), file };
        if (reuse)
            arguments << QStringLiteral("-reuseport");
        auto gateway = std::make_unique<GatewayProcess>();
        if (!launch(*gateway, arguments))
            gateway.reset();
        return gateway;
    };

    const auto first = start(QStringLiteral("first"), firstReuses);
    QVERIFY(first);
    // The first process has to hold the port before the second starts. Otherwise either of them
    // could be the one that fails in the rows where only one shares.
    QVERIFY2(first->waitForLog(portBanner(port)), first->log().constData());
    QVERIFY(waitUntilListening(port, Timeout));

    const auto second = start(QStringLiteral("second"), secondReuses);
    QVERIFY(second);
    if (!(firstReuses && secondReuses)) {
        // The system lets sockets share a port only if every one of them asked for it, so one side
        // without the option is enough to fail, whichever side that is.
        QCOMPARE(second->waitForExit(), 1);
        QVERIFY2(second->log().contains("Cannot listen on port " + QByteArray::number(port) + ": "),
                second->log().constData());
        return;
    }
    QVERIFY2(second->waitForLog(portBanner(port)), second->log().constData());

    // New connections spread by their source port; within 200 both must have been served.
    const QByteArray sql = "SELECT name FROM who";
    QSet<QByteArray> served;
    // Stops as soon as both have answered. With an even split the chance that all 200 connections
    // go to the same process is 2 to the power of -199.
    for (int i = 0; i < 200 && served.size() < 2; ++i) {
        const Answer answer = post(port, "/runquery", queryMessage(sql));
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QVERIFY2(answer.body == queryAnswer(sql, R"([{"0":"first"}])")
                        || answer.body == queryAnswer(sql, R"([{"0":"second"}])"),
                answer.body.constData());
        // The bodies differ only in the name, so the set holds one entry for each gateway that has
        // answered.
        served.insert(answer.body);
    }
    QCOMPARE(served.size(), 2);
}

// SIGTERM or SIGINT: the listening socket closes at once, exchanges under way finish, then the
// gateway writes one line and exits 0; one that does not finish within 10 seconds is cut off.
// With -access-log every answer adds one line after the request's own lines, the refusals of
// browsers from other sites included; no body and no password reaches the log.
void tst_DbGateway::accessLog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GatewayProcess gateway;
    QVERIFY2(gateway.launch({ QStringLiteral("-port"), QStringLiteral("0"),
                     QStringLiteral("-access-log"), QStringLiteral("-allow-origin"),
                     QStringLiteral("https://app.example") }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForPort(), qPrintable(gateway.errorString()));
    const quint16 port = gateway.port();

    // Written by hand because it carries a password, which SQLite has no use for; it is there to
    // be searched for in the log.
    const QByteArray login = R"({"MessageType":"Login","dbType":0,"dbName":")"
            + dir.filePath(QStringLiteral("shop.db")).toUtf8()
            + R"(","dbPassword":"pw-not-to-log"})";
    QCOMPARE(post(port, "/login", login).status, 200);
    // The query string is there to be left out: the log is expected to show the path without
    // "?user=x".
    QCOMPARE(post(port, "/runquery?user=x", queryMessage("SELECT * FROM nowhere")).status, 400);
    const QByteArray select = queryMessage("SELECT 1");
    // A template for a request sent by a page in a browser. Both uses replace ORIGIN in a copy,
    // and the match is case-sensitive, so the header name "Origin" stays. Content-Length counts
    // the body alone and stays right whatever the origin is.
    const QByteArray fromPage = "POST /runquery HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(port) + "\r\nOrigin: ORIGIN\r\nContent-Length: "
            + QByteArray::number(select.size()) + "\r\n\r\n" + select;
    Answer answer = TestSupport::answer(
            exchange(port, QByteArray(fromPage).replace("ORIGIN", "http://evil.example")));
    QCOMPARE(answer.status, 403);
    QCOMPARE(answer.body, QByteArray(R"({"Message":"Forbidden Origin","Status":"Fail"})"));
    answer = TestSupport::answer(
            exchange(port, QByteArray(fromPage).replace("ORIGIN", "https://app.example")));
    QCOMPARE(answer.status, 200);
    // The admitted origin is returned by name, which is what lets the browser hand the answer to
    // the page.
    QVERIFY2(answer.headers.contains("Access-Control-Allow-Origin: https://app.example\r\n"),
            answer.headers.constData());
    // The last request's line may arrive after its answer. Once it is there the log is complete
    // and can be compared as a whole.
    QVERIFY2(gateway.waitForLog(" 200 43 "), gateway.log().constData());

    // The last field of an access line: a number with two decimals, then the line end. The value
    // changes from run to run, so only its form is checked.
    const QString ms = QStringLiteral("\\d+\\.\\d\\d\n");
    // The number after the status is the length of the body in bytes: 53 for the login's success,
    // 42 for "Query Failed", 46 for "Forbidden Origin" and 43 for the one-row result. The pattern
    // is anchored at both ends, so each request accounts for one access line, in the order sent,
    // and nothing else may appear.
    const QRegularExpression expected(QLatin1Char('^')
            + QRegularExpression::escape(QString::fromLatin1(banner(0)))
            + QStringLiteral("Listening on port \\d+\\.\n"
                             "\" DB Con Count: \" 1\n"
                             "127\\.0\\.0\\.1 POST /login 200 53 ")
            + ms
            + QStringLiteral("Error with the sql: [^\n]*\n\"SELECT \\* FROM nowhere\"\n"
                             "127\\.0\\.0\\.1 POST /runquery 400 42 ")
            + ms + QStringLiteral("127\\.0\\.0\\.1 POST /runquery 403 46 ") + ms
            + QStringLiteral("127\\.0\\.0\\.1 POST /runquery 200 43 ") + ms + QLatin1Char('$'));
    const QByteArray log = gateway.log();
    QVERIFY2(expected.match(QString::fromLatin1(log)).hasMatch(), log.constData());
    QVERIFY(!log.contains("pw-not-to-log"));
    QVERIFY(!log.contains("user=x"));
}

void tst_DbGateway::cleanStop_data()
{
    QTest::addColumn<int>("signalNumber");
    // Selects what is going on when the signal arrives; cleanStop() compares the text, so a new
    // value needs a branch there.
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QByteArray>("lastLine");

    QTest::newRow("idle-sigterm") << int(SIGTERM) << QStringLiteral("idle")
                                  << QByteArray("Stopped on SIGTERM.\n");
    QTest::newRow("idle-sigint") << int(SIGINT) << QStringLiteral("idle")
                                 << QByteArray("Stopped on SIGINT.\n");
    QTest::newRow("request-arriving") << int(SIGTERM) << QStringLiteral("request-arriving")
                                      << QByteArray("Stopped on SIGTERM.\n");
    QTest::newRow("answer-being-written") << int(SIGINT) << QStringLiteral("answer-being-written")
                                          << QByteArray("Stopped on SIGINT.\n");
    QTest::newRow("request-never-completed")
            << int(SIGTERM) << QStringLiteral("never-completed")
            << QByteArray("Stopped on SIGTERM; 1 connection cut off after 10 s.\n");
}

namespace {

// Rows of the large answer: enough bytes (about 7 MB) that the gateway is still writing them
// while the client does not read.
constexpr int LargeRows = 200000;
// The number of rows is spelled out here and again in the last row that cleanStop() expects. Both
// have to follow LargeRows.
const QByteArray LargeSql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                            "i < 200000) SELECT i, 'row text' FROM n";

// Whether the connection from `clientPort` to `serverPort` on loopback has been accepted: the
// kernel gives a connection's socket an inode only once a process has taken it from the accept
// queue. Read from /proc/net/tcp and tcp6 (a dual-stack listener's connections are IPv6 ones).
bool accepted(quint16 serverPort, quint16 clientPort)
{
    for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        QFile file(QString::fromLatin1(table));
        // A system without IPv6 has no tcp6 table; the other one is still searched.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Skips the empty piece after the last line end, and anything else too short to have
            // an inode field.
            if (fields.size() < 10)
                continue;
            // Addresses are written as hexadecimal address:port, for example 0100007F:1F90, where
            // 1F90 is port 8080.
            const quint16 local =
                    fields.at(1).mid(fields.at(1).indexOf(':') + 1).toUShort(nullptr, 16);
            const quint16 remote =
                    fields.at(2).mid(fields.at(2).indexOf(':') + 1).toUShort(nullptr, 16);
            // Looks for the gateway's end of the connection. The client's own end is listed too,
            // but with the ports the other way round, so it does not match. Field 9 is the inode,
            // which stays "0" while the connection waits in the accept queue.
            if (local == serverPort && remote == clientPort && fields.at(9) != "0")
                return true;
        }
    }
    return false;
}

// A connection whose request head has only partly arrived, once the gateway has accepted it.
bool openPartialRequest(QTcpSocket &socket, quint16 port, const QByteArray &request)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(Timeout))
        return false;
    // 20 bytes end inside the request line, so the gateway cannot act on the request yet. A caller
    // that wants to complete it has to go on from byte 20.
    socket.write(request.left(20));
    // Waiting for the accept matters to the stop tests: a connection still in the queue when the
    // listening socket closes is reset by the kernel, and the gateway would not know of any
    // exchange to finish.
    return socket.waitForBytesWritten(Timeout)
            && QTest::qWaitFor([&] { return accepted(port, socket.localPort()); }, Timeout);
}

} // namespace

void tst_DbGateway::cleanStop()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, phase);
    QFETCH(QByteArray, lastLine);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("login.json"));
    QVERIFY(writeFile(file, json(sqliteLogin(dir.filePath(QStringLiteral("stop.db"))))));
    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(launch(gateway,
                     { QStringLiteral("-port"), QString::number(port), QStringLiteral("-login"),
                             file }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(portBanner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));
    // Everything written up to here. After the stop the log must be this text and the one line
    // about the signal.
    const QByteArray startLog = gateway.log();

    const QByteArray small = TestSupport::post("/runquery", queryMessage("SELECT 1"));
    QTcpSocket client;
    if (phase == QLatin1String("request-arriving") || phase == QLatin1String("never-completed")) {
        QVERIFY(openPartialRequest(client, port, small));
    } else if (phase == QLatin1String("answer-being-written")) {
        // With a limited buffer the socket stops taking data from the system after 64 KB. The
        // system's buffers then fill up and the gateway is held in the middle of writing.
        client.setReadBufferSize(64 * 1024); // the client reads only when told
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(Timeout));
        client.write(TestSupport::post("/runquery", queryMessage(LargeSql)));
        // The first bytes show that the answer has begun, so the signal arrives while it is being
        // written and not while the statement is still running.
        QVERIFY(client.waitForReadyRead(Timeout));
    }

    // Started before the signal is sent, so the time measured cannot come out shorter than the
    // gateway's own waiting time.
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    sendSignal(gateway, signalNumber);
    // The closed port shows that the gateway has acted on the signal. Without this wait the rest
    // of the request could be sent and answered before the stop had begun.
    QVERIFY(waitUntilRefusing(port));

    if (phase == QLatin1String("request-arriving")) {
        client.write(small.mid(20));
        bool closed = false;
        Answer answer;
        QVERIFY(TestSupport::splitResponse(readUntilClosed(client, Timeout, &closed),
                &answer.statusLine, &answer.headers, &answer.body));
        QVERIFY(closed);
        QCOMPARE(answer.body, queryAnswer("SELECT 1", R"([{"0":"1"}])"));
    } else if (phase == QLatin1String("answer-being-written")) {
        // 0 lifts the limit, so the rest of the answer can be read.
        client.setReadBufferSize(0);
        bool closed = false;
        Answer answer;
        QVERIFY(TestSupport::splitResponse(readUntilClosed(client, Timeout, &closed),
                &answer.statusLine, &answer.headers, &answer.body));
        QVERIFY(closed);
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 200 OK"));
        // Each row begins with {"0": while the object around them begins with {"Query", so the
        // count is the number of rows. With the check of the last row it shows that nothing was
        // cut off.
        QCOMPARE(answer.body.count("{\"0\":"), LargeRows);
        QVERIFY(answer.body.endsWith(R"({"0":"200000","1":"row text"}]})"));
    }

    // The idle rows come straight here. Status 0 is expected in every phase, also when a
    // connection had to be cut off.
    QCOMPARE(gateway.waitForExit(), 0);
    QCOMPARE(gateway.log(), startLog + lastLine);
    if (phase == QLatin1String("never-completed")) {
        // The grace period ran out; the client got nothing.
        QVERIFY2(sinceSignal.elapsed() >= 9000, qPrintable(QString::number(sinceSignal.elapsed())));
        bool closed = false;
        QCOMPARE(readUntilClosed(client, Timeout, &closed), QByteArray());
        QVERIFY(closed);
    }
}

// A second signal while answers are still under way ends the process at once, killed by it.
void tst_DbGateway::secondSignalEndsAtOnce()
{
    const quint16 port = freePort();
    GatewayProcess gateway;
    QVERIFY2(launch(gateway, { QStringLiteral("-port"), QString::number(port) }),
            qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));

    QTcpSocket client;
    // The unfinished request keeps the gateway in its waiting time. With no exchange under way the
    // first signal would end it at once and there would be nothing left for the second to cut
    // short.
    QVERIFY(openPartialRequest(
            client, port, TestSupport::post("/runquery", queryMessage("SELECT 1"))));
    sendSignal(gateway, SIGTERM);
    // The first signal has to be handled before the second is sent. isRunning() then shows that
    // the process is waiting and has not ended already.
    QVERIFY(waitUntilRefusing(port));
    QVERIFY(gateway.isRunning());
    sendSignal(gateway, SIGINT);
    // -1 stands for a process that left no exit status. CrashExit is what QProcess reports for one
    // ended by a signal.
    QCOMPARE(gateway.waitForExit(), -1);
    QVERIFY(!gateway.isRunning());
    QCOMPARE(gateway.exitStatus(), QProcess::CrashExit);
    // No "Stopped on" line: the process was killed before it could write one.
    QCOMPARE(gateway.log(), banner(port));
}

// The deciding -statement-timeout value, with -port's rules, and what it does: a statement that
// runs past it answers 504 and the next one runs. VALUE stands for the deciding value; 0 and a
// missing option leave statements without a limit (an endless statement is not tried then).
void tst_DbGateway::statementTimeout_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("dbType");
    QTest::addColumn<bool>("limited");

    const QString timeout = QStringLiteral("-statement-timeout");
    const QString one = QStringLiteral("1");
    QTest::newRow("sqlite") << QStringList{ timeout, one } << 0 << true;
    QTest::newRow("postgresql") << QStringList{ timeout, one } << 1 << true;
    QTest::newRow("last-wins") << QStringList{ timeout, QStringLiteral("0"), timeout, one } << 0
                               << true;
    QTest::newRow("surrounding-blanks")
            << QStringList{ timeout, QStringLiteral(" 1 ") } << 0 << true;
    QTest::newRow("only-deciding-value-counts")
            << QStringList{ timeout, QStringLiteral("x"), timeout, one } << 0 << true;
    // The rows without a limit use PostgreSQL because its setting can be read back with SHOW;
    // statementTimeout() needs no endless statement to find out.
    QTest::newRow("zero-is-no-limit") << QStringList{ timeout, QStringLiteral("0") } << 1 << false;
    QTest::newRow("default-no-limit") << QStringList() << 1 << false;
    QTest::newRow("trailing-option-ignored") << QStringList{ timeout, one, timeout } << 0 << true;
}

void tst_DbGateway::statementTimeout()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, dbType);
    QFETCH(bool, limited);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray login;
    QByteArray endless;
    if (dbType == 0) {
        login = json(sqliteLogin(dir.filePath(QStringLiteral("timeout.db"))));
        // The recursion has no end condition and count(*) needs all the rows, so the statement
        // produces no result and runs until it is stopped.
        endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                  "SELECT count(*) FROM n";
    } else {
        TestSupport::Postgres server;
        REQUIRE_POSTGRES(server);
        login = json(postgresLogin(server, server.password));
        endless = "SELECT pg_sleep(60)";
    }

    const quint16 port = freePort();
    GatewayProcess gateway;
    // The port goes first, so that the arguments' last option is the last one.
    arguments.prepend(QString::number(port));
    // Put in front after the number, so the list begins with -port and its value. If they were
    // appended instead, the last -statement-timeout of the "trailing-option-ignored" row would
    // take "-port" as its value and the start would be refused.
    arguments.prepend(QStringLiteral("-port"));
    QVERIFY2(gateway.launch(arguments), qPrintable(gateway.errorString()));
    QVERIFY2(gateway.waitForLog(banner(port)), gateway.log().constData());
    QVERIFY(waitUntilListening(port, Timeout));
    QCOMPARE(post(port, "/login", login).status, 200);

    if (limited) {
        const Answer stopped = post(port, "/runquery", queryMessage(endless));
        QCOMPARE(stopped.statusLine, QByteArray("HTTP/1.1 504 Gateway Time-out"));
        QCOMPARE(stopped.body, QByteArray(R"({"Message":"Query Timeout","Status":"Fail"})"));
    } else if (dbType == 1) {
        // 0 is PostgreSQL's value for no limit. The statement goes through the gateway, so it
        // reads the setting of the session that the gateway opened.
        const QByteArray show = "SHOW statement_timeout";
        QCOMPARE(post(port, "/runquery", queryMessage(show)).body,
                queryAnswer(show, R"([{"0":"0"}])"));
    }
    // A statement that was stopped must leave the connection usable, for this request and any
    // later one.
    const Answer next = post(port, "/runquery", queryMessage("SELECT 2"));
    QCOMPARE(next.status, 200);
    QCOMPARE(next.body, queryAnswer("SELECT 2", R"([{"0":"2"}])"));
    QVERIFY(gateway.isRunning());
}

namespace {

// Launches the gateway with the arguments and -port, and logs it in to the SQLite file `database`:
// its port, or 0 when a step failed (the gateway's log tells why).
quint16 startLoggedIn(GatewayProcess &gateway, QStringList arguments, const QString &database)
{
    const quint16 port = freePort();
    // The port goes last here, so `arguments` must not end in an option without its value: that
    // option would take "-port" as its value.
    arguments << QStringLiteral("-port") << QString::number(port);
    // Each step needs the one before it, and the first failure ends the chain. The callers treat 0
    // as failed and print the gateway's log.
    if (!gateway.launch(arguments) || !gateway.waitForLog(banner(port))
            || !waitUntilListening(port, Timeout))
        return 0;
    return post(port, "/login", json(sqliteLogin(database))).status == 200 ? port : 0;
}

} // namespace

void tst_DbGateway::poolOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("ownTransactions");

    // The missing option is expected to behave like a pool of one.
    QTest::newRow("default") << QStringList() << false;
    QTest::newRow("pool-1") << QStringList{ QStringLiteral("-pool"), QStringLiteral("1") } << false;
    QTest::newRow("pool-2") << QStringList{ QStringLiteral("-pool"), QStringLiteral("2") } << true;
    QTest::newRow("pool-64") << QStringList{ QStringLiteral("-pool"), QStringLiteral("64") }
                             << true;
}

// The option reaches the connections: with more than one, a request that leaves a transaction
// open is refused; with one, the transaction stays for the next request.
void tst_DbGateway::poolOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, ownTransactions);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GatewayProcess gateway;
    const quint16 port = startLoggedIn(gateway, arguments, dir.filePath(QStringLiteral("pool.db")));
    QVERIFY2(port != 0, gateway.log().constData());

    const Answer begin = post(port, "/runquery", queryMessage("BEGIN"));
    if (ownTransactions) {
        QCOMPARE(begin.status, 400);
        QCOMPARE(begin.body, QByteArray(R"({"Message":"Transaction Left Open","Status":"Fail"})"));
        // The answer reaches the client without the statement; the log names it and tells that the
        // transaction was rolled back.
        QVERIFY2(gateway.waitForLog(R"(Transaction left open, rolled back: "BEGIN")"),
                gateway.log().constData());
    } else {
        QCOMPARE(begin.status, 200);
        // SQLite refuses COMMIT when no transaction is open, so the 200 shows that the one begun
        // by the request before was still there.
        QCOMPARE(post(port, "/runquery", queryMessage("COMMIT")).status, 200);
    }
    VERIFY_CLEAN_STOP(gateway);
}

void tst_DbGateway::spillLimit_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("stored");

    const QString spill = QStringLiteral("-spill-limit");
    QTest::newRow("default") << QStringList() << true;
    QTest::newRow("below-the-answer") << QStringList{ spill, QStringLiteral("1000000") } << false;
    // Here 0 means that nothing may be stored in files, unlike -statement-timeout, where 0 means
    // no limit.
    QTest::newRow("zero") << QStringList{ spill, QStringLiteral("0") } << false;
    // Shows two rules at once: the last value decides, and blanks around it are accepted.
    // 100000000 bytes are well above the answer of about 6 MB.
    QTest::newRow("last-wins") << QStringList{ spill, QStringLiteral("0"), spill,
        QStringLiteral(" 100000000 ") }
                               << true;
}

// All answers' spill files together stay within the limit: an answer that would pass it is
// refused as one that could not be stored, and answers held in memory are not concerned.
void tst_DbGateway::spillLimit()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, stored);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    GatewayProcess gateway;
    const quint16 port =
            startLoggedIn(gateway, arguments, dir.filePath(QStringLiteral("spill.db")));
    QVERIFY2(port != 0, gateway.log().constData());

    // About 6 MB: more than an answer holds in memory.
    const QByteArray large = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 400000) SELECT i FROM n";
    // The last rows have the form {"0":"400000"} and a comma, 15 bytes each; 400000 rows of that
    // size make 6000000 bytes. That is six times the limit of the "below-the-answer" row.
    const Answer answer = post(port, "/runquery", queryMessage(large));
    if (stored) {
        QCOMPARE(answer.status, 200);
        // The last row being there, followed by the end of the object, shows that the stored
        // answer was sent to its end.
        QVERIFY(answer.body.endsWith(R"({"0":"400000"}]})"));
    } else {
        // The client sees the refusal in the status line, in place of an answer that breaks off
        // halfway. The body is the one of any failed query, and the reason is in the log.
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 507 Insufficient Storage"));
        QCOMPARE(answer.body, QByteArray(R"({"Message":"Query Failed","Status":"Fail"})"));
        QVERIFY2(gateway.waitForLog("Answer not stored: the temporary files of answers would pass "
                                    "their limit of"),
                gateway.log().constData());
    }
    // A single row fits in memory, so it is answered even with a limit of 0, and the refused
    // answer before it has left the session usable.
    const Answer small = post(port, "/runquery", queryMessage("SELECT 2"));
    QCOMPARE(small.status, 200);
    VERIFY_CLEAN_STOP(gateway);
}

QTEST_GUILESS_MAIN(tst_DbGateway)
#include "tst_dbgateway.moc"
