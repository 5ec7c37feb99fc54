#include "qhttpconnection.h"

#include "authority.h"
#include "metrics.h"
#include "qhttpresponse.h"

#include <QHostAddress>
#include <QMetaEnum>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimerEvent>

#include <algorithm>

#include <sys/socket.h>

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

// The request's path for the access log: bytes outside printable ASCII are percent-encoded, so
// that a path cannot break its line or carry terminal controls.
QByteArray loggedPath(const QByteArray &path)
{
    QByteArray logged;
    logged.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f) {
            logged += c;
        } else {
            logged += '%';
            logged += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
    }
    return logged;
}

int defaultPort(const QByteArray &scheme)
{
    if (scheme.compare("https", Qt::CaseInsensitive) == 0)
        return 443;
    return scheme.compare("http", Qt::CaseInsensitive) == 0 ? 80 : -1;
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
    , m_socket(socket)
    , m_parser(new http_parser)
    , m_parserSettings(new http_parser_settings)
    , m_plainSocket(!qobject_cast<QSslSocket *>(socket))
{
    // The socket arrives as a child of the acceptor; this connection destroys it, so it must not
    // be destroyed a second time with the acceptor.
    m_socket->setParent(this);

    http_parser_init(m_parser, HTTP_REQUEST);
    http_parser_settings_init(m_parserSettings);
    m_parserSettings->on_message_begin = messageBegin;
    m_parserSettings->on_url = url;
    m_parserSettings->on_header_field = headerField;
    m_parserSettings->on_header_value = headerValue;
    m_parserSettings->on_headers_complete = headersComplete;
    m_parserSettings->on_body = body;
    m_parserSettings->on_message_complete = messageComplete;
    m_parser->data = this;

    connect(socket, &QTcpSocket::readyRead, this, &QHttpConnection::parseRequest);
    connect(socket, &QTcpSocket::disconnected, this, &QHttpConnection::socketDisconnected);
    connect(socket, &QTcpSocket::bytesWritten, this, &QHttpConnection::updateWriteCount);
}

QHttpConnection::~QHttpConnection()
{
    close(CloseReason::ServerGone);

    // Unfinished responses still learn of the end through destroyed(), but the done() they emit
    // then must not reach a connection that is half destroyed. A finished response has said
    // done() already and is about to delete itself: it hears nothing more.
    for (const Exchange &exchange : qAsConst(m_exchanges)) {
        QHttpResponse *response = exchange.response;
        if (!response)
            continue;
        disconnect(response, nullptr, this, nullptr);
        if (response->m_finished)
            disconnect(this, nullptr, response, nullptr);
    }

    // Nor may the socket's: closing it here emits disconnected(), which would end a cut-off
    // request and run its handler against this half-destroyed connection.
    m_socket->disconnect(this);
    delete m_socket;
    m_socket = nullptr;
    delete m_parser;
    delete m_parserSettings;

    // Nothing can answer these any more.
    for (const Exchange &exchange : qAsConst(m_exchanges)) {
        if (exchange.request)
            exchange.request->deleteLater();
    }
}

namespace {

// How much of a large answer the socket's buffer holds at a time.
const qint64 SocketPiece = 256 * 1024;

// What each phase's limit is, whether progress in the phase starts it again, and how the
// connection ends when it runs out.
struct PhaseRule
{
    int QHttpConnection::Limits::*limit;
    bool rearmOnProgress;
    QHttpConnection::CloseReason expiry;
};

const PhaseRule &ruleOf(QHttpConnection::Phase phase)
{
    using Limits = QHttpConnection::Limits;
    using Reason = QHttpConnection::CloseReason;
    static const PhaseRule rules[] = {
        { &Limits::head, false, Reason::HeadTimeout }, // Head
        { &Limits::body, true, Reason::BodyTimeout }, // Body
        { nullptr, false, Reason::None }, // Handling: the handler's own business
        { &Limits::write, true, Reason::WriteTimeout }, // Writing
        { nullptr, false, Reason::None }, // Closing
    };
    return rules[static_cast<int>(phase)];
}

} // namespace

void QHttpConnection::setLimits(const Limits &limits)
{
    m_limits = limits;
    armPhaseTimer();
}

void QHttpConnection::setMetrics(Metrics *metrics)
{
    m_metrics = metrics;
}

void QHttpConnection::setBodyBudget(std::shared_ptr<BodyBudget> budget)
{
    m_bodyBudget = std::move(budget);
}

bool QHttpConnection::chargeBody(qint64 bytes)
{
    if (!m_bodyBudget)
        return true;
    // A chunked body, charged nothing at its head, needs room for its first byte.
    if (m_bodyBudget->held + qMax<qint64>(bytes, 1) > m_bodyBudget->limit)
        return false;
    m_bodyBudget->held += bytes;
    m_bodyCharge += bytes;
    return true;
}

void QHttpConnection::releaseBody()
{
    if (m_bodyBudget)
        m_bodyBudget->held -= m_bodyCharge;
    m_bodyCharge = 0;
}

void QHttpConnection::bodyProgress(qint64 bytes)
{
    m_paceBytes += bytes;
    if (m_paceBytes * 1000 < MinBodyRate * m_paceMark.elapsed())
        return;
    m_paceMark.start();
    m_paceBytes = 0;
    if (m_phase == Phase::Body && ruleOf(Phase::Body).rearmOnProgress)
        armPhaseTimer();
}

void QHttpConnection::setAccessLog(bool on)
{
    m_accessLog = on;
    if (!on)
        return;
    QHostAddress address = m_socket->peerAddress();
    // A dual-stack listener sees an IPv4 peer as an IPv4-mapped IPv6 address.
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped)
        address = QHostAddress(ipv4);
    m_peer = address.toString().toLatin1();
}

