/*
 * Runs three stages in order, writing one report line after each: a passed-on local record, the
 * global record, then the sequence's size.
 */
#include <cstdint>
#include <string>

#include "reference_transfer.hpp"
#include "write_line.hpp"

int main() {
  Person2 p{"Charlie", 28};
  Person2* storedP = storePerson(&p);
  writeLine("引用传递：" + textForm(*storedP) + "\n");

  addToGlobal();
  writeLine("全局变量存储：" + textForm(*globalPerson) + "\n");

  addToGlobalSlice();
  const auto count = static_cast<std::int64_t>(globalPersonSlice.size());
  writeLine("全局切片存储：" + std::to_string(count) + "个Person\n");
}
