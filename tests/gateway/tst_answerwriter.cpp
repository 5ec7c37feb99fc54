#include "answerwriter.h"

#include "storagelimit.h"
#include "testsupport.h"

#include <QDate>
#include <QDateTime>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <QFile>
#include <QTemporaryDir>

#include <limits>

// The answer writer against the JSON writer it stands in for: the same statement and the same
// values must give the same bytes, envelope, key order and every value's text included, whether
// the values come as the SQL layer's QVariants or through the typed calls the SQLite reader uses.
class tst_AnswerWriter : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsWriter_data();
    void sameBytesAsWriter();
    void doubles_data();
    void doubles();
    void refusedUtf8WritesNothing();
    void failedAnswerDropsRows();
    void columnsAndNulls_data();
    void columnsAndNulls();
    void storageFailure_data();
    void storageFailure();
    void csvFields_data();
    void csvFields();
    void csvSameTextAsJson_data();
    void csvSameTextAsJson();
    void csvHeader_data();
    void csvHeader();
    void batchHoldsEachAnswer_data();
    void batchHoldsEachAnswer();
    void batchFailureDropsBatch();
    void largeValueSpills_data();
    void largeValueSpills();
    void spillTotalLimit();
    void deadline();
};

namespace {

// The answer as QJsonDocument's compact writer puts it: each value as its QVariant text.
QByteArray writerBytes(const QString &sql, int columns, const QVariantList &values)
{
    QJsonArray rows;
    for (int start = 0; columns > 0 && start < values.size(); start += columns) {
        QJsonObject row;
        for (int i = 0; i < columns; ++i)
            row.insert(QString::number(i), values.at(start + i).toString());
        rows.append(row);
    }
    return QJsonDocument(
            QJsonObject{ { QStringLiteral("Query"), sql }, { QStringLiteral("Response"), rows } })
            .toJson(QJsonDocument::Compact);
}

// Gives a value through the call a reader that knows its type uses.
void addTyped(AnswerWriter &writer, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::LongLong:
        writer.addInteger(value.toLongLong());
        break;
    case QMetaType::ULongLong:
        writer.addUnsigned(value.toULongLong());
        break;
    case QMetaType::Double:
        writer.addDouble(value.toDouble());
        break;
    case QMetaType::QString: {
        const QString text = value.toString();
        const QByteArray utf8 = text.toUtf8();
        // A lone surrogate has no UTF-8 form: such text comes as UTF-16.
        const bool hasUtf8Form = QString::fromUtf8(utf8) == text;
        if (!hasUtf8Form || !writer.addUtf8(utf8.constData(), utf8.size()))
            writer.addText(text);
        break;
    }
    default:
        if (value.isNull() && !value.isValid())
            writer.addNull();
        else
            writer.addText(value.toString());
    }
}

enum Calls { Variants, Typed };

// The text with each lone surrogate, which has no UTF-8 form, as U+FFFD.
QString withoutLoneSurrogates(QString text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

// The columns c0, c1, …, untyped.
QVector<AnswerWriter::Column> namedColumns(int count)
{
    QVector<AnswerWriter::Column> columns(count);
    for (int i = 0; i < count; ++i)
        columns[i].name = QStringLiteral("c%1").arg(i);
    return columns;
}

// Writes the answer; columns < 0 leaves the column count unset, as for a statement without rows.
// The columns are named (namedColumns()) when the writer wants names.
void write(AnswerWriter &writer, const QString &sql, int columns, const QVariantList &values,
        Calls calls)
{
    writer.begin(sql);
    if (columns < 0)
        return;
    if (writer.namesWanted())
        writer.setColumns(namedColumns(columns));
    else
        writer.setColumnCount(columns);
    for (int start = 0; columns > 0 && start < values.size(); start += columns) {
        writer.beginRow();
        for (int k = 0; k < columns; ++k) {
            const QVariant &value = values.at(start + writer.columnAt(k));
            if (calls == Variants)
                writer.addValue(value);
            else
                addTyped(writer, value);
        }
        writer.endRow();
    }
}

} // namespace

