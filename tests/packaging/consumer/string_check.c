/* A C program using the installed string unit. */
#include <quarn-data/string.h>
#include <stdio.h>

int main(void) {
  char tabbed[] = "a\tb";
  char listed[] = "abc, d";
  printf("%lld\n", (long long)strlen_safe("hello", 512));
  printf("%d\n", searchstr("Hello World", "world", 0, 0, 0));
  convtabs(tabbed);
  printf("%s\n", tabbed);
  int cut = strip_end_commas(listed);
  printf("%d %s\n", cut, listed);
  return 0;
}
