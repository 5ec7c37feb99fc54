#ifndef GATEWAY_ANSWERWRITER_H
#define GATEWAY_ANSWERWRITER_H

#include "csvtext.h"
#include "jsontext.h"
#include "spillfile.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QString>
#include <QVector>

#include <cstring>
#include <memory>

class QIODevice;
class QVariant;

// Writes the JSON text of a query answer, {"Query":<sql>,"Response":[rows]}, byte for byte as
// QJsonDocument's compact writer would write the same object, without building it: each row is
// an object keyed "0", "1", … in the writer's text order ("10" before "2") and every value a
// string. Readers of rows give it values one at a time, in key order (columnAt()); it frames
// them and decides where the bytes go. Once finished, the answer is taken as a device to read from.
//
// Storage: an answer is held in one block of memory up to MemoryLimit bytes; past that, the block
// is appended to a spill file (SpillFile) each time it fills, so an answer of any size takes about
// MemoryLimit of memory. When the answer cannot be stored (the disk is full, the file cannot be
// created), the writer drops what comes, endRow() returns false and the reader stops.
//
// A value too large to be written in one go (more than a block's worth, MemoryLimit / 12 UTF-16
// units or UTF-8 bytes) is written in pieces, each escaped straight into the block, which spills
// as it fills: however large the value, the writer holds no copy of it besides the block.
//
// With a deadline (setDeadline()), an answer still being written when it passes is dropped as one
// that could not be stored, and timedOut() says so; it is looked at each time the block fills.
//
// Asked for, the answer also names its columns, {"Columns":[{"name":…,"type":…},…],"Query":…},
// and writes a NULL as JSON null instead of "".
//
// In CSV form (setFormat(Csv)) the answer is CSV text instead (CsvText): a header row of the
// column names, then one record per row with the values in the columns' order, each as the text
// the JSON answer gives it, a NULL as an empty field; every record, the header's included, ends
// with CRLF. A statement without columns (an INSERT) answers nothing. The statement, the column
// types and the JSON null are not part of it. The names come with setColumns() (namesWanted());
// after setColumnCount() alone they are empty.
//
// Use: begin(sql), setColumns() (or setColumnCount(n)) before the first row, then for each row
// beginRow(), n values, endRow(); finish() when the rows are complete, or fail() when the
// statement failed.
//
// A batch's answer, {"Batch":[answer,answer,…]}, holds the answers of its statements, each
// exactly as above: beginBatch(), then each statement's answer from begin() to finish(), then
// finishBatch(). JSON form only. A statement's fail() drops the whole batch.
class AnswerWriter
{
public:
    enum Format { Json, Csv };
    // A column of the rows: its name and the database's name for its type.
    struct Column
    {
        QString name;
        QString type;
    };
    // The most an answer holds in memory before it spills to a file.
    static constexpr qint64 MemoryLimit = 4 * 1024 * 1024;

    AnswerWriter();
    ~AnswerWriter();

    // Set before begin(): JSON by default, the options off; the options are for JSON.
    void setFormat(Format format) { m_csv = format == Csv; }
    Format format() const { return m_csv ? Csv : Json; }
    void setColumnsWanted(bool wanted) { m_columnsWanted = wanted; }
    bool columnsWanted() const { return m_columnsWanted; }
    void setNullsAsJson(bool nulls) { m_nullsAsJson = nulls; }
    bool nullsAsJson() const { return m_nullsAsJson; }
    // What the reader gives: the columns' names with setColumns() (instead of setColumnCount()),
    // their types too, and every NULL through addNull() (rather than as its value's text).
    bool namesWanted() const { return m_csv || m_columnsWanted; }
    bool typesWanted() const { return !m_csv && m_columnsWanted; }
    bool nullsMarked() const { return m_csv || m_nullsAsJson; }
    // Another memory limit, for tests that spill small answers (64 bytes at least).
    void setMemoryLimit(qint64 bytes);

    // Starts a new answer, dropping anything written before; in a batch, the batch's next one.
    void begin(const QString &sql);
    // Starts a batch's answer, dropping anything written before.
    void beginBatch();
    // Ends the batch's answer, after its last statement's finish().
    void finishBatch();

    // The columns of each row that follows, once they are known; fixes the count and the key
    // order.
    void setColumns(const QVector<Column> &columns);
    // The number of values in each row that follows, for columns without names or types.
    void setColumnCount(int columns);
    // The column whose value comes k-th in a row.
    int columnAt(int k) const { return m_order.at(k); }

