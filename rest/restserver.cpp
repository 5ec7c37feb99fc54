#include "restserver.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "restrequest.h"
#include "restrequestlistener.h"

RESTServer::RESTServer(QObject *parent)
    : QObject(parent)
    , m_server(nullptr)
{
    connect(&m_server, &QHttpServer::newRequest, this, &RESTServer::newRequest);
}

RESTServer::~RESTServer() = default;

bool RESTServer::addListener(RESTRequestListener *listener)
{
    m_listeners.append(listener);
    return true;
}

bool RESTServer::listen(quint16 port)
{
    return m_server.listen(port);
}

void RESTServer::newRequest(QHttpRequest *request, QHttpResponse *response)
{
    const QString path = request->path();
    for (int i = 0; i < m_listeners.size(); ++i) {
        RESTRequestListener *listener = m_listeners.at(i);
        if (!listener) // a null entry claims nothing
            continue;
        if (path.startsWith(listener->pathPrefix(), Qt::CaseSensitive)) {
            new RESTRequest(request, response, listener, this);
            return;
        }
    }
    response->writeHead(404);
    response->end(QByteArrayLiteral("Service not avalible!"));
}
