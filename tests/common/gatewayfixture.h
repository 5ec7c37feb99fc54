#ifndef TESTS_GATEWAYFIXTURE_H
#define TESTS_GATEWAYFIXTURE_H

#include "dblistener.h"
#include "dbpool.h"
#include "restserver.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QString>
#include <QTest>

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

namespace GatewayTest {

// A statement that runs until it is stopped (the statement timeout of the tests' gateways stops
// it after a minute at the latest).
inline const QString EndlessSqlite = QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
inline const QString EndlessPostgres = QStringLiteral("SELECT pg_sleep(60)");
// The statement timeout of the tests' gateways, in seconds.
constexpr int SafetyTimeout = 60;

using TestSupport::json;

// Turns the event loop until the condition holds or the time runs out.
template <typename Condition> bool waitFor(Condition condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.hasExpired(timeoutMs))
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace GatewayTest

#endif // TESTS_GATEWAYFIXTURE_H