bool QHttpConnection::answerPending() const
{
    for (const Exchange &exchange : m_exchanges) {
        if (exchange.stage == Exchange::Ended && exchange.response
                && !exchange.response->m_finished)
            return true;
    }
    return false;
}

QHttpConnection::Phase QHttpConnection::currentPhase() const
{
    const bool open = m_closeReason == CloseReason::None;
    bool reading = false;
    for (const Exchange &exchange : m_exchanges)
        reading = reading || exchange.stage == Exchange::Body;
    if (open && reading)
        return Phase::Body;
    if (open && answerPending())
        return Phase::Handling;
    if (!m_outgoing.empty()
            || (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState
                    && m_socket->bytesToWrite() > 0))
        return Phase::Writing;
    return open ? Phase::Head : Phase::Closing;
}

void QHttpConnection::updatePhase()
{
    const Phase phase = currentPhase();
    if (phase == m_phase)
        return;
    m_phase = phase;
    if (phase == Phase::Writing) {
        m_writingSince.start();
        m_bytesDrained = 0;
    }
    armPhaseTimer();
}

bool QHttpConnection::drainsTooSlowly() const
{
    if (m_phase != Phase::Writing || m_limits.write <= 0 || m_limits.drainRate <= 0)
        return false;
    const qint64 elapsed = m_writingSince.elapsed();
    return elapsed > m_limits.write && m_bytesDrained * 1000 < qint64(m_limits.drainRate) * elapsed;
}

void QHttpConnection::armPhaseTimer()
{
    const PhaseRule &rule = ruleOf(m_phase);
    const int limit = rule.limit ? m_limits.*rule.limit : 0;
    if (limit > 0)
        m_phaseTimer.start(limit, this);
    else
        m_phaseTimer.stop();
}

void QHttpConnection::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_phaseTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    m_phaseTimer.stop();
    close(ruleOf(m_phase).expiry);
}