void tst_AnswerWriter::sameBytesAsWriter_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QVariantList>("values");

    const QString select = QStringLiteral("SELECT * FROM t");
    QTest::newRow("no-result-set") << QStringLiteral("UPDATE t SET a = 1") << -1 << QVariantList();
    QTest::newRow("no-rows") << select << 3 << QVariantList();
    QTest::newRow("empty-sql") << QString() << -1 << QVariantList();
    QTest::newRow("sql-escapes") << (QStringLiteral("\"\\\n\x1f\u00e9") + QChar(0xd83d)
            + QLatin1Char('x') + QChar(0xdc00))
                                 << 1 << QVariantList{ QStringLiteral("a") };
    QTest::newRow("number-and-text")
            << select << 2 << QVariantList{ 17, QStringLiteral("Smith"), -3, QString() };
    QVariantList twelve;
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < 12; ++i)
            twelve << QStringLiteral("r%1c%2").arg(row).arg(i);
    }
    QTest::newRow("twelve-columns-key-order") << select << 12 << twelve;
    QVariantList hundredOne;
    for (int i = 0; i < 101; ++i)
        hundredOne << i;
    QTest::newRow("101-columns-key-order") << select << 101 << hundredOne;
    QTest::newRow("integers") << select << 4
                              << QVariantList{ 0, std::numeric_limits<int>::min(),
                                     std::numeric_limits<qlonglong>::min(),
                                     std::numeric_limits<qlonglong>::max(), 0u,
                                     std::numeric_limits<uint>::max(),
                                     std::numeric_limits<qulonglong>::max(), Q_INT64_C(-1) };
    QTest::newRow("nulls") << select << 4
                           << QVariantList{ QVariant(), QVariant(QVariant::Int),
                                  QVariant(QVariant::String), QVariant(QVariant::Double) };
    QTest::newRow("reals") << select << 8
                           << QVariantList{ 0.1, 1e300, 0.0, 1.0 / 3, 9007199254740993.0,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::infinity(), 2.5e-300 };
    QTest::newRow("dates-and-times")
            << select << 3
            << QVariantList{ QDate(2024, 2, 29), QTime(13, 45, 0, 123),
                   QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59), Qt::UTC) };
    QTest::newRow("bytes-and-booleans") << select << 4
                                        << QVariantList{ QByteArray("\x00\xff"
                                                                    "A",
                                                                 3),
                                               QByteArray("\xc3\xa9"), true, false };
    QTest::newRow("text") << select << 5
                          << QVariantList{ QString::fromUtf8("Grüße \"quoted\" \\ 日本 😀"),
                                 QStringLiteral("tab\there\n\x01"),
                                 QChar(0xd83d) + QStringLiteral("b"),
                                 QStringLiteral("\ufffe\uffff\x7f"),
                                 QString(300, QLatin1Char('x')) };
    // One value far larger than the small blocks, written in pieces that may fall inside an
    // escape, a character of several bytes or a surrogate pair.
    QString large;
    QString withLoneSurrogates;
    for (int i = 0; i < 3000; ++i) {
        large += QString::fromUtf8("\x01\"x,\r\né😀日") + QLatin1Char("ab"[i % 2]);
        withLoneSurrogates += QString::fromUtf8("\\😀") + QChar(0xd800 + i % 2) + QLatin1Char('a');
    }
    QTest::newRow("large-values") << select << 3 << QVariantList{ large, withLoneSurrogates, 1 };
    QVariantList many;
    for (int i = 0; i < 20000; ++i)
        many << i << QStringLiteral("name %1").arg(i) << i * 0.5;
    QTest::newRow("many-rows") << select << 3 << many;
}

