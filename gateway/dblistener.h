#ifndef GATEWAY_DBLISTENER_H
#define GATEWAY_DBLISTENER_H

#include "dbconnection.h"
#include "logindata.h"
#include "restrequestlistener.h"

#include <QList>
#include <QPointer>

#include <functional>

class DbPool;
class Metrics;
class QJsonObject;
class RESTRequest;
class RESTResult;

// The gateway's one listener, for every path: POST /login opens the database connections, POST
// /runquery runs a client's SQL and answers with the rows as JSON, GET /health tells whether the
// database answers. The login state and the connections are shared by all clients. Statements
// run on the connections' own threads; a request's answer is sent when its statement is done.
class DbListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit DbListener(QObject *parent = nullptr);
    ~DbListener() override;

    // Logs in with a login message exactly as POST /login does, with the same log lines, and
    // returns when the login is done. On failure `error` gets the driver's reason, without the
    // password.
    bool logIn(const QJsonObject &message, QString *error = nullptr);

    // The longest a statement may run, in seconds, for this and every later login; 0 (the
    // default) is no limit. A statement stopped by it answers 504.
    void setStatementTimeout(int seconds);

    // How many connections each later login may open (1, the default, to 64). With one, every
    // client's statements run on it one at a time, in the order they came; with more, each
    // statement is its own transaction.
    void setPoolSize(int connections);
    // How long a statement waits for a connection when all are busy (with more than one), in
    // milliseconds, for later logins.
    void setWaitLimit(int milliseconds);

    // Counts there the statements' times, the spilled answers and the statements cancelled for
    // clients gone, and answers its questions about the database when it renders: up is 1 when
    // logged in and the last login, statement or probe did not find the link down (a statement
    // that fails in the database leaves it up; one that finds no connection, or loses it, puts
    // it down); the connections and waiting statements are summed over every pool, including
    // those a later login retired that still run work. Until the listener goes.
    void setMetrics(Metrics *metrics);

public slots:
    void http_post_runquerySTAR(RESTRequest *request);
    void http_post_loginSTAR(RESTRequest *request);
    void http_get_healthSTAR(RESTRequest *request);

private:
    Q_DISABLE_COPY(DbListener)

    using LoginDone = std::function<void(bool opened, const QString &reason)>;
    // Replaces the connections with a new pool for the message's login; `done` is called when the
    // first connection has opened or failed to.
    void startLogin(const QJsonObject &message, const LoginDone &done);
    void runQuery(const QPointer<RESTRequest> &request, const DbWorkPointer &work, bool readOnly);
    // The login's read-only connections, made at the first statement that needs them.
    DbPool *readOnlyPool();
    static void answerQuery(RESTResult &result, const DbWork &work);
    // On the event loop's thread, for every statement's work back from its connection.
    void statementBack(const DbWork &work);

    LoginData loginData;
    DbPool *pool = nullptr;
    // For the statements of read-only tokens: connections of their own, so that no statement
    // shares a session (or its transaction) with statements that may write.
    DbPool *readPool = nullptr;
    bool loggedIn = false;
    // Logins under way that may decide `loggedIn`, and the requests that came meanwhile.
    int loginsPending = 0;
    QList<std::function<void()>> afterLogin;
    int statementTimeout = 0;
    int poolSize = 1;
    int waitLimitMs;
    Metrics *metrics = nullptr;
    // The last login, statement or probe found no usable connection.
    bool linkDown = false;
};

#endif // GATEWAY_DBLISTENER_H
