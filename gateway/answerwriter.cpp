#include "answerwriter.h"

#include "jsontext.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

namespace {

// The room an answer starts with, besides three bytes for each UTF-16 unit of its statement:
// enough for most small answers.
const int FirstRoom = 64;

// The most room an answer in memory has: a byte array's size is an int, and its block also holds
// a header and a terminating null.
const qsizetype MaxRoom = std::numeric_limits<int>::max() - 64;

// The room a key takes: its slot, which holds a comma, the quotes, up to ten digits and a colon.
const int MaxKeyBytes = 16;

} // namespace

AnswerWriter::AnswerWriter() = default;

AnswerWriter::~AnswerWriter() = default;

void AnswerWriter::begin(const QString &sql)
{
    clear();
    grow(FirstRoom + 3 * sql.size());

    static const char head[] = "{\"Query\":";
    append(head, sizeof head - 1);
    reserve(JsonText::maxStringBytes(sql.size()));
    m_cursor = JsonText::writeString(m_cursor, sql);
    static const char rows[] = ",\"Response\":[";
    append(rows, sizeof rows - 1);
}

void AnswerWriter::setColumns(const QVector<Column> &columns)
{
    setColumnCount(columns.size());
}

void AnswerWriter::setColumnCount(int columns)
{
    m_columns = columns;
    // The JSON writer orders an object's keys as text: "0", "1", "10", "11", …, "2".
    m_order.resize(columns);
    std::iota(m_order.begin(), m_order.end(), 0);
    std::sort(m_order.begin(), m_order.end(),
            [](int a, int b) { return QByteArray::number(a) < QByteArray::number(b); });
    m_keys.resize(columns);
    for (int k = 0; k < columns; ++k) {
        const QByteArray key = (k ? ",\"" : "\"") + QByteArray::number(m_order[k]) + "\":";
        Key &slot = m_keys[k];
        memset(slot.bytes, 0, sizeof slot.bytes);
        memcpy(slot.bytes, key.constData(), static_cast<size_t>(key.size()));
        slot.size = key.size();
    }
}

void AnswerWriter::beginRow()
{
    reserve(2);
    if (!m_firstRow)
        *m_cursor++ = ',';
    m_firstRow = false;
    *m_cursor++ = '{';
    m_key = 0;
}

inline void AnswerWriter::writeKey()
{
    Q_ASSERT(m_key < m_columns);
    const Key &key = m_keys.constData()[m_key++];
    memcpy(m_cursor, key.bytes, sizeof key.bytes);
    m_cursor += key.size;
}

void AnswerWriter::addInteger(qlonglong value)
{
    reserve(MaxKeyBytes + JsonText::MaxIntegerBytes);
    writeKey();
    m_cursor = JsonText::writeInteger(m_cursor, value);
}

void AnswerWriter::addUnsigned(qulonglong value)
{
    reserve(MaxKeyBytes + JsonText::MaxIntegerBytes);
    writeKey();
    m_cursor = JsonText::writeUnsigned(m_cursor, value);
}

void AnswerWriter::addNull()
{
    reserve(MaxKeyBytes + 2);
    writeKey();
    *m_cursor++ = '"';
    *m_cursor++ = '"';
}

void AnswerWriter::addText(const QString &text)
{
    reserve(MaxKeyBytes + JsonText::maxStringBytes(text.size()));
    writeKey();
    m_cursor = JsonText::writeString(m_cursor, text);
}

bool AnswerWriter::addUtf8(const char *text, int size)
{
    // Its UTF-16 form, if needed, has no more units than the text has bytes.
    reserve(MaxKeyBytes + JsonText::maxStringBytes(size));
    char *const start = m_cursor;
    writeKey();
    if (char *end = JsonText::writeUtf8(m_cursor, text, size)) {
        m_cursor = end;
        return true;
    }
    m_cursor = start;
    --m_key;
    return false;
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
    default:
        addText(value.toString());
    }
}

bool AnswerWriter::endRow()
{
    Q_ASSERT(m_key == m_columns);
    reserve(1);
    *m_cursor++ = '}';
    return true;
}

void AnswerWriter::finish()
{
    append("]}", 2);
    m_buffer.resize(static_cast<int>(written()));
    m_cursor = m_limit = m_buffer.data() + m_buffer.size();
}

void AnswerWriter::fail()
{
    clear();
}

std::unique_ptr<QIODevice> AnswerWriter::takeBody()
{
    auto body = std::make_unique<QBuffer>();
    body->setData(takeBytes());
    body->open(QIODevice::ReadOnly);
    return body;
}

QByteArray AnswerWriter::takeBytes()
{
    QByteArray bytes;
    bytes.swap(m_buffer);
    clear();
    return bytes;
}

QJsonArray AnswerWriter::takeRows()
{
    return QJsonDocument::fromJson(takeBytes()).object().value(QLatin1String("Response")).toArray();
}

void AnswerWriter::grow(qsizetype bytes)
{
    // Doubling keeps the copies of a growing answer to about its size in all, up to the most a
    // byte array holds (answers past that are not held in memory whole). The block is reserved
    // exactly: a small answer keeps no more than it asked for.
    const qsizetype used = written();
    const qsizetype doubled = std::min(2 * qsizetype(m_buffer.size()), MaxRoom);
    m_buffer.reserve(static_cast<int>(std::max(used + bytes, doubled)));
    m_buffer.resize(m_buffer.capacity());
    m_cursor = m_buffer.data() + used;
    m_limit = m_buffer.data() + m_buffer.size();
}

void AnswerWriter::append(const char *bytes, qsizetype size)
{
    reserve(size);
    memcpy(m_cursor, bytes, static_cast<size_t>(size));
    m_cursor += size;
}

qsizetype AnswerWriter::written() const
{
    return m_cursor ? m_cursor - m_buffer.constData() : 0;
}

void AnswerWriter::clear()
{
    m_buffer.clear();
    m_cursor = m_limit = nullptr;
    m_columns = 0;
    m_order.clear();
    m_keys.clear();
    m_key = 0;
    m_firstRow = true;
}