void tst_AnswerWriter::sameBytesAsWriter()
{
    QFETCH(QString, sql);
    QFETCH(int, columns);
    QFETCH(QVariantList, values);
    const QByteArray expected = writerBytes(sql, columns, values);

    for (Calls calls : { Variants, Typed }) {
        AnswerWriter writer;
        write(writer, sql, columns, values, calls);
        writer.finish();
        QCOMPARE(writer.takeBytes(), expected);
        QVERIFY(writer.takeBytes().isEmpty());
    }

    // As a device, read in pieces: held in memory, and spilled to a file in blocks of the least
    // memory limit, of one a little larger (so that values straddle the spills), and of the
    // default (only the largest rows spill with it).
    for (qint64 limit : { AnswerWriter::MemoryLimit, qint64(64), qint64(1000) }) {
        for (Calls calls : { Variants, Typed }) {
            AnswerWriter writer;
            writer.setMemoryLimit(limit);
            write(writer, sql, columns, values, calls);
            writer.finish();
            // Room is made for the longest text a value may take, so an answer may spill a little
            // before its bytes reach the limit, but never after.
            if (expected.size() > limit)
                QVERIFY(!writer.inMemory());
            const std::unique_ptr<QIODevice> body = writer.takeBody();
            QVERIFY(body->isReadable());
            QCOMPARE(body->size(), qint64(expected.size()));
            QByteArray read;
            for (int pieces = 0; !body->atEnd() && pieces <= expected.size() / 1000 + 1; ++pieces)
                read += body->read(1000);
            QCOMPARE(read, expected);
            QVERIFY(writer.inMemory());
        }
    }
}

// A double is the shortest text that reads back the same value, the sign of zero included, given
// as a double or as the SQL layer's value.
void tst_AnswerWriter::doubles_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("zero") << 0.0 << QByteArray("0");
    QTest::newRow("negative-zero") << -0.0 << QByteArray("-0");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("negative-quarter") << -0.25 << QByteArray("-0.25");
    QTest::newRow("large") << 1e300 << QByteArray("1e+300");
    QTest::newRow("subnormal") << -1e-310 << QByteArray("-1e-310");
    QTest::newRow("negative-infinity")
            << -std::numeric_limits<double>::infinity() << QByteArray("-inf");
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << QByteArray("nan");
}

void tst_AnswerWriter::doubles()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);

    const QString sql = QStringLiteral("SELECT r");
    const QByteArray expected = R"({"Query":"SELECT r","Response":[{"0":")" + text + R"("}]})";
    for (Calls calls : { Variants, Typed }) {
        AnswerWriter writer;
        write(writer, sql, 1, { value }, calls);
        writer.finish();
        QCOMPARE(writer.takeBytes(), expected);
    }
}

// A value that is not well-formed UTF-8 leaves no trace: given again as text, the answer is the
// one the text alone gives.
void tst_AnswerWriter::refusedUtf8WritesNothing()
{
    const QByteArray malformed("a\xff"
                               "b");
    const QString text = QString::fromUtf8(malformed);
    AnswerWriter writer;
    writer.begin(QStringLiteral("SELECT x"));
    writer.setColumnCount(2);
    writer.beginRow();
    writer.addInteger(1);
    QVERIFY(!writer.addUtf8(malformed.constData(), malformed.size()));
    writer.addText(text);
    writer.endRow();
    writer.finish();
    QCOMPARE(writer.takeBytes(),
            writerBytes(QStringLiteral("SELECT x"), 2, QVariantList{ 1, text }));
}

// A statement that fails part-way has no answer; the writer then starts the next one afresh.
void tst_AnswerWriter::failedAnswerDropsRows()
{
    AnswerWriter writer;
    write(writer, QStringLiteral("SELECT a"), 1, QVariantList{ 1, 2, 3 }, Variants);
    writer.fail();
    QVERIFY(writer.takeBytes().isEmpty());

    write(writer, QStringLiteral("SELECT b"), 2, QVariantList{ 1, 2 }, Variants);
    write(writer, QStringLiteral("SELECT c"), 1, QVariantList{ 4 }, Variants);
    writer.finish();
    QCOMPARE(writer.takeBytes(), writerBytes(QStringLiteral("SELECT c"), 1, QVariantList{ 4 }));
}

