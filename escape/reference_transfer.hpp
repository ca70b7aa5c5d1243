#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "out_of_line.hpp"

struct Person2 {
  std::string Name;
  std::int64_t Age;
};

// The stores own their records for the rest of the run. The sequence holds
// owning addresses, so growing it moves only the addresses and every record
// stays where it was made.
extern std::unique_ptr<Person2> globalPerson;
extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;

// Each operation stays a call of its own, since showing those calls is the
// point of the program.
OUT_OF_LINE Person2* storePerson(Person2* p);
OUT_OF_LINE void addToGlobal();
OUT_OF_LINE void addToGlobalSlice();

// The record's generic text form, e.g. {Name:Charlie Age:28}.
std::string textForm(const Person2& p);
