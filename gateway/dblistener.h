#ifndef GATEWAY_DBLISTENER_H
#define GATEWAY_DBLISTENER_H

#include "logindata.h"
#include "restrequestlistener.h"

class ProjectDatabase;
class QJsonObject;
class RESTRequest;
class RESTResult;

// The gateway's one listener, for every path: POST /login opens the database session, POST
// /runquery runs a client's SQL and answers with the rows as JSON, GET /health tells whether the
// session answers. The login state and the
// session are shared by all clients. The session is a child of the listener.
class DbListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit DbListener(QObject *parent = nullptr);
    ~DbListener() override;

    // Logs in with a login message exactly as POST /login does, with the same log lines. On
    // failure `error` gets the driver's reason, without the password.
    bool logIn(const QJsonObject &message, QString *error = nullptr);

    // The longest a statement may run, in seconds, for this and every later session; 0 (the
    // default) is no limit. A statement stopped by it answers 504.
    void setStatementTimeout(int seconds);

public slots:
    void http_post_runquerySTAR(RESTRequest *request);
    void http_post_loginSTAR(RESTRequest *request);
    void http_get_healthSTAR(RESTRequest *request);

private:
    Q_DISABLE_COPY(DbListener)

    // The header X-Db-Error-Code with the database's code of the last statement's failure.
    void setErrorCode(RESTResult &result) const;

    LoginData loginData;
    ProjectDatabase *projectDatabase = nullptr;
    bool loggedIn = false;
    int statementTimeout = 0;
};

#endif // GATEWAY_DBLISTENER_H
