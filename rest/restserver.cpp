/*
 * Takes each request from the HTTP server through the filters and then to a listener. The filters
 * run in the order they were added, and the first refusal is written at once and ends the routing.
 * A request that passes gets the filters' answer headers on its response, then goes to the first
 * listener that claims its path, or is answered 404.
 */
#include "restserver.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "restrequest.h"
#include "restrequestfilter.h"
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

void RESTServer::addFilter(RESTRequestFilter *filter)
{
    // A null filter is dropped here because the loops over the filters call through each pointer
    // without a test.
    if (filter)
        m_filters.append(filter);
}

bool RESTServer::listen(quint16 port)
{
    return m_server.listen(port);
}

void RESTServer::refuse(const RESTRequestFilter::Refusal &refusal, QHttpResponse *response)
{
    for (auto it = refusal.headers.cbegin(); it != refusal.headers.cend(); ++it) {
        const QString &name = it.key();
        if (name.compare(QLatin1String("connection"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0
                || name.compare(QLatin1String("transfer-encoding"), Qt::CaseInsensitive) == 0)
            continue;
        response->setHeader(name, it.value());
    }
    // Without a length the answer is marked last: the connection reads nothing more.
    response->writeHead(refusal.statusCode);
    response->end(refusal.body);
}

bool RESTServer::refused(QHttpRequest &request, QHttpResponse *response)
{
    for (RESTRequestFilter *filter : qAsConst(m_filters)) {
        const std::optional<RESTRequestFilter::Refusal> refusal = filter->check(request);
        if (refusal) {
            refuse(*refusal, response);
            return true;
        }
    }
    return false;
}

void RESTServer::newRequest(QHttpRequest *request, QHttpResponse *response)
{
    if (refused(*request, response))
        return;
    // Done before routing, so that the 404 below carries these headers as well as a handler's
    // answer.
    for (RESTRequestFilter *filter : qAsConst(m_filters)) {
        const HeaderHash headers = filter->answerHeaders(*request);
        for (auto it = headers.cbegin(); it != headers.cend(); ++it)
            response->setHeader(it.key(), it.value());
    }
    const QString path = request->path();
    // The order of registration decides between overlapping prefixes: with /run added before
    // /runquery, the first takes the requests for both.
    for (int i = 0; i < m_listeners.size(); ++i) {
        RESTRequestListener *listener = m_listeners.at(i);
        if (!listener) // a null entry claims nothing
            continue;
        if (listener->claims(path)) {
            // No pointer is kept: the new object is a child of the server and deletes itself after
            // its exchange.
            new RESTRequest(request, response, listener, this);
            return;
        }
    }
    response->writeHead(404);
    response->end(QByteArrayLiteral("Service not avalible!"));
}
