#ifndef GATEWAY_SQLROWREADER_H
#define GATEWAY_SQLROWREADER_H

#include "answerwriter.h"
#include "rowreader.h"

#include <QHash>
#include <QSqlDatabase>
#include <QVector>

class QSqlQuery;
struct pg_conn;

// Reads rows through the SQL layer (QSqlQuery), each value as the SQL layer's text of it: for
// PostgreSQL, Oracle and any other driver, and for the SQLite statements the library's own
// reader leaves to it. Uses the session's connection handle, which it does not own.
class SqlRowReader : public RowReader
{
public:
    explicit SqlRowReader(const QSqlDatabase &database);

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;

    void connectionOpened() override;

    const QSqlDatabase &database() const { return m_database; }

private:
    // The connection's libpq handle when it is a PostgreSQL one.
    pg_conn *postgresConnection() const;
    QVector<AnswerWriter::Column> columnsOf(const QSqlQuery &query, pg_conn *postgres);
    QString postgresTypeName(pg_conn *postgres, unsigned int oid);
    Status failure(const QSqlError &error);
    QString errorCode(const QSqlError &error) const;
    // Whether the database stopped the statement because it ran past its time.
    bool stoppedByTimeout(const QSqlError &error) const;
    // Whether the statement failed because the link to the server broke.
    bool connectionBroken(const QSqlError &error) const;

    const QSqlDatabase &m_database;
    // PostgreSQL's names of the types met on this connection, by number.
    QHash<unsigned int, QString> m_postgresTypes;
};

#endif // GATEWAY_SQLROWREADER_H
