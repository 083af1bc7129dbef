// Larger than glibc's spare static TLS, so the next module's TLS is dynamic.
__thread char filler[8192];

char* filler_touch(void) {
  filler[0] = 1;
  return filler;
}
