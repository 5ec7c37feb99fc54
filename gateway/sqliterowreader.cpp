#include "sqliterowreader.h"

#include "answerwriter.h"
#include "driverhandle.h"

#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <memory>

namespace {

// How many virtual machine steps run between two looks at the deadline: a look at the clock
// costs about as much as a few dozen steps.
const int StepsPerDeadlineCheck = 1000;

} // namespace

SqliteRowReader::SqliteRowReader(const QSqlDatabase &database)
    : m_sqlLayer(database)
{
}

SqliteRowReader::~SqliteRowReader()
{
    dropStatements();
}

void SqliteRowReader::connectionOpened()
{
    dropStatements();
    m_progressHandler = false;
    m_connection = DriverHandle::sqlite(m_sqlLayer.database());
    if (!m_connection)
        return;
    sqlite3_limit(m_connection, SQLITE_LIMIT_SQL_LENGTH, MaxSqlBytes);
    sqlite3_limit(m_connection, SQLITE_LIMIT_VARIABLE_NUMBER, MaxVariables);
    sqlite3_set_authorizer(m_connection, &SqliteRowReader::authorize, nullptr);
}

int SqliteRowReader::authorize(
        void *, int action, const char *, const char *function, const char *, const char *)
{
    if (action == SQLITE_FUNCTION && function && sqlite3_stricmp(function, "fts3_tokenizer") == 0)
        return SQLITE_DENY;
    return SQLITE_OK;
}

void SqliteRowReader::connectionClosing()
{
    // The library refuses to close a connection that still has statements.
    dropStatements();
    m_connection = nullptr;
    m_progressHandler = false;
}

void SqliteRowReader::armDeadline(bool start)
{
    const bool wanted = start && statementTimeout() > 0 && m_connection;
    if (wanted)
        m_deadline.setRemainingTime(qint64(statementTimeout()) * 1000);
    else
        m_deadline.setRemainingTime(-1);
    if (m_connection && wanted && !m_progressHandler) {
        sqlite3_progress_handler(
                m_connection, StepsPerDeadlineCheck, &SqliteRowReader::progress, this);
        m_progressHandler = true;
    }
}

int SqliteRowReader::progress(void *reader)
{
    return static_cast<SqliteRowReader *>(reader)->m_deadline.hasExpired() ? 1 : 0;
}

void SqliteRowReader::dropStatements()
{
    for (sqlite3_stmt *statement : m_statements.takeAll())
        sqlite3_finalize(statement);
}

sqlite3_stmt *SqliteRowReader::statementFor(const QString &sql, int &result)
{
    result = SQLITE_OK;
    if (sqlite3_stmt *kept = m_statements.find(sql))
        return kept;
    // Preparing runs nothing.
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    result = sqlite3_prepare16_v2(m_connection, sql.utf16(),
            (sql.size() + 1) * static_cast<int>(sizeof(ushort)), &prepared, &tail);
    ++m_statementsPrepared;
    if (result != SQLITE_OK || !prepared) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    const QChar *const end = sql.constData() + sql.size();
    const auto *rest = static_cast<const QChar *>(tail);
    if (rest && rest < end && !std::all_of(rest, end, [](QChar c) { return c.isSpace(); })) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    sqlite3_finalize(m_statements.add(sql, prepared));
    return prepared;
}

