#ifndef GATEWAY_DBLISTENER_H
#define GATEWAY_DBLISTENER_H

#include "dbconnection.h"
#include "logindata.h"
#include "restrequestlistener.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>

#include <deque>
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
//
// With a pool of two connections or more, POST /session keeps one connection for the client
// that opened it: /runquery requests with the session's id in the X-Db-Session header run there,
// in order, and may span a transaction over several requests. DELETE /session ends it, as do
// SessionIdleLimitMs without a request, a login, and the listener's end; ending rolls back.
class DbListener : public RESTRequestListener
{
    Q_OBJECT

public:
    // How long a session may go without a request before it ends.
    static constexpr int SessionIdleLimitMs = 60000;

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
    // How long a session may go without a request, in milliseconds, from now on.
    void setSessionIdleLimit(int milliseconds);

    // Who sends the request, for the sessions: a session belongs to the owner that opened it,
    // and is unknown to any other. The request's token name; empty without tokens.
    QString requestOwner(const RESTRequest *request) const;
    // Whether the request's token may read but not change the database.
    static bool readOnlyRequest(const RESTRequest *request);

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
    void http_post_sessionSTAR(RESTRequest *request);
    void http_delete_sessionSTAR(RESTRequest *request);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    Q_DISABLE_COPY(DbListener)

    using LoginDone = std::function<void(bool opened, const QString &reason)>;
    // Replaces the connections with a new pool for the message's login; `done` is called when the
    // first connection has opened or failed to.
    void startLogin(const QJsonObject &message, const LoginDone &done);
    struct Session
    {
        QByteArray id; // the secret, 32 lowercase hex digits
        QString owner;
        int serial; // unique in the listener
        QPointer<DbPool> pool;
        int key; // the pool's
        QElapsedTimer idle; // since the last request came or was answered
    };

    // `readOnly`: on the login's read-only connections. `session` is the serial of the session
    // it runs in, or 0.
    void runQuery(const QPointer<RESTRequest> &request, const DbWorkPointer &work, bool readOnly,
            int session = 0);
    // The request's session, by its header, compared in constant time: null when it has no such
    // header; `unknown` when the header names no session of the requester's.
    Session *requestSession(const RESTRequest *request, bool *unknown);
    Session *sessionBySerial(int serial);
    // Ends the session (rolling back); `done`, if any, is called once it has.
    void endSession(int serial, const char *why, const std::function<void()> &done = {});
    // Whether the session has nothing under way and its idle time is up.
    bool sessionIdle(const Session &session) const;
    void armSessionTimer();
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
    std::deque<Session> sessions;
    int lastSessionSerial = 0;
    int sessionIdleLimitMs = SessionIdleLimitMs;
    QBasicTimer sessionTimer;
};

#endif // GATEWAY_DBLISTENER_H
