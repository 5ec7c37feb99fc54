#ifndef GATEWAY_CONNECTIONHANDLE_H
#define GATEWAY_CONNECTIONHANDLE_H

#include <QSqlDatabase>

#include <condition_variable>
#include <mutex>
#include <thread>

struct pg_cancel;
struct pg_conn;
struct sqlite3;

// What a session needs of its connection's library handle besides running statements: whether the
// connection is inside a transaction, and stopping the statement it runs from another thread. The
// session's own thread attaches it after every open and detaches it before every close; cancel()
// may come from any thread at any time (SQLite's interrupt call and a libpq cancel request are the
// calls those libraries allow from another thread).
class ConnectionHandle
{
public:
    ConnectionHandle() = default;
    ~ConnectionHandle();

    // Takes the library handle of the open connection (SQLite, PostgreSQL); other drivers have
    // nothing to take.
    void attach(const QSqlDatabase &database);
    void detach();

    // The statement of the given work (a number the caller chooses, never 0) is about to run.
    // False when that work was cancelled already: it is not to run. From then on until
    // endStatement(), a cancel() of it stops it.
    bool beginStatement(quint64 work);
    void endStatement();
    // Stops the statement of the work if it runs, or keeps it from starting. A running statement
    // of the SQL layer alone cannot be stopped: the layer offers no way.
    void cancel(quint64 work);
    // Stops the work's statement if it runs on SQLite, as its deadline has passed: unlike a
    // cancel, the statement ends as timed out. PostgreSQL keeps the deadline in the server.
    void interrupt(quint64 work);
    // Whether the statement running now was cancelled.
    bool runningWorkCancelled() const;

    // Whether the connection is inside a transaction (begun and neither committed nor rolled
    // back, or failed). False when the library cannot tell.
    bool inTransaction() const;

private:
    Q_DISABLE_COPY(ConnectionHandle)

    // Sends libpq cancel requests: they open a connection to the server, which neither the event
    // loop nor the statement's own thread may wait for. Started at the first one.
    void sendPostgresCancels();

    mutable std::mutex m_mutex; // guards everything below: cancel() comes from another thread
    std::condition_variable m_cancelWanted;
    sqlite3 *m_sqlite = nullptr;
    pg_conn *m_postgres = nullptr;
    pg_cancel *m_postgresCancel = nullptr;
    quint64 m_running = 0; // the work whose statement runs
    quint64 m_cancelled = 0; // the last work cancelled
    quint64 m_postgresCancelFor = 0; // the work a cancel request is to be sent for
    bool m_stopping = false;
    std::thread m_canceller;
};

#endif // GATEWAY_CONNECTIONHANDLE_H
