#include "metrics.h"
#include "scrape.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QTest>

#include <memory>
#include <vector>

#include <time.h>

// The registry on its own: which label a path counts under, the buckets a duration falls in,
// the exact lines of the text, the states asked of the database's source, and the process's
// figures against what the test does to its own process.
class tst_Metrics : public QObject
{
    Q_OBJECT

private slots:
    void pathLabels_data();
    void pathLabels();
    void histogramBuckets_data();
    void histogramBuckets();
    void exactLines();
    void databaseState();
    void processFigures();
};

namespace {

const QStringList Paths{ QStringLiteral("/login"), QStringLiteral("/runquery"),
    QStringLiteral("/session"), QStringLiteral("/health"), QStringLiteral("/metrics"),
    QStringLiteral("/") };

// The process's own CPU time, in seconds.
double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

void tst_Metrics::pathLabels_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("label");

    QTest::newRow("login") << QByteArray("/login") << QByteArray("/login");
    QTest::newRow("runquery") << QByteArray("/runquery") << QByteArray("/runquery");
    QTest::newRow("metrics") << QByteArray("/metrics") << QByteArray("/metrics");
    QTest::newRow("root") << QByteArray("/") << QByteArray("/");
    QTest::newRow("below-a-path") << QByteArray("/login/again") << QByteArray("other");
    QTest::newRow("longer-path") << QByteArray("/loginx") << QByteArray("other");
    QTest::newRow("trailing-slash") << QByteArray("/health/") << QByteArray("other");
    QTest::newRow("other-case") << QByteArray("/LOGIN") << QByteArray("other");
    QTest::newRow("unknown") << QByteArray("/nowhere") << QByteArray("other");
    QTest::newRow("empty") << QByteArray() << QByteArray("other");
}

// A path counts under its own label only when it is one of the counted paths as a whole; any
// other path a client sends counts as "other", so clients cannot add series.
void tst_Metrics::pathLabels()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, label);

    Metrics metrics(Paths);
    const int index = metrics.pathIndex(QLatin1String(path));
    metrics.answerSent(index, 200, 10, 1000);
    metrics.answerSent(index, 404, 10, 1000);
    metrics.answerSent(index, 404, 10, 1000);
    const Scrape scrape(metrics.render());
    QVERIFY2(scrape.malformed.isEmpty(), scrape.malformed.constData());
    const QByteArray prefix = "dbgateway_requests_total{path=\"" + label + "\",status=\"";
    QCOMPARE(scrape.seriesStartingWith("dbgateway_requests_total"),
            QByteArrayList({ prefix + "200\"}", prefix + "404\"}" }));
    QCOMPARE(scrape.value(prefix + "200\"}"), 1.0);
    QCOMPARE(scrape.value(prefix + "404\"}"), 2.0);
}

