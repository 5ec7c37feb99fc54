#ifndef TESTS_GATEWAYFIXTURE_H
#define TESTS_GATEWAYFIXTURE_H

#include "dblistener.h"
#include "projectdatabase.h"
#include "restserver.h"

// The gateway in the test's own thread: a database listener behind a REST server on a free
// loopback port. `listening` tells whether the server listens; `port` is its port.
struct GatewayFixture
{
    GatewayFixture()
    {
        server.addListener(&listener);
        listening = server.listen(0);
        port = server.httpServer().serverPort();
    }
    // The listener's database session, once a login has made one.
    ProjectDatabase *session() const { return listener.findChild<ProjectDatabase *>(); }

    DbListener listener;
    RESTServer server;
    bool listening = false;
    quint16 port = 0;
};

#endif // TESTS_GATEWAYFIXTURE_H
