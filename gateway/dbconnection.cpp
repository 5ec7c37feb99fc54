#include "dbconnection.h"

#include "answerwriter.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaMethod>
#include <QThread>
#include <QTimerEvent>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

quint64 nextWorkId()
{
    static std::atomic<quint64> last{ 0 };
    return ++last;
}

} // namespace

DbWork::DbWork(Kind kind)
    : kind(kind)
    , id(nextWorkId())
{
}

qint64 DbWork::timeLimitMs(int statementTimeout) const
{
    // A batch has the time of each of its statements.
    return qint64(statementTimeout) * 1000 * std::max(batch.size(), 1);
}

DbConnection::DbConnection(
        const LoginData &login, int statementTimeout, bool onDemand, QObject *parent)
    : QObject(parent)
    , m_statementTimeout(statementTimeout)
{
    QThread *home = thread();
    m_thread = std::thread([this, login, statementTimeout, onDemand, home] {
        serve(login, statementTimeout, onDemand, home);
    });
}

DbConnection::~DbConnection()
{
    for (const DbWorkPointer &work : m_started)
        cancel(*work);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        wakeIfAsleep(lock);
    }
    m_thread.join();
}

void DbConnection::start(const DbWorkPointer &work)
{
    m_started.push_back(work);
    m_lastStart.start();
    if (m_started.size() == 1)
        armDeadline();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_given.push_back(work);
    }
    m_wakeOwed = true;
}

void DbConnection::wakeThread()
{
    if (!m_wakeOwed)
        return;
    m_wakeOwed = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    wakeIfAsleep(lock);
}

void DbConnection::wakeIfAsleep(std::unique_lock<std::mutex> &lock)
{
    // The thread sleeps once per release: it is woken by whoever first finds it asleep.
    const bool asleep = std::exchange(m_threadAsleep, false);
    lock.unlock();
    if (asleep)
        m_wake.release();
}

bool DbConnection::mayAnswerSoon(qint64 sinceStart, qint64 nsecs) const
{
    return m_started.size() == 1 && m_lastStatementNsecs >= 0 && m_lastStatementNsecs < nsecs / 2
            && m_lastStart.nsecsElapsed() < sinceStart;
}

bool DbConnection::awaitDone(qint64 nsecs)
{
    // The loop is awake: the thread hands the work back without a queued call.
    QElapsedTimer waited;
    waited.start();
    while (!m_anyDone.load(std::memory_order_acquire) && waited.nsecsElapsed() < nsecs)
        std::this_thread::yield();
    if (!m_anyDone.load(std::memory_order_acquire))
        return false;
    workDone();
    return true;
}

void DbConnection::loopAwake()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_loopAwake = true;
    }
    if (m_anyDone.load(std::memory_order_acquire))
        workDone();
}

bool DbConnection::loopSleeps()
{
    bool anyDone;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_loopAwake = false;
        anyDone = !m_done.empty();
    }
    // Work done from here on comes with a queued call.
    if (anyDone)
        workDone();
    return anyDone;
}

bool DbConnection::has(const DbWork &work) const
{
    return std::any_of(m_started.cbegin(), m_started.cend(),
            [&work](const DbWorkPointer &started) { return started.get() == &work; });
}

void DbConnection::cancel(const DbWork &work)
{
    if (!has(work))
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto given = std::find_if(m_given.begin(), m_given.end(),
            [&work](const DbWorkPointer &waiting) { return waiting.get() == &work; });
    if (given != m_given.end()) {
        // Not begun: it finishes without running, as if the thread had found it cancelled.
        m_done.push_back(std::move(*given));
        m_given.erase(given);
        m_anyDone.store(true, std::memory_order_release);
        if (m_done.size() == 1)
            handBack();
        return;
    }
    const bool finished = std::any_of(m_done.cbegin(), m_done.cend(),
            [&work](const DbWorkPointer &done) { return done.get() == &work; });
    if (m_worker && !finished)
        m_worker->cancel(work.id);
}

void DbConnection::handBack()
{
    // The event loop takes the done work back; the connection outlives this call, since it waits
    // for the thread to end. The call goes through the meta-method: the member-pointer form
    // builds its call object here in code compiled into the gateway, and the thread checker
    // cannot see the event queue's own lock that hands it over. One call takes back all that is
    // done by then, so a call is made only when the first piece comes.
    static const QMetaMethod done =
            staticMetaObject.method(staticMetaObject.indexOfSlot("workDone()"));
    done.invoke(this, Qt::QueuedConnection);
}