void tst_AnswerWriter::columnsAndNulls_data()
{
    QTest::addColumn<bool>("columnsWanted");
    QTest::addColumn<bool>("nulls");
    QTest::addColumn<QStringList>("names"); // name, type, name, type, …; empty: no columns set
    QTest::addColumn<QVariantList>("values"); // an invalid QVariant is a NULL

    const QStringList names{ QStringLiteral("id"), QStringLiteral("INTEGER"),
        QStringLiteral("a\"b\\c\t\u0001"), QString(), QString::fromUtf8("Grüße 😀"),
        QString(QChar(0xd800)) + QStringLiteral("</x>") };
    const QVariantList values{ 1, QVariant(), QStringLiteral("x"), 2, QStringLiteral(""),
        QVariant() };
    QTest::newRow("neither") << false << false << names << values;
    QTest::newRow("columns") << true << false << names << values;
    QTest::newRow("nulls") << false << true << names << values;
    QTest::newRow("both") << true << true << names << values;
    QTest::newRow("columns-no-rows") << true << false << names << QVariantList();
    QTest::newRow("columns-none-set") << true << true << QStringList() << QVariantList();
}

// Columns and nulls asked for: the bytes Qt's JSON writer writes for the same object.
void tst_AnswerWriter::columnsAndNulls()
{
    QFETCH(bool, columnsWanted);
    QFETCH(bool, nulls);
    QFETCH(QStringList, names);
    QFETCH(QVariantList, values);

    const QString sql = QStringLiteral("SELECT \"x\"");
    QVector<AnswerWriter::Column> columns;
    QJsonArray columnArray;
    for (int i = 0; i + 1 < names.size(); i += 2) {
        columns.append({ names.at(i), names.at(i + 1) });
        columnArray.append(QJsonObject{ { QStringLiteral("name"), names.at(i) },
                { QStringLiteral("type"), names.at(i + 1) } });
    }
    QJsonArray rows;
    const int count = columns.size();
    for (int start = 0; count > 0 && start < values.size(); start += count) {
        QJsonObject row;
        for (int i = 0; i < count; ++i) {
            const QVariant &value = values.at(start + i);
            row.insert(QString::number(i),
                    !value.isValid() && nulls ? QJsonValue() : QJsonValue(value.toString()));
        }
        rows.append(row);
    }
    QJsonObject answer{ { QStringLiteral("Query"), sql }, { QStringLiteral("Response"), rows } };
    if (columnsWanted)
        answer.insert(QStringLiteral("Columns"), columnArray);

    AnswerWriter writer;
    writer.setColumnsWanted(columnsWanted);
    writer.setNullsAsJson(nulls);
    writer.begin(sql);
    if (!names.isEmpty())
        writer.setColumns(columns);
    for (int start = 0; count > 0 && start < values.size(); start += count) {
        writer.beginRow();
        for (int k = 0; k < count; ++k) {
            const QVariant &value = values.at(start + writer.columnAt(k));
            if (value.isValid())
                writer.addValue(value);
            else
                writer.addNull();
        }
        QVERIFY(writer.endRow());
    }
    writer.finish();
    QCOMPARE(writer.takeBytes(), QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

void tst_AnswerWriter::storageFailure_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<qint64>("fileSizeLimit");
    QTest::addColumn<QString>("cause");

    QTest::newRow("temp-folder-missing")
            << false << qint64(RLIM_INFINITY)
            << QStringLiteral(
                       "cannot create a temporary file in \"DIR\": No such file or directory");
    QTest::newRow("file-size-limit")
            << true << qint64(100 * 1000)
            << QStringLiteral("cannot write the temporary file in \"DIR\": File too large");
}

// An answer that cannot be stored stops at the first row after the failure, keeps nothing and
// names the cause; the next answer is stored again.
void tst_AnswerWriter::storageFailure()
{
    QFETCH(bool, folderExists);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QString, cause);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = folderExists ? dir.path() : dir.filePath(QStringLiteral("missing"));
    const QString sql = QStringLiteral("SELECT x");
    const QString value(100, QLatin1Char('v'));
    const int rows = 10 * 1000;
    {
        StorageLimit limit(QFile::encodeName(folder), rlim_t(fileSizeLimit));
        QVERIFY(limit.isSet());
        AnswerWriter writer;
        writer.setMemoryLimit(64 * 1024);
        writer.begin(sql);
        writer.setColumnCount(1);
        int stored = 0;
        for (; stored < rows; ++stored) {
            writer.beginRow();
            writer.addText(value);
            if (!writer.endRow())
                break;
        }
        QVERIFY(writer.failed());
        QVERIFY2(stored < rows, "all rows were taken");
        QCOMPARE(writer.errorString(), QString(cause).replace(QStringLiteral("DIR"), folder));
        writer.finish();
        QCOMPARE(writer.takeBody()->size(), qint64(0));
    }
    AnswerWriter writer;
    writer.setMemoryLimit(64 * 1024);
    QVariantList values;
    for (int i = 0; i < rows; ++i)
        values << value;
    write(writer, sql, 1, values, Variants);
    writer.finish();
    QVERIFY(!writer.failed());
    QVERIFY(!writer.inMemory());
    QCOMPARE(writer.takeBody()->readAll(), writerBytes(sql, 1, values));
}

