/*
 * Turns text and whole numbers into CSV fields in a buffer that the caller provides. Whether a
 * field needs quotes is known only after its last character, so the content is written one byte
 * past the field's start, and closeField() then either fills in both quotes or shifts the content
 * back. UTF-16 and UTF-8 input have a content loop each, and both pass their ASCII characters
 * through writeAscii(), so the quoting rules are the same for both.
 */
#include "csvtext.h"

#include "jsontext.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Whether all eight bytes of the word are written as they are, unquoted: printable ASCII other
// than the quote and the comma.
inline bool allPlain(quint64 word)
{
    return JsonText::Detail::allPlainBut<'"', ','>(word);
}

// The field's text was written from start + 1 on, its quotes doubled, up to `end`: quotes it when
// it must be, or moves it back to its start. Returns the new end.
inline char *closeField(char *start, char *end, bool quoted)
{
    if (quoted) {
        *start = '"';
        *end++ = '"';
        return end;
    }
    // The two ranges overlap, so memcpy would not do. For the text ab, end is start + 3: two bytes
    // move down and the new end is start + 2.
    memmove(start, start + 1, static_cast<size_t>(end - start - 1));
    return end - 1;
}

inline char *writeEmpty(char *cursor)
{
    *cursor++ = '"';
    *cursor++ = '"';
    return cursor;
}

// Writes an ASCII character of a field, its quote doubled; tells whether the field must be quoted.
inline char *writeAscii(char *cursor, unsigned c, bool &quoted)
{
    // The flag is only ever set here, never cleared, so one variable can gather the result over
    // several pieces of a field. The text a"b becomes a""b, and closeField() makes it "a""b".
    if (c == '"') {
        quoted = true;
        *cursor++ = '"';
    } else if (c == ',' || c == '\r' || c == '\n') {
        quoted = true;
    }
    *cursor++ = static_cast<char>(c);
    return cursor;
}

template <typename Unit> bool holdsSpecial(const Unit *text, int size)
{
    return std::any_of(text, text + size, [](Unit c) {
        return c == Unit('"') || c == Unit(',') || c == Unit('\r') || c == Unit('\n');
    });
}

template <typename Number> char *writeDecimal(char *cursor, Number value)
{
    // The longest values, -9223372036854775808 and 18446744073709551615, take exactly 20
    // characters, so the conversion has room for any 64-bit number. No terminating null is
    // written.
    return std::to_chars(cursor, cursor + CsvText::MaxIntegerBytes, value).ptr;
}

} // namespace

char *CsvText::writeField(char *cursor, const QString &text)
{
    // Without this case closeField() would return the start itself: no bytes, which reads as a
    // NULL.
    if (text.isEmpty())
        return writeEmpty(cursor);
    bool quoted = false;
    char *const out = writeFieldContent(
            cursor + 1, reinterpret_cast<const ushort *>(text.constData()), text.size(), quoted);
    return closeField(cursor, out, quoted);
}

char *CsvText::writeFieldContent(char *out, const ushort *src, int size, bool &quoted)
{
    const ushort *const end = src + size;
    while (src != end) {
        const ushort u = *src++;
        if (u < 0x80) {
            out = writeAscii(out, u, quoted);
        } else if (u < 0x800) {
            *out++ = static_cast<char>(0xc0 | (u >> 6));
            *out++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            // The pair's second unit is consumed here too: D83D DE00 is U+1F600, written as F0 9F
            // 98 80.
            const uint ucs4 = QChar::surrogateToUcs4(u, *src++);
            *out++ = static_cast<char>(0xf0 | (ucs4 >> 18));
            *out++ = static_cast<char>(0x80 | ((ucs4 >> 12) & 0x3f));
            *out++ = static_cast<char>(0x80 | ((ucs4 >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (ucs4 & 0x3f));
        } else {
            // A high surrogate that is the last unit also lands here, as the pair test stops at
            // the end.
            const ushort unit = QChar::isSurrogate(u) ? ushort(QChar::ReplacementCharacter) : u;
            *out++ = static_cast<char>(0xe0 | (unit >> 12));
            *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
            *out++ = static_cast<char>(0x80 | (unit & 0x3f));
        }
    }
    return out;
}

char *CsvText::writeUtf8(char *cursor, const char *text, int size)
{
    if (size == 0)
        return writeEmpty(cursor);
    if (char *end = JsonText::Detail::copyPlain<allPlain>(cursor, text, size))
        return end;
    bool quoted = false;
    char *const out = writeUtf8Content(cursor + 1, text, size, quoted);
    return out ? closeField(cursor, out, quoted) : nullptr;
}

char *CsvText::writeUtf8Content(char *out, const char *text, int size, bool &quoted)
{
    const auto *src = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = src + size;
    while (src != end) {
        if (*src < 0x80) {
            out = writeAscii(out, *src++, quoted);
            continue;
        }
        const int length = JsonText::utf8SequenceLength(src, end);
        // Earlier characters may already be in the buffer and the flag may be set; the caller
        // discards both.
        if (length == 0)
            return nullptr;
        memcpy(out, src, static_cast<size_t>(length));
        out += length;
        src += length;
    }
    return out;
}

bool CsvText::mustQuote(const ushort *units, int size)
{
    return holdsSpecial(units, size);
}

bool CsvText::mustQuote(const char *text, int size)
{
    return holdsSpecial(text, size);
}

char *CsvText::writeInteger(char *cursor, qlonglong value)
{
    return writeDecimal(cursor, value);
}

char *CsvText::writeUnsigned(char *cursor, qulonglong value)
{
    return writeDecimal(cursor, value);
}
