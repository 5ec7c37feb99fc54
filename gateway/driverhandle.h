#ifndef GATEWAY_DRIVERHANDLE_H
#define GATEWAY_DRIVERHANDLE_H

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

struct pg_conn;
struct sqlite3;

// The library handle behind an open connection of the SQL layer, or null when the connection is
// closed or its driver is of another kind. The drivers hand it out as a QVariant holding the
// pointer under its type's name.
namespace DriverHandle {

template <typename Handle> Handle *of(const QSqlDatabase &database, const char *typeName)
{
    if (!database.driver())
        return nullptr;
    const QVariant handle = database.driver()->handle();
    if (qstrcmp(handle.typeName(), typeName) != 0)
        return nullptr;
    return *static_cast<Handle *const *>(handle.constData());
}

inline sqlite3 *sqlite(const QSqlDatabase &database)
{
    return of<sqlite3>(database, "sqlite3*");
}

inline pg_conn *postgres(const QSqlDatabase &database)
{
    return of<pg_conn>(database, "PGconn*");
}

} // namespace DriverHandle

#endif // GATEWAY_DRIVERHANDLE_H
