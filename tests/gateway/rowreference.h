#ifndef TESTS_GATEWAY_ROWREFERENCE_H
#define TESTS_GATEWAY_ROWREFERENCE_H

#include "answerwriter.h"
#include "rowreader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTest>
#include <QVariant>

// The two sides of the row readers' differential tests: the answer a reader writes, and the
// answer that Qt's JSON writer makes of the SQL layer's values for the same statement on the same
// connection (each value QVariant::toString(), keys "0", "1", …), computed here with QSqlQuery.
namespace RowReference {

// The statements that make the SQLite row readers' table "sample" with its three rows.
inline QStringList sqliteSample()
{
    return { QStringLiteral("CREATE TABLE sample (i INTEGER, big INTEGER, r REAL, t TEXT, b BLOB, "
                            "d TEXT, n INTEGER)"),
        QStringLiteral("INSERT INTO sample VALUES (17, 9007199254740993, 1.5, 'Smith', "
                       "x'00ff41', '2024-02-29', NULL)"),
        QStringLiteral("INSERT INTO sample VALUES (-3, -1, -0.25, "
                       "'Grüße \"quoted\" \\ 日本 😀', x'', '1999-12-31 23:59:59', "
                       "NULL)"),
        QStringLiteral("INSERT INTO sample VALUES (0, 0, 1e300, '', NULL, NULL, NULL)") };
}

inline QByteArray answer(const QString &sql, const QJsonArray &rows)
{
    return QJsonDocument(
            QJsonObject{ { QStringLiteral("Query"), sql }, { QStringLiteral("Response"), rows } })
            .toJson(QJsonDocument::Compact);
}

// `mended`: with the two losses a driver setting and a test can undo, as the PostgreSQL reader
// mends them: numeric as the server's text (high precision), a NULL as "" whatever its type.
inline QByteArray sqlLayerAnswer(
        const QSqlDatabase &database, const QString &sql, bool mended = false)
{
    QSqlQuery query(database);
    if (mended)
        query.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!query.exec(sql))
        return "failed: " + query.lastError().text().toUtf8();
    QJsonArray rows;
    const int columns = query.record().count();
    while (query.next()) {
        QJsonObject row;
        for (int i = 0; i < columns; ++i)
            row.insert(QString::number(i),
                    mended && query.isNull(i) ? QString() : query.value(i).toString());
        rows.append(row);
    }
    return answer(sql, rows);
}

// The reader's answer, or "failed" and the error's text.
inline QByteArray readerAnswer(RowReader &reader, const QString &sql, RowReader::Status *status,
        const QVariantList &params = QVariantList())
{
    AnswerWriter writer;
    writer.begin(sql);
    *status = reader.run(sql, params, writer);
    if (*status != RowReader::Succeeded)
        return "failed: " + reader.lastError().text().toUtf8();
    writer.finish();
    return writer.takeBytes();
}

// The rows both readers' tests take, on a table `sample` whose rows hold 17 'Smith', -3 and 0 in
// (i, t) and 1.5 in r where i is 17: columns `sql` and `expected` (the rows where they are known
// beforehand; otherwise the SQL layer's rows are the measure).
inline void addCommonRows()
{
    QTest::newRow("number-and-text")
            << QStringLiteral("SELECT 17, 'Smith'") << QByteArray(R"([{"0":"17","1":"Smith"}])");
    QTest::newRow("twelve-columns-key-order")
            << QStringLiteral(
                       "SELECT 'a0','a1','a2','a3','a4','a5','a6','a7','a8','a9','a10','a11'")
            << QByteArray(R"([{"0":"a0","1":"a1","10":"a10","11":"a11","2":"a2","3":"a3",)"
                          R"("4":"a4","5":"a5","6":"a6","7":"a7","8":"a8","9":"a9"}])");
    QTest::newRow("null") << QStringLiteral("SELECT NULL") << QByteArray(R"([{"0":""}])");
    QTest::newRow("no-rows") << QStringLiteral("SELECT i FROM sample WHERE i > 99")
                             << QByteArray("[]");
    QTest::newRow("update") << QStringLiteral("UPDATE sample SET n = NULL") << QByteArray("[]");
    QTest::newRow("real") << QStringLiteral("SELECT r FROM sample WHERE i = 17")
                          << QByteArray(R"([{"0":"1.5"}])");

    QTest::newRow("all-columns") << QStringLiteral("SELECT * FROM sample") << QByteArray();
    QTest::newRow("wide") << QStringLiteral("SELECT *, i + 1, big * 2, r / 3, t || t, NULL FROM "
                                            "sample")
                          << QByteArray();
    QTest::newRow("blob") << QStringLiteral("SELECT b FROM sample") << QByteArray();
    QTest::newRow("count") << QStringLiteral("SELECT count(*) FROM sample") << QByteArray();
    QTest::newRow("empty-result") << QStringLiteral("SELECT * FROM sample WHERE 1=0")
                                  << QByteArray();
}

} // namespace RowReference

#endif // TESTS_GATEWAY_ROWREFERENCE_H
