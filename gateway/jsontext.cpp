#include "jsontext.h"

namespace {

inline char hexDigit(unsigned value)
{
    return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

} // namespace

void JsonText::appendString(QByteArray &out, const QString &text)
{
    const int length = text.size();
    // Worst case: six bytes for every UTF-16 unit, plus the quotes.
    const int start = out.size();
    out.resize(start + 6 * length + 2);
    char *cursor = out.data() + start;
    *cursor++ = '"';

    const ushort *src = reinterpret_cast<const ushort *>(text.constData());
    const ushort *const end = src + length;
    while (src != end) {
        const ushort u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *cursor++ = static_cast<char>(u);
                continue;
            }
            *cursor++ = '\\';
            switch (u) {
            case '"': *cursor++ = '"'; break;
            case '\\': *cursor++ = '\\'; break;
            case '\b': *cursor++ = 'b'; break;
            case '\f': *cursor++ = 'f'; break;
            case '\n': *cursor++ = 'n'; break;
            case '\r': *cursor++ = 'r'; break;
            case '\t': *cursor++ = 't'; break;
            default:
                *cursor++ = 'u';
                *cursor++ = '0';
                *cursor++ = '0';
                *cursor++ = hexDigit(u >> 4);
                *cursor++ = hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *cursor++ = static_cast<char>(0xc0 | (u >> 6));
            *cursor++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *cursor++ = static_cast<char>(0xe0 | (u >> 12));
            *cursor++ = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = static_cast<char>(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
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
    *cursor++ = '"';
    out.resize(static_cast<int>(cursor - out.data()));
}
