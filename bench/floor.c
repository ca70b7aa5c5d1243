/* The floor for a run of the program: a plain static C program that writes
   the same three report lines with one write each and exits. */
#include <unistd.h>

static const char line1[] = "引用传递：{Name:Charlie Age:28}\n";
static const char line2[] = "全局变量存储：{Name:Bob Age:30}\n";
static const char line3[] = "全局切片存储：3个Person\n";

int main(void) {
  (void)!write(STDOUT_FILENO, line1, sizeof line1 - 1);
  (void)!write(STDOUT_FILENO, line2, sizeof line2 - 1);
  (void)!write(STDOUT_FILENO, line3, sizeof line3 - 1);
  return 0;
}
