#ifndef TESTS_HTTP_HTTPTESTSUPPORT_H
#define TESTS_HTTP_HTTPTESTSUPPORT_H

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "qhttpserver.h"

#include <QObject>

#include <functional>

// The HTTP layer's tests' server: on a free port, with a consumer each test sets.
namespace HttpTest {

// A QHttpServer listening on a free port; every announced request goes to `onRequest`.
class TestServer
{
public:
    TestServer()
    {
        QObject::connect(&server, &QHttpServer::newRequest, &consumer,
                [this](QHttpRequest *request, QHttpResponse *response) {
                    ++announced;
                    if (onRequest)
                        onRequest(request, response);
                });
    }

    bool listen() { return server.listen(0); }
    quint16 port() const { return server.serverPort(); }

    QHttpServer server;
    QObject consumer;
    std::function<void(QHttpRequest *, QHttpResponse *)> onRequest;
    int announced = 0;
};

} // namespace HttpTest

#endif // TESTS_HTTP_HTTPTESTSUPPORT_H
