#include "dblistener.h"

#include "accesstokens.h"
#include "dbpool.h"
#include "metrics.h"
#include "paramslimit.h"
#include "restrequest.h"

#include <QDebug>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimerEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

namespace {

// The answers' JSON objects, compact and with their keys in the JSON writer's order.
const char LoginSucceeded[] = R"({"Message":"Db Login Successfull","Status":"Success"})";
const char LoginFailed[] = R"({"Message":"Db Login Error, Not Authorised","Status":"Fail"})";
const char QueryFailed[] = R"({"Message":"Query Failed","Status":"Fail"})";
const char ConnectionError[] = R"({"Message":"Db Connection Error","Status":"Fail"})";
const char BadParameters[] = R"({"Message":"Bad Parameters","Status":"Fail"})";
const char HealthConnected[] = R"({"Database":"Connected","Status":"Up"})";
const char HealthDown[] = R"({"Database":"Down","Status":"Up"})";
const char HealthNotLoggedIn[] = R"({"Database":"Not Logged In","Status":"Up"})";
const char QueryTimeout[] = R"({"Message":"Query Timeout","Status":"Fail"})";
const char DatabaseBusy[] = R"({"Message":"Database Busy","Status":"Fail"})";
const char TransactionLeftOpen[] = R"({"Message":"Transaction Left Open","Status":"Fail"})";
const char BadFormat[] = R"({"Message":"Bad Format","Status":"Fail"})";
const char BadBatch[] = R"({"Message":"Bad Batch","Status":"Fail"})";
const char SessionEnded[] = R"({"Message":"Session Ended","Status":"Success"})";
const char UnknownSession[] = R"({"Message":"Unknown Session","Status":"Fail"})";
const char NoFreeSession[] = R"({"Message":"No Free Session","Status":"Fail"})";
const char NotLoggedIn[] = "Db Not Logged In";

// The header that names a request's session.
const char SessionHeader[] = "X-Db-Session";

// A new session's id: 128 bits from the system's random source, as lowercase hex digits.
QByteArray newSessionId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

// Whether two secrets are equal, in a time that depends on their lengths only: every byte of
// `given` is looked at whatever differs.
bool sameSecret(const QByteArray &given, const QByteArray &kept)
{
    unsigned int differs = given.size() == kept.size() ? 0 : 1;
    for (int i = 0; i < given.size(); ++i)
        differs |= static_cast<unsigned char>(given.at(i))
                ^ static_cast<unsigned char>(i < kept.size() ? kept.at(i) : 0);
    return differs == 0;
}

// What the log may show of a session's id.
QString shownId(const QByteArray &id)
{
    return QString::fromLatin1(id.left(8));
}

// A failed answer of a batch: the message's object with the number of the statement that did not
// succeed.
QByteArray withStatement(const char *answer, int statement)
{
    QByteArray bytes(answer);
    bytes.chop(1);
    return bytes + ",\"Statement\":" + QByteArray::number(statement) + '}';
}

// The body's JSON object; anything else (empty, not JSON, an array) is null.
bool readObject(const QByteArray &body, QJsonObject &object)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    object = document.object();
    return document.isObject();
}

// The message's "params", in order, as the values the readers bind: text, a whole number that
// fits 64 bits (the JSON reader keeps those exact), any other number as a double, a boolean or
// NULL. False for "params" that is not an array, or holds an object or an array.
bool readParams(const QJsonObject &message, QVariantList &params)
{
    const QJsonValue value = message.value(QLatin1String("params"));
    if (value.isUndefined())
        return true;
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    params.reserve(array.size());
    for (const QJsonValue &param : array) {
        switch (param.type()) {
        case QJsonValue::Null:
            params.append(QVariant());
            break;
        case QJsonValue::Bool:
        case QJsonValue::Double:
        case QJsonValue::String:
            params.append(param.toVariant());
            break;
        default:
            return false;
        }
    }
    return true;
}

// The message's "batch": a non-empty array of objects, each with a text "queryString" and, if
// any, "params" as a single statement's. False for anything else.
bool readBatch(const QJsonValue &value, QVector<DbWork::Statement> &batch)
{
    const QJsonArray array = value.toArray();
    if (array.isEmpty())
        return false;
    batch.reserve(array.size());
    for (const QJsonValue &each : array) {
        const QJsonObject object = each.toObject();
        const QJsonValue sql = object.value(QLatin1String("queryString"));
        DbWork::Statement statement;
        if (!each.isObject() || !sql.isString() || !readParams(object, statement.params))
            return false;
        statement.sql = sql.toString();
        batch.append(statement);
    }
    return true;
}

