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
    QString redacted = text;
    return redacted.replace(secret, QStringLiteral("****"));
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