void QHttpConnection::close(CloseReason reason)
{
    if (reason == CloseReason::None)
        return;
    // Once on its way out, a connection still hears of the socket's end and the server's, and
    // may still be dropped: a graceful close waits for a peer that may never read.
    const bool drop = reason == CloseReason::HeadTimeout || reason == CloseReason::WriteTimeout
            || reason == CloseReason::BodySourceFailed;
    if (m_closeReason != CloseReason::None && !drop && reason != CloseReason::PeerClosed
            && reason != CloseReason::ServerGone)
        return;

    // Whatever the reason, no more of a body is read.
    releaseBody();
    switch (reason) {
    case CloseReason::AnswerSent:
        m_closeReason = reason;
        closeAfterSending();
        break;
    case CloseReason::BadRequest:
    case CloseReason::TooLarge:
    case CloseReason::Busy:
    case CloseReason::BodyTimeout:
        // The canned answer goes out while the connection still takes bytes; after it nothing.
        answerAndClose(reason == CloseReason::BadRequest  ? 400
                        : reason == CloseReason::TooLarge ? 413
                        : reason == CloseReason::Busy     ? 503
                                                          : 408);
        m_closeReason = reason;
        closeAfterSending();
        endActiveRequest(reason);
        break;
    case CloseReason::HeadTimeout:
    case CloseReason::WriteTimeout:
    case CloseReason::BodySourceFailed:
        m_closeReason = reason;
        endActiveRequest(reason);
        dropOutgoing();
        m_socket->abort(); // disconnected() follows, and with it the rest
        break;
    case CloseReason::PeerClosed:
        if (m_closeReason == CloseReason::None)
            m_closeReason = reason;
        deleteLater();
        dropOutgoing(); // answer devices are freed now
        endActiveRequest(reason);
        break;
    case CloseReason::ServerGone:
        // Nothing is emitted from a destructor: no handler may run against this connection.
        if (m_closeReason == CloseReason::None)
            m_closeReason = reason;
        m_phase = Phase::Closing;
        m_phaseTimer.stop();
        dropOutgoing();
        return;
    case CloseReason::None:
        break;
    }
    updatePhase();
}

void QHttpConnection::closeAfterSending()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    flush();
    // The socket closes once its own buffer is empty; what it has not been given yet goes first
    // (feedSocket() closes it then). The close waits for the event loop, so that what the parser
    // is reading now still reaches the request.
    if (m_outgoing.empty()) {
        QTcpSocket *socket = m_socket;
        QMetaObject::invokeMethod(
                socket, [socket] { socket->disconnectFromHost(); }, Qt::QueuedConnection);
    }
}

void QHttpConnection::answerAndClose(int statusCode)
{
    // Not linked to responseDone(): close() takes care of the connection itself.
    QHttpResponse *response = new QHttpResponse(this);
    response->m_keepAlive = false;
    QByteArray body;
    if (statusCode == 503) {
        // The one canned answer with a body: a client may try again once bodies have ended.
        response->setHeader(QStringLiteral("Retry-After"), QStringLiteral("1"));
        body = QByteArrayLiteral(R"({"Message":"Server Busy","Status":"Fail"})");
    }
    response->writeHead(statusCode);
    response->end(body);
    if (!recordsAnswers())
        return;
    // The request being read, if any; an ended one is an earlier exchange.
    const Exchange *exchange = m_activeRequest ? exchangeOf(m_activeRequest) : nullptr;
    AccessEntry entry;
    if (exchange && exchange->stage != Exchange::Ended)
        entry = exchange->access;
    else
        entry.started = m_readAt;
    entry.status = statusCode;
    entry.bodyBytes = body.size();
    logWhenSent(std::move(entry));
}

void QHttpConnection::logWhenSent(AccessEntry entry)
{
    if (m_outgoing.empty()) {
        answerFinished(entry);
        return;
    }
    Outgoing mark;
    mark.logMark = true;
    mark.access = std::move(entry);
    m_outgoing.push_back(std::move(mark));
}

void QHttpConnection::answerFinished(const AccessEntry &entry)
{
    // Answers go out in order, so the device bytes read since the last line are this answer's.
    const qint64 bodyBytes = entry.bodyBytes + m_deviceBytes;
    m_deviceBytes = 0;
    const qint64 nsecs = entry.started.isValid() ? entry.started.nsecsElapsed() : 0;
    if (m_metrics)
        m_metrics->answerSent(entry.pathIndex, entry.status, bodyBytes, nsecs);
    if (!m_accessLog)
        return;
    // With tokens on, the line ends with the token's name.
    const char *const user = !m_logUsers ? "" : entry.user.isEmpty() ? "-" : entry.user.constData();
    qDebug("%s %s %s %d %lld %.2f%s%s", m_peer.constData(),
            entry.method.isEmpty() ? "-" : entry.method.constData(),
            entry.path.isEmpty() ? "-" : entry.path.constData(), entry.status, bodyBytes,
            nsecs / 1e6, m_logUsers ? " " : "", user);
}

