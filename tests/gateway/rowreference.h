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
#include <QVariant>

// The two sides of the row readers' differential tests: the answer a reader writes, and the
// answer that Qt's JSON writer makes of the SQL layer's values for the same statement on the same
// connection (each value QVariant::toString(), keys "0", "1", …).
namespace RowReference {

inline QByteArray answer(const QString &sql, const QJsonArray &rows)
{
    return QJsonDocument(
            QJsonObject{ { QStringLiteral("Query"), sql }, { QStringLiteral("Response"), rows } })
            .toJson(QJsonDocument::Compact);
}

inline QByteArray sqlLayerAnswer(const QSqlDatabase &database, const QString &sql)
{
    QSqlQuery query(database);
    if (!query.exec(sql))
        return "failed: " + query.lastError().text().toUtf8();
    QJsonArray rows;
    const int columns = query.record().count();
    while (query.next()) {
        QJsonObject row;
        for (int i = 0; i < columns; ++i)
            row.insert(QString::number(i), query.value(i).toString());
        rows.append(row);
    }
    return answer(sql, rows);
}

// The reader's answer, or "failed" and the error's text.
inline QByteArray readerAnswer(RowReader &reader, const QString &sql, RowReader::Status *status)
{
    AnswerWriter writer;
    writer.begin(sql);
    *status = reader.run(sql, writer);
    if (*status != RowReader::Succeeded)
        return "failed: " + reader.lastError().text().toUtf8();
    writer.finish();
    return writer.takeBytes();
}

} // namespace RowReference

#endif // TESTS_GATEWAY_ROWREFERENCE_H
