/*
 * Walks one small table through setting, replacing, renaming and dropping columns, then checks the
 * refusals.
 */
#include <gtest/gtest.h>

#include "wakelore/core/logtable.h"

using namespace wakelore;

TEST(LogTable, SetFindDropRename) {
  LogTable t;
  t.index = {0, 1, 2};
  t.set("A", {1, 2, 3});
  t.setText("B", {std::string("x"), std::nullopt, std::string("z")});
  t.set("A", {4, 5, 6});  // replaces in place
  ASSERT_EQ(t.cols(), 2u);
  EXPECT_EQ(t.num("A")[2], 6);
  EXPECT_EQ(t.numOrNull("B"), nullptr);
  EXPECT_TRUE(t.rename("A", "C"));
  EXPECT_FALSE(t.has("A"));
  EXPECT_TRUE(t.drop("C"));
  EXPECT_EQ(t.columnNames(), std::vector<std::string>{"B"});
  // One value cannot fill three index rows.
  EXPECT_THROW(t.set("D", {1}), std::invalid_argument);
  // B holds text, so num throws where numOrNull returned null.
  EXPECT_THROW(t.num("B"), std::out_of_range);
}
