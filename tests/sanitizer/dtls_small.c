// Small enough that its dynamic TLS block is one malloc(16).
__thread long small[2];

long* small_touch(void) {
  small[0] = 1;
  return small;
}
