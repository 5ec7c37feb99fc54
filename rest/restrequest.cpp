#include "restrequest.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "restrequestlistener.h"

#include <QHash>
#include <QIODevice>
#include <QMetaMethod>
#include <QVector>

namespace {

// A handler slot of a listener class, its name read as a wildcard pattern ("STAR" standing for
// "*").
struct Handler
{
    QMetaMethod method;
    QString pattern;
};

// Whether the whole text matches the wildcard pattern, "*" standing for any run of characters.
// Method names hold letters, digits and "_" only, so "*" is the one character a wildcard pattern
// made of them reads specially.
bool matchesWildcard(const QString &pattern, const QString &text)
{
    int p = 0;
    int t = 0;
    int star = -1;
    int resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern.at(p) == text.at(t)) {
            ++p;
            ++t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

// The handlers a listener class declares itself, in method index order. Worked out once per
// class: its methods do not change while the program runs.
const QVector<Handler> &handlersOf(const QMetaObject *metaObject)
{
    static QHash<const QMetaObject *, QVector<Handler>> known;
    auto found = known.constFind(metaObject);
    if (found != known.constEnd())
        return *found;

    QVector<Handler> handlers;
    for (int i = metaObject->methodOffset(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        if (!RESTRequest::isHandler(method))
            continue;
        QString name = QString::fromLatin1(method.name());
        name.replace(QStringLiteral("STAR"), QStringLiteral("*"), Qt::CaseSensitive);
        handlers.append({ method, name });
    }
    return *known.insert(metaObject, handlers);
}

} // namespace

RESTRequest::RESTRequest(QHttpRequest *request, QHttpResponse *response,
        RESTRequestListener *listener, QObject *parent)
    : QObject(parent)
    , m_request(request)
    , m_response(response)
    , m_listener(listener)
    , m_tokenName(request->user())
    , m_grants(request->grants())
{
    request->storeBody();
    connect(request, &QHttpRequest::end, this, &RESTRequest::finished);
    connect(request, &QObject::destroyed, this, &QObject::deleteLater);
    connect(response, &QHttpResponse::done, this, &RESTRequest::responseDone);
}

RESTRequest::~RESTRequest() = default;

QString RESTRequest::path() const
{
    return m_request ? m_request->path() : QString();
}

QByteArray RESTRequest::body() const
{
    return m_request ? m_request->body() : QByteArray();
}

QString RESTRequest::header(const QString &name) const
{
    if (!m_request)
        return QString();
    const auto found = m_request->headers().constFind(name.toLower());
    if (found == m_request->headers().constEnd())
        return QString();
    // Present, if empty.
    return found->isNull() ? QStringLiteral("") : *found;
}

bool RESTRequest::complete() const
{
    return m_request && m_request->successful();
}

bool RESTRequest::isHandler(const QMetaMethod &method)
{
    return method.methodSignature().endsWith("(RESTRequest*)");
}

void RESTRequest::finished()
{
    // Refused by its connection, which has answered it already: it is not handled at all.
    if (m_request->refused()) {
        m_answered = true;
        m_response->end();
        deleteLater();
        return;
    }

    const QString path = m_request->path();

    m_result.setStatusCode(404);
    m_result.setBody(QByteArray("Can not find ") + path.toLatin1());

    const QVector<Handler> &handlers = handlersOf(m_listener->metaObject());
    if (!handlers.isEmpty()) {
        QString pathPart = path;
        pathPart.replace(QLatin1Char('/'), QLatin1Char('_'));
        pathPart.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString target = m_request->methodString().toLower() + pathPart.toLower();
        for (const Handler &handler : handlers) {
            if (!matchesWildcard(handler.pattern, target))
                continue;
            static const int registered = qRegisterMetaType<RESTRequest *>("RESTRequest*");
            Q_UNUSED(registered)
            handler.method.invoke(m_listener, Qt::DirectConnection, Q_ARG(RESTRequest *, this));
            break;
        }
    }
    if (!m_deferred)
        sendAnswer();
}

void RESTRequest::deferAnswer()
{
    m_deferred = true;
}

void RESTRequest::sendAnswer()
{
    if (m_answered || !m_response)
        return;
    m_answered = true;
    const QHash<QString, QString> &headers = m_result.headers();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        m_response->setHeader(it.key(), it.value());
    m_response->writeHead(m_result.statusCode());
    if (QIODevice *device = m_result.takeBodyDevice())
        m_response->end(device);
    else
        m_response->end(m_result.body());
    deleteLater();
}

void RESTRequest::responseDone()
{
    if (m_answered)
        return;
    // The response ended without an answer from here: its connection has gone.
    m_answered = true;
    if (!m_deferred)
        return; // the request goes with its HTTP request; no handler waits for it
    emit clientGone();
    deleteLater();
}
