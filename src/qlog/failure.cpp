#include "qlog/failure.h"

#include "common/fdio.h"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/stacktrace.hpp>


namespace qlog {

namespace {

// Frames worth showing: our own code. Left out are frames without an
// absolute source path (the C library, the run time's start-up and
// unwinding), the system's headers (std:: templates) and the logging
// library itself, whose own tests excepted.
bool Shown(const std::string& file) {
  // This file's directory as the compiler names it, so that a build that
  // maps its source paths elsewhere (the Debian package) still matches.
  static const std::string kOwn = [] {
    const std::string self = __FILE__;
    return self.substr(0, self.rfind('/') + 1);
  }();
  if (file.empty() || file[0] != '/') return false;
  if (file.starts_with("/usr/include/") || file.starts_with("/usr/lib/")) return false;
  if (file.starts_with(kOwn) && !file.ends_with("_test.cpp")) return false;
  return true;
}

// The function's qualified name without its parameter list (and a
// trailing const): "agent::orlinGet", "main::{lambda()#1}::operator()".
std::string ShortName(std::string name) {
  if (name.ends_with(" const")) name.resize(name.size() - 6);
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i == 0 ? name : name.substr(0, i);
  }
  return name;
}

// --- Resolving frames --------------------------------------------------------
//
// Only addresses inside the program itself are looked up, in its own debug
// information (in the binary, or detached under /usr/lib/debug by its
// build id), which is opened for one batch of frames and released again.
// Library frames are never shown, so their debug information (libc6-dbg
// holds tens of megabytes of it) is never read, and what a failure cost to
// resolve does not stay in the process for the rest of its life. Resolved
// frame texts are remembered by address: the same few failures recur all
// day and cost a lookup in that table only.

// The program's path and load bias: the first object dl_iterate_phdr
// reports is the program itself.
struct Program {
  std::string path;
  Dwarf_Addr bias = 0;
};

const Program& Self() {
  static const Program self = [] {
    Program p;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          static_cast<Program*>(data)->bias = info->dlpi_addr;
          return 1;  // the first object only
        },
        &p);
    // The running program through its link in /proc, never its path: a
    // package upgrade replaces the file at the path before the restart,
    // and the new build's line tables would name the wrong lines.
    p.path = "/proc/self/exe";
    return p;
  }();
  return self;
}

// A symbol's name demangled, without the compiler's clone suffixes
// (" [clone .cold]", " [clone .isra.0]"): the function as written.
std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string text(out);
  std::free(out);
  // Bound: each turn removes one suffix from the end.
  while (text.ends_with("]")) {
    const auto at = text.rfind(" [clone ");
    if (at == std::string::npos) break;
    text.resize(at);
  }
  return text;
}

// One address of the program: the function that holds it (the innermost
// one that was not inlined) and the line of that function where the
// address lies, or where the outermost inlined call that holds it was
// made. Nothing when the debug information does not cover the address.
struct Resolved {
  std::string file;
  int line = 0;
  std::string function;
};

// The innermost scope under this one that holds the address.
bool Innermost(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die* out) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return false;
  // Bound: each turn moves to the next sibling, and the recursion one
  // level down the unit's tree.
  do {
    if (dwarf_haspc(&child, pc) == 1) {
      if (!Innermost(&child, pc, out)) *out = child;
      return true;
    }
    if (dwarf_haschildren(&child) == 1 && Innermost(&child, pc, out)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

std::optional<Resolved> Resolve(Dwfl* dwfl, Dwarf_Addr pc) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl, pc);
  if (mod == nullptr) return std::nullopt;
  Resolved out;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
  // The innermost scope that holds the address, then the chain of scopes
  // around it as they nest in the unit (dwarf_getscopes follows an inlined
  // function to its abstract definition instead): scopes[0] is the
  // innermost, scopes[n - 1] the unit.
  Dwarf_Die* scopes = nullptr;
  int n = cu == nullptr ? 0 : dwarf_getscopes(cu, pc - bias, &scopes);
  Dwarf_Die inner;
  bool found = n > 0;
  if (found) inner = scopes[0];
  std::free(scopes);
  scopes = nullptr;
  // dwarf_getscopes does not look inside a function for the functions
  // defined there (a lambda's body, inside its closure type, as an
  // unoptimised build places it).
  if (!found && cu != nullptr) found = Innermost(cu, pc - bias, &inner);
  n = found ? dwarf_getscopes_die(&inner, &scopes) : 0;
  // The function is the innermost one that was not inlined; a lambda's
  // lies inside the function that defines it.
  int function = -1;
  for (int i = n - 1; i >= 0; --i)
    if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) function = i;
  int outerInline = -1;
  for (int i = 0; i < function; ++i)
    if (dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine) outerInline = i;
  if (outerInline >= 0) {
    Dwarf_Attribute attr;
    Dwarf_Word fileIdx = 0, line = 0;
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    if (dwarf_formudata(dwarf_attr(&scopes[outerInline], DW_AT_call_file, &attr), &fileIdx) == 0 &&
        dwarf_formudata(dwarf_attr(&scopes[outerInline], DW_AT_call_line, &attr), &line) == 0 &&
        dwarf_getsrcfiles(cu, &files, &nfiles) == 0 && fileIdx < nfiles) {
      if (const char* file = dwarf_filesrc(files, fileIdx, nullptr, nullptr)) out.file = file;
      out.line = static_cast<int>(line);
    }
  } else if (Dwfl_Line* row = dwfl_module_getsrc(mod, pc)) {
    int line = 0;
    if (const char* file = dwfl_lineinfo(row, nullptr, &line, nullptr, nullptr, nullptr)) out.file = file;
    out.line = line;
  }
  // The symbol that holds the address is the function that was not
  // inlined; its linkage name also names functions of an anonymous
  // namespace.
  if (const char* sym = dwfl_module_addrname(mod, pc)) {
    out.function = Demangle(sym);
  } else if (function >= 0) {
    Dwarf_Attribute attr;
    if (const char* name = dwarf_formstring(dwarf_attr_integrate(&scopes[function], DW_AT_name, &attr)))
      out.function = name;
  }
  std::free(scopes);
  if (out.file.empty()) return std::nullopt;
  return out;
}

