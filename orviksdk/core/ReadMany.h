// ovk_readMany as the core runs it: every path resolved and every range
// checked before anything is read, then the whole batch handed to the
// backend, which reads several files at once.
#ifndef ORVIKSDK_CORE_READMANY_H_
#define ORVIKSDK_CORE_READMANY_H_

#include "orviksdk/core/Handles.h"

namespace ovk {
namespace ops {

// Fills the data of every read of `reads`, or fails naming the path of the
// first read that failed (its index in reads->failed). Thread-safe.
Error ReadMany(StoreCore& core, ovk_reads_t* reads);

}  // namespace ops
}  // namespace ovk

#endif  // ORVIKSDK_CORE_READMANY_H_
