#ifndef GATEWAY_SQLROWREADER_H
#define GATEWAY_SQLROWREADER_H

#include "rowreader.h"

#include <QSqlDatabase>

// Reads rows through the SQL layer (QSqlQuery), each value as the SQL layer's text of it: for
// PostgreSQL, Oracle and any other driver, and for the SQLite statements the library's own
// reader leaves to it. Uses the session's connection handle, which it does not own.
class SqlRowReader : public RowReader
{
public:
    explicit SqlRowReader(const QSqlDatabase &database);

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;

    const QSqlDatabase &database() const { return m_database; }

private:
    Status failure(const QSqlError &error);
    // Whether the statement failed because the link to the server broke.
    bool connectionBroken(const QSqlError &error) const;

    const QSqlDatabase &m_database;
};

#endif // GATEWAY_SQLROWREADER_H
