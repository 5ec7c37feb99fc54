/*
 * Checks over real HTTP that the console listener serves its files and leaves other paths to the
 * listener registered after it. Every test row gets a new server with the console first and a
 * catch-all listener second, whose fixed body shows which of them answered. Requests go over
 * loopback from the same thread, and the server answers while the client's waits run the event
 * loop.
 */
#include "consolelistener.h"
#include "restrequest.h"
#include "restserver.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QtTest>

using TestSupport::request;
using TestSupport::wholeAnswer;

// Stands for the gateway's own listener behind the console: it claims every path and says so.
class EveryPathListener : public RESTRequestListener
{
    Q_OBJECT

public:
    EveryPathListener()
        : RESTRequestListener(QStringLiteral("/"), nullptr)
    {
    }

public slots:
    void STAR(RESTRequest *request)
    {
        // The fixed status and body are what the table of other paths expects wherever the console
        // should step aside.
        request->result().setStatusCode(200);
        request->result().setBody(QByteArray("claimed by /"));
    }
};

class tst_ConsoleListener : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row and cleanup after it, so no row sees a server that
    // another row has used.
    void init();
    void cleanup();
    void files_data();
    void files();
    void otherPaths_data();
    void otherPaths();
    void pageReferencesServedFiles();

private:
    // Sends the given method, not just GET, with an empty body, and returns the raw answer.
    QByteArray get(const QByteArray &method, const QByteArray &target);

    RESTServer *server = nullptr;
    ConsoleListener *console = nullptr;
    EveryPathListener *everyPath = nullptr;
};

void tst_ConsoleListener::init()
{
    server = new RESTServer;
    console = new ConsoleListener;
    everyPath = new EveryPathListener;
    // As the program registers them: the console first.
    server->addListener(console);
    server->addListener(everyPath);
    // Port 0 takes a free port, so parallel test runs do not collide; get asks the server for the
    // number.
    QVERIFY(server->listen(0));
}

void tst_ConsoleListener::cleanup()
{
    // The server goes first, so it never outlives the listeners registered with it.
    delete server;
    delete console;
    delete everyPath;
}

QByteArray tst_ConsoleListener::get(const QByteArray &method, const QByteArray &target)
{
    return TestSupport::exchange(server->httpServer().serverPort(), request(method, target, {}));
}

void tst_ConsoleListener::files_data()
{
    // Each bodyStart repeats the first bytes of a served file, so a change to the opening of that
    // file needs a change here as well.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("bodyStart");

    const QByteArray html("text/html; charset=utf-8");
    QTest::newRow("page") << QByteArray("/") << html << QByteArray("<!DOCTYPE html>");
    // The query must not affect which file is chosen.
    QTest::newRow("page-with-query") << QByteArray("/?sql=x") << html << QByteArray("<!DOCTYPE");
    QTest::newRow("page-by-name") << QByteArray("/console/index.html") << html
                                  << QByteArray("<!DOCTYPE html>");
    QTest::newRow("script") << QByteArray("/console/app.js")
                            << QByteArray("text/javascript; charset=utf-8")
                            << QByteArray("// The console");
    QTest::newRow("style") << QByteArray("/console/app.css")
                           << QByteArray("text/css; charset=utf-8") << QByteArray(":root {");
    QTest::newRow("icon") << QByteArray("/console/favicon.svg") << QByteArray("image/svg+xml")
                          << QByteArray("<svg ");
}

// Each file comes whole, with its type and the headers that keep the page to its own files.
void tst_ConsoleListener::files()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, bodyStart);

    const TestSupport::Answer answer = TestSupport::answer(get("GET", target));
    QCOMPARE(answer.status, 200);
    QVERIFY2(answer.body.startsWith(bodyStart), answer.body.left(80).constData());
    // Splitting at LF leaves a CR on every line but the last, because splitResponse drops the
    // final CRLF. Looking for a header with its CR therefore also requires that none of the
    // expected ones comes last; that place is left to the Date.
    const QByteArrayList lines = answer.headers.split('\n');
    // With these five and the Date, the header block must have exactly six lines, so an additional
    // header fails the test too.
    QByteArrayList expected = { "Content-Type: " + contentType,
        "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'",
        "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer", "Connection: close" };
    for (const QByteArray &header : qAsConst(expected))
        QVERIFY2(lines.contains(header + '\r'), answer.headers.constData());
    // Those, the Date, and nothing else (no length: the answer ends with its connection).
    QCOMPARE(lines.size(), expected.size() + 1);
}

