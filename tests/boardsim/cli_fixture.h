// Runs the boardsim program as its users do, in a scratch folder of its own
// per test, and collects its exit status, stdout and stderr.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace boardsim_testing {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

class BoardsimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("boardsim-" + std::to_string(::getpid()) + "-" + test.test_suite_name() + "-" + test.name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }

  Result run(const std::string& arguments) {
    const std::string command = std::string(BOARDSIM_BINARY) + " " + arguments + " >" + (dir_ / "out").string() +
                                " 2>" + (dir_ / "err").string() + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir_ / "out"), WithoutSanitizerNotes(Slurp(dir_ / "err"))};
  }

  // Standard error as the program wrote it: the sanitizer build's runtime
  // adds lines of its own ("==123==WARNING: …") that are not boardsim's.
  static std::string WithoutSanitizerNotes(const std::string& text) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("==")) kept += line + "\n";
    }
    return kept;
  }

  std::filesystem::path dir_;
};

}  // namespace boardsim_testing
