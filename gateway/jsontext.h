#ifndef GATEWAY_JSONTEXT_H
#define GATEWAY_JSONTEXT_H

#include <QString>

// Writes JSON text directly, byte for byte as QJsonDocument's compact writer would, so that large
// results need no JSON object tree in between.
//
// The write functions put a quoted JSON string at the cursor and return the new end; the caller
// makes room first (the most each one writes is given beside it).
namespace JsonText {

// The most bytes a string of `units` UTF-16 units, or of `bytes` UTF-8 bytes, is written as:
// six for every unit or byte (\u00xx), plus the quotes.
constexpr qint64 maxStringBytes(qint64 units)
{
    return 6 * units + 2;
}
// The most bytes a whole number is written as: the quotes and twenty characters (a sign and
// 19 digits, or 20 digits).
constexpr int MaxIntegerBytes = 22;

// The text as a quoted JSON string: UTF-8, with the writer's escapes (\" \\ \b \f \n \r \t,
// \u00xx for other control characters, \uxxxx for a lone surrogate).
char *writeString(char *cursor, const QString &text);

// UTF-8 text as a quoted JSON string, byte for byte as writeString() writes the text that
// SQLite's UTF-16 form of the same bytes holds. Returns null, having written nothing that
// counts, for bytes that form converts (an overlong form, a surrogate, a truncated or stray
// byte, a code point beyond U+10FFFF, and U+FFFE and U+FFFF, which become U+FFFD): such text
// must go through the UTF-16 form.
char *writeUtf8(char *cursor, const char *text, int size);

// A whole number's decimal digits, as QString::number() writes them, as a quoted JSON string.
char *writeInteger(char *cursor, qlonglong value);
char *writeUnsigned(char *cursor, qulonglong value);

} // namespace JsonText

#endif // GATEWAY_JSONTEXT_H
