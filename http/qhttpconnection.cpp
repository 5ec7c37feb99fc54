#include "qhttpconnection.h"

#include "qhttpresponse.h"

#include <QHostAddress>
#include <QMetaEnum>
#include <QTcpSocket>
#include <QTimerEvent>

#include <http_parser.h>

namespace {

QHttpConnection *connectionOf(http_parser *parser)
{
    return static_cast<QHttpConnection *>(parser->data);
}

// Maps the parser's method onto HttpMethod by name: M-SEARCH is HTTP_MSEARCH, and a method
// without a key is UnknownMethod.
int methodFromParser(unsigned int parserMethod)
{
    static const QMetaEnum methods = QMetaEnum::fromType<QHttpRequest::HttpMethod>();
    QByteArray key("HTTP_");
    key += http_method_str(static_cast<http_method>(parserMethod));
    key.replace('-', QByteArray());
    bool found = false;
    const int value = methods.keyToValue(key.constData(), &found);
    return found ? value : QHttpRequest::UnknownMethod;
}

QString httpVersion(unsigned short major, unsigned short minor)
{
    // The two that nearly every request has, without formatting.
    if (major == 1 && minor == 1)
        return QStringLiteral("1.1");
    if (major == 1 && minor == 0)
        return QStringLiteral("1.0");
    return QStringLiteral("%1.%2").arg(major).arg(minor);
}

QUrl urlFromParts(const QByteArray &bytes, const http_parser_url &parts)
{
    auto part = [&](int field) {
        if (!(parts.field_set & (1 << field)))
            return QString();
        return QString::fromLatin1(
                bytes.constData() + parts.field_data[field].off, parts.field_data[field].len);
    };

    QUrl url;
    url.setScheme(part(UF_SCHEMA));
    url.setHost(part(UF_HOST), QUrl::DecodedMode);
    url.setPath(part(UF_PATH), QUrl::DecodedMode);
    url.setQuery(part(UF_QUERY), QUrl::TolerantMode);
    url.setFragment(part(UF_FRAGMENT), QUrl::TolerantMode);
    url.setUserInfo(part(UF_USERINFO), QUrl::TolerantMode);
    if (parts.field_set & (1 << UF_PORT))
        url.setPort(parts.port);
    return url;
}

} // namespace

QHttpConnection::QHttpConnection(QTcpSocket *socket, QObject *parent)
    : QObject(parent)
    , peerSocket(socket)
    , requestParser(new http_parser)
    , parserCallbacks(new http_parser_settings)
{
    // The socket arrives as a child of the acceptor; this connection destroys it, so it must not
    // be destroyed a second time with the acceptor.
    peerSocket->setParent(this);

    http_parser_init(requestParser, HTTP_REQUEST);
    http_parser_settings_init(parserCallbacks);
    parserCallbacks->on_message_begin = messageBegin;
    parserCallbacks->on_url = url;
    parserCallbacks->on_header_field = headerField;
    parserCallbacks->on_header_value = headerValue;
    parserCallbacks->on_headers_complete = headersComplete;
    parserCallbacks->on_body = body;
    parserCallbacks->on_message_complete = messageComplete;
    requestParser->data = this;

    connect(socket, &QTcpSocket::readyRead, this, &QHttpConnection::parseRequest);
    connect(socket, &QTcpSocket::disconnected, this, &QHttpConnection::socketDisconnected);
    connect(socket, &QTcpSocket::bytesWritten, this, &QHttpConnection::updateWriteCount);
}

QHttpConnection::~QHttpConnection()
{
    // Unfinished responses still learn of the end through destroyed(), but the done() they emit
    // then must not reach a connection that is half destroyed. A finished response has said
    // done() already and is about to delete itself: it hears nothing more.
    for (const QPointer<QHttpResponse> &response : qAsConst(m_responses)) {
        if (!response)
            continue;
        disconnect(response, nullptr, this, nullptr);
        if (response->m_finished)
            disconnect(this, nullptr, response, nullptr);
    }

    // Nor may the socket's: closing it here emits disconnected(), which would end a cut-off
    // request and run its handler against this half-destroyed connection.
    peerSocket->disconnect(this);
    delete peerSocket;
    peerSocket = nullptr;
    delete requestParser;
    delete parserCallbacks;

    // Nothing can answer these any more.
    for (const QPointer<QHttpRequest> &request : qAsConst(m_requests)) {
        if (request)
            request->deleteLater();
    }
}

void QHttpConnection::setIdleTimeout(int msecs)
{
    m_idleTimeout = msecs;
    if (!activeRequest || activeRequest->m_successful)
        restartIdleTimer();
}

void QHttpConnection::restartIdleTimer()
{
    if (m_idleTimeout > 0 && !m_closing)
        m_idleTimer.start(m_idleTimeout, this);
    else
        m_idleTimer.stop();
}