void DbConnection::armDeadline()
{
    // The statement that runs is the first started: work handed over behind it begins as soon as
    // it ends, and its time counts from when the event loop hears so.
    m_deadline.stop();
    if (m_started.empty() || m_statementTimeout <= 0)
        return;
    const DbWork &work = *m_started.front();
    if (work.kind != DbWork::Query)
        return;
    // The timer's interval is an int: a batch's longer time is cut to the longest it takes.
    m_deadline.start(static_cast<int>(std::min<qint64>(work.timeLimitMs(m_statementTimeout),
                             std::numeric_limits<int>::max())),
            this);
}

void DbConnection::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_deadline.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_deadline.stop();
    if (m_started.empty())
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_worker)
        m_worker->interrupt(m_started.front()->id);
}

void DbConnection::setStatementTimeout(int seconds)
{
    m_statementTimeout = seconds;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_timeoutGiven = seconds;
    wakeIfAsleep(lock);
}

void DbConnection::workDone()
{
    std::deque<DbWorkPointer> done;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        done.swap(m_done);
        m_anyDone.store(false, std::memory_order_relaxed);
    }
    for (const DbWorkPointer &work : done) {
        const auto started = std::find(m_started.begin(), m_started.end(), work);
        if (started == m_started.end())
            continue;
        const bool running = started == m_started.begin();
        m_started.erase(started);
        if (work->statementNsecs >= 0)
            m_lastStatementNsecs = work->statementNsecs;
        if (running)
            armDeadline();
        emit finished(work);
    }
}

void DbConnection::serve(const LoginData &login, int statementTimeout, bool onDemand, QThread *home)
{
    DbWorker worker(login, statementTimeout, onDemand, home);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_worker = &worker;
    for (;;) {
        while (!m_stopping && m_given.empty() && m_timeoutGiven < 0) {
            m_threadAsleep = true;
            lock.unlock();
            m_wake.acquire();
            lock.lock();
        }
        if (m_stopping)
            break;
        const int timeout = std::exchange(m_timeoutGiven, -1);
        DbWorkPointer work;
        if (!m_given.empty()) {
            work = std::move(m_given.front());
            m_given.pop_front();
        }
        lock.unlock();
        if (timeout >= 0)
            worker.setStatementTimeout(timeout);
        if (work)
            worker.run(*work);
        lock.lock();
        if (work) {
            m_done.push_back(work);
            m_anyDone.store(true, std::memory_order_release);
            if (m_done.size() == 1 && !m_loopAwake)
                handBack();
        }
    }
    m_worker = nullptr;
}

DbWorker::DbWorker(const LoginData &login, int statementTimeout, bool onDemand, QThread *home)
    : m_login(login)
    , m_statementTimeout(statementTimeout)
    , m_onDemand(onDemand)
    , m_home(home)
{
}

DbWorker::~DbWorker()
{
    {
        const std::lock_guard<std::mutex> lock(m_handleMutex);
        m_handle = nullptr;
    }
    m_session.reset();
}

ProjectDatabase &DbWorker::session()
{
    if (!m_session) {
        auto session = std::make_unique<ProjectDatabase>(m_login.dbType, m_login.dbName, nullptr);
        session->setLoginData(m_login);
        session->setStatementTimeout(m_statementTimeout);
        if (m_onDemand)
            session->openAtFirstStatement();
        const std::lock_guard<std::mutex> lock(m_handleMutex);
        m_session = std::move(session);
        m_handle = &m_session->connectionHandle();
    }
    return *m_session;
}

void DbWorker::cancel(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_handleMutex);
    if (m_handle)
        m_handle->cancel(work);
}

void DbWorker::interrupt(quint64 work)
{
    const std::lock_guard<std::mutex> lock(m_handleMutex);
    if (m_handle)
        m_handle->interrupt(work);
}

void DbWorker::setStatementTimeout(int seconds)
{
    m_statementTimeout = seconds;
    if (m_session)
        m_session->setStatementTimeout(seconds);
}

void DbWorker::run(DbWork &work)
{
    ProjectDatabase &database = session();
    switch (work.kind) {
    case DbWork::Login:
        work.ran = true;
        work.succeeded = database.connectDataBase();
        if (!work.succeeded)
            work.errorText = database.withoutPassword(database.lastErrorText());
        break;
    case DbWork::Probe:
        work.ran = true;
        work.succeeded = database.isHealthy();
        break;
    case DbWork::Query: {
        ConnectionHandle &handle = database.connectionHandle();
        if (handle.beginStatement(work.id)) {
            query(work);
            handle.endStatement();
        }
        break;
    }
    case DbWork::EndSession:
        work.ran = true;
        if (database.connectionHandle().inTransaction())
            database.rollBack();
        break;
    }
}

