#include "accesstokens.h"
#include "consolelistener.h"
#include "dblistener.h"
#include "memoryreturn.h"
#include "metrics.h"
#include "metricslistener.h"
#include "restaccess.h"
#include "restoriginfilter.h"
#include "restserver.h"
#include "settingsfile.h"
#include "spillfile.h"
#include "stopsignals.h"
#include "tlsfiles.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

constexpr int DefaultPort = 58081;
// The most PostgreSQL takes as its statement_timeout: a 32-bit number of milliseconds.
constexpr int MaxStatementTimeout = 2147483;
// The most database connections one login may open.
constexpr int MaxPoolSize = 64;
// How long answers already under way may take to finish once a stop is asked for.
constexpr int StopGrace = 10 * 1000;

// Exit statuses besides the event loop's own.
constexpr int ExitFailed = 1; // cannot listen, or the login at start failed
constexpr int ExitBadArgument = 2;

const char PasswordVariable[] = "DBGATEWAY_DB_PASSWORD";

// Every value after `name`, in order; a value is itself examined as a possible option.
QStringList optionValues(const QStringList &arguments, QLatin1String name)
{
    QStringList values;
    for (int i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == name)
            values.append(arguments.at(i + 1));
    }
    return values;
}

// The value after the last `name` that has one; a null string when there is none. The value
// itself is examined as a possible option too, so "-port -port 909" gives 909.
QString optionValue(const QStringList &arguments, QLatin1String name)
{
    const QStringList values = optionValues(arguments, name);
    return values.isEmpty() ? QString() : values.last();
}

