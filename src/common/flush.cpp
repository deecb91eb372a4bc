#include "common/flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tandrel {

int flush_to_storage(int fd) {
    int status;
    do {
#ifdef F_FULLFSYNC
        status = ::fcntl(fd, F_FULLFSYNC);
        // Some file systems (network shares, FAT) refuse the full flush; fsync is then the best there is.
        if (status != 0 && errno != EINTR) status = ::fsync(fd);
#else
        status = ::fsync(fd);
#endif
    } while (status != 0 && errno == EINTR);
    return status;
}

}  // namespace tandrel
