#include "memoryreturn.h"

#include <QTimer>

#include <malloc.h>

MemoryReturn::MemoryReturn(int trimIntervalMs, QObject *parent)
    : QObject(parent)
{
    // Thresholds that are set stay where they are instead of following the blocks freed.
    ::mallopt(M_MMAP_THRESHOLD, MappedBlockBytes);
    ::mallopt(M_TRIM_THRESHOLD, KeptTopBytes);
    // A trim costs a walk over the free lists; every few seconds it is nothing beside the
    // answers, and it runs on the one thread between them.
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    timer->start(trimIntervalMs);
}