void DbWorker::query(DbWork &work)
{
    ProjectDatabase &database = *m_session;
    AnswerWriter answer;
    answer.setFormat(work.csv ? AnswerWriter::Csv : AnswerWriter::Json);
    answer.setColumnsWanted(work.columns);
    answer.setNullsAsJson(work.nulls);
    if (m_statementTimeout > 0) {
        answer.setDeadline(QDeadlineTimer(work.timeLimitMs(m_statementTimeout)));
    }
    QElapsedTimer running;
    running.start();
    ProjectDatabase::QueryStatus status;
    if (work.batch.isEmpty()) {
        answer.begin(work.sql);
        status = database.queryRows(work.sql, work.params, answer);
        work.errorCode = database.lastErrorCode();
    } else {
        status = runBatch(work, answer);
    }
    work.statementNsecs = running.nsecsElapsed();
    work.ran = true;
    work.status = status;

    // A statement that leaves its connection inside a transaction would hand it to the next
    // request on this connection, another client's.
    if (work.ownTransaction && status != ProjectDatabase::NoConnection
            && status != ProjectDatabase::ConnectionLost
            && database.connectionHandle().inTransaction()) {
        database.rollBack();
        work.transactionLeftOpen = true;
        qDebug() << "Transaction left open, rolled back:" << work.sql;
        return;
    }
    if (status != ProjectDatabase::QuerySucceeded)
        return;
    // A small answer goes on as its bytes; a spilled one is read from its file as it is sent, on
    // the event loop's thread.
    if (answer.inMemory()) {
        work.bytes = answer.takeBytes();
    } else {
        work.body = answer.takeBody();
        work.body->moveToThread(m_home);
    }
}

ProjectDatabase::QueryStatus DbWorker::control(const QString &sql)
{
    AnswerWriter dropped;
    dropped.begin(sql);
    return m_session->queryRows(sql, dropped);
}

ProjectDatabase::QueryStatus DbWorker::runBatch(DbWork &work, AnswerWriter &answer)
{
    ProjectDatabase &database = *m_session;
    ConnectionHandle &handle = database.connectionHandle();
    // Inside a transaction already (a client's, on the connection it shares with others, or a
    // session's own), the batch is a savepoint of it, undone alone.
    const bool nested = handle.inTransaction();
    ProjectDatabase::QueryStatus status =
            control(nested ? QStringLiteral("SAVEPOINT gateway_batch") : QStringLiteral("BEGIN"));
    if (status != ProjectDatabase::QuerySucceeded) {
        work.errorCode = database.lastErrorCode();
        work.failedStatement = 0;
        return status;
    }
    answer.beginBatch();
    for (int k = 0; k < work.batch.size(); ++k) {
        const DbWork::Statement &statement = work.batch.at(k);
        answer.begin(statement.sql);
        status = database.queryRows(statement.sql, statement.params, answer);
        // A cancel that came between two statements stops the next one from starting.
        if (status == ProjectDatabase::QuerySucceeded && handle.runningWorkCancelled()) {
            answer.fail();
            status = ProjectDatabase::QueryFailed;
        }
        if (status != ProjectDatabase::QuerySucceeded) {
            work.errorCode = database.lastErrorCode();
            work.failedStatement = k;
            break;
        }
    }
    // What the batch ends with is not to be cancelled.
    handle.endStatement();
    if (status == ProjectDatabase::QuerySucceeded) {
        status = control(nested ? QStringLiteral("RELEASE SAVEPOINT gateway_batch")
                                : QStringLiteral("COMMIT"));
        if (status == ProjectDatabase::QuerySucceeded) {
            answer.finishBatch();
            return status;
        }
        work.errorCode = database.lastErrorCode();
        work.failedStatement = work.batch.size() - 1;
        answer.fail();
    }
    if (status == ProjectDatabase::NoConnection || status == ProjectDatabase::ConnectionLost)
        return status; // the server undoes what the link held
    if (nested) {
        control(QStringLiteral("ROLLBACK TO SAVEPOINT gateway_batch"));
        control(QStringLiteral("RELEASE SAVEPOINT gateway_batch"));
    } else if (handle.inTransaction()) {
        database.rollBack();
    }
    return status;
}
