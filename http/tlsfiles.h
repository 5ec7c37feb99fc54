#ifndef HTTP_TLSFILES_H
#define HTTP_TLSFILES_H

#include <QSslConfiguration>
#include <QString>

// The server side of TLS from two PEM files: the certificate (followed by the rest of its chain,
// if any) and its unencrypted private key. The configuration speaks TLS 1.2 and 1.3 only and asks
// clients for no certificate. False with `error` one line saying why: a file that cannot be read,
// holds no certificate or key, or a key that is not the certificate's.
bool loadTlsFiles(const QString &certificatePath, const QString &keyPath,
        QSslConfiguration *configuration, QString *error);

#endif // HTTP_TLSFILES_H
