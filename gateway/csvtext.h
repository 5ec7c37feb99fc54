#ifndef GATEWAY_CSVTEXT_H
#define GATEWAY_CSVTEXT_H

#include <QString>

// Writes the fields of CSV text (RFC 4180) directly into an answer's block: UTF-8, a field quoted
// when it holds a comma, a double quote, CR or LF, a double quote inside doubled. An empty text is
// written as a quoted empty field (""), so that it stays apart from a NULL, an empty field.
//
// The write functions put one field at the cursor and return the new end; the caller makes room
// first (the most each one writes is given beside it).
namespace CsvText {

// The most bytes a text of `units` UTF-16 units is written as: three for every unit (a character
// of three UTF-8 bytes, a doubled quote, or half of a pair of four), plus the quotes.
constexpr qint64 maxFieldBytes(qint64 units)
{
    return 3 * units + 2;
}
// The most bytes a text of `bytes` UTF-8 bytes is written as: every byte a doubled quote, plus
// the quotes.
constexpr qint64 maxUtf8FieldBytes(qint64 bytes)
{
    return 2 * bytes + 2;
}
// The most bytes a whole number is written as: a sign and 19 digits, or 20 digits.
constexpr int MaxIntegerBytes = 20;

// The text as a field; a lone surrogate, which UTF-8 cannot hold, as U+FFFD.
char *writeField(char *cursor, const QString &text);

// UTF-8 text as a field, the same bytes as writeField() writes for the text that SQLite's UTF-16
// form of them holds. Returns null, having written nothing that counts, for bytes that form
// converts (JsonText::utf8SequenceLength()): such text must go through the UTF-16 form.
char *writeUtf8(char *cursor, const char *text, int size);

// A piece of a longer field, without the quotes around it, its quotes doubled: from UTF-16 units
// (not parting a surrogate pair) or from UTF-8 bytes (not parting a character; null as above).
// `quoted` is set when the piece holds a character that makes the field quoted.
char *writeFieldContent(char *cursor, const ushort *units, int size, bool &quoted);
char *writeUtf8Content(char *cursor, const char *text, int size, bool &quoted);
// Whether a field of the whole text is quoted (it is not empty).
bool mustQuote(const ushort *units, int size);
bool mustQuote(const char *text, int size);

// A whole number's decimal digits, as QString::number() writes them.
char *writeInteger(char *cursor, qlonglong value);
char *writeUnsigned(char *cursor, qulonglong value);

} // namespace CsvText

#endif // GATEWAY_CSVTEXT_H
