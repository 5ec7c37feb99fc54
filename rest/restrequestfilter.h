#ifndef REST_RESTREQUESTFILTER_H
#define REST_RESTREQUESTFILTER_H

#include "qhttprequest.h"

#include <QByteArray>

#include <optional>

// A check that the REST server runs on every request as soon as its head is complete, before it
// routes the request. A filter may refuse the request with a canned answer: the request is then
// neither routed nor handled, its body is not read, and its connection closes after the answer.
// A filter may mark a request it lets through (RESTAccess gives it its token's name), and add
// headers to the answers of the requests it lets through.
// Filters are registered with RESTServer::addFilter(), which does not own them.
class RESTRequestFilter
{
public:
    struct Refusal
    {
        int statusCode = 0;
        QByteArray body;
        // Sent before the automatic Connection and Date lines. The close of the connection marks
        // the end of the body, so Connection, Content-Length and Transfer-Encoding are not sent.
        HeaderHash headers;
    };

    RESTRequestFilter() = default;
    virtual ~RESTRequestFilter() = default;

    // The answer that refuses the request (or answers it at once, as a browser's preflight is
    // answered), or nothing to let it through.
    virtual std::optional<Refusal> check(QHttpRequest &request) = 0;
    // Headers that the answer to a request let through carries, whoever writes it.
    virtual HeaderHash answerHeaders(const QHttpRequest &request) const
    {
        Q_UNUSED(request)
        return HeaderHash();
    }

private:
    Q_DISABLE_COPY(RESTRequestFilter)
};

#endif // REST_RESTREQUESTFILTER_H
