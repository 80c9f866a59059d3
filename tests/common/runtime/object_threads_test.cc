// Reference counts taken and dropped from many threads at once.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "runtime/object.h"

namespace {

struct shared_obj {
    tu_object parent;
    std::atomic<int> *n_freed;
};
TU_CLASS_DEFINE_PRIVATE(shared_obj, tu_object);

// Every thread takes and drops references while holding one of its own; the last thread to drop
// its reference, whichever it is, frees the object, exactly once.
TEST(ObjectThreads, LastUnrefFromAnyThreadFreesOnce) {
    constexpr int N_THREADS = 8, N_ROUNDS = 20;
    std::atomic<int> n_freed{0};

    for (int round = 0; round < N_ROUNDS; round++) {
        shared_obj *o = tu_object_new(shared_obj);
        o->n_freed = &n_freed;
        o->parent.free = [](tu_object *obj) {
            reinterpret_cast<shared_obj *>(obj)->n_freed->fetch_add(1);
            tu_xfree(obj);
        };

        // One reference per thread, taken while the creator's reference is still held.
        for (int i = 1; i < N_THREADS; i++)
            shared_obj_ref(o);

        std::vector<std::thread> threads;
        for (int i = 0; i < N_THREADS; i++)
            threads.emplace_back([o] {
                for (int k = 0; k < 2000; k++) {
                    shared_obj_ref(o);
                    EXPECT_GE(tu_object_refcnt(TU_OBJECT(o)), 2);
                    shared_obj_unref(o);
                }
                shared_obj_unref(o);
            });
        for (auto &t : threads)
            t.join();

        EXPECT_EQ(n_freed.load(), round + 1);
    }
}

}  // namespace
