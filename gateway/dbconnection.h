#ifndef GATEWAY_DBCONNECTION_H
#define GATEWAY_DBCONNECTION_H

#include "logindata.h"
#include "projectdatabase.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QVariantList>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class QIODevice;
class QThread;

// One piece of work for a database connection, shared between the event loop, which fills in
// what to do and reads the outcome, and the connection's thread, which does it. The hand-over
// through the connection's mutex orders the two sides' accesses.
struct DbWork
{
    enum Kind {
        Login, // open the connection with the login's log lines
        Query, // run `sql` and write its answer
        Probe, // whether the connection answers a trivial statement
        EndSession, // roll back any transaction the connection is inside, logging nothing
    };
    // A statement of a batch.
    struct Statement
    {
        QString sql;
        QVariantList params;
    };

    explicit DbWork(Kind kind);

    // How long the work may run, in milliseconds, with this statement timeout in seconds.
    qint64 timeLimitMs(int statementTimeout) const;

    const Kind kind;
    const quint64 id; // unique in the process, never 0

    // What to do.
    QString sql;
    QVariantList params;
    bool columns = false;
    bool nulls = false;
    bool csv = false; // the answer as CSV text instead of JSON
    // Query: when not empty, these statements run in order in one transaction (a savepoint when
    // the connection is inside a transaction already) instead of `sql`, and the answer is the
    // batch's (JSON).
    QVector<Statement> batch;
    // A statement may not leave its connection inside a transaction: one that does is rolled
    // back and answered as such.
    bool ownTransaction = false;

    // The outcome.
    bool ran = false; // false when cancelled before it began, or it waited too long
    bool waitedTooLong = false; // every connection stayed busy past the pool's wait limit
    bool succeeded = false; // Login: opened; Probe: answered
    ProjectDatabase::QueryStatus status = ProjectDatabase::QueryFailed;
    bool transactionLeftOpen = false;
    int failedStatement = -1; // a batch's statement that did not succeed, counted from 0
    qint64 statementNsecs = -1; // Query: how long it ran on the connection's thread, if it ran
    QString errorCode;
    QString errorText; // Login: the driver's reason, without the password
    QByteArray bytes; // the answer when it stayed in memory
    std::unique_ptr<QIODevice> body; // the answer when it spilled, owned by the event loop's thread
};

using DbWorkPointer = std::shared_ptr<DbWork>;

class AnswerWriter;
class DbWorker;

// One database connection with a thread of its own, which owns the session (the SQL layer's
// connection and the library handle behind it) for its whole life: statements run there and never
// on the event loop. Work is handed over and taken back under a mutex; the thread tells the event
// loop that work is done by a queued call. Only cancel() reaches into the running statement
// directly, through the connection's handle. The thread does one piece of work at a time, in the
// order it was started; work started while it is busy waits there, so that the thread goes on
// to it without waiting for the event loop.
//
// start() only queues the work: wakeThread() wakes the thread, once for all the work the event
// loop started in one round of its events. Between loopAwake() and loopSleeps() the event loop
// takes done work itself (at the start of its next round, or before it sleeps), and the thread
// hands it back without the queued call and the wake-up of the loop that the call costs.
class DbConnection : public QObject
{
    Q_OBJECT

public:
    // A session for the login, opened by its first work: a Login, or (`onDemand`) any statement,
    // the connection then running the session's set-up statements without the login's log lines.
    DbConnection(
            const LoginData &login, int statementTimeout, bool onDemand, QObject *parent = nullptr);
    // Stops a running statement and waits for the thread to close the connection.
    ~DbConnection() override;

    void start(const DbWorkPointer &work);
    // Wakes the thread for the work started since the last call, if any.
    void wakeThread();
    bool isBusy() const { return !m_started.empty(); }
    bool has(const DbWork &work) const;
    // Work started behind the piece that runs, not begun yet.
    int queuedCount() const { return std::max(static_cast<int>(m_started.size()) - 1, 0); }

    // Whether the connection runs a single piece of work, started less than `sinceStart` ago,
    // whose answer may come within `nsecs`: the connection's last statement took less than half
    // of that on its thread.
    bool mayAnswerSoon(qint64 sinceStart, qint64 nsecs) const;
    // Looks for the end of the work that runs for at most `nsecs`, and takes it back (finished()
    // is emitted) if it came; returns whether it did. For the event loop just before it would
    // sleep: a short statement's answer is often back within microseconds, sooner than the loop
    // would sleep and be woken.
    bool awaitDone(qint64 nsecs);

