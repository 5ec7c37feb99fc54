// The server with a TLS configuration: answers reach a client that verifies the certificate,
// whole; a peer that does not complete the handshake within the head limit, or speaks plain HTTP,
// is closed without any request being announced.
#include "httptestsupport.h"
#include "testsupport.h"
#include "tlsfiles.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using HttpTest::TestServer;

namespace {

constexpr int Timeout = 10000;
// Passed to the server as its idle timeout. It stays far below Timeout, so a wait of 10000 ms
// leaves ample room to see the server close a stalled connection after 400 ms.
constexpr int HeadLimit = 400;

} // namespace

class tst_HttpTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void largeAnswer();
    void noHandshake_data();
    void noHandshake();

private:
    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    // One server serves all the tests, so init() has to clear what the previous test left in it.
    QScopedPointer<TestServer> m_server;
};

void tst_HttpTls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(TestSupport::makeCertificate(
            m_dir.path(), QStringLiteral("one"), TestSupport::CertificateKey::Rsa2048, Timeout));
    QVERIFY(TestSupport::makeCertificate(
            m_dir.path(), QStringLiteral("two"), TestSupport::CertificateKey::Rsa2048, Timeout));
    // value(0) yields a null certificate when the file gives none, which the next check turns into
    // a failure.
    m_certificate = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("one.pem"))).value(0);
    QVERIFY(!m_certificate.isNull());
    QSslConfiguration tls;
    QString error;
    QVERIFY2(loadTlsFiles(m_dir.filePath(QStringLiteral("one.pem")),
                     m_dir.filePath(QStringLiteral("one.key")), &tls, &error),
            qPrintable(error));
    QCOMPARE(tls.protocol(), QSsl::TlsV1_2OrLater);
    m_server.reset(new TestServer);
    m_server->server.setTlsConfiguration(tls);
    m_server->server.setIdleTimeout(HeadLimit);
    QVERIFY(m_server->listen());
}

void tst_HttpTls::init()
{
    m_server->announced = 0;
    // The handler set by largeAnswer() refers to that function's local body, so it must not
    // survive into the next test.
    m_server->onRequest = nullptr;
}

// An answer of several megabytes, longer than the socket's buffer, goes through TLS whole.
void tst_HttpTls::largeAnswer()
{
    QByteArray body(3 * 1024 * 1024, Qt::Uninitialized);
    // The pattern has a period of 26, which does not divide a power of two: a lost block of 16384
    // bytes would shift the letters by 4 and show up in the final comparison.
    for (int i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 26);
    m_server->onRequest = [&body](QHttpRequest *, QHttpResponse *response) {
        response->setHeader(QStringLiteral("Content-Length"), QString::number(body.size()));
        response->writeHead(200);
        response->end(body);
    };
    QSslSocket client;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The server's certificate replaces the default authorities, so verification succeeds on the
    // strength of this one alone.
    tls.setCaCertificates({ m_certificate });
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client.setSslConfiguration(tls);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
    QTRY_VERIFY_WITH_TIMEOUT(client.isEncrypted(), Timeout);
    QVERIFY(client.sessionProtocol() == QSsl::TlsV1_3 || client.sessionProtocol() == QSsl::TlsV1_2);
    client.write("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    // The last 64 bytes of the body also occur earlier in it, since the letters repeat, so the
    // ending alone could match halfway. The total must also exceed the body's size, as the
    // response head is counted too.
    QVERIFY(QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return received.endsWith(body.right(64)) && received.size() > body.size();
            },
            Timeout));
    QCOMPARE(received.mid(received.indexOf("\r\n\r\n") + 4), body);
    QCOMPARE(m_server->announced, 1);
}

// Bytes that are not a whole handshake: the connection closes without an answer, never later
// than the head limit, and no request reaches the server's consumer.
void tst_HttpTls::noHandshake_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("waitsForLimit");

    QTest::newRow("nothing") << QByteArray() << true;
    // The explicit length keeps the zero byte, where a plain literal would end. The header
    // promises 0x0200 = 512 bytes that never follow, so the server is left waiting.
    QTest::newRow("record-head-only") << QByteArray("\x16\x03\x01\x02\x00", 5) << true;
    // False only drops the lower bound on the elapsed time; the connection must still close.
    QTest::newRow("plain-http") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << false;
}

void tst_HttpTls::noHandshake()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, waitsForLimit);

    QTcpSocket client;
    QElapsedTimer timer;
    // Started before connecting, so the measured time includes the server's whole wait.
    timer.start();
    client.connectToHost(QHostAddress::LocalHost, m_server->port());
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::ConnectedState, Timeout);
    if (!sent.isEmpty())
        client.write(sent);
    QByteArray received;
    QVERIFY(QTest::qWaitFor(
            [&] {
                received += client.readAll();
                return client.state() == QAbstractSocket::UnconnectedState;
            },
            Timeout));
    // The margin accepts 350 ms or more, allowing for a timer that fires slightly early.
    if (waitsForLimit)
        QVERIFY2(timer.elapsed() >= HeadLimit - 50, qPrintable(QString::number(timer.elapsed())));
    // Bytes may arrive before the close, such as a TLS alert, so only an HTTP answer is ruled out.
    QVERIFY2(!received.contains("HTTP/"), received.constData());
    QCOMPARE(m_server->announced, 0);
}

QTEST_GUILESS_MAIN(tst_HttpTls)
#include "tst_httptls.moc"
