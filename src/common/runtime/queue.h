#ifndef TU_RUNTIME_QUEUE_H
#define TU_RUNTIME_QUEUE_H

// A FIFO of non-null pointers. Not locked: one thread at a time.

#include <tunra/cdecl.h>
#include <tunra/def.h>

typedef struct tu_queue tu_queue;

TU_EXPORT tu_queue *tu_queue_new(void);
// Pops every pointer, passing each to free_func (when given), then frees q.
TU_EXPORT void tu_queue_free(tu_queue *q, tu_free_cb_t free_func);
// p must be non-null: null is what tu_queue_pop() returns for an empty queue.
TU_EXPORT void tu_queue_push(tu_queue *q, void *p);
TU_EXPORT void *tu_queue_pop(tu_queue *q);
TU_EXPORT bool tu_queue_isempty(tu_queue *q);

#endif
