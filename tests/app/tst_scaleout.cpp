#include "gatewayprocess.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>

// Several gateway processes as one service: two processes share a port (-reuseport), each logged
// in at start (-login) to the test's PostgreSQL server, behind an nginx that the test starts on
// loopback. 2,000 statements that each insert a row go through nginx, several at a time; every
// answer must be right, both processes must have served a share, and the table must end up
// with exactly the 2,000 rows.
class tst_ScaleOut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void insertsThroughLoadBalancer();
    void cleanupTestCase();

private:
    bool sql(const QString &statement, QSqlQuery *result = nullptr);

    TestSupport::Postgres pg;
    QTemporaryDir dir;
    QString table;
};

namespace {

// Every wait is bounded; generous for the sanitizer build.
constexpr int Timeout = 20000;
constexpr int Statements = 2000;
constexpr int InFlight = 8;
const QString Connection = QStringLiteral("scaleout");

using TestSupport::freePort;
using TestSupport::queryMessage;
using TestSupport::waitUntilListening;

// nginx in the foreground, in a folder of its own; killed when the object goes if it is still
// running.
class Nginx
{
public:
    Nginx(const QString &program, const QString &prefix)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program,
                { QStringLiteral("-e"), prefix + QStringLiteral("/error.log"), QStringLiteral("-p"),
                        prefix, QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf") });
        m_process.waitForStarted(Timeout);
    }
    ~Nginx()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(Timeout);
        }
    }
    // SIGTERM, then the exit status; -1 if it did not end normally in time.
    int stop()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(Timeout) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    QByteArray output() { return m_process.readAll(); }

private:
    QProcess m_process;
};

QByteArray insertStatement(const QString &table, int n)
{
    return "INSERT INTO " + table.toLatin1() + " (n, backend) VALUES (" + QByteArray::number(n)
            + ", pg_backend_pid()) RETURNING n, backend";
}

// Runs the statements through `port`, `inFlight` connections at a time, each statement on a
// connection of its own. `answers[i]` is everything received for statement i.
class Load : public QObject
{
public:
    Load(quint16 port, const QList<QByteArray> &requests, int inFlight)
        : m_port(port)
        , m_requests(requests)
        , m_answers(requests.size())
    {
        for (int i = 0; i < inFlight && i < requests.size(); ++i)
            startNext();
    }
    bool done() const { return m_finished == m_requests.size(); }
    int finished() const { return m_finished; }
    const QVector<QByteArray> &answers() const { return m_answers; }

private:
    void startNext()
    {
        if (m_next >= m_requests.size())
            return;
        const int index = m_next++;
        auto *socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, socket,
                [socket, this, index] { socket->write(m_requests.at(index)); });
        connect(socket, &QTcpSocket::readyRead, socket,
                [socket, this, index] { m_answers[index] += socket->readAll(); });
        // A refused or broken connection ends the same way: its answer stays short.
        connect(socket, &QTcpSocket::disconnected, socket, [socket, this] { finish(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, socket,
                [socket, this](QAbstractSocket::SocketError error) {
                    if (error != QAbstractSocket::RemoteHostClosedError)
                        finish(socket);
                });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }
    void finish(QTcpSocket *socket)
    {
        if (socket->property("finished").toBool())
            return;
        socket->setProperty("finished", true);
        socket->deleteLater();
        ++m_finished;
        startNext();
    }

    quint16 m_port;
    QList<QByteArray> m_requests;
    QVector<QByteArray> m_answers;
    int m_next = 0;
    int m_finished = 0;
};

} // namespace

bool tst_ScaleOut::sql(const QString &statement, QSqlQuery *result)
{
    QSqlQuery query(QSqlDatabase::database(Connection));
    const bool ok = query.exec(statement);
    if (!ok)
        qWarning() << statement << query.lastError().text();
    if (result)
        *result = query;
    return ok;
}

