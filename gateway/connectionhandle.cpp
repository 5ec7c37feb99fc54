#include "connectionhandle.h"

#include "driverhandle.h"

#include <QThreadPool>

#include <libpq-fe.h>
#include <sqlite3.h>

ConnectionHandle::~ConnectionHandle()
{
    detach();
}

void ConnectionHandle::attach(const QSqlDatabase &database)
{
    detach();
    sqlite3 *sqlite = DriverHandle::sqlite(database);
    PGconn *postgres = DriverHandle::postgres(database);
    PGcancel *postgresCancel = postgres ? PQgetCancel(postgres) : nullptr;
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->sqlite = sqlite;
    m_state->postgres = postgres;
    m_state->postgresCancel = postgresCancel;
}

void ConnectionHandle::detach()
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->postgresCancel)
        PQfreeCancel(m_state->postgresCancel);
    m_state->postgresCancel = nullptr;
    m_state->postgres = nullptr;
    m_state->sqlite = nullptr;
}

bool ConnectionHandle::beginStatement(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->cancelled == work)
        return false;
    m_state->running = work;
    return true;
}

void ConnectionHandle::endStatement()
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->running = 0;
}

bool ConnectionHandle::cancel(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->cancelled = work;
    if (m_state->running != work)
        return true; // it has not started, or is over
    if (m_state->sqlite) {
        sqlite3_interrupt(m_state->sqlite);
        return true;
    }
    if (m_state->postgresCancel) {
        // The request opens a connection to the server: not on the caller's thread, which is
        // the event loop's.
        const std::shared_ptr<State> state = m_state;
        QThreadPool::globalInstance()->start([state, work] { sendPostgresCancel(state, work); });
        return true;
    }
    return false;
}

void ConnectionHandle::sendPostgresCancel(const std::shared_ptr<State> &state, quint64 work)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    // The statement may have ended, or the connection closed, while the request waited.
    if (state->running != work || !state->postgresCancel)
        return;
    char error[256];
    PQcancel(state->postgresCancel, error, sizeof error);
}

bool ConnectionHandle::runningWorkCancelled() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running != 0 && m_state->cancelled == m_state->running;
}

bool ConnectionHandle::inTransaction() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->sqlite)
        return sqlite3_get_autocommit(m_state->sqlite) == 0;
    if (m_state->postgres)
        return PQtransactionStatus(m_state->postgres) != PQTRANS_IDLE;
    return false;
}
