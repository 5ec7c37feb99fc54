/*
 * Tests the REST server end to end over real sockets: which listener gets a request, when
 * listening succeeds, and how filters and token checks stop a request before it is routed. Each
 * test builds its own server on a port the system picks, registers listeners and filters by
 * pointer, sends raw request bytes through TestSupport and compares the answer that comes back.
 * The listener and filter defined here also record what reached them, so a test can check both the
 * answer and who was asked or called. The table-driven tests take their rows from the function of
 * the same name ending in _data, whose columns they fetch by name.
 */
#include "qhttprequest.h"
#include "restaccess.h"
#include "restrequest.h"
#include "restrequestfilter.h"
#include "restrequestlistener.h"
#include "restserver.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

using TestSupport::request;
using TestSupport::wholeAnswer;

namespace {

// Body expected with a 404 when no listener claims the request. It is matched against the server's
// answer, so the text must equal what the server sends, letter for letter.
const QByteArray NoService("Service not avalible!");

} // namespace

// Claims every request routed to it (its one handler's pattern is "*") and answers with its
// prefix, so the answer tells which listener routing chose.
class TaggedListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit TaggedListener(const QString &prefix)
        : RESTRequestListener(prefix, nullptr)
    {
    }

    // Tests compare this with exactly 0 or 1, so a request delivered twice fails as surely as one
    // not delivered.
    int calls = 0;
    // What the last request handled carried of its token.
    QByteArray tokenName;
    // Stays -1 until a request is handled; the rows of access_data() that expect a refusal use -1
    // to say the handler was not reached.
    int grants = -1;

public slots:
    void STAR(RESTRequest *request)
    {
        ++calls;
        tokenName = request->tokenName();
        grants = request->grants();
        request->result().setStatusCode(200);
        // Prefix "/api" gives "claimed by /api"; an empty prefix gives "claimed by " with nothing
        // after the space.
        request->result().setBody(QByteArray("claimed by ") + pathPrefix().toLatin1());
    }
};

// Refuses every request whose path begins with /refused with 403 and the headers it is given, and
// records the paths it was asked about.
class PathFilter : public RESTRequestFilter
{
public:
    // An empty optional lets the request go on; a Refusal ends it with the status, body and
    // headers set here.
    std::optional<Refusal> check(QHttpRequest &request) override
    {
        // Recorded before the decision, so refused paths are listed too and a second check of the
        // same request would show as a second entry.
        asked << request.path();
        // A plain prefix test: "/refused" and "/refused/x" both match.
        if (!request.path().startsWith(QLatin1String("/refused")))
            return std::nullopt;
        Refusal refusal;
        refusal.statusCode = 403;
        refusal.body = "{\"Message\":\"Refused\"}";
        refusal.headers = headers;
        return refusal;
    }

    // Copied into each refusal, so a test sets it before sending its request; left empty, it adds
    // nothing.
    HeaderHash headers;
    QStringList asked;
};

class tst_RESTServer : public QObject
{
    Q_OBJECT

private slots:
    void routing_data();
    void routing();
    void listenerAddedWhileListening();
    void listenOnTakenPort();
    void listenTwice();
    void filter_data();
    void filter();
    void access_data();
    void access();
};

