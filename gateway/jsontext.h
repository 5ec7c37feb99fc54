#ifndef GATEWAY_JSONTEXT_H
#define GATEWAY_JSONTEXT_H

#include <QString>

#include <cstring>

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

namespace Detail {

// Whether all eight bytes of the word are plain: printable ASCII other than the quote and the
// backslash, the bytes written as they are. Each test below is nonzero in a byte's high bit
// for some byte exactly when one byte of the word is of its kind (a borrow only runs on from a
// byte that is itself of that kind): below 0x20, the quote, the backslash, 0x80 and above.
inline bool allPlain(quint64 word)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 Highs = 0x8080808080808080ULL;
    const quint64 quote = word ^ (Ones * '"');
    const quint64 backslash = word ^ (Ones * '\\');
    const quint64 control = (word - Ones * 0x20) & ~word;
    const quint64 special =
            ((quote - Ones) & ~quote) | ((backslash - Ones) & ~backslash) | control | word;
    return (special & Highs) == 0;
}

template <typename Word> inline Word load(const char *bytes)
{
    Word word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

template <typename Word> inline void store(char *cursor, Word word)
{
    memcpy(cursor, &word, sizeof word);
}

// Copies the bytes when all of them are plain, and returns the new end; returns null otherwise,
// having written only within the bytes' own size. Each length is read as whole words, the last
// one overlapping the one before, so that short values take a test and a copy or two.
inline char *writePlain(char *cursor, const char *src, int size)
{
    // What fills a word beyond a short value's bytes: plain.
    constexpr quint64 Filler = 0x6161616161616161ULL;
    if (size >= 8) {
        int at = 0;
        for (; at + 8 <= size; at += 8) {
            const quint64 word = load<quint64>(src + at);
            if (!allPlain(word))
                return nullptr;
            store(cursor + at, word);
        }
        if (at < size) {
            const quint64 word = load<quint64>(src + size - 8);
            if (!allPlain(word))
                return nullptr;
            store(cursor + size - 8, word);
        }
    } else if (size >= 4) {
        const quint32 first = load<quint32>(src);
        const quint32 last = load<quint32>(src + size - 4);
        if (!allPlain(first | quint64(last) << 32))
            return nullptr;
        store(cursor, first);
        store(cursor + size - 4, last);
    } else if (size >= 2) {
        const quint16 first = load<quint16>(src);
        const quint16 last = load<quint16>(src + size - 2);
        if (!allPlain(first | quint64(last) << 16 | (Filler << 32)))
            return nullptr;
        store(cursor, first);
        store(cursor + size - 2, last);
    } else if (size == 1) {
        if (!allPlain(static_cast<unsigned char>(*src) | (Filler << 8)))
            return nullptr;
        *cursor = *src;
    }
    return cursor + size;
}

} // namespace Detail

// writeUtf8() for text that needs escapes or holds multi-byte characters.
char *writeEscapedUtf8(char *cursor, const char *text, int size);

// UTF-8 text as a quoted JSON string, byte for byte as writeString() writes the text that
// SQLite's UTF-16 form of the same bytes holds. Returns null, having written nothing that
// counts, for bytes that form converts (an overlong form, a surrogate, a truncated or stray
// byte, a code point beyond U+10FFFF, and U+FFFE and U+FFFF, which become U+FFFD): such text
// must go through the UTF-16 form. Inline: it runs for most values of most answers, and most
// are plain ASCII.
inline char *writeUtf8(char *cursor, const char *text, int size)
{
    *cursor = '"';
    if (char *end = Detail::writePlain(cursor + 1, text, size)) {
        *end = '"';
        return end + 1;
    }
    return writeEscapedUtf8(cursor, text, size);
}

// A whole number's decimal digits, as QString::number() writes them, as a quoted JSON string.
char *writeInteger(char *cursor, qlonglong value);
char *writeUnsigned(char *cursor, qulonglong value);

} // namespace JsonText

#endif // GATEWAY_JSONTEXT_H
