#ifndef GATEWAY_SESSIONTEXT_H
#define GATEWAY_SESSIONTEXT_H

#include <QString>

class QSqlError;

// Texts a database session builds from plain inputs, kept apart from the session so that they
// can be checked without a database or a changed time zone.
namespace SessionText {

enum class Dialect { PostgreSQL, Oracle };

// The time-zone offset, in seconds east of UTC, as the session's time-zone statement gives it:
// Oracle takes hours:minutes, one sign for both (UTC-3:30 is -3:30); PostgreSQL a decimal number
// of hours (UTC+5:45 is 5.75).
QString utcOffset(qint64 seconds, Dialect dialect);

// The connection text with every whole occurrence of the secret blanked out, for the log: a
// driver's error on connecting may echo its connection settings. An occurrence inside a longer
// word or number is left, so that a short secret does not show itself by the gaps it leaves.
QString withoutSecret(const QString &text, const QString &secret);

// The error as the SQL layer writes it to the debug stream, without the blank that stream leaves
// after it.
QString errorText(const QSqlError &error);

} // namespace SessionText

#endif // GATEWAY_SESSIONTEXT_H