void QHttpConnection::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_idleTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // No complete request head in time: close without an answer.
    m_idleTimer.stop();
    m_closing = true;
    peerSocket->abort();
}

namespace {

// How much of a large answer the socket's buffer holds at a time.
const qint64 SocketPiece = 256 * 1024;

} // namespace

void QHttpConnection::write(const QByteArray &data)
{
    // A connection that is closing or gone has nowhere to put an answer.
    if (m_closing || peerSocket->state() != QAbstractSocket::ConnectedState)
        return;
    bytesQueued += data.size();
    if (m_unsent.isEmpty() && peerSocket->bytesToWrite() + data.size() <= SocketPiece) {
        peerSocket->write(data);
        return;
    }
    m_unsent.append(data); // shares the bytes, copies nothing
    feedSocket();
}

void QHttpConnection::feedSocket()
{
    while (!m_unsent.isEmpty() && peerSocket->bytesToWrite() < SocketPiece
           && peerSocket->state() == QAbstractSocket::ConnectedState) {
        const QByteArray &first = m_unsent.first();
        const int piece = static_cast<int>(qMin<qint64>(SocketPiece, first.size() - m_unsentOffset));
        peerSocket->write(first.constData() + m_unsentOffset, piece);
        m_unsentOffset += piece;
        if (m_unsentOffset == first.size()) {
            m_unsent.removeFirst();
            m_unsentOffset = 0;
        }
    }
    if (m_unsent.isEmpty() && m_closeWhenSent) {
        m_closeWhenSent = false;
        peerSocket->disconnectFromHost();
    }
}

void QHttpConnection::flush()
{
    feedSocket();
    peerSocket->flush();
}

void QHttpConnection::waitForBytesWritten()
{
    feedSocket();
    peerSocket->waitForBytesWritten(30000);
}

void QHttpConnection::updateWriteCount(qint64 count)
{
    feedSocket();
    bytesConfirmed += count;
    if (bytesConfirmed == bytesQueued) {
        bytesQueued = 0;
        bytesConfirmed = 0;
        emit allBytesWritten();
    }
}

void QHttpConnection::parseRequest()
{
    while (peerSocket->bytesAvailable() > 0) {
        const QByteArray bytes = peerSocket->readAll();
        if (m_closing)
            continue; // nothing after a closing answer or a rejected request is read
        http_parser_execute(requestParser, parserCallbacks, bytes.constData(),
                static_cast<size_t>(bytes.size()));
        if (!m_closing && HTTP_PARSER_ERRNO(requestParser) != HPE_OK)
            rejectRequest(m_rejectStatus ? m_rejectStatus : 400);
    }
}

void QHttpConnection::rejectRequest(int statusCode)
{
    QHttpResponse *response = new QHttpResponse(this);
    response->m_keepAlive = false;
    m_responses.append(response);
    connect(this, &QObject::destroyed, response, &QHttpResponse::connectionClosed);
    connect(response, &QHttpResponse::done, this, &QHttpConnection::responseDone);
    response->writeHead(statusCode);
    response->end(); // marked last: the socket closes once the bytes are out

    // An announced request still hears its end once; whatever it answers goes nowhere.
    m_closing = true;
    m_idleTimer.stop();
    if (QHttpRequest *request = activeRequest) {
        activeRequest = nullptr;
        if (!request->m_ended)
            endRequest(request);
    }
}

void QHttpConnection::endRequest(QHttpRequest *request)
{
    request->m_ended = true;
    if (request->m_announced)
        emit request->end();
    releaseIfDone(request);
}

void QHttpConnection::releaseIfDone(QHttpRequest *request)
{
    // A request is released once nothing can read it any more: its message has ended, and its
    // response has finished or was never handed out.
    if (!request->m_ended || (request->m_announced && !request->m_answered))
        return;
    m_requests.removeOne(request);
    request->deleteLater();
}

void QHttpConnection::responseDone()
{
    QHttpResponse *response = qobject_cast<QHttpResponse *>(sender());
    if (!response)
        return;
    if (QHttpRequest *request = response->m_request) {
        response->m_request = nullptr;
        request->m_answered = true;
        releaseIfDone(request);
    }
    // The answer is whole: hand it to the system now rather than once the socket reports room.
    if (peerSocket->state() == QAbstractSocket::ConnectedState)
        flush();
    if (response->m_last && !m_closing) {
        m_closing = true;
        m_idleTimer.stop();
        // The socket closes once its own buffer is empty; what it has not been given yet goes
        // first. The close waits for the event loop, so that what the parser is reading now
        // still reaches the request.
        if (m_unsent.isEmpty()) {
            QTcpSocket *socket = peerSocket;
            QMetaObject::invokeMethod(
                    socket, [socket] { socket->disconnectFromHost(); }, Qt::QueuedConnection);
        } else {
            m_closeWhenSent = true;
        }
    }
}

