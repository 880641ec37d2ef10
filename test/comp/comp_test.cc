/*
 * Checks the component registry: the built-in components are listed in the order they registered,
 * and each component's area begins where the previous areas end, rounded up to the area alignment.
 * A second test swaps in a registry of test components and shows that a failed init cleans up only
 * the components that had already initialised, in registration order. A full cleanup after a
 * successful init runs every component, also in that order. The real list head is saved and put
 * back, so later tests see the real registry again.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qrv/comp/comp.h"
#include "qrv/comp/ib/ib_context.h"
#include "qrv/comp/self/self_context.h"
#include "qrv/comp/shm/shm_context.h"

TEST(Components, RegisteredAtLoadInOrderWithRunningOffsets)
{
    std::vector<std::string> names;
    qrv_component_def_t *def;

    // list_for_each walks the registry in list order; the expectation below takes that order to be
    // registration order.
    list_for_each(def, &qrv_component_def_list, list)
    {
        names.push_back(def->name);
    }
    EXPECT_EQ((std::vector<std::string>{"ib", "self", "shm"}), names);

    /* "self" has no area, so "shm" begins where "self" does. */
    EXPECT_EQ(0u, qrv_ib_component_offset);
    // after_ib is the ib context's size rounded up to QRV_COMPONENT_AREA_ALIGN. The total is
    // expected as after_ib plus the shm context's own size, so nothing is rounded after the last
    // area.
    const size_t after_ib = qrv_align_up(sizeof(qrv_ib_context_t), QRV_COMPONENT_AREA_ALIGN);
    EXPECT_EQ(after_ib, qrv_self_component_offset);
    EXPECT_EQ(after_ib, qrv_shm_component_offset);
    EXPECT_EQ(after_ib + sizeof(qrv_shm_context_t), qrv_components_total_size());
}

namespace {

std::vector<std::string> events;
qrv_error_t fail_status = QRV_OK;

qrv_error_t t1_init(qrv_h)
{
    events.push_back("init t1");
    return QRV_OK;
}
void t1_cleanup(qrv_h)
{
    events.push_back("cleanup t1");
}
qrv_error_t t2_init(qrv_h)
{
    events.push_back("init t2");
    return QRV_OK;
}
void t2_cleanup(qrv_h)
{
    events.push_back("cleanup t2");
}
qrv_error_t t3_init(qrv_h)
{
    events.push_back("init t3");
    return fail_status;
}
void t3_cleanup(qrv_h)
{
    events.push_back("cleanup t3");
}

} // namespace

/* A registry of test components in place of the real one, put back after. */
TEST(Components, FailedInitCleansUpTheEarlierOnesInRegistrationOrder)
{
    // By the offsets checked below, the fourth field is the area size and the fifth is the offset
    // that __qrv_component_add fills in. t1 takes bytes 0 to 8. t2 takes nothing, so t3 also
    // starts at 8 and ends at 8 + 16 = 24.
    qrv_component_def_t defs[] = {
        {"t1", t1_init, t1_cleanup, 8, 0, {}},
        {"t2", t2_init, t2_cleanup, 0, 0, {}},
        {"t3", t3_init, t3_cleanup, 16, 0, {}},
    };
    // The head is copied by value and the same global is restored at the end. The real components'
    // links point back at this unchanged address, so the copy puts the list back as it was.
    list_link_t saved = qrv_component_def_list;

    list_head_init(&qrv_component_def_list);
    // After list_head_init the registry is empty, so its total size is 0.
    EXPECT_EQ(0u, qrv_components_total_size());
    for (auto &def : defs) {
        __qrv_component_add(&def);
    }
    EXPECT_EQ(0u, defs[0].offset);
    EXPECT_EQ(8u, defs[1].offset);
    EXPECT_EQ(8u, defs[2].offset);
    EXPECT_EQ(24u, qrv_components_total_size());

    events.clear();
    // t3_init returns fail_status, so only the last component fails.
    fail_status = QRV_ERR_NO_DEVICE;
    // The test components ignore their handle, so a null context is enough. The components that
    // initialised, t1 and t2, are cleaned up in registration order, not in reverse. t3 gets no
    // cleanup because its own init failed.
    EXPECT_EQ(QRV_ERR_NO_DEVICE, qrv_components_init(nullptr));
    EXPECT_EQ((std::vector<std::string>{"init t1", "init t2", "init t3", "cleanup t1",
                                        "cleanup t2"}),
              events);

    events.clear();
    fail_status = QRV_OK;
    // With every init passing, qrv_components_cleanup runs all three cleanups, again in
    // registration order.
    EXPECT_EQ(QRV_OK, qrv_components_init(nullptr));
    qrv_components_cleanup(nullptr);
    EXPECT_EQ((std::vector<std::string>{"init t1", "init t2", "init t3", "cleanup t1", "cleanup t2",
                                        "cleanup t3"}),
              events);

    // The real registry is put back, so later tests and the process's own cleanup see the built-in
    // components.
    qrv_component_def_list = saved;
}