void tst_RESTServer::routing_data()
{
    // The registry in registration order: "null" registers a null pointer, and a prefix that
    // appears twice registers the same listener object twice.
    QTest::addColumn<QStringList>("registry");
    // Each row's << chain fills the columns in the order they are added, and QtTest requires the
    // exact column type. Plain literals would arrive as QString, hence the explicit QByteArray
    // around each one.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    // The prefix of the listener that claims the request; null (not just empty) when none does.
    QTest::addColumn<QString>("claimedBy");

    const QStringList none;
    // Default-constructed, so isNull() is true. QStringLiteral("") is empty but not null, which
    // lets a row expect a claim by the listener with the empty prefix.
    const QString unclaimed;
    const QString root = QStringLiteral("/");

    QTest::newRow("empty-registry-get")
            << none << QByteArray("GET") << QByteArray("/") << QByteArray() << unclaimed;
    QTest::newRow("empty-registry-post-login")
            << none << QByteArray("POST") << QByteArray("/login")
            << QByteArray(R"({"MessageType":"login"})") << unclaimed;
    QTest::newRow("empty-registry-delete")
            << none << QByteArray("DELETE") << QByteArray("/x/y.z") << QByteArray() << unclaimed;
    QTest::newRow("empty-registry-unnamed-method")
            << none << QByteArray("MKCALENDAR") << QByteArray("/cal") << QByteArray() << unclaimed;
    QTest::newRow("empty-registry-asterisk")
            << none << QByteArray("OPTIONS") << QByteArray("*") << QByteArray() << unclaimed;

    QTest::newRow("root-claims-slash")
            << QStringList{ root } << QByteArray("GET") << QByteArray("/") << QByteArray() << root;
    QTest::newRow("root-claims-any-method") << QStringList{ root } << QByteArray("MKCALENDAR")
                                            << QByteArray("/cal") << QByteArray() << root;
    // "*" and an absolute target without a path are paths that do not begin with a slash.
    QTest::newRow("path-without-leading-slash") << QStringList{ root } << QByteArray("OPTIONS")
                                                << QByteArray("*") << QByteArray() << unclaimed;
    QTest::newRow("absolute-target-without-path")
            << QStringList{ root } << QByteArray("GET") << QByteArray("http://127.0.0.1")
            << QByteArray() << unclaimed;
    QTest::newRow("absolute-target-with-path")
            << QStringList{ root } << QByteArray("GET") << QByteArray("http://127.0.0.1/x")
            << QByteArray() << root;

    // Both prefixes match "/api/x"; registration order decides, not length. The next row swaps the
    // two and expects the other listener.
    QTest::newRow("first-registered-wins-over-longest")
            << QStringList{ root, QStringLiteral("/api") } << QByteArray("GET")
            << QByteArray("/api/x") << QByteArray() << root;
    QTest::newRow("longer-prefix-registered-first")
            << QStringList{ QStringLiteral("/api"), root } << QByteArray("GET")
            << QByteArray("/api/x") << QByteArray() << QStringLiteral("/api");
    QTest::newRow("later-listener-when-first-does-not-match")
            << QStringList{ QStringLiteral("/api"), root } << QByteArray("GET")
            << QByteArray("/other") << QByteArray() << root;

    QTest::newRow("prefix-case-sensitive")
            << QStringList{ QStringLiteral("/Db") } << QByteArray("GET") << QByteArray("/db/x")
            << QByteArray() << unclaimed;
    QTest::newRow("prefix-same-case")
            << QStringList{ QStringLiteral("/Db") } << QByteArray("GET") << QByteArray("/Db/x")
            << QByteArray() << QStringLiteral("/Db");
    // The match is on characters, not path segments: "/dbx/y" begins with "/db" although no slash
    // follows it.
    QTest::newRow("prefix-without-segment-boundary")
            << QStringList{ QStringLiteral("/db") } << QByteArray("GET") << QByteArray("/dbx/y")
            << QByteArray() << QStringLiteral("/db");
    QTest::newRow("path-shorter-than-prefix")
            << QStringList{ QStringLiteral("/db") } << QByteArray("GET") << QByteArray("/d")
            << QByteArray() << unclaimed;
    // "/db" occurs only in the query; the path compared is "/x".
    QTest::newRow("prefix-ignores-query")
            << QStringList{ QStringLiteral("/db") } << QByteArray("GET") << QByteArray("/x?/db")
            << QByteArray() << unclaimed;
    // The path is matched as it stands in the request line: an escape is not decoded first.
    QTest::newRow("prefix-escape-not-decoded")
            << QStringList{ QStringLiteral("/a/") } << QByteArray("GET") << QByteArray("/a%2Fb")
            << QByteArray() << unclaimed;
    QTest::newRow("empty-prefix-claims-everything")
            << QStringList{ QStringLiteral("") } << QByteArray("POST") << QByteArray("/anything")
            << QByteArray("x") << QStringLiteral("");

    // The second "/a" is the same object again. Registering it must succeed, and the request must
    // still be handled just once.
    QTest::newRow("registered-twice")
            << QStringList{ QStringLiteral("/a"), QStringLiteral("/a"), root } << QByteArray("GET")
            << QByteArray("/a/x") << QByteArray() << QStringLiteral("/a");
    QTest::newRow("duplicate-behind-other")
            << QStringList{ QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/a") }
            << QByteArray("GET") << QByteArray("/b") << QByteArray() << QStringLiteral("/b");

    // Registering a null pointer is accepted but claims nothing, so the answer is the same as with
    // an empty registry.
    QTest::newRow("null-only") << QStringList{ QStringLiteral("null") } << QByteArray("GET")
                               << QByteArray("/") << QByteArray() << unclaimed;
    QTest::newRow("null-first") << QStringList{ QStringLiteral("null"), root } << QByteArray("POST")
                                << QByteArray("/login") << QByteArray("{}") << root;
    // The search has to pass a listener that does not match and then the null entry before it
    // reaches "/".
    QTest::newRow("null-between") << QStringList{ QStringLiteral("/x"), QStringLiteral("null"),
        root } << QByteArray("GET")
                                  << QByteArray("/y") << QByteArray() << root;
}

void tst_RESTServer::routing()
{
    QFETCH(QStringList, registry);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, claimedBy);

    RESTServer server;
    // Owns the listeners while the server gets raw pointers. When the vector grows only the
    // unique_ptrs move, so pointers already handed over stay valid.
    std::vector<std::unique_ptr<TaggedListener>> listeners;
    for (const QString &prefix : qAsConst(registry)) {
        TaggedListener *listener = nullptr;
        if (prefix != QLatin1String("null")) {
            // Reuses the listener made earlier for the same prefix: { "/a", "/a", "/" } makes two
            // objects but three addListener() calls.
            for (const auto &existing : listeners) {
                if (existing->pathPrefix() == prefix)
                    listener = existing.get();
            }
            if (!listener) {
                listeners.push_back(std::make_unique<TaggedListener>(prefix));
                listener = listeners.back().get();
            }
        }
        // Expected to return true for every entry, null and repeated ones included.
        QVERIFY(server.addListener(listener));
    }
    // Port 0 asks the system for a free port, which serverPort() then reports; runs side by side
    // do not collide.
    QVERIFY(server.listen(0));

    const QByteArray answer =
            TestSupport::exchange(server.httpServer().serverPort(), request(method, target, body));

    // isNull() rather than isEmpty(): with an empty prefix the expected answer is a 200, not the
    // 404.
    const QRegularExpression expected = claimedBy.isNull()
            ? wholeAnswer("HTTP/1.1 404 Not Found", NoService)
            : wholeAnswer("HTTP/1.1 200 OK", QByteArray("claimed by ") + claimedBy.toLatin1());
    // fromLatin1() turns each byte into one character, so the expression sees the answer
    // unchanged.
    QVERIFY2(expected.match(QString::fromLatin1(answer)).hasMatch(), answer.constData());

    // One listener handled the request, once, or none did.
    int calls = 0;
    for (const auto &listener : listeners) {
        calls += listener->calls;
        if (listener->pathPrefix() == claimedBy && !claimedBy.isNull())
            QCOMPARE(listener->calls, 1);
    }
    // The sum also covers the listeners that should stay idle: for "registered-twice", "/a" has 1
    // and "/" must add 0.
    QCOMPARE(calls, claimedBy.isNull() ? 0 : 1);
}

