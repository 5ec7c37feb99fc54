#include "restoriginfilter.h"

#include "authority.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

const QByteArray ForbiddenBody =
        QByteArrayLiteral(R"({"Message":"Forbidden Origin","Status":"Fail"})");

// How long a browser may keep a preflight's answer, so that a web application does not ask
// before every request (browsers cap it lower themselves).
const QString PreflightMaxAge = QStringLiteral("600");

// An authority as Host or an origin names it for a page: port 0 is none a page comes from.
Authority webAuthority(const QString &text)
{
    Authority authority = parseAuthority(text);
    if (authority.port == 0)
        authority.valid = false;
    return authority;
}

// An origin, scheme://host[:port]; its port is the scheme's default when none is given.
struct Origin
{
    bool valid = false;
    QString scheme;
    Authority authority;

    int defaultPort() const
    {
        if (scheme == QLatin1String("http"))
            return 80;
        if (scheme == QLatin1String("https"))
            return 443;
        return -1;
    }
    int port() const { return authority.port >= 0 ? authority.port : defaultPort(); }

    // As a browser writes it: lower case, no default port.
    QString normalised() const
    {
        QString text = scheme + QLatin1String("://")
                + (authority.ipv6 ? QLatin1Char('[') + authority.host + QLatin1Char(']')
                                  : authority.host);
        if (authority.port >= 0 && authority.port != defaultPort())
            text += QLatin1Char(':') + QString::number(authority.port);
        return text;
    }
};

Origin parseOrigin(const QString &text)
{
    static const QRegularExpression form(
            QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#@]+)$"));
    Origin origin;
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return origin;
    origin.scheme = match.captured(1).toLower();
    origin.authority = webAuthority(match.captured(2));
    origin.valid = origin.authority.valid;
    return origin;
}

bool isToken(const QString &text)
{
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9!#$%&'*+.^_`|~-]+$"));
    return token.match(text).hasMatch();
}

bool hasFetchMetadata(const HeaderHash &headers)
{
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().startsWith(QLatin1String("sec-fetch-")))
            return true;
    }
    return false;
}

// What a page of the gateway's own origin, reached under an honest name, may send. The origin's
// scheme is the connection's: a page of another scheme is another origin.
bool sameOrigin(const HeaderHash &headers, const QString &hostName, const QString &scheme)
{
    const QString site = headers.value(QStringLiteral("sec-fetch-site"));
    if (site.compare(QLatin1String("cross-site"), Qt::CaseInsensitive) == 0
            || site.compare(QLatin1String("same-site"), Qt::CaseInsensitive) == 0)
        return false;

    const Authority host = webAuthority(headers.value(QStringLiteral("host")));
    if (!host.valid)
        return false;
    // A name that a page's own site could point here: only addresses and this machine's names.
    if (QHostAddress(host.host).isNull() && host.host != QLatin1String("localhost")
            && host.host != hostName)
        return false;

    const auto found = headers.constFind(QStringLiteral("origin"));
    if (found == headers.constEnd())
        return true;
    const Origin origin = parseOrigin(*found);
    if (!origin.valid || origin.scheme != scheme || origin.authority.host != host.host)
        return false;
    // Host leaves out the default port of the scheme, which is the origin's.
    return (host.port >= 0 ? host.port : origin.defaultPort()) == origin.port();
}

} // namespace

RESTOriginFilter::RESTOriginFilter(const QString &hostName)
    : m_hostName(hostName.toLower())
{
}

RESTOriginFilter::~RESTOriginFilter() = default;

bool RESTOriginFilter::allowOrigin(const QString &origin)
{
    const Origin parsed = parseOrigin(origin);
    if (!parsed.valid)
        return false;
    if (!m_allowed.contains(parsed.normalised()))
        m_allowed.append(parsed.normalised());
    return true;
}

bool RESTOriginFilter::allowed(const QHttpRequest &request) const
{
    if (m_allowed.isEmpty())
        return false;
    const auto found = request.headers().constFind(QStringLiteral("origin"));
    if (found == request.headers().constEnd())
        return false;
    const Origin origin = parseOrigin(*found);
    return origin.valid && m_allowed.contains(origin.normalised());
}

std::optional<RESTRequestFilter::Refusal> RESTOriginFilter::check(QHttpRequest &request)
{
    const HeaderHash &headers = request.headers();
    // Programs and other servers send neither: they pass untouched.
    if (!headers.contains(QStringLiteral("origin")) && !hasFetchMetadata(headers))
        return std::nullopt;

    if (allowed(request)) {
        const QString path = request.path().toLower();
        const bool endpoint = path.startsWith(QLatin1String("/login"))
                || path.startsWith(QLatin1String("/runquery"));
        if (request.method() != QHttpRequest::HTTP_OPTIONS || !endpoint
                || !headers.contains(QStringLiteral("access-control-request-method")))
            return std::nullopt;
        QStringList allowedHeaders{ QStringLiteral("content-type") };
        const QStringList asked = headers.value(QStringLiteral("access-control-request-headers"))
                                          .split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &name : asked) {
            const QString header = name.trimmed().toLower();
            if (isToken(header) && !allowedHeaders.contains(header))
                allowedHeaders.append(header);
        }
        Refusal preflight;
        preflight.statusCode = 204;
        preflight.headers = answerHeaders(request);
        preflight.headers.insert(
                QStringLiteral("Access-Control-Allow-Methods"), QStringLiteral("POST"));
        preflight.headers.insert(QStringLiteral("Access-Control-Allow-Headers"),
                allowedHeaders.join(QLatin1String(", ")));
        preflight.headers.insert(QStringLiteral("Access-Control-Max-Age"), PreflightMaxAge);
        return preflight;
    }

    const QString scheme = request.encrypted() ? QStringLiteral("https") : QStringLiteral("http");
    if (sameOrigin(headers, m_hostName, scheme))
        return std::nullopt;
    Refusal refusal;
    refusal.statusCode = 403;
    refusal.body = ForbiddenBody;
    return refusal;
}

HeaderHash RESTOriginFilter::answerHeaders(const QHttpRequest &request) const
{
    if (!allowed(request))
        return HeaderHash();
    // The origin exactly as the browser sent it: it compares the two byte for byte.
    return HeaderHash{
        { QStringLiteral("Access-Control-Allow-Origin"),
                request.headers().value(QStringLiteral("origin")) },
        { QStringLiteral("Vary"), QStringLiteral("Origin") },
    };
}
