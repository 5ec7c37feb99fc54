#ifndef HTTP_QHTTPRESPONSE_H
#define HTTP_QHTTPRESPONSE_H

#include "qhttprequest.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QHttpConnection;
class QIODevice;

// The process-wide status reason table: filled by every QHttpServer constructor, read by
// writeHead(). Codes without an entry get an empty phrase.
extern QHash<int, QString> STATUS_CODES;

// Writes one HTTP/1.1 response on the connection that received the request: status line, the
// caller's headers, the automatic Connection and Date lines, the empty line and the body. It has
// no parent and deletes itself once it has ended or its connection has gone.
class QHttpResponse : public QObject
{
    Q_OBJECT

public:
    enum StatusCode {
        STATUS_CONTINUE = 100,
        STATUS_SWITCH_PROTOCOLS = 101,
        STATUS_OK = 200,
        STATUS_CREATED = 201,
        STATUS_ACCEPTED = 202,
        STATUS_NON_AUTHORITATIVE_INFORMATION = 203,
        STATUS_NO_CONTENT = 204,
        STATUS_RESET_CONTENT = 205,
        STATUS_PARTIAL_CONTENT = 206,
        STATUS_MULTIPLE_CHOICES = 300,
        STATUS_MOVED_PERMANENTLY = 301,
        STATUS_FOUND = 302,
        STATUS_SEE_OTHER = 303,
        STATUS_NOT_MODIFIED = 304,
        STATUS_USE_PROXY = 305,
        STATUS_TEMPORARY_REDIRECT = 307,
        STATUS_BAD_REQUEST = 400,
        STATUS_UNAUTHORIZED = 401,
        STATUS_PAYMENT_REQUIRED = 402,
        STATUS_FORBIDDEN = 403,
        STATUS_NOT_FOUND = 404,
        STATUS_METHOD_NOT_ALLOWED = 405,
        STATUS_NOT_ACCEPTABLE = 406,
        STATUS_PROXY_AUTHENTICATION_REQUIRED = 407,
        STATUS_REQUEST_TIMEOUT = 408,
        STATUS_CONFLICT = 409,
        STATUS_GONE = 410,
        STATUS_LENGTH_REQUIRED = 411,
        STATUS_PRECONDITION_FAILED = 412,
        STATUS_REQUEST_ENTITY_TOO_LARGE = 413,
        STATUS_REQUEST_URI_TOO_LONG = 414,
        STATUS_REQUEST_UNSUPPORTED_MEDIA_TYPE = 415,
        STATUS_REQUESTED_RANGE_NOT_SATISFIABLE = 416,
        STATUS_EXPECTATION_FAILED = 417,
        STATUS_INTERNAL_SERVER_ERROR = 500,
        STATUS_NOT_IMPLEMENTED = 501,
        STATUS_BAD_GATEWAY = 502,
        STATUS_SERVICE_UNAVAILABLE = 503,
        STATUS_GATEWAY_TIMEOUT = 504,
        STATUS_HTTP_VERSION_NOT_SUPPORTED = 505
    };
    Q_ENUM(StatusCode)

    explicit QHttpResponse(QHttpConnection *connection);
    ~QHttpResponse() override;

    // Fills STATUS_CODES; called by every QHttpServer constructor.
    static void fillStatusReasons();

signals:
    void allBytesWritten();
    void done();

public slots:
    void setHeader(const QString &field, const QString &value);
    void writeHead(int statusCode);
    void writeHead(QHttpResponse::StatusCode statusCode);
    void write(const QByteArray &data);
    void flush();
    void waitForBytesWritten();
    void end(const QByteArray &data = QByteArray());

public:
    // Finishes the response with the device's bytes as the rest of its body (from the device's
    // position to its end; a device not yet open is opened for reading; a sequential device ends
    // with its readChannelFinished()). The connection reads it a piece at a time as its socket
    // takes the bytes, and deletes it once sent or when the connection goes; the response takes
    // ownership at once, also when it refuses the call.
    void end(QIODevice *body);

private slots:
    void connectionClosed();

private:
    friend class QHttpConnection;
    Q_DISABLE_COPY(QHttpResponse)

    void finish();
    // Puts the head that waits on the connection, joined with `data` (the body's first bytes)
    // when they are few; returns whether `data` went with it.
    bool sendHead(const QByteArray &data = QByteArray());
    void writeHeaders(QByteArray &head);
    void writeHeader(QByteArray &head, const char *field, const QByteArray &value);

    // Guarded: flush() and waitForBytesWritten() may still be called after the connection is gone.
    QPointer<QHttpConnection> m_connection;
    HeaderHash m_headers;
    bool m_headerWritten = false;
    bool m_sentConnectionHeader = false;
    bool m_sentContentLengthHeader = false;
    bool m_sentTransferEncodingHeader = false;
    bool m_sentDate = false;
    bool m_keepAlive = true;
    bool m_last = false;
    bool m_useChunkedEncoding = false;
    bool m_finished = false;
    // For the access log: the status put on the wire (0 before), and the body bytes given.
    int m_statusCode = 0;
    qint64 m_bodyBytes = 0;
    // The head waits for the body's first bytes or the end, so that a small answer goes to the
    // socket as one write (one segment for the client to read).
    QByteArray m_head;
    int m_headStatusCode = 0;
};

#endif // HTTP_QHTTPRESPONSE_H
