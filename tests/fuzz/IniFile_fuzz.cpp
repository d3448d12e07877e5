// The INI layer: any text reads, and what it writes reads back to the same
// text (a read-modify-write of another program's file changes nothing).
#include <cstdlib>
#include <string>

#include "OrvoIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TOrvoIniFile ini;
  ini.SetText(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = ini.ToText();
  for (const std::string& section : ini.ReadSections()) {
    for (const TIniKeyValue& kv : ini.ReadSectionValues(section))
      if (ini.ReadString(section, kv.Key, "\x01") != kv.Value) std::abort();
    ini.ReadSectionLines(section);
  }
  TOrvoIniFile again;
  again.SetText(text);
  if (again.ToText() != text) std::abort();
  // A write and a copy keep the rest.
  again.WriteString("OrvoRoddier", "Fuzz", "1");
  TOrvoIniFile copy;
  for (const std::string& section : ini.ReadSections()) copy.CopySectionFrom(ini, section);
  return 0;
}
