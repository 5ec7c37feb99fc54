/*
 * Answers single questions about a running process from its text under /proc, by searching for a
 * label or counting fields. The functions that parse a whole file share one helper that turns a
 * failed open into an empty text, so a process that has gone shows up as a missing label or too
 * few fields. Nothing is cached between calls.
 */
#include "procfs.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

#include <unistd.h>

#include <algorithm>

namespace ProcFs {

namespace {

QByteArray read(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int openDescriptors(qint64 pid, int below)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    // QDir::System is needed for sockets and pipes: their entries are links to targets that are no
    // real paths.
    const QStringList names = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return static_cast<int>(std::count_if(names.begin(), names.end(),
            [below](const QString &name) { return name.toInt() < below; }));
}

qint64 residentKib(qint64 pid)
{
    const QByteArray status = read(pid, "status");
    const int at = status.indexOf("VmRSS:");
    if (at < 0)
        return -1;
    const int end = status.indexOf('\n', at);
    return status.mid(at + 6, end - at - 6).replace("kB", "").trimmed().toLongLong();
}

qint64 cpuTimeMs(qint64 pid)
{
    // The command name in parentheses may hold blanks; the fields after it are plain. utime
    // and stime are fields 14 and 15 of the line, 12th and 13th after the name.
    const QByteArray line = read(pid, "stat");
    // Searching from the end copes with a name that holds a parenthesis itself. Index 0 is then
    // field 3, the state, so field 14 is index 11.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (line.isEmpty() || fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

bool catchesSignal(qint64 pid, int number)
{
    const QByteArray status = read(pid, "status");
    const int at = status.indexOf("SigCgt:");
    if (at < 0 || number < 1 || number > 64)
        return false;
    const int end = status.indexOf('\n', at);
    bool ok = false;
    const quint64 mask = status.mid(at + 7, end - at - 7).trimmed().toULongLong(&ok, 16);
    // Signal n is bit n - 1: for 15 the mask is tested against 0x4000. The range check above keeps
    // the shift within 0 to 63.
    return ok && (mask >> (number - 1)) & 1U;
}

QByteArray openFilesLimit(qint64 pid)
{
    const QList<QByteArray> lines = read(pid, "limits").split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("Max open files"))
            return line.simplified();
    }
    return QByteArray();
}

} // namespace ProcFs
