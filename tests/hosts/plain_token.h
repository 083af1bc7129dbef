// A virtual token without containers, inserted into a reader of the fake
// machine: enough for the hosts' calls that list and select tokens.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "description.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"

namespace kstest {

// Builds a token image with the given serials, label and user PIN, six user-PIN retries, a fixed
// SO PIN and no containers, and saves it as the reader's image. Failures come back as an
// AssertionResult carrying the builder's or saver's error text, so callers can write
// ASSERT_TRUE(InsertPlainToken(...)).
inline ::testing::AssertionResult InsertPlainToken(const std::string& reader,
                                                   const std::string& keySerial,
                                                   const std::string& hwSerial,
                                                   const std::string& label,
                                                   const std::string& userPin) {
  const nlohmann::json description{{"keySerial", keySerial},
                                   {"hwSerial", hwSerial},
                                   {"label", label},
                                   {"userPin", {{"value", userPin}, {"retries", 6u}}},
                                   {"soPin", {{"value", "88888888"}}},
                                   {"factorySeed", ""},
                                   {"containers", nlohmann::json::array()}};
  tokenctl::BuildOptions options;
  options.iterations = 1000;  // cheap PIN hashes for tests
  std::string error;
  auto image = tokenctl::BuildImage(description, options, error);
  if (!image) return ::testing::AssertionFailure() << error;
  // create_directories also succeeds when the reader's folder already exists.
  std::filesystem::create_directories(softcard::ReaderFolder(reader));
  if (!softcard::SaveImageFile(softcard::ReaderImagePath(reader), *image, &error))
    return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

}  // namespace kstest
