// Naming the addresses of a back trace. The dynamic loader knows only the
// exported functions; the thrower usually sits in a local function or in
// the compiler's cold part of one ("f [clone .cold]"), so the module's own
// symbol table is read as well.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {
// One function copied out of the module file, so its name stays valid after the file's bytes are
// freed.
struct TSymbol {
  uint64_t Value;  // relative to the module's load bias
  uint64_t Size;
  std::string Name;
};

// What a lookup needs from one module. Functions stays empty when the file can't be read or
// carries no symbol table; OrvoBackTraceLine then falls back to what dladdr knows.
struct TModuleSymbols {
  uint64_t FirstLoadAddress = 0;  // virtual address of the segment that maps the ELF header
  std::vector<TSymbol> Functions;  // sorted by Value
};

// Copies the bytes instead of casting a pointer, because an offset in the file need not be aligned
// for T.
template <class T>
bool ReadAt(const std::string& file, uint64_t offset, T& value) {
  if (offset + sizeof(T) > file.size()) return false;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return true;
}

TModuleSymbols LoadSymbols(const std::string& path) {
  TModuleSymbols module;
  std::string file;
  if (OrvoReadWholeFile(path, file) != 0) return module;
  Elf64_Ehdr eh{};
  if (!ReadAt(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return module;
  // The segment with file offset 0 maps the ELF header, and that is the address dladdr reports as
  // the module's base. An executable linked for 0x400000 and loaded there has base 0x400000 and
  // p_vaddr 0x400000, so its bias is 0.
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!ReadAt(file, eh.e_phoff + uint64_t(i) * eh.e_phentsize, ph)) return module;
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      module.FirstLoadAddress = ph.p_vaddr;
      break;
    }
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!ReadAt(file, eh.e_shoff + uint64_t(i) * eh.e_shentsize, sh)) return module;
    // A stripped module has no such section. The entry size must match because the loop below
    // steps by sizeof(Elf64_Sym).
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strings{};
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (!ReadAt(file, eh.e_shoff + uint64_t(sh.sh_link) * eh.e_shentsize, strings)) return module;
    for (uint64_t k = 0; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym{};
      if (!ReadAt(file, sh.sh_offset + k * sizeof(Elf64_Sym), sym)) break;
      // A value of 0 marks a function that is imported, not defined here.
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size) continue;
      const char* name = file.data() + strings.sh_offset + sym.st_name;
      const size_t maxLen = strings.sh_size - sym.st_name;
      module.Functions.push_back(TSymbol{sym.st_value, sym.st_size, std::string(name, strnlen(name, maxLen))});
    }
  }
  std::sort(module.Functions.begin(), module.Functions.end(),
            [](const TSymbol& a, const TSymbol& b) { return a.Value < b.Value; });
  return module;
}

// The function of the module's symbol table that holds Address, or nullptr.
const TSymbol* FindInSymbolTable(const std::string& modulePath, uint64_t moduleBase, uint64_t address,
                                 uint64_t& bias) {
  // Each module file is parsed once, and an unreadable one is remembered as empty. Entries are
  // never erased and map nodes do not move, so the returned pointer stays valid after the lock is
  // released.
  static std::mutex lock;
  static std::map<std::string, TModuleSymbols> cache;
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(modulePath);
  if (it == cache.end()) it = cache.emplace(modulePath, LoadSymbols(modulePath)).first;
  const TModuleSymbols& module = it->second;
  bias = moduleBase - module.FirstLoadAddress;
  const uint64_t value = address - bias;
  // Finds the first function that starts above the value; the candidates that may contain it lie
  // before that one.
  auto after = std::upper_bound(module.Functions.begin(), module.Functions.end(), value,
                                [](uint64_t v, const TSymbol& s) { return v < s.Value; });
  while (after != module.Functions.begin()) {
    --after;
    // A function at 0x1000 of size 0x40 holds 0x1000 to 0x103F. A symbol of size 0 counts as one
    // byte, so it matches only at its exact start.
    if (value < after->Value + std::max<uint64_t>(after->Size, 1)) return &*after;
    // A symbol without a size may sit inside a larger function, so the search steps over it; the
    // first sized one that does not reach the value ends it.
    if (after->Size != 0) break;
  }
  return nullptr;
}
}  // namespace

// Returns the name unchanged when it is not a mangled one, and an empty string for null.
std::string OrvoDemangle(const char* name) {
  if (!name) return {};
  int status = 0;
  // The demangler allocates the text with malloc, hence the free below.
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain) return name;
  std::string result(plain);
  std::free(plain);
  return result;
}

// Tries the sources from best to poorest: the module's symbol table, the loader's exported name,
// the module's file name, and finally the bare address.
std::string OrvoBackTraceLine(void* address, bool returnAddress) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  std::string line = Format("  $%.16X", static_cast<unsigned long long>(value));
  // A call can be the last instruction of its function, and its return address then belongs to the
  // next one. With a function ending before 0x1040 and that return address, 0x103F is looked up,
  // while the printed offset still counts from 0x1040.
  const uintptr_t lookup = returnAddress && value > 0 ? value - 1 : value;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(lookup), &info) == 0) return line;
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (info.dli_fname && info.dli_fname[0] && base != 0) {
    // The main program's name is empty in the loader's list.
    const std::string path = base == OrvoImageLoadAddress() ? OrvoExeFile() : std::string(info.dli_fname);
    uint64_t bias = 0;
    if (const TSymbol* sym = FindInSymbolTable(path, base, lookup, bias))
      return line + "  " + OrvoDemangle(sym->Name.c_str()) +
             Format("+0x%x", static_cast<unsigned long long>(value - bias - sym->Value));
  }
  if (info.dli_sname && info.dli_saddr) {
    const auto offset = value - reinterpret_cast<uintptr_t>(info.dli_saddr);
    return line + "  " + OrvoDemangle(info.dli_sname) + Format("+0x%x", static_cast<unsigned long long>(offset));
  }
  if (info.dli_fname && base != 0)
    return line + "  " + ExtractFileName(info.dli_fname) +
           Format("+0x%x", static_cast<unsigned long long>(value - base));
  return line;
}
