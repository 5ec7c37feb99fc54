#ifndef HTTP_QHTTPCONNECTION_H
#define HTTP_QHTTPCONNECTION_H

#include "qhttprequest.h"
#include "qhttpresponse.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <deque>
#include <memory>

class Metrics;
class QTcpSocket;
struct http_parser;
struct http_parser_settings;
struct http_parser_url;

// One accepted TCP connection: feeds the bytes that arrive to the request parser, builds a request
// and a response for every message, and carries the response bytes back. A child of its server;
// it owns its socket and deletes itself (deferred) once the socket has disconnected.
//
// The connection is always in one phase, and each phase may have a time limit (Limits). Every way
// a connection ends goes through close(), which is told why.
class QHttpConnection : public QObject
{
    Q_OBJECT

public:
    // The largest request body accepted; a larger one is answered 413 and the connection closed.
    static constexpr qint64 MaxBodySize = 64 * 1024 * 1024;
    // The least average rate, in bytes per second, at which a body counts as making progress: a
    // body that trickles in below it for the whole body limit is answered 408 as a stalled one
    // is, so that a byte now and then cannot hold the body's memory for ever.
    static constexpr qint64 MinBodyRate = 1024;

    // The bytes that the unfinished request bodies of a server's connections hold, against the
    // server's limit. A body is charged its declared length as its head arrives (a chunked one
    // what has come of it), and released once it has ended or its connection closes. Shared by
    // the server and its connections, whichever goes last.
    struct BodyBudget
    {
        qint64 limit = 0;
        qint64 held = 0;
    };

    enum class Phase {
        Head, // waiting for a request head
        Body, // a head was announced; its body is being read
        Handling, // a whole request waits for its answer
        Writing, // answer bytes wait for the peer to take them
        Closing // nothing more is read or written
    };

    enum class CloseReason {
        None, // still open
        AnswerSent, // a response marked last is done: closes once its bytes are out
        BadRequest, // the bytes broke the protocol: answered 400
        TooLarge, // the body passed MaxBodySize: answered 413
        Busy, // the body did not fit the server's body budget: answered 503
        HeadTimeout, // no whole head within the head limit: dropped without an answer
        BodyTimeout, // the body made no progress (or too little) within the body limit: answered 408
        WriteTimeout, // the peer took no answer byte within the write limit, or took the answer
        // too slowly: dropped
        BodySourceFailed, // an answer's body device could not be read: dropped
        PeerClosed, // the socket disconnected (the peer went, or a close asked for here ended)
        ServerGone // the connection is destroyed with its server
    };

    // How long each phase may last, in milliseconds; 0 or less is no limit. The head limit counts
    // from the start of the wait, so a head that trickles in does not extend it; the body and write
    // limits count from the last progress (the body back at MinBodyRate on average since the last
    // progress, answer bytes taken by the peer).
    //
    // An answer must also drain at `drainRate` bytes a second on average: once the connection has
    // been writing for longer than the write limit, an answer whose peer has taken less than that
    // since the writing began is dropped as one not read (WriteTimeout), however often it takes a
    // little. 0 or less is no such rule.
    struct Limits
    {
        int head = 0;
        int body = 0;
        int write = 0;
        int drainRate = 0;
    };

    QHttpConnection(QTcpSocket *socket, QObject *parent);
    ~QHttpConnection() override;

    // False when the connection is closing or gone and the bytes were dropped.
    bool write(const QByteArray &data);
    // Sends the device's bytes from its position to its end, a piece at a time as the socket
    // takes them. The connection owns the device and deletes it once sent or when it goes away.
    void write(QIODevice *body);
    void flush();
    void waitForBytesWritten();

    void setLimits(const Limits &limits);
    // With the access log on, each answer writes one line to the debug log once it has been
    // handed whole to the socket (or the connection ended before): the peer's address, the method,
    // the path without its query, the status, the body's bytes and the milliseconds since the
    // request's first byte ("127.0.0.1 POST /runquery 200 57 0.31"). The answers the connection
    // gives itself (400, 408, 413) are logged too; method and path are "-" when the head was
    // refused before it was complete.
    void setAccessLog(bool on);
    // With users on, each access log line ends with a blank and the request's user
    // (QHttpRequest::user()), "-" for none.
    void setAccessLogUsers(bool on) { m_logUsers = on; }
    // With metrics, each answer is counted there at the moment its access log line would be
    // written, with the same body bytes and time, under the label of its path; an answer whose
    // request head was refused counts under no path's label. The metrics outlive the connection.
    void setMetrics(Metrics *metrics);
    // The budget the connection's request bodies are charged to; none: no limit but MaxBodySize.
    void setBodyBudget(std::shared_ptr<BodyBudget> budget);

    Phase phase() const { return m_phase; }
    // Whether the request parser is running: requests hear their end() only once it has
    // returned, so that a handler never runs inside it.
    bool insideParser() const { return m_inParser; }
    CloseReason closeReason() const { return m_closeReason; }
    // Whether the connection runs over TLS: its requests' origin is https then.
    bool isEncrypted() const { return !m_plainSocket; }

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
    void feedSocket();

private:
    Q_DISABLE_COPY(QHttpConnection)

    // What the access log and the metrics say of one answer, gathered as its exchange goes.
    struct AccessEntry
    {
        QByteArray method; // empty until the head is complete (and the access log is on)
        QByteArray path;
        int pathIndex = -1; // the path's label in the metrics
        QByteArray user; // the request's, when the access log writes users
        int status = 0;
        qint64 bodyBytes = 0;
        QElapsedTimer started;
    };

