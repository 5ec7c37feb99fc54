#include "sessiontext.h"

#include <QDebug>
#include <QSqlError>

#include <cstdlib>

QString SessionText::utcOffset(qint64 seconds, Dialect dialect)
{
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds - hours * 3600) / 60;

    if (dialect == Dialect::Oracle) {
        const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
        return sign + QStringLiteral("%1:%2").arg(std::abs(hours)).arg(std::abs(minutes));
    }
    if (minutes == 0)
        return QString::number(hours);
    return QString::number(static_cast<double>(seconds / 60) / 60.0, 'g', 8);
}

QString SessionText::withoutSecret(const QString &text, const QString &secret)
{
    if (secret.isEmpty())
        return text;
    // A driver echoes a setting as a value of its own, set off from what is around it: a short
    // secret inside a word ("e" in "statement") is a coincidence, and blanking it would give the
    // secret away.
    const auto partOfWord = [&text](int index) {
        if (index < 0 || index >= text.size())
            return false;
        const QChar c = text.at(index);
        return c.isLetterOrNumber() || c == QLatin1Char('_');
    };
    QString redacted;
    int copied = 0;
    for (int found = text.indexOf(secret); found >= 0;) {
        const int end = found + secret.size();
        if (partOfWord(found - 1) || partOfWord(end)) {
            found = text.indexOf(secret, found + 1);
            continue;
        }
        redacted += text.midRef(copied, found - copied);
        redacted += QLatin1String("****");
        copied = end;
        found = text.indexOf(secret, end);
    }
    if (copied == 0)
        return text;
    redacted += text.midRef(copied);
    return redacted;
}

QString SessionText::errorText(const QSqlError &error)
{
    QString text;
    QDebug(&text) << error;
    // The stream ends every item with a blank; the log line must end with the error.
    if (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}
