#ifndef REST_RESTREQUESTLISTENER_H
#define REST_RESTREQUESTLISTENER_H

#include <QObject>
#include <QString>

// Base of every handler object. It serves the paths that begin with its prefix (or, in a subclass,
// the paths claims() says); its subclass offers endpoints as slots taking one RESTRequest* and
// named after method and path (see RESTRequest).
class RESTRequestListener : public QObject
{
    Q_OBJECT

public:
    RESTRequestListener(const QString &pathPrefix, QObject *parent);
    ~RESTRequestListener() override;

    QString pathPrefix() const { return m_pathPrefix; }
    // Whether requests for `path` are this listener's: by default, when the path begins with the
    // prefix (case-sensitive).
    virtual bool claims(const QString &path) const;

private:
    Q_DISABLE_COPY(RESTRequestListener)

    const QString m_pathPrefix;
};

#endif // REST_RESTREQUESTLISTENER_H
