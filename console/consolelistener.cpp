#include "consolelistener.h"

#include "restrequest.h"

#include <QFile>

// The resources of a static library are registered by a call from outside any namespace.
static int initConsoleResources()
{
    Q_INIT_RESOURCE(console);
    return 0;
}

namespace {

const QString Prefix = QStringLiteral("/console/");

struct ConsoleFile
{
    const char *name; // under /console/, and in the resources under :/console/
    const char *contentType;
};

// Only these are served: the table, not the resource tree, decides what a path can reach.
const ConsoleFile Files[] = {
    { "index.html", "text/html; charset=utf-8" },
    { "app.js", "text/javascript; charset=utf-8" },
    { "app.css", "text/css; charset=utf-8" },
    { "favicon.svg", "image/svg+xml" },
};

// Answers with the file, or leaves the dispatch's 404 when there is no such file.
void serve(RESTRequest *request, const QString &name)
{
    for (const ConsoleFile &file : Files) {
        if (name != QLatin1String(file.name))
            continue;
        QFile resource(QStringLiteral(":/console/") + name);
        if (!resource.open(QIODevice::ReadOnly)) {
            qWarning("ConsoleListener: the compiled-in file %s is missing", file.name);
            return;
        }
        RESTResult &result = request->result();
        result.setStatusCode(200);
        result.setHeader(QStringLiteral("Content-Type"), QLatin1String(file.contentType));
        // The page's own files only: no inline script or style, nothing from elsewhere, and
        // never inside another site's frame.
        result.setHeader(QStringLiteral("Content-Security-Policy"),
                QStringLiteral("default-src 'self'; frame-ancestors 'none'"));
        result.setHeader(QStringLiteral("X-Content-Type-Options"), QStringLiteral("nosniff"));
        result.setHeader(QStringLiteral("Referrer-Policy"), QStringLiteral("no-referrer"));
        result.setBody(resource.readAll());
        return;
    }
}

} // namespace

ConsoleListener::ConsoleListener(QObject *parent)
    : RESTRequestListener(Prefix, parent)
{
    static const int registered = initConsoleResources();
    Q_UNUSED(registered)
}

ConsoleListener::~ConsoleListener() = default;

bool ConsoleListener::claims(const QString &path) const
{
    return path == QLatin1String("/") || RESTRequestListener::claims(path);
}

void ConsoleListener::http_get_(RESTRequest *request)
{
    serve(request, QStringLiteral("index.html"));
}

void ConsoleListener::http_get_console_STAR(RESTRequest *request)
{
    serve(request, request->path().mid(Prefix.size()));
}
