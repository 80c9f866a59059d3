// Objects and message objects: type checks through the parent chain, identities compared by
// address, reference counts and the constructor checks.

#include <gtest/gtest.h>

#include <tunra/xmalloc.h>

#include "runtime/msgobject.h"
#include "runtime/object.h"

namespace {

// A small class tree: test_core derives from tu_msgobject, test_special_core from test_core, and
// test_port from tu_object.
struct test_core {
    // The parent must stay the first member: a pointer to the object is then also a pointer to its
    // parent, which the casts below rely on.
    tu_msgobject parent;
    int x;
};
// The helpers used below, such as test_core_isinstance, test_core_cast, test_core_unref and
// test_core_type_id, come from this macro; its second argument links the class to its parent.
TU_CLASS_DEFINE_PRIVATE(test_core, tu_msgobject);

struct test_special_core {
    test_core parent;
    int y;
};
TU_CLASS_DEFINE_PRIVATE(test_special_core, test_core);

struct test_port {
    tu_object parent;
    int z;
};
// This class hangs directly below tu_object, so it shares the root with the other two but fails
// the message object tests.
TU_CLASS_DEFINE_PRIVATE(test_port, tu_object);

TEST(Object, InstanceTestsFollowTheParentChain) {
    test_special_core *special = tu_msgobject_new(test_special_core);
    test_core *core = tu_msgobject_new(test_core);
    test_port *port = tu_object_new(test_port);

    // Each row holds an object and the answers expected from the five instance tests. The pointer
    // is a plain const void, so the answer has to come from the object, not from its static type.
    struct {
        const void *o;
        bool object, msgobject, core, special, port;
    } cases[] = {
        {special, true, true, true, true, false},
        {core, true, true, true, false, false},
        {port, true, false, false, false, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(tu_object_isinstance(c.o), c.object);
        EXPECT_EQ(tu_msgobject_isinstance(c.o), c.msgobject);
        EXPECT_EQ(test_core_isinstance(c.o), c.core);
        EXPECT_EQ(test_special_core_isinstance(c.o), c.special);
        EXPECT_EQ(test_port_isinstance(c.o), c.port);
    }

    // Casts along the chain give the same object.
    EXPECT_EQ(static_cast<void *>(TU_MSGOBJECT(special)), special);
    EXPECT_EQ(static_cast<void *>(test_core_cast(special)), special);
    // Null passes through the cast, whereas an object of the wrong class aborts, as the Misuse
    // test shows.
    EXPECT_EQ(TU_MSGOBJECT(nullptr), nullptr);

    // EXPECT_EQ on these pointers compares addresses, which is how types are told apart; the next
    // line compares the characters.
    EXPECT_EQ(TU_OBJECT(core)->type_id, test_core_type_id);
    EXPECT_STREQ(test_core_type_id, "test_core");

    test_special_core_unref(special);
    test_core_unref(core);
    test_port_unref(port);
}

TEST(Object, IdentitiesAreComparedByAddress) {
    // Static arrays have storage of their own, whereas an equal string literal might be merged
    // with the real identity and spoil the test.
    static const char fake_msgobject[] = "tu_msgobject";
    static const char fake_object[] = "tu_object";
    ASSERT_NE(static_cast<const void *>(fake_msgobject), tu_msgobject_type_id);

    test_core *core = tu_msgobject_new(test_core);
    EXPECT_TRUE(TU_OBJECT(core)->check_type(tu_msgobject_type_id));
    EXPECT_FALSE(TU_OBJECT(core)->check_type(fake_msgobject));
    EXPECT_FALSE(TU_OBJECT(core)->check_type(fake_object));
    // A class accepts its own identity and those of its ancestors, but not those of classes
    // derived from it.
    EXPECT_TRUE(tu_object_check_type(tu_object_type_id));
    EXPECT_FALSE(tu_object_check_type(tu_msgobject_type_id));
    EXPECT_TRUE(tu_msgobject_check_type(tu_object_type_id));
    EXPECT_STREQ(tu_object_type_id, "tu_object");
    EXPECT_STREQ(tu_msgobject_type_id, "tu_msgobject");
    test_core_unref(core);
}

TEST(Object, DefaultsOfTheConstructors) {
    // The extra byte is needed because the constructor insists on a size strictly above
    // sizeof(tu_object). The null check function selects the default one.
    tu_object *o = tu_object_new_internal(sizeof(tu_object) + 1, tu_object_type_id, nullptr);
    EXPECT_EQ(o->check_type, tu_object_check_type);
    EXPECT_EQ(o->type_id, tu_object_type_id);
    EXPECT_EQ(tu_object_refcnt(o), 1);
    // The default free function releases the memory (a leak would be reported).
    tu_object_unref(o);

    tu_msgobject *m = tu_msgobject_new_internal(sizeof(tu_msgobject) + 8, tu_msgobject_type_id,
                                                nullptr);
    // With the same null argument, the message object constructor installs its own check function,
    // not that of tu_object.
    EXPECT_EQ(m->parent.check_type, tu_msgobject_check_type);
    tu_msgobject_unref(m);

    // Not zeroed by the allocator (the sanitizer fills new memory), yet process_msg is null.
    test_core *core = tu_msgobject_new(test_core);
    EXPECT_EQ(core->parent.process_msg, nullptr);
    test_core_unref(core);
}

// A class whose free function only counts, so that the memory stays readable after the last
// reference is gone.
struct counted {
    tu_object parent;
    int n_freed;
};
TU_CLASS_DEFINE_PRIVATE(counted, tu_object);

counted *counted_new() {
    counted *c = tu_object_new(counted);
    // Set by hand, since new memory is not zeroed.
    c->n_freed = 0;
    // Replaces the default free function, so whoever drops the last reference must still release
    // the memory with tu_xfree. The cast works because parent is the first member.
    c->parent.free = [](tu_object *o) { reinterpret_cast<counted *>(o)->n_freed++; };
    return c;
}

TEST(Object, FreeRunsOnceAtTheLastUnref) {
    counted *c = counted_new();

    // Taking a reference returns the same pointer. The creator's reference plus these two make 3;
    // two drops leave 1, and the third reaches 0 and runs the free function.
    EXPECT_EQ(counted_ref(c), c);
    EXPECT_EQ(tu_object_ref(TU_OBJECT(c)), TU_OBJECT(c));
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(c)), 3);