void tst_Metrics::histogramBuckets_data()
{
    QTest::addColumn<qint64>("nsecs");
    QTest::addColumn<QByteArray>("firstBucket"); // the smallest bound that holds it
    QTest::addColumn<QByteArray>("sum");

    QTest::newRow("zero") << qint64(0) << QByteArray("0.0001") << QByteArray("0.000000000");
    QTest::newRow("on-first-bound")
            << qint64(100'000) << QByteArray("0.0001") << QByteArray("0.000100000");
    QTest::newRow("above-first-bound")
            << qint64(100'001) << QByteArray("0.00025") << QByteArray("0.000100001");
    QTest::newRow("one-second") << qint64(1'000'000'000) << QByteArray("1")
                                << QByteArray("1.000000000");
    QTest::newRow("on-last-bound")
            << qint64(30'000'000'000) << QByteArray("30") << QByteArray("30.000000000");
    QTest::newRow("past-last-bound")
            << qint64(30'000'000'001) << QByteArray("+Inf") << QByteArray("30.000000001");
}

// Buckets are cumulative and their bounds inclusive, as the format has it; the sum is in
// seconds to the nanosecond. The same for both histograms.
void tst_Metrics::histogramBuckets()
{
    QFETCH(qint64, nsecs);
    QFETCH(QByteArray, firstBucket);
    QFETCH(QByteArray, sum);

    Metrics metrics(Paths);
    metrics.answerSent(0, 200, 0, nsecs);
    metrics.statementDone(nsecs);
    const QByteArray text = metrics.render();
    const Scrape scrape(text);
    for (const QByteArray &name : { QByteArray("dbgateway_request_duration_seconds"),
                 QByteArray("dbgateway_statement_duration_seconds") }) {
        const QByteArrayList buckets = scrape.seriesStartingWith(name + "_bucket");
        QCOMPARE(buckets.size(), Metrics::Histogram::Bounds + 1);
        bool reached = false;
        // In the text's order: smallest bound first, +Inf last.
        int from = 0;
        for (int i = 0; i <= Metrics::Histogram::Bounds; ++i) {
            const QByteArray bound =
                    i < Metrics::Histogram::Bounds ? Metrics::Histogram::BoundText[i] : "+Inf";
            const QByteArray series = name + "_bucket{le=\"" + bound + "\"}";
            const int at = text.indexOf(series + ' ', from);
            QVERIFY2(at >= 0, series.constData());
            from = at;
            reached = reached || bound == firstBucket;
            QCOMPARE(scrape.value(series), reached ? 1.0 : 0.0);
        }
        QVERIFY(reached);
        QVERIFY(text.contains("\n" + name + "_sum " + sum + "\n"));
        QCOMPARE(scrape.value(name + "_count"), 1.0);
    }
}

// The lines of a few counters and their heads, byte for byte.
void tst_Metrics::exactLines()
{
    Metrics metrics(Paths);
    metrics.connectionOpened();
    metrics.connectionOpened();
    metrics.connectionOpened();
    metrics.connectionClosed();
    metrics.answerSent(metrics.pathIndex(QLatin1String("/runquery")), 200, 57, 310'000);
    metrics.answerSent(metrics.pathIndex(QLatin1String("/runquery")), 200, 43, 1'000'000);
    metrics.answerSent(-1, 400, 0, 0);
    metrics.answerSpilled();
    metrics.statementCancelled();
    metrics.statementCancelled();

    const QByteArray text = metrics.render();
    QVERIFY(text.startsWith(
            "# HELP dbgateway_requests_total Answers handed to the socket, by path (other: every "
            "path without a label of its own) and status.\n"
            "# TYPE dbgateway_requests_total counter\n"
            "dbgateway_requests_total{path=\"/runquery\",status=\"200\"} 2\n"
            "dbgateway_requests_total{path=\"other\",status=\"400\"} 1\n"
            "# HELP dbgateway_request_duration_seconds "));
    const QByteArrayList lines{
        "# TYPE dbgateway_request_duration_seconds histogram",
        "dbgateway_request_duration_seconds_bucket{le=\"0.0005\"} 2",
        "dbgateway_request_duration_seconds_bucket{le=\"0.001\"} 3",
        "dbgateway_request_duration_seconds_sum 0.001310000",
        "dbgateway_request_duration_seconds_count 3",
        "dbgateway_statement_duration_seconds_count 0",
        "# TYPE dbgateway_answer_bytes_total counter\ndbgateway_answer_bytes_total 100",
        "# TYPE dbgateway_answers_spilled_total counter\ndbgateway_answers_spilled_total 1",
        "# TYPE dbgateway_statements_cancelled_total counter\n"
        "dbgateway_statements_cancelled_total 2",
        "# TYPE dbgateway_connections_open gauge\ndbgateway_connections_open 2",
    };
    for (const QByteArray &line : lines)
        QVERIFY2(text.contains("\n" + line + "\n"), line.constData());
}

// The database's states come from its source at each rendering; without one, all are 0.
void tst_Metrics::databaseState()
{
    Metrics metrics(Paths);
    const QByteArray none = metrics.render();
    QVERIFY(none.contains("\ndbgateway_database_up 0\n"
                          "# HELP dbgateway_pool_connections "));
    QVERIFY(none.contains("\ndbgateway_pool_connections{state=\"busy\"} 0\n"
                          "dbgateway_pool_connections{state=\"idle\"} 0\n"));
    QVERIFY(none.contains("\ndbgateway_pool_waiting 0\n"));

    Metrics::DatabaseState state;
    state.up = true;
    state.busyConnections = 2;
    state.idleConnections = 1;
    state.waiting = 5;
    metrics.setDatabaseSource([&state] { return state; });
    QVERIFY(metrics.render().contains("\ndbgateway_database_up 1\n"));
    state.up = false;
    const QByteArray text = metrics.render();
    QVERIFY(text.contains("\ndbgateway_database_up 0\n"));
    QVERIFY(text.contains("\n# TYPE dbgateway_pool_connections gauge\n"
                          "dbgateway_pool_connections{state=\"busy\"} 2\n"
                          "dbgateway_pool_connections{state=\"idle\"} 1\n"));
    QVERIFY(text.contains("\n# TYPE dbgateway_pool_waiting gauge\ndbgateway_pool_waiting 5\n"));
}

// The process's figures follow what the process does: descriptors opened, memory touched, CPU
// time spent; it started before now.
void tst_Metrics::processFigures()
{
    Metrics metrics(Paths);
    const Scrape before(metrics.render());
    for (const QByteArray &name : { QByteArray("process_resident_memory_bytes"),
                 QByteArray("process_open_fds"), QByteArray("process_cpu_seconds_total"),
                 QByteArray("process_start_time_seconds") })
        QVERIFY2(before.value(name) >= 0, name.constData());

    std::vector<std::unique_ptr<QTemporaryFile>> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(std::make_unique<QTemporaryFile>());
        QVERIFY(files.back()->open());
    }
    const qint64 touched = 64 * 1024 * 1024;
    QByteArray memory(static_cast<int>(touched), 'x');
    // Bounded in time: a busy machine may give the process less CPU than the wall clock.
    const double cpuStart = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    volatile quint64 spin = 0;
    while (cpuSeconds() - cpuStart < 0.3 && !wall.hasExpired(10000))
        spin = spin + 1;
    const double spent = cpuSeconds() - cpuStart;

    const Scrape after(metrics.render());
    QCOMPARE(after.value("process_open_fds") - before.value("process_open_fds"), 5.0);
    QVERIFY2(after.value("process_resident_memory_bytes")
                    >= before.value("process_resident_memory_bytes") + 0.9 * touched,
            qPrintable(QString::number(after.value("process_resident_memory_bytes"))));
    // Clock ticks are a hundredth of a second.
    const double cpu =
            after.value("process_cpu_seconds_total") - before.value("process_cpu_seconds_total");
    QVERIFY2(cpu >= spent - 0.05 && cpu <= spent + 0.5,
            qPrintable(QStringLiteral("%1 against %2").arg(cpu).arg(spent)));
    const double start = after.value("process_start_time_seconds");
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    QVERIFY2(start <= now + 1 && start > now - 600, qPrintable(QString::number(start, 'f')));
    QCOMPARE(memory.at(static_cast<int>(touched) - 1), 'x');
}

QTEST_GUILESS_MAIN(tst_Metrics)
#include "tst_metrics.moc"
