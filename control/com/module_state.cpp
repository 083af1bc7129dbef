#include "module_state.h"

#include <atomic>

namespace opalgate {
namespace {
// Objects may live on several page threads at once, so the counts are atomic.
std::atomic<long> objects{0};
std::atomic<long> locks{0};
std::atomic<bool> pinned{false};
}  // namespace

void ObjectCreated() { ++objects; }
void ObjectDestroyed() { --objects; }
void LockModule() { ++locks; }
void UnlockModule() { --locks; }
void PinModuleForProcess() { pinned = true; }
long LiveObjectCount() { return objects.load(); }
HRESULT CanUnloadNow() {
  return objects.load() == 0 && locks.load() == 0 && !pinned.load() ? S_OK : S_FALSE;
}

}  // namespace opalgate
