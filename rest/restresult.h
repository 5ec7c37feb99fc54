#ifndef REST_RESTRESULT_H
#define REST_RESTRESULT_H

#include <QByteArray>
#include <QObject>
#include <QString>

// The status code and body bytes a handler leaves for the answer of its exchange.
class RESTResult : public QObject
{
    Q_OBJECT

public:
    explicit RESTResult(QObject *parent = nullptr);
    ~RESTResult() override;

    int statusCode() const { return m_statusCode; }
    void setStatusCode(int statusCode) { m_statusCode = statusCode; }

    QByteArray body() const { return m_body; }
    void setBody(const QByteArray &body) { m_body = body; }
    // Stores the text as UTF-8.
    void setBody(QString text);

private:
    Q_DISABLE_COPY(RESTResult)

    int m_statusCode = 0;
    QByteArray m_body;
};

#endif // REST_RESTRESULT_H
