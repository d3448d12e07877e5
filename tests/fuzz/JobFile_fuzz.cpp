// The job files: a "result.ini" of any content read back, and the job
// switches of any command line (one argument per line).
#include "FuzzInput.h"
#include "OrvoContract.h"
#include "OrvoText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzFile("result.ini", data, size);
  TOrvoContractResult result;
  OrvoReadContractResult(FuzzFolder(), result);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TOrvoContract contract = OrvoParseContractArgs(SplitLines(text));
  if (contract.Batch && contract.Setup) std::abort();
  return 0;
}