// The message's "format": a missing one or "json" is JSON, "csv" is CSV (exactly so, in lower
// case). False for any other value.
bool readFormat(const QJsonObject &message, bool &csv)
{
    const QJsonValue value = message.value(QLatin1String("format"));
    csv = value == QJsonValue(QLatin1String("csv"));
    return csv || value.isUndefined() || value == QJsonValue(QLatin1String("json"));
}

// A flag of the query message: on only when it is JSON true.
bool flag(const QJsonObject &message, const char *key)
{
    return message.value(QLatin1String(key)) == QJsonValue(true);
}

} // namespace

DbListener::DbListener(QObject *parent)
    : RESTRequestListener(QStringLiteral("/"), parent)
    , waitLimitMs(DbPool::DefaultWaitLimitMs)
{
}

// The pools are children: each stops its statements and closes its connections, which ends the
// sessions' transactions in the database.
DbListener::~DbListener()
{
    if (metrics)
        metrics->setDatabaseSource(nullptr);
}

void DbListener::setMetrics(Metrics *counted)
{
    if (metrics)
        metrics->setDatabaseSource(nullptr);
    metrics = counted;
    if (!metrics)
        return;
    metrics->setDatabaseSource([this] {
        Metrics::DatabaseState state;
        state.up = loggedIn && !linkDown;
        const QList<DbPool *> pools = findChildren<DbPool *>(QString(), Qt::FindDirectChildrenOnly);
        for (const DbPool *each : pools) {
            state.busyConnections += each->busyConnections();
            state.idleConnections += each->idleConnections();
            state.waiting += each->waitingCount();
        }
        return state;
    });
}

void DbListener::setStatementTimeout(int seconds)
{
    statementTimeout = seconds;
    if (pool)
        pool->setStatementTimeout(seconds);
    if (readPool)
        readPool->setStatementTimeout(seconds);
}

void DbListener::setPoolSize(int connections)
{
    poolSize = connections;
}

void DbListener::setWaitLimit(int milliseconds)
{
    waitLimitMs = milliseconds;
}

void DbListener::setSessionIdleLimit(int milliseconds)
{
    sessionIdleLimitMs = milliseconds;
    armSessionTimer();
}

QString DbListener::requestOwner(const RESTRequest *request) const
{
    // With tokens on, a session is its token's: another token is not told it exists.
    return QString::fromUtf8(request->tokenName());
}

bool DbListener::readOnlyRequest(const RESTRequest *request)
{
    // A token that may read but not query runs its statements where nothing can be changed.
    return (request->grants() & AccessTokens::Read) && !(request->grants() & AccessTokens::Query);
}

