#ifndef HTTP_QHTTPCONNECTION_H
#define HTTP_QHTTPCONNECTION_H

#include "qhttprequest.h"
#include "qhttpresponse.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

class QTcpSocket;
struct http_parser;
struct http_parser_settings;

// One accepted TCP connection: feeds the bytes that arrive to the request parser, builds a request
// and a response for every message, and carries the response bytes back. A child of its server;
// it owns its socket and deletes itself (deferred) once the socket has disconnected.
class QHttpConnection : public QObject
{
    Q_OBJECT

public:
    // The largest request body accepted; a larger one is answered 413 and the connection closed.
    static constexpr qint64 MaxBodySize = 64 * 1024 * 1024;

    QHttpConnection(QTcpSocket *socket, QObject *parent);
    ~QHttpConnection() override;

    void write(const QByteArray &data);
    void flush();
    void waitForBytesWritten();

    // How long a connection may wait for a complete request head (after its accept or the end of
    // its previous request) before it is closed without an answer; 0 or less disables the limit.
    void setIdleTimeout(int msecs);

signals:
    void newRequest(QHttpRequest *request, QHttpResponse *response);
    void allBytesWritten();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void parseRequest();
    void responseDone();
    void socketDisconnected();
    void invalidateRequest();
    void updateWriteCount(qint64 count);

private:
    Q_DISABLE_COPY(QHttpConnection)

    static int messageBegin(http_parser *parser);
    static int url(http_parser *parser, const char *at, size_t length);
    static int headerField(http_parser *parser, const char *at, size_t length);
    static int headerValue(http_parser *parser, const char *at, size_t length);
    static int headersComplete(http_parser *parser);
    static int body(http_parser *parser, const char *at, size_t length);
    static int messageComplete(http_parser *parser);

    void insertPendingHeader();
    void rejectRequest(int statusCode);
    void endRequest(QHttpRequest *request);
    void releaseIfDone(QHttpRequest *request);
    void restartIdleTimer();
    void feedSocket();

    QTcpSocket *peerSocket;
    http_parser *requestParser;
    http_parser_settings *parserCallbacks;
    QHttpRequest *activeRequest = nullptr;
    QByteArray urlBuffer;
    HeaderHash headerMap;
    QString pendingField;
    QString pendingValue;
    qint64 bytesQueued = 0;
    qint64 bytesConfirmed = 0;
    // Answer bytes not yet handed to the socket, oldest first, and how much of the first has
    // been. Large answers go to the socket a piece at a time as it drains, so that their bytes
    // are held once, not copied whole into the socket's buffer.
    QList<QByteArray> m_unsent;
    int m_unsentOffset = 0;
    // The last response is done: close once every byte has been handed over.
    bool m_closeWhenSent = false;

    // Set once a response marked last is done or a request was rejected: nothing more is parsed
    // and nothing more is written.
    bool m_closing = false;
    // A status for the parser error that the callbacks raised on purpose (413), or 0.
    int m_rejectStatus = 0;
    qint64 m_bodyReceived = 0;
    // A value piece has come for the pending header, so the next name piece starts a new header.
    bool m_valueSeen = false;
    int m_idleTimeout = 0;
    QBasicTimer m_idleTimer;
    // Requests not yet released; released ones are removed.
    QVector<QPointer<QHttpRequest>> m_requests;
    // Responses not yet deleted.
    QVector<QPointer<QHttpResponse>> m_responses;
};

#endif // HTTP_QHTTPCONNECTION_H
