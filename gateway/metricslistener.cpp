/*
 * Answers a metrics request with status 200 and text rendered at that moment, under the content
 * type the Metrics class declares. The listener keeps a reference, not a copy, so what is counted
 * after its construction shows up too.
 */
#include "metricslistener.h"

#include "metrics.h"
#include "restrequest.h"

MetricsListener::MetricsListener(const Metrics &metrics, QObject *parent)
    : RESTRequestListener(QStringLiteral("/metrics"), parent)
    , m_metrics(metrics)
{
}

MetricsListener::~MetricsListener() = default;

QStringList MetricsListener::countedPaths()
{
    return { QStringLiteral("/login"), QStringLiteral("/runquery"), QStringLiteral("/session"),
        QStringLiteral("/health"), QStringLiteral("/metrics"), QStringLiteral("/") };
}

void MetricsListener::http_get_metrics(RESTRequest *request)
{
    RESTResult &result = request->result();
    result.setStatusCode(200);
    result.setHeader(QStringLiteral("Content-Type"), QLatin1String(Metrics::ContentType));
    result.setBody(m_metrics.render());
}
