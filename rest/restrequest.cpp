#include "restrequest.h"

#include "qhttprequest.h"
#include "qhttpresponse.h"
#include "restrequestlistener.h"

#include <QMetaMethod>
#include <QRegExp>

RESTRequest::RESTRequest(QHttpRequest *request, QHttpResponse *response,
                         RESTRequestListener *listener, QObject *parent)
    : QObject(parent)
    , m_request(request)
    , m_response(response)
    , m_listener(listener)
{
    request->storeBody();
    connect(request, SIGNAL(end()), this, SLOT(finished()));
    connect(request, SIGNAL(destroyed(QObject *)), this, SLOT(deleteLater()));
}

RESTRequest::~RESTRequest() = default;

QByteArray RESTRequest::body() const
{
    return m_request->body();
}

bool RESTRequest::complete() const
{
    return m_request->successful();
}

bool RESTRequest::isHandler(const QMetaMethod &method)
{
    return method.methodSignature().endsWith("(RESTRequest*)");
}

void RESTRequest::finished()
{
    const QMetaObject *metaObject = m_listener->metaObject();
    const QString path = m_request->path();

    m_result.setStatusCode(404);
    m_result.setBody(QByteArray("Can not find ") + path.toLatin1());

    QString target;
    for (int i = metaObject->methodOffset(); i < metaObject->methodCount(); ++i) {
        const QMetaMethod method = metaObject->method(i);
        if (!isHandler(method))
            continue;
        if (target.isNull()) {
            QString pathPart = path;
            pathPart.replace(QLatin1Char('/'), QLatin1Char('_'));
            pathPart.replace(QLatin1Char('.'), QLatin1Char('_'));
            target = m_request->methodString().toLower() + pathPart.toLower();
        }
        QString pattern = QString::fromLatin1(method.name());
        pattern.replace(QStringLiteral("STAR"), QStringLiteral("*"), Qt::CaseSensitive);
        QRegExp expression(pattern, Qt::CaseSensitive);
        expression.setPatternSyntax(QRegExp::Wildcard);
        if (!expression.exactMatch(target))
            continue;

        static const int registered = qRegisterMetaType<RESTRequest *>("RESTRequest*");
        Q_UNUSED(registered)
        QMetaObject::invokeMethod(m_listener, method.name().constData(), Qt::DirectConnection,
                                  Q_ARG(RESTRequest *, this));
        break;
    }

    m_response->writeHead(m_result.statusCode());
    m_response->end(m_result.body());
    deleteLater();
}
