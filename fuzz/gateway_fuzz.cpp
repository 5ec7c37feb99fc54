// libFuzzer target: arbitrary bytes, cut into several reads, go through the real connection
// parsing with the REST dispatch and the database listener behind it (SQLite on a temporary
// file). Each input is one connection over a socket pair: the connection reads one end, the
// target writes the input into the other and reads and drops the answers. The input format is
// described in fuzzinput.h.

#include "dblistener.h"
#include "fuzzinput.h"
#include "logindata.h"
#include "qhttpconnection.h"
#include "qhttprequest.h"
#include "restaccess.h"
#include "restserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How long a connection may take to end once its peer has stopped sending, and an answer the
// target waits for may take: statements run on the database connections' own threads.
constexpr int EndBoundMs = 10000;

struct Gateway
{
    QTemporaryDir dir;
    QString dbPath;
    RESTServer rest; // only its routing is used: it never listens
    DbListener listener;
    // Checks the tokens of the inputs that send an Authorization header; the others run without
    // tokens, as most gateways do.
    RESTAccess access;
    std::shared_ptr<const AccessTokens> tokens;
    QObject guard;
    // A request of the current input may have changed the session.
    bool sessionTouched = false;
};

Gateway *gateway = nullptr;

void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    }
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "gateway_fuzz: %s\n", what);
    std::abort();
}

// The target runs the clients' SQL and logins on the real driver, so it keeps them inside its
// temporary directory and its memory: a login may only open the target's own file, an in-memory
// or a private database, and statements that create files elsewhere, run without end or build
// huge values are not run. Such a request reads as one its client abandoned (its handler sees an
// incomplete message). This guards the machine, not the gateway: the gateway runs SQL as given.
bool outsideSandbox(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return false;
    const QJsonObject message = document.object();
    LoginData login;
    login.read(message);
    if (login.dbType != LoginData::SQLite)
        return true;
    if (!login.dbName.isEmpty() && login.dbName != QLatin1String(":memory:")
            && login.dbName != gateway->dbPath)
        return true;
    const QString sql = message.value(QLatin1String("queryString")).toString().toLower();
    static const char *const refused[] = { "attach", "vacuum", "recursive", "zeroblob",
        "randomblob", "printf", "format", "load_extension", "backup" };
    for (const char *word : refused) {
        if (sql.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

void inspect(QHttpRequest *request, QHttpResponse *)
{
    // Connected before the dispatch, so this runs first for the request and for its end.
    request->storeBody();
    QObject::connect(request, &QHttpRequest::end, request, [request] {
        if (request->path().contains(QLatin1String("login"), Qt::CaseInsensitive))
            gateway->sessionTouched = true;
        if (outsideSandbox(request->body()))
            request->setSuccessful(false);
    });
}

void drain(int fd, QByteArray *answers)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        if (answers)
            answers->append(buffer, static_cast<int>(n));
    }
}

void turn(int peer, QByteArray *answers)
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drain(peer, answers);
}

// Turns the event loop until the condition holds or the time runs out; false then.
template <typename Condition>
bool turnUntil(int peer, QByteArray *answers, Condition condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        turn(peer, answers);
        if (!condition())
            ::usleep(100); // the database's thread may be at work
    }
    return true;
}

// Feeds the pieces, one read each, to a fresh connection, then ends the connection from the
// peer's side (which cancels a statement still running for it) and turns the event loop until
// the connection and everything it made are gone. With `awaitAnswer`, the connection is left to
// answer and close first.
QByteArray runConnection(const QList<QByteArray> &pieces, bool awaitAnswer = false)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair failed");
    const int peer = fds[1];
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);

    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(fds[0]))
        fail("the socket pair cannot be wrapped");
    QPointer<QHttpConnection> connection = new QHttpConnection(socket, nullptr);
    QObject::connect(connection, &QHttpConnection::newRequest, &gateway->guard, inspect);
    QObject::connect(
            connection, &QHttpConnection::newRequest, &gateway->rest, &RESTServer::newRequest);

    QByteArray answers;
    for (const QByteArray &piece : pieces) {
        qint64 written = 0;
        for (int round = 0; written < piece.size() && round < 1000; ++round) {
            // No SIGPIPE when the connection has closed its end already: EPIPE ends the piece.
            const ssize_t n = ::send(peer, piece.constData() + written,
                    static_cast<size_t>(piece.size() - written), MSG_NOSIGNAL);
            if (n > 0)
                written += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break; // the connection closed its end
            turn(peer, &answers);
        }
        turn(peer, &answers);
        turn(peer, &answers);
    }

    const auto ended = [&connection] { return connection.isNull(); };
    if (awaitAnswer && !turnUntil(peer, &answers, ended, EndBoundMs))
        fail("the connection did not answer");
    ::shutdown(peer, SHUT_WR);
    if (!turnUntil(peer, &answers, ended, EndBoundMs))
        fail("the connection did not end after its peer closed");
    // Requests, responses and dispatch objects go in chains of deferred deletes.
    for (int round = 0; round < 4; ++round)
        turn(peer, &answers);
    ::close(peer);
    return answers;
}

QByteArray sha256(const QByteArray &token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

void restoreSession()
{
    const QByteArray login =
            R"({"MessageType":"Login","dbType":0,"dbName":")" + gateway->dbPath.toUtf8() + R"("})";
    const QByteArray answer =
            runConnection({ "POST /login HTTP/1.1\r\nContent-Length: "
                                  + QByteArray::number(login.size()) + "\r\n\r\n" + login },
                    true);
    if (!answer.startsWith("HTTP/1.1 200 "))
        fail("the target's own login failed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "gateway_fuzz";
    static char *argv[] = { name, nullptr };
    qInstallMessageHandler(quiet);
    new QCoreApplication(argc, argv);

    gateway = new Gateway;
    if (!gateway->dir.isValid())
        fail("no temporary directory");
    // libFuzzer ends the run with exit(): the directory goes then (it stays after a crash).
    std::atexit([] { gateway->dir.remove(); });
    gateway->dbPath = gateway->dir.filePath(QStringLiteral("fuzz.sqlite"));
    gateway->rest.addListener(&gateway->listener);
    gateway->rest.addFilter(&gateway->access);
    auto tokens = std::make_shared<AccessTokens>();
    QString error;
    if (!tokens->parse("fuzz-query login,query " + sha256("fuzz-query-token") + "\nfuzz-read read "
                        + sha256("fuzz-read-token") + '\n',
                QStringLiteral("fuzz"), &error))
        fail("the target's tokens are refused");
    gateway->tokens = tokens;
    restoreSession();

    for (const char *sql : { "CREATE TABLE items(id INTEGER, name TEXT)",
                 "INSERT INTO items VALUES (1, 'one'), (2, 'two')" }) {
        const QByteArray query =
                R"({"MessageType":"Query","queryString":")" + QByteArray(sql) + R"("})";
        const QByteArray answer =
                runConnection({ "POST /runquery HTTP/1.1\r\nContent-Length: "
                                      + QByteArray::number(query.size()) + "\r\n\r\n" + query },
                        true);
        if (!answer.startsWith("HTTP/1.1 200 "))
            fail("the target's table could not be made");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input =
            QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    gateway->sessionTouched = false;
    const bool tokens = input.toLower().contains("authorization");
    gateway->access.setTokens(tokens ? gateway->tokens : nullptr);
    runConnection(FuzzInput::pieces(input));
    gateway->access.setTokens(nullptr);
    if (gateway->sessionTouched)
        restoreSession();
    return 0;
}
