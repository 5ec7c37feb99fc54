#ifndef TESTS_PROCFS_H
#define TESTS_PROCFS_H

#include <QByteArray>
#include <QtGlobal>

#include <climits>

// What /proc tells about a process (the test's own: QCoreApplication::applicationPid()). Every
// reader answers -1 (or an empty text) when the process is gone or the file cannot be read.
namespace ProcFs {

// Open descriptors with a number below `below` (all by default). Descriptors inherited from
// the test's own parent may lie above a lowered limit.
int openDescriptors(qint64 pid, int below = INT_MAX);

// Resident memory in KiB.
qint64 residentKib(qint64 pid);

// User plus system CPU time so far, in milliseconds.
qint64 cpuTimeMs(qint64 pid);

// Whether the process has a handler of its own for the signal (its "SigCgt" mask); false also
// when it cannot be read.
bool catchesSignal(qint64 pid, int number);

// The "Max open files" line of the limits, its blanks simplified.
QByteArray openFilesLimit(qint64 pid);

} // namespace ProcFs

#endif // TESTS_PROCFS_H
