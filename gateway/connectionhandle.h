#ifndef GATEWAY_CONNECTIONHANDLE_H
#define GATEWAY_CONNECTIONHANDLE_H

#include <QSqlDatabase>

#include <memory>
#include <mutex>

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
    // Stops the statement of the work if it runs, or keeps it from starting. Returns false when
    // the library offers no way to stop a running statement (the SQL layer only).
    bool cancel(quint64 work);
    // Whether the statement running now was cancelled.
    bool runningWorkCancelled() const;

    // Whether the connection is inside a transaction (begun and neither committed nor rolled
    // back, or failed). False when the library cannot tell.
    bool inTransaction() const;

private:
    Q_DISABLE_COPY(ConnectionHandle)

    // Shared with a PostgreSQL cancel request on its way, which may outlive the handle.
    struct State
    {
        std::mutex mutex; // guards everything below: cancel() comes from another thread
        sqlite3 *sqlite = nullptr;
        pg_conn *postgres = nullptr;
        pg_cancel *postgresCancel = nullptr;
        quint64 running = 0; // the work whose statement runs
        quint64 cancelled = 0; // the last work cancelled
    };
    static void sendPostgresCancel(const std::shared_ptr<State> &state, quint64 work);

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

#endif // GATEWAY_CONNECTIONHANDLE_H
