// Browser requests from other sites, and from pages on names rebound to this machine, are refused
// before anything runs; named web applications are admitted with the headers browsers look for;
// requests of programs pass byte for byte as before.

#include "restoriginfilter.h"
#include "restrequest.h"
#include "restrequestlistener.h"
#include "restserver.h"
#include "testsupport.h"

#include <QtTest>

namespace {

// Refused rows compare the body with this byte for byte, so the key order and the lack of spaces
// matter.
const QByteArray Forbidden(R"({"Message":"Forbidden Origin","Status":"Fail"})");
// The name the filter is told is this machine's.
const QString HostName = QStringLiteral("gatewayhost");

} // namespace

// Answers every request 200 with "ran" and counts the calls.
class RunListener : public RESTRequestListener
{
    Q_OBJECT

public:
    // The prefix "/" takes in /runquery, the one path the requests are sent to. There is no parent
    // because each test row keeps its listener on the stack.
    RunListener()
        : RESTRequestListener(QStringLiteral("/"), nullptr)
    {
    }

    // Checked apart from the status, since a refusal must also leave the handler unrun.
    int calls = 0;

public slots:
    // Dispatch goes by this name: "post" is the method and STAR matches the rest of the path. An
    // OPTIONS request therefore finds no handler and, if the filter lets it through, ends as a
    // 404.
    void http_post_STAR(RESTRequest *request)
    {
        ++calls;
        request->result().setStatusCode(200);
        request->result().setBody(QByteArray("ran"));
    }
};

// Qt Test runs allowOrigin and requests once for each row of the _data slot of the same name. The
// first checks only which origin texts can be registered; the second sends raw requests through a
// listening server with the filter installed.
class tst_RESTOriginFilter : public QObject
{
    Q_OBJECT

private slots:
    void allowOrigin_data();
    void allowOrigin();
    void requests_data();
    void requests();
};

void tst_RESTOriginFilter::allowOrigin_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("valid");

    // The accepted form is scheme, host and an optional port, with nothing after them.
    QTest::newRow("https") << QStringLiteral("https://app.example") << true;
    QTest::newRow("http-port") << QStringLiteral("http://app.example:8080") << true;
    QTest::newRow("ipv6") << QStringLiteral("http://[::1]:3000") << true;
    QTest::newRow("ipv4") << QStringLiteral("http://127.0.0.1:3000") << true;
    QTest::newRow("no-scheme") << QStringLiteral("app.example") << false;
    QTest::newRow("trailing-slash") << QStringLiteral("https://app.example/") << false;
    QTest::newRow("path") << QStringLiteral("https://app.example/app") << false;
    QTest::newRow("user") << QStringLiteral("https://u@app.example") << false;
    QTest::newRow("no-host") << QStringLiteral("https://") << false;
    // Ports run from 1 to 65535; this row and the next sit just outside each end.
    QTest::newRow("port-zero") << QStringLiteral("https://app.example:0") << false;
    QTest::newRow("port-65536") << QStringLiteral("https://app.example:65536") << false;
    QTest::newRow("port-empty") << QStringLiteral("https://app.example:") << false;
    // Without brackets the last colon could belong to the address or introduce the port.
    QTest::newRow("ipv6-unbracketed") << QStringLiteral("http://::1:3000") << false;
    // Browsers send "null" for every opaque origin, such as a sandboxed page, so registering it
    // would admit unrelated pages together.
    QTest::newRow("null") << QStringLiteral("null") << false;
    QTest::newRow("star") << QStringLiteral("*") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_RESTOriginFilter::allowOrigin()
{
    QFETCH(QString, origin);
    QFETCH(bool, valid);

    RESTOriginFilter filter(HostName);
    QCOMPARE(filter.allowOrigin(origin), valid);
}

