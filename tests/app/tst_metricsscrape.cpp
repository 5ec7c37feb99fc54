#include "gatewayprocess.h"
#include "scrape.h"
#include "testsupport.h"

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

// GET /metrics of the gateway binary as a scraper sees it: the text of a real answer passes
// Prometheus's own check (promtool, from Debian's prometheus package), and its process figures
// agree with what /proc shows of the process from outside.
class tst_MetricsScrape : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void promtoolAcceptsAnswer();
    void processFigures();

private:
    // Starts the gateway, logs it in to a SQLite file and makes a request of several kinds.
    bool startBusyGateway(GatewayProcess &gateway);
    QByteArray scrape(const GatewayProcess &gateway) const;

    QTemporaryDir m_dir;
};

void tst_MetricsScrape::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

bool tst_MetricsScrape::startBusyGateway(GatewayProcess &gateway)
{
    if (!gateway.start()) {
        qWarning("%s", qPrintable(gateway.errorString()));
        return false;
    }
    const QByteArrayList requests{
        TestSupport::post("/login",
                TestSupport::json(
                        TestSupport::sqliteLogin(m_dir.filePath(QStringLiteral("scrape.db"))))),
        TestSupport::post("/runquery", TestSupport::queryMessage("SELECT 1")),
        TestSupport::post("/runquery", TestSupport::queryMessage("SELECT * FROM nowhere")),
        TestSupport::request("GET", "/health", QByteArray()),
        TestSupport::request("GET", "/nowhere", QByteArray()),
        QByteArray("GARBAGE\r\n\r\n"),
    };
    const QList<int> statuses{ 200, 200, 400, 200, 404, 400 };
    for (int i = 0; i < requests.size(); ++i) {
        const int status =
                TestSupport::answer(TestSupport::exchange(gateway.port(), requests.at(i), 20000))
                        .status;
        if (status != statuses.at(i)) {
            qWarning("request %d answered %d", i, status);
            return false;
        }
    }
    return true;
}

QByteArray tst_MetricsScrape::scrape(const GatewayProcess &gateway) const
{
    return TestSupport::answer(TestSupport::exchange(gateway.port(),
                                       TestSupport::request("GET", "/metrics", QByteArray())))
            .body;
}

// promtool reads the text as Prometheus does and lints it (names, units, HELP and TYPE lines,
// histogram buckets); it fails on anything it finds.
void tst_MetricsScrape::promtoolAcceptsAnswer()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        SKIP_OUTSIDE_CI("promtool is not installed (Debian package prometheus)");

    GatewayProcess gateway;
    QVERIFY(startBusyGateway(gateway));
    const QByteArray text = scrape(gateway);
    QVERIFY(text.contains("\ndbgateway_requests_total{path=\"/runquery\",status=\"400\"} 1\n"));
    QVERIFY(text.contains("\ndbgateway_requests_total{path=\"other\",status=\"400\"} 1\n"));

    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(promtool, { QStringLiteral("check"), QStringLiteral("metrics") });
    QVERIFY2(check.waitForStarted(10000), qPrintable(check.errorString()));
    check.write(text);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    const QByteArray said = check.readAll();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0,
            (said + "\n--- the answer checked:\n" + text).constData());
    VERIFY_CLEAN_STOP(gateway);
}

// The process's figures in the answer against /proc read from outside a moment later.
void tst_MetricsScrape::processFigures()
{
    const qint64 launchedAt = QDateTime::currentSecsSinceEpoch();
    GatewayProcess gateway;
    QVERIFY(startBusyGateway(gateway));
    const Scrape scrape(this->scrape(gateway));
    QVERIFY2(scrape.malformed.isEmpty(), scrape.malformed.constData());

    // The scraping connection was open while the answer was made; it may be closed now.
    const double descriptors = scrape.value("process_open_fds");
    const int outside = gateway.openDescriptors();
    QVERIFY2(descriptors >= outside && descriptors <= outside + 1,
            qPrintable(
                    QStringLiteral("%1 in the answer, %2 outside").arg(descriptors).arg(outside)));
    const double resident = scrape.value("process_resident_memory_bytes") / 1024;
    const qint64 residentOutside = gateway.residentKib();
    QVERIFY2(resident > 0.8 * residentOutside && resident < 1.25 * residentOutside,
            qPrintable(QStringLiteral("%1 KiB in the answer, %2 KiB outside")
                               .arg(resident)
                               .arg(residentOutside)));
    const double cpu = scrape.value("process_cpu_seconds_total");
    QVERIFY2(cpu >= 0 && cpu <= gateway.cpuTimeMs() / 1000.0 + 0.01,
            qPrintable(QString::number(cpu)));
    // /proc/stat's boot time is in whole seconds.
    const double started = scrape.value("process_start_time_seconds");
    QVERIFY2(std::abs(started - launchedAt) <= 3,
            qPrintable(QStringLiteral("%1 against %2").arg(started, 0, 'f').arg(launchedAt)));
    VERIFY_CLEAN_STOP(gateway);
}

QTEST_GUILESS_MAIN(tst_MetricsScrape)
#include "tst_metricsscrape.moc"
