/*
 * Works out from a request's method and path which permission it needs, then holds its bearer
 * token against that. check() asks needed() first, so a request that needs no token passes before
 * its Authorization header is read. Otherwise the token is looked up by its hash and its
 * permission bits are compared with the needed ones. The outcome is a refusal for the caller to
 * send, or a request marked with the token's name and permissions.
 */
#include "restaccess.h"

namespace {

const QByteArray UnauthorizedBody =
        QByteArrayLiteral(R"({"Message":"Unauthorized","Status":"Fail"})");
const QByteArray ForbiddenBody = QByteArrayLiteral(R"({"Message":"Forbidden","Status":"Fail"})");

// The token of an "Authorization: Bearer TOKEN" header (the scheme in any case), or an empty
// array.
QByteArray bearerToken(const QHttpRequest &request)
{
    const QString value = request.headers().value(QStringLiteral("authorization")).trimmed();
    const int blank = value.indexOf(QLatin1Char(' '));
    // A missing header gives an empty value, which has no blank, so it ends here as another scheme
    // does.
    if (blank < 0
            || value.leftRef(blank).compare(QLatin1String("Bearer"), Qt::CaseInsensitive) != 0)
        return QByteArray();
    return value.midRef(blank + 1).trimmed().toLatin1();
}

} // namespace

int RESTAccess::needed(const QHttpRequest &request)
{
    const QString path = request.path();
    // Handlers are found by the lower-cased path: so are the permissions.
    const QString lower = path.toLower();
    const QHttpRequest::HttpMethod method = request.method();
    if (method == QHttpRequest::HTTP_GET
            && (lower.startsWith(QLatin1String("/health")) || path == QLatin1String("/")
                    || path.startsWith(QLatin1String("/console/"))))
        return -1;
    if (method == QHttpRequest::HTTP_OPTIONS
            && request.headers().contains(QStringLiteral("access-control-request-method")))
        return -1;
    if (method == QHttpRequest::HTTP_POST && lower.startsWith(QLatin1String("/login")))
        return AccessTokens::Login;
    if (lower.startsWith(QLatin1String("/runquery")) || lower.startsWith(QLatin1String("/session")))
        return AccessTokens::Query | AccessTokens::Read;
    if (method == QHttpRequest::HTTP_GET && lower.startsWith(QLatin1String("/metrics")))
        return AccessTokens::Metrics;
    // A GET of /login ends here too, as only its POST is matched above; 0 still demands a known
    // token.
    return 0;
}

std::optional<RESTRequestFilter::Refusal> RESTAccess::check(QHttpRequest &request)
{
    if (!m_tokens)
        return std::nullopt;
    const int permission = needed(request);
    if (permission < 0)
        return std::nullopt;
    const QByteArray presented = bearerToken(request);
    const AccessTokens::Token *token = presented.isEmpty() ? nullptr : m_tokens->find(presented);
    RESTRequestFilter::Refusal refusal;
    if (!token) {
        refusal.statusCode = 401;
        refusal.body = UnauthorizedBody;
        refusal.headers.insert(
                QStringLiteral("WWW-Authenticate"), QStringLiteral("Bearer realm=\"dbgateway\""));
        return refusal;
    }
    request.setUser(token->name);
    // One shared bit is enough: /runquery needs 0x2 | 0x4 = 6, so a token with only Read (4)
    // passes and one with only Metrics (8) gets 403.
    if (permission != 0 && !(token->permissions & permission)) {
        refusal.statusCode = 403;
        refusal.body = ForbiddenBody;
        return refusal;
    }
    request.setGrants(token->permissions);
    return std::nullopt;
}
