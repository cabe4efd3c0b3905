#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "frame/object_list.h"

namespace borvel {
namespace {

struct Item {
  int id = 0;
  int* destroyed = nullptr;
  ~Item() {
    if (destroyed) ++*destroyed;
  }
};

class ObjectListTest : public ::testing::Test {
 protected:
  // A list of items 1..count; the cursor is left on the last one.
  std::unique_ptr<ObjectList<Item>> Make(int count) {
    auto list = ObjectListNew<Item>();
    for (int id = 1; id <= count; ++id) {
      auto item = std::make_unique<Item>();
      item->id = id;
      item->destroyed = &destroyed;
      EXPECT_TRUE(ObjectListAppend(list.get(), std::move(item)));
    }
    return list;
  }
  // The ids from first to last, checking the links both ways.
  static std::vector<int> Ids(const ObjectList<Item>& list) {
    std::vector<int> ids;
    const ObjectListNode<Item>* previous = nullptr;
    for (const ObjectListNode<Item>* node = list.first; node; node = node->next) {
      EXPECT_EQ(node->previous, previous);
      ids.push_back(node->payload ? node->payload->id : 0);
      previous = node;
    }
    EXPECT_EQ(list.last, previous);
    EXPECT_EQ(static_cast<int32_t>(ids.size()), list.count);
    return ids;
  }
  static int CursorId(const ObjectList<Item>& list) {
    const Item* item = ObjectListCurrent(&list);
    return item ? item->id : (list.cursor ? 0 : -1);  // -1: the cursor is on none
  }
  int destroyed = 0;
};

TEST_F(ObjectListTest, RemovingUnderTheCursorMovesItOn) {
  const struct {
    int count, remove;  // remove the node at this 1-based place
    std::vector<int> left;
    int cursor;
  } cases[] = {
      {1, 1, {}, -1},     // the only node: the list is empty, the cursor on none
      {3, 1, {2, 3}, 2},  // the first: the second becomes first
      {3, 3, {1, 2}, 2},  // the last: the cursor falls back to the second, now last
      {3, 2, {1, 3}, 3},  // the middle: the first and third are linked
  };
  for (const auto& c : cases) {
    destroyed = 0;
    auto list = Make(c.count);
    ASSERT_TRUE(ObjectListFirst(list.get()));
    for (int i = 1; i < c.remove; ++i) ASSERT_TRUE(ObjectListNext(list.get()));
    EXPECT_TRUE(ObjectListRemoveCurrent(list.get(), 1));
    EXPECT_EQ(Ids(*list), c.left);
    EXPECT_EQ(CursorId(*list), c.cursor);
    EXPECT_EQ(destroyed, 1);
  }
}

TEST_F(ObjectListTest, EmptyAndNullListsRefuseEverything) {
  auto list = Make(1);
  ASSERT_TRUE(ObjectListFirst(list.get()));
  ASSERT_TRUE(ObjectListRemoveCurrent(list.get(), 1));
  EXPECT_FALSE(ObjectListRemoveCurrent(list.get(), 1));
  EXPECT_FALSE(ObjectListFirst(list.get()));
  EXPECT_FALSE(ObjectListNext(list.get()));
  EXPECT_EQ(ObjectListClear(list.get(), 1), 0);
  EXPECT_TRUE(list->first == nullptr && list->last == nullptr && list->cursor == nullptr);

  ObjectList<Item>* none = nullptr;
  EXPECT_FALSE(ObjectListAppend(none, std::make_unique<Item>()));
  EXPECT_FALSE(ObjectListFirst(none));
  EXPECT_FALSE(ObjectListNext(none));
  EXPECT_FALSE(ObjectListRemoveCurrent(none, 1));
  EXPECT_EQ(ObjectListClear(none, 1), 0);
  EXPECT_EQ(ObjectListCurrent(none), nullptr);
}

TEST_F(ObjectListTest, NextRunsPastTheEndThenStartsOver) {
  auto list = Make(2);
  EXPECT_EQ(CursorId(*list), 2);  // append leaves the cursor on the new node
  EXPECT_FALSE(ObjectListNext(list.get()));
  EXPECT_EQ(CursorId(*list), -1);
  EXPECT_TRUE(ObjectListNext(list.get()));
  EXPECT_EQ(CursorId(*list), 1);
}

TEST_F(ObjectListTest, ANullPayloadCountsAsANode) {
  auto list = Make(1);
  ASSERT_TRUE(ObjectListAppend(list.get(), std::unique_ptr<Item>()));
  EXPECT_EQ(Ids(*list), std::vector<int>({1, 0}));
  EXPECT_EQ(CursorId(*list), 0);
  EXPECT_TRUE(ObjectListRemoveCurrent(list.get(), 1));
  EXPECT_EQ(destroyed, 0);
}

TEST_F(ObjectListTest, ASweepCanRemoveEveryNode) {
  auto list = Make(3);
  std::vector<int> looked_at;
  ASSERT_TRUE(ObjectListFirst(list.get()));
  while (list->cursor && list->count > 0) {
    looked_at.push_back(ObjectListCurrent(list.get())->id);
    ObjectListRemoveCurrent(list.get(), 1);
  }
  EXPECT_EQ(looked_at, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(destroyed, 3);
}

TEST_F(ObjectListTest, ClearReleasesOrHandsBackEveryPayloadInOrder) {
  for (const int32_t release : {1, 0}) {
    destroyed = 0;
    auto list = Make(3);
    std::vector<int> hooked;
    std::vector<std::unique_ptr<Item>> handed_back;
    EXPECT_EQ(ObjectListClear<Item>(
                  list.get(), release, [&](Item* item) { hooked.push_back(item->id); }, &handed_back),
              3);
    EXPECT_EQ(Ids(*list), std::vector<int>());
    EXPECT_EQ(hooked, std::vector<int>({1, 2, 3}));
    EXPECT_EQ(destroyed, release == 1 ? 3 : 0);
    ASSERT_EQ(handed_back.size(), release == 1 ? 0u : 3u);
    if (release != 1) {
      EXPECT_EQ(handed_back[2]->id, 3);
    }
  }
  // Removing one payload with a flag other than 1 hands it back too.
  auto list = Make(2);
  std::unique_ptr<Item> kept;
  ASSERT_TRUE(ObjectListFirst(list.get()));
  ASSERT_TRUE(ObjectListRemoveCurrent(list.get(), 0, &kept));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, 1);
}

}  // namespace
}  // namespace borvel