void QHttpConnection::dropOutgoing()
{
    // Answers cut off part-way are logged with what they had given.
    for (const Outgoing &outgoing : m_outgoing) {
        if (outgoing.logMark)
            answerFinished(outgoing.access);
    }
    m_outgoing.clear();
}

void QHttpConnection::endActiveRequest(CloseReason reason)
{
    QHttpRequest *request = m_activeRequest;
    m_activeRequest = nullptr;
    Exchange *exchange = request ? exchangeOf(request) : nullptr;
    if (!exchange || exchange->stage == Exchange::Ended)
        return;
    if (exchange->stage == Exchange::Body && !request->m_successful) {
        // Cut off by its peer it is still handled with what arrived; ended here it is not.
        request->m_refused = reason != CloseReason::PeerClosed;
        endExchange(*exchange);
    } else {
        exchange->stage = Exchange::Ended;
        releaseDone();
    }
}

QHttpConnection::Exchange *QHttpConnection::exchangeOf(const QHttpRequest *request)
{
    for (Exchange &exchange : m_exchanges) {
        if (exchange.request == request)
            return &exchange;
    }
    return nullptr;
}

void QHttpConnection::endExchange(Exchange &exchange)
{
    exchange.endDue = exchange.stage == Exchange::Body;
    exchange.stage = Exchange::Ended;
    updatePhase(); // the handler that end() runs sees the phase it runs in
    // Inside the parser the end waits until it has returned.
    if (!m_inParser)
        dispatchEnded();
}

bool QHttpConnection::dispatchEnded()
{
    QPointer<QHttpConnection> self = this;
    for (int i = 0; i < m_exchanges.size(); ++i) {
        if (!m_exchanges.at(i).endDue)
            continue;
        m_exchanges[i].endDue = false;
        if (QHttpRequest *request = m_exchanges.at(i).request) {
            emit request->end();
            if (!self)
                return false;
        }
    }
    releaseDone();
    return true;
}

void QHttpConnection::releaseDone()
{
    // A request is released once nothing can read it any more: its message has ended, and its
    // response has finished or was never handed out.
    for (Exchange &exchange : m_exchanges) {
        if (exchange.request && exchange.stage == Exchange::Ended
                && (!exchange.response || exchange.response->m_finished)) {
            exchange.request->deleteLater();
            exchange.request = nullptr;
        }
    }
}

