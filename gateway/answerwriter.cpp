#include "answerwriter.h"

#include "jsontext.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace {

// The room an answer starts with, besides three bytes for each UTF-16 unit of its statement:
// enough for most small answers.
const int FirstRoom = 64;

// What every block keeps past its limit: the answer's last two bytes, "]}".
const qsizetype EndBytes = 2;

// The least memory limit: room for the envelope and a few values between spills.
const qint64 MinMemoryLimit = 64;
// The most: a byte array's size is an int, and its block also holds a header and a terminating
// null.
const qint64 MaxMemoryLimit = std::numeric_limits<int>::max() - 64;

} // namespace

AnswerWriter::AnswerWriter() = default;

AnswerWriter::~AnswerWriter() = default;

void AnswerWriter::setMemoryLimit(qint64 bytes)
{
    m_memoryLimit = qBound(MinMemoryLimit, bytes, MaxMemoryLimit);
    // At least a whole character of four bytes.
    m_pieceUnits = int(std::max(m_memoryLimit / 12, qint64(4)));
}

void AnswerWriter::begin(const QString &sql)
{
    if (m_batch) {
        clearStatement();
        if (!m_batchEmpty)
            append(",", 1);
        m_batchEmpty = false;
    } else {
        clear();
    }
    if (m_csv) {
        // The header row needs the columns' names.
        grow(FirstRoom);
        return;
    }
    reserve(FirstRoom + 3 * qsizetype(sql.size()));
    m_sql = sql;
    // The columns come first in the answer, but are known only once the statement has run.
    if (!m_columnsWanted)
        writeHead(QVector<Column>());
}

void AnswerWriter::beginBatch()
{
    clear();
    m_csv = false;
    m_batch = true;
    static const char head[] = "{\"Batch\":[";
    append(head, sizeof head - 1);
}

void AnswerWriter::finishBatch()
{
    m_batch = false;
    end();
}

void AnswerWriter::writeCsvHead(const QVector<Column> &columns)
{
    // A statement without columns has no records either: its answer is empty.
    for (int i = 0; i < columns.size(); ++i) {
        const QString &name = columns.at(i).name;
        reserve(1 + CsvText::maxFieldBytes(name.size()));
        if (i)
            *m_cursor++ = ',';
        m_cursor = CsvText::writeField(m_cursor, name);
    }
    if (!columns.isEmpty())
        append("\r\n", 2);
    m_headWritten = true;
}

void AnswerWriter::writeHead(const QVector<Column> &columns)
{
    if (m_csv) {
        writeCsvHead(columns);
        return;
    }
    if (m_columnsWanted) {
        static const char head[] = "{\"Columns\":[";
        append(head, sizeof head - 1);
        for (int i = 0; i < columns.size(); ++i) {
            const Column &column = columns.at(i);
            static const char name[] = ",{\"name\":";
            const int skip = i ? 0 : 1;
            append(name + skip, sizeof name - 1 - skip);
            reserve(JsonText::maxStringBytes(column.name.size()));
            m_cursor = JsonText::writeString(m_cursor, column.name);
            static const char type[] = ",\"type\":";
            append(type, sizeof type - 1);
            reserve(JsonText::maxStringBytes(column.type.size()) + 1);
            m_cursor = JsonText::writeString(m_cursor, column.type);
            *m_cursor++ = '}';
        }
        static const char query[] = "],\"Query\":";
        append(query, sizeof query - 1);
    } else {
        static const char head[] = "{\"Query\":";
        append(head, sizeof head - 1);
    }
    reserve(JsonText::maxStringBytes(m_sql.size()));
    m_cursor = JsonText::writeString(m_cursor, m_sql);
    static const char rows[] = ",\"Response\":[";
    append(rows, sizeof rows - 1);
    m_sql.clear();
    m_headWritten = true;
}

void AnswerWriter::setColumns(const QVector<Column> &columns)
{
    if (!m_headWritten)
        writeHead(columns);
    setColumnCount(columns.size());
}

void AnswerWriter::setColumnCount(int columns)
{
    if (!m_headWritten)
        writeHead(QVector<Column>(columns));
    m_columns = columns;
    // The JSON writer orders an object's keys as text: "0", "1", "10", "11", …, "2". CSV keeps
    // the columns' order.
    m_order.resize(columns);
    std::iota(m_order.begin(), m_order.end(), 0);
    if (!m_csv) {
        std::sort(m_order.begin(), m_order.end(),
                [](int a, int b) { return QByteArray::number(a) < QByteArray::number(b); });
    }
    m_keys.resize(columns);
    for (int k = 0; k < columns; ++k) {
        const QByteArray key = m_csv ? QByteArray(k ? "," : "")
                                     : (k ? ",\"" : "\"") + QByteArray::number(m_order[k]) + "\":";
        Key &slot = m_keys[k];
        memset(slot.bytes, 0, sizeof slot.bytes);
        memcpy(slot.bytes, key.constData(), static_cast<size_t>(key.size()));
        slot.size = key.size();
    }
}

