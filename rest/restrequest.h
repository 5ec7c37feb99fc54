#ifndef REST_RESTREQUEST_H
#define REST_RESTREQUEST_H

#include "restresult.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

class QHttpRequest;
class QHttpResponse;
class QMetaMethod;
class RESTRequestListener;

// One HTTP exchange claimed by a listener. It has the request store its body and, when the
// request ends, calls the listener's handler slot whose name matches the method and path:
// POST /login builds the target name http_post_login, which the slot http_post_loginSTAR matches
// (STAR stands for a wildcard). It then writes the handler's result and deletes itself. A child of
// the RESTServer that created it.
//
// A handler that answers later calls deferAnswer(), keeps the request in a QPointer, and calls
// sendAnswer() from the event loop once its result is filled. Should the client go before that,
// the request says clientGone() once and deletes itself: the handler's pointer is null then, and
// its result goes nowhere.
class RESTRequest : public QObject
{
    Q_OBJECT

public:
    RESTRequest(QHttpRequest *request, QHttpResponse *response, RESTRequestListener *listener,
            QObject *parent);
    ~RESTRequest() override;

    // The request's path, without its query string.
    QString path() const;
    // The request body received so far; inside a handler, the whole body.
    QByteArray body() const;
    // The value of the request's header field of that name (in any case); null when it has none.
    QString header(const QString &name) const;
    // Whether the whole request arrived (false when its client went away part-way).
    bool complete() const;
    RESTResult &result() { return m_result; }
    // The name of the token the request came with, and its permissions (AccessTokens::Permission
    // bits); empty and 0 when the server checks no tokens.
    QByteArray tokenName() const { return m_tokenName; }
    int grants() const { return m_grants; }

    // Called by a handler: nothing is written when it returns; sendAnswer() does it later.
    void deferAnswer();
    // Writes the result (headers, status, body bytes or device) and deletes the request
    // (deferred). Once the answer has gone, or its client has, it does nothing.
    void sendAnswer();

    // Whether the method can serve as a handler: the listener's class declares it itself and it
    // takes exactly one RESTRequest*.
    static bool isHandler(const QMetaMethod &method);

signals:
    // The connection ended before a deferred answer was sent; the request deletes itself next.
    void clientGone();

private slots:
    void finished();
    void responseDone();

private:
    Q_DISABLE_COPY(RESTRequest)

    // Released by their connection (the response once it has ended, the request once its
    // exchange is over); a deferred answer may outlive them.
    QPointer<QHttpRequest> m_request;
    QPointer<QHttpResponse> m_response;
    RESTResult m_result;
    RESTRequestListener *m_listener;
    // Kept from the request: a deferred answer may outlive it.
    QByteArray m_tokenName;
    int m_grants = 0;
    bool m_deferred = false;
    // The response has ended: answered here, or cut off with its connection.
    bool m_answered = false;
};

#endif // REST_RESTREQUEST_H