    counted_unref(c);
    counted_unref(c);
    EXPECT_EQ(c->n_freed, 0);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(c)), 1);
    counted_unref(c);
    EXPECT_EQ(c->n_freed, 1);
    EXPECT_EQ(tu_object_refcnt(TU_OBJECT(c)), 0);

    // The counting free function left the block allocated, so it is released directly.
    tu_xfree(c);
}

TEST(ObjectDeathTest, Misuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    // No reference may be taken or dropped once the count has reached 0.
    counted *c = counted_new();
    // Brings the count to 0 while the memory stays allocated, so the checks below read a real
    // count instead of freed memory.
    counted_unref(c);
    ASSERT_EQ(c->n_freed, 1);
    EXPECT_DEATH(counted_unref(c), "Assertion 'tu_object_refcnt\\(o\\) > 0' failed");
    EXPECT_DEATH(counted_ref(c), "Assertion 'tu_object_refcnt\\(o\\) > 0' failed");
    tu_xfree(c);

    c = counted_new();
    c->parent.free = nullptr;
    EXPECT_DEATH(counted_unref(c), "Assertion 'o->free' failed");
    // The unref above died in a child process, so the count here is still 1 and free is still
    // null. Another unref would abort, so the memory is released directly.
    tu_xfree(c);

    static const char other_id[] = "other";
    // Exactly the base size is refused; DefaultsOfTheConstructors passes with one byte more.
    EXPECT_DEATH(tu_object_new_internal(sizeof(tu_object), tu_object_type_id, nullptr),
                 "Assertion 'size > sizeof\\(tu_object\\)' failed");
    EXPECT_DEATH(tu_object_new_internal(64, nullptr, nullptr), "Assertion 'type_id' failed");
    // The null check function falls back to the tu_object one, which does not know this identity.
    EXPECT_DEATH(tu_object_new_internal(64, other_id, nullptr),
                 "Assertion 'check_type\\(type_id\\)' failed");
    // This check function accepts its own identity but not that of tu_object, so it passes the
    // first check and fails the second: each class must lead back to the root.
    EXPECT_DEATH(tu_object_new_internal(64, other_id,
                                        [](const char *t) { return t == other_id; }),
                 "Assertion 'check_type\\(tu_object_type_id\\)' failed");
    EXPECT_DEATH(tu_msgobject_new_internal(sizeof(tu_msgobject), tu_msgobject_type_id, nullptr),
                 "Assertion 'size > sizeof\\(tu_msgobject\\)' failed");
    // The check function of test_port accepts test_port and tu_object, but a message object must
    // also accept tu_msgobject.
    EXPECT_DEATH(tu_msgobject_new_internal(64, test_port_type_id, test_port_check_type),
                 "Assertion 'check_type\\(tu_msgobject_type_id\\)' failed");

    // A valid object of an unrelated class: the casts abort on its type, not on its reference
    // count.
    test_port *port = tu_object_new(test_port);
    EXPECT_DEATH(TU_MSGOBJECT(port), "Assertion 'tu_msgobject_isinstance\\(o\\)' failed");
    EXPECT_DEATH(test_core_cast(port), "Assertion 'test_core_isinstance\\(o\\)' failed");
    test_port_unref(port);
}

}  // namespace
