/*
 * Builds requests and messages, sends them over loopback, takes answers apart and provides what
 * tests need from outside: files, certificates, ports and a PostgreSQL server. In a typical check
 * a message builder fills a request, exchange returns the raw bytes, and answer or wholeAnswer
 * judges them. The exchanges run the event loop through RawClient, while readUntilClosed and the
 * helpers that start a process block the thread.
 */
#include "testsupport.h"

#include "rawclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace TestSupport {

// The result of the connection wait is not needed: after a refusal nothing is sent and the wait
// for the close ends at once, so the answer is empty and `closed` is true. If connecting takes the
// whole time, `closed` is false.
QByteArray exchange(quint16 port, const QList<QByteArray> &pieces, int timeoutMs, bool *closed)
{
    QElapsedTimer timer;
    timer.start();
    RawClient client(port);
    client.waitConnected(timeoutMs);
    client.send(pieces, pieces.size() > 1 ? 20 : 0);
    // Connecting and sending use up the same time allowance: with 5000 ms given and 300 spent,
    // 4700 remain. The lower bound keeps the rest from going negative.
    const bool peerClosed =
            client.waitForClose(static_cast<int>(qMax(qint64(0), timeoutMs - timer.elapsed())));
    if (closed)
        *closed = peerClosed;
    return client.received;
}

QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs, bool *closed)
{
    return exchange(port, QList<QByteArray>{ request }, timeoutMs, closed);
}

// Each pass of the outer loop reads one field and then the comma or CRLF after it. An empty text
// is valid and has no records. After a failure, `records` still holds the complete records read
// before it.
bool readCsv(const QByteArray &text, QList<QStringList> *records, QString *error)
{
    records->clear();
    const auto fail = [error](const char *reason, int at) {
        *error = QStringLiteral("%1 at byte %2").arg(QLatin1String(reason)).arg(at);
        return false;
    };
    int at = 0;
    QStringList record;
    while (at < text.size()) {
        QString field;
        if (text.at(at) == '"') {
            QByteArray bytes;
            // Starts behind the opening quote and stops behind the closing one. A doubled quote
            // adds one quote and is skipped as a pair, so "x""y" between its outer quotes becomes
            // x"y.
            for (++at;; ++at) {
                if (at >= text.size())
                    return fail("unterminated quoted field", at);
                if (text.at(at) != '"') {
                    bytes += text.at(at);
                } else if (at + 1 < text.size() && text.at(at + 1) == '"') {
                    bytes += '"';
                    ++at;
                } else {
                    ++at;
                    break;
                }
            }
            field = QString::fromUtf8(bytes);
            // Null is reserved for an unquoted empty field, so a quoted empty one must be made
            // empty but not null.
            if (field.isNull())
                field = QLatin1String("");
        } else {
            const int start = at;
            while (at < text.size() && text.at(at) != ',' && text.at(at) != '\r') {
                if (text.at(at) == '"' || text.at(at) == '\n')
                    return fail("quote or LF in an unquoted field", at);
                ++at;
            }
            if (at > start)
                field = QString::fromUtf8(text.mid(start, at - start));
        }
        record.append(field);
        if (at < text.size() && text.at(at) == ',') {
            ++at;
            continue;
        }
        // This also catches text that follows a closing quote, as in "a"b, and a CR without its
        // LF.
        if (text.mid(at, 2) != "\r\n")
            return fail("a record not ended by CRLF", at);
        at += 2;
        records->append(record);
        record.clear();
    }
    // Reached with a started record when the text ends right after a comma: "a," leaves the field
    // a without a line end.
    if (!record.isEmpty())
        return fail("a record not ended by CRLF", at);
    return true;
}

