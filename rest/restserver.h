#ifndef REST_RESTSERVER_H
#define REST_RESTSERVER_H

#include "qhttpserver.h"
#include "restrequestfilter.h"

#include <QList>
#include <QObject>

class QHttpRequest;
class QHttpResponse;
class RESTRequestFilter;
class RESTRequestListener;

// Front of the REST layer: owns the HTTP server and routes each request to the first registered
// listener that claims its path (registration order; by default a listener claims the paths that
// begin with its prefix, case-sensitive).
// Before routing, the registered filters may refuse a request with a canned answer. It never deletes
// a listener or a filter.
class RESTServer : public QObject
{
    Q_OBJECT

public:
    explicit RESTServer(QObject *parent = nullptr);
    ~RESTServer() override;

    bool addListener(RESTRequestListener *listener);
    // Filters run in registration order; the first that refuses a request answers it.
    void addFilter(RESTRequestFilter *filter);
    bool listen(quint16 port);

    QHttpServer &httpServer() { return m_server; }

public slots:
    void newRequest(QHttpRequest *request, QHttpResponse *response);

private:
    Q_DISABLE_COPY(RESTServer)

    QHttpServer m_server;
    bool refused(QHttpRequest &request, QHttpResponse *response);
    static void refuse(const RESTRequestFilter::Refusal &refusal, QHttpResponse *response);

    QList<RESTRequestListener *> m_listeners;
    QList<RESTRequestFilter *> m_filters;
};

#endif // REST_RESTSERVER_H
