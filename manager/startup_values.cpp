/*
 * Keeps start-up texts and PIN length bounds in file-scope buffers, filled from middleware getters
 * and returned by plain accessors. ReadAppTitle and ReadStartupValues fill them, and the test
 * setter overwrites them directly. Each 64-byte buffer is zeroed first, so a missing getter leaves
 * an empty string.
 */
#include "startup_values.h"

#include <cstring>
#include <vector>

#include "middleware_table.h"

namespace {
char g_title[64];
char g_product[64];
char g_msnTitle[64];
uint32_t g_pinMin;
uint32_t g_pinMax;

void fill(char (&buf)[64], PFN_HRGetUserTitle getter) {
  std::memset(buf, 0, sizeof buf);
  if (!getter) return;
  // The getter is offered 63 bytes, and the last byte is forced to zero after the call, so the
  // text always ends inside the buffer.
  uint32_t len = sizeof buf - 1;
  getter(buf, &len);
  buf[sizeof buf - 1] = '\0';
}

void set(char (&buf)[64], const std::string& s) {
  std::memset(buf, 0, sizeof buf);
  std::strncpy(buf, s.c_str(), sizeof buf - 1);
}
}  // namespace

const char* AppTitle() { return g_title; }
const char* ProductName() { return g_product; }
const char* MsnTitle() { return g_msnTitle; }
uint32_t PinLenMin() { return g_pinMin; }
uint32_t PinLenMax() { return g_pinMax; }

void ReadAppTitle() { fill(g_title, Mw().HRGetUserTitle); }

void ReadStartupValues() {
  fill(g_product, Mw().HRGetHWName);
  fill(g_msnTitle, Mw().HRGetMsnTitle);
  g_pinMin = g_pinMax = 0;
  // With no PIN-length getter, both bounds stay 0.
  if (Mw().HRGetPinLen) Mw().HRGetPinLen(&g_pinMin, &g_pinMax);
}

void SetStartupValuesForTesting(const std::string& title, const std::string& product,
                                const std::string& msnTitle, uint32_t pinMin, uint32_t pinMax) {
  set(g_title, title);
  set(g_product, product);
  set(g_msnTitle, msnTitle);
  g_pinMin = pinMin;
  g_pinMax = pinMax;
}

std::string ReadHrText(uint32_t (*getter)(char*, uint32_t*), size_t size) {
  std::vector<char> buf(size, '\0');
  // A size of 1 skips the getter and returns an empty string.
  if (getter && size > 1) {
    uint32_t len = static_cast<uint32_t>(size - 1);
    getter(buf.data(), &len);
    buf[size - 1] = '\0';
  }
  return std::string(buf.data());
}
