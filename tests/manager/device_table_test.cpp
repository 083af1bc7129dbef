/*
 * Exercises DeviceTable, which keeps a presence flag per reader name. Lookups match whole names
 * exactly, recording a known name again overwrites its flag, an entry marked absent can be taken
 * by a new name, and a table already holding ten present names refuses an eleventh.
 */
#include <gtest/gtest.h>

#include "device_table.h"

namespace {

TEST(DeviceTableTest, RecordsLooksUpAndCounts) {
  DeviceTable t;
  EXPECT_TRUE(t.Record("Reader A", 1));
  EXPECT_TRUE(t.Record("Reader B", 1));
  EXPECT_EQ(t.PresentFlag("Reader A"), 1u);
  EXPECT_EQ(t.PresentFlag("Reader a"), 0u);  // exact names only
  EXPECT_EQ(t.PresentFlag("Reader"), 0u);
  EXPECT_EQ(t.PresentCount(), 2u);
  EXPECT_TRUE(t.Record("Reader A", 0));  // same entry overwritten
  EXPECT_EQ(t.PresentFlag("Reader A"), 0u);
  EXPECT_EQ(t.PresentCount(), 1u);
}

TEST(DeviceTableTest, AnAbsentEntryIsReused) {
  DeviceTable t;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(t.Record(std::string("R").append(std::to_string(i)).append("x"), 1));
  // Marking R3x absent frees its entry, so the new reader fits even though ten names were
  // recorded; the count stays at ten, the nine left plus the new one.
  t.Record("R3x", 0);
  EXPECT_TRUE(t.Record("New reader", 1));
  EXPECT_EQ(t.PresentFlag("New reader"), 1u);
  EXPECT_EQ(t.PresentFlag("R3x"), 0u);
  EXPECT_EQ(t.PresentCount(), 10u);
}

TEST(DeviceTableTest, AFullTableRecordsNoEleventhToken) {
  DeviceTable t;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.Record("Reader " + std::to_string(i), 1));
  EXPECT_FALSE(t.Record("Reader 10", 1));
  EXPECT_EQ(t.PresentFlag("Reader 10"), 0u);
  EXPECT_EQ(t.PresentCount(), 10u);
}

TEST(DeviceTableTest, LongNamesAreKeptWhole) {
  DeviceTable t;
  const std::string a = "Virtual Token Reader With A Long Name 0";
  const std::string b = "Virtual Token Reader With A Long Name 1";
  ASSERT_GT(a.size(), 31u);
  t.Record(a, 1);
  t.Record(b, 1);
  EXPECT_EQ(t.PresentFlag(a), 1u);
  // The first 31 characters of a find nothing, so a long name is matched only in full.
  EXPECT_EQ(t.PresentFlag(a.substr(0, 31)), 0u);
  t.Record(a, 0);
  EXPECT_EQ(t.PresentFlag(a), 0u);
  EXPECT_EQ(t.PresentFlag(b), 1u);
}

}  // namespace
