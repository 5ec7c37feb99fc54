#ifndef GATEWAY_SQLITEROWREADER_H
#define GATEWAY_SQLITEROWREADER_H

#include "keptstatements.h"
#include "sqlrowreader.h"

#include <QDeadlineTimer>
#include <QSqlDatabase>
#include <QVector>

struct sqlite3;
struct sqlite3_stmt;

// Reads SQLite rows on the driver's own handle, straight from the library's buffers, with each
// value written as the SQL layer's text of it. Statements are prepared once and kept for
// statements that come again. A statement the library refuses, or a text of several statements,
// goes through the SQL layer, which reports it as it always does. Uses the session's connection
// handle, which it does not own.
//
// A statement timeout is kept by a progress handler on the connection, which interrupts the
// statement running past its deadline; it covers the statements left to the SQL layer too.
//
// Every connection is opened with limits on a statement's length and its number of variables
// (MaxSqlBytes, MaxVariables), and with an authorizer that refuses the functions that give away
// the process's memory (fts3_tokenizer(), which returns a pointer).
class SqliteRowReader : public RowReader
{
public:
    // The longest statement text the library takes, in UTF-8 bytes; a longer one fails.
    static constexpr int MaxSqlBytes = 4 * 1024 * 1024;
    // The most variables a statement may have (the highest ?NNN included). Preparing takes time
    // growing with the square of the number of named variables.
    static constexpr int MaxVariables = 10000;

    explicit SqliteRowReader(const QSqlDatabase &database);
    ~SqliteRowReader() override;

    Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) override;
    void connectionOpened() override;
    void connectionClosing() override;

    // How many statements this reader has prepared itself, kept or not.
    int statementsPrepared() const { return m_statementsPrepared; }

private:
    // The kept statement for the text, or a new one prepared and kept (null when the library
    // refuses it or text follows the statement).
    // `result` is the library's code of the preparing.
    sqlite3_stmt *statementFor(const QString &sql, int &result);
    void dropStatements();
    // Binds the values in order; on failure, sets the error and returns false.
    bool bind(sqlite3_stmt *statement, const QVariantList &params);
    // The names of the statement's columns, and their declared types when `types`.
    static QVector<AnswerWriter::Column> columnsOf(sqlite3_stmt *statement, bool types);
    // The library's extended result code of the connection's last failure, in decimal.
    QString extendedErrorCode() const;
    // The code of the SQL layer's last failure: the library's extended code when the library's
    // last failure is that one, the SQL layer's code otherwise. The SQL layer refuses some
    // statements itself (a text of several statements, with SQLITE_MISUSE) where the library
    // failed nothing and its code is still SQLITE_OK.
    QString sqlLayerErrorCode() const;
    // Sets the deadline of the statement about to run, installing the progress handler when a
    // timeout is set; clears it when `start` is false.
    void armDeadline(bool start);
    static int progress(void *reader);
    static int authorize(
            void *, int action, const char *, const char *function, const char *, const char *);

    SqlRowReader m_sqlLayer;
    sqlite3 *m_connection = nullptr;
    // All are finalized before the connection closes or reopens.
    KeptStatements<sqlite3_stmt *> m_statements;
    int m_statementsPrepared = 0;
    QDeadlineTimer m_deadline{ QDeadlineTimer::Forever };
    bool m_progressHandler = false;
};

#endif // GATEWAY_SQLITEROWREADER_H
