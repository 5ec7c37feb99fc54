#ifndef GATEWAY_SQLITEROWREADER_H
#define GATEWAY_SQLITEROWREADER_H

#include "sqlrowreader.h"

#include <QSqlDatabase>
#include <QVector>

struct sqlite3;
struct sqlite3_stmt;

// Reads SQLite rows on the driver's own handle, straight from the library's buffers, with each
// value written as the SQL layer's text of it. Statements are prepared once and kept for
// statements that come again. A statement the library refuses, or a text of several statements,
// goes through the SQL layer, which reports it as it always does. Uses the session's connection
// handle, which it does not own.
class SqliteRowReader : public RowReader
{
public:
    explicit SqliteRowReader(const QSqlDatabase &database);
    ~SqliteRowReader() override;

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;
    void connectionOpened() override;
    void connectionClosing() override;

private:
    // Takes the kept statement for the text, or prepares it (null when the library refuses it
    // or text follows the statement).
    sqlite3_stmt *takeStatement(const QString &sql);
    void keepStatement(const QString &sql, sqlite3_stmt *statement);
    void dropStatements();

    SqlRowReader m_sqlLayer;
    sqlite3 *m_connection = nullptr;
    struct KeptStatement
    {
        QString sql;
        sqlite3_stmt *statement;
    };
    // Most recently used last; all are finalized before the connection closes or reopens.
    QVector<KeptStatement> m_statements;
};

#endif // GATEWAY_SQLITEROWREADER_H
