#ifndef REST_RESTORIGINFILTER_H
#define REST_RESTORIGINFILTER_H

#include "restrequestfilter.h"

#include <QString>
#include <QStringList>

// Keeps web pages from driving the server. A browser names the page behind a request in Origin
// and Sec-Fetch-* headers; programs send neither, and their requests pass untouched. A browser
// request is refused (403 Forbidden Origin) when it comes from another site (Origin's scheme is
// not the connection's, its host and port are not the Host header's, or Sec-Fetch-Site says
// cross-site or same-site), or when its
// Host is a name other than localhost or this machine's (a DNS name rebound to this address).
// Origins admitted with allowOrigin() pass: their answers name them in
// Access-Control-Allow-Origin, and their preflight to /login and /runquery is answered 204.
class RESTOriginFilter : public RESTRequestFilter
{
public:
    // `hostName` is this machine's name, also accepted in Host.
    explicit RESTOriginFilter(const QString &hostName);
    ~RESTOriginFilter() override;

    // Admits the web application at `origin` (scheme://host[:port]); false when it is not one.
    bool allowOrigin(const QString &origin);

    std::optional<Refusal> check(QHttpRequest &request) override;
    HeaderHash answerHeaders(const QHttpRequest &request) const override;

private:
    bool allowed(const QHttpRequest &request) const;

    QString m_hostName;
    QStringList m_allowed; // normalised
};

#endif // REST_RESTORIGINFILTER_H
