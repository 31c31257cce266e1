#include "qel/platform/memory_program.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

Result<MemoryProgram> MemoryProgram::create(const char* name,
                                            std::span<const unsigned char> image) {
  // As the job supervisor's program: kernels that know executable memory
  // files want to be told, older ones refuse the flag. Close-on-exec still
  // lets a child exec the file by its path, which its exec opens first.
  constexpr unsigned kExecutable = 0x0010U;  // MFD_EXEC
  int made = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | kExecutable);
  if (made < 0 && errno == EINVAL) made = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) return fail(os_error_text(errno));
  UniqueFd file(made);
  auto written = write_all(
      file.get(), std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  if (!written) return std::move(written).take_error();
  if (::fchmod(file.get(), 0500) != 0 ||
      ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) !=
          0) {
    return fail(os_error_text(errno));
  }
  std::string path = "/proc/self/fd/" + std::to_string(file.get());
  return MemoryProgram(std::move(file), std::move(path));
}

}  // namespace qel::platform