void tst_RESTServer::listenerAddedWhileListening()
{
    RESTServer server;
    QVERIFY(server.listen(0));
    const quint16 port = server.httpServer().serverPort();
    const QByteArray get = request("GET", "/late/x", QByteArray());

    // The same request is sent before and after the listener is added, so registration alone
    // explains the change from 404 to 200.
    QByteArray answer = TestSupport::exchange(port, get);
    QVERIFY2(wholeAnswer("HTTP/1.1 404 Not Found", NoService)
                     .match(QString::fromLatin1(answer))
                     .hasMatch(),
            answer.constData());

    TaggedListener late(QStringLiteral("/late"));
    QVERIFY(server.addListener(&late));
    answer = TestSupport::exchange(port, get);
    QVERIFY2(wholeAnswer("HTTP/1.1 200 OK", "claimed by /late")
                     .match(QString::fromLatin1(answer))
                     .hasMatch(),
            answer.constData());
    // Counts the second request only; the one answered with 404 is not delivered afterwards.
    QCOMPARE(late.calls, 1);
}

void tst_RESTServer::listenOnTakenPort()
{
    RESTServer first;
    QVERIFY(first.listen(0));
    const quint16 port = first.httpServer().serverPort();
    // Guards the next step: with port 0 the second server would simply get any free port, and its
    // listen() would succeed.
    QVERIFY(port != 0);

    RESTServer second;
    QVERIFY(!second.listen(port));

    // The first server is unaffected.
    TaggedListener listener(QStringLiteral("/"));
    // Added only after the failed attempt, so a 200 shows that the first server still takes both
    // registrations and connections.
    QVERIFY(first.addListener(&listener));
    const QByteArray answer = TestSupport::exchange(port, request("GET", "/", QByteArray()));
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
}

