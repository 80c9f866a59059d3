#ifndef TU_RUNTIME_AUPDATE_H
#define TU_RUNTIME_AUPDATE_H

// Double-buffered data whose readers never block. The caller keeps two copies of the data, indexed
// 0 and 1; readers use one copy while a writer updates the other, then the writer swaps them and
// brings the copy readers used until then up to date too.
//
// Readers (any number, any thread):
//
//     i = tu_aupdate_read_begin(a);   ... read copy[i] ...   tu_aupdate_read_end(a);
//
// A writer (serialised with other writers by a mutex; it may block while readers are active):
//
//     i = tu_aupdate_write_begin(a);  update copy[i];
//     i = tu_aupdate_write_swap(a);   update copy[i] the same way;
//     tu_aupdate_write_end(a);

#include <tunra/cdecl.h>

typedef struct tu_aupdate tu_aupdate;

TU_EXPORT tu_aupdate *tu_aupdate_new(void);
TU_EXPORT void tu_aupdate_free(tu_aupdate *a);

// Registers a reader and returns the index of the copy to read. Never blocks.
TU_EXPORT unsigned tu_aupdate_read_begin(tu_aupdate *a);
TU_EXPORT void tu_aupdate_read_end(tu_aupdate *a);

// Takes the write lock and returns the index of the copy readers are not using.
TU_EXPORT unsigned tu_aupdate_write_begin(tu_aupdate *a);
// Waits until no reader is active, makes readers use the copy just written, and returns the index
// of the copy readers used until now.
TU_EXPORT unsigned tu_aupdate_write_swap(tu_aupdate *a);
// Swaps unless the writer did already, then releases the write lock.
TU_EXPORT void tu_aupdate_write_end(tu_aupdate *a);

#endif
