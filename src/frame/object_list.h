#pragma once
// A doubly linked list of records with one built-in cursor, so that a list can be swept and pruned in one pass:
// removing the node under the cursor moves the cursor on. The list has no lock; its user serialises all calls.
// The list owns its nodes; a payload is owned by the list while it is in it, and a removal either destroys the
// payload (release flag 1) or hands it back to the caller (any other flag).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace borvel {

template <typename T>
struct ObjectListNode {
  ObjectListNode* previous = nullptr;
  std::unique_ptr<T> payload;
  ObjectListNode* next = nullptr;
};

template <typename T>
struct ObjectList {
  ObjectListNode<T>* first = nullptr;
  ObjectListNode<T>* last = nullptr;
  ObjectListNode<T>* cursor = nullptr;
  int32_t count = 0;

  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() {
    for (ObjectListNode<T>* node = first; node;) {
      std::unique_ptr<ObjectListNode<T>> owned(node);
      node = node->next;
    }
  }
};

template <typename T>
std::unique_ptr<ObjectList<T>> ObjectListNew() {
  return std::make_unique<ObjectList<T>>();
}

// The payload under the cursor, or null (also for a null payload).
template <typename T>
T* ObjectListCurrent(const ObjectList<T>* list) {
  return list && list->cursor ? list->cursor->payload.get() : nullptr;
}

template <typename T>
bool ObjectListAppend(ObjectList<T>* list, std::unique_ptr<T> payload) {
  if (!list) return false;
  auto node = std::make_unique<ObjectListNode<T>>();
  node->payload = std::move(payload);
  ObjectListNode<T>* added = node.release();
  if (!list->first) {
    list->first = list->last = added;
  } else {
    list->last->next = added;
    added->previous = list->last;
    list->last = added;
  }
  list->cursor = added;
  ++list->count;
  return true;
}

template <typename T>
bool ObjectListFirst(ObjectList<T>* list) {
  if (!list || list->count <= 0) return false;
  list->cursor = list->first;
  return true;
}

// Moves the cursor on; from none it moves to the first node. False once it has moved past the last node.
template <typename T>
bool ObjectListNext(ObjectList<T>* list) {
  if (!list || list->count <= 0) return false;
  list->cursor = list->cursor ? list->cursor->next : list->first;
  return list->cursor != nullptr;
}

// Removes the node under the cursor. Afterwards the cursor rests on the node that followed it; when the removed
// node was the last one, on the node before it; when the list has become empty, on none. With a release flag of
// exactly 1 the payload is destroyed; otherwise it is handed back through `handed_back` (or destroyed there if
// the caller passed none).
template <typename T>
bool ObjectListRemoveCurrent(ObjectList<T>* list, int32_t release_flag,
                             std::unique_ptr<T>* handed_back = nullptr) {
  if (!list || list->count <= 0 || !list->cursor) return false;
  std::unique_ptr<ObjectListNode<T>> removed(list->cursor);
  ObjectListNode<T>* previous = removed->previous;
  ObjectListNode<T>* next = removed->next;
  if (removed.get() == list->first) {
    list->first = next;
    if (!next) list->last = nullptr;
  } else if (removed.get() == list->last) {
    list->last = previous;
  }
  removed->previous = removed->next = nullptr;
  list->cursor = nullptr;
  if (release_flag != 1 && handed_back) *handed_back = std::move(removed->payload);
  removed.reset();
  if (next) {
    list->cursor = next;
    next->previous = previous;
  }
  if (previous) {
    previous->next = next;
    if (!list->cursor) list->cursor = previous;
  }
  --list->count;
  return true;
}

// Removes every node from first to last, calling `hook` (if set) on each payload first. With a release flag other
// than 1 the payloads are handed back through `handed_back` in list order. Returns the count before clearing;
// 0 for a null or empty list.
template <typename T>
int32_t ObjectListClear(ObjectList<T>* list, int32_t release_flag, const std::function<void(T*)>& hook = {},
                        std::vector<std::unique_ptr<T>>* handed_back = nullptr) {
  if (!list || list->count <= 0) return 0;
  const int32_t count = list->count;
  list->cursor = list->first;
  while (list->count > 0) {
    if (hook) hook(ObjectListCurrent(list));
    std::unique_ptr<T> kept;
    ObjectListRemoveCurrent(list, release_flag, &kept);
    if (kept && handed_back) handed_back->push_back(std::move(kept));
  }
  return count;
}

}  // namespace borvel