void tst_ConsoleListener::otherPaths_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // The body of the catch-all listener: a row that expects it says that the console did not
    // claim the path.
    const QByteArray next("claimed by /");
    // Paths the console does not claim stay with the listener after it.
    QTest::newRow("health") << QByteArray("GET") << QByteArray("/health") << 200 << next;
    QTest::newRow("login") << QByteArray("POST") << QByteArray("/login") << 200 << next;
    // The slash decides: this path passes on to the next listener, while /console/ below is
    // claimed and gets a 404.
    QTest::newRow("console-without-slash")
            << QByteArray("GET") << QByteArray("/console") << 200 << next;
    // Claiming a path is case-sensitive, and so is the file name after it, as the APP.JS row
    // shows. The first mismatch goes to the next listener, the second ends in a 404.
    QTest::newRow("console-other-case")
            << QByteArray("GET") << QByteArray("/Console/app.js") << 200 << next;
    QTest::newRow("root-with-more")
            << QByteArray("GET") << QByteArray("/index.html") << 200 << next;
    // Paths it claims but has nothing for: the dispatch's own 404, as before the console.
    QTest::newRow("post-root") << QByteArray("POST") << QByteArray("/") << 404
                               << QByteArray("Can not find /");
    // The 404 for HEAD is expected with its body, like the one for POST.
    QTest::newRow("head-root") << QByteArray("HEAD") << QByteArray("/") << 404
                               << QByteArray("Can not find /");
    QTest::newRow("unknown-file") << QByteArray("GET") << QByteArray("/console/nope.js") << 404
                                  << QByteArray("Can not find /console/nope.js");
    QTest::newRow("folder") << QByteArray("GET") << QByteArray("/console/") << 404
                            << QByteArray("Can not find /console/");
    QTest::newRow("file-name-other-case") << QByteArray("GET") << QByteArray("/console/APP.JS")
                                          << 404 << QByteArray("Can not find /console/APP.JS");
    // The handler name reads "." as "_": the file table must not.
    QTest::newRow("dot-as-underscore") << QByteArray("GET") << QByteArray("/console/app_js") << 404
                                       << QByteArray("Can not find /console/app_js");
    // Resolved, this path would name a served file. The expected 404 repeats the target as sent,
    // so dot segments must stay unresolved.
    QTest::newRow("dot-segments") << QByteArray("GET") << QByteArray("/console/../console/app.js")
                                  << 404 << QByteArray("Can not find /console/../console/app.js");
    QTest::newRow("post-file") << QByteArray("POST") << QByteArray("/console/app.js") << 404
                               << QByteArray("Can not find /console/app.js");
}

void tst_ConsoleListener::otherPaths()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const QByteArray answer = get(method, target);
    // The rows use only 200 and 404; a row with another status needs its own status line here.
    const QByteArray statusLine =
            status == 200 ? QByteArray("HTTP/1.1 200 OK") : QByteArray("HTTP/1.1 404 Not Found");
    // Matches the complete answer, so an additional header, such as one of the console's own,
    // fails the row.
    const QRegularExpression expected = wholeAnswer(statusLine, body);
    QVERIFY2(expected.match(QString::fromLatin1(answer)).hasMatch(), answer.constData());
}

// Every file the page names by path is served: a file renamed in one place only fails here
// rather than in a browser.
void tst_ConsoleListener::pageReferencesServedFiles()
{
    const QByteArray page = TestSupport::answer(get("GET", "/")).body;
    // Only paths that begin with a slash are captured: href="/console/app.css" gives
    // /console/app.css. The backslash before the last quote keeps the parenthesis and quote from
    // ending the raw string; the pattern reads it as a plain quote.
    static const QRegularExpression reference(QStringLiteral(R"((?:src|href)="(/[^"]*)\")"));
    QStringList paths;
    for (auto it = reference.globalMatch(QString::fromUtf8(page)); it.hasNext();)
        paths << it.next().captured(1);
    // Without a minimum, a pattern that matches nothing would leave the loop below empty and the
    // test would pass without checking a file.
    QVERIFY2(paths.size() >= 3, qPrintable(paths.join(QLatin1Char(' '))));
    for (const QString &path : qAsConst(paths)) {
        const TestSupport::Answer answer = TestSupport::answer(get("GET", path.toLatin1()));
        QVERIFY2(answer.status == 200, qPrintable(path));
    }
}

// Runs with a QCoreApplication, which gives the waits their event loop without needing a display.
QTEST_GUILESS_MAIN(tst_ConsoleListener)

#include "tst_consolelistener.moc"