// One value as a CSV field, between two others, given as the SQL layer's value and through the
// typed calls: quoted exactly when it holds a comma, a quote, CR or LF; an empty text quoted, a
// NULL empty.
void tst_AnswerWriter::csvFields_data()
{
    QTest::addColumn<QVariant>("value"); // an invalid QVariant is a NULL (typed calls only)
    QTest::addColumn<QByteArray>("field");

    QTest::newRow("plain") << QVariant(QStringLiteral("Smith")) << QByteArray("Smith");
    QTest::newRow("empty-text") << QVariant(QLatin1String("")) << QByteArray("\"\"");
    QTest::newRow("comma") << QVariant(QStringLiteral("a,b")) << QByteArray("\"a,b\"");
    QTest::newRow("quote") << QVariant(QStringLiteral("say \"hi\""))
                           << QByteArray("\"say \"\"hi\"\"\"");
    QTest::newRow("only-a-quote") << QVariant(QStringLiteral("\"")) << QByteArray("\"\"\"\"");
    QTest::newRow("lf") << QVariant(QStringLiteral("one\ntwo")) << QByteArray("\"one\ntwo\"");
    QTest::newRow("cr") << QVariant(QStringLiteral("one\rtwo")) << QByteArray("\"one\rtwo\"");
    QTest::newRow("crlf-at-end") << QVariant(QStringLiteral("end\r\n"))
                                 << QByteArray("\"end\r\n\"");
    QTest::newRow("comma-after-eight-bytes")
            << QVariant(QStringLiteral("abcdefghi,")) << QByteArray("\"abcdefghi,\"");
    QTest::newRow("quote-in-long-text")
            << QVariant(QString(40, QLatin1Char('x')) + QLatin1Char('"'))
            << QByteArray(40, 'x').prepend('"').append("\"\"\"");
    // Written as they are: what JSON escapes, but CSV does not.
    QTest::newRow("backslash-tab-control")
            << QVariant(QStringLiteral("a\\b\tc\x01")) << QByteArray("a\\b\tc\x01");
    QTest::newRow("spaces") << QVariant(QStringLiteral(" a ")) << QByteArray(" a ");
    QTest::newRow("utf-8") << QVariant(QString::fromUtf8("Grüße 日本 😀"))
                           << QByteArray("Grüße 日本 😀");
    QTest::newRow("utf-8-with-comma")
            << QVariant(QString::fromUtf8("é,ü")) << QByteArray("\"é,ü\"");
    QTest::newRow("lone-surrogate") << QVariant(QChar(0xd83d) + QStringLiteral("b"))
                                    << QByteArray("\xef\xbf\xbd"
                                                  "b");
    QTest::newRow("null") << QVariant() << QByteArray();
    QTest::newRow("integer") << QVariant(Q_INT64_C(-9223372036854775807) - 1)
                             << QByteArray("-9223372036854775808");
    QTest::newRow("unsigned") << QVariant(std::numeric_limits<qulonglong>::max())
                              << QByteArray("18446744073709551615");
    QTest::newRow("negative-zero") << QVariant(-0.0) << QByteArray("-0");
    QTest::newRow("real") << QVariant(0.1) << QByteArray("0.1");
    QTest::newRow("date") << QVariant(QDate(2024, 2, 29)) << QByteArray("2024-02-29");
}

