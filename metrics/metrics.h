#ifndef METRICS_METRICS_H
#define METRICS_METRICS_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <functional>

// The gateway's counters, which the layers bump as requests come and go, and their rendering in
// the text format that Prometheus scrapes. Every bump is a plain integer add on the event loop's
// thread: nothing locks, allocates or logs. What is a state rather than a count (the pool, whether
// the database is up) is asked of a source when the text is rendered, and so are the process's
// figures (from /proc). The owner keeps it alive longer than the parts that bump it.
class Metrics
{
public:
    // Durations counted into fixed buckets, in nanoseconds.
    struct Histogram
    {
        static constexpr int Bounds = 14;
        // The buckets' upper bounds, in nanoseconds, and as the text writes them (seconds).
        static const qint64 BoundNsecs[Bounds];
        static const char *const BoundText[Bounds];

        void observe(qint64 nsecs);

        quint64 buckets[Bounds + 1] = {}; // each duration once, in its own bucket; last: +Inf
        quint64 count = 0;
        qint64 sumNsecs = 0;
    };

    // What the database side is like at the moment of a scrape.
    struct DatabaseState
    {
        bool up = false;
        int busyConnections = 0;
        int idleConnections = 0;
        int waiting = 0;
    };
    using DatabaseSource = std::function<DatabaseState()>;

    // Requests on the paths given are counted under their own path label (a path matches only
    // as a whole, case-sensitively); every other path counts as "other", so that clients cannot
    // grow the number of series.
    explicit Metrics(const QStringList &countedPaths);
    ~Metrics();

    // The label index for a request path, for answerSent().
    int pathIndex(QLatin1String path) const;
    // An answer has been handed whole to the socket (or its connection ended before): `path`
    // from pathIndex() (a negative one is "other"), the status, the body's bytes, and the time
    // since the request's first byte.
    void answerSent(int path, int status, qint64 bodyBytes, qint64 nsecs);

    void connectionOpened() { ++m_connectionsOpen; }
    void connectionClosed() { --m_connectionsOpen; }
    // Called on the event loop's thread once the statement's work is back there, with the time
    // the statement took on its connection's thread.
    void statementDone(qint64 nsecs) { m_statementDuration.observe(nsecs); }
    void answerSpilled() { ++m_answersSpilled; }
    void statementCancelled() { ++m_statementsCancelled; }

    void setDatabaseSource(const DatabaseSource &source) { m_databaseSource = source; }

    // The whole text of a scrape.
    QByteArray render() const;

    // For GET answers of the text.
    static const char ContentType[];

private:
    Q_DISABLE_COPY(Metrics)

    // Status codes 0 to 999 per path label, the "other" label last.
    static constexpr int StatusRange = 1000;

    QStringList m_paths;
    QVector<quint64> m_requests;
    Histogram m_requestDuration;
    Histogram m_statementDuration;
    quint64 m_answerBytes = 0;
    quint64 m_answersSpilled = 0;
    quint64 m_statementsCancelled = 0;
    qint64 m_connectionsOpen = 0;
    DatabaseSource m_databaseSource;
};

#endif // METRICS_METRICS_H
