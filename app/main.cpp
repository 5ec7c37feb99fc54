#include "dblistener.h"
#include "restserver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

constexpr int DefaultPort = 58081;

// Exit statuses besides the event loop's own.
constexpr int ExitCannotListen = 1;
constexpr int ExitBadPort = 2;

// The value after the last "-port" that has one; a null string when there is none. The value
// itself is examined as a possible "-port" too, so "-port -port 909" gives 909.
QString portArgument(const QStringList &arguments)
{
    QString value;
    if (arguments.size() < 2)
        return value;
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("-port") && i + 1 < arguments.size())
            value = arguments.at(i + 1);
    }
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    // The plain event dispatcher needs fewer system calls per connection than the GLib one (no
    // wake-up writes for deferred deletions). A value the caller set is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // Declared before the server so that it outlives it; freed when start-up gives up, so that an
    // exit on a port that cannot be bound leaves nothing behind.
    std::unique_ptr<DbListener> listener;
    RESTServer server(nullptr);

    int port = DefaultPort;
    const QString value = portArgument(QCoreApplication::arguments());
    if (!value.isNull()) {
        bool ok = false;
        port = value.toInt(&ok, 10); // surrounding blanks are accepted
        if (!ok || port < 0 || port > 65535) {
            std::fprintf(stderr, "Invalid port \"%s\": expected a number from 0 to 65535.\n",
                         value.toLocal8Bit().constData());
            return ExitBadPort;
        }
    }

    qDebug("Add Database listener.\n");
    listener.reset(new DbListener(nullptr));
    server.addListener(listener.get());

    qDebug("%s", QStringLiteral("Db Server API  v1.0 listenning on Port %1.\n")
                         .arg(port)
                         .toLatin1()
                         .constData());

    if (!server.listen(static_cast<quint16>(port))) {
        std::fprintf(stderr, "Cannot listen on port %d: %s\n", port,
                     server.httpServer().errorString().toLocal8Bit().constData());
        return ExitCannotListen;
    }
    if (port == 0)
        std::fprintf(stderr, "Listening on port %d.\n", server.httpServer().serverPort());

    return app.exec();
}
