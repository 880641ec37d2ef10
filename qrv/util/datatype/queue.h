/* Intrusive singly linked queue with a pointer to the tail's link. */
#ifndef QRV_UTIL_DATATYPE_QUEUE_H_
#define QRV_UTIL_DATATYPE_QUEUE_H_

#include <stddef.h>

#include "qrv/util/debug/log.h"
#include "qrv/util/sys/compiler.h"

typedef struct queue_elem {
    struct queue_elem *next;
} queue_elem_t;

typedef struct queue_head {
    queue_elem_t  *head;
    queue_elem_t **ptail;   /* &head while empty: emptiness is decided by ptail alone */
} queue_head_t;

/* Refers to the pointer that refers to the current element, so that the
 * current element can be removed while iterating. */
typedef queue_elem_t **queue_iter_t;

static inline void queue_head_init(queue_head_t *queue)
{
    queue->ptail = &queue->head;
}

static inline int queue_is_empty(const queue_head_t *queue)
{
    return queue->ptail == &queue->head;
}

static inline void queue_push(queue_head_t *queue, queue_elem_t *elem)
{
    *queue->ptail = elem;
    queue->ptail  = &elem->next;
    elem->next    = NULL;
}

static inline void queue_push_head(queue_head_t *queue, queue_elem_t *elem)
{
    elem->next  = queue->head;
    queue->head = elem;
    if (queue_is_empty(queue)) {
        queue->ptail = &elem->next;
    }
}

static inline queue_elem_t *queue_pull_non_empty(queue_head_t *queue)
{
    queue_elem_t *elem = queue->head;

    queue->head = elem->next;
    if (queue->ptail == &elem->next) {
        queue->ptail = &queue->head;
    }
    return elem;
}

static inline void queue_splice(queue_head_t *queue, queue_head_t *new_elems)
{
    if (!queue_is_empty(new_elems)) {
        *queue->ptail    = new_elems->head;
        queue->ptail     = new_elems->ptail;
        new_elems->ptail = &new_elems->head;
    }
}

static inline size_t queue_length(const queue_head_t *queue)
{
    size_t n = 0;
    for (queue_elem_t *const *it = &queue->head; it != queue->ptail; it = &(*it)->next) {
        ++n;
    }
    return n;
}

static inline queue_iter_t queue_iter_begin(queue_head_t *queue)
{
    return &queue->head;
}

static inline queue_iter_t queue_iter_next(queue_iter_t iter)
{
    return &(*iter)->next;
}

static inline int queue_iter_end(const queue_head_t *queue, queue_iter_t iter)
{
    return iter == queue->ptail;
}

/* Removes the element that iter refers to; iter then refers to the element
 * that followed, so the caller does not advance it. */
static inline void queue_del_iter(queue_head_t *queue, queue_iter_t iter)
{
    if (queue->ptail == &(*iter)->next) {
        queue->ptail = iter;
    }
    *iter = (*iter)->next;
    qrv_assertv((queue->head != ((void *)0)) || (queue->ptail == &queue->head),
                "head=%p ptail=%p iter=%p", (void *)queue->head, (void *)queue->ptail,
                (void *)iter);
}

#define queue_head_elem_non_empty(_queue, _type, _member) \
    qrv_container_of((_queue)->head, _type, _member)

#define queue_pull_elem_non_empty(_queue, _type, _member) \
    qrv_container_of(queue_pull_non_empty(_queue), _type, _member)

/* Read-only iteration: the body must not remove elements. */
#define queue_for_each(_elem, _queue, _member) \
    for (queue_elem_t **_queue_for_each_it = &(_queue)->head; \
         _queue_for_each_it != (_queue)->ptail && \
         ((_elem = qrv_container_of(*_queue_for_each_it, typeof(*_elem), _member)), 1); \
         _queue_for_each_it = &(*_queue_for_each_it)->next)

/* Iteration that allows removal: the body may call queue_del_iter(queue, iter),
 * after which iter already refers to the following element and is not advanced. */
#define queue_for_each_safe(_elem, _iter, _queue, _member) \
    for (_iter = queue_iter_begin(_queue); \
         !queue_iter_end(_queue, _iter) && \
         ((_elem = qrv_container_of(*_iter, typeof(*_elem), _member)), 1); \
         _iter = (*_iter == &(_elem)->_member) ? queue_iter_next(_iter) : _iter)

#endif