RowReader::Status SqliteRowReader::run(
        const QString &sql, const QVariantList &params, AnswerWriter &writer)
{
    armDeadline(true);
    const auto disarm = [this](SqliteRowReader *) { armDeadline(false); };
    const std::unique_ptr<SqliteRowReader, decltype(disarm)> deadline(this, disarm);

    int prepareResult = SQLITE_OK;
    sqlite3_stmt *const prepared = m_connection ? statementFor(sql, prepareResult) : nullptr;
    // Interrupted at its deadline while it was prepared: preparing it again would take as long.
    if (prepareResult == SQLITE_INTERRUPT) {
        return failed(QSqlError(QStringLiteral("Unable to execute statement"),
                              QString::fromUtf8(sqlite3_errmsg(m_connection)),
                              QSqlError::StatementError, QString::number(prepareResult)),
                TimedOut, extendedErrorCode());
    }
    if (!prepared) {
        const Status status = m_sqlLayer.run(sql, params, writer);
        if (status != Succeeded)
            failed(m_sqlLayer.lastError(), status, sqlLayerErrorCode());
        return status;
    }
    // However the rows end, the statement is reset and lets go of its parameters, ready for the
    // next time its text comes.
    const auto reset = [](sqlite3_stmt *statement) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    };
    const std::unique_ptr<sqlite3_stmt, decltype(reset)> statement(prepared, reset);
    if (!params.isEmpty() && !bind(prepared, params))
        return Failed;

    // The columns are read once the first step has run: a kept statement is prepared again by
    // that step when the schema changed, and may then have other columns.
    int result = sqlite3_step(prepared);
    const int columns = sqlite3_column_count(prepared);
    if (result == SQLITE_ROW || result == SQLITE_DONE) {
        if (writer.namesWanted())
            writer.setColumns(columnsOf(prepared, writer.typesWanted()));
        else
            writer.setColumnCount(columns);
    }
    // Each value as the SQL layer's text of it: whole numbers as digits, NULL as "" (or null),
    // reals as their shortest text (but negative zero "-0"), blobs as its text of them, text as it
    // is (through UTF-16 when it is not well-formed UTF-8).
    for (; result == SQLITE_ROW; result = sqlite3_step(prepared)) {
        if (columns == 0)
            continue;
        writer.beginRow();
        for (int k = 0; k < columns; ++k) {
            const int column = writer.columnAt(k);
            switch (sqlite3_column_type(prepared, column)) {
            case SQLITE_INTEGER:
                writer.addInteger(sqlite3_column_int64(prepared, column));
                break;
            case SQLITE_NULL:
                writer.addNull();
                break;
            case SQLITE_FLOAT:
                writer.addDouble(sqlite3_column_double(prepared, column));
                break;
            case SQLITE_BLOB: {
                const auto *bytes =
                        static_cast<const char *>(sqlite3_column_blob(prepared, column));
                const int size = sqlite3_column_bytes(prepared, column);
                // As the SQL layer's text of it: UTF-8 up to the first zero byte, without a
                // copy of the bytes in between.
                writer.addText(QString::fromUtf8(bytes, int(qstrnlen(bytes, uint(size)))));
                break;
            }
            default: {
                const auto *text =
                        reinterpret_cast<const char *>(sqlite3_column_text(prepared, column));
                const int size = sqlite3_column_bytes(prepared, column);
                if (!writer.addUtf8(text, size)) {
                    const auto *units =
                            static_cast<const QChar *>(sqlite3_column_text16(prepared, column));
                    const int length = sqlite3_column_bytes16(prepared, column) / 2;
                    writer.addText(QString::fromRawData(units, length));
                }
            }
            }
        }
        if (!writer.endRow())
            return storageFailed();
    }
    if (result == SQLITE_DONE)
        return Succeeded;
    return failed(QSqlError(QStringLiteral("Unable to fetch row"),
                          QString::fromUtf8(sqlite3_errmsg(m_connection)),
                          QSqlError::ConnectionError, QString::number(result)),
            result == SQLITE_INTERRUPT ? TimedOut : Failed, extendedErrorCode());
}

bool SqliteRowReader::bind(sqlite3_stmt *statement, const QVariantList &params)
{
    // The library leaves a placeholder without a value NULL; a list that does not fit the
    // statement is the client's mistake, reported as the library reports an index out of range.
    const int expected = sqlite3_bind_parameter_count(statement);
    int result = params.size() == expected ? SQLITE_OK : SQLITE_RANGE;
    for (int i = 0; i < params.size() && result == SQLITE_OK; ++i) {
        const QVariant &param = params.at(i);
        switch (param.userType()) {
        case QMetaType::UnknownType:
            result = sqlite3_bind_null(statement, i + 1);
            break;
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Bool:
            result = sqlite3_bind_int64(statement, i + 1, param.toLongLong());
            break;
        case QMetaType::Double:
            result = sqlite3_bind_double(statement, i + 1, param.toDouble());
            break;
        default: {
            const QString text = param.toString();
            result = sqlite3_bind_text16(statement, i + 1, text.utf16(),
                    text.size() * static_cast<int>(sizeof(ushort)), SQLITE_TRANSIENT);
        }
        }
    }
    if (result == SQLITE_OK)
        return true;
    const QString reason = params.size() == expected
            ? QString::fromUtf8(sqlite3_errmsg(m_connection))
            : QStringLiteral("%1 parameters given, the statement takes %2")
                      .arg(params.size())
                      .arg(expected);
    failed(QSqlError(QStringLiteral("Unable to bind parameters"), reason, QSqlError::StatementError,
                   QString::number(result)),
            Failed, QString::number(result));
    return false;
}

QVector<AnswerWriter::Column> SqliteRowReader::columnsOf(sqlite3_stmt *statement, bool types)
{
    QVector<AnswerWriter::Column> columns(sqlite3_column_count(statement));
    for (int i = 0; i < columns.size(); ++i) {
        columns[i].name = QString::fromUtf16(
                static_cast<const ushort *>(sqlite3_column_name16(statement, i)));
        // An expression has no declared type: null, written as the empty text.
        if (types)
            columns[i].type = QString::fromUtf16(
                    static_cast<const ushort *>(sqlite3_column_decltype16(statement, i)));
    }
    return columns;
}

QString SqliteRowReader::extendedErrorCode() const
{
    return m_connection ? QString::number(sqlite3_extended_errcode(m_connection)) : QString();
}

QString SqliteRowReader::sqlLayerErrorCode() const
{
    const QString code = m_sqlLayer.lastErrorCode();
    if (!m_connection)
        return code;
    const int extended = sqlite3_extended_errcode(m_connection);
    return QString::number(extended & 0xff) == code ? QString::number(extended) : code;
}
