#ifndef GATEWAY_METRICSLISTENER_H
#define GATEWAY_METRICSLISTENER_H

#include "restrequestlistener.h"

#include <QStringList>

class Metrics;
class RESTRequest;

// GET /metrics: the metrics' text as Prometheus scrapes it, rendered at each request without
// touching a database. Any other method or path under its prefix answers as an unknown path does
// everywhere. Registered before the listener of "/", which would otherwise take its path. It reads
// the metrics, which outlive it.
class MetricsListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit MetricsListener(const Metrics &metrics, QObject *parent = nullptr);
    ~MetricsListener() override;

    // The paths the gateway serves, each counted under a label of its own in the requests'
    // counter; every other path counts as "other".
    static QStringList countedPaths();

public slots:
    void http_get_metrics(RESTRequest *request);

private:
    Q_DISABLE_COPY(MetricsListener)

    const Metrics &m_metrics;
};

#endif // GATEWAY_METRICSLISTENER_H