    // The event loop begins a round of its events: it takes the work done since the last round
    // back (finished() is emitted), and will look for more at the end of the round.
    void loopAwake();
    // The event loop is about to sleep: it takes the work done by now back, and from here on
    // the thread wakes it for the rest. Returns whether any was taken.
    bool loopSleeps();

    // Stops the work's statement if it is this connection's and runs, or keeps it from starting:
    // work not begun yet is finished at once, not run.
    void cancel(const DbWork &work);

    // The longest a statement may run, in seconds, from the next statement on. At its deadline a
    // statement is interrupted wherever it is (preparing, or inside one step), and an answer
    // still being written is dropped: it ends as timed out.
    void setStatementTimeout(int seconds);

signals:
    // The work is done (its fields are final); the connection takes more.
    void finished(const DbWorkPointer &work);

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void workDone();

private:
    Q_DISABLE_COPY(DbConnection)

    // Unlocks the mutex, then wakes the thread if it sleeps.
    void wakeIfAsleep(std::unique_lock<std::mutex> &lock);
    // Under the mutex, when the first piece of done work waits: wakes the event loop to take it.
    void handBack();
    // The deadline of the first work started, if it is a statement, from now.
    void armDeadline();
    // The thread's life: take work, do it, hand it back, until the connection is deleted.
    void serve(const LoginData &login, int statementTimeout, bool onDemand, QThread *home);

    // Shared with the thread, under the mutex.
    std::mutex m_mutex;
    QSemaphore m_wake; // the thread sleeps on it when it has nothing to do
    bool m_threadAsleep = false;
    std::deque<DbWorkPointer> m_given; // handed over, not yet taken by the thread
    std::deque<DbWorkPointer> m_done; // done, not yet taken back
    int m_timeoutGiven = -1; // a statement timeout for the thread to take
    bool m_stopping = false;
    bool m_loopAwake = false; // the event loop will look for done work: no queued call is needed
    DbWorker *m_worker = nullptr; // while the thread has its session
    // Set while done work waits, cleared when the event loop takes it; read without the
    // mutex by the event loop, which takes the mutex only when it is set.
    std::atomic<bool> m_anyDone{ false };

    // The event loop's side: the work started and not finished, in the order it was started.
    std::deque<DbWorkPointer> m_started;
    int m_statementTimeout;
    QBasicTimer m_deadline; // the running statement's: the first started
    QElapsedTimer m_lastStart;
    qint64 m_lastStatementNsecs = -1; // how long the last statement that ran took on the thread
    bool m_wakeOwed = false; // work was started since the thread was last woken
    std::thread m_thread;
};

// What the connection's thread does with a piece of work, on the session it makes at the first
// one and deletes when the thread ends.
class DbWorker
{
public:
    DbWorker(const LoginData &login, int statementTimeout, bool onDemand, QThread *home);
    ~DbWorker();

    void run(DbWork &work);
    void setStatementTimeout(int seconds);
    // Thread-safe: stops the work's statement.
    void cancel(quint64 work);
    // Thread-safe: stops the work's statement as timed out.
    void interrupt(quint64 work);

private:
    Q_DISABLE_COPY(DbWorker)

    ProjectDatabase &session();
    void query(DbWork &work);
    // Writes the work's batch through the writer, which it begins and finishes; everything is
    // undone when a statement does not succeed.
    ProjectDatabase::QueryStatus runBatch(DbWork &work, AnswerWriter &answer);
    // A statement of the batch's own (begin, commit, savepoint), its rows dropped.
    ProjectDatabase::QueryStatus control(const QString &sql);

    LoginData m_login;
    int m_statementTimeout;
    bool m_onDemand;
    QThread *m_home; // the event loop's thread, where answers' devices go
    std::unique_ptr<ProjectDatabase> m_session;
    // Set with the session; cancel() may read it from another thread at any time after.
    std::mutex m_handleMutex;
    ConnectionHandle *m_handle = nullptr;
};

#endif // GATEWAY_DBCONNECTION_H