// Frame texts by address ("" for a frame not shown), bounded: past this
// many the table starts again.
constexpr std::size_t kRememberedFrames = 4096;

class FrameTexts {
 public:
  // The texts of the frames at these addresses (call sites already
  // adjusted), in order; "" for those not shown.
  std::vector<std::string> Of(const std::vector<std::uintptr_t>& pcs) {
    std::lock_guard lock(mu_);
    std::vector<std::uintptr_t> missing;
    for (const auto pc : pcs)
      if (!texts_.contains(pc) && std::find(missing.begin(), missing.end(), pc) == missing.end()) missing.push_back(pc);
    if (!missing.empty()) Look(missing);
    std::vector<std::string> out;
    out.reserve(pcs.size());
    for (const auto pc : pcs) {
      const auto it = texts_.find(pc);
      out.push_back(it == texts_.end() ? std::string() : it->second);
    }
    return out;
  }

 private:
  void Look(const std::vector<std::uintptr_t>& pcs) {
    if (texts_.size() + pcs.size() > kRememberedFrames) texts_.clear();
    static char* debugPath = nullptr;
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_build_id_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = dwfl_offline_section_address,
        .debuginfo_path = &debugPath,
    };
    const Program& self = Self();
    Dwfl* dwfl = self.path.empty() ? nullptr : dwfl_begin(&callbacks);
    if (dwfl != nullptr) {
      dwfl_report_begin(dwfl);
      const bool reported = dwfl_report_elf(dwfl, "self", self.path.c_str(), -1, self.bias, false) != nullptr;
      dwfl_report_end(dwfl, nullptr, nullptr);
      if (!reported) {
        dwfl_end(dwfl);
        dwfl = nullptr;
      }
    }
    for (const auto pc : pcs) {
      std::string& text = texts_[pc];
      const auto found = dwfl == nullptr ? std::nullopt : Resolve(dwfl, pc);
      if (found && Shown(found->file))
        text = "(" + found->file + ":" + std::to_string(found->line) + ") " + ShortName(found->function);
    }
    if (dwfl != nullptr) dwfl_end(dwfl);
    // Hand what the lookup used back to the system.
    malloc_trim(0);
  }

  std::mutex mu_;
  std::unordered_map<std::uintptr_t, std::string> texts_;
};

FrameTexts& Texts() {
  static auto* texts = new FrameTexts;  // outlives every thread that logs
  return *texts;
}

}  // namespace

std::shared_ptr<const Stack> Stack::Capture() {
  auto stack = std::make_shared<Stack>();
  for (const auto& frame : boost::stacktrace::stacktrace()) stack->addrs_.push_back(frame.address());
  return stack;
}

Lines Stack::Frames() const {
  // Outer frames hold return addresses, which point just after the call
  // and may belong to the next line: look the call itself up.
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(addrs_.size());
  for (std::size_t i = 0; i < addrs_.size(); ++i)
    pcs.push_back(reinterpret_cast<std::uintptr_t>(addrs_[i]) - (i == 0 ? 0 : 1));
  Lines out;
  for (auto& text : Texts().Of(pcs))
    if (!text.empty()) out.push_back(std::move(text));
  return out;
}

Failure::Failure(common::Error err) : err_(std::move(err)), stack_(Stack::Capture()) {}

void Raise(const common::Error& err) { throw Failure(err); }

void Raise(std::string text) { throw Failure(common::NewError(std::move(text))); }

Lines trace() { return Stack::Capture()->Frames(); }

bool onErr(const common::Error& err) noexcept {
  if (!err) return false;
  try {
    std::string text = "ERROR: qlog: " + err.message() + "\n";
    for (const auto& frame : trace()) text += "   " + frame + "\n";
    (void)common::WriteAll(STDERR_FILENO, text);
  } catch (...) {
  }
  return true;
}

namespace detail {

void LogCaught(const Caught& caught, Attrs attrs) noexcept {
  try {
    if (!caught.frames.empty()) attrs.insert_or_assign("callstack", Value(caught.frames));
    LogItem item(Time::Local(GetClock().now()), caught.err.message(), std::move(attrs));
    Deliver(item);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace qlog
