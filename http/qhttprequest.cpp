#include "qhttprequest.h"

#include <QMetaEnum>

namespace {
const QUrl &placeholderUrl()
{
    static const QUrl url(QStringLiteral("http://localhost/"), QUrl::TolerantMode);
    return url;
}
} // namespace

QHttpRequest::QHttpRequest(QHttpConnection *connection, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_url(placeholderUrl())
{
}

QHttpRequest::~QHttpRequest() = default;

QString QHttpRequest::methodString() const
{
    static const QMetaEnum methods = QMetaEnum::fromType<HttpMethod>();
    return QString::fromLatin1(methods.valueToKey(m_method));
}

QString QHttpRequest::path() const
{
    // The connection set the path in decoded mode, so a fully decoded read gives the path exactly
    // as the request line had it: "%20" stays three characters.
    return m_url.path(QUrl::FullyDecoded);
}

void QHttpRequest::storeBody()
{
    connect(this, &QHttpRequest::data, this, &QHttpRequest::appendBody, Qt::UniqueConnection);
}

void QHttpRequest::appendBody(const QByteArray &body)
{
    m_body.append(body);
}
