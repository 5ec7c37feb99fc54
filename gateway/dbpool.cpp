#include "dbpool.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimerEvent>

#include <algorithm>

DbPool::DbPool(const LoginData &login, int size, int statementTimeout, QObject *parent)
    : QObject(parent)
    , m_login(login)
    , m_size(std::max(size, 1))
    , m_statementTimeout(statementTimeout)
{
    // The connections' threads are woken once per round of the event loop's events, for all the
    // work started in it: the round's requests are read, then their statements start together.
    // Work done while the loop is awake is taken at the start of its next round or before it
    // sleeps, whichever comes first.
    if (QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::awake, this, &DbPool::loopAwake);
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &DbPool::beforeSleep);
        m_wakeEachRound = true;
    }
}

DbPool::~DbPool()
{
    // Each connection stops its statement and closes on its own thread.
    qDeleteAll(m_connections);
}

void DbPool::start(DbConnection *connection, const DbWorkPointer &work)
{
    connection->start(work);
    if (!m_wakeEachRound)
        connection->wakeThread();
}

void DbPool::wakeConnections()
{
    for (DbConnection *connection : qAsConst(m_connections))
        connection->wakeThread();
}

void DbPool::loopAwake()
{
    // Taking done work back may start more, and add connections: the list is copied.
    const QList<DbConnection *> connections = m_connections;
    for (DbConnection *connection : connections)
        connection->loopAwake();
    wakeConnections();
}

void DbPool::beforeSleep()
{
    wakeConnections();
    // A single statement just started on a connection whose last statement took microseconds:
    // its answer is looked for a few microseconds before the loop sleeps, which spares the loop's
    // wake-up when it is that quick.
    DbConnection *only = nullptr;
    for (DbConnection *connection : qAsConst(m_connections)) {
        if (!connection->isBusy())
            continue;
        if (only) {
            only = nullptr;
            break;
        }
        only = connection;
    }
    bool taken = only && only->mayAnswerSoon(AwaitAfterStartNs, AwaitDoneNs)
            && only->awaitDone(AwaitDoneNs);
    const QList<DbConnection *> connections = m_connections;
    for (DbConnection *connection : connections)
        taken = connection->loopSleeps() || taken;
    if (taken) {
        // The answers just written queued calls of their own (the head sent at the end of the
        // turn, the close after the last answer): they run now, as they would at the start of the
        // next round, instead of costing the loop one more poll. Deletions stay for that round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    // Anything that taking work back started is woken before the loop sleeps.
    wakeConnections();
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
        if (!connection->isBusy() && !keptForSession(connection))
            return connection;
    }
    return nullptr;
}

bool DbPool::keptForSession(const DbConnection *connection) const
{
    return std::any_of(m_sessions.cbegin(), m_sessions.cend(),
            [connection](const Session &session) { return session.connection == connection; });
}

DbPool::Session *DbPool::session(int key)
{
    for (Session &session : m_sessions) {
        if (session.key == key)
            return &session;
    }
    return nullptr;
}

const DbPool::Session *DbPool::session(int key) const
{
    return const_cast<DbPool *>(this)->session(key);
}

bool DbPool::sessionBusy(int key) const
{
    const Session *kept = session(key);
    return kept && (kept->connection->isBusy() || !kept->waiting.empty());
}

int DbPool::waitingCount() const
{
    size_t waiting = m_waiting.size();
    for (const Session &session : m_sessions)
        waiting += session.waiting.size();
    // Handed to a busy connection behind the statement that runs, not begun yet.
    for (const DbConnection *connection : m_connections)
        waiting += static_cast<size_t>(connection->queuedCount());
    return static_cast<int>(waiting);
}

int DbPool::busyConnections() const
{
    return static_cast<int>(std::count_if(m_connections.cbegin(), m_connections.cend(),
            [](const DbConnection *connection) { return connection->isBusy(); }));
}

void DbPool::logIn(const Done &done)
{
    DbConnection *connection = m_connections.isEmpty() ? newConnection(false) : nullptr;
    if (!connection)
        return; // a pool logs in once
    m_opening = true;
    const auto work = std::make_shared<DbWork>(DbWork::Login);
    m_running.append({ connection, work, done });
    start(connection, work);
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

int DbPool::openSession()
{
    if (m_retired || static_cast<int>(m_sessions.size()) >= m_size - 1)
        return 0;
    // An idle connection, else a new one, else one that is busy with work without a session: it
    // is the session's once that work is done.
    DbConnection *connection = idleConnection();
    if (!connection && m_connections.size() < m_size)
        connection = newConnection(true);
    for (int i = 0; !connection && i < m_connections.size(); ++i) {
        if (!keptForSession(m_connections.at(i)))
            connection = m_connections.at(i);
    }
    if (!connection)
        return 0;
    m_sessions.push_back({ ++m_lastSessionKey, connection, {}, false });
    return m_lastSessionKey;
}

void DbPool::submit(const DbWorkPointer &work, const Done &done, int key)
{
    Session *kept = session(key);
    if (!kept || kept->ending) {
        qWarning("DbPool::submit() called for a session that has ended");
        return;
    }
    // A session's transaction may span its requests.
    work->ownTransaction = false;
    kept->waiting.push_back({ work, done, QElapsedTimer() });
    dispatch();
}

void DbPool::endSession(int key, const Done &done)
{
    Session *kept = session(key);
    if (!kept || kept->ending)
        return;
    kept->ending = true;
    kept->waiting.push_back(
            { std::make_shared<DbWork>(DbWork::EndSession), done, QElapsedTimer() });
    dispatch();
}

void DbPool::dispatchSessions()
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (!it->connection->isBusy()) {
            if (!it->waiting.empty()) {
                Waiting next = std::move(it->waiting.front());
                it->waiting.pop_front();
                m_running.append({ it->connection, next.work, next.done });
                start(it->connection, next.work);
            } else if (it->ending) {
                // Its connection serves work without a session again.
                it = m_sessions.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void DbPool::dispatch()
{
    if (!m_opening)
        dispatchSessions();
    // Nothing starts before the login has opened the first connection: work that came after the
    // login runs with it.
    while (!m_waiting.empty() && !m_opening) {
        DbConnection *connection = idleConnection();
        if (!connection && m_connections.size() < m_size && !m_retired)
            connection = newConnection(true);
        // One connection runs all work in its order: work is handed over while the statements
        // before it run, so that its thread goes on without waiting for this loop. (With more,
        // work waits for whichever connection is free first.)
        if (!connection && m_size == 1 && !m_connections.isEmpty())
            connection = m_connections.first();
        if (!connection)
            return;
        Waiting next = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_running.append({ connection, next.work, next.done });
        start(connection, next.work);
    }
}

bool DbPool::cancel(const DbWork &work)
{
    for (Session &kept : m_sessions) {
        for (auto it = kept.waiting.begin(); it != kept.waiting.end(); ++it) {
            if (it->work.get() == &work) {
                kept.waiting.erase(it);
                return true;
            }
        }
    }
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
    start(connection, work);
    return true;
}

void DbPool::retire()
{
    m_retired = true;
    closeIdleWhenRetired();
}

void DbPool::connectionFinished(const DbWorkPointer &work)
{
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
    if (!m_retired || !m_waiting.empty() || !m_sessions.empty())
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
