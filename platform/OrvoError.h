#pragma once
// Base of every exception the system raises: the message is the user-facing text.
#include <stdexcept>
#include <string>

class EOrvoError : public std::runtime_error {
 public:
  explicit EOrvoError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};