// A second listen() is refused and leaves the first socket taking connections; once closed, the
// server may listen again.
void tst_RESTServer::listenTwice()
{
    RESTServer server;
    QVERIFY(server.listen(0));
    const quint16 port = server.httpServer().serverPort();

    // Has to come before the call that warns; the test also fails if this exact message never
    // appears.
    QTest::ignoreMessage(QtWarningMsg, "QHttpServer::listen() called when already listening");
    // Port 0 rules out a port clash, so the refusal can only come from the server already
    // listening.
    QVERIFY(!server.listen(0));
    QCOMPARE(server.httpServer().serverPort(), port);
    const QByteArray answer = TestSupport::exchange(port, request("GET", "/", QByteArray()));
    QVERIFY2(wholeAnswer("HTTP/1.1 404 Not Found", NoService)
                     .match(QString::fromLatin1(answer))
                     .hasMatch(),
            answer.constData());

    server.httpServer().close();
    QVERIFY(server.listen(0));
    // The new port may differ from the old one, so only its being set is checked.
    QVERIFY(server.httpServer().serverPort() != 0);
}

void tst_RESTServer::filter_data()
{
    QTest::addColumn<QString>("prefix"); // of the one listener
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<HeaderHash>("refusalHeaders");
    QTest::addColumn<QByteArray>("statusLine");
    // Compared as one string, so the order of the lines matters as well as their text.
    QTest::addColumn<QByteArray>("headerLines"); // without the Date line
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("handled");

    const QString root = QStringLiteral("/");
    const QByteArray forbidden("HTTP/1.1 403 Forbidden");
    const QByteArray refusedBody("{\"Message\":\"Refused\"}");
    // This answer closes its connection too, which lets filter() demand a closed connection in
    // every row.
    QTest::newRow("let-through") << root << QByteArray("/login") << HeaderHash()
                                 << QByteArray("HTTP/1.1 200 OK") << QByteArray("Connection: close")
                                 << QByteArray("claimed by /") << 1;
    // The listener's prefix "/" matches this path, so a count of 0 shows that the filter kept the
    // request from it.
    QTest::newRow("refused") << root << QByteArray("/refused/x") << HeaderHash() << forbidden
                             << QByteArray("Connection: close") << refusedBody << 0;
    QTest::newRow("refused-with-header")
            << root << QByteArray("/refused")
            << HeaderHash{ { QStringLiteral("X-Why"), QStringLiteral("test") } } << forbidden
            << QByteArray("X-Why: test\r\nConnection: close") << refusedBody << 0;
    // A refusal always closes its connection, which marks the end of its body.
    QTest::newRow("refused-framing-headers-not-sent")
            << root << QByteArray("/refused")
            << HeaderHash{ { QStringLiteral("Content-Length"), QStringLiteral("5") },
                   { QStringLiteral("connection"), QStringLiteral("keep-alive") },
                   { QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked") } }
            << forbidden << QByteArray("Connection: close") << refusedBody << 0;
    // The check comes before routing: a path no listener claims is refused all the same.
    QTest::newRow("refused-before-routing")
            << QStringLiteral("/api") << QByteArray("/refused") << HeaderHash() << forbidden
            << QByteArray("Connection: close") << refusedBody << 0;
}

// A filter installed on the server sees every request before routing; one it refuses is answered
// with its canned answer, handled by no listener, and its connection closes.
void tst_RESTServer::filter()
{
    QFETCH(QString, prefix);
    QFETCH(QByteArray, target);
    QFETCH(HeaderHash, refusalHeaders);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, headerLines);
    QFETCH(QByteArray, body);
    QFETCH(int, handled);

    RESTServer server;
    TaggedListener listener(prefix);
    PathFilter filter;
    filter.headers = refusalHeaders;
    QVERIFY(server.addListener(&listener));
    server.addFilter(&filter);
    QVERIFY(server.listen(0));

    bool closed = false;
    // The body is sent after a pause, so that a refusal comes while it is still awaited.
    const QByteArray whole = request("POST", target, "{}");
    // Splits off the last two bytes, which are the body "{}"; a body of another length needs both
    // numbers changed.
    const QByteArray answer = TestSupport::exchange(server.httpServer().serverPort(),
            QList<QByteArray>{ whole.left(whole.size() - 2), whole.right(2) }, 5000, &closed);
    QVERIFY(closed);
    QByteArray answerStatus, answerHeaders, answerBody;
    QVERIFY2(TestSupport::splitResponse(answer, &answerStatus, &answerHeaders, &answerBody),
            answer.constData());
    QCOMPARE(answerStatus, statusLine);
    // Date must be the last header: no line break may follow it, and the + 2 skips the one the
    // match itself starts with. For "Connection: close\r\nDate: ..." the index is 17, and left(17)
    // is the text compared below.
    const int date = answerHeaders.indexOf("\r\nDate: ");
    QVERIFY2(date > 0 && answerHeaders.indexOf("\r\n", date + 2) < 0, answerHeaders.constData());
    QCOMPARE(answerHeaders.left(date), headerLines);
    QCOMPARE(answerBody, body);
    QCOMPARE(listener.calls, handled);
    // One entry means one check per request, even though the body arrived separately. The path
    // equals the target because no row here has a query.
    QCOMPARE(filter.asked, QStringList{ QString::fromLatin1(target) });
}

// With tokens, the check runs after the filters: a request it lets through reaches its handler
// with its token's name and permissions; one it refuses reaches none.
void tst_RESTServer::access_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("tokenName"); // seen by the handler
    QTest::addColumn<int>("grants");

    const QByteArray none;
    // The handler sees all the permissions of the token, not just the one this request needs; the
    // cast matches the int column.
    QTest::newRow("query-token") << QByteArray("/runquery") << QByteArray("Bearer q-secret") << 200
                                 << QByteArray("writer")
                                 << int(AccessTokens::Login | AccessTokens::Query);
    QTest::newRow("read-token") << QByteArray("/session/1") << QByteArray("Bearer r-secret") << 200
                                << QByteArray("reader") << int(AccessTokens::Read);
    QTest::newRow("no-token") << QByteArray("/runquery") << none << 401 << none << -1;
    // The token is known but holds only read, hence 403, where a request without a token gets 401.
    QTest::newRow("lacks-permission")
            << QByteArray("/login") << QByteArray("Bearer r-secret") << 403 << none << -1;
    QTest::newRow("filter-first") << QByteArray("/refused") << QByteArray("Bearer q-secret") << 403
                                  << none << -1;
}

