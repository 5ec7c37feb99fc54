#ifndef TESTS_GATEWAYFIXTURE_H
#define TESTS_GATEWAYFIXTURE_H

#include "dblistener.h"
#include "dbpool.h"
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
    // The listener's connections, once a login has made them (with a login that replaced
    // others, until the old ones have closed, the first of them).
    DbPool *pool() const { return listener.findChild<DbPool *>(); }

    DbListener listener;
    RESTServer server;
    bool listening = false;
    quint16 port = 0;
};

#endif // TESTS_GATEWAYFIXTURE_H
