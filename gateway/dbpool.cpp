#include "dbpool.h"

#include <QTimerEvent>

#include <algorithm>

DbPool::DbPool(const LoginData &login, int size, int statementTimeout, QObject *parent)
    : QObject(parent)
    , m_login(login)
    , m_size(std::max(size, 1))
    , m_statementTimeout(statementTimeout)
{
}

DbPool::~DbPool()
{
    // Each connection stops its statement and closes on its own thread.
    qDeleteAll(m_connections);
}

void DbPool::setStatementTimeout(int seconds)
{
    m_statementTimeout = seconds;
    for (DbConnection *connection : qAsConst(m_connections))
        connection->setStatementTimeout(seconds);
}

DbConnection *DbPool::newConnection(bool onDemand)
{
    auto *connection = new DbConnection(m_login, m_statementTimeout, onDemand, this);
    connect(connection, &DbConnection::finished, this, &DbPool::connectionFinished);
    m_connections.append(connection);
    return connection;
}

DbConnection *DbPool::idleConnection() const
{
    for (DbConnection *connection : m_connections) {
        if (!connection->isBusy())
            return connection;
    }
    return nullptr;
}

int DbPool::busyConnections() const
{
    return static_cast<int>(std::count_if(m_connections.cbegin(), m_connections.cend(),
            [](const DbConnection *connection) { return connection->isBusy(); }));
}

int DbPool::waitingCount() const
{
    int handedOver = 0;
    for (const DbConnection *connection : m_connections)
        handedOver += connection->queuedCount();
    return static_cast<int>(m_waiting.size()) + handedOver;
}

void DbPool::logIn(const Done &done)
{
    DbConnection *connection = m_connections.isEmpty() ? newConnection(false) : nullptr;
    if (!connection)
        return; // a pool logs in once
    m_opening = true;
    const auto work = std::make_shared<DbWork>(DbWork::Login);
    m_running.append({ connection, work, done });
    connection->start(work);
}

void DbPool::submit(const DbWorkPointer &work, const Done &done)
{
    work->ownTransaction = m_size > 1;
    Waiting waiting{ work, done, QElapsedTimer() };
    waiting.since.start();
    m_waiting.push_back(std::move(waiting));
    dispatch();
    armWaitTimer();
}

void DbPool::dispatch()
{
    // Nothing starts before the login has opened the first connection: work that came after the
    // login runs with it.
    while (!m_waiting.empty() && !m_opening) {
        DbConnection *connection = idleConnection();
        if (!connection && m_connections.size() < m_size && !m_retired)
            connection = newConnection(true);
        // One connection runs all work in its order: the next piece is handed over while the
        // statement before it runs, so that its thread goes on without waiting for this loop.
        // (With more, work waits for whichever connection is free first.)
        if (!connection && m_size == 1 && !m_connections.isEmpty()
                && m_connections.first()->canStart(true))
            connection = m_connections.first();
        if (!connection)
            return;
        Waiting next = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running.append({ connection, next.work, next.done });
        connection->start(next.work);
    }
}

bool DbPool::cancel(const DbWork &work)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (it->work.get() == &work) {
            m_waiting.erase(it);
            armWaitTimer();
            closeIdleWhenRetired();
            return true;
        }
    }
    for (const Running &running : qAsConst(m_running)) {
        if (running.work.get() == &work) {
            running.connection->cancel(work);
            return true;
        }
    }
    return false;
}

bool DbPool::probe(const Done &done)
{
    if (m_opening || !m_waiting.empty())
        return false;
    DbConnection *connection = idleConnection();
    if (!connection)
        return false;
    const auto work = std::make_shared<DbWork>(DbWork::Probe);
    m_running.append({ connection, work, done });
    connection->start(work);
    return true;
}

void DbPool::retire()
{
    m_retired = true;
    closeIdleWhenRetired();
}

void DbPool::connectionFinished(DbConnection *connection, const DbWorkPointer &work)
{
    Q_UNUSED(connection)
    Done done;
    for (int i = 0; i < m_running.size(); ++i) {
        if (m_running.at(i).work == work) {
            done = m_running.takeAt(i).done;
            break;
        }
    }
    if (work->kind == DbWork::Login)
        m_opening = false;
    if (done)
        done(work);
    dispatch();
    armWaitTimer();
    closeIdleWhenRetired();
}

void DbPool::closeIdleWhenRetired()
{
    if (!m_retired || !m_waiting.empty())
        return;
    // Later, not here: this may run inside a connection's signal. The pool stays their parent
    // until then.
    for (int i = m_connections.size() - 1; i >= 0; --i) {
        if (!m_connections.at(i)->isBusy())
            m_connections.takeAt(i)->deleteLater();
    }
    if (m_connections.isEmpty())
        deleteLater();
}

void DbPool::armWaitTimer()
{
    // With one connection work waits its turn, as statements always have.
    if (m_size == 1 || m_waiting.empty()) {
        m_waitTimer.stop();
        return;
    }
    const qint64 left = m_waitLimitMs - m_waiting.front().since.elapsed();
    m_waitTimer.start(static_cast<int>(std::max<qint64>(left, 0)), this);
}

void DbPool::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_waitTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // The oldest wait first: the queue is in arrival order.
    while (!m_waiting.empty() && m_waiting.front().since.elapsed() >= m_waitLimitMs) {
        Waiting expired = std::move(m_waiting.front());
        m_waiting.pop_front();
        expired.work->waitedTooLong = true;
        expired.done(expired.work);
    }
    armWaitTimer();
    closeIdleWhenRetired();
}
