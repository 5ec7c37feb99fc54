// Replays the fuzz target's inputs over a real loopback socket against the gateway in this
// process: the seed corpus and every input the fuzzer ever found crashing or hanging
// (fuzz/regressions/). Each is cut into the same reads as in the fuzz target. Afterwards the
// connection and everything it made must be gone and the gateway must still answer exactly.

#include "dblistener.h"
#include "fuzzinput.h"
#include "qhttpconnection.h"
#include "restserver.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::maskDate;
using TestSupport::post;

class TestFuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replay_data();
    void replay();

private:
    QByteArray login() const;

    QTemporaryDir m_dir;
    RESTServer m_server;
    DbListener m_listener;
};

QByteArray TestFuzzReplay::login() const
{
    return post("/login",
            TestSupport::json(
                    TestSupport::sqliteLogin(m_dir.filePath(QStringLiteral("replay.sqlite")))));
}

void TestFuzzReplay::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.addListener(&m_listener);
    QVERIFY(m_server.listen(0));
    QVERIFY(maskDate(TestSupport::exchange(m_server.httpServer().serverPort(), login()))
                    .endsWith(R"({"Message":"Db Login Successfull","Status":"Success"})"));
    const QByteArray create = post("/runquery",
            R"({"MessageType":"Query","queryString":")"
                    + QByteArray("CREATE TABLE items(id INTEGER, name TEXT)") + R"("})");
    QVERIFY(TestSupport::exchange(m_server.httpServer().serverPort(), create)
                    .startsWith("HTTP/1.1 200 OK"));
}

void TestFuzzReplay::replay_data()
{
    QTest::addColumn<QString>("path");
    int rows = 0;
    for (const char *folder : { "corpus", "regressions" }) {
        const QDir dir(QStringLiteral(FUZZ_DIR "/") + QLatin1String(folder));
        const QStringList names = dir.entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            QTest::newRow(qPrintable(QLatin1String(folder) + QLatin1Char('/') + name))
                    << dir.filePath(name);
            ++rows;
        }
    }
    QVERIFY2(rows > 0, "no fuzz inputs found in " FUZZ_DIR);
}

void TestFuzzReplay::replay()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pieces = FuzzInput::pieces(file.readAll());
    const quint16 port = m_server.httpServer().serverPort();

    // Inputs that stop part-way leave the gateway waiting: the bound ends the exchange and the
    // client's close ends the connection.
    const QByteArray answer = TestSupport::exchange(port, pieces, 500);
    if (!answer.isEmpty())
        QVERIFY2(answer.startsWith("HTTP/1.1 "), answer.left(200).constData());

    // The closed connection takes its requests, responses and dispatch objects with it.
    QTRY_COMPARE(m_server.httpServer().findChildren<QHttpConnection *>().size(), 0);
    QTRY_COMPARE(m_server.findChildren<QObject *>(QString(), Qt::FindDirectChildrenOnly).size(),
            0); // dispatch objects (RESTRequest) are children of the REST server

    // The gateway still answers, exactly: the input may have moved the session elsewhere, so log
    // in again first.
    QCOMPARE(maskDate(TestSupport::exchange(port, login())),
            QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n"
                       R"({"Message":"Db Login Successfull","Status":"Success"})"));
    QCOMPARE(
            maskDate(TestSupport::exchange(port,
                    post("/runquery",
                            R"({"MessageType":"Query","queryString":"SELECT count(*) FROM items"})"))),
            QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n"
                       R"({"Query":"SELECT count(*) FROM items","Response":[{"0":"0"}]})"));
}

QTEST_GUILESS_MAIN(TestFuzzReplay)
#include "tst_fuzzreplay.moc"
