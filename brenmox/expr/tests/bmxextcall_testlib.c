/* A user library for the external-call tests: one function per native
   type, texts in and out, and values changed through references. */

#include <stdint.h>
#include <string.h>

int8_t AddI1(int8_t a, int8_t b) { return (int8_t)(a + b); }
int16_t AddI2(int16_t a, int16_t b) { return (int16_t)(a + b); }
int32_t AddI4(int32_t a, int32_t b) { return a + b; }
int64_t AddI8(int64_t a, int64_t b) { return a + b; }
uint8_t AddU1(uint8_t a, uint8_t b) { return (uint8_t)(a + b); }
uint16_t AddU2(uint16_t a, uint16_t b) { return (uint16_t)(a + b); }
uint32_t AddU4(uint32_t a, uint32_t b) { return a + b; }
uint64_t AddU8(uint64_t a, uint64_t b) { return a + b; }
float HalfR4(float x) { return x / 2; }
double HalfR8(double x) { return x / 2; }
/* Mixed widths: each argument lands in its own register or slot. */
double Mixed(int8_t a, double b, int64_t c, float d, uint16_t e) { return a + b + (double)c + d + e; }

int32_t StrLenA(const char* s) { return (int32_t)strlen(s); }
int32_t StrLenW(const uint16_t* s) {
  int32_t n = 0;
  while (s[n]) ++n;
  return n;
}
/* Writes a longer text into the caller's buffer (at least 256 bytes). */
void Greet(char* s) {
  const char* prefix = "Hello, ";
  char copy[256];
  strncpy(copy, s, 200);
  copy[200] = 0;
  strcpy(s, prefix);
  strcat(s, copy);
}
void UpperW(uint16_t* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = (uint16_t)(*s - 32);
}
const char* Version(void) { return "extcalltest 1"; }
void Triple(double* x) { *x *= 3; }
void Increment(int64_t* n) { *n += 1; }
/* Arrays of the caller's Integer variables: doubled in place, their sum. */
int64_t DoubleAll(int64_t* values, int32_t n) {
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += values[i] *= 2;
  return sum;
}