void AnswerWriter::beginRow()
{
    m_key = 0;
    if (m_csv)
        return;
    reserve(2);
    if (!m_firstRow)
        *m_cursor++ = ',';
    m_firstRow = false;
    *m_cursor++ = '{';
}

void AnswerWriter::addInteger(qlonglong value)
{
    reserve(MaxKeyBytes + JsonText::MaxIntegerBytes);
    writeKey();
    m_cursor = m_csv ? CsvText::writeInteger(m_cursor, value)
                     : JsonText::writeInteger(m_cursor, value);
}

void AnswerWriter::addUnsigned(qulonglong value)
{
    reserve(MaxKeyBytes + JsonText::MaxIntegerBytes);
    writeKey();
    m_cursor = m_csv ? CsvText::writeUnsigned(m_cursor, value)
                     : JsonText::writeUnsigned(m_cursor, value);
}

void AnswerWriter::addNull()
{
    reserve(MaxKeyBytes + 4);
    writeKey();
    if (m_csv)
        return;
    if (m_nullsAsJson) {
        memcpy(m_cursor, "null", 4);
        m_cursor += 4;
        return;
    }
    *m_cursor++ = '"';
    *m_cursor++ = '"';
}

void AnswerWriter::addDouble(double value)
{
    if (value == 0 && std::signbit(value)) {
        addUtf8("-0", 2);
        return;
    }
    addText(QString::number(value, 'g', QLocale::FloatingPointShortest));
}

void AnswerWriter::addText(const QString &text)
{
    if (text.size() > m_pieceUnits) {
        addLargeText(text);
        return;
    }
    reserve(MaxKeyBytes + maxTextBytes(text.size()));
    writeKey();
    m_cursor = m_csv ? CsvText::writeField(m_cursor, text) : JsonText::writeString(m_cursor, text);
}

template <typename Fit, typename Write>
void AnswerWriter::writeInPieces(int size, bool quotes, Fit fit, Write write)
{
    reserve(MaxKeyBytes + 1);
    writeKey();
    if (quotes)
        *m_cursor++ = '"';
    for (int at = 0; at < size && !m_failed;) {
        const int piece = fit(at, std::min(m_pieceUnits, size - at));
        write(at, piece);
        at += piece;
    }
    reserve(1);
    if (quotes)
        *m_cursor++ = '"';
}

bool AnswerWriter::addLargeUtf8(const char *text, int size)
{
    if (!JsonText::convertsUnchanged(text, size))
        return false;
    // A CSV field is quoted or not as a whole.
    bool quoted = false;
    writeInPieces(
            size, !m_csv || CsvText::mustQuote(text, size),
            [text, size](int at, int piece) {
                // Back to the start of a character the piece would part.
                while (at + piece < size
                        && (static_cast<unsigned char>(text[at + piece]) & 0xc0) == 0x80)
                    --piece;
                return piece;
            },
            [this, text, &quoted](int at, int piece) {
                reserve(m_csv ? CsvText::maxUtf8FieldBytes(piece)
                              : JsonText::maxStringBytes(piece));
                m_cursor = m_csv ? CsvText::writeUtf8Content(m_cursor, text + at, piece, quoted)
                                 : JsonText::writeUtf8Content(m_cursor, text + at, piece);
            });
    return true;
}

void AnswerWriter::addLargeText(const QString &text)
{
    const auto *units = reinterpret_cast<const ushort *>(text.constData());
    const int size = text.size();
    bool quoted = false;
    writeInPieces(
            size, !m_csv || CsvText::mustQuote(units, size),
            [units, size](int at, int piece) {
                // A surrogate pair stays whole.
                const bool parts = at + piece < size
                        && QChar::isHighSurrogate(units[at + piece - 1])
                        && QChar::isLowSurrogate(units[at + piece]);
                return parts ? piece - 1 : piece;
            },
            [this, units, &quoted](int at, int piece) {
                reserve(maxTextBytes(piece));
                m_cursor = m_csv ? CsvText::writeFieldContent(m_cursor, units + at, piece, quoted)
                                 : JsonText::writeStringContent(m_cursor, units + at, piece);
            });
}

void AnswerWriter::addValue(const QVariant &value)
{
    // Whole numbers are written as digits directly, without a QString in between.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
        addInteger(value.toLongLong());
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        addUnsigned(value.toULongLong());
        return;
    case QMetaType::Double:
        addDouble(value.toDouble());
        return;
    default:
        addText(value.toString());
    }
}

