#ifndef HTTP_QHTTPREQUEST_H
#define HTTP_QHTTPREQUEST_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

class QHttpConnection;

// Header name to value. In a request the names are lower-cased; in a response they are kept
// exactly as the caller wrote them.
typedef QHash<QString, QString> HeaderHash;

// One HTTP request as its connection parses it: method, target, version, headers, peer, and the
// body when storeBody() was asked for. The connection fills it and emits its signals; it has no
// parent, and the connection releases it once its exchange is answered and its message has ended
// (or the connection is gone).
class QHttpRequest : public QObject
{
    Q_OBJECT
    Q_PROPERTY(HeaderHash headers READ headers)
    Q_PROPERTY(QString remoteAddress READ remoteAddress)
    Q_PROPERTY(quint16 remotePort READ remotePort)
    Q_PROPERTY(QString method READ methodString)
    Q_PROPERTY(QUrl url READ url)
    Q_PROPERTY(QString path READ path)
    Q_PROPERTY(QString httpVersion READ httpVersion)

public:
    // Numbered as the request parser numbers its first 26 methods.
    enum HttpMethod {
        HTTP_DELETE = 0,
        HTTP_GET = 1,
        HTTP_HEAD = 2,
        HTTP_POST = 3,
        HTTP_PUT = 4,
        HTTP_CONNECT = 5,
        HTTP_OPTIONS = 6,
        HTTP_TRACE = 7,
        HTTP_COPY = 8,
        HTTP_LOCK = 9,
        HTTP_MKCOL = 10,
        HTTP_MOVE = 11,
        HTTP_PROPFIND = 12,
        HTTP_PROPPATCH = 13,
        HTTP_SEARCH = 14,
        HTTP_UNLOCK = 15,
        HTTP_REPORT = 16,
        HTTP_MKACTIVITY = 17,
        HTTP_CHECKOUT = 18,
        HTTP_MERGE = 19,
        HTTP_MSEARCH = 20,
        HTTP_NOTIFY = 21,
        HTTP_SUBSCRIBE = 22,
        HTTP_UNSUBSCRIBE = 23,
        HTTP_PATCH = 24,
        HTTP_PURGE = 25
    };
    Q_ENUM(HttpMethod)

    // The value recorded for a method that has no key above (MKCALENDAR and later ones).
    static constexpr int UnknownMethod = 26;

    explicit QHttpRequest(QHttpConnection *connection, QObject *parent = nullptr);
    ~QHttpRequest() override;

    const HeaderHash &headers() const { return m_headers; }
    HttpMethod method() const { return static_cast<HttpMethod>(m_method); }
    QString methodString() const;
    const QUrl &url() const { return m_url; }
    QString path() const;
    const QString &httpVersion() const { return m_httpVersion; }
    const QString &remoteAddress() const { return m_remoteAddress; }
    quint16 remotePort() const { return m_remotePort; }
    const QByteArray &body() const { return m_body; }
    bool successful() const { return m_successful; }
    // Whether its connection refused the request after announcing it (its body passed the limit,
    // broke the protocol or stalled): it still hears end(), but the connection has answered it
    // already and closes, so nothing may handle it.
    bool refused() const { return m_refused; }
    // Whether the request came over TLS: its origin's scheme is https, otherwise http.
    bool encrypted() const { return m_encrypted; }

    void storeBody();

    // Who sent the request, as a check before dispatch found it (a token's name, which the access
    // log writes), and what that allows (bits the check defines); empty and 0 when unchecked.
    const QByteArray &user() const { return m_user; }
    void setUser(const QByteArray &name) { m_user = name; }
    int grants() const { return m_grants; }
    void setGrants(int grants) { m_grants = grants; }

    void setHeaders(const HeaderHash &headers) { m_headers = headers; }
    void setMethod(HttpMethod method) { m_method = method; }
    void setUrl(const QUrl &url) { m_url = url; }
    void setHttpVersion(const QString &version) { m_httpVersion = version; }
    void setRemoteAddress(const QString &address) { m_remoteAddress = address; }
    void setRemotePort(quint16 port) { m_remotePort = port; }
    void setSuccessful(bool successful) { m_successful = successful; }
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }

signals:
    void data(const QByteArray &data);
    void end();

private slots:
    void appendBody(const QByteArray &body);

private:
    friend class QHttpConnection;
    Q_DISABLE_COPY(QHttpRequest)

    QHttpConnection *m_connection;
    HeaderHash m_headers;
    int m_method = UnknownMethod; // an int, since UnknownMethod is not a key of HttpMethod
    QUrl m_url;
    QString m_httpVersion;
    QString m_remoteAddress;
    quint16 m_remotePort = 0;
    QByteArray m_body;
    bool m_successful = false;
    bool m_refused = false;
    QByteArray m_user;
    int m_grants = 0;
    bool m_encrypted = false;
};

#endif // HTTP_QHTTPREQUEST_H
