// The process's umask, which the quoll backend applies itself to the
// permission it records for what it creates (a local file system has the
// kernel apply it).
#ifndef ORVIKSDK_QUOLL_PROCESSUMASK_H_
#define ORVIKSDK_QUOLL_PROCESSUMASK_H_

#include <sys/types.h>

namespace ovk::quoll {

// The umask now, where /proc tells it; else the umask when the library was
// loaded. Never changes the umask.
mode_t CurrentUmask();

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_PROCESSUMASK_H_
