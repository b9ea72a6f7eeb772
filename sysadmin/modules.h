// The kernel's module interface: listing, loading and unloading, and the
// module lists of a kernel release under /lib/modules.
//
// The load and unload system calls go through ModuleCalls, so that tests can
// record what would reach the kernel instead of changing it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"

namespace kez {

// The module system calls. Each returns 0 or the error number.
class ModuleCalls {
 public:
  virtual ~ModuleCalls() = default;
  virtual int finitModule(int fd, const char* params, int flags) = 0;
  virtual int initModule(const void* image, size_t size, const char* params) = 0;
  virtual int deleteModule(const char* name, unsigned flags) = 0;
};

// The kernel's own calls.
ModuleCalls& systemModuleCalls();

// Flags of the module calls.
inline constexpr int kModuleCompressedFile = 4;  // the kernel decompresses the file
inline constexpr unsigned kDeleteNonblock = 0x800;
inline constexpr unsigned kDeleteForce = 0x200;

// The largest module image the fallback load reads into memory.
inline constexpr off_t kMaxModuleImage = 512 * 1024 * 1024;

// The normalised module name of a file or module name: the base name without
// ".zst", ".xz", ".gz" (in this order) and ".ko", every "-" made "_".
std::string moduleName(std::string_view name);

// Loads a module file with the parameter text; compressed files (.gz, .xz,
// .zst) are left to the kernel to unpack. Without finit_module, an
// uncompressed file is read and passed to init_module.
Error insertModule(const std::string& path, const std::string& params, ModuleCalls& calls);

// Unloads a module by name, never waiting for its users.
Error removeModule(std::string_view name, bool force, ModuleCalls& calls);

struct ModuleAlias {
  std::string pattern, module;
};

struct ModuleDatabase {
  std::string root;
  std::map<std::string, std::string> paths;
  std::map<std::string, std::vector<std::string>> deps;
  std::vector<ModuleAlias> aliases;
  std::set<std::string> builtins;

  // The module a name given by the user stands for; empty when none.
  std::string resolve(std::string_view name) const;
  // The module and everything it needs, each after what it needs.
  std::vector<std::string> loadOrder(const std::string& name) const;
};

// Reads modules.dep (needed; lines of at most 64 KiB) and the optional
// modules.alias and modules.builtin of one release directory.
Result<ModuleDatabase> readModuleDatabase(const std::string& root);

// The same from the texts of the three files (alias and builtin may be empty).
Result<ModuleDatabase> parseModuleDatabase(const std::string& root, std::string_view dep,
                                           std::string_view alias, std::string_view builtin);

// The lsmod row of a /proc/modules line, newline included; nothing for a
// line of fewer than four fields.
std::optional<std::string> lsmodRow(std::string_view line);

// Where the module applets look, and what they call.
struct ModuleSetup {
  std::string procModules = "/proc/modules";
  std::string modulesDir = "/lib/modules";
  std::string release;           // empty: the running kernel's
  ModuleCalls* calls = nullptr;  // nullptr: the kernel's
};

int runLsmod(const Args& args, const ModuleSetup& setup);
int runInsmod(const Args& args, const ModuleSetup& setup);
int runRmmod(const Args& args, const ModuleSetup& setup);
int runModprobe(const Args& args, const ModuleSetup& setup);

}  // namespace kez