void tst_AnswerWriter::csvFields()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, field);

    for (Calls calls : { Variants, Typed }) {
        if (!value.isValid() && calls == Variants)
            continue; // the SQL layer's readers give a NULL through addNull() as well
        AnswerWriter writer;
        writer.setFormat(AnswerWriter::Csv);
        write(writer, QStringLiteral("SELECT x"), 3, QVariantList{ 1, value, 2 }, calls);
        writer.finish();
        QCOMPARE(writer.takeBytes(), "c0,c1,c2\r\n1," + field + ",2\r\n");
    }
}

void tst_AnswerWriter::csvSameTextAsJson_data()
{
    sameBytesAsWriter_data();
}

// Every value of a CSV answer is the text the JSON answer gives it, read back by a strict reader,
// in the columns' order (not the JSON keys'); the answer spilled to a file, in small and larger
// blocks, is the one held in memory.
void tst_AnswerWriter::csvSameTextAsJson()
{
    QFETCH(QString, sql);
    QFETCH(int, columns);
    QFETCH(QVariantList, values);

    for (Calls calls : { Variants, Typed }) {
        AnswerWriter json;
        write(json, sql, columns, values, calls);
        json.finish();
        const QJsonArray rows = json.takeRows();

        AnswerWriter csv;
        csv.setFormat(AnswerWriter::Csv);
        write(csv, sql, columns, values, calls);
        csv.finish();
        const QByteArray bytes = csv.takeBytes();
        if (columns <= 0) {
            QCOMPARE(bytes, QByteArray()); // no columns, no header
            continue;
        }
        QList<QStringList> records;
        QString error;
        QVERIFY2(TestSupport::readCsv(bytes, &records, &error), qPrintable(error));
        QCOMPARE(records.size(), rows.size() + 1);
        QStringList header;
        for (const AnswerWriter::Column &column : namedColumns(columns))
            header << column.name;
        QCOMPARE(records.first(), header);
        for (int row = 0; row < rows.size(); ++row) {
            const QJsonObject object = rows.at(row).toObject();
            QStringList expected;
            for (int i = 0; i < columns; ++i) {
                expected << withoutLoneSurrogates(object.value(QString::number(i)).toString());
            }
            const QStringList record = records.at(row + 1);
            QCOMPARE(record.size(), columns);
            for (int i = 0; i < columns; ++i)
                QCOMPARE(QString(record.at(i)), expected.at(i));
        }

        for (qint64 limit : { qint64(64), qint64(1000) }) {
            AnswerWriter spilled;
            spilled.setFormat(AnswerWriter::Csv);
            spilled.setMemoryLimit(limit);
            write(spilled, sql, columns, values, calls);
            spilled.finish();
            if (bytes.size() > limit)
                QVERIFY(!spilled.inMemory());
            QCOMPARE(spilled.takeBody()->readAll(), bytes);
        }
    }
}

void tst_AnswerWriter::csvHeader_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("plain") << QStringList{ QStringLiteral("id"), QStringLiteral("name") }
                           << QByteArray("id,name\r\n");
    QTest::newRow("to-be-quoted") << QStringList{ QStringLiteral("a,b"),
        QStringLiteral("odd \"name\""), QStringLiteral("x\ny") }
                                  << QByteArray("\"a,b\",\"odd \"\"name\"\"\",\"x\ny\"\r\n");
    QTest::newRow("empty-and-utf-8")
            << QStringList{ QString(), QString::fromUtf8("Grüße") } << QByteArray("\"\",Grüße\r\n");
    QTest::newRow("no-columns") << QStringList() << QByteArray();
}

