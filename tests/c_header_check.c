/* The public header compiles as C and its functions link from a C program. */
#include "KrelSubAPI.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char text[64];
  uint32_t n = LookupSubscriptionError(-2042, text, sizeof text);
  if (n != strlen("No update available within timeout") ||
      strcmp(text, "No update available within timeout") != 0) {
    printf("LookupSubscriptionError gave %u '%s'\n", n, text);
    return 1;
  }
  _XUSTS stamp = {86400, 500000};
  KREL_DATE date = 0.0;
  XUSTS2DATE(stamp, &date);
  _XUSTS back = {0, 0};
  DATE2XUSTS(date, &back);
  if (back.Seconds != 86400 || back.Microseconds != 500000) {
    printf("round trip gave %d.%06d\n", back.Seconds, back.Microseconds);
    return 1;
  }
  printf("ok\n");
  return 0;
}