    void beginRow();
    // The values of a row, in key order. A value's text is what QVariant::toString() gives.
    void addInteger(qlonglong value);
    void addUnsigned(qulonglong value);
    void addNull(); // an empty string, or null when asked for; an empty field in CSV
    // The shortest text that reads back the same value, as QVariant::toString() writes it ("0.1",
    // "1e+300", "inf", "nan"), and "-0" for negative zero, whose sign that text loses.
    void addDouble(double value);
    void addText(const QString &text);
    // Well-formed UTF-8, written as addText() would write its text. Returns false, having
    // written nothing, for bytes that are not (see JsonText::writeUtf8()): give the value's
    // UTF-16 form to addText() instead.
    bool addUtf8(const char *text, int size)
    {
        if (size > m_pieceUnits)
            return addLargeUtf8(text, size);
        // Its UTF-16 form, if needed, has no more units than the text has bytes.
        reserve(MaxKeyBytes
                + (m_csv ? CsvText::maxUtf8FieldBytes(size) : JsonText::maxStringBytes(size)));
        char *const start = m_cursor;
        writeKey();
        if (char *end = m_csv ? CsvText::writeUtf8(m_cursor, text, size)
                              : JsonText::writeUtf8(m_cursor, text, size)) {
            m_cursor = end;
            return true;
        }
        m_cursor = start;
        --m_key;
        return false;
    }
    // The SQL layer's value, as its text.
    void addValue(const QVariant &value);
    // False when the answer could not be stored: the reader stops and reports it.
    bool endRow();

    // After this the answer is dropped; none by default. Kept by begin().
    void setDeadline(QDeadlineTimer deadline) { m_deadline = deadline; }
    // Whether the answer was dropped because the deadline passed while it was written.
    bool timedOut() const { return m_timedOut; }

    // Whether the answer could not be stored, and why.
    bool failed() const { return m_failed; }
    QString errorString() const { return m_spill.errorString(); }

    // Ends the rows and the answer.
    void finish();
    // Drops what was written: the statement failed and has no answer of rows.
    void fail();

    // Whether the answer is held in memory whole (it has not spilled to a file).
    bool inMemory() const { return !m_spilled; }
    // After finish(): the answer, to be read from its start. The writer is left empty.
    std::unique_ptr<QIODevice> takeBody();
    // After finish(), when inMemory(): the answer's bytes, without a copy, for callers that hand
    // on one byte array. The writer is left empty.
    QByteArray takeBytes();
    // After finish(): the rows as a JSON array, for the session's slots that answer with one.
    // The writer is left empty. JSON form only.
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
    // A value of more than m_pieceUnits, a piece at a time: after the key and an opening quote (when
    // `quotes`), fit(at, most) gives the units of the next piece from `at` and write(at, units)
    // writes them.
    template <typename Fit, typename Write>
    void writeInPieces(int size, bool quotes, Fit fit, Write write);
    // A value of more than m_pieceUnits, a piece at a time.
    bool addLargeUtf8(const char *text, int size);
    void addLargeText(const QString &text);
    void spill(qsizetype bytes);
    // The next key, with the comma before it: one fixed-size copy.
    void writeKey()
    {
        Q_ASSERT(m_key < m_columns);
        const Key &key = m_keys.constData()[m_key++];
        memcpy(m_cursor, key.bytes, sizeof key.bytes);
        m_cursor += key.size;
    }
    // The answer up to its first row: {"Columns":[…], if asked for, then "Query":<sql>,"Response":[
    // or in CSV, the header row.
    void writeHead(const QVector<Column> &columns);
    void writeCsvHead(const QVector<Column> &columns);
    // The most bytes a text of `units` UTF-16 units is written as.
    qint64 maxTextBytes(qint64 units) const
    {
        return m_csv ? CsvText::maxFieldBytes(units) : JsonText::maxStringBytes(units);
    }
    void append(const char *bytes, qsizetype size);
    qsizetype written() const { return m_cursor - m_base; }
    // Writes "]}" into the bytes kept past the limit and, in memory, trims the block to the answer.
    void end();
    void clear();
    // Forgets one statement's columns and rows, keeping what was written.
    void clearStatement();

    // In memory, the answer is in m_buffer; once it spills, the block is m_block. Either way the
    // block starts at m_base, its bytes so far end at the cursor and its room at the limit.
    QByteArray m_buffer;
    std::unique_ptr<char[]> m_block;
    char *m_base = nullptr;
    char *m_cursor = nullptr;
    char *m_limit = nullptr;
    qint64 m_memoryLimit = MemoryLimit;
    // The most UTF-16 units or UTF-8 bytes of a value written in one go: at six bytes each at
    // most, half of the memory limit.
    int m_pieceUnits = int(MemoryLimit / 12);
    QDeadlineTimer m_deadline{ QDeadlineTimer::Forever };
    bool m_timedOut = false;
    SpillFile m_spill;
    bool m_spilled = false;
    bool m_failed = false;
    int m_columns = 0;
    QVector<int> m_order;
    // The keys in order, each with what goes before it in a row ("0": ,"1": …), in slots of a
    // fixed size so that each is copied with one fixed-size move. A slot holds a comma, the
    // quotes, up to ten digits and a colon. In CSV a key is the comma between two fields.
    static constexpr int MaxKeyBytes = 16;
    struct Key
    {
        char bytes[MaxKeyBytes];
        int size;
    };
    QVector<Key> m_keys;
    int m_key = 0;
    bool m_firstRow = true;
    QString m_sql; // until the head is written
    bool m_headWritten = false;
    bool m_columnsWanted = false;
    bool m_nullsAsJson = false;
    bool m_csv = false;
    // Inside a batch's answer, and whether its first statement's answer is still to come.
    bool m_batch = false;
    bool m_batchEmpty = true;
};

#endif // GATEWAY_ANSWERWRITER_H