void DbListener::http_post_runquerySTAR(RESTRequest *request)
{
    RESTResult &result = request->result();

    // A request its client abandoned part-way is read as an empty message: its SQL, whatever
    // arrived of it, is not run.
    QJsonObject message;
    if (request->complete())
        readObject(ParamsLimit::cut(request->body()), message);

    const QJsonValue messageType = message.value(QLatin1String("MessageType"));
    const QString type = messageType.isString() ? messageType.toString() : QString();
    if (type.isEmpty()) {
        result.setStatusCode(500);
        result.setBody(QStringLiteral("Message type not set!"));
        return;
    }
    if (type != QLatin1String("Query"))
        return; // the dispatch's 404 stands

    if (!pool || (!loggedIn && loginsPending == 0)) {
        result.setStatusCode(401);
        result.setBody(QStringLiteral("Db Not Logged In"));
        return;
    }
    bool unknownSession = false;
    const Session *session = requestSession(request, &unknownSession);
    if (unknownSession) {
        result.setStatusCode(404);
        result.setBody(QByteArray(UnknownSession));
        return;
    }

    // A batch's statements bring their own text and parameters.
    const QJsonValue batchValue = message.value(QLatin1String("batch"));
    QVector<DbWork::Statement> batch;
    if (!batchValue.isUndefined() && !readBatch(batchValue, batch)) {
        result.setStatusCode(400);
        result.setBody(QByteArray(BadBatch));
        return;
    }
    const QJsonValue queryValue = message.value(QLatin1String("queryString"));
    QVariantList params;
    if (batch.isEmpty() && !readParams(message, params)) {
        result.setStatusCode(400);
        result.setBody(QByteArray(BadParameters));
        return;
    }
    // A batch answers in JSON only.
    bool csv = false;
    if (!readFormat(message, csv) || (csv && !batch.isEmpty())) {
        result.setStatusCode(400);
        result.setBody(QByteArray(BadFormat));
        return;
    }

    auto work = std::make_shared<DbWork>(DbWork::Query);
    work->sql = queryValue.isString() ? queryValue.toString() : QString();
    work->params = params;
    work->columns = flag(message, "columns");
    work->nulls = flag(message, "nulls");
    work->csv = csv;
    work->batch = batch;

    const bool readOnly = readOnlyRequest(request);
    request->deferAnswer();
    const QPointer<RESTRequest> client(request);
    if (loggedIn || session) {
        runQuery(client, work, readOnly, session ? session->serial : 0);
        return;
    }
    // The first login is still opening: this request runs after it, as if it had waited.
    afterLogin.append([this, client, work, readOnly] {
        if (!client)
            return;
        if (loggedIn) {
            runQuery(client, work, readOnly);
            return;
        }
        client->result().setStatusCode(401);
        client->result().setBody(QStringLiteral("Db Not Logged In"));
        client->sendAnswer();
    });
}

DbPool *DbListener::readOnlyPool()
{
    if (!readPool) {
        LoginData login = loginData;
        login.readOnly = true;
        // No login of its own: its connections open at their first statements, without the
        // login's log lines.
        readPool = new DbPool(login, poolSize, statementTimeout, this);
        readPool->setWaitLimit(waitLimitMs);
    }
    return readPool;
}

void DbListener::runQuery(
        const QPointer<RESTRequest> &request, const DbWorkPointer &work, bool readOnly, int session)
{
    // A session's connection is of the pool it was opened in, read-only or not.
    Session *kept = sessionBySerial(session);
    DbPool *const target = kept ? kept->pool.data() : readOnly ? readOnlyPool() : pool;
    const QPointer<DbPool> runsOn(target);
    connect(request, &RESTRequest::clientGone, this, [this, runsOn, work] {
        if (!runsOn || !runsOn->cancel(*work))
            return;
        if (metrics)
            metrics->statementCancelled();
        if (work->batch.isEmpty())
            qDebug() << "Statement cancelled, client gone:" << work->sql;
        else
            qDebug() << "Batch cancelled, client gone:" << work->batch.size() << "statements";
    });
    const DbPool::Done done = [this, request, session](const DbWorkPointer &work) {
        if (Session *kept = sessionBySerial(session))
            kept->idle.start();
        statementBack(*work);
        if (!request)
            return; // its client went away
        answerQuery(request->result(), *work);
        request->sendAnswer();
    };
    if (!kept) {
        target->submit(work, done);
        return;
    }
    kept->idle.start();
    target->submit(work, done, kept->key);
}

DbListener::Session *DbListener::requestSession(const RESTRequest *request, bool *unknown)
{
    *unknown = false;
    const QString header = request->header(QLatin1String(SessionHeader));
    if (header.isNull())
        return nullptr;
    const QByteArray id = header.toUtf8();
    const QByteArray owner = requestOwner(request).toUtf8();
    // Every session is compared, so that the time does not tell which one, if any, matched.
    Session *found = nullptr;
    for (Session &session : sessions) {
        const bool same = sameSecret(id, session.id) & sameSecret(owner, session.owner.toUtf8());
        if (same)
            found = &session;
    }
    *unknown = !found;
    return found;
}

DbListener::Session *DbListener::sessionBySerial(int serial)
{
    for (Session &session : sessions) {
        if (session.serial == serial)
            return &session;
    }
    return nullptr;
}