void printError(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// Sets `number` to `value` when it is a whole number from `lowest` to `highest`: decimal, with an
// optional sign, leading zeros and surrounding blanks, and no more than a 64-bit number holds. A
// null value (the option not given) leaves `number` as it is. Any other value prints `refusal`,
// and the answer is false.
template <typename Number>
bool numberOption(
        const QString &value, Number lowest, Number highest, Number *number, const QString &refusal)
{
    if (value.isNull())
        return true;
    bool ok = false;
    const qint64 parsed = value.toLongLong(&ok, 10);
    if (!ok || parsed < lowest || parsed > highest) {
        printError(refusal);
        return false;
    }
    *number = static_cast<Number>(parsed);
    return true;
}

// Each connection holds a descriptor; the usual soft limit of 1,024 is far below what the system
// allows a process (the hard limit).
void raiseDescriptorLimit()
{
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The login message in `path`, with the password from the environment when it has none.
bool readLoginFile(const QString &path, QJsonObject &message)
{
    QByteArray content;
    QString reason;
    struct stat status;
    if (!readSettingsFile(path, &content, &reason, &status)) {
        printError(QStringLiteral("Cannot read login file \"%1\": %2").arg(path, reason));
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject()) {
        printError(QStringLiteral("Login file \"%1\" does not hold a JSON object.").arg(path));
        return false;
    }
    message = document.object();
    if (message.contains(QLatin1String("dbPassword")) && (status.st_mode & (S_IRGRP | S_IROTH)))
        printError(QStringLiteral("Login file \"%1\" holds a password and can be read by group or "
                                  "others.")
                           .arg(path));
    if (!message.contains(QLatin1String("dbPassword"))
            && qEnvironmentVariableIsSet(PasswordVariable))
        message.insert(QLatin1String("dbPassword"), qEnvironmentVariable(PasswordVariable));
    return true;
}

// Replaces the tokens `access` checks with those of the file; false with `error` (and the old
// tokens kept) when the file is not a token file.
bool loadTokens(const QString &path, RESTAccess &access, QString *error)
{
    auto tokens = std::make_shared<AccessTokens>();
    if (!tokens->load(path, error))
        return false;
    access.setTokens(tokens);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // The plain event dispatcher needs fewer system calls per connection than the GLib one (no
    // wake-up writes for deferred deletions). A value the caller set is kept.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // A file size limit makes a large answer's spill file fail to grow: that answer is refused
    // (507), instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();

    int port = DefaultPort;
    const QString portValue = optionValue(arguments, QLatin1String("-port"));
    if (!numberOption(portValue, 0, 65535, &port,
                QStringLiteral("Invalid port \"%1\": expected a number from 0 to 65535.")
                        .arg(portValue)))
        return ExitBadArgument;

    QHostAddress address(QHostAddress::Any);
    const QString bindValue = optionValue(arguments, QLatin1String("-bind"));
    if (!bindValue.isNull() && !address.setAddress(bindValue)) {
        printError(QStringLiteral("Invalid bind address \"%1\": expected an IPv4 or IPv6 address.")
                           .arg(bindValue));
        return ExitBadArgument;
    }

    int statementTimeout = 0;
    const QString timeoutValue = optionValue(arguments, QLatin1String("-statement-timeout"));
    if (!numberOption(timeoutValue, 0, MaxStatementTimeout, &statementTimeout,
                QStringLiteral("Invalid statement timeout \"%1\": expected a whole number of "
                               "seconds from 0 to %2.")
                        .arg(timeoutValue, QString::number(MaxStatementTimeout))))
        return ExitBadArgument;

    int poolSize = 1;
    const QString poolValue = optionValue(arguments, QLatin1String("-pool"));
    if (!numberOption(poolValue, 1, MaxPoolSize, &poolSize,
                QStringLiteral("Invalid pool size \"%1\": expected a number from 1 to %2.")
                        .arg(poolValue, QString::number(MaxPoolSize))))
        return ExitBadArgument;

    qint64 spillLimit = SpillFile::DefaultTotalLimit;
    const QString spillValue = optionValue(arguments, QLatin1String("-spill-limit"));
    if (!numberOption(spillValue, qint64(0), std::numeric_limits<qint64>::max(), &spillLimit,
                QStringLiteral("Invalid spill limit \"%1\": expected a whole number of bytes "
                               "from 0 to %2.")
                        .arg(spillValue, QString::number(std::numeric_limits<qint64>::max()))))
        return ExitBadArgument;
    SpillFile::setTotalLimit(spillLimit);

    const bool reusePort = arguments.contains(QLatin1String("-reuseport"));

    // -allow-origin may come several times: every value is checked and admitted.
    RESTOriginFilter originFilter(QHostInfo::localHostName());
    for (const QString &origin : optionValues(arguments, QLatin1String("-allow-origin"))) {
        if (!originFilter.allowOrigin(origin)) {
            printError(QStringLiteral("Invalid origin \"%1\": expected scheme://host[:port].")
                               .arg(origin));
            return ExitBadArgument;
        }
    }
    const bool accessLog = arguments.contains(QLatin1String("-access-log"));

    const QString loginPath = optionValue(arguments, QLatin1String("-login"));
    QJsonObject login;
    if (!loginPath.isNull() && !readLoginFile(loginPath, login))
        return ExitBadArgument;

    RESTAccess access;
    const QString tokensPath = optionValue(arguments, QLatin1String("-tokens"));
    if (!tokensPath.isNull()) {
        QString error;
        if (!loadTokens(tokensPath, access, &error)) {
            printError(error);
            return ExitBadArgument;
        }
    }

    const QString certificatePath = optionValue(arguments, QLatin1String("-tls-cert"));
    const QString keyPath = optionValue(arguments, QLatin1String("-tls-key"));
    QSslConfiguration tls;
    if (certificatePath.isNull() != keyPath.isNull()) {
        printError(QStringLiteral("-tls-cert and -tls-key go together: %1 is missing.")
                           .arg(certificatePath.isNull() ? QStringLiteral("-tls-cert")
                                                         : QStringLiteral("-tls-key")));
        return ExitBadArgument;
    }
    if (!certificatePath.isNull()) {
        QString error;
        if (!loadTlsFiles(certificatePath, keyPath, &tls, &error)) {
            printError(error);
            return ExitBadArgument;
        }
    }

    // The server goes before the listeners and the database listener (with its session) before
    // the last log line, so they are held here to be freed in that order; the metrics outlive
    // them all.
    Metrics metrics(MetricsListener::countedPaths());
    MetricsListener metricsListener(metrics);
    ConsoleListener console;
    auto server = std::make_unique<RESTServer>(nullptr);
    // The origin goes first: a page of another site is refused whatever token it holds.
    server->addFilter(&originFilter);
    server->addFilter(&access);
    server->httpServer().setAccessLogUsers(access.enabled());
    server->httpServer().setTlsConfiguration(tls);
    server->httpServer().setAccessLog(accessLog);
    server->httpServer().setMetrics(&metrics);
    // Before the database listener, which claims every path: the metrics claim /metrics, the
    // console only / and /console/.
    server->addListener(&metricsListener);
    server->addListener(&console);
    qDebug("Add Database listener.\n");
    auto listener = std::make_unique<DbListener>(nullptr);
    listener->setStatementTimeout(statementTimeout);
    listener->setPoolSize(poolSize);
    listener->setMetrics(&metrics);
    server->addListener(listener.get());

    if (!loginPath.isNull()) {
        QString reason;
        if (!listener->logIn(login, &reason)) {
            printError(QStringLiteral("Login from \"%1\" failed: %2")
                               .arg(loginPath, reason.simplified()));
            return ExitFailed;
        }
    }

    qDebug("%s",
            QStringLiteral("Db Server API  v1.0 listenning on Port %1.\n")
                    .arg(port)
                    .toLatin1()
                    .constData());

    raiseDescriptorLimit();
    QHttpServer &http = server->httpServer();
    // Stop signals are caught before the port opens: a stop asked for as soon as the gateway
    // accepts connections ends it in order, with its last log line.
    StopSignals stopSignals;
    int stopSignal = 0;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [&](int number) {
        stopSignal = number;
        http.close();
        if (http.connectionCount() == 0) {
            QCoreApplication::quit();
            return;
        }
        QObject::connect(&http, &QHttpServer::allConnectionsClosed, &app, &QCoreApplication::quit);
        QTimer::singleShot(StopGrace, &app, &QCoreApplication::quit);
    });
    // SIGHUP reads the files again: new connections use what they hold, exchanges under way
    // finish with what they began with, and a file that fails keeps the old.
    QObject::connect(&stopSignals, &StopSignals::reloadRequested, &app, [&] {
        QString error;
        if (!tokensPath.isNull() && !loadTokens(tokensPath, access, &error))
            qDebug("Reload on SIGHUP kept the old tokens: %s", qPrintable(error));
        QSslConfiguration fresh;
        if (!certificatePath.isNull()) {
            if (loadTlsFiles(certificatePath, keyPath, &fresh, &error))
                http.setTlsConfiguration(fresh);
            else
                qDebug("Reload on SIGHUP kept the old certificate: %s", qPrintable(error));
        }
    });
    if ((!tokensPath.isNull() || !certificatePath.isNull()) && stopSignals.isValid()
            && !stopSignals.handleReloads())
        printError(QStringLiteral("Cannot handle SIGHUP: %1").arg(stopSignals.errorString()));
    if (!http.listen(address, static_cast<quint16>(port), reusePort)) {
        printError(
                QStringLiteral("Cannot listen on port %1: %2").arg(port).arg(http.errorString()));
        return ExitFailed;
    }
    if (port == 0)
        std::fprintf(stderr, "Listening on port %d.\n", http.serverPort());

    const MemoryReturn memoryReturn;
    if (!stopSignals.isValid())
        printError(QStringLiteral("Cannot handle stop signals: %1").arg(stopSignals.errorString()));

    const int status = app.exec();
    const int cut = http.connectionCount();
    server.reset();
    listener.reset();
    if (cut > 0)
        qDebug("Stopped on %s; %d %s cut off after %d s.", StopSignals::signalName(stopSignal), cut,
                cut == 1 ? "connection" : "connections", StopGrace / 1000);
    else
        qDebug("Stopped on %s.", StopSignals::signalName(stopSignal));
    return status;
}
