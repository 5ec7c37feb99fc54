/*
 * Replaces each overlong "params" array in a message's JSON text by a single 0. A
 * recursive-descent scanner passes once over the bytes, moving one pointer forward, and notes
 * where each such array starts and ends. The text between those places is then copied into a new
 * body. A scan that fails at any point discards the places found before it, and the body stays as
 * it came.
 */
#include "paramslimit.h"

#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVector>

#include <cctype>
#include <cstring>
#include <utility>

namespace {

// The JSON reader's limit on nesting.
const int MaxDepth = 1024;

// Scans JSON text as strictly as the JSON reader reads it; every step returns false for text
// that is not well-formed.
class Scanner
{
public:
    // Keeps pointers into the caller's text, which has to outlive the scanner. The position is
    // never reset, so one scanner reads one text.
    Scanner(const char *begin, const char *end)
        : m_begin(begin)
        , m_at(begin)
        , m_end(end)
    {
    }

    // The top-level object, to the end of the text; the places of the long arrays.
    bool message(QVector<std::pair<int, int>> &cuts)
    {
        skipBlanks();
        if (!statement(1, true, cuts))
            return false;
        // Anything but blanks after the closing brace makes the whole message malformed.
        skipBlanks();
        return m_at == m_end;
    }

private:
    // An object whose "params" array is cut when it is too long: the message itself (`message`),
    // whose "batch" holds more such objects, or a statement of that batch.
    bool statement(int depth, bool message, QVector<std::pair<int, int>> &cuts)
    {
        if (!take('{'))
            return false;
        skipBlanks();
        if (take('}'))
            return true;
        do {
            skipBlanks();
            const char *const keyStart = m_at;
            if (!string())
                return false;
            // Taken before the blanks are skipped, so the key's text runs exactly from quote to
            // quote.
            const char *const keyEnd = m_at;
            skipBlanks();
            if (!take(':'))
                return false;
            skipBlanks();
            // Each "params" key is looked at, so a repeated key is measured every time. One whose
            // value is not an array passes as an ordinary value.
            if (isKey(keyStart, keyEnd, "params") && peek('[')) {
                const char *const arrayStart = m_at;
                int elements = 0;
                if (!array(depth, &elements))
                    return false;
                // 65535 elements stay and 65536 are cut. The end offset is one past the closing
                // bracket.
                if (elements > ParamsLimit::MaxElements)
                    cuts.append({ int(arrayStart - m_begin), int(m_at - m_begin) });
            } else if (message && isKey(keyStart, keyEnd, "batch") && peek('[')) {
                if (!batch(depth + 1, cuts))
                    return false;
            } else if (!value(depth)) {
                return false;
            }
            skipBlanks();
        } while (take(','));
        return take('}');
    }

    // The message's "batch": its objects are statements with "params" of their own.
    bool batch(int depth, QVector<std::pair<int, int>> &cuts)
    {
        if (depth > MaxDepth || !take('['))
            return false;
        skipBlanks();
        if (take(']'))
            return true;
        do {
            skipBlanks();
            // An element that is not an object is only checked for form. With `message` false, a
            // "batch" inside a statement is an ordinary value, so batches do not nest.
            if (peek('{') ? !statement(depth + 1, false, cuts) : !value(depth))
                return false;
            skipBlanks();
        } while (take(','));
        return take(']');
    }

    // Whether the key whose JSON text is between `start` and `end` is `name`.
    static bool isKey(const char *start, const char *end, const char *name)
    {
        const QByteArray key(start, int(end - start));
        // Without escapes the bytes can be compared directly: the key text of params is 8 bytes, 6
        // letters and 2 quotes.
        if (!key.contains('\\'))
            return key.size() == int(strlen(name)) + 2 && key.mid(1, key.size() - 2) == name;
        // A key with escapes, read as the reader reads it: it is short.
        const QJsonArray read = QJsonDocument::fromJson('[' + key + ']').array();
        return read.size() == 1 && read.at(0).toString() == QLatin1String(name);
    }

