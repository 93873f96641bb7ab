// The intrusive doubly linked list: each element embeds a StdListLink, and
// the list knows the link's offset inside the element.
#pragma once

#include <cstdint>

struct StdListLink {
    // Both are kNotLinked while the element is in no list; null at the ends.
    void* prev;
    void* next;
    static inline void* const kNotLinked = reinterpret_cast<void*>(intptr_t{-1});

    StdListLink() : prev(kNotLinked), next(kNotLinked) {}
    ~StdListLink() {}
    bool IsLinked() const { return next != kNotLinked; }
};

class StdList {
public:
    explicit StdList(int32_t linkOffset = -1) : m_linkOffset(linkOffset) {}
    ~StdList() {}
    StdList(const StdList&) = delete;
    StdList& operator=(const StdList&) = delete;

    void SetLinkOffset(int32_t offset) { m_linkOffset = offset; }
    int32_t GetLinkOffset() const { return m_linkOffset; }
    // The offset of link inside element, for SetLinkOffset.
    static int32_t OffsetOf(const void* element, const StdListLink* link) {
        return static_cast<int32_t>(reinterpret_cast<const char*>(link) - reinterpret_cast<const char*>(element));
    }

    // False when the element is already in a list or no offset is set.
    bool Append(void* element);
    // False when the element is in no list.
    bool Unlink(void* element);
    void UnlinkAll();

    void* GetFirst() const { return m_first; }
    void* GetLast() const { return m_last; }
    void* GetNext(void* element) const { return LinkOf(element)->next; }
    void* GetPrev(void* element) const { return LinkOf(element)->prev; }
    int32_t GetCount() const { return m_count; }
    StdListLink* LinkOf(void* element) const {
        return reinterpret_cast<StdListLink*>(static_cast<char*>(element) + m_linkOffset);
    }

private:
    void* m_first = nullptr;
    void* m_last = nullptr;
    int32_t m_linkOffset;
    int32_t m_count = 0;
};

// Typed view: StdListOf<CFoo, &CFoo::m_link>.
template <typename T, StdListLink T::*Member>
class StdListOf : public StdList {
public:
    bool Append(T* element) {
        if (GetLinkOffset() < 0) SetLinkOffset(OffsetOf(element, &(element->*Member)));
        return StdList::Append(element);
    }
    bool Unlink(T* element) { return GetLinkOffset() >= 0 && StdList::Unlink(element); }
    T* GetFirst() const { return static_cast<T*>(StdList::GetFirst()); }
    T* GetLast() const { return static_cast<T*>(StdList::GetLast()); }
    T* GetNext(T* element) const { return static_cast<T*>(StdList::GetNext(element)); }
    T* GetPrev(T* element) const { return static_cast<T*>(StdList::GetPrev(element)); }
};
