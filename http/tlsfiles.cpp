/*
 * Builds a server's TLS configuration from a certificate file and a key file. Both are read into
 * memory first, then parsed by Qt, and last compared with each other by OpenSSL, working on the
 * same bytes. The first step that fails writes the error line and ends the load, and the caller's
 * configuration is assigned only after all of them succeeded.
 */
#include "tlsfiles.h"

#include "settingsfile.h"

#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace {

// The arg() with three strings fills all places in one pass, so a "%3" within a path stays as it
// is.
bool readFile(const QString &path, const char *what, QByteArray *content, QString *error)
{
    QString reason;
    if (readSettingsFile(path, content, &reason))
        return true;
    *error =
            QStringLiteral("Cannot read %1 file \"%2\": %3").arg(QLatin1String(what), path, reason);
    return false;
}

// Whether the private key in `keyPem` belongs to the first certificate in `certificatePem`. Qt
// offers no such check, so the two are read once more by the library that will use them.
bool keyMatches(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    // A memory BIO reads the array's own bytes without copying them, so both arrays must outlive
    // the BIOs, as the caller's do.
    const std::unique_ptr<BIO, decltype(&BIO_free)> certificateBio(
            BIO_new_mem_buf(certificatePem.constData(), certificatePem.size()), BIO_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
            BIO_new_mem_buf(keyPem.constData(), keyPem.size()), BIO_free);
    if (!certificateBio || !keyBio)
        return false;
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr), X509_free);
    // Without a callback or passphrase OpenSSL asks for an encrypted key's passphrase on the
    // terminal; loadTlsFiles() gets here only after Qt has read the key without one.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

// QSslKey must be told the algorithm, which the caller does not know, so each is tried until one
// parses. A null key means that none did.
QSslKey privateKey(const QByteArray &pem)
{
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return QSslKey();
}

} // namespace

bool loadTlsFiles(const QString &certificatePath, const QString &keyPath,
        QSslConfiguration *configuration, QString *error)
{
    QByteArray certificatePem;
    QByteArray keyPem;
    if (!readFile(certificatePath, "certificate", &certificatePem, error)
            || !readFile(keyPath, "key", &keyPem, error))
        return false;
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificatePem, QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("Invalid certificate file \"%1\": no PEM certificate.")
                         .arg(certificatePath);
        return false;
    }
    const QSslKey key = privateKey(keyPem);
    if (key.isNull()) {
        *error = QStringLiteral("Invalid key file \"%1\": no unencrypted PEM private key.")
                         .arg(keyPath);
        return false;
    }
    if (!keyMatches(certificatePem, keyPem)) {
        *error = QStringLiteral("Key file \"%1\" does not match certificate file \"%2\".")
                         .arg(keyPath, certificatePath);
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The order of the file is kept: its first certificate is the server's own, the one
    // keyMatches() compared with the key.
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    *configuration = tls;
    return true;
}
