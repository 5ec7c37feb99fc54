#include "memoryreturn.h"

#include <QTimer>

#include <malloc.h>

MemoryReturn::MemoryReturn(int trimIntervalMs, QObject *parent)
    : QObject(parent)
{
    // A threshold that is set stays where it is instead of following the blocks freed.
    ::mallopt(M_MMAP_THRESHOLD, MappedBlockBytes);
    // A trim costs a walk over the free lists; every few seconds it is nothing beside the
    // answers, and it runs on the one thread between them.
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    timer->start(trimIntervalMs);
}
