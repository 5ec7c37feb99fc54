/*
 * Turns a caller's headers, status and body into bytes handed to the connection. The calls come in
 * order: setHeader(), writeHead(), write() as often as needed, then one end(). writeHead()
 * serialises the head into m_head, where it waits, and sendHead() is the one place that takes it
 * out. Each path that sends or flushes body data calls sendHead() first, so the head stays ahead
 * of the body. After finish() sets m_finished, the calls that add headers or data only log a
 * warning.
 */
#include "qhttpresponse.h"

#include "qhttpconnection.h"

#include <QDateTime>
#include <QIODevice>
#include <QLocale>

#include <memory>

QHash<int, QString> STATUS_CODES;

namespace {

// The Date value, formatted once a second at most: formatting through QLocale is the most
// expensive part of a small response head.
QByteArray httpDate()
{
    // Starts at a value no current time gives, so the first call formats. Comparing with != also
    // refreshes the text when the clock is set back.
    static qint64 cachedSecond = -1;
    static QByteArray cachedText;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 second = now.toSecsSinceEpoch();
    if (second != cachedSecond) {
        cachedSecond = second;
        // The C locale keeps day and month names English, as HTTP dates require, whatever locale
        // the process runs in.
        cachedText =
                QLocale::c().toString(now, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1()
                + " GMT";
    }
    return cachedText;
}

bool holdsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

} // namespace

// Calling this again is harmless: insert() replaces the entry for a code already there. Codes
// without a StatusCode enumerator, such as 418, get their phrase through the int overload of
// writeHead().
void QHttpResponse::fillStatusReasons()
{
    static const struct
    {
        int code;
        const char *phrase;
    } reasons[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Moved Temporarily" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Time-out" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Request Entity Too Large" },
        { 414, "Request-URI Too Large" },
        { 415, "Unsupported Media Type" },
        { 416, "Requested Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 418, "I\"m a teapot" }, // a double quotation mark, kept as clients have always seen it
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Unordered Collection" },
        { 426, "Upgrade Required" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Time-out" },
        { 505, "HTTP Version not supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 509, "Bandwidth Limit Exceeded" },
        { 510, "Not Extended" },
    };
    for (const auto &reason : reasons)
        STATUS_CODES.insert(reason.code, QString::fromLatin1(reason.phrase));
}

QHttpResponse::QHttpResponse(QHttpConnection *connection)
    : QObject(nullptr)
    , m_connection(connection)
{
    // Relays the connection's signal as the response's own; Qt drops the link when either object
    // is destroyed.
    connect(connection, &QHttpConnection::allBytesWritten, this, &QHttpResponse::allBytesWritten);
}

QHttpResponse::~QHttpResponse() = default;

void QHttpResponse::setHeader(const QString &field, const QString &value)
{
    if (m_finished) {
        qWarning("QHttpResponse::setHeader() Cannot set headers after response has finished.");
        return;
    }
    // A line break would let a caller's text start a header or a body of its own.
    if (holdsLineBreak(field) || holdsLineBreak(value)) {
        qWarning("QHttpResponse::setHeader() Invalid header name or value.");
        return;
    }
    // The same spelling replaces the earlier value, but keys are case-sensitive, so "Date" and
    // "date" would both be sent. Headers must be set before writeHead(), which copies them into
    // the head.
    m_headers[field] = value;
}

// Appends one header line and checks nothing: it relies on setHeader() having refused line breaks.
void QHttpResponse::writeHeader(QByteArray &head, const char *field, const QByteArray &value)
{
    head += field;
    head += ": ";
    head += value;
    head += "\r\n";
}

// Writes the caller's headers and notes which ones matter for framing, then adds only the
// automatic lines the caller left out. Names are compared without regard to case, and the order of
// the lines is that of the hash.
void QHttpResponse::writeHeaders(QByteArray &head)
{
    for (auto it = m_headers.cbegin(); it != m_headers.cend(); ++it) {
        const QString &name = it.key();
        const QString &value = it.value();
        if (name.compare(QLatin1String("connection"), Qt::CaseInsensitive) == 0) {
            m_sentConnectionHeader = true;
            if (value.compare(QLatin1String("close"), Qt::CaseInsensitive) == 0)
                m_last = true;
        } else if (name.compare(QLatin1String("transfer-encoding"), Qt::CaseInsensitive) == 0) {
            m_sentTransferEncodingHeader = true;
            // Only the exact value counts. With "gzip, chunked" the transfer encoding is noted but
            // this flag stays false, so without a length the automatic line below is "Connection:
            // close".
            if (value.compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0)
                m_useChunkedEncoding = true;
        } else if (name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0) {
            m_sentContentLengthHeader = true;
        } else if (name.compare(QLatin1String("date"), Qt::CaseInsensitive) == 0) {
            m_sentDate = true;
        }
        // The name stops at its first NUL byte; the value goes out as its UTF-8 bytes.
        writeHeader(head, name.toLatin1().constData(), value.toUtf8());
    }

    if (!m_sentConnectionHeader) {
        // Keeping the connection open needs a body whose end the client can find. With
        // "Content-Length: 5" and m_keepAlive set, this says keep-alive; with neither length nor
        // chunking it says close and marks the response as the last.
        if (m_keepAlive && (m_sentContentLengthHeader || m_useChunkedEncoding)) {
            writeHeader(head, "Connection", QByteArrayLiteral("keep-alive"));
        } else {
            m_last = true;
            writeHeader(head, "Connection", QByteArrayLiteral("close"));
        }
    }

    // Without a length or a transfer encoding, closing the connection marks the body's end.
    if (!m_sentContentLengthHeader && !m_sentTransferEncodingHeader)
        m_last = true;

    if (!m_sentDate)
        writeHeader(head, "Date", httpDate());
}

void QHttpResponse::writeHead(int statusCode)
{
    if (m_finished) {
        qWarning("QHttpResponse::writeHead() Cannot write headers after response has finished.");
        return;
    }
    if (m_headerWritten) {
        qWarning("QHttpResponse::writeHead() Already called once for this response.");
        return;
    }

    // The whole head goes to the connection in one write, with the body's first bytes.
    QByteArray head;
    head.reserve(128);
    head += "HTTP/1.1 ";
    head += QByteArray::number(statusCode);
    head += ' ';
    // The space before the phrase stays even if the code has no entry: 299 gives "HTTP/1.1 299 "
    // and the line end.
    head += STATUS_CODES.value(statusCode).toLatin1();
    head += "\r\n";
    writeHeaders(head);
    head += "\r\n";
    m_head = head;
    // Kept apart from m_statusCode, which changes only once the connection has taken the head.
    m_headStatusCode = statusCode;
    // A handler that writes its body later (once the request's body is in, say) still has its
    // head sent now, as far as the client is concerned: at the end of this turn of the loop.
    QMetaObject::invokeMethod(
            this, [this] { sendHead(); }, Qt::QueuedConnection);

    m_headerWritten = true;
}

bool QHttpResponse::sendHead(const QByteArray &data)
{
    // Up to this, the body is copied behind the head; a larger one follows it in a write of its
    // own.
    const int JoinedBytes = 16 * 1024;
    // An empty m_head means no head was made or it has already gone, so repeated calls, the queued
    // one included, do nothing.
    if (m_head.isEmpty())
        return false;
    QByteArray head;
    // Emptying m_head before the write ensures the head cannot be sent twice.
    head.swap(m_head);
    // A body of 16384 bytes is joined; one of 16385 is not, and write() then sends it separately.
    const bool joined = !data.isEmpty() && data.size() <= JoinedBytes;
    if (joined)
        head += data;
    if (m_connection && m_connection->write(head)) {
        m_statusCode = m_headStatusCode;
        if (joined)
            m_bodyBytes += data.size();
    }
    // Tells whether the data was joined, not whether the write succeeded, so a caller does not
    // send the same bytes again after a failure.
    return joined;
}

void QHttpResponse::writeHead(StatusCode statusCode)
{
    // The cast selects the int overload; without it this method would call itself forever.
    writeHead(static_cast<int>(statusCode));
}

void QHttpResponse::write(const QByteArray &data)
{
    if (m_finished) {
        qWarning("QHttpResponse::write() Cannot write body after response has finished.");
        return;
    }
    if (!m_headerWritten) {
        qWarning("QHttpResponse::write() You must call writeHead() before writing body data.");
        return;
    }
    // The first write carries the waiting head, and true means the data went along. Otherwise the
    // head was sent earlier or the data was too large to join, and it follows below.
    if (sendHead(data))
        return;
    if (!data.isEmpty() && m_connection->write(data))
        m_bodyBytes += data.size();
}

void QHttpResponse::flush()
{
    // A head still waiting in m_head is unknown to the connection, so it has to be handed over
    // before the flush can cover it.
    sendHead();
    if (m_connection)
        m_connection->flush();
}

void QHttpResponse::waitForBytesWritten()
{
    sendHead();
    if (m_connection)
        m_connection->waitForBytesWritten();
}

void QHttpResponse::end(const QByteArray &data)
{
    if (m_finished) {
        qWarning("QHttpResponse::end() Cannot write end after response has finished.");
        return;
    }
    // Must come before finish(), after which write() would refuse the data. A small body given
    // here right after writeHead() leaves in one write with the head.
    if (!data.isEmpty())
        write(data);
    finish();
}

void QHttpResponse::end(QIODevice *body)
{
    // Owns the device from here, so the early return and the missing-head case both delete it;
    // release() passes it on to the connection.
    std::unique_ptr<QIODevice> device(body);
    if (m_finished) {
        qWarning("QHttpResponse::end() Cannot write end after response has finished.");
        return;
    }
    if (device) {
        // The device's bytes are not at hand to be joined, so the head goes out in a write of its
        // own first.
        sendHead();
        if (m_headerWritten)
            m_connection->write(device.release());
        else
            qWarning("QHttpResponse::write() You must call writeHead() before writing body "
                     "data.");
    }
    finish();
}

void QHttpResponse::finish()
{
    // Sends the head of a response that never got a body, such as a 204.
    sendHead();
    // Set before done() is emitted, so a slot that calls back into the response finds it already
    // finished.
    m_finished = true;
    emit done();
    // Deferred, because callers and slots of done() may still be using this object.
    deleteLater();
}

// Ends the response without a call to end(), so listeners still get done() and the parentless
// object is still deleted.
void QHttpResponse::connectionClosed()
{
    finish();
}
