// Values read once at start-up and kept for the whole run. Written only by
// CKestrandApp::InitInstance (before any other thread exists), read anywhere.
#pragma once

#include <cstdint>
#include <string>

const char* AppTitle();     // 64 bytes: window title, message-box caption, tray tip
const char* ProductName();  // 64 bytes: joined into texts
const char* MsnTitle();     // 64 bytes: title of the notification popup
uint32_t PinLenMin();
uint32_t PinLenMax();

// Start-up steps 3 and 7; each buffer is zeroed before its call.
void ReadAppTitle();
void ReadStartupValues();
// Tests set the values directly.
void SetStartupValuesForTesting(const std::string& title, const std::string& product,
                                const std::string& msnTitle, uint32_t pinMin = 6,
                                uint32_t pinMax = 16);

// Fetches a text of the middleware into a zero-filled buffer of `size` bytes
// (the getter is told size-1 so the text always ends with a zero).
std::string ReadHrText(uint32_t (*getter)(char*, uint32_t*), size_t size);