void tst_ScaleOut::initTestCase()
{
    REQUIRE_POSTGRES(pg);
    QVERIFY(dir.isValid());
    QSqlDatabase db = TestSupport::openPostgres(pg, Connection);
    QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
    // Other tests use the same database, perhaps at the same time.
    table = QStringLiteral("scaleout_%1").arg(QCoreApplication::applicationPid());
    QVERIFY(sql(QStringLiteral("CREATE TABLE %1 (n integer PRIMARY KEY, backend integer NOT NULL)")
                        .arg(table)));
}

void tst_ScaleOut::cleanupTestCase()
{
    if (QSqlDatabase::contains(Connection)) {
        if (!table.isEmpty())
            sql(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table));
        QSqlDatabase::database(Connection).close();
    }
    QSqlDatabase::removeDatabase(Connection);
}

void tst_ScaleOut::insertsThroughLoadBalancer()
{
    const QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"),
            { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin") });
    QVERIFY2(!nginx.isEmpty(), "nginx is not installed (scripts/install-deps.sh installs it)");

    // The login file holds no password: it comes from the environment.
    const QString loginFile = dir.filePath(QStringLiteral("login.json"));
    {
        QFile file(loginFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(TestSupport::postgresLogin(pg, QString()))
                           .toJson(QJsonDocument::Compact));
    }
    const quint16 gatewayPort = freePort();
    QVERIFY(gatewayPort);
    const QStringList gatewayArguments{ QStringLiteral("-port"), QString::number(gatewayPort),
        QStringLiteral("-bind"), QStringLiteral("127.0.0.1"), QStringLiteral("-reuseport"),
        QStringLiteral("-login"), loginFile };
    const QByteArray listening = "listenning on Port " + QByteArray::number(gatewayPort) + ".\n";

    // The first process alone on the port: its database backend, for telling the two apart.
    GatewayProcess first;
    first.setEnvironmentValue(QStringLiteral("DBGATEWAY_DB_PASSWORD"), pg.password);
    QVERIFY2(first.launch(gatewayArguments), qPrintable(first.errorString()));
    QVERIFY2(first.waitForLog(listening), first.log().constData());
    QVERIFY(waitUntilListening(gatewayPort, Timeout));
    QByteArray statusLine, headers, body;
    QVERIFY(TestSupport::splitResponse(
            TestSupport::exchange(gatewayPort,
                    TestSupport::post("/runquery", queryMessage("SELECT pg_backend_pid()")),
                    Timeout),
            &statusLine, &headers, &body));
    const QByteArray firstPrefix =
            R"json({"Query":"SELECT pg_backend_pid()","Response":[{"0":")json";
    QVERIFY2(body.startsWith(firstPrefix) && body.endsWith("\"}]}"), body.constData());
    const QByteArray firstBackend =
            body.mid(firstPrefix.size(), body.size() - firstPrefix.size() - 4);

    GatewayProcess second;
    second.setEnvironmentValue(QStringLiteral("DBGATEWAY_DB_PASSWORD"), pg.password);
    QVERIFY2(second.launch(gatewayArguments), qPrintable(second.errorString()));
    QVERIFY2(second.waitForLog(listening), second.log().constData());
    QVERIFY(second.log().contains("\" DB Con Count: \" 1\n"));

    // nginx in a folder of its own, in front of the shared port.
    const quint16 nginxPort = freePort();
    QVERIFY(nginxPort && nginxPort != gatewayPort);
    const QString prefix = dir.filePath(QStringLiteral("nginx"));
    QVERIFY(QDir().mkpath(prefix));
    QByteArray config;
    if (::geteuid() == 0) // its workers would otherwise run as nobody, without the folder
        config += "user root;\n";
    const QByteArray p = prefix.toLocal8Bit();
    config += "worker_processes 1;\ndaemon off;\npid " + p + "/nginx.pid;\nerror_log " + p
            + "/error.log;\nevents { worker_connections 256; }\nhttp {\n    access_log off;\n"
            + "    client_body_temp_path " + p + "/body;\n    proxy_temp_path " + p + "/proxy;\n"
            + "    fastcgi_temp_path " + p + "/fastcgi;\n    uwsgi_temp_path " + p + "/uwsgi;\n"
            + "    scgi_temp_path " + p + "/scgi;\n"
            + "    upstream gateway { server 127.0.0.1:" + QByteArray::number(gatewayPort) + "; }\n"
            + "    server {\n        listen 127.0.0.1:" + QByteArray::number(nginxPort) + ";\n"
            + "        location / { proxy_pass http://gateway; }\n    }\n}\n";
    {
        QFile file(prefix + QStringLiteral("/nginx.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config);
    }
    Nginx balancer(nginx, prefix);
    QVERIFY2(waitUntilListening(nginxPort, Timeout), balancer.output().constData());

    // HTTP/1.0, so that nginx closes each connection after its answer and sends the body as it
    // is (no chunks), as the gateway would.
    QList<QByteArray> requests;
    for (int n = 1; n <= Statements; ++n) {
        const QByteArray body = queryMessage(insertStatement(table, n));
        requests << "POST /runquery HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    Load load(nginxPort, requests, InFlight);
    QTRY_VERIFY2_WITH_TIMEOUT(load.done(),
            qPrintable(QStringLiteral("%1 of %2 statements answered")
                               .arg(load.finished())
                               .arg(Statements)),
            120000);

    // Every answer: nginx's 200 with the gateway's body, the row's number and the backend of
    // whichever process ran it.
    QHash<QByteArray, int> served;
    for (int n = 1; n <= Statements; ++n) {
        const QByteArray &answer = load.answers().at(n - 1);
        QVERIFY2(TestSupport::splitResponse(answer, &statusLine, &headers, &body),
                answer.constData());
        QCOMPARE(statusLine, QByteArray("HTTP/1.1 200 OK"));
        const QByteArray prefixOfBody = R"({"Query":")" + insertStatement(table, n)
                + R"(","Response":[{"0":")" + QByteArray::number(n) + R"(","1":")";
        QVERIFY2(body.startsWith(prefixOfBody) && body.endsWith("\"}]}"), body.constData());
        const QByteArray backend =
                body.mid(prefixOfBody.size(), body.size() - prefixOfBody.size() - 4);
        bool numeric = false;
        backend.toInt(&numeric);
        QVERIFY2(numeric, body.constData());
        ++served[backend];
    }
    // Two backends, one of them the first process's: the other belongs to the second process,
    // the only other one on the port. Each took a real share.
    QCOMPARE(served.size(), 2);
    QVERIFY(served.contains(firstBackend));
    for (auto it = served.cbegin(); it != served.cend(); ++it)
        QVERIFY2(it.value() >= Statements / 10,
                qPrintable(QStringLiteral("backend %1 ran only %2 statements")
                                   .arg(QString::fromLatin1(it.key()))
                                   .arg(it.value())));

    QSqlQuery query;
    QVERIFY(sql(
            QStringLiteral("SELECT count(*), count(DISTINCT n), min(n), max(n) FROM %1").arg(table),
            &query));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), Statements);
    QCOMPARE(query.value(1).toInt(), Statements);
    QCOMPARE(query.value(2).toInt(), 1);
    QCOMPARE(query.value(3).toInt(), Statements);
    QVERIFY(sql(
            QStringLiteral("SELECT backend::text, count(*) FROM %1 GROUP BY backend").arg(table),
            &query));
    QHash<QByteArray, int> stored;
    while (query.next())
        stored.insert(query.value(0).toString().toLatin1(), query.value(1).toInt());
    QCOMPARE(stored, served);

    QCOMPARE(balancer.stop(), 0);
    VERIFY_CLEAN_STOP(first);
    VERIFY_CLEAN_STOP(second);
    QVERIFY(first.log().endsWith("Stopped on SIGTERM.\n"));
    QVERIFY(second.log().endsWith("Stopped on SIGTERM.\n"));
    QVERIFY(!first.log().contains(pg.password.toUtf8()));
}

QTEST_GUILESS_MAIN(tst_ScaleOut)
#include "tst_scaleout.moc"
