/*
 * Gives tests a temporary folder, whole-file reading and writing, locale switching and checks on
 * EOrvoError messages. The folder lives as long as its TTempDir object, while the locale is
 * process-wide and stays changed until it is set again.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "OrvoError.h"

TTempDir::TTempDir() {
  // mkdtemp replaces the six X characters in place, so the template must be a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = std::string(made) + "/";
}

TTempDir::~TTempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void UseCommaLocale() {
  const char* got = std::setlocale(LC_ALL, "de_DE.UTF-8");
  // Stops here on a null result, before the decimal point is checked.
  ASSERT_NE(got, nullptr) << "locale de_DE.UTF-8 is missing (package locales-all)";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
}

void UseClassicLocale() { std::setlocale(LC_ALL, "C"); }

void ExpectOrvoError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    // Records a failure without throwing; an exception of another type passes through to the
    // caller.
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const EOrvoError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

std::string OrvoErrorMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EOrvoError& e) {
    return e.what();
  }
  return "(no exception)";
}