void QHttpConnection::socketDisconnected()
{
    deleteLater();
    m_closing = true;
    m_idleTimer.stop();
    if (QHttpRequest *request = activeRequest) {
        activeRequest = nullptr;
        if (!request->m_successful && !request->m_ended)
            endRequest(request);
    }
}

void QHttpConnection::invalidateRequest()
{
    if (sender() == activeRequest)
        activeRequest = nullptr;
}

void QHttpConnection::insertPendingHeader()
{
    headerMap.insert(pendingField.toLower(), pendingValue);
    pendingField = QString();
    pendingValue = QString();
}

/* Parser callbacks */

int QHttpConnection::messageBegin(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    if (connection->m_closing)
        return 1; // stop: nothing after a closing answer is handled

    connection->headerMap.clear();
    connection->urlBuffer.clear();
    connection->urlBuffer.reserve(128);
    connection->pendingField = QString();
    connection->pendingValue = QString();
    connection->m_bodyReceived = 0;

    QHttpRequest *request = new QHttpRequest(connection);
    connection->activeRequest = request;
    connection->m_requests.append(request);
    connection->m_responses.removeAll(nullptr);
    connect(request, &QObject::destroyed, connection, &QHttpConnection::invalidateRequest);
    return 0;
}

int QHttpConnection::url(http_parser *parser, const char *at, size_t length)
{
    connectionOf(parser)->urlBuffer.append(at, static_cast<int>(length));
    return 0;
}

int QHttpConnection::headerField(http_parser *parser, const char *at, size_t length)
{
    QHttpConnection *connection = connectionOf(parser);
    // The parser calls this again for the next piece of the same name, or for the next name
    // once a value has come: a value (even an empty one) ends the header before.
    if (connection->m_valueSeen) {
        connection->insertPendingHeader();
        connection->m_valueSeen = false;
    }
    connection->pendingField.append(QLatin1String(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::headerValue(http_parser *parser, const char *at, size_t length)
{
    QHttpConnection *connection = connectionOf(parser);
    connection->m_valueSeen = true;
    connection->pendingValue.append(QLatin1String(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::headersComplete(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    QHttpRequest *request = connection->activeRequest;
    if (!request)
        return 0;

    // Refuse a body that is declared too large before any of it is read.
    if (!(parser->flags & F_CHUNKED) && parser->content_length != ULLONG_MAX
            && parser->content_length > static_cast<quint64>(MaxBodySize)) {
        connection->m_rejectStatus = 413;
        return -1;
    }

    request->setMethod(static_cast<QHttpRequest::HttpMethod>(methodFromParser(parser->method)));
    request->setHttpVersion(httpVersion(parser->http_major, parser->http_minor));

    http_parser_url parts;
    http_parser_url_init(&parts);
    http_parser_parse_url(connection->urlBuffer.constData(),
            static_cast<size_t>(connection->urlBuffer.size()), parser->method == HTTP_CONNECT,
            &parts);
    request->setUrl(urlFromParts(connection->urlBuffer, parts));

    if (connection->m_valueSeen || !connection->pendingField.isEmpty())
        connection->insertPendingHeader();
    connection->m_valueSeen = false;
    request->setHeaders(connection->headerMap);

    request->setRemoteAddress(connection->peerSocket->peerAddress().toString());
    request->setRemotePort(connection->peerSocket->peerPort());

    QHttpResponse *response = new QHttpResponse(connection);
    if (parser->http_major < 1 || parser->http_minor < 1)
        response->m_keepAlive = false;
    response->m_request = request;
    connection->m_responses.append(response);
    connect(connection, &QObject::destroyed, response, &QHttpResponse::connectionClosed);
    connect(response, &QHttpResponse::done, connection, &QHttpConnection::responseDone);

    connection->m_idleTimer.stop();
    request->m_announced = true;
    emit connection->newRequest(request, response);
    return 0;
}

int QHttpConnection::body(http_parser *parser, const char *at, size_t length)
{
    QHttpConnection *connection = connectionOf(parser);
    // Chunked bodies declare no length: count them as they come.
    connection->m_bodyReceived += static_cast<qint64>(length);
    if (connection->m_bodyReceived > MaxBodySize) {
        connection->m_rejectStatus = 413;
        return -1;
    }
    if (QHttpRequest *request = connection->activeRequest)
        emit request->data(QByteArray(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::messageComplete(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    if (QHttpRequest *request = connection->activeRequest) {
        request->setSuccessful(true);
        connection->endRequest(request);
    }
    connection->restartIdleTimer();
    return 0;
}
