#pragma once
// Helpers shared by the test programs.
#include <functional>
#include <functional>
#include <string>

// A fresh empty folder under the system temporary folder, removed by the
// caller's TTempDir.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }  // ends in "/"
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

// Runs LC_ALL-style setlocale for the comma locale; fails the current test
// (not skips) when the locale is missing.
void UseCommaLocale();
void UseClassicLocale();

// Fails the current test unless Call raises an EOrvoError with exactly Message.
void ExpectOrvoError(const std::function<void()>& call, const std::string& message);

// The message of the EOrvoError that F raises, or "(no exception)".
std::string OrvoErrorMessage(const std::function<void()>& f);
