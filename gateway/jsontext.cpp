/*
 * Turns UTF-16 text, UTF-8 text and whole numbers into JSON string text at the caller's cursor.
 * Both text paths share one ASCII escaper, but UTF-16 is encoded to UTF-8 unit by unit, whereas
 * UTF-8 is checked sequence by sequence and then copied. A sequence that fails the check ends the
 * UTF-8 path with null, and the value has to go through the UTF-16 path instead. No state is kept
 * between calls.
 */
#include "jsontext.h"

#include <charconv>

namespace {

// The value must be 0 to 15, so callers shift or mask down to four bits first; 11 gives 'a' + 11 -
// 10, which is 'b'.
inline char hexDigit(unsigned value)
{
    return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

// Writes an ASCII character as the JSON writer does: as it is, or escaped (quote, backslash,
// the short forms of control characters, \u00xx for the others). Returns the new end.
inline char *writeAscii(char *cursor, unsigned c)
{
    // 0x7f passes here as well and is written unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') {
        *cursor++ = static_cast<char>(c);
        return cursor;
    }
    *cursor++ = '\\';
    switch (c) {
    case '"':
        *cursor++ = '"';
        break;
    case '\\':
        *cursor++ = '\\';
        break;
    case '\b':
        *cursor++ = 'b';
        break;
    case '\f':
        *cursor++ = 'f';
        break;
    case '\n':
        *cursor++ = 'n';
        break;
    case '\r':
        *cursor++ = 'r';
        break;
    case '\t':
        *cursor++ = 't';
        break;
    default:
        *cursor++ = 'u';
        *cursor++ = '0';
        *cursor++ = '0';
        *cursor++ = hexDigit(c >> 4);
        *cursor++ = hexDigit(c & 0xf);
    }
    return cursor;
}

// A whole number's decimal digits, as QString::number() writes them, in quotes: at most
// JsonText::MaxIntegerBytes.
template <typename Number> char *writeDecimal(char *cursor, Number value)
{
    *cursor++ = '"';
    // The limit leaves out both quotes, which gives 20 characters: just enough for
    // -9223372036854775808 and for 18446744073709551615. The conversion therefore can't run out of
    // room, and its error code isn't looked at.
    cursor = std::to_chars(cursor, cursor + JsonText::MaxIntegerBytes - 2, value).ptr;
    *cursor++ = '"';
    return cursor;
}

} // namespace

char *JsonText::writeString(char *cursor, const QString &text)
{
    *cursor++ = '"';
    cursor = writeStringContent(
            cursor, reinterpret_cast<const ushort *>(text.constData()), text.size());
    *cursor++ = '"';
    return cursor;
}

char *JsonText::writeStringContent(char *cursor, const ushort *src, int size)
{
    const ushort *const end = src + size;
    while (src != end) {
        const ushort u = *src++;
        if (u < 0x80) {
            cursor = writeAscii(cursor, u);
        } else if (u < 0x800) {
            *cursor++ = static_cast<char>(0xc0 | (u >> 6));
            *cursor++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *cursor++ = static_cast<char>(0xe0 | (u >> 12));
            *cursor++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            // Takes the low half too, so that the next round doesn't see it as a lone surrogate.
            // For example, D83D DE00 is U+1F600 and is written as F0 9F 98 80.
            const uint ucs4 = QChar::surrogateToUcs4(u, *src++);
            *cursor++ = static_cast<char>(0xf0 | (ucs4 >> 18));
            *cursor++ = static_cast<char>(0x80 | ((ucs4 >> 12) & 0x3f));
            *cursor++ = static_cast<char>(0x80 | ((ucs4 >> 6) & 0x3f));
            *cursor++ = static_cast<char>(0x80 | (ucs4 & 0x3f));
        } else {
            // A lone surrogate has no UTF-8 form; the writer escapes it.
            *cursor++ = '\\';
            *cursor++ = 'u';
            *cursor++ = hexDigit((u >> 12) & 0xf);
            *cursor++ = hexDigit((u >> 8) & 0xf);
            *cursor++ = hexDigit((u >> 4) & 0xf);
            *cursor++ = hexDigit(u & 0xf);
        }
    }
    return cursor;
}

// On null the opening quote and any characters before the bad sequence are already in the buffer,
// so the caller must go on from its own old cursor.
char *JsonText::writeEscapedUtf8(char *cursor, const char *text, int size)
{
    *cursor++ = '"';
    cursor = writeEscapedUtf8Content(cursor, text, size);
    if (!cursor)
        return nullptr;
    *cursor++ = '"';
    return cursor;
}

char *JsonText::writeEscapedUtf8Content(char *cursor, const char *text, int size)
{
    const auto *src = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = src + size;
    while (src != end) {
        const unsigned char c = *src;
        if (c < 0x80) {
            ++src;
            cursor = writeAscii(cursor, c);
            continue;
        }
        // src still points at the lead byte here, since the check needs the whole sequence.
        const int length = utf8SequenceLength(src, end);
        if (length == 0)
            return nullptr;
        for (int i = 0; i < length; ++i)
            *cursor++ = static_cast<char>(*src++);
    }
    return cursor;
}

// Walks the bytes as writeEscapedUtf8Content() does, with the same sequence check, so the two must
// go on accepting the same input.
bool JsonText::convertsUnchanged(const char *text, int size)
{
    const auto *src = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = src + size;
    while (src != end) {
        if (*src < 0x80) {
            ++src;
            continue;
        }
        const int length = utf8SequenceLength(src, end);
        if (length == 0)
            return false;
        src += length;
    }
    return true;
}

int JsonText::utf8SequenceLength(const unsigned char *at, const unsigned char *end)
{
    // Its length, and the range its second byte must lie in so that the form is neither
    // overlong, nor a surrogate, nor beyond U+10FFFF.
    const unsigned char c = *at;
    int length = 0;
    unsigned char low = 0x80, high = 0xbf;
    // 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are continuation bytes; all
    // of them leave the length at 0.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;
        else if (c == 0xed)
            high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f;
    }
    // The remaining size is tested before at[1] is read, so a sequence cut off by the end is
    // refused without reading past it. The narrowed range refuses ED A0 80, which would be U+D800,
    // because 0xa0 is above 0x9f.
    bool wellFormed = length != 0 && end - at >= length && at[1] >= low && at[1] <= high;
    for (int i = 2; wellFormed && i < length; ++i)
        wellFormed = (at[i] & 0xc0) == 0x80;
    // U+FFFE and U+FFFF: SQLite's UTF-16 form of them is U+FFFD.
    if (wellFormed && c == 0xef && at[1] == 0xbf && (at[2] & 0xfe) == 0xbe)
        wellFormed = false;
    return wellFormed ? length : 0;
}

char *JsonText::writeInteger(char *cursor, qlonglong value)
{
    return writeDecimal(cursor, value);
}

char *JsonText::writeUnsigned(char *cursor, qulonglong value)
{
    return writeDecimal(cursor, value);
}
