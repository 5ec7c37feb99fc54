#ifndef GATEWAY_SQLROWREADER_H
#define GATEWAY_SQLROWREADER_H

#include "answerwriter.h"
#include "rowreader.h"

#include <QSqlDatabase>
#include <QVector>

class QSqlQuery;

// Reads rows through the SQL layer (QSqlQuery), each value as the SQL layer's text of it: for
// Oracle and any other driver without a reader of its own, and for the SQLite statements the
// library's own reader leaves to it. Uses the session's connection handle, which it does not own.
class SqlRowReader : public RowReader
{
public:
    explicit SqlRowReader(const QSqlDatabase &database);

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;

    const QSqlDatabase &database() const { return m_database; }

private:
    // The names of the query's columns, and their types when `types`.
    static QVector<AnswerWriter::Column> columnsOf(const QSqlQuery &query, bool types);
    Status failure(const QSqlError &error);
    QString errorCode(const QSqlError &error) const;
    // Whether the database stopped the statement because it ran past its time.
    bool stoppedByTimeout(const QSqlError &error) const;

    const QSqlDatabase &m_database;
};

#endif // GATEWAY_SQLROWREADER_H
