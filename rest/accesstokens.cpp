/*
 * Loads a list of access tokens, known only by their SHA-256 hashes, and looks up presented tokens
 * in it. load() reads the file and hands its text to parse(), which checks it line by line and
 * replaces the list in use only when every line is good. find() hashes what a client presents and
 * compares it with each entry.
 */
#include "accesstokens.h"

#include "settingsfile.h"

#include <QCryptographicHash>
#include <QRegularExpression>

namespace {

// The size of a SHA-256 hash. find() indexes this many bytes of every entry, which readLine()
// ensures by insisting on 64 hex digits.
constexpr int HashBytes = 32;

// 0 stands for an unknown word, so each permission must be a non-zero value, and a bit of its own
// for readLine() to combine them.
int permissionOf(const QByteArray &word)
{
    if (word == "login")
        return AccessTokens::Login;
    if (word == "query")
        return AccessTokens::Query;
    if (word == "read")
        return AccessTokens::Read;
    if (word == "metrics")
        return AccessTokens::Metrics;
    return 0;
}

// The reason a line is not a token's, or an empty string; `token` is filled when it is one.
QString readLine(const QByteArray &line, AccessTokens::Token &token)
{
    // Runs of blanks and tabs count as one separator, so columns may be aligned.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() != 3)
        return QStringLiteral("expected NAME PERMISSIONS SHA256");
    static const QRegularExpression name(QStringLiteral("\\A[A-Za-z0-9_.-]+\\z"));
    if (!name.match(QString::fromLatin1(fields.at(0))).hasMatch())
        return QStringLiteral("invalid name \"%1\"").arg(QString::fromUtf8(fields.at(0)));
    token.name = fields.at(0);
    token.permissions = 0;
    // Blanks around the commas are not possible, as they would make more than three fields. A
    // trailing comma, as in "read,", gives an empty word and is refused as unknown.
    for (const QByteArray &word : fields.at(1).split(',')) {
        const int permission = permissionOf(word);
        if (!permission)
            return QStringLiteral("unknown permission \"%1\"").arg(QString::fromUtf8(word));
        token.permissions |= permission;
    }
    static const QRegularExpression hex(QStringLiteral("\\A[0-9A-Fa-f]{64}\\z"));
    if (!hex.match(QString::fromLatin1(fields.at(2))).hasMatch())
        return QStringLiteral("the hash is not 64 hex digits");
    token.hash = QByteArray::fromHex(fields.at(2));
    return QString();
}

} // namespace

bool AccessTokens::load(const QString &path, QString *error)
{
    QByteArray text;
    QString reason;
    if (!readSettingsFile(path, &text, &reason)) {
        *error = QStringLiteral("Cannot read token file \"%1\": %2").arg(path, reason);
        return false;
    }
    return parse(text, path, error);
}

bool AccessTokens::parse(const QByteArray &text, const QString &path, QString *error)
{
    QVector<Token> tokens;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        Token token;
        QString reason = readLine(line, token);
        // Skipped at once when the line itself was bad, since the token is then only partly
        // filled; otherwise it ends at the first clash. Unique hashes mean that find() can match
        // one entry at most.
        for (const Token &earlier : qAsConst(tokens)) {
            if (!reason.isEmpty())
                break;
            if (earlier.name == token.name)
                reason = QStringLiteral("the name \"%1\" comes twice")
                                 .arg(QString::fromLatin1(token.name));
            else if (earlier.hash == token.hash)
                reason = QStringLiteral("the hash of \"%1\" comes twice")
                                 .arg(QString::fromLatin1(earlier.name));
        }
        if (!reason.isEmpty()) {
            *error = QStringLiteral("Invalid token file \"%1\": line %2: %3.")
                             .arg(path)
                             .arg(i + 1)
                             .arg(reason);
            return false;
        }
        tokens.append(token);
    }
    // Reached only when no line failed, so a bad file leaves the earlier tokens in force. A text
    // of blanks and comments alone is accepted and leaves no tokens. Pointers obtained from find()
    // before this must not be used afterwards.
    m_tokens = tokens;
    return true;
}

// Returns a pointer into the list, or null when no entry matches. The loop goes on after a match,
// so its length does not tell which entry it was.
const AccessTokens::Token *AccessTokens::find(const QByteArray &token) const
{
    const QByteArray hash = QCryptographicHash::hash(token, QCryptographicHash::Sha256);
    const Token *found = nullptr;
    for (const Token &entry : m_tokens) {
        // Collects the differing bits of all bytes; it stays 0 only if every byte is equal.
        unsigned char difference = 0;
        for (int i = 0; i < HashBytes; ++i)
            difference |= static_cast<unsigned char>(hash.at(i) ^ entry.hash.at(i));
        // Only whether the whole hash matched decides anything, never where it differs.
        if (difference == 0)
            found = &entry;
    }
    return found;
}
