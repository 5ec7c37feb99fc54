#ifndef REST_RESTRESULT_H
#define REST_RESTRESULT_H

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>

class QIODevice;

// The status code, extra headers and body a handler leaves for the answer of its exchange: bytes,
// or a device the answer is read from as it is sent.
class RESTResult : public QObject
{
    Q_OBJECT

public:
    explicit RESTResult(QObject *parent = nullptr);
    ~RESTResult() override;

    int statusCode() const { return m_statusCode; }
    void setStatusCode(int statusCode) { m_statusCode = statusCode; }

    // A header of the answer besides the automatic ones; setting a field again replaces it.
    void setHeader(const QString &field, const QString &value) { m_headers[field] = value; }
    const QHash<QString, QString> &headers() const { return m_headers; }

    QByteArray body() const { return m_body; }
    void setBody(const QByteArray &body);
    // Stores the text as UTF-8.
    void setBody(QString text);
    // The device's bytes, from its position to its end, become the body, read a piece at a time
    // as the answer is sent. The result owns the device until the answer takes it; setting bytes
    // or text afterwards deletes it, and body() is empty while it is set.
    void setBody(QIODevice *body);
    // Hands the device to the caller, who owns it from then on.
    QIODevice *takeBodyDevice() { return m_bodyDevice.release(); }

private:
    Q_DISABLE_COPY(RESTResult)

    int m_statusCode = 0;
    QHash<QString, QString> m_headers;
    QByteArray m_body;
    std::unique_ptr<QIODevice> m_bodyDevice;
};

#endif // REST_RESTRESULT_H