void tst_RESTServer::access()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    QFETCH(QByteArray, tokenName);
    QFETCH(int, grants);

    auto tokens = std::make_shared<AccessTokens>();
    QString error;
    // Builds one line of the token list, such as "writer login,query " followed by 64 hex digits.
    // The list holds the SHA-256 of the token, while the request carries the token itself.
    const auto line = [](const char *name, const char *permissions, const QByteArray &token) {
        return QByteArray(name) + ' ' + permissions + ' '
                + QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex() + '\n';
    };
    // Both lines are parsed as one text; if that fails, the error text becomes the failure
    // message.
    QVERIFY2(tokens->parse(
                     line("writer", "login,query", "q-secret") + line("reader", "read", "r-secret"),
                     QStringLiteral("tokens"), &error),
            qPrintable(error));
    RESTAccess access;
    access.setTokens(tokens);
    RESTServer server;
    TaggedListener listener(QStringLiteral("/"));
    PathFilter filter;
    QVERIFY(server.addListener(&listener));
    server.addFilter(&filter);
    // Added after the path filter, so that filter is asked first. The last check relies on this
    // order: the path must be recorded even in the rows where the token check refuses.
    server.addFilter(&access);
    QVERIFY(server.listen(0));

    const QByteArray sent =
            TestSupport::withHeader(request("POST", target, "{}"), "Authorization", authorization);
    const TestSupport::Answer answer = TestSupport::answer(
            TestSupport::exchange(server.httpServer().serverPort(), sent, 5000));
    QCOMPARE(answer.status, status);
    QCOMPARE(listener.calls, status == 200 ? 1 : 0);
    // In the refused rows these are still the listener's initial values, an empty name and -1.
    QCOMPARE(listener.tokenName, tokenName);
    QCOMPARE(listener.grants, grants);
    QCOMPARE(filter.asked, QStringList{ QString::fromLatin1(target) });
}

// Runs the tests under a QCoreApplication, without a GUI. The moc include after it is needed
// because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(tst_RESTServer)
#include "tst_restserver.moc"
