// The chip's key commands (MSE:SET, PSO: COMPUTE DIGITAL SIGNATURE, INTERNAL
// AUTHENTICATE, GENERATE ASYMMETRIC KEY PAIR, GET RESPONSE), kept apart from
// the file and PIN commands of chip.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "softcard/chip.h"

namespace softcard {

bool IsKeyCommand(uint8_t cla, uint8_t ins);

// `body` is everything after the four header bytes. Returns the status word;
// answer bytes go to `data`, `changed` is set when the image must be saved.
uint16_t ProcessKeyCommand(TokenImage& image, ChipSession& session, const uint8_t* command,
                           size_t length, std::vector<uint8_t>& data, bool& changed);

}  // namespace softcard
