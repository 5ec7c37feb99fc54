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
class RESTRequest : public QObject
{
    Q_OBJECT

public:
    RESTRequest(QHttpRequest *request, QHttpResponse *response, RESTRequestListener *listener,
            QObject *parent);
    ~RESTRequest() override;

    // The request body received so far; inside a handler, the whole body.
    QByteArray body() const;
    // Whether the whole request arrived (false when its client went away part-way).
    bool complete() const;
    RESTResult &result() { return m_result; }

    // Whether the method can serve as a handler: the listener's class declares it itself and it
    // takes exactly one RESTRequest*.
    static bool isHandler(const QMetaMethod &method);

private slots:
    void finished();

private:
    Q_DISABLE_COPY(RESTRequest)

    QHttpRequest *m_request;
    QHttpResponse *m_response;
    RESTResult m_result;
    RESTRequestListener *m_listener;
};

#endif // REST_RESTREQUEST_H
