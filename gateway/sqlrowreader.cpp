#include "sqlrowreader.h"

#include "answerwriter.h"

#include <QSqlDriver>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>

#include <libpq-fe.h>

SqlRowReader::SqlRowReader(const QSqlDatabase &database)
    : m_database(database)
{
}

RowReader::Status SqlRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    PGconn *const postgres = postgresConnection();
    QSqlQuery query(m_database);
    // Row by row, the PostgreSQL connection is busy until the last row: the names of the
    // columns' types are looked up on it, so then the driver takes the rows in one piece.
    query.setForwardOnly(!(postgres && writer.columnsWanted()));
    if (params.isEmpty()) {
        if (!query.exec(sql))
            return failure(query.lastError());
    } else {
        // Bound by position: `?`, or `:name` and `$1` where the driver reads them so.
        if (!query.prepare(sql))
            return failure(query.lastError());
        for (const QVariant &param : params)
            query.addBindValue(param);
        if (!query.exec())
            return failure(query.lastError());
    }

    const QSqlRecord record = query.record();
    const int columns = record.count();
    if (writer.columnsWanted())
        writer.setColumns(columnsOf(query, postgres));
    else
        writer.setColumnCount(columns);
    const bool nulls = writer.nullsAsJson();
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

void SqlRowReader::connectionOpened()
{
    m_postgresTypes.clear();
}

PGconn *SqlRowReader::postgresConnection() const
{
    const QVariant handle = m_database.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
}

QVector<AnswerWriter::Column> SqlRowReader::columnsOf(const QSqlQuery &query, PGconn *postgres)
{
    const QSqlRecord record = query.record();
    QVector<AnswerWriter::Column> columns(record.count());
    const QVariant result = query.result()->handle();
    const PGresult *rows = nullptr;
    if (postgres && qstrcmp(result.typeName(), "PGresult*") == 0)
        rows = *static_cast<PGresult *const *>(result.data());
    for (int i = 0; i < columns.size(); ++i) {
        const QSqlField field = record.field(i);
        columns[i].name = field.name();
        // PostgreSQL's own name of the type (int4, numeric, timestamptz); other drivers tell
        // only the type of value they give.
        columns[i].type = rows ? postgresTypeName(postgres, PQftype(rows, i))
                               : QString::fromLatin1(QMetaType::typeName(field.type()));
    }
    return columns;
}

QString SqlRowReader::postgresTypeName(PGconn *postgres, unsigned int oid)
{
    const auto known = m_postgresTypes.constFind(oid);
    if (known != m_postgresTypes.constEnd())
        return *known;
    const QByteArray number = QByteArray::number(oid);
    const char *values[] = { number.constData() };
    PGresult *found = PQexecParams(postgres, "SELECT typname FROM pg_type WHERE oid = $1", 1,
            nullptr, values, nullptr, nullptr, 0);
    QString name;
    if (PQresultStatus(found) == PGRES_TUPLES_OK && PQntuples(found) == 1)
        name = QString::fromUtf8(PQgetvalue(found, 0, 0));
    PQclear(found);
    // A type dropped since, or a failed look-up, is not remembered: it may be found next time.
    if (!name.isEmpty())
        m_postgresTypes.insert(oid, name);
    return name;
}

RowReader::Status SqlRowReader::failure(const QSqlError &error)
{
    if (stoppedByTimeout(error))
        return failed(error, TimedOut, errorCode(error));
    return failed(error, connectionBroken(error) ? ConnectionLost : Failed, errorCode(error));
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
    // PostgreSQL cancels it (query_canceled).
    const QString code = error.nativeErrorCode();
    switch (m_database.driver()->dbmsType()) {
    case QSqlDriver::SQLite:
        return code == QLatin1String("9");
    case QSqlDriver::PostgreSQL:
        return code == QLatin1String("57014");
    default:
        return false;
    }
}

bool SqlRowReader::connectionBroken(const QSqlError &error) const
{
    if (!m_database.isOpen())
        return true;
    PGconn *const connection = postgresConnection();
    if (!connection)
        return false;
    // A server that shuts down or loses the link reports it with a connection class code;
    // libpq may hand that error over before it has seen the socket close.
    const QString code = error.nativeErrorCode();
    if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P0")))
        return true;
    // Reading what is pending finds a link the server has closed.
    PQconsumeInput(connection);
    return PQstatus(connection) == CONNECTION_BAD;
}
