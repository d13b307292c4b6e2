// OvkTask: the caller's handle on one asynchronous request. The request's
// outcome arrives through the completion function given when it was
// started; the handle only drives the request and owns the SDK's call.
//
// Thread safety: perform, wait and cancel may be called from any thread;
// the completion function runs on one of the SDK's threads, also for a
// request cancelled before it started.
#ifndef CLIENT_OVKTASK_H_
#define CLIENT_OVKTASK_H_

#include "client/OvkStatus.h"

class OvkTask {
 public:
  virtual ~OvkTask() = default;
  virtual OvkStatus perform() = 0;
  virtual OvkStatus wait() = 0;
  virtual OvkStatus cancel() = 0;
};

#endif  // CLIENT_OVKTASK_H_