    bool peek(char c) const { return m_at != m_end && *m_at == c; }
    // Moves on only when the character matches, so a caller can try one alternative after another
    // from the same place.
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++m_at;
        return true;
    }
    void skipBlanks()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }
    bool digits()
    {
        const char *const start = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        return m_at != start;
    }

    // Expects blanks to be skipped already. `depth` is that of the container around the value;
    // only an object or array adds a level.
    bool value(int depth)
    {
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1, nullptr);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }

    // Does not look at what follows: "truex" passes here and fails in the caller, which finds x
    // where a comma or closing bracket must be.
    bool word(const char *text)
    {
        for (; *text; ++text) {
            if (!take(*text))
                return false;
        }
        return true;
    }

    bool number()
    {
        take('-');
        // A leading 0 stands alone: in "012" the number ends after the 0, and the caller then
        // fails on the 1.
        if (!take('0') && !digits())
            return false;
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            // At most one sign is taken, so "1e-5" passes and "1e+-5" fails for want of digits.
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        }
        return true;
    }

    bool string()
    {
        if (!take('"'))
            return false;
        const auto *const end = reinterpret_cast<const unsigned char *>(m_end);
        while (m_at != m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                const int length = JsonText::utf8SequenceLength(
                        reinterpret_cast<const unsigned char *>(m_at), end);
                if (length == 0)
                    return false;
                // Steps over the whole sequence, so its later bytes are not examined again as
                // characters of their own.
                m_at += length;
                continue;
            }
            ++m_at;
            if (c != '\\')
                continue;
            if (m_at == m_end)
                return false;
            const char escape = *m_at++;
            if (escape == 'u') {
                for (int i = 0; i < 4; ++i, ++m_at) {
                    if (m_at == m_end || !isxdigit(static_cast<unsigned char>(*m_at)))
                        return false;
                }
            } else if (!strchr("\"\\/bfnrt", escape) || escape == '\0') {
                // strchr() also finds the terminating zero of its list, so a zero byte after the
                // backslash needs a test of its own.
                return false;
            }
        }
        return false;
    }

    bool array(int depth, int *elements)
    {
        if (depth > MaxDepth || !take('['))
            return false;
        skipBlanks();
        // An empty array leaves `*elements` untouched, so the caller has to start it at 0.
        if (take(']'))
            return true;
        int count = 0;
        do {
            skipBlanks();
            if (!value(depth))
                return false;
            ++count;
            skipBlanks();
        } while (take(','));
        if (elements)
            *elements = count;
        return take(']');
    }

    // Looks at no key names: a "params" deeper inside some other value is not measured.
    bool object(int depth)
    {
        if (depth > MaxDepth || !take('{'))
            return false;
        skipBlanks();
        if (take('}'))
            return true;
        do {
            skipBlanks();
            if (!string())
                return false;
            skipBlanks();
            if (!take(':'))
                return false;
            skipBlanks();
            if (!value(depth))
                return false;
            skipBlanks();
        } while (take(','));
        return take('}');
    }

    const char *const m_begin;
    const char *m_at;
    const char *const m_end;
};

} // namespace

// The shortest array over the limit has 65536 one-character elements, 65535 commas and 2 brackets,
// 131073 bytes in all, while bodies of up to 131070 bytes return unscanned.
QByteArray ParamsLimit::cut(const QByteArray &body)
{
    // A body too short to hold that many elements needs no scan.
    if (body.size() <= 2 * MaxElements)
        return body;
    QVector<std::pair<int, int>> cuts;
    Scanner scanner(body.constData(), body.constData() + body.size());
    if (!scanner.message(cuts) || cuts.isEmpty())
        return body;
    QByteArray cut;
    int from = 0;
    // The places are in ascending order and do not overlap, since the scanner only moves forward
    // and seeks no further cut inside a "params" array. Were {"params":[1,2]} to be cut, its place
    // would be 10 to 15: ten bytes are copied, 0 is added, and copying resumes at the final brace,
    // giving {"params":0}.
    for (const auto &place : qAsConst(cuts)) {
        cut += body.mid(from, place.first - from);
        cut += '0';
        from = place.second;
    }
    cut += body.mid(from);
    return cut;
}