void DbListener::http_post_sessionSTAR(RESTRequest *request)
{
    RESTResult &result = request->result();
    if (!pool || !loggedIn) {
        result.setStatusCode(401);
        result.setBody(QByteArray(NotLoggedIn));
        return;
    }
    // A read-only token's session keeps one of the read-only connections.
    DbPool *const target = readOnlyRequest(request) ? readOnlyPool() : pool;
    const int key = target->openSession();
    if (!key) {
        result.setStatusCode(503);
        result.setBody(QByteArray(NoFreeSession));
        return;
    }
    Session session{ newSessionId(), requestOwner(request), ++lastSessionSerial, target, key,
        QElapsedTimer() };
    session.idle.start();
    result.setStatusCode(200);
    result.setBody(R"({"Session":")" + session.id + R"(","Status":"Success"})");
    qDebug().noquote() << "Session opened:" << shownId(session.id);
    sessions.push_back(session);
    armSessionTimer();
}

void DbListener::http_delete_sessionSTAR(RESTRequest *request)
{
    bool unknown = false;
    const Session *session = requestSession(request, &unknown);
    if (!session) {
        request->result().setStatusCode(404);
        request->result().setBody(QByteArray(UnknownSession));
        return;
    }
    // Answered once its transaction is rolled back.
    request->deferAnswer();
    const QPointer<RESTRequest> client(request);
    endSession(session->serial, "Session ended:", [client] {
        if (!client)
            return;
        client->result().setStatusCode(200);
        client->result().setBody(QByteArray(SessionEnded));
        client->sendAnswer();
    });
}

void DbListener::endSession(int serial, const char *why, const std::function<void()> &done)
{
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->serial != serial)
            continue;
        const Session ended = *it;
        sessions.erase(it);
        qDebug().noquote() << why << shownId(ended.id);
        if (ended.pool) {
            ended.pool->endSession(ended.key, [done](const DbWorkPointer &) {
                if (done)
                    done();
            });
        } else if (done) {
            done();
        }
        break;
    }
    armSessionTimer();
}

bool DbListener::sessionIdle(const Session &session) const
{
    return (!session.pool || !session.pool->sessionBusy(session.key))
            && session.idle.elapsed() >= sessionIdleLimitMs;
}

void DbListener::armSessionTimer()
{
    // A session expires when its idle time is up; one with requests under way is looked at again
    // a whole idle time later.
    qint64 next = -1;
    for (const Session &session : sessions) {
        const qint64 left = std::max<qint64>(sessionIdleLimitMs - session.idle.elapsed(), 0);
        const qint64 check = sessionIdle(session) || left > 0 ? left : sessionIdleLimitMs;
        if (next < 0 || check < next)
            next = check;
    }
    if (next < 0)
        sessionTimer.stop();
    else
        sessionTimer.start(static_cast<int>(next), this);
}

void DbListener::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != sessionTimer.timerId()) {
        RESTRequestListener::timerEvent(event);
        return;
    }
    QList<int> expired;
    for (const Session &session : sessions) {
        if (sessionIdle(session))
            expired.append(session.serial);
    }
    for (const int serial : qAsConst(expired))
        endSession(serial, "Session expired:");
    armSessionTimer();
}

void DbListener::statementBack(const DbWork &work)
{
    if (!work.ran)
        return; // it never started: it waited too long, or its client went first
    linkDown = work.status == ProjectDatabase::NoConnection
            || work.status == ProjectDatabase::ConnectionLost;
    if (!metrics)
        return;
    if (work.statementNsecs >= 0)
        metrics->statementDone(work.statementNsecs);
    if (work.body)
        metrics->answerSpilled();
}

