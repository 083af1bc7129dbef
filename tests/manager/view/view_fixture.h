// The device view on scripted tokens: the fake token middleware, recorded
// message boxes and an empty current-device record for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "current_device.h"
#include "device_changes.h"
#include "fake_root.h"
#include "kestrand_view.h"
#include "token_fake.h"

class ViewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTokenFake();
    SetMessageBoxes(&boxes);
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice() = CurrentDeviceRecord{};
  }
  void TearDown() override {
    view.reset();
    ReleaseDeviceBuffers();
    SetMessageBoxes(nullptr);
  }

  FakeRoot root;
  RecordingMessageBoxes boxes;
  std::unique_ptr<CKestrandView> view;
};
