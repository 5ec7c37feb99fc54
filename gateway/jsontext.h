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
// The same text without its quotes, from UTF-16 units: a piece of a longer string, which must not
// part a surrogate pair.
char *writeStringContent(char *cursor, const ushort *units, int size);

namespace Detail {

// Whether all eight bytes of the word are plain: printable ASCII other than `First` and
// `Second`. Each test below is nonzero in a byte's high bit for some byte exactly when one byte
// of the word is of its kind (a borrow only runs on from a byte that is itself of that kind):
// below 0x20, `First`, `Second`, 0x80 and above.
template <char First, char Second> inline bool allPlainBut(quint64 word)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 Highs = 0x8080808080808080ULL;
    const quint64 first = word ^ (Ones * static_cast<unsigned char>(First));
    const quint64 second = word ^ (Ones * static_cast<unsigned char>(Second));
    const quint64 control = (word - Ones * 0x20) & ~word;
    const quint64 special =
            ((first - Ones) & ~first) | ((second - Ones) & ~second) | control | word;
    return (special & Highs) == 0;
}

// Whether all eight bytes of the word are written as they are in a JSON string: printable ASCII
// other than the quote and the backslash.
inline bool allPlain(quint64 word)
{
    return allPlainBut<'"', '\\'>(word);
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

// Copies the bytes when all of them are plain by the test, and returns the new end; returns null
// otherwise, having written only within the bytes' own size. Each length is read as whole words,
// the last one overlapping the one before, so that short values take a test and a copy or two.
// The test must take lower-case letters for plain.
template <bool (*plain)(quint64)> inline char *copyPlain(char *cursor, const char *src, int size)
{
    // What fills a word beyond a short value's bytes: plain.
    constexpr quint64 Filler = 0x6161616161616161ULL;
    if (size >= 8) {
        int at = 0;
        for (; at + 8 <= size; at += 8) {
            const quint64 word = load<quint64>(src + at);
            if (!plain(word))
                return nullptr;
            store(cursor + at, word);
        }
        if (at < size) {
            const quint64 word = load<quint64>(src + size - 8);
            if (!plain(word))
                return nullptr;
            store(cursor + size - 8, word);
        }
    } else if (size >= 4) {
        const quint32 first = load<quint32>(src);
        const quint32 last = load<quint32>(src + size - 4);
        if (!plain(first | quint64(last) << 32))
            return nullptr;
        store(cursor, first);
        store(cursor + size - 4, last);
    } else if (size >= 2) {
        const quint16 first = load<quint16>(src);
        const quint16 last = load<quint16>(src + size - 2);
        if (!plain(first | quint64(last) << 16 | (Filler << 32)))
            return nullptr;
        store(cursor, first);
        store(cursor + size - 2, last);
    } else if (size == 1) {
        if (!plain(static_cast<unsigned char>(*src) | (Filler << 8)))
            return nullptr;
        *cursor = *src;
    }
    return cursor + size;
}

// Copies the bytes when all of them are written as they are in a JSON string (allPlain()).
inline char *writePlain(char *cursor, const char *src, int size)
{
    return copyPlain<allPlain>(cursor, src, size);
}

} // namespace Detail

// The length of the multi-byte UTF-8 sequence that begins at `at` (a byte of 0x80 or above),
// when it is well-formed and SQLite's UTF-16 form of it holds the same character; 0 otherwise
// (see writeUtf8()).
int utf8SequenceLength(const unsigned char *at, const unsigned char *end);

// writeUtf8() for text that needs escapes or holds multi-byte characters.
char *writeEscapedUtf8(char *cursor, const char *text, int size);
// The same without the quotes: a piece of a longer string, which must not part a character.
char *writeEscapedUtf8Content(char *cursor, const char *text, int size);
// Whether writeUtf8() takes the bytes (SQLite's UTF-16 form of them holds the same text).
bool convertsUnchanged(const char *text, int size);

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

// writeUtf8() without the quotes, for a piece of a longer string.
inline char *writeUtf8Content(char *cursor, const char *text, int size)
{
    if (char *end = Detail::writePlain(cursor, text, size))
        return end;
    return writeEscapedUtf8Content(cursor, text, size);
}

// A whole number's decimal digits, as QString::number() writes them, as a quoted JSON string.
char *writeInteger(char *cursor, qlonglong value);
char *writeUnsigned(char *cursor, qulonglong value);

} // namespace JsonText

#endif // GATEWAY_JSONTEXT_H
