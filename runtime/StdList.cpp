/*
 * Appends and unlinks elements of an intrusive list by finding each element's StdListLink at the
 * list's offset, then updating the neighbours, the list's ends and the count. Append refuses an
 * element that is already linked, and Unlink refuses one that is not.
 */
#include "runtime/StdList.h"

bool StdList::Append(void* element) {
    if (element == nullptr || m_linkOffset < 0) return false;
    StdListLink* link = LinkOf(element);
    if (link->IsLinked()) return false;
    link->prev = m_last;
    link->next = nullptr;
    if (m_last != nullptr)
        LinkOf(m_last)->next = element;
    else
        m_first = element;
    m_last = element;
    ++m_count;
    return true;
}

bool StdList::Unlink(void* element) {
    if (element == nullptr || m_linkOffset < 0) return false;
    StdListLink* link = LinkOf(element);
    if (!link->IsLinked()) return false;
    if (link->prev != nullptr)
        LinkOf(link->prev)->next = link->next;
    else
        m_first = link->next;
    if (link->next != nullptr)
        LinkOf(link->next)->prev = link->prev;
    else
        m_last = link->prev;
    // Restoring kNotLinked lets the element be appended again, to this list or another one.
    link->prev = link->next = StdListLink::kNotLinked;
    --m_count;
    return true;
}

void StdList::UnlinkAll() {
    while (m_first != nullptr) Unlink(m_first);
}
