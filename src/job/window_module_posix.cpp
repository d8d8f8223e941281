/*
 * Turns the window module on disk into a live user interface: it tries the candidate folders in
 * order and calls the entry point of the first module that loads and has one. Each failure adds
 * its reason to a list, handed over only when no candidate works.
 */
#include <dlfcn.h>

#include "job/window_module.h"
#include "platform/process.h"

namespace tavrel {

std::unique_ptr<UserInterface> LoadWindowInterface(const char* program_name, std::string* why) {
  const std::string folder = ExecutableFolder();
  std::string errors;
  const auto add = [&](const std::string& reason) {
    if (!errors.empty()) errors += "; ";
    errors += reason;
  };
  for (const char* relative : {"lib/tavrel", TAVREL_MODULE_DIR_FROM_BIN}) {
    const std::string path = folder + "/" + relative + "/libtavrel_window.so";
    // Never closed: a window toolkit is not made to be unloaded.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      // dlerror may return null, and no string can be built from null, so the path stands in as
      // the reason.
      const char* error = ::dlerror();
      add(error ? error : path);
      continue;
    }
    using Create = decltype(&tavrel_create_user_interface);
    auto create = reinterpret_cast<Create>(::dlsym(module, "tavrel_create_user_interface"));
    if (!create) {
      add(path + ": no entry point");
      continue;
    }
    return std::unique_ptr<UserInterface>(create(program_name));
  }
  if (why) *why = errors;
  return nullptr;
}

}  // namespace tavrel
