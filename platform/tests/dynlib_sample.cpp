// A tiny library that the dynamic-library tests load by name.

extern "C" __attribute__((visibility("default"))) int tess_sample_add(int a, int b) {
  return a + b;
}

extern "C" __attribute__((visibility("default"))) const char* tess_sample_name() {
  return "sample";
}
