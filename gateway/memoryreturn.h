#ifndef MEMORYRETURN_H
#define MEMORYRETURN_H

#include <QObject>

// Gives the memory that answers and connections freed back to the system, so that a burst of
// clients (1,000 stalled bodies, 100 unread 30 MB answers) leaves the process near its idle size
// once they are gone. Without it glibc keeps nearly all of it: each large block it frees raises
// its mmap threshold, after which the 4 MiB answer blocks come from the heap, where a block freed
// between live ones stays resident; and the heap's freed small pieces only go back on a trim.
// One per process (the allocator's settings are the process's).
class MemoryReturn : public QObject
{
    Q_OBJECT
public:
    // Blocks from this size on get their own mapping, returned to the system when freed.
    static constexpr int MappedBlockBytes = 256 * 1024;
    static constexpr int DefaultTrimInterval = 10 * 1000;

    explicit MemoryReturn(int trimIntervalMs = DefaultTrimInterval, QObject *parent = nullptr);
};

#endif // MEMORYRETURN_H
