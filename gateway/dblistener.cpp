#include "dblistener.h"

#include "answerwriter.h"
#include "projectdatabase.h"
#include "restrequest.h"

#include <QDebug>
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

// A flag of the query message: on only when it is JSON true.
bool flag(const QJsonObject &message, const char *key)
{
    return message.value(QLatin1String(key)) == QJsonValue(true);
}

} // namespace

DbListener::DbListener(QObject *parent)
    : RESTRequestListener(QStringLiteral("/"), parent)
{
}

DbListener::~DbListener() = default;

void DbListener::setStatementTimeout(int seconds)
{
    statementTimeout = seconds;
    if (projectDatabase)
        projectDatabase->setStatementTimeout(seconds);
}

void DbListener::http_post_runquerySTAR(RESTRequest *request)
{
    RESTResult &result = request->result();

    // A request its client abandoned part-way is read as an empty message: its SQL, whatever
    // arrived of it, is not run.
    QJsonObject message;
    if (request->complete())
        readObject(request->body(), message);

    const QJsonValue messageType = message.value(QLatin1String("MessageType"));
    const QString type = messageType.isString() ? messageType.toString() : QString();
    if (type.isEmpty()) {
        result.setStatusCode(500);
        result.setBody(QStringLiteral("Message type not set!"));
        return;
    }
    if (type != QLatin1String("Query"))
        return; // the dispatch's 404 stands

    if (!projectDatabase || !loggedIn) {
        result.setStatusCode(401);
        result.setBody(QStringLiteral("Db Not Logged In"));
        return;
    }

    const QJsonValue queryValue = message.value(QLatin1String("queryString"));
    const QString sql = queryValue.isString() ? queryValue.toString() : QString();

    QVariantList params;
    if (!readParams(message, params)) {
        result.setStatusCode(400);
        result.setBody(QByteArray(BadParameters));
        return;
    }

    AnswerWriter answer;
    answer.setColumnsWanted(flag(message, "columns"));
    answer.setNullsAsJson(flag(message, "nulls"));
    answer.begin(sql);
    switch (projectDatabase->queryRows(sql, params, answer)) {
    case ProjectDatabase::QuerySucceeded:
        result.setStatusCode(200);
        // A small answer goes on as its bytes; a spilled one is read from its file as it is sent.
        if (answer.inMemory())
            result.setBody(answer.takeBytes());
        else
            result.setBody(answer.takeBody().release());
        break;
    case ProjectDatabase::QueryFailed:
        result.setStatusCode(400);
        setErrorCode(result);
        result.setBody(QByteArray(QueryFailed));
        break;
    case ProjectDatabase::QueryTimedOut:
        result.setStatusCode(504);
        setErrorCode(result);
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

void DbListener::setErrorCode(RESTResult &result) const
{
    const QString code = projectDatabase->lastErrorCode();
    if (!code.isEmpty())
        result.setHeader(QStringLiteral("X-Db-Error-Code"), code);
}

void DbListener::http_get_healthSTAR(RESTRequest *request)
{
    // Probes come often: nothing here writes to the log.
    RESTResult &result = request->result();
    if (!projectDatabase || !loggedIn) {
        result.setStatusCode(503);
        result.setBody(QByteArray(HealthNotLoggedIn));
    } else if (projectDatabase->isHealthy()) {
        result.setStatusCode(200);
        result.setBody(QByteArray(HealthConnected));
    } else {
        result.setStatusCode(503);
        result.setBody(QByteArray(HealthDown));
    }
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

    if (logIn(message)) {
        result.setStatusCode(200);
        result.setBody(QByteArray(LoginSucceeded));
    } else {
        result.setStatusCode(401);
        result.setBody(QByteArray(LoginFailed));
    }
}

bool DbListener::logIn(const QJsonObject &message, QString *error)
{
    loginData.read(message);

    // A session is bound to the driver it was created for: a login for another kind of
    // database replaces it.
    if (projectDatabase && projectDatabase->driverType() != loginData.dbType) {
        delete projectDatabase;
        projectDatabase = nullptr;
    }
    if (!projectDatabase) {
        projectDatabase = new ProjectDatabase(loginData.dbType, loginData.dbName, this);
        projectDatabase->setStatementTimeout(statementTimeout);
    }

    projectDatabase->setLoginData(loginData);
    if (projectDatabase->connectDataBase()) {
        loggedIn = true;
        return true;
    }
    const QString reason = projectDatabase->withoutPassword(projectDatabase->lastErrorText());
    qDebug() << reason;
    if (error)
        *error = reason;
    return false;
}
