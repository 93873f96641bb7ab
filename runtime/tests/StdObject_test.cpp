/*
 * Tests the object runtime: the class registry and its numbering, per-object byte accounting and
 * instance counts, the live-object list under single-thread and concurrent construction, field
 * descriptions with embedded objects and the type-size table, the growable pointer arrays and
 * their two-dimensional form, the intrusive StdListOf list, and the assertions behind the optional
 * thread-restriction and object-lock modes. Sized100 and Sized40000 carry hand-built class records
 * with chosen sizes. Inner and Outer use the declare and implement macros. Probe takes its one
 * field's type and size from two globals that the type-table test sets before each description.
 * Tests that need an empty live list, or that end in an assertion, run in a death-test child
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/StdList.h"
#include "runtime/StdObject.h"
#include "runtime/StdObjectArray.h"

namespace {

// Classes whose records give chosen object sizes for the accounting rule.
class Sized100 : public StdObject {
public:
    StdClassInfo* GetClassInfo() const override { return &s_info; }
    // The second constructor argument is the object size that the accounting test checks against:
    // 100 here, giving an accounted size of 104.
    static inline StdClassInfo s_info{"Sized100", 100, &StdObject::s_classInfo, nullptr};
};
class Sized40000 : public StdObject {
public:
    StdClassInfo* GetClassInfo() const override { return &s_info; }
    // A size of 40000 is above what accounting records; the test expects 32760 instead.
    static inline StdClassInfo s_info{"Sized40000", 40000, &StdObject::s_classInfo, nullptr};
};

class Inner : public StdObject {
    STD_DECLARE_CLASS(Inner)
public:
    void DescribeFields(int16_t version, int flag) override {
        StdObject::DescribeFields(version, flag);
        AddField(&a, kStdFieldInt, 4, "a");
        AddField(&b, kStdFieldFlag, 1, "b");
    }
    int32_t a = 0;
    bool b = false;
};
STD_IMPLEMENT_CLASS(Inner, StdObject);

class Outer : public StdObject {
    STD_DECLARE_CLASS(Outer)
public:
    void DescribeFields(int16_t version, int flag) override {
        StdObject::DescribeFields(version, flag);
        // The embedded Inner is passed as its StdObjectBase part with size 0; the description test
        // expects its fields to be listed after it with names prefixed by "m.".
        AddField(static_cast<StdObjectBase*>(&m), kStdFieldEmbedded, 0, "m");
        AddField(&next, kStdFieldReference, 8, "next");
        // Static fields go to a separate list, keep their address and get offset -1, as the
        // description test checks.
        AddStaticField(&s_count, kStdFieldInt, 4, "s_count");
    }
    Inner m;
    Outer* next = nullptr;
    static inline int32_t s_count = 0;
};
STD_IMPLEMENT_CLASS(Outer, StdObject);

// One field of a given type, to read the described-size table.
int16_t g_probeType = 0;
int32_t g_probeSize = 0;
// Derives from StdObjectBase, not StdObject, so no inherited objectID field is described and the
// described size is that of the single probed field.
class Probe : public StdObjectBase {
    STD_DECLARE_CLASS(Probe)
public:
    void DescribeFields(int16_t, int) override { AddField(&value, g_probeType, g_probeSize, "value"); }
    int64_t value = 0;
};
STD_IMPLEMENT_CLASS(Probe, StdObjectBase);

std::vector<std::string> FieldNames(const StdClassInfo& ci) {
    std::vector<std::string> names;
    // Walks the singly linked field list in description order, which the tests compare against
    // expected name sequences.
    for (StdFieldDesc* f = ci.fields.first; f != nullptr; f = f->next) names.push_back(f->name);
    return names;
}

TEST(StdObject, LibraryClassesAreRegisteredFirstInOrder) {
    const char* names[] = {"StdObjectBase",       "StdObject",          "StdObjectArray2",
                           "StdObjectArrayBase2", "StdObjectArrayBase", "StdObjectArray"};
    // The six library classes must hold class numbers 0 to 5 in this order, and lookup by number
    // must return the same record as lookup by name.
    for (int16_t i = 0; i < 6; ++i) {
        StdClassInfo* ci = StdFindClass(names[i]);
        ASSERT_NE(ci, nullptr) << names[i];
        EXPECT_EQ(ci->classNumber, i) << names[i];
        EXPECT_EQ(StdFindClass(i), ci);
    }
    // Classes defined in the test register after the library ones, so their numbers start at 6.
    EXPECT_GE(StdFindClass("Outer")->classNumber, 6);
    EXPECT_EQ(StdFindClass("NoSuchClass"), nullptr);

    Outer o;
    EXPECT_EQ(StdClassNumberOf(&o), Outer::s_classInfo.classNumber);
    EXPECT_TRUE(StdIsKindOf(&o, &StdObjectBase::s_classInfo));
    EXPECT_TRUE(StdIsKindOf(&o, &Outer::s_classInfo));
    EXPECT_FALSE(StdIsKindOf(&o, &StdObjectArray::s_classInfo));
}

TEST(StdObject, AccountingRoundsAndCapsAndIsUndoneOnDestruction) {
    const int64_t before = StdAccountedBytes();
    struct Case {
        StdObjectBase* object;
        uint32_t accounted;
    };
    auto* small = new Sized100;
    auto* large = new Sized40000;
    // Each object is accounted twice; only the first call counts. The test expects Sized100 to
    // round up to 104 bytes and Sized40000 to be capped at 32760, so the global total grows by
    // 32864.
    for (Case c : {Case{small, 104}, Case{large, 32760}}) {
        c.object->Account();
        c.object->Account();  // once only
        EXPECT_TRUE(c.object->IsAccounted());
        EXPECT_EQ(c.object->GetAccountedSize(), c.accounted);
    }
    EXPECT_EQ(StdAccountedBytes() - before, 104 + 32760);
    EXPECT_GE(StdAccountedHighWater(), StdAccountedBytes());

    // Fills each class record's liveCount and accountedCount, which are read just below.
    StdCountInstances();
    EXPECT_EQ(Sized100::s_info.liveCount, 1);
    EXPECT_EQ(Sized100::s_info.accountedCount, 1);
    // The returned array is allocated for the caller, who deletes it.
    StdObjectArray* found = StdObjectsOfClass(&Sized40000::s_info, true);
    ASSERT_EQ(found->GetSize(), 1);
    EXPECT_EQ(found->GetAt(0), large);
    delete found;

    delete small;
    delete large;
    // Deleting accounted objects must subtract their accounted sizes, bringing the total back to
    // its starting value.
    EXPECT_EQ(StdAccountedBytes(), before);
}

TEST(StdObject, LiveListIsFreedWhenEmptyAndMadeAgain) {
    // The threadsafe style re-runs the test binary for the child, so the child starts with no
    // objects from other tests and the live list can be checked for being absent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, where no other test's objects are alive.
    EXPECT_EXIT(
        {
            bool ok = StdLiveObjectCount() == 0 && !StdHasLiveList();
            {
                StdObject one;
                ok = ok && StdHasLiveList() && StdLiveObjectCount() == 1;
            }
            ok = ok && !StdHasLiveList();
            StdObject again;
            int seen = 0;
            StdForEachLiveObject([&](StdObjectBase* o) { seen += o == &again; });
            ok = ok && StdHasLiveList() && seen == 1;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StdObject, LiveListSurvivesConcurrentConstruction) {
    const int32_t before = StdLiveObjectCount();
    std::vector<std::thread> threads;
    // Eight threads each create 2000 objects, account every third one and delete the oldest on
    // each odd step, so creation and removal interleave across threads; each thread then deletes
    // the 1000 objects it still holds.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            std::vector<StdObject*> mine;
            for (int i = 0; i < 2000; ++i) {
                mine.push_back(new StdObject);
                if (i % 3 == 0) mine.back()->Account();
                if (i % 2 == 1) {
                    delete mine.front();
                    mine.erase(mine.begin());
                }
            }
            for (StdObject* o : mine) delete o;
        });
    }
    for (auto& t : threads) t.join();
    // The count and a full walk of the list must both return to the starting value, showing the
    // list was neither corrupted nor leaked under concurrent changes.
    EXPECT_EQ(StdLiveObjectCount(), before);
    int walked = 0;
    StdForEachLiveObject([&](StdObjectBase*) { ++walked; });
    EXPECT_EQ(walked, before);
}

TEST(StdObject, EmbeddedObjectFieldsFollowItWithQualifiedNames) {
    // The sum is grouped as Outer's objectID, the block for the embedded Inner and the reference
    // field next.
    EXPECT_EQ(StdDescribedSize(&Outer::s_classInfo, 1), 4 + (4 + 4 + 1 + 2) + 6);
    EXPECT_EQ(FieldNames(Outer::s_classInfo),
              (std::vector<std::string>{"objectID", "m", "m.objectID", "m.a", "m.b", "next"}));
    // The second field in name order is the embedded m; two links further is m.a.
    StdFieldDesc* m = Outer::s_classInfo.fields.first->next;
    EXPECT_EQ(m->type, kStdFieldEmbedded);
    Inner inner;  // a field's offset within an embedded object, taken from a real one
    const auto aOffset =
        reinterpret_cast<const char*>(&inner.a) - reinterpret_cast<const char*>(&inner);
    // The m.a entry's offset is m's offset in Outer plus a's offset measured in a real Inner.
    EXPECT_EQ(m->next->next->offset, m->offset + static_cast<int32_t>(aOffset));
    EXPECT_EQ(Outer::s_classInfo.staticFields.first->offset, -1);
    EXPECT_EQ(Outer::s_classInfo.staticFields.first->staticAddress, &Outer::s_count);
    // Version 0 describes no base field; asking again re-describes.
    EXPECT_EQ(StdDescribedSize(&Inner::s_classInfo, 0), 4 + 1);
    // Versions 0 and 2 give 5 and 9, so the class is described again for the new version, and only
    // the latter includes objectID.
    EXPECT_EQ(StdDescribedSize(&Inner::s_classInfo, 2), 4 + 4 + 1);
    EXPECT_EQ(FieldNames(Inner::s_classInfo), (std::vector<std::string>{"objectID", "a", "b"}));
}

TEST(StdObject, DescribedSizeFollowsTheTypeTable) {
    struct Case {
        int16_t type;
        int32_t given;
        int32_t described;
        bool variable;
    } cases[] = {
        {2, 8, 6, false},   {4, 4, 4, false},  {6, 2, 2, false},   {7, 8, 0, true},  {10, 40, 20, false},
        {11, 16, 12, false}, {12, 8, 4, true}, {14, 4, 1, false},  {17, 8, 8, false}, {21, 9, 9, true},
        {27, 4, 1, false},  {30, 3, 16, false}, {99, 5, 5, false},
    };
    // Each case gets its own version so Probe's field list is built again from the current
    // globals; the table also checks whether each type marks the list as variable-size.
    int16_t version = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        g_probeType = c.type;
        g_probeSize = c.given;
        EXPECT_EQ(StdDescribedSize(&Probe::s_classInfo, version++), c.described);
        EXPECT_EQ(Probe::s_classInfo.fields.variableSize, c.variable);
    }
}

TEST(StdObjectArray, SetSizeGrowthRules) {
    StdObjectArray array;
    // Growth rule worked through: shrinking from 100 to 10 keeps capacity 100; growing to 120 with
    // step 10 / 8 = 1, raised to 4, lands at 120. From 100 to 101, step 12 gives 112. A fixed
    // growBy of 50 takes 10 to 60. Size 0 frees the data.
    array.SetSize(100, 0);
    EXPECT_EQ(array.GetMaxSize(), 100);
    array.SetSize(10, 0);
    EXPECT_EQ(array.GetSize(), 10);
    EXPECT_EQ(array.GetMaxSize(), 100) << "shrinking keeps the allocation";
    array.SetSize(120, -1);
    EXPECT_EQ(array.GetMaxSize(), 120) << "step is 10 / 8, raised to 4";

    StdObjectArray other;
    other.SetSize(100, 0);
    other.SetSize(101, -1);
    EXPECT_EQ(other.GetMaxSize(), 112) << "step is 100 / 8";
    StdObjectArray fixed;
    fixed.SetSize(10, 50);
    fixed.SetSize(11, -1);
    EXPECT_EQ(fixed.GetMaxSize(), 60);
    EXPECT_EQ(fixed.GetGrowBy(), 50);
    fixed.SetSize(0, -1);
    EXPECT_EQ(fixed.GetData(), nullptr);
}

TEST(StdObjectArray, GrownEntriesAreZeroedAndEditsMoveTheTail) {
    StdObject a, b, c;
    StdObjectArray array;
    EXPECT_EQ(array.Find(&a), -1);
    // SetAtGrow extends the array to index 2 and leaves the new entries before it null.
    array.SetAtGrow(2, &c);
    EXPECT_EQ(array.GetSize(), 3);
    EXPECT_EQ(array.GetAt(0), nullptr);
    array.SetAt(0, &a);
    array.InsertAt(1, &b, 2);  // a b b null c
    ASSERT_EQ(array.GetSize(), 5);
    EXPECT_EQ(array.GetAt(4), &c);
    array.RemoveAt(1, 2);  // a null c
    EXPECT_EQ(array.GetSize(), 3);
    EXPECT_EQ(array.Find(&c), 2);
    array.SetSize(2, -1);
    array.SetSize(3, -1);
    EXPECT_EQ(array.GetAt(2), nullptr) << "re-grown entry is zeroed";
    // Inserting at index 7 of a 3-entry array extends it to 8, with entries 3 to 6 null.
    array.InsertAt(7, &b, 1);  // past the end extends
    EXPECT_EQ(array.GetSize(), 8);
    EXPECT_EQ(array.GetAt(7), &b);

    StdObjectArray copy;
    copy.Copy(array);
    EXPECT_TRUE(copy.Equals(array));
    // Inserting the whole 8-entry array at the front of its copy gives 16 entries, with the
    // original first entry a moving to index 8.
    copy.InsertArray(0, array);
    EXPECT_EQ(copy.GetSize(), 16);
    EXPECT_EQ(copy.GetAt(8), &a);
    EXPECT_FALSE(copy.Equals(array));
    copy.FreeExtra();
    EXPECT_EQ(copy.GetMaxSize(), 16);
    // Out-of-range indices, negative or past the end, return nullptr.
    EXPECT_EQ(array.GetAt(-1), nullptr);
    EXPECT_EQ(array.GetAt(99), nullptr);
}

TEST(StdObjectArray, TwoDimensionalIndexingAndPrint) {
    StdObject x;
    x.SetObjectID(7);
    StdObjectArray2 grid;
    // With SetSize2(2, 3), the flat index of GetAt2(i, j) is j + i * 2: SetAt2(2, 1) lands at 5,
    // and GetAt2(3, 0) maps to 6, which is past the six entries, so it returns null.
    grid.SetSize2(2, 3);
    EXPECT_EQ(grid.GetSize(), 6);
    grid.SetAt2(2, 1, &x);
    EXPECT_EQ(grid.GetAt(1 + 2 * 2), &x);
    EXPECT_EQ(grid.GetAt2(2, 1), &x);
    EXPECT_EQ(grid.GetAt2(3, 0), nullptr);

    testing::internal::CaptureStdout();
    grid.Print();
    std::string out = testing::internal::GetCapturedStdout();
    // Print opens with the class name, the object ID and an address, then prints the two sizes and
    // one line per cell; a non-null cell shows its class and object ID.
    EXPECT_EQ(out.rfind("StdObjectArray2 0 at ", 0), 0u);
    EXPECT_NE(out.find("\n  Size1:              2\n  Size2:              3\n"), std::string::npos);
    EXPECT_NE(out.find("  data[0][0]:         NULL\n"), std::string::npos);
    EXPECT_NE(out.find("  data[2][1]:         "), std::string::npos);
    EXPECT_NE(out.find(" (StdObject, 7)\n"), std::string::npos);
}

struct Node {
    int value;
    StdListLink link;
};

TEST(StdList, AppendUnlinkAndUnlinkAll) {
    Node n[3] = {{1, {}}, {2, {}}, {3, {}}};
    StdListOf<Node, &Node::link> list;
    // The template form built from a member pointer reports -1 as its link offset.
    EXPECT_EQ(list.GetLinkOffset(), -1);
    for (Node& x : n) EXPECT_TRUE(list.Append(&x));
    // Appending a node that is already linked is refused, so a node can sit in at most one list
    // through this link.
    EXPECT_FALSE(list.Append(&n[0])) << "already linked";
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_TRUE(list.Unlink(&n[1]));
    EXPECT_FALSE(list.Unlink(&n[1]));
    // Unlinking resets prev to kNotLinked; that marker is why a second Unlink returns false.
    EXPECT_EQ(n[1].link.prev, StdListLink::kNotLinked);
    EXPECT_EQ(list.GetNext(list.GetFirst()), &n[2]);
    EXPECT_EQ(list.GetPrev(list.GetLast()), &n[0]);
    // UnlinkAll must clear every node's link, not just empty the list head.
    list.UnlinkAll();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.GetFirst(), nullptr);
    for (Node& x : n) EXPECT_FALSE(x.link.IsLinked());
}

}  // namespace

namespace {

TEST(StdObjectDeath, OptionalModesGuardTheirRules) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // stdout is redirected to stderr because the death-test matcher reads only stderr, and the
    // assertion text is expected there. The expected exit code keeps only the low 8 bits because a
    // process exit status carries only those.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            StdRestrictObjectsToThread();
            StdObject mine;  // the owning thread may
            std::thread other([] { StdObject theirs; });
            other.join();
        },
        testing::ExitedWithCode(100002 & 0xff), "restrictStdObjectsToThreadID == GetCurrentThreadId \\(\\)");
    // Creating the object lock a second time fails the assertion that no lock exists yet, even
    // after an object was built and destroyed under the first one.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            StdCreateObjectLock();
            { StdObject underLock; }
            StdCreateObjectLock();
        },
        testing::ExitedWithCode(100002 & 0xff), "objectLock == NULL");
}

}  // namespace
