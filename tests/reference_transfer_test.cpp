/*
 * Checks each store operation and the text form with GoogleTest. Tests that touch the stores reset
 * them first, so sizes and call counts start from nothing. Helpers compare the stores against
 * fixed names and ages. The growth test watches the sequence's storage address to show that
 * records keep their addresses when it moves.
 */
#include "reference_transfer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The stores are process-wide; each test starts from the state the program
// starts in: no record kept, an empty sequence with nothing reserved.
class StoresTest : public testing::Test {
 protected:
  void SetUp() override {
    globalPerson.reset();
    // clear() would keep the old capacity; assigning a new sequence gives that up too.
    globalPersonSlice = decltype(globalPersonSlice){};
  }
};

struct Expected {
  const char* name;
  std::int64_t age;
};

constexpr Expected kSliceEntries[] = {
    {"Person0", 20}, {"Person1", 21}, {"Person2", 22}};

// Every round adds the same three entries, so entry i must match kSliceEntries[i % 3]; after two
// rounds, entry 4 is Person1 aged 21.
void expectSliceRepeats(std::size_t rounds) {
  ASSERT_EQ(globalPersonSlice.size(), 3 * rounds);
  for (std::size_t i = 0; i < globalPersonSlice.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    // A fatal failure here returns before a null entry is dereferenced.
    ASSERT_NE(globalPersonSlice[i], nullptr);
    EXPECT_EQ(globalPersonSlice[i]->Name, kSliceEntries[i % 3].name);
    EXPECT_EQ(globalPersonSlice[i]->Age, kSliceEntries[i % 3].age);
  }
}

TEST(StorePersonTest, ReturnsTheCallersRecordNotACopy) {
  Person2 p{"Charlie", 28};
  Person2* storedP = storePerson(&p);
  ASSERT_EQ(storedP, &p);

  storedP->Name = "Dora";
  storedP->Age = 41;
  EXPECT_EQ(p.Name, "Dora");
  EXPECT_EQ(p.Age, 41);
}

TEST(StorePersonTest, GivesNullBackForNull) {
  EXPECT_EQ(storePerson(nullptr), nullptr);
}

void expectBobAged30() {
  ASSERT_NE(globalPerson, nullptr);
  EXPECT_EQ(globalPerson->Name, "Bob");
  EXPECT_EQ(globalPerson->Age, 30);
}

// The new record is made before the old one is freed, so both are alive at once and their
// addresses must differ.
TEST_F(StoresTest, AddToGlobalKeepsBobAged30AndAgainANewRecord) {
  addToGlobal();
  ASSERT_NO_FATAL_FAILURE(expectBobAged30());
  const Person2* first = globalPerson.get();
  addToGlobal();
  ASSERT_NO_FATAL_FAILURE(expectBobAged30());
  EXPECT_NE(globalPerson.get(), first);
}

TEST_F(StoresTest, AddToGlobalSliceAppendsThreeInOrderAndAgainBehindThem) {
  addToGlobalSlice();
  ASSERT_NO_FATAL_FAILURE(expectSliceRepeats(1));
  const Person2* firstEntry = globalPersonSlice.front().get();
  addToGlobalSlice();
  ASSERT_NO_FATAL_FAILURE(expectSliceRepeats(2));
  // Appending leaves earlier entries alone: the first is still the same record.
  EXPECT_EQ(globalPersonSlice.front().get(), firstEntry);
}

TEST_F(StoresTest, RecordsStayPutWhileTheSequenceGrows) {
  addToGlobalSlice();
  ASSERT_GE(globalPersonSlice.size(), 2u);
  const Person2* second = globalPersonSlice[1].get();
  const auto* storageBefore = globalPersonSlice.data();
  // A sequence that never moves its storage fails here instead of hanging.
  constexpr int kMaxCalls = 64;
  // When the storage moves depends on how the library grows capacity, so the loop calls until it
  // moves, up to kMaxCalls times.
  for (int calls = 0;
       calls < kMaxCalls && globalPersonSlice.data() == storageBefore;
       ++calls) {
    addToGlobalSlice();
  }
  ASSERT_NE(globalPersonSlice.data(), storageBefore)
      << "the sequence never moved to larger storage";
  ASSERT_GE(globalPersonSlice.size(), 2u);

  // Only the owning addresses were moved; each still points at the record made before the growth.
  EXPECT_EQ(globalPersonSlice[1].get(), second);
  EXPECT_EQ(second->Name, "Person1");
  EXPECT_EQ(second->Age, 21);
}

TEST(TextFormTest, ShowsFieldsInOrderWithoutQuotesOrPadding) {
  // The extremes check the sign and every digit across the full 64-bit range.
  constexpr std::int64_t kMinAge = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMaxAge = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::int64_t age;
    const char* text;
  } cases[] = {
      {"Charlie", 28, "{Name:Charlie Age:28}"},
      {"", 0, "{Name: Age:0}"},
      {"a b", -7, "{Name:a b Age:-7}"},
      {"张三", 1000000, "{Name:张三 Age:1000000}"},
      {"min", kMinAge, "{Name:min Age:-9223372036854775808}"},
      {"max", kMaxAge, "{Name:max Age:9223372036854775807}"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(textForm(Person2{c.name, c.age}), c.text);
  }
}

}  // namespace
