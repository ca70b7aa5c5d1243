/*
 * Defines the two process-wide stores and the calls that fill them; storePerson hands its argument
 * back unchanged.
 */
#include "reference_transfer.hpp"

std::unique_ptr<Person2> globalPerson;
std::vector<std::unique_ptr<Person2>> globalPersonSlice;

Person2* storePerson(Person2* p) { return p; }

void addToGlobal() {
  globalPerson = std::make_unique<Person2>(Person2{"Bob", 30});
}

void addToGlobalSlice() {
  for (std::int64_t i = 0; i < 3; ++i) {
    // Appends Person0 aged 20, Person1 aged 21 and Person2 aged 22 after any entries already
    // there.
    globalPersonSlice.push_back(std::make_unique<Person2>(
        Person2{"Person" + std::to_string(i), i + 20}));
  }
}

std::string textForm(const Person2& p) {
  return "{Name:" + p.Name + " Age:" + std::to_string(p.Age) + "}";
}
