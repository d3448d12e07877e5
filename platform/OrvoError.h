#pragma once
// Base of every exception the system raises: the message is the user-facing
// text. It also keeps the thrower's stack, captured where it is made, for the
// batch job's exception report (the stack is gone once a handler runs).
#include <stdexcept>
#include <string>
#include <vector>

class EOrvoError : public std::runtime_error {
 public:
  explicit EOrvoError(const std::string& message);
  std::string Message() const { return what(); }
  // Return addresses, innermost first; the first is where it was raised.
  const std::vector<void*>& BackTrace() const { return backTrace_; }

 private:
  std::vector<void*> backTrace_;
};

// The calling thread's stack (return addresses), without this function's own
// frame and Skip further frames.
std::vector<void*> OrvoCaptureBackTrace(int skip = 0);
// One line of a back trace: "  $" + the address as 16 upper-case hex digits,
// then the demangled function and offset, or the module and offset when the
// function is not known. A return address is looked up one byte earlier, so
// that a call at the end of a function is not taken for the next one.
std::string OrvoBackTraceLine(void* address, bool returnAddress = true);
// Demangled C++ name; the name itself when it is not a mangled one.
std::string OrvoDemangle(const char* name);
