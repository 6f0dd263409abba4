// Checks that boardsim refuses an input with a message that starts as expected.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tools/boardsim/input_error.h"

template <typename Parse>
void ExpectRefused(Parse parse, const std::string& input, const std::string& messageStart) {
  try {
    parse(input);
    ADD_FAILURE() << "accepted: " << input;
  } catch (const boardsim::InputError& error) {
    EXPECT_EQ(std::string(error.what()).rfind(messageStart, 0), 0u) << error.what();
  }
}