QByteArray maskDate(const QByteArray &response)
{
    static const QRegularExpression date(
            QStringLiteral("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                           "([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] GMT\r\n"));
    // Latin-1 maps each byte to one character and back, so a body with other bytes comes through
    // unchanged.
    QString text = QString::fromLatin1(response);
    text.replace(date, QStringLiteral("Date: <date>\r\n"));
    return text.toLatin1();
}

QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &body)
{
    return method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray queryMessage(const QString &sql)
{
    // QJsonObject writes its keys sorted, so MessageType comes before queryString whatever the
    // order here.
    const QJsonObject message{ { QStringLiteral("MessageType"), QStringLiteral("Query") },
        { QStringLiteral("queryString"), sql } };
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QByteArray queryMessage(const QByteArray &sql)
{
    return queryMessage(QString::fromUtf8(sql));
}

QByteArray queryMessage(const char *sql)
{
    return queryMessage(QString::fromUtf8(sql));
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray withHeader(QByteArray request, const QByteArray &name, const QByteArray &value)
{
    // The offset of 2 steps over the CRLF of the last header line, so the new line lands before
    // the empty one. The request must therefore already have a complete head. A value that is
    // empty but not null still adds the header.
    if (!value.isNull())
        request.insert(request.indexOf("\r\n\r\n") + 2, name + ": " + value + "\r\n");
    return request;
}

QByteArray readUntilClosed(QTcpSocket &socket, int timeoutMs, bool *closed)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(int(timeoutMs - timer.elapsed()));
        received += socket.readAll();
    }
    // Takes what is still buffered, also when the socket was closed before the loop could run
    // once.
    received += socket.readAll();
    if (closed)
        *closed = socket.state() != QAbstractSocket::ConnectedState;
    return received;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(content) == content.size();
}

bool makeCertificate(const QString &dir, const QString &name, CertificateKey key, int timeoutMs)
{
    // RSA carries its size in the -newkey argument, while the curve of an EC key needs an option
    // of its own.
    const QStringList keyOptions = key == CertificateKey::Rsa2048
            ? QStringList{ QStringLiteral("-newkey"), QStringLiteral("rsa:2048") }
            : QStringList{ QStringLiteral("-newkey"), QStringLiteral("ec"),
                  QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1") };
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
            QStringList{ QStringLiteral("req"), QStringLiteral("-x509") } + keyOptions
                    + QStringList{ QStringLiteral("-nodes"), QStringLiteral("-days"),
                            QStringLiteral("2"), QStringLiteral("-subj"),
                            QStringLiteral("/CN=") + name, QStringLiteral("-addext"),
                            QStringLiteral("subjectAltName=IP:127.0.0.1"),
                            QStringLiteral("-keyout"),
                            dir + QLatin1Char('/') + name + QStringLiteral(".key"),
                            QStringLiteral("-out"),
                            dir + QLatin1Char('/') + name + QStringLiteral(".pem") });
    // Success takes all three: finished in time, not crashed, exit code 0. When the time runs out,
    // the QProcess destructor kills openssl.
    return openssl.waitForFinished(timeoutMs) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
}

bool waitUntilListening(quint16 port, int timeoutMs)
{
    // Each try uses a new client, and a refusal ends it early, so many tries fit into the time.
    // The accepted connection closes again at once, so the server sees one connection without a
    // request.
    return QTest::qWaitFor(
            [port, timeoutMs] { return RawClient(port).waitConnected(timeoutMs); }, timeoutMs);
}

quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The number is not reserved once the probe closes, so a caller
    // should listen on it soon.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The status line and body are escaped, so the dot in HTTP/1.1 matches only a dot. They are read
// as Latin-1, and the response to be matched must be decoded the same way.
QRegularExpression wholeAnswer(const QByteArray &statusLine, const QByteArray &body)
{
    return QRegularExpression(QLatin1Char('^')
            + QRegularExpression::escape(QString::fromLatin1(statusLine))
            + QStringLiteral("\\r\\nConnection: close\\r\\n"
                             "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                             "\\d{2}:\\d{2}:\\d{2} GMT\\r\\n\\r\\n")
            + QRegularExpression::escape(QString::fromLatin1(body)) + QLatin1Char('$'));
}

bool splitResponse(
        const QByteArray &response, QByteArray *statusLine, QByteArray *headers, QByteArray *body)
{
    const int headEnd = response.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    // It is found whenever the empty line is. Without headers both positions are equal: in
    // "HTTP/1.1 200 OK\r\n\r\nhi" each is 15. The last header line comes out without its CRLF.
    const int lineEnd = response.indexOf("\r\n");
    *statusLine = response.left(lineEnd);
    *headers = lineEnd < headEnd ? response.mid(lineEnd + 2, headEnd - lineEnd - 2) : QByteArray();
    *body = response.mid(headEnd + 4);
    return true;
}

// The status is the second word of the status line, 404 in "HTTP/1.1 404 Not Found"; a missing or
// non-numeric word gives 0.
Answer answer(const QByteArray &response)
{
    Answer parts;
    if (splitResponse(response, &parts.statusLine, &parts.headers, &parts.body))
        parts.status = parts.statusLine.split(' ').value(1).toInt();
    else
        parts = Answer();
    return parts;
}

Postgres postgres()
{
    Postgres server;
    const QString dir = qEnvironmentVariable("GATEWAY_TEST_PGDIR");
    QFile portFile(dir + QStringLiteral("/port"));
    // Without the check for an empty folder name the path would be /port at the root of the file
    // system.
    if (dir.isEmpty() || !portFile.open(QIODevice::ReadOnly))
        return server;
    server.port = QString::fromLatin1(portFile.readAll().trimmed()).toInt();
    server.password =
            qEnvironmentVariable("GATEWAY_TEST_PGPASSWORD", QStringLiteral("gw-test-secret"));
    // A port file without a readable number gives port 0, which counts as not available.
    server.available = server.port > 0;
    return server;
}

bool restartPostgres()
{
    const QString script = qEnvironmentVariable("GATEWAY_TEST_PGSERVER");
    const QString dir = qEnvironmentVariable("GATEWAY_TEST_PGDIR");
    if (script.isEmpty() || dir.isEmpty())
        return false;
    // Blocks until the script ends. A script that cannot be started gives a negative code, so it
    // counts as a failure too.
    return QProcess::execute(script, { QStringLiteral("restart"), dir }) == 0;
}

QJsonObject postgresLogin(const Postgres &server, const QString &password)
{
    QJsonObject login{ { QStringLiteral("MessageType"), QStringLiteral("Login") },
        { QStringLiteral("dbType"), 1 }, { QStringLiteral("serverAdr"), server.host },
        { QStringLiteral("serverPort"), server.port },
        { QStringLiteral("dbName"), server.database },
        { QStringLiteral("dbUserName"), server.user } };
    // An empty password that is not null is still sent, so tests can tell an empty password from a
    // missing one.
    if (!password.isNull())
        login.insert(QStringLiteral("dbPassword"), password);
    return login;
}

QJsonObject sqliteLogin(const QString &path)
{
    return { { QStringLiteral("MessageType"), QStringLiteral("Login") },
        { QStringLiteral("dbName"), path }, { QStringLiteral("dbType"), 0 } };
}

QSqlDatabase openPostgres(const Postgres &server, const QString &name)
{
    // Adding a name that is already in use replaces that connection, so connections open at the
    // same time need different names.
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    database.setHostName(server.host);
    database.setPort(server.port);
    database.setDatabaseName(server.database);
    database.setUserName(server.user);
    database.setPassword(server.password);
    database.open();
    return database;
}

} // namespace TestSupport