// PORT in a header value stands for the server's port. The expected extra headers are those an
// answer carries besides Connection and Date.
void tst_RESTOriginFilter::requests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("headers"); // header lines, each ending in CR LF
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("extra"); // header lines before Connection, sorted
    QTest::addColumn<bool>("ran");

    const QByteArray post("POST");
    // Lines are in sorted order, as requests() sorts what it receives. Vary keeps a cache from
    // serving one origin's answer to another.
    const QByteArray acao("Access-Control-Allow-Origin: https://app.example\r\nVary: Origin\r\n");
    // A refusal carries no Access-Control headers, so the extra column is empty.
    auto refused = [&](const char *name, const QByteArray &headers) {
        QTest::newRow(name) << post << headers << 403 << Forbidden << QByteArray() << false;
    };
    // Admitted without any added header, which is what keeps answers to programs and same-origin
    // pages unchanged.
    auto passes = [&](const char *name, const QByteArray &headers) {
        QTest::newRow(name) << post << headers << 200 << QByteArray("ran") << QByteArray() << true;
    };

    passes("program", "Host: 127.0.0.1:PORT\r\n");
    // With neither an Origin nor a Sec-Fetch header the request counts as a program's, and its
    // Host is not judged. The rebound-name rows send the same host name with a browser's headers
    // and are refused.
    passes("program-any-host", "Host: attacker.example\r\n");
    passes("program-no-host", "");
    passes("same-origin-address", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n");
    passes("same-origin-localhost",
            "Host: localhost:PORT\r\nOrigin: http://localhost:PORT\r\nSec-Fetch-Site: "
            "same-origin\r\n");
    // Host names compare without regard to case.
    passes("same-origin-host-name",
            "Host: GatewayHost:PORT\r\nOrigin: http://gatewayhost:PORT\r\n");
    passes("same-origin-ipv6", "Host: [::1]:PORT\r\nOrigin: http://[0:0::1]:PORT\r\n");
    passes("same-origin-ipv4-other-spelling",
            "Host: 127.0.0.1:PORT\r\nOrigin: http://127.1:PORT\r\n");
    // Both sides default to port 80, though the server listens on another port: Host is compared
    // with Origin, not with the port listened on.
    passes("default-port-http", "Host: localhost\r\nOrigin: http://localhost\r\n");
    passes("default-port-explicit", "Host: localhost:80\r\nOrigin: http://localhost\r\n");
    passes("scheme-any-case", "Host: 127.0.0.1:PORT\r\nOrigin: HTTP://127.0.0.1:PORT\r\n");
    // Browsers send "none" when the user, not a page, started the request.
    passes("typed-into-address-bar",
            "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n");

    refused("cross-site-origin",
            "Host: 127.0.0.1:PORT\r\nOrigin: http://evil.example\r\nSec-Fetch-Site: "
            "cross-site\r\n");
    // No fetch metadata here, so the mismatch between Origin and Host has to be enough.
    refused("other-host", "Host: 127.0.0.1:PORT\r\nOrigin: http://evil.example\r\n");
    refused("other-port", "Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:1\r\n");
    // An https origin without a port means 443, which is not the 80 in Host.
    refused("other-default-port", "Host: localhost:80\r\nOrigin: https://localhost\r\n");
    // The origin's scheme must be the connection's, http: a page of another scheme is another
    // origin, and a Host without a port stands for the connection's default port alone.
    refused("https-origin", "Host: 127.0.0.1:PORT\r\nOrigin: https://127.0.0.1:PORT\r\n");
    refused("https-origin-default-port", "Host: localhost\r\nOrigin: https://localhost\r\n");
    refused("https-port-for-http-origin", "Host: localhost\r\nOrigin: http://localhost:443\r\n");
    refused("ftp-origin", "Host: 127.0.0.1:PORT\r\nOrigin: ftp://127.0.0.1:PORT\r\n");
    refused("cross-site-without-origin", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n");
    refused("same-site", "Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: Same-Site\r\n");
    refused("opaque-origin", "Host: 127.0.0.1:PORT\r\nOrigin: null\r\n");
    // The Origin marks a browser, and without a Host there is nothing to match it against.
    refused("browser-without-host", "Origin: http://127.0.0.1:PORT\r\n");
    // Host and Origin agree here, so comparing them would not be enough: the Host must also name
    // this machine.
    refused("rebound-name",
            "Host: attacker.example:PORT\r\nOrigin: http://attacker.example:PORT\r\n");
    // One Sec-Fetch header is enough to mark a browser, even without an Origin.
    refused("rebound-name-fetch-metadata-only",
            "Host: attacker.example:PORT\r\nSec-Fetch-Mode: no-cors\r\n");
    // Port 0 is none a page comes from.
    refused("host-port-zero", "Host: 127.0.0.1:0\r\nSec-Fetch-Site: same-origin\r\n");
    refused("origin-port-zero", "Host: 127.0.0.1:0\r\nOrigin: http://127.0.0.1:0\r\n");
    // Brackets are for IPv6 addresses only, so a name that is fine bare is refused inside them.
    refused("host-name-in-brackets", "Host: [localhost]:PORT\r\nSec-Fetch-Site: same-origin\r\n");
    // Becomes, say, ":+40123", which a lenient number parser would read as 40123.
    refused("host-port-signed", "Host: 127.0.0.1:+PORT\r\nSec-Fetch-Site: same-origin\r\n");
    // The machine's name must be the whole host, not just its beginning.
    refused("host-name-suffix", "Host: gatewayhost.attacker.example\r\nSec-Fetch-Dest: empty\r\n");

    // Registration outweighs both the foreign Origin and the cross-site mark.
    QTest::newRow("allowed-origin")
            << post
            << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: https://app.example\r\n"
                          "Sec-Fetch-Site: cross-site\r\n")
            << 200 << QByteArray("ran") << acao << true;
    // Port 443 is the default for https, so this matches the registered origin. The answer repeats
    // the origin as the client spelled it, because the browser compares that header with its own
    // text.
    QTest::newRow("allowed-origin-explicit-default-port")
            << post << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: https://app.example:443\r\n")
            << 200 << QByteArray("ran")
            << QByteArray("Access-Control-Allow-Origin: https://app.example:443\r\n"
                          "Vary: Origin\r\n")
            << true;
    QTest::newRow("allowed-origin-other-scheme")
            << post << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: http://app.example\r\n") << 403
            << Forbidden << QByteArray() << false;
    // Answered by the filter with no handler run. The requested header names come back in lower
    // case, and "bad header" is dropped because a header name cannot contain a space.
    QTest::newRow("preflight")
            << QByteArray("OPTIONS")
            << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: https://app.example\r\n"
                          "Access-Control-Request-Method: POST\r\n"
                          "Access-Control-Request-Headers: Content-Type,X-Trace, bad header\r\n")
            << 204 << QByteArray()
            << QByteArray("Access-Control-Allow-Headers: content-type, x-trace\r\n"
                          "Access-Control-Allow-Methods: POST\r\n"
                          "Access-Control-Allow-Origin: https://app.example\r\n"
                          "Access-Control-Max-Age: 600\r\nVary: Origin\r\n")
            << false;
    // Without the allow headers the browser does not go on to send the real request.
    QTest::newRow("preflight-not-allowed")
            << QByteArray("OPTIONS")
            << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: https://other.example\r\n"
                          "Access-Control-Request-Method: POST\r\n")
            << 403 << Forbidden << QByteArray() << false;
    // Not a preflight: routed as any OPTIONS request.
    QTest::newRow("allowed-options-without-request-method")
            << QByteArray("OPTIONS")
            << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: https://app.example\r\n") << 404
            << QByteArray("Can not find /runquery") << acao << false;
}

