/* Intrusive circular doubly linked list. */
#ifndef QRV_UTIL_DATATYPE_LIST_H_
#define QRV_UTIL_DATATYPE_LIST_H_

#include <stddef.h>

#include "qrv/util/sys/compiler.h"

/* Embedded in each element; the list is circular through a head link, so head->next is the first
   element, head->prev the last, and an empty head points at itself. */
typedef struct list_link {
    struct list_link *prev;
    struct list_link *next;
} list_link_t;

/* Static form of list_head_init for a head variable named _head. */
#define QRV_LIST_HEAD_INITIALIZER(_head) { &(_head), &(_head) }

static inline void list_head_init(list_link_t *head)
{
    head->prev = head;
    head->next = head;
}

/* Inserting before the head appends at the tail. pos->prev->next must be written before pos->prev
   is overwritten. */
static inline void list_insert_before(list_link_t *pos, list_link_t *link)
{
    link->prev      = pos->prev;
    link->next      = pos;
    pos->prev->next = link;
    pos->prev       = link;
}

/* Inserting after the head pushes to the front. */
static inline void list_insert_after(list_link_t *pos, list_link_t *link)
{
    link->prev      = pos;
    link->next      = pos->next;
    pos->next->prev = link;
    pos->next       = link;
}

/* Only the neighbours are rejoined; the removed link keeps its old pointers and must be
   re-inserted or reinitialised before use as a head. */
static inline void list_del(list_link_t *link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

static inline int list_is_empty(const list_link_t *head)
{
    return head->next == head;
}

/* Moves every element of newlist to the tail of head; newlist is left stale. */
static inline void list_splice_tail(list_link_t *head, list_link_t *newlist)
{
    list_link_t *first, *last;

    if (list_is_empty(newlist)) {
        return;
    }
    /* newlist itself still points at the moved elements, so it must be reinitialised before reuse. */
    first            = newlist->next;
    last             = newlist->prev;
    first->prev      = head->prev;
    head->prev->next = first;
    last->next       = head;
    head->prev       = last;
}

static inline size_t list_length(const list_link_t *head)
{
    size_t n = 0;
    /* Walks every element: the cost grows with the length. */
    for (const list_link_t *l = head->next; l != head; l = l->next) {
        ++n;
    }
    return n;
}

#define list_entry(_link, _type, _member) qrv_container_of(_link, _type, _member)
/* On an empty list these yield the head converted as if it were an element, so check list_is_empty
   first. */
#define list_head_elem(_head, _type, _member) list_entry((_head)->next, _type, _member)
#define list_tail_elem(_head, _type, _member) list_entry((_head)->prev, _type, _member)

/* Reads the next link after the body runs, so the body must not remove _elem; use
   list_for_each_safe for that. */
#define list_for_each(_elem, _head, _member) \
    for (_elem = list_entry((_head)->next, typeof(*_elem), _member); \
         &(_elem)->_member != (_head); \
         _elem = list_entry((_elem)->_member.next, typeof(*_elem), _member))

/* Iteration that allows the current element to be removed. */
#define list_for_each_safe(_elem, _tmp, _head, _member) \
    for (_elem = list_entry((_head)->next, typeof(*_elem), _member), \
         _tmp  = list_entry((_elem)->_member.next, typeof(*_elem), _member); \
         &(_elem)->_member != (_head); \
         _elem = _tmp, _tmp = list_entry((_tmp)->_member.next, typeof(*_elem), _member))

#endif