// The header row names the columns; the JSON options (columns, nulls) change nothing, and no row
// follows when none came.
void tst_AnswerWriter::csvHeader()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArray, header);

    QVector<AnswerWriter::Column> columns;
    for (const QString &name : names)
        columns.append({ name, QStringLiteral("TEXT") });
    AnswerWriter writer;
    writer.setFormat(AnswerWriter::Csv);
    writer.setColumnsWanted(true);
    writer.setNullsAsJson(true);
    QVERIFY(writer.namesWanted());
    QVERIFY(!writer.typesWanted());
    QVERIFY(writer.nullsMarked());
    writer.begin(QStringLiteral("SELECT *"));
    writer.setColumns(columns);
    writer.finish();
    QCOMPARE(writer.takeBytes(), header);
}

void tst_AnswerWriter::batchHoldsEachAnswer_data()
{
    QTest::addColumn<bool>("columnsWanted");
    QTest::addColumn<bool>("nulls");
    QTest::addColumn<qint64>("memoryLimit");

    QTest::newRow("plain") << false << false << AnswerWriter::MemoryLimit;
    QTest::newRow("columns-nulls") << true << true << AnswerWriter::MemoryLimit;
    // Spilled at once, and again inside each statement's answer.
    QTest::newRow("spilled") << false << false << qint64(64);
    QTest::newRow("spilled-columns") << true << false << qint64(64);
}

void tst_AnswerWriter::batchHoldsEachAnswer()
{
    QFETCH(bool, columnsWanted);
    QFETCH(bool, nulls);
    QFETCH(qint64, memoryLimit);

    struct Statement
    {
        QString sql;
        int columns;
        QVariantList values;
    };
    QVariantList many;
    for (int i = 0; i < 60; ++i)
        many << i << QVariant() << QStringLiteral("row \"%1\"").arg(i);
    const QVector<Statement> statements{
        { QStringLiteral("INSERT INTO t VALUES (?)"), -1, {} },
        { QStringLiteral("SELECT a, b, c FROM t"), 3, many },
        { QStringLiteral("SELECT 1 WHERE 0"), 1, {} },
        { QStringLiteral("SELECT 'x'"), 1, { QStringLiteral("x") } },
    };

    QByteArray expected = "{\"Batch\":[";
    AnswerWriter batch;
    batch.setMemoryLimit(memoryLimit);
    batch.setColumnsWanted(columnsWanted);
    batch.setNullsAsJson(nulls);
    batch.beginBatch();
    for (const Statement &statement : statements) {
        AnswerWriter alone;
        alone.setColumnsWanted(columnsWanted);
        alone.setNullsAsJson(nulls);
        write(alone, statement.sql, statement.columns, statement.values, Variants);
        alone.finish();
        if (!expected.endsWith('['))
            expected += ',';
        expected += alone.takeBytes();

        write(batch, statement.sql, statement.columns, statement.values, Variants);
        batch.finish();
        QVERIFY(!batch.failed());
    }
    expected += "]}";
    batch.finishBatch();
    QCOMPARE(batch.inMemory(), memoryLimit == AnswerWriter::MemoryLimit);
    QCOMPARE(batch.takeBody()->readAll(), expected);
    QVERIFY(QJsonDocument::fromJson(expected).isObject());
}

void tst_AnswerWriter::batchFailureDropsBatch()
{
    AnswerWriter writer;
    writer.beginBatch();
    write(writer, QStringLiteral("SELECT a"), 1, QVariantList{ 1 }, Variants);
    writer.finish();
    write(writer, QStringLiteral("SELECT b"), 1, QVariantList{ 2 }, Variants);
    writer.fail();
    QVERIFY(writer.takeBytes().isEmpty());

    // The next answer is a statement's alone again.
    write(writer, QStringLiteral("SELECT c"), 1, QVariantList{ 4 }, Variants);
    writer.finish();
    QCOMPARE(writer.takeBytes(), writerBytes(QStringLiteral("SELECT c"), 1, QVariantList{ 4 }));
}

void tst_AnswerWriter::largeValueSpills_data()
{
    QTest::addColumn<bool>("csv");
    QTest::newRow("json") << false;
    QTest::newRow("csv") << true;
}

