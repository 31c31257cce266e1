#include "supervisor_image.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "qel/platform/os_error.hpp"

namespace qel::platform::posix {

extern const unsigned char kSupervisorImage[];
extern const std::size_t kSupervisorImageSize;

namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

struct Image {
  UniqueFd fd;
  std::string error;
};

Image make_image() {
  Image image;
  // Kernels that know executable memory files warn once about a file made
  // without saying whether it may be exec'd; older ones refuse the flag.
  int fd = ::memfd_create("qel-job", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("qel-job", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    image.error = os_error_message(errno);
    return image;
  }
  image.fd.reset(fd);
  auto written = write_all(
      fd, std::string_view(reinterpret_cast<const char*>(kSupervisorImage), kSupervisorImageSize));
  if (!written) {
    image.error = written.error();
    image.fd.reset();
    return image;
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return image;
}

}  // namespace

Result<NativeFd> supervisor_image() {
  static const Image image = make_image();
  if (!image.fd) return fail("cannot prepare the job supervisor: " + image.error);
  return image.fd.get();
}

}  // namespace qel::platform::posix
