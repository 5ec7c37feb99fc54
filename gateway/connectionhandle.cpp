/*
 * Lets one thread stop the statement another is running on an SQLite or PostgreSQL connection.
 * beginStatement() and endStatement() bracket each statement with its work number, which cancel()
 * compares under the shared mutex before acting. SQLite is interrupted on the spot; a PostgreSQL
 * request is handed to a worker thread, started at the first need and joined on destruction.
 */
#include "connectionhandle.h"

#include "driverhandle.h"

#include <libpq-fe.h>
#include <sqlite3.h>

ConnectionHandle::~ConnectionHandle()
{
    detach();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the worker cannot miss the wake-up between testing its condition
        // and going to sleep.
        m_stopping = true;
    }
    m_cancelWanted.notify_one();
    if (m_canceller.joinable())
        m_canceller.join();
}

void ConnectionHandle::attach(const QSqlDatabase &database)
{
    detach();
    sqlite3 *sqlite = DriverHandle::sqlite(database);
    PGconn *postgres = DriverHandle::postgres(database);
    PGcancel *postgresCancel = postgres ? PQgetCancel(postgres) : nullptr;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_sqlite = sqlite;
    m_postgres = postgres;
    m_postgresCancel = postgresCancel;
}

void ConnectionHandle::detach()
{
    // Waits out a PQcancel() in progress, which holds the mutex, so its cancel object is not freed
    // in use.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_postgresCancel)
        PQfreeCancel(m_postgresCancel);
    m_postgresCancel = nullptr;
    m_postgres = nullptr;
    m_sqlite = nullptr;
}

bool ConnectionHandle::beginStatement(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A cancel may come first: after cancel(7), beginStatement(7) returns false and 7 never
    // becomes the running work.
    if (m_cancelled == work)
        return false;
    m_running = work;
    return true;
}

void ConnectionHandle::endStatement()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_running = 0;
}

void ConnectionHandle::cancel(quint64 work)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = work;
    if (m_running != work)
        return; // it has not started, or is over
    if (m_sqlite) {
        sqlite3_interrupt(m_sqlite);
        return;
    }
    if (!m_postgresCancel)
        return; // the SQL layer offers no way
    // PQcancel() blocks on the network, so the caller only leaves the number here.
    m_postgresCancelFor = work;
    if (!m_canceller.joinable())
        m_canceller = std::thread([this] { sendPostgresCancels(); });
    m_cancelWanted.notify_one();
}

void ConnectionHandle::interrupt(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Unlike cancel(), this leaves m_cancelled alone, so runningWorkCancelled() does not report
    // it.
    if (m_running == work && m_sqlite)
        sqlite3_interrupt(m_sqlite);
}

void ConnectionHandle::sendPostgresCancels()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cancelWanted.wait(lock, [this] { return m_stopping || m_postgresCancelFor != 0; });
        if (m_stopping)
            return;
        const quint64 work = std::exchange(m_postgresCancelFor, 0);
        // The statement may have ended, or the connection closed, meanwhile. The statement's
        // thread waits for the mutex until the request has gone.
        if (m_running == work && m_postgresCancel) {
            char error[256];
            PQcancel(m_postgresCancel, error, sizeof error);
        }
    }
}

bool ConnectionHandle::runningWorkCancelled() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Zero means nothing is running, so it must not match a zero m_cancelled.
    return m_running != 0 && m_cancelled == m_running;
}

bool ConnectionHandle::inTransaction() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sqlite)
        return sqlite3_get_autocommit(m_sqlite) == 0;
    // A failed transaction, a command in progress and a broken connection count as well.
    if (m_postgres)
        return PQtransactionStatus(m_postgres) != PQTRANS_IDLE;
    return false;
}