// A single value larger than the memory limit spills as the block fills, and the answer is the
// same bytes as one written in one go.
void tst_AnswerWriter::largeValueSpills()
{
    QFETCH(bool, csv);
    const QString sql = QStringLiteral("SELECT big");
    QByteArray value(int(AnswerWriter::MemoryLimit) + 4321, '\x01');
    for (int i = 0; i < value.size(); i += 997)
        value[i] = ',';
    value += "\xc3\xa9";

    AnswerWriter inPieces;
    inPieces.setFormat(csv ? AnswerWriter::Csv : AnswerWriter::Json);
    inPieces.begin(sql);
    inPieces.setColumns(namedColumns(1));
    inPieces.beginRow();
    QVERIFY(inPieces.addUtf8(value.constData(), value.size()));
    QVERIFY(inPieces.endRow());
    inPieces.finish();
    QVERIFY(!inPieces.inMemory());
    const QByteArray written = inPieces.takeBody()->readAll();

    const QVariantList values{ QString::fromUtf8(value) };
    if (csv) {
        AnswerWriter whole;
        whole.setFormat(AnswerWriter::Csv);
        whole.setMemoryLimit(std::numeric_limits<int>::max());
        write(whole, sql, 1, values, Variants);
        whole.finish();
        QVERIFY(whole.inMemory());
        QVERIFY(written == whole.takeBytes());
    } else {
        QVERIFY(written == writerBytes(sql, 1, values));
    }
}

// All spill files together stay within the total limit: past it an answer fails as on a full
// disk, and a file's bytes count until it is freed.
void tst_AnswerWriter::spillTotalLimit()
{
    const qint64 before = SpillFile::totalLimit();
    const auto restore = qScopeGuard([before] { SpillFile::setTotalLimit(before); });
    SpillFile::setTotalLimit(256 * 1024);
    const QString sql = QStringLiteral("SELECT x");
    QVariantList values;
    for (int i = 0; i < 2000; ++i)
        values << QString(100, QLatin1Char('v'));
    const QByteArray expected = writerBytes(sql, 1, values);

    AnswerWriter first;
    first.setMemoryLimit(64 * 1024);
    write(first, sql, 1, values, Variants);
    first.finish();
    QVERIFY(!first.failed());
    QVERIFY(!first.inMemory());
    std::unique_ptr<QIODevice> held = first.takeBody();
    QVERIFY(SpillFile::totalSize() > 0);

    AnswerWriter second;
    second.setMemoryLimit(64 * 1024);
    write(second, sql, 1, values, Variants);
    QVERIFY(second.failed());
    QCOMPARE(second.errorString(),
            QStringLiteral("the temporary files of answers would pass their limit of 262144 "
                           "bytes"));
    second.fail();

    QCOMPARE(held->readAll(), expected);
    held.reset();
    QCOMPARE(SpillFile::totalSize(), qint64(0));
    AnswerWriter third;
    third.setMemoryLimit(64 * 1024);
    write(third, sql, 1, values, Variants);
    third.finish();
    QVERIFY(!third.failed());
    QCOMPARE(third.takeBody()->readAll(), expected);
    QCOMPARE(SpillFile::totalSize(), qint64(0));
}

// An answer still being written when its deadline passes is dropped as timed out; before it,
// nothing changes.
void tst_AnswerWriter::deadline()
{
    const QString sql = QStringLiteral("SELECT big");
    const QByteArray value(256 * 1024, 'x');
    for (const bool passed : { false, true }) {
        AnswerWriter writer;
        writer.setMemoryLimit(64 * 1024);
        writer.setDeadline(passed ? QDeadlineTimer(0) : QDeadlineTimer(60 * 1000));
        writer.begin(sql);
        writer.setColumnCount(1);
        writer.beginRow();
        QVERIFY(writer.addUtf8(value.constData(), value.size()));
        QCOMPARE(writer.endRow(), !passed);
        QCOMPARE(writer.timedOut(), passed);
        QCOMPARE(writer.failed(), passed);
        writer.fail();
        QVERIFY(!writer.timedOut());
    }
}

QTEST_GUILESS_MAIN(tst_AnswerWriter)

#include "tst_answerwriter.moc"
