#ifndef GATEWAY_DBPOOL_H
#define GATEWAY_DBPOOL_H

#include "dbconnection.h"
#include "logindata.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <deque>
#include <functional>

// The database connections of one login, up to a size, and the work waiting for them. Work runs in
// the order it was given, each piece on a free connection; with one connection that is one
// statement at a time, as the work came. The first connection opens with the login; with more
// than one, the others open when work needs them, with the same login and set-up statements.
// With more than one connection a statement is its own transaction (one that leaves its
// connection inside a transaction is rolled back), and work waits for a connection for at most
// the wait limit.
//
// A session keeps one connection for one client alone, from openSession() to endSession(): its
// work runs there, in the order it came, without the wait limit, and may leave a transaction open
// for its next request; no other work runs there meanwhile. At most size() - 1 sessions at once,
// so that one connection always serves work without a session.
//
// A later login makes a new pool and retires this one: what waits here still runs here, in its
// order; then the connections close, a busy one once its work ends, and the pool deletes itself.
class DbPool : public QObject
{
    Q_OBJECT

public:
    // Called on the event loop's thread when the work is done, or could not start (its `ran` is
    // false: cancelled, or it waited past the wait limit).
    using Done = std::function<void(const DbWorkPointer &)>;

    // How long work waits for a connection when every connection is busy, with more than one
    // connection (with one, work waits its turn however long it takes).
    static constexpr int DefaultWaitLimitMs = 30000;

    DbPool(const LoginData &login, int size, int statementTimeout, QObject *parent = nullptr);
    ~DbPool() override;

    int size() const { return m_size; }
    // The connections open or opening, running work or not, and the work waiting for one.
    int busyConnections() const;
    int idleConnections() const { return m_connections.size() - busyConnections(); }
    int waitingCount() const;
    void setWaitLimit(int milliseconds) { m_waitLimitMs = milliseconds; }
    void setStatementTimeout(int seconds);

    // Opens the first connection with the login's log lines; no other work starts before it is
    // done. `done` tells whether it opened (work->succeeded) and why not (work->errorText).
    void logIn(const Done &done);

    // Runs the work in its turn.
    void submit(const DbWorkPointer &work, const Done &done);

    // Keeps a connection for a new session; returns its key (never 0), or 0 when no more
    // sessions may open: size() - 1 are open, the pool has one connection, or it is retired.
    int openSession();
    // Runs the work on the session's connection, after its earlier work.
    void submit(const DbWorkPointer &work, const Done &done, int session);
    // Ends the session after its earlier work: its connection rolls back any transaction it is
    // inside and serves work without a session again. `done`, if any, is called then.
    void endSession(int session, const Done &done = Done());
    // Whether the session has work running or waiting.
    bool sessionBusy(int session) const;

    // The work's client went away: work that waits is dropped (its Done is not called), work that
    // runs is stopped in the database (its Done is called when it has stopped). False when the
    // pool does not have the work (it is done).
    bool cancel(const DbWork &work);

    // Probes an idle connection with a trivial statement. False, calling nothing, when no
    // connection is idle: every connection is busy running statements.
    bool probe(const Done &done);

    // A later login replaced the pool.
    void retire();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void connectionFinished(const DbWorkPointer &work);
    void loopAwake();
    void beforeSleep();

private:
    Q_DISABLE_COPY(DbPool)

    struct Waiting
    {
        DbWorkPointer work;
        Done done;
        QElapsedTimer since;
    };
    struct Running
    {
        DbConnection *connection;
        DbWorkPointer work;
        Done done;
    };

    struct Session
    {
        int key;
        DbConnection *connection;
        std::deque<Waiting> waiting;
        bool ending;
    };

    // How soon after its start a statement's answer is looked for before the loop sleeps, and
    // for how long.
    static constexpr qint64 AwaitAfterStartNs = 100000;
    static constexpr qint64 AwaitDoneNs = 20000;

    void wakeConnections();
    DbConnection *newConnection(bool onDemand);
    void start(DbConnection *connection, const DbWorkPointer &work);
    DbConnection *idleConnection() const;
    bool keptForSession(const DbConnection *connection) const;
    Session *session(int key);
    const Session *session(int key) const;
    void dispatchSessions();
    void dispatch();
    void armWaitTimer();
    void closeIdleWhenRetired();

    LoginData m_login;
    int m_size;
    int m_statementTimeout;
    int m_waitLimitMs = DefaultWaitLimitMs;
    QList<DbConnection *> m_connections;
    std::deque<Waiting> m_waiting;
    QList<Running> m_running;
    std::deque<Session> m_sessions;
    int m_lastSessionKey = 0;
    bool m_opening = false;
    bool m_retired = false;
    bool m_wakeEachRound = false;
    QBasicTimer m_waitTimer;
};

#endif // GATEWAY_DBPOOL_H