    // One request and its response, from the request's first byte until both are done with.
    struct Exchange
    {
        enum Stage { Head, Body, Ended };
        QPointer<QHttpRequest> request; // null once released
        QPointer<QHttpResponse> response; // null until announced, and once deleted
        Stage stage = Head;
        // Ended, and its request is still to hear end(): once the parser has returned.
        bool endDue = false;
        AccessEntry access; // filled only while the access log or the metrics are on
    };

    // Answer bytes not yet handed to the socket: bytes already in memory, or a device to read; or
    // the access log line of the answer before it.
    struct Outgoing
    {
        QByteArray bytes;
        int offset = 0;
        std::unique_ptr<QIODevice> device;
        // A sequential device has given its last byte once it says readChannelFinished().
        bool deviceFinished = false;
        bool logMark = false;
        AccessEntry access;
    };

    static int messageBegin(http_parser *parser);
    static int url(http_parser *parser, const char *at, size_t length);
    static int headerField(http_parser *parser, const char *at, size_t length);
    static int headerValue(http_parser *parser, const char *at, size_t length);
    static int headersComplete(http_parser *parser);
    static int body(http_parser *parser, const char *at, size_t length);
    static int messageComplete(http_parser *parser);

    void close(CloseReason reason);
    void closeAfterSending();
    void answerAndClose(int statusCode);
    void endActiveRequest(CloseReason reason);
    Exchange *exchangeOf(const QHttpRequest *request);
    void endExchange(Exchange &exchange);
    // Emits end() for the requests whose messages have ended; false when that destroyed the
    // connection.
    bool dispatchEnded();
    bool answerPending() const;
    void releaseDone();
    Phase currentPhase() const;
    void updatePhase();
    void armPhaseTimer();
    bool drainsTooSlowly() const;
    void insertPendingHeader();
    bool targetMatchesHost(const QByteArray &target, const http_parser_url &parts) const;
    // Charges the body being read with `bytes` more; false when the budget has no room for them.
    bool chargeBody(qint64 bytes);
    void releaseBody();
    // A piece of body came: the body limit starts again when the body has kept MinBodyRate on
    // average since it last did.
    void bodyProgress(qint64 bytes);
    void linkResponse(QHttpResponse *response);
    void logWhenSent(AccessEntry entry);
    // The answer has been handed whole to the socket, or cut off: its access log line and its
    // count in the metrics.
    void answerFinished(const AccessEntry &entry);
    bool recordsAnswers() const { return m_accessLog || m_metrics; }
    void dropOutgoing();
    void sendToSocket(const char *data, qint64 size);

    QTcpSocket *m_socket;
    http_parser *m_parser;
    http_parser_settings *m_parserSettings;
    // Not TLS: answer bytes may go to the descriptor directly.
    const bool m_plainSocket;
    QHttpRequest *m_activeRequest = nullptr;
    QByteArray m_urlBuffer;
    HeaderHash m_headers;
    QString m_pendingField;
    QString m_pendingValue;
    qint64 m_bytesQueued = 0;
    qint64 m_bytesConfirmed = 0;
    // Bytes the kernel took straight from an answer, not yet counted as written (the count
    // follows from the event loop, as the socket's own bytesWritten() does).
    qint64 m_sentDirectly = 0;
    // Large answers and answer devices go to the socket a piece at a time as it drains, so that
    // their bytes are held once, not copied whole into the socket's buffer. Oldest first.
    std::deque<Outgoing> m_outgoing;

    Phase m_phase = Phase::Head;
    CloseReason m_closeReason = CloseReason::None;
    Limits m_limits;
    QBasicTimer m_phaseTimer;
    qint64 m_bodyReceived = 0;
    std::shared_ptr<BodyBudget> m_bodyBudget;
    qint64 m_bodyCharge = 0; // of the body being read, in the budget
    // Since the body last counted as progress, and the bytes it brought since.
    QElapsedTimer m_paceMark;
    qint64 m_paceBytes = 0;
    // The head being read repeats Host or Origin: which one counts would be a guess.
    bool m_duplicateHeader = false;
    // Since the connection began writing, and the bytes the peer has taken since.
    QElapsedTimer m_writingSince;
    qint64 m_bytesDrained = 0;
    // A value piece has come for the pending header, so the next name piece starts a new header.
    bool m_valueSeen = false;
    bool m_accessLog = false;
    bool m_logUsers = false;
    Metrics *m_metrics = nullptr;
    QByteArray m_peer; // for the access log: read at the start, since a closed socket forgets it
    // For the access log and the metrics: bytes read from answer devices since the last answer,
    // and when the bytes being parsed were read (for a refused head that never began a message).
    qint64 m_deviceBytes = 0;
    QElapsedTimer m_readAt;
    // Read but not parsed yet: what follows a complete message, or a message held back.
    QByteArray m_unparsed;
    bool m_parsing = false; // inside parseRequest()
    bool m_inParser = false; // inside the request parser
    // A message began while an answer was pending: the parser waits until it is whole.
    bool m_held = false;
    // Oldest first; an exchange goes once its request is released and its response deleted.
    QVector<Exchange> m_exchanges;
};

#endif // HTTP_QHTTPCONNECTION_H
