#ifndef MEMORYRETURN_H
#define MEMORYRETURN_H

#include <QObject>

// Gives the memory that answers and connections freed back to the system, so that a burst of
// clients (1,000 stalled bodies, 100 unread 30 MB answers) leaves the process near its idle size
// once they are gone, while answers one after another reuse the same memory. Without it glibc
// keeps nearly all of a burst: a block freed between live ones in the heap stays resident until a
// trim, which only a later free at the heap's top would start. With it the heap is trimmed every
// few seconds. Answer blocks (up to 4 MiB) and socket pieces stay in the heap between trims: a
// block given its own mapping is returned when freed, and the next answer's block then starts as
// fresh pages that each fault in, which for an answer of 10,000 rows was a tenth of its time.
// One per process (the allocator's settings are the process's).
class MemoryReturn : public QObject
{
    Q_OBJECT
public:
    // Blocks from this size on get their own mapping, returned to the system when freed: above
    // an answer's memory limit.
    static constexpr int MappedBlockBytes = 8 * 1024 * 1024;
    // Free memory at the heap's top beyond this goes back at once, without waiting for the trim.
    static constexpr int KeptTopBytes = 16 * 1024 * 1024;
    static constexpr int DefaultTrimInterval = 10 * 1000;

    explicit MemoryReturn(int trimIntervalMs = DefaultTrimInterval, QObject *parent = nullptr);
};

#endif // MEMORYRETURN_H