// Each row gets a fresh server, listener and filter, so call counts and registered origins do not
// carry over.
void tst_RESTOriginFilter::requests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, extra);
    QFETCH(bool, ran);

    RESTServer server;
    RunListener listener;
    RESTOriginFilter filter(HostName);
    // Registered for every row, so the refused rows also show that naming one origin admits no
    // other.
    QVERIFY(filter.allowOrigin(QStringLiteral("https://app.example")));
    server.addListener(&listener);
    server.addFilter(&filter);
    // Port 0 lets the system pick a free port, which is known only once listening has begun.
    QVERIFY(server.listen(0));
    const quint16 port = server.httpServer().serverPort();

    headers.replace("PORT", QByteArray::number(port));
    // The two-byte body matches the Content-Length, and OPTIONS rows send it too.
    const QByteArray request =
            method + " /runquery HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}";
    bool closed = false;
    const TestSupport::Answer answer =
            TestSupport::answer(TestSupport::exchange(port, request, 5000, &closed));
    QVERIFY(closed);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    // Splitting at LF leaves the CR on each line but the last, so adding LF again restores the CR
    // LF that the expected text has. The last line, without a CR, is Date, which is left out
    // below.
    QList<QByteArray> lines = answer.headers.split('\n');
    QByteArray seen;
    std::sort(lines.begin(), lines.end());
    for (const QByteArray &line : lines) {
        // Only "Connection: close" is skipped; any other Connection value would stay in the text
        // and fail the comparison.
        if (!line.startsWith("Connection: close") && !line.startsWith("Date: "))
            seen += line + '\n';
    }
    QCOMPARE(seen, extra);
    // Zero covers refusals, the answered preflight and the unrouted OPTIONS alike.
    QCOMPARE(listener.calls, ran ? 1 : 0);
    // Nothing but the header lines above: the Connection and Date lines close every answer.
    QVERIFY(answer.headers.endsWith(" GMT"));
}

// Sockets need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(tst_RESTOriginFilter)
#include "tst_restoriginfilter.moc"