bool AnswerWriter::endRow()
{
    Q_ASSERT(m_key == m_columns);
    if (m_csv) {
        append("\r\n", 2);
    } else {
        reserve(1);
        *m_cursor++ = '}';
    }
    return !m_failed;
}

void AnswerWriter::finish()
{
    if (!m_headWritten)
        writeHead(QVector<Column>());
    // A statement of a batch is followed by others: its end is written as any bytes are, and
    // may be what does not fit.
    if (m_batch)
        append("]}", 2);
    else
        end();
}

void AnswerWriter::end()
{
    // Into the bytes every block keeps past its limit: ending never writes to the file, so it
    // cannot fail. CSV has no end of its own.
    if (!m_csv) {
        *m_cursor++ = ']';
        *m_cursor++ = '}';
    }
    if (inMemory()) {
        m_buffer.resize(static_cast<int>(written()));
        m_base = m_buffer.data();
        m_cursor = m_limit = m_base + m_buffer.size();
    }
}

void AnswerWriter::fail()
{
    clear();
}

std::unique_ptr<QIODevice> AnswerWriter::takeBody()
{
    if (m_failed) {
        clear();
        return std::make_unique<QBuffer>();
    }
    if (!inMemory()) {
        // The tail that was not spilled is read after the file, from the block it is in.
        std::unique_ptr<QIODevice> body = m_spill.takeDevice(std::move(m_block), written());
        clear();
        return body;
    }
    auto body = std::make_unique<QBuffer>();
    body->setData(takeBytes());
    body->open(QIODevice::ReadOnly);
    return body;
}

QByteArray AnswerWriter::takeBytes()
{
    if (!inMemory()) {
        qWarning("AnswerWriter::takeBytes() The answer is not in memory; take it with takeBody().");
        clear();
        return QByteArray();
    }
    QByteArray bytes;
    bytes.swap(m_buffer);
    clear();
    return bytes;
}

QJsonArray AnswerWriter::takeRows()
{
    const QByteArray bytes = inMemory() ? takeBytes() : takeBody()->readAll();
    return QJsonDocument::fromJson(bytes).object().value(QLatin1String("Response")).toArray();
}

void AnswerWriter::grow(qsizetype bytes)
{
    if (!m_failed && m_deadline.hasExpired()) {
        m_failed = true;
        m_timedOut = true;
    }
    const qsizetype used = written();
    if (!inMemory() || used + bytes > m_memoryLimit) {
        spill(bytes);
        return;
    }
    // Doubling keeps the copies of a growing answer to about its size in all, up to the memory
    // limit. The block is reserved exactly: a small answer keeps no more than it asked for.
    const qsizetype doubled = std::min(2 * qsizetype(m_buffer.size()), m_memoryLimit);
    m_buffer.reserve(static_cast<int>(std::max(used + bytes, doubled) + EndBytes));
    m_buffer.resize(m_buffer.capacity());
    m_base = m_buffer.data();
    m_cursor = m_base + used;
    m_limit = m_base + m_buffer.size() - EndBytes;
}

void AnswerWriter::spill(qsizetype bytes)
{
    // Everything so far goes to the file, and the block starts again empty. Once the answer could
    // not be stored, what comes is dropped.
    m_spilled = true;
    if (!m_failed) {
        if (!m_spill.isOpen() && !m_spill.open())
            m_failed = true;
        else if (!m_spill.append(m_base, written()))
            m_failed = true;
    }
    // The block is the memory limit, or larger for the one value about to be written.
    const qsizetype room = std::max(bytes, m_memoryLimit);
    if (!m_block || m_limit - m_base != room) {
        m_block.reset(new char[static_cast<size_t>(room + EndBytes)]);
        m_buffer = QByteArray();
        m_base = m_block.get();
        m_limit = m_base + room;
    }
    m_cursor = m_base;
}

void AnswerWriter::append(const char *bytes, qsizetype size)
{
    reserve(size);
    memcpy(m_cursor, bytes, static_cast<size_t>(size));
    m_cursor += size;
}

void AnswerWriter::clear()
{
    m_buffer.clear();
    m_block.reset();
    m_spill.close();
    m_spilled = false;
    m_base = m_cursor = m_limit = nullptr;
    m_failed = false;
    m_batch = false;
    m_batchEmpty = true;
    m_timedOut = false;
    clearStatement();
}

void AnswerWriter::clearStatement()
{
    m_columns = 0;
    m_order.clear();
    m_keys.clear();
    m_key = 0;
    m_firstRow = true;
    m_sql.clear();
    m_headWritten = false;
}
