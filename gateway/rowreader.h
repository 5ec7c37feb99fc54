#ifndef GATEWAY_ROWREADER_H
#define GATEWAY_ROWREADER_H

#include <QSqlError>
#include <QString>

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
        TimedOut, // the statement ran past the statement timeout and was stopped by the database
        StorageFailed, // the answer writer could not store the answer (disk full); the reader stops
    };

    RowReader() = default;
    virtual ~RowReader() = default;

    // Runs the statement, unchanged, on the open connection. Between the writer's begin() and
    // finish(): the reader writes the column count and the rows, and stops with StorageFailed when
    // the writer cannot store them. On failure, lastError() tells why; the rows written so far are
    // to be dropped.
    virtual Status run(const QString &sql, AnswerWriter &writer) = 0;

    // The connection has (re)opened.
    virtual void connectionOpened() { }
    // The connection is about to close or reopen: let go of everything held on it.
    virtual void connectionClosing() { }

    QSqlError lastError() const { return m_lastError; }

    // The longest a statement may run, in seconds; 0 is no limit. Readers whose database takes
    // the limit per statement apply it; for others the session sets it up on the connection.
    void setStatementTimeout(int seconds) { m_statementTimeout = seconds; }
    int statementTimeout() const { return m_statementTimeout; }

protected:
    Status failed(const QSqlError &error, Status status)
    {
        m_lastError = error;
        return status;
    }
    // The writer has the reason.
    Status storageFailed() { return failed(QSqlError(), StorageFailed); }

private:
    Q_DISABLE_COPY(RowReader)

    QSqlError m_lastError;
    int m_statementTimeout = 0;
};

#endif // GATEWAY_ROWREADER_H
