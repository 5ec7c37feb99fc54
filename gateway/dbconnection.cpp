#include "dbconnection.h"

#include "answerwriter.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QIODevice>
#include <QMetaMethod>
#include <QThread>
#include <QTimerEvent>

#include <atomic>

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
    if (m_current)
        cancel(*m_current);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void DbConnection::start(const DbWorkPointer &work)
{
    Q_ASSERT(!m_current);
    m_current = work;
    if (work->kind == DbWork::Query && m_statementTimeout > 0)
        m_deadline.start(m_statementTimeout * 1000, this);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_given = work;
    }
    m_wake.notify_one();
}

void DbConnection::cancel(const DbWork &work)
{
    if (!m_current || m_current->id != work.id)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_worker)
        m_worker->cancel(work.id);
}

void DbConnection::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_deadline.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_deadline.stop();
    if (!m_current)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_worker)
        m_worker->interrupt(m_current->id);
}

void DbConnection::setStatementTimeout(int seconds)
{
    m_statementTimeout = seconds;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_timeoutGiven = seconds;
    }
    m_wake.notify_one();
}

void DbConnection::workDone()
{
    DbWorkPointer work;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        work = std::move(m_done);
        m_done.reset();
    }
    if (!work || work != m_current)
        return;
    m_current.reset();
    m_deadline.stop();
    emit finished(this, work);
}

void DbConnection::serve(const LoginData &login, int statementTimeout, bool onDemand, QThread *home)
{
    DbWorker worker(login, statementTimeout, onDemand, home);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_worker = &worker;
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || m_given || m_timeoutGiven >= 0; });
        if (m_stopping)
            break;
        const int timeout = std::exchange(m_timeoutGiven, -1);
        const DbWorkPointer work = std::exchange(m_given, nullptr);
        lock.unlock();
        if (timeout >= 0)
            worker.setStatementTimeout(timeout);
        if (work)
            worker.run(*work);
        lock.lock();
        if (work) {
            m_done = work;
            // The event loop takes it back; the connection outlives this call, since it waits
            // for the thread to end. The call goes through the meta-method: the member-pointer
            // form builds its call object here in code compiled into the gateway, and the
            // thread checker cannot see the event queue's own lock that hands it over.
            static const QMetaMethod done =
                    staticMetaObject.method(staticMetaObject.indexOfSlot("workDone()"));
            done.invoke(this, Qt::QueuedConnection);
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
    }
}

void DbWorker::query(DbWork &work)
{
    ProjectDatabase &database = *m_session;
    AnswerWriter answer;
    answer.setFormat(work.csv ? AnswerWriter::Csv : AnswerWriter::Json);
    answer.setColumnsWanted(work.columns);
    answer.setNullsAsJson(work.nulls);
    answer.begin(work.sql);
    if (m_statementTimeout > 0)
        answer.setDeadline(QDeadlineTimer(qint64(m_statementTimeout) * 1000));
    QElapsedTimer running;
    running.start();
    const ProjectDatabase::QueryStatus status = database.queryRows(work.sql, work.params, answer);
    work.statementNsecs = running.nsecsElapsed();
    work.ran = true;
    work.status = status;
    work.errorCode = database.lastErrorCode();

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
