#include "sqlrowreader.h"

#include "answerwriter.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <libpq-fe.h>

SqlRowReader::SqlRowReader(const QSqlDatabase &database)
    : m_database(database)
{
}

RowReader::Status SqlRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    if (!params.isEmpty()) {
        return failed(QSqlError(QStringLiteral("Unable to bind parameters"),
                              QStringLiteral("this reader runs statements without parameters"),
                              QSqlError::StatementError),
                Failed);
    }
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.exec(sql))
        return failure(query.lastError());

    const int columns = query.record().count();
    writer.setColumnCount(columns);
    while (query.next()) {
        writer.beginRow();
        for (int k = 0; k < columns; ++k)
            writer.addValue(query.value(writer.columnAt(k)));
        writer.endRow();
    }
    // A row that could not be fetched ends the rows early: that is a failure, not a shorter
    // result.
    if (query.isActive() && query.lastError().isValid())
        return failure(query.lastError());
    return Succeeded;
}

RowReader::Status SqlRowReader::failure(const QSqlError &error)
{
    return failed(error, connectionBroken(error) ? ConnectionLost : Failed);
}

bool SqlRowReader::connectionBroken(const QSqlError &error) const
{
    if (!m_database.isOpen())
        return true;
    const QVariant handle = m_database.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return false;
    // A server that shuts down or loses the link reports it with a connection class code;
    // libpq may hand that error over before it has seen the socket close.
    const QString code = error.nativeErrorCode();
    if (code.startsWith(QLatin1String("08")) || code.startsWith(QLatin1String("57P0")))
        return true;
    PGconn *connection = *static_cast<PGconn *const *>(handle.data());
    if (!connection)
        return false;
    // Reading what is pending finds a link the server has closed.
    PQconsumeInput(connection);
    return PQstatus(connection) == CONNECTION_BAD;
}
