#ifndef TESTS_TESTSUPPORT_H
#define TESTS_TESTSUPPORT_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class QTcpSocket;

// Helpers shared by the test programs. Servers under test usually run in the test's own thread,
// so every wait here keeps the event loop turning instead of blocking on a socket.
namespace TestSupport {

// Connects to 127.0.0.1:port, writes the bytes (each piece separately, with the event loop
// turning in between) and returns everything received until the peer closes the connection or
// the timeout passes. `closed`, when given, tells whether the peer closed.
QByteArray exchange(quint16 port, const QList<QByteArray> &pieces, int timeoutMs = 5000,
        bool *closed = nullptr);
QByteArray exchange(
        quint16 port, const QByteArray &request, int timeoutMs = 5000, bool *closed = nullptr);

// Replaces every well-formed automatic Date line ("Date: Tue, 04 Mar 2025 09:05:07 GMT") with
// "Date: <date>", so that whole responses can be compared byte for byte. A malformed date is left
// as it is and makes the comparison fail.
QByteArray maskDate(const QByteArray &response);

// A POST request with a Content-Length, as clients of the gateway send it.
QByteArray post(const QByteArray &path, const QByteArray &body);

// A request with the given method and target, a Host header and a Content-Length.
QByteArray request(const QByteArray &method, const QByteArray &target, const QByteArray &body);

// A /runquery message for the statement, as clients send it:
// {"MessageType":"Query","queryString":"..."}, compact, the statement escaped as JSON requires.
// Bytes are read as UTF-8.
QByteArray queryMessage(const QString &sql);
QByteArray queryMessage(const QByteArray &sql);
QByteArray queryMessage(const char *sql);

// The object as compact JSON text, as clients send it.
QByteArray json(const QJsonObject &object);

// The request with the header "name: value" added at the end of its head (before the empty
// line); the request as it is when `value` is null.
QByteArray withHeader(QByteArray request, const QByteArray &name, const QByteArray &value);

// Everything received on a connected socket until the peer closes it or the time runs out;
// `closed` tells whether the peer closed. Blocks the thread: for a peer in another process.
QByteArray readUntilClosed(QTcpSocket &socket, int timeoutMs, bool *closed = nullptr);

// Writes the bytes to the file, replacing what it held.
bool writeFile(const QString &path, const QByteArray &content);

// A self-signed certificate for 127.0.0.1 and its unencrypted key, made by openssl as
// DIR/NAME.pem and DIR/NAME.key, with a key of the kind.
enum class CertificateKey { Rsa2048, EcPrime256v1 };
bool makeCertificate(const QString &dir, const QString &name, CertificateKey key, int timeoutMs);

// Retries a connection to 127.0.0.1:port until one is accepted (a process that announces its
// port before it listens) or the time runs out.
bool waitUntilListening(quint16 port, int timeoutMs);

// A port on 127.0.0.1 that nothing listens on at the moment; 0 if none could be found.
quint16 freePort();

// Matches a whole answer as the REST layer writes it: the status line, the automatic Connection
// and Date headers, the empty line and the body, and nothing else.
QRegularExpression wholeAnswer(const QByteArray &statusLine, const QByteArray &body);

// Splits a response into its status line, its header block (without the status line and the
// empty line) and its body. Returns false when there is no empty line.
bool splitResponse(
        const QByteArray &response, QByteArray *statusLine, QByteArray *headers, QByteArray *body);

// A response in its parts, with the status code from its status line. All empty and status 0
// when the response has no empty line.
struct Answer
{
    int status = 0;
    QByteArray statusLine;
    QByteArray headers;
    QByteArray body;
};
Answer answer(const QByteArray &response);

// The records of CSV text read strictly by RFC 4180: every record, the last one included, ends
// with CRLF; a field that holds a comma, a quote, CR or LF is quoted, a quote inside doubled; no
// quote in an unquoted field. A quoted field is its text (empty when it is ""); an unquoted empty
// field is a null QString. False with the reason and the byte offset in `error` otherwise.
bool readCsv(const QByteArray &text, QList<QStringList> *records, QString *error);

// The throwaway PostgreSQL server that CTest starts for tests that need it
// (GATEWAY_TEST_PGDIR). `available` is false outside such a run.
struct Postgres
{
    bool available = false;
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;
    QString user = QStringLiteral("gateway_test");
    QString password;
    QString database = QStringLiteral("gateway_test");
};
Postgres postgres();

// A /login message (MessageType "Login", dbType 1) for that server with the password; without
// dbPassword when the password is null.
QJsonObject postgresLogin(const Postgres &server, const QString &password);

// A /login message (MessageType "Login", dbType 0) for the SQLite file at `path`.
QJsonObject sqliteLogin(const QString &path);

// A connection named `name` to that server through the SQL layer, opened (or with the reason it
// is not in its lastError()).
QSqlDatabase openPostgres(const Postgres &server, const QString &name);

// Restarts that server (same port, same data). Returns false if it did not come back.
bool restartPostgres();

} // namespace TestSupport

// In a test function: skips it for the reason, except under CI (CI=true), where a skip would
// count as a pass that nobody reads: there it fails.
#define SKIP_OUTSIDE_CI(reason)                                                                    \
    do {                                                                                           \
        if (qEnvironmentVariable("CI") == QLatin1String("true"))                                   \
            QFAIL(reason);                                                                         \
        QSKIP(reason);                                                                             \
    } while (false)

// In a test function: fills `server` with the PostgreSQL test server, or fails in CI and skips
// elsewhere when it is not running.
#define REQUIRE_POSTGRES(server)                                                                   \
    do {                                                                                           \
        server = TestSupport::postgres();                                                          \
        if (!server.available)                                                                     \
            SKIP_OUTSIDE_CI("the PostgreSQL test server is not running (run through ctest)");      \
    } while (false)

#endif // TESTS_TESTSUPPORT_H