bool QHttpConnection::write(const QByteArray &data)
{
    // A connection that is closing or gone has nowhere to put an answer.
    if (m_closeReason != CloseReason::None || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    m_bytesQueued += data.size();
    if (m_outgoing.empty() && m_socket->bytesToWrite() + data.size() <= SocketPiece) {
        sendToSocket(data.constData(), data.size());
        return true;
    }
    Outgoing outgoing;
    outgoing.bytes = data; // shares the bytes, copies nothing
    m_outgoing.push_back(std::move(outgoing));
    feedSocket();
    return true;
}

void QHttpConnection::write(QIODevice *body)
{
    std::unique_ptr<QIODevice> device(body);
    if (!device || m_closeReason != CloseReason::None
            || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (!device->isOpen() && !device->open(QIODevice::ReadOnly)) {
        close(CloseReason::BodySourceFailed);
        return;
    }
    QIODevice *source = device.get();
    Outgoing outgoing;
    outgoing.device = std::move(device);
    m_outgoing.push_back(std::move(outgoing));
    if (source->isSequential()) {
        // A sequential device may have nothing now and more later, and says when it has given
        // its last byte. It is read from the event loop, never inside its own signals, since it
        // is deleted once read. The entry lives as long as the device (a deque keeps its other
        // elements in place).
        Outgoing *entry = &m_outgoing.back();
        connect(source, &QIODevice::readyRead, this, &QHttpConnection::feedSocket,
                Qt::QueuedConnection);
        connect(source, &QIODevice::readChannelFinished, this, [this, entry] {
            entry->deviceFinished = true;
            QMetaObject::invokeMethod(this, &QHttpConnection::feedSocket, Qt::QueuedConnection);
        });
    }
    feedSocket();
    updatePhase();
}

void QHttpConnection::feedSocket()
{
    if (m_outgoing.empty())
        return;
    while (!m_outgoing.empty() && m_socket->bytesToWrite() < SocketPiece
            && m_socket->state() == QAbstractSocket::ConnectedState) {
        Outgoing &first = m_outgoing.front();
        if (first.logMark) {
            const AccessEntry entry = std::move(first.access);
            m_outgoing.pop_front();
            answerFinished(entry);
            continue;
        }
        if (first.device) {
            QByteArray piece(static_cast<int>(SocketPiece), Qt::Uninitialized);
            const qint64 read = first.device->read(piece.data(), SocketPiece);
            if (read < 0) {
                close(CloseReason::BodySourceFailed);
                return;
            }
            if (read > 0) {
                piece.truncate(static_cast<int>(read));
                m_bytesQueued += read;
                if (recordsAnswers())
                    m_deviceBytes += read;
                sendToSocket(piece.constData(), read);
                continue;
            }
            if (first.device->isSequential() && !first.deviceFinished)
                break; // more comes with its readyRead()
            m_outgoing.pop_front(); // sent: the device is deleted
            continue;
        }
        const int piece =
                static_cast<int>(qMin<qint64>(SocketPiece, first.bytes.size() - first.offset));
        sendToSocket(first.bytes.constData() + first.offset, piece);
        first.offset += piece;
        if (first.offset == first.bytes.size())
            m_outgoing.pop_front();
    }
    if (m_outgoing.empty() && m_closeReason != CloseReason::None
            && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->disconnectFromHost();
}

void QHttpConnection::sendToSocket(const char *data, qint64 size)
{
    // While the socket's own buffer is empty, the kernel takes what it can straight from the
    // answer's bytes: no copy into that buffer, no block allocated for it, no wait for the event
    // loop. What the kernel does not take, and any failure, goes through the socket as usual.
    if (size > 0 && m_plainSocket && m_socket->bytesToWrite() == 0) {
        const ssize_t sent = ::send(static_cast<int>(m_socket->socketDescriptor()), data,
                static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= sent;
            if (m_sentDirectly == 0) {
                QMetaObject::invokeMethod(
                        this,
                        [this] {
                            const qint64 sent = m_sentDirectly;
                            m_sentDirectly = 0;
                            if (sent > 0)
                                updateWriteCount(sent);
                        },
                        Qt::QueuedConnection);
            }
            m_sentDirectly += sent;
        }
    }
    if (size > 0)
        m_socket->write(data, size);
}

void QHttpConnection::flush()
{
    feedSocket();
    m_socket->flush();
}

void QHttpConnection::waitForBytesWritten()
{
    feedSocket();
    m_socket->waitForBytesWritten(30000);
}

void QHttpConnection::updateWriteCount(qint64 count)
{
    m_bytesDrained += count;
    if (drainsTooSlowly()) {
        close(CloseReason::WriteTimeout);
        return;
    }
    feedSocket();
    m_bytesConfirmed += count;
    // The peer took bytes: that is progress.
    if (m_phase == Phase::Writing && ruleOf(m_phase).rearmOnProgress)
        armPhaseTimer();
    updatePhase();
    if (m_bytesConfirmed == m_bytesQueued && m_outgoing.empty()) {
        m_bytesQueued = 0;
        m_bytesConfirmed = 0;
        emit allBytesWritten();
    }
}

void QHttpConnection::parseRequest()
{
    // Entered again while a handler runs (from an event loop of its own): the turn that runs the
    // handler reads on once it returns.
    if (m_parsing)
        return;
    m_parsing = true;
    while (true) {
        if (m_closeReason != CloseReason::None) {
            // Nothing after a closing answer or a refused request is read.
            m_unparsed.clear();
            m_socket->readAll();
            break;
        }
        // Answers go out in the order of their requests: a message that begins while an answer
        // is pending waits there until that answer is whole. The bytes after it wait too, a
        // bounded amount of them; the socket still reports a peer that goes away meanwhile.
        if (m_held) {
            if (answerPending()) {
                m_socket->setReadBufferSize(SocketPiece);
                break;
            }
            m_held = false;
            m_socket->setReadBufferSize(0);
        }
        if (m_unparsed.isEmpty()) {
            if (m_socket->bytesAvailable() <= 0)
                break;
            m_unparsed = m_socket->readAll();
            if (recordsAnswers())
                m_readAt.start();
        }
        m_inParser = true;
        const size_t parsed = http_parser_execute(m_parser, m_parserSettings,
                m_unparsed.constData(), static_cast<size_t>(m_unparsed.size()));
        m_inParser = false;
        if (HTTP_PARSER_ERRNO(m_parser) == HPE_PAUSED) {
            // A message is complete, or one begins behind a pending answer.
            http_parser_pause(m_parser, 0);
            m_unparsed.remove(0, static_cast<int>(parsed));
        } else {
            m_unparsed.clear();
            if (HTTP_PARSER_ERRNO(m_parser) != HPE_OK)
                close(CloseReason::BadRequest); // a no-op when a callback has closed already
        }
        if (!dispatchEnded())
            return; // a handler destroyed the connection
    }
    m_parsing = false;
}

void QHttpConnection::responseDone()
{
    QHttpResponse *response = qobject_cast<QHttpResponse *>(sender());
    if (!response)
        return;
    // A response that put nothing on the wire answered nothing.
    if (recordsAnswers() && response->m_statusCode != 0) {
        AccessEntry entry;
        for (const Exchange &exchange : qAsConst(m_exchanges)) {
            if (exchange.response != response)
                continue;
            entry = exchange.access;
            if (m_logUsers && exchange.request)
                entry.user = exchange.request->user();
        }
        entry.status = response->m_statusCode;
        entry.bodyBytes = response->m_bodyBytes;
        logWhenSent(std::move(entry));
    }
    releaseDone();
    // The answer is whole: hand it to the system now rather than once the socket reports room.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        flush();
    if (response->m_last)
        close(CloseReason::AnswerSent);
    updatePhase();
    // A request that waited for this answer is read from the event loop, not from inside the
    // code that ended the response.
    if (m_held && !answerPending())
        QMetaObject::invokeMethod(this, &QHttpConnection::parseRequest, Qt::QueuedConnection);
}

void QHttpConnection::socketDisconnected()
{
    close(CloseReason::PeerClosed);
}

void QHttpConnection::invalidateRequest()
{
    if (sender() == m_activeRequest)
        m_activeRequest = nullptr;
    // A request deleted by someone else has no message left to read.
    for (Exchange &exchange : m_exchanges) {
        if (!exchange.request)
            exchange.stage = Exchange::Ended;
    }
    updatePhase();
}

void QHttpConnection::insertPendingHeader()
{
    const QString name = m_pendingField.toLower();
    if ((name == QLatin1String("host") || name == QLatin1String("origin"))
            && m_headers.contains(name))
        m_duplicateHeader = true;
    m_headers.insert(name, m_pendingValue);
    m_pendingField = QString();
    m_pendingValue = QString();
}

void QHttpConnection::linkResponse(QHttpResponse *response)
{
    connect(this, &QObject::destroyed, response, &QHttpResponse::connectionClosed);
    connect(response, &QHttpResponse::done, this, &QHttpConnection::responseDone);
}

bool QHttpConnection::targetMatchesHost(
        const QByteArray &target, const http_parser_url &parts) const
{
    // Only an absolute-form target (scheme://authority/path) names an authority of its own; a
    // request without Host has nothing to compare it with.
    if (!(parts.field_set & (1 << UF_SCHEMA)) || !(parts.field_set & (1 << UF_HOST)))
        return true;
    const auto found = m_headers.constFind(QStringLiteral("host"));
    if (found == m_headers.constEnd())
        return true;
    const auto field = [&](int which) {
        return target.mid(parts.field_data[which].off, parts.field_data[which].len);
    };
    // The parser gives an IPv6 address without its brackets.
    const int hostStart = parts.field_data[UF_HOST].off;
    const bool bracketed = hostStart > 0 && target.at(hostStart - 1) == '[';
    const QString targetHost = QString::fromLatin1(field(UF_HOST));
    const Authority named = parseAuthority(
            bracketed ? QLatin1Char('[') + targetHost + QLatin1Char(']') : targetHost);
    const Authority host = parseAuthority(*found);
    if (!named.valid || !host.valid)
        return false;
    const int schemePort = defaultPort(field(UF_SCHEMA));
    const int targetPort = (parts.field_set & (1 << UF_PORT)) ? parts.port : schemePort;
    return host.host == named.host && (host.port >= 0 ? host.port : schemePort) == targetPort;
}

/* Parser callbacks */

int QHttpConnection::messageBegin(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    if (connection->m_closeReason != CloseReason::None)
        return 1; // stop: nothing after a closing answer is handled

    connection->m_headers.clear();
    connection->m_urlBuffer.clear();
    connection->m_urlBuffer.reserve(128);
    connection->m_pendingField = QString();
    connection->m_pendingValue = QString();
    connection->m_bodyReceived = 0;
    connection->m_duplicateHeader = false;
    connection->releaseBody();

    QHttpRequest *request = new QHttpRequest(connection);
    connection->m_activeRequest = request;
    connection->m_exchanges.erase(
            std::remove_if(connection->m_exchanges.begin(), connection->m_exchanges.end(),
                    [](const Exchange &exchange) {
                        return !exchange.request && !exchange.response;
                    }),
            connection->m_exchanges.end());
    Exchange exchange;
    exchange.request = request;
    if (connection->recordsAnswers())
        exchange.access.started.start();
    connection->m_exchanges.append(exchange);
    connect(request, &QObject::destroyed, connection, &QHttpConnection::invalidateRequest);
    if (connection->answerPending()) {
        connection->m_held = true;
        http_parser_pause(parser, 1);
    }
    return 0;
}

int QHttpConnection::url(http_parser *parser, const char *at, size_t length)
{
    connectionOf(parser)->m_urlBuffer.append(at, static_cast<int>(length));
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
    connection->m_pendingField.append(QLatin1String(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::headerValue(http_parser *parser, const char *at, size_t length)
{
    QHttpConnection *connection = connectionOf(parser);
    connection->m_valueSeen = true;
    connection->m_pendingValue.append(QLatin1String(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::headersComplete(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    QHttpRequest *request = connection->m_activeRequest;
    if (!request)
        return 0;
    Exchange *exchange = connection->exchangeOf(request);

    request->setMethod(static_cast<QHttpRequest::HttpMethod>(methodFromParser(parser->method)));
    request->setHttpVersion(httpVersion(parser->http_major, parser->http_minor));

    http_parser_url parts;
    http_parser_url_init(&parts);
    http_parser_parse_url(connection->m_urlBuffer.constData(),
            static_cast<size_t>(connection->m_urlBuffer.size()), parser->method == HTTP_CONNECT,
            &parts);
    request->setUrl(urlFromParts(connection->m_urlBuffer, parts));
    if (connection->m_accessLog && exchange) {
        exchange->access.method = http_method_str(static_cast<http_method>(parser->method));
        exchange->access.path = loggedPath(request->path().toLatin1());
    }
    if (connection->m_metrics && exchange) {
        // The request's path is these bytes as they came (nothing is decoded): compared where
        // they lie, they cost no copy.
        const bool hasPath = parts.field_set & (1 << UF_PATH);
        exchange->access.pathIndex = connection->m_metrics->pathIndex(
                QLatin1String(connection->m_urlBuffer.constData() + parts.field_data[UF_PATH].off,
                        hasPath ? parts.field_data[UF_PATH].len : 0));
    }

    // Refuse a body that is declared too large before any of it is read.
    const bool chunked = parser->flags & F_CHUNKED;
    const bool declared = !chunked && parser->content_length != ULLONG_MAX;
    if (declared && parser->content_length > static_cast<quint64>(MaxBodySize)) {
        connection->close(CloseReason::TooLarge);
        return -1;
    }

    if (connection->m_valueSeen || !connection->m_pendingField.isEmpty())
        connection->insertPendingHeader();
    connection->m_valueSeen = false;
    if (connection->m_duplicateHeader
            || !connection->targetMatchesHost(connection->m_urlBuffer, parts)) {
        connection->close(CloseReason::BadRequest);
        return -1;
    }
    // A body waits for room in the budget before any of it is read.
    if ((chunked || (declared && parser->content_length > 0))
            && !connection->chargeBody(
                    declared ? static_cast<qint64>(parser->content_length) : 0)) {
        connection->close(CloseReason::Busy);
        return -1;
    }
    connection->m_paceMark.start();
    connection->m_paceBytes = 0;
    request->setHeaders(connection->m_headers);
    request->setEncrypted(connection->isEncrypted());

    request->setRemoteAddress(connection->m_socket->peerAddress().toString());
    request->setRemotePort(connection->m_socket->peerPort());

    QHttpResponse *response = new QHttpResponse(connection);
    if (parser->http_major < 1 || parser->http_minor < 1)
        response->m_keepAlive = false;
    connection->linkResponse(response);
    if (exchange) {
        exchange->response = response;
        exchange->stage = Exchange::Body;
    }
    connection->updatePhase();

    // A client that asks first (curl does for bodies over 1 MiB) would otherwise wait a second
    // before it sends the body. Not when the request is answered already (refused, or answered at
    // its head), and never to an HTTP/1.0 client, which does not know the interim answer.
    const bool expectsContinue = (chunked || (declared && parser->content_length > 0))
            && parser->http_major == 1 && parser->http_minor >= 1
            && request->headers()
                            .value(QStringLiteral("expect"))
                            .compare(QLatin1String("100-continue"), Qt::CaseInsensitive)
                    == 0;
    QPointer<QHttpConnection> alive = connection;
    QPointer<QHttpResponse> answer = response;
    emit connection->newRequest(request, response);
    if (expectsContinue && alive && connection->m_closeReason == CloseReason::None && answer
            && !answer->m_headerWritten
            && connection->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n")))
        connection->flush();
    return 0;
}

int QHttpConnection::body(http_parser *parser, const char *at, size_t length)
{
    QHttpConnection *connection = connectionOf(parser);
    // Chunked bodies declare no length: count them as they come.
    connection->m_bodyReceived += static_cast<qint64>(length);
    if (connection->m_bodyReceived > MaxBodySize) {
        connection->close(CloseReason::TooLarge);
        return -1;
    }
    // A chunked body is charged as it comes; not once the connection is closing, as after an
    // answer given at the head.
    const qint64 uncharged = connection->m_bodyReceived - connection->m_bodyCharge;
    if (connection->m_closeReason == CloseReason::None && uncharged > 0
            && !connection->chargeBody(uncharged)) {
        connection->close(CloseReason::Busy);
        return -1;
    }
    connection->bodyProgress(static_cast<qint64>(length));
    if (QHttpRequest *request = connection->m_activeRequest)
        emit request->data(QByteArray(at, static_cast<int>(length)));
    return 0;
}

int QHttpConnection::messageComplete(http_parser *parser)
{
    QHttpConnection *connection = connectionOf(parser);
    // The body is whole: its bytes are its handler's now.
    connection->releaseBody();
    if (QHttpRequest *request = connection->m_activeRequest) {
        request->setSuccessful(true);
        if (Exchange *exchange = connection->exchangeOf(request))
            connection->endExchange(*exchange);
    }
    connection->updatePhase();
    // The parser returns here; the request's end() and the next message follow from
    // parseRequest().
    http_parser_pause(parser, 1);
    return 0;
}
