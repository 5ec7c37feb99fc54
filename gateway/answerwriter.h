#ifndef GATEWAY_ANSWERWRITER_H
#define GATEWAY_ANSWERWRITER_H

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <QVector>

#include <memory>

class QIODevice;
class QVariant;

// Writes the JSON text of a query answer, {"Query":<sql>,"Response":[rows]}, byte for byte as
// QJsonDocument's compact writer would write the same object, without building it: each row is
// an object keyed "0", "1", … in the writer's text order ("10" before "2") and every value a
// string. Readers of rows give it values one at a time, in key order (columnAt()); it frames
// them and decides where the bytes go (memory, for now). Once finished, the answer is taken as a
// device to read from.
//
// Use: begin(sql), setColumnCount(n) before the first row, then for each row beginRow(), n
// values, endRow(); finish() when the rows are complete, or fail() when the statement failed.
class AnswerWriter
{
public:
    AnswerWriter();
    ~AnswerWriter();

    // Starts a new answer, dropping anything written before.
    void begin(const QString &sql);

    struct Column
    {
        QString name;
        QString type; // the database's own name for the column's type
    };
    // The columns of the rows that follow; fixes their count and the key order.
    void setColumns(const QVector<Column> &columns);
    // The number of values in each row that follows (unnamed, untyped columns).
    void setColumnCount(int columns);
    // The column whose value comes k-th in a row.
    int columnAt(int k) const { return m_order.at(k); }

    void beginRow();
    // The values of a row, in key order. A value's text is what QVariant::toString() gives.
    void addInteger(qlonglong value);
    void addUnsigned(qulonglong value);
    void addNull(); // an empty string
    void addText(const QString &text);
    // Well-formed UTF-8, written as addText() would write its text. Returns false, having
    // written nothing, for bytes that are not (see JsonText::writeUtf8()): give the value's
    // UTF-16 form to addText() instead.
    bool addUtf8(const char *text, int size);
    // The SQL layer's value, as its text.
    void addValue(const QVariant &value);
    // Returns false when the answer could not be stored: the reader stops.
    bool endRow();

    // Ends the rows and the answer.
    void finish();
    // Drops what was written: the statement failed and has no answer of rows.
    void fail();

    // After finish(): the answer, to be read from its start. The writer is left empty.
    std::unique_ptr<QIODevice> takeBody();
    // After finish(): the answer's bytes, without a copy, for callers that hand on one byte
    // array. The writer is left empty.
    QByteArray takeBytes();
    // After finish(): the rows as a JSON array, for the session's slots that answer with one.
    // The writer is left empty.
    QJsonArray takeRows();

private:
    Q_DISABLE_COPY(AnswerWriter)

    // Makes room for `bytes` more at the cursor. Inline: it runs for every value.
    void reserve(qsizetype bytes)
    {
        if (m_limit - m_cursor < bytes)
            grow(bytes);
    }
    void grow(qsizetype bytes);
    void writeKey();
    void append(const char *bytes, qsizetype size);
    qsizetype written() const;
    void clear();

    QByteArray m_buffer; // its size is the room; the answer ends at the cursor
    char *m_cursor = nullptr;
    char *m_limit = nullptr;
    int m_columns = 0;
    QVector<int> m_order;
    // The keys in order, each with what goes before it in a row ("0": ,"1": …), in slots of a
    // fixed size so that each is copied with one fixed-size move.
    struct Key
    {
        char bytes[16];
        int size;
    };
    QVector<Key> m_keys;
    int m_key = 0;
    bool m_firstRow = true;
};

#endif // GATEWAY_ANSWERWRITER_H
