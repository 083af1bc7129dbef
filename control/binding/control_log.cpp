/*
 * Sends printf-style information lines to the sink SetLogSink last stored in an atomic pointer,
 * formatting a line only when a sink exists and wants information lines.
 */
#include "control_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace opalgate {
namespace {

std::atomic<LogSink*> installed{nullptr};

}  // namespace

void SetLogSink(LogSink* sink) { installed.store(sink); }

bool LogInfoEnabled() {
  LogSink* sink = installed.load();
  return sink && sink->InfoEnabled();
}

void LogInfo(const char* format, ...) {
  LogSink* sink = installed.load();
  if (!sink || !sink->InfoEnabled()) return;
  va_list args;
  va_start(args, format);
  // The sizing pass consumes args, so a copy formats the text.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(n));
  }
  va_end(again);
  sink->Info(line);
}

}  // namespace opalgate
