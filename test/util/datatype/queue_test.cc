#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "qrv/util/datatype/queue.h"

namespace {

struct qitem {
    int value;
    queue_elem_t link;
};

/* Runs one script of queue operations against a std::deque model and checks
 * after every step that order, length, emptiness and the tail agree. Ops:
 * 'p' push, 'h' push_head, 'x' pull, 'dK' delete the K-th element through an
 * iterator, 's' splice a two-element queue onto the tail. */
void run_queue_script(const std::string &script)
{
    std::vector<qitem> items(64);
    std::deque<int> model;
    queue_head_t q;
    int next = 0;

    queue_head_init(&q);
    for (size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " of '" + script + "'");
        switch (script[i]) {
        case 'p':
            items[next].value = next;
            queue_push(&q, &items[next].link);
            model.push_back(next++);
            break;
        case 'h':
            items[next].value = next;
            queue_push_head(&q, &items[next].link);
            model.push_front(next++);
            break;
        case 'x':
            ASSERT_FALSE(queue_is_empty(&q));
            EXPECT_EQ(qrv_container_of(queue_pull_non_empty(&q), qitem, link)->value,
                      model.front());
            model.pop_front();
            break;
        case 'd': {
            size_t k = script[++i] - '0';
            ASSERT_LT(k, model.size());
            queue_iter_t iter = queue_iter_begin(&q);
            for (size_t n = 0; n < k; ++n) {
                iter = queue_iter_next(iter);
            }
            queue_del_iter(&q, iter);
            model.erase(model.begin() + k);
            /* The iterator now refers to the follower, or is the tail. */
            if (k == model.size()) {
                EXPECT_TRUE(queue_iter_end(&q, iter));
            } else {
                EXPECT_EQ(qrv_container_of(*iter, qitem, link)->value, model[k]);
            }
            break;
        }
        case 's': {
            queue_head_t other;
            queue_head_init(&other);
            for (int n = 0; n < 2; ++n) {
                items[next].value = next;
                queue_push(&other, &items[next].link);
                model.push_back(next++);
            }
            queue_splice(&q, &other);
            EXPECT_TRUE(queue_is_empty(&other));
            break;
        }
        default:
            FAIL() << "bad op " << script[i];
        }

        std::vector<int> seen;
        qitem *elem;
        queue_for_each(elem, &q, link)
        {
            seen.push_back(elem->value);
        }
        EXPECT_EQ(seen, std::vector<int>(model.begin(), model.end()));
        EXPECT_EQ(queue_length(&q), model.size());
        EXPECT_EQ(queue_is_empty(&q) != 0, model.empty());
    }
}

TEST(queue, operations_match_model)
{
    const char *const scripts[] = {
        "pppxxx",     /* FIFO order, back to empty */
        "hhh",        /* push_head onto an empty queue sets the tail */
        "hp",         /* a push after push_head on empty appends behind it */
        "pppd2p",     /* deleting the last element moves the tail: push still appends */
        "pppd0d0d0p", /* deleting down to empty through the head */
        "pd0h",       /* push_head after the queue emptied by deletion */
        "pppd1xx",    /* deleting from the middle */
        "spsx",       /* splice onto empty and non-empty queues */
        "pxhxspd2d0", /* mixed */
    };
    for (const char *script : scripts) {
        run_queue_script(script);
    }
}

TEST(queue, splice_of_empty_queue_changes_nothing)
{
    queue_head_t q, empty;
    qitem a{1, {}};
    queue_head_init(&q);
    queue_head_init(&empty);
    queue_push(&q, &a.link);
    queue_splice(&q, &empty);
    EXPECT_EQ(queue_length(&q), 1u);
    EXPECT_EQ(q.ptail, &a.link.next);
}

TEST(queue, for_each_safe_removes_while_iterating)
{
    std::vector<qitem> items(6);
    queue_head_t q;
    queue_iter_t iter;
    qitem *elem;

    queue_head_init(&q);
    for (int i = 0; i < 6; ++i) {
        items[i].value = i;
        queue_push(&q, &items[i].link);
    }
    /* Remove the odd ones, including the last element. */
    queue_for_each_safe(elem, iter, &q, link)
    {
        if (elem->value % 2) {
            queue_del_iter(&q, iter);
        }
    }
    std::vector<int> seen;
    while (!queue_is_empty(&q)) {
        seen.push_back(queue_pull_elem_non_empty(&q, qitem, link)->value);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 4}));
}

} // namespace
