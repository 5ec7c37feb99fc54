#ifndef REST_RESTSERVER_H
#define REST_RESTSERVER_H

#include "qhttpserver.h"

#include <QList>
#include <QObject>

class QHttpRequest;
class QHttpResponse;
class RESTRequestListener;

// Front of the REST layer: owns the HTTP server and routes each request to the first registered
// listener whose path prefix the request path begins with (registration order, case-sensitive).
// It never deletes a listener.
class RESTServer : public QObject
{
    Q_OBJECT

public:
    explicit RESTServer(QObject *parent = nullptr);
    ~RESTServer() override;

    bool addListener(RESTRequestListener *listener);
    bool listen(quint16 port);

    QHttpServer &httpServer() { return m_server; }

public slots:
    void newRequest(QHttpRequest *request, QHttpResponse *response);

private:
    Q_DISABLE_COPY(RESTServer)

    QHttpServer m_server;
    QList<RESTRequestListener *> m_listeners;
};

#endif // REST_RESTSERVER_H
