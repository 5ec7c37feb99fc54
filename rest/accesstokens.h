#ifndef REST_ACCESSTOKENS_H
#define REST_ACCESSTOKENS_H

#include <QByteArray>
#include <QString>
#include <QVector>

// The bearer tokens that may use the gateway, as a token file lists them: one per line,
// "NAME PERMISSIONS SHA256", where NAME names the token in the log, PERMISSIONS is a comma list
// and SHA256 is the hash of the token in hex. The file holds no secret: a presented token is
// hashed and the hash looked up. Blank lines and lines that begin with "#" are skipped.
class AccessTokens
{
public:
    enum Permission {
        Login = 0x1, // POST /login
        Query = 0x2, // the statements' paths
        Read = 0x4, // the statements' paths, read-only
        Metrics = 0x8, // GET /metrics
    };

    struct Token
    {
        QByteArray name;
        int permissions = 0;
        QByteArray hash; // 32 bytes
    };

    // Reads and checks the file. False with `error` the whole log line when it cannot be read or
    // a line is not a token's; the tokens held before are kept then.
    bool load(const QString &path, QString *error);
    // Parses the file's text; `path` only names the file in the error.
    bool parse(const QByteArray &text, const QString &path, QString *error);

    // The token whose hash is the SHA-256 of `token`, or null. Every entry is compared, each in
    // time that does not depend on where its bytes differ.
    const Token *find(const QByteArray &token) const;

private:
    QVector<Token> m_tokens;
};

#endif // REST_ACCESSTOKENS_H
