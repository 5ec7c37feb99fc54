#include "sqlrowreader.h"

#include "answerwriter.h"

#include <QSqlDriver>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

SqlRowReader::SqlRowReader(const QSqlDatabase &database)
    : m_database(database)
{
}

RowReader::Status SqlRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (params.isEmpty()) {
        if (!query.exec(sql))
            return failure(query.lastError());
    } else {
        // Bound by position: `?`, or `:name` where the driver reads them so.
        if (!query.prepare(sql))
            return failure(query.lastError());
        for (const QVariant &param : params)
            query.addBindValue(param);
        if (!query.exec())
            return failure(query.lastError());
    }

    const QSqlRecord record = query.record();
    const int columns = record.count();
    if (writer.namesWanted())
        writer.setColumns(columnsOf(query, writer.typesWanted()));
    else
        writer.setColumnCount(columns);
    // Unmarked, a NULL is its value's text: "" for most types, "0" for a number.
    const bool nulls = writer.nullsMarked();
    while (query.next()) {
        writer.beginRow();
        for (int k = 0; k < columns; ++k) {
            const int column = writer.columnAt(k);
            if (nulls && query.isNull(column))
                writer.addNull();
            else
                writer.addValue(query.value(column));
        }
        if (!writer.endRow())
            return storageFailed();
    }
    // A row that could not be fetched ends the rows early: that is a failure, not a shorter
    // result.
    if (query.isActive() && query.lastError().isValid())
        return failure(query.lastError());
    return Succeeded;
}

QVector<AnswerWriter::Column> SqlRowReader::columnsOf(const QSqlQuery &query, bool types)
{
    // The driver tells only the type of value it gives.
    const QSqlRecord record = query.record();
    QVector<AnswerWriter::Column> columns(record.count());
    for (int i = 0; i < columns.size(); ++i) {
        const QSqlField field = record.field(i);
        columns[i].name = field.name();
        if (types)
            columns[i].type = QString::fromLatin1(QMetaType::typeName(field.type()));
    }
    return columns;
}

RowReader::Status SqlRowReader::failure(const QSqlError &error)
{
    if (stoppedByTimeout(error))
        return failed(error, TimedOut, errorCode(error));
    // A connection that is no longer open has lost its link.
    return failed(error, m_database.isOpen() ? Failed : ConnectionLost, errorCode(error));
}

QString SqlRowReader::errorCode(const QSqlError &error) const
{
    // The Oracle driver gives the bare number of the ORA- code its text begins with.
    const QString code = error.nativeErrorCode();
    bool number = false;
    const int value = code.toInt(&number);
    if (number && m_database.driverName() == QLatin1String("QOCI"))
        return QStringLiteral("ORA-%1").arg(value, 5, 10, QLatin1Char('0'));
    return code;
}

bool SqlRowReader::stoppedByTimeout(const QSqlError &error) const
{
    // SQLite's progress handler interrupts a statement past its deadline (SQLITE_INTERRUPT);
    // Oracle has no statement timeout.
    return m_database.driver()->dbmsType() == QSqlDriver::SQLite
            && error.nativeErrorCode() == QLatin1String("9");
}
