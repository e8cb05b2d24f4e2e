// SLinkedList: the doubly linked list {head, tail, count} of instances that
// object definitions keep (own instances, all instances). Linking appends at
// the tail, so a list keeps joining order.
//
// The nodes belong to whoever links them (an instance carries the nodes it
// is linked by), never to the list; a node knows its list, so its holder
// unlinks it in constant time, without a walk from the head.
#pragma once

#include <cstdint>

class CInstance;
struct SLinkedList;

struct SLinkedListNode {
    SLinkedListNode* next;
    SLinkedListNode* prev;
    CInstance* item;
    SLinkedList* list;  // null while not linked
};

struct SLinkedList {
    SLinkedListNode* head = nullptr;
    SLinkedListNode* tail = nullptr;
    int32_t count = 0;

    // Appends the node, holding item.
    void Link(SLinkedListNode* node, CInstance* item)
    {
        node->next = nullptr;
        node->prev = tail;
        node->item = item;
        node->list = this;
        if (tail != nullptr)
            tail->next = node;
        else
            head = node;
        tail = node;
        ++count;
    }
    // Unlinks a node of this list.
    void Unlink(SLinkedListNode* node)
    {
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            head = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        else
            tail = node->prev;
        --count;
        node->list = nullptr;
    }
    // Unlinks the first node, from the head, that holds item.
    bool RemoveFirst(CInstance* item);
    // Unlinks every node and zeroes the count; the items are not touched.
    void Clear();
};
