// Factories of the storage backends, called by ovk_init.
//
// A factory connects to the storage named by `uri` for `user` and, on
// success, stores the new backend in *out. Its Error is what ovk_init
// reports. `logger` outlives nothing: the backend keeps its own reference
// for retry lines.
//
// The quoll backend is compiled in with the CMake option OVK_WITH_QUOLL (on
// by default), which also defines the macro OVK_WITH_QUOLL. Without it,
// quoll:// and s3:// stores fail at ovk_init with OVK_ERR_NOT_SUPPORTED.
#ifndef ORVIKSDK_CORE_BACKENDFACTORY_H_
#define ORVIKSDK_CORE_BACKENDFACTORY_H_

#include <memory>
#include <string>

#include "orviksdk/core/Backend.h"
#include "orviksdk/core/Logger.h"
#include "orviksdk/core/Options.h"
#include "orviksdk/core/StoreUri.h"

namespace ovk {

Error CreateLocalBackend(const StoreUri& uri, const Options& options,
                         const std::string& user, std::shared_ptr<Logger> logger,
                         std::unique_ptr<Backend>* out);

#ifdef OVK_WITH_QUOLL
Error CreateQuollBackend(const StoreUri& uri, const Options& options,
                         const std::string& user, std::shared_ptr<Logger> logger,
                         std::unique_ptr<Backend>* out);
#endif

}  // namespace ovk

#endif  // ORVIKSDK_CORE_BACKENDFACTORY_H_