void DbListener::answerQuery(RESTResult &result, const DbWork &work)
{
    if (work.waitedTooLong) {
        result.setStatusCode(503);
        result.setHeader(QStringLiteral("Retry-After"), QStringLiteral("1"));
        result.setBody(QByteArray(DatabaseBusy));
        return;
    }
    if (work.transactionLeftOpen) {
        result.setStatusCode(400);
        result.setBody(QByteArray(TransactionLeftOpen));
        return;
    }
    // A batch's failure names its statement.
    const auto failed = [&work](const char *answer) {
        return work.failedStatement < 0 ? QByteArray(answer)
                                        : withStatement(answer, work.failedStatement);
    };
    const auto setErrorCode = [&result, &work] {
        if (!work.errorCode.isEmpty())
            result.setHeader(QStringLiteral("X-Db-Error-Code"), work.errorCode);
    };
    switch (work.status) {
    case ProjectDatabase::QuerySucceeded:
        result.setStatusCode(200);
        if (work.csv)
            result.setHeader(
                    QStringLiteral("Content-Type"), QStringLiteral("text/csv; charset=utf-8"));
        // A small answer goes on as its bytes; a spilled one is read from its file as it is sent.
        if (work.body)
            result.setBody(const_cast<DbWork &>(work).body.release());
        else
            result.setBody(work.bytes);
        break;
    case ProjectDatabase::QueryFailed:
        result.setStatusCode(400);
        setErrorCode();
        result.setBody(failed(QueryFailed));
        break;
    case ProjectDatabase::QueryTimedOut:
        result.setStatusCode(504);
        setErrorCode();
        result.setBody(failed(QueryTimeout));
        break;
    case ProjectDatabase::AnswerNotStored:
        result.setStatusCode(507);
        result.setBody(failed(QueryFailed));
        break;
    case ProjectDatabase::NoConnection:
    case ProjectDatabase::ConnectionLost:
        result.setStatusCode(503);
        result.setBody(QByteArray(ConnectionError));
        break;
    }
}

void DbListener::http_get_healthSTAR(RESTRequest *request)
{
    // Probes come often: nothing here writes to the log.
    RESTResult &result = request->result();
    if (!pool || !loggedIn) {
        result.setStatusCode(503);
        result.setBody(QByteArray(HealthNotLoggedIn));
        return;
    }
    const QPointer<RESTRequest> client(request);
    const bool probing = pool->probe([this, client](const DbWorkPointer &work) {
        linkDown = !work->succeeded;
        if (!client)
            return;
        client->result().setStatusCode(work->succeeded ? 200 : 503);
        client->result().setBody(QByteArray(work->succeeded ? HealthConnected : HealthDown));
        client->sendAnswer();
    });
    if (probing) {
        request->deferAnswer();
        return;
    }
    // Every connection is busy running statements: the database is there.
    result.setStatusCode(200);
    result.setBody(QByteArray(HealthConnected));
}

void DbListener::http_post_loginSTAR(RESTRequest *request)
{
    RESTResult &result = request->result();

    // Only a whole JSON object is a login. Anything else would read as an empty login, which
    // opens a private, empty SQLite database and moves every client's queries there.
    QJsonObject message;
    if (!request->complete() || !readObject(request->body(), message)) {
        result.setStatusCode(401);
        result.setBody(QByteArray(LoginFailed));
        return;
    }

    request->deferAnswer();
    const QPointer<RESTRequest> client(request);
    startLogin(message, [client](bool opened, const QString &) {
        if (!client)
            return;
        client->result().setStatusCode(opened ? 200 : 401);
        client->result().setBody(QByteArray(opened ? LoginSucceeded : LoginFailed));
        client->sendAnswer();
    });
}

bool DbListener::logIn(const QJsonObject &message, QString *error)
{
    QEventLoop waiting;
    bool done = false;
    bool result = false;
    startLogin(message, [&](bool opened, const QString &reason) {
        done = true;
        result = opened;
        if (error)
            *error = reason;
        waiting.quit();
    });
    if (!done)
        waiting.exec();
    return result;
}

void DbListener::startLogin(const QJsonObject &message, const LoginDone &done)
{
    loginData.read(message);

    // A session is the old login's: it ends after what it has under way.
    while (!sessions.empty())
        endSession(sessions.front().serial, "Session ended by a login:");

    // The new connections take every request from now on; what the old ones run or hold still
    // runs there, in its order, and they close when it is done.
    if (pool)
        pool->retire();
    if (readPool)
        readPool->retire();
    readPool = nullptr;
    pool = new DbPool(loginData, poolSize, statementTimeout, this);
    pool->setWaitLimit(waitLimitMs);
    ++loginsPending;
    pool->logIn([this, done](const DbWorkPointer &work) {
        --loginsPending;
        linkDown = !work->succeeded;
        if (work->succeeded)
            loggedIn = true;
        else
            qDebug() << work->errorText;
        done(work->succeeded, work->errorText);
        if (loginsPending == 0) {
            const QList<std::function<void()>> waiting = std::move(afterLogin);
            afterLogin.clear();
            for (const std::function<void()> &next : waiting)
                next();
        }
    });
}
