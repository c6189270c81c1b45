// The system's headers first, then ours: no macro of the C library may break
// a declaration of ours.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>
#include <pthread.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/param.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <dirent.h>
#include <syslog.h>
#include <iconv.h>
#include <locale.h>
#include <linux/futex.h>

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <oleauto.h>
#include <ocidl.h>
#include <ole2.h>
#include <atlbase.h>
#include <atlcom.h>
#include <caldrecom.h>
#include <typelib/typelib.h>

#include "com_headers_parts.h"

HeaderProbe ProbeSystemHeadersFirst() {
  return HeaderProbe{LOCK_EXCLUSIVE, VARCMP_EQ, ROTFLAGS_REGISTRATIONKEEPSALIVE, sizeof(K_AV_PROPS), sizeof(STATSTG),
                     O_RDWR | O_CREAT, IsEqualGUID(__uuidof(IStream), IID_IStream)};
}
