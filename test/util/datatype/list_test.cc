/*
 * Checks the intrusive list and queue through their C headers: that splicing keeps the order of
 * both lists, and that deleting the last queue element through an iterator moves the tail so a
 * later push still appends. Each item carries both a list link and a queue element, so one struct
 * serves both tests.
 */
#include <gtest/gtest.h>

extern "C" {
#include "qrv/util/datatype/list.h"
#include "qrv/util/datatype/queue.h"
}

namespace {

struct item {
    int value;
    list_link_t link;
    queue_elem_t qelem;
};

TEST(list, splice_keeps_order)
{
    list_link_t a, b;
    item items[4] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}}};
    list_head_init(&a);
    list_head_init(&b);
    list_insert_before(&a, &items[0].link);
    list_insert_before(&a, &items[1].link);
    list_insert_before(&b, &items[2].link);
    // Inserting after the head puts item 3 ahead of item 2, so b holds 3, 2 before the splice.
    list_insert_after(&b, &items[3].link); // front of b
    // Moves b's elements behind a's in b's own order, which gives 0, 1, 3, 2.
    list_splice_tail(&a, &b);

    std::vector<int> seen;
    item *it;
    list_for_each(it, &a, link)
    {
        seen.push_back(it->value);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 2}));
}

TEST(queue, del_iter_on_last_element_moves_tail)
{
    queue_head_t q;
    item items[3] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}};
    queue_head_init(&q);
    for (auto &i : items) {
        queue_push(&q, &i.qelem);
    }

    queue_iter_t iter = queue_iter_begin(&q);
    iter              = queue_iter_next(queue_iter_next(iter)); // refers to the last element
    queue_del_iter(&q, iter);
    // After the last element is deleted, the tail must be the link that pointed to it, so the push
    // of extra lands behind item 1.
    EXPECT_EQ(q.ptail, iter);

    item extra{9, {}, {}};
    queue_push(&q, &extra.qelem);
    std::vector<int> seen;
    while (!queue_is_empty(&q)) {
        seen.push_back(queue_pull_elem_non_empty(&q, item, qelem)->value);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 9}));
}

} // namespace
