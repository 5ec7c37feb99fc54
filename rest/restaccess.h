#ifndef REST_RESTACCESS_H
#define REST_RESTACCESS_H

#include "accesstokens.h"
#include "restrequestfilter.h"

#include <memory>

// Who may use the server: with tokens set, a request needs "Authorization: Bearer TOKEN" naming a
// token that has the permission its path needs (POST /login: login; /runquery and /session:
// query or read; GET /metrics: metrics; any other path: any token). GET /health, the console
// page's files and a browser's preflight need none. A request without a known token is answered
// 401, one whose token lacks the permission 403. A request let through carries its token's name
// and permissions (QHttpRequest::user(), grants()). Without tokens every request passes.
// Registered as a filter after the others, it looks only at requests they let through.
class RESTAccess : public RESTRequestFilter
{
public:
    RESTAccess() = default;

    // The tokens from now on; requests checked already keep what they were given. Null: none
    // are needed.
    void setTokens(std::shared_ptr<const AccessTokens> tokens) { m_tokens = std::move(tokens); }
    bool enabled() const { return m_tokens != nullptr; }

    // The permission the request needs: an AccessTokens::Permission, several of which any one
    // will do, 0 for any token, or -1 for none.
    static int needed(const QHttpRequest &request);

    // The refusal, or nothing with the request marked with its token.
    std::optional<Refusal> check(QHttpRequest &request) override;

private:
    std::shared_ptr<const AccessTokens> m_tokens;
};

#endif // REST_RESTACCESS_H
