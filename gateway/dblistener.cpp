#include "dblistener.h"

#include "dbpool.h"
#include "metrics.h"
#include "paramslimit.h"
#include "restrequest.h"

#include <QDebug>
#include <QEventLoop>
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

// The pools are children: each stops its statements and closes its connections.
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
}

void DbListener::setPoolSize(int connections)
{
    poolSize = connections;
}

void DbListener::setWaitLimit(int milliseconds)
{
    waitLimitMs = milliseconds;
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

    const QJsonValue queryValue = message.value(QLatin1String("queryString"));
    QVariantList params;
    if (!readParams(message, params)) {
        result.setStatusCode(400);
        result.setBody(QByteArray(BadParameters));
        return;
    }
    bool csv = false;
    if (!readFormat(message, csv)) {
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

    request->deferAnswer();
    const QPointer<RESTRequest> client(request);
    if (loggedIn) {
        runQuery(client, work);
        return;
    }
    // The first login is still opening: this request runs after it, as if it had waited.
    afterLogin.append([this, client, work] {
        if (!client)
            return;
        if (loggedIn) {
            runQuery(client, work);
            return;
        }
        client->result().setStatusCode(401);
        client->result().setBody(QStringLiteral("Db Not Logged In"));
        client->sendAnswer();
    });
}

void DbListener::runQuery(const QPointer<RESTRequest> &request, const DbWorkPointer &work)
{
    const QPointer<DbPool> runsOn(pool);
    connect(request, &RESTRequest::clientGone, this, [this, runsOn, work] {
        if (!runsOn || !runsOn->cancel(*work))
            return;
        if (metrics)
            metrics->statementCancelled();
        qDebug() << "Statement cancelled, client gone:" << work->sql;
    });
    pool->submit(work, [this, request](const DbWorkPointer &done) {
        statementBack(*done);
        if (!request)
            return; // its client went away
        answerQuery(request->result(), *done);
        request->sendAnswer();
    });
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
        result.setBody(QByteArray(QueryFailed));
        break;
    case ProjectDatabase::QueryTimedOut:
        result.setStatusCode(504);
        setErrorCode();
        result.setBody(QByteArray(QueryTimeout));
        break;
    case ProjectDatabase::AnswerNotStored:
        result.setStatusCode(507);
        result.setBody(QByteArray(QueryFailed));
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

    // The new connections take every request from now on; what the old ones run or hold still
    // runs there, in its order, and they close when it is done.
    if (pool)
        pool->retire();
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
