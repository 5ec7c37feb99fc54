#ifndef GATEWAY_ROWREADER_H
#define GATEWAY_ROWREADER_H

#include <QSqlError>
#include <QString>
#include <QVariantList>

class AnswerWriter;

// Runs statements on one open database connection and gives their rows, value by value, to an
// answer writer. There is one kind for each way of reading rows; a session picks its kind once,
// with its driver, and tells it when the connection opens and before it closes.
class RowReader
{
public:
    enum Status {
        Succeeded,
        Failed, // the statement did not execute, or a row could not be read
        ConnectionLost, // the statement failed because the link to the server broke
        TimedOut, // the statement ran past the statement timeout and the database stopped it
        StorageFailed, // the answer writer could not store the answer; reading stopped
    };

    RowReader() = default;
    virtual ~RowReader() = default;

    // Runs the statement, unchanged, on the open connection, with `params` bound in order to its
    // placeholders by the database (QString, qlonglong, double, bool or a null QVariant; an empty
    // list binds nothing). Between the writer's begin() and finish(): the reader writes the
    // columns and the rows, and stops with StorageFailed when the writer cannot store them. On
    // failure, lastError() tells why; the rows written so far are to be dropped.
    virtual Status run(const QString &sql, const QVariantList &params, AnswerWriter &writer) = 0;

    // The connection has (re)opened.
    virtual void connectionOpened() { }
    // The connection is about to close or reopen: let go of everything held on it.
    virtual void connectionClosing() { }

    QSqlError lastError() const { return m_lastError; }
    // The database's own code of the last failure: PostgreSQL's SQLSTATE ("23505"), SQLite's
    // extended result code in decimal ("2067"), Oracle's "ORA-nnnnn".
    QString lastErrorCode() const { return m_lastErrorCode; }

    // The longest a statement may run, in seconds; 0 is no limit. Readers whose database takes
    // the limit per statement apply it; for others the session sets it up on the connection.
    void setStatementTimeout(int seconds) { m_statementTimeout = seconds; }
    int statementTimeout() const { return m_statementTimeout; }

protected:
    // `code` defaults to the SQL layer's native code of the error.
    Status failed(const QSqlError &error, Status status, const QString &code = QString())
    {
        m_lastError = error;
        m_lastErrorCode = code.isEmpty() ? error.nativeErrorCode() : code;
        return status;
    }
    // The writer has the reason.
    Status storageFailed() { return failed(QSqlError(), StorageFailed); }

private:
    Q_DISABLE_COPY(RowReader)

    QSqlError m_lastError;
    QString m_lastErrorCode;
    int m_statementTimeout = 0;
};

#endif // GATEWAY_ROWREADER_H
